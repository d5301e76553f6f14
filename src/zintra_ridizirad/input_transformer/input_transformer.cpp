/*
 * Message-list transformers behind one transform interface: the base refuses to run, one hands its
 * input back unchanged, and one drops blank text contents from each message. The dropping one
 * builds a new list and throws for a message left with nothing, so its result holds no message
 * without contents.
 */
#include "zintra_ridizirad/input_transformer/input_transformer.hpp"

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::input_transformer {

BaseInputTransformer::BaseInputTransformer(std::string_view class_name)
    : class_name_(class_name), logger_(zintra_core::LoggerManager().get_logger(class_name)) {}

std::vector<Message> BaseInputTransformer::transform(std::vector<Message>) {
  throw exceptions::RidiziradNotImplementedError();
}

std::vector<Message> IdentityInputTransformer::transform(std::vector<Message> messages) { return messages; }

bool FilterEmptyInputTransformer::is_blank(const schema::MessageContent& content) {
  // Only a text can be blank: get_if gives null for the other kinds of content, so those are kept
  // whatever they hold.
  const auto* text = std::get_if<std::string>(&content);
  return text && zintra_core::pyfmt::strip(*text).empty();
}

std::vector<Message> FilterEmptyInputTransformer::transform(std::vector<Message> messages) {
  std::vector<Message> result;
  result.reserve(messages.size());
  for (const Message& message : messages) {
    std::vector<schema::MessageContent> kept;
    for (const auto& content : message.contents)
      if (!is_blank(content)) kept.push_back(content);
    // A message that came in with no contents ends here too.
    if (kept.empty())
      throw exceptions::RidiziradValueError(
          "Message must have at least one non-empty content. Invalid message: " + message.str() +
          ". Add content to the message and retry.");
    result.push_back(Message{message.role, std::move(kept), message.metadata});
  }
  return result;
}

}  // namespace zintra_ridizirad::input_transformer
