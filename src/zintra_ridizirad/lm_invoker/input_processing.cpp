// From the caller's input to the messages and configuration of a request.
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::lm_invoker {

using schema::Attachment;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;

namespace {

bool holds_attachment(const Message& message) {
  for (const MessageContent& content : message.contents)
    if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content); attachment && *attachment)
      return true;
  return false;
}

}  // namespace

std::vector<Message> BaseLMInvoker::apply_attachment_context(std::vector<Message> messages) const {
  for (Message& message : messages) {
    if (message.role != MessageRole::USER || !holds_attachment(message)) continue;
    // A new contents list: the caller's message (and any other holder of its list) keeps its own.
    std::vector<MessageContent> contents;
    contents.reserve(message.contents.size() + 1);
    for (const MessageContent& content : message.contents) {
      const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content);
      if (!attachment || !*attachment) {
        contents.push_back(content);
        continue;
      }
      for (auto& item : (*attachment)->to_context_contents()) {
        if (auto* text = std::get_if<std::string>(&item))
          contents.emplace_back(std::move(*text));
        else
          contents.emplace_back(std::get<std::shared_ptr<Attachment>>(std::move(item)));
      }
    }
    message.contents = std::move(contents);
  }
  return messages;
}

}  // namespace zintra_ridizirad::lm_invoker
