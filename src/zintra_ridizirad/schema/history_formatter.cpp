/*
 * Rewrites a message history by putting configurable text before and after the text parts of user
 * and assistant messages. Each message is dispatched on its role, its contents pass through one
 * wrapping helper, and a new message is built from the result, so the input history is never
 * changed. The four affixes are plain strings that can be read from and written to JSON under the
 * same keys.
 */
#include "zintra_ridizirad/schema/history_formatter.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

namespace {

// Keeps the number and order of the contents. With prefix "[" and suffix "]", the text "hi"
// becomes "[hi]", and each text in a message is wrapped separately. Other contents are copied as
// they are; a copied attachment pointer still refers to the same attachment.
std::vector<MessageContent> wrap_texts(const std::vector<MessageContent>& contents, const std::string& prefix,
                                       const std::string& suffix) {
  std::vector<MessageContent> out;
  out.reserve(contents.size());
  for (const auto& content : contents) {
    if (const auto* text = std::get_if<std::string>(&content))
      out.emplace_back(prefix + *text + suffix);
    else
      out.push_back(content);
  }
  return out;
}

}  // namespace

// Formatting is not idempotent: running the result through again adds the affixes a second time.
std::vector<Message> HistoryFormatter::format_history(const std::vector<Message>& history) const {
  std::vector<Message> out;
  out.reserve(history.size());
  for (const auto& message : history) {
    if (message.role == MessageRole::USER)
      out.push_back(format_user_message(message.contents));
    else if (message.role == MessageRole::ASSISTANT)
      out.push_back(format_assistant_message(message.contents));
    else
      out.push_back(message);
  }
  return out;
}

// Message::user validates what it is given, so a null attachment in the history raises a
// ValidationError here.
Message HistoryFormatter::format_user_message(const std::vector<MessageContent>& contents) const {
  return Message::user(wrap_texts(contents, prefix_user_message, suffix_user_message));
}

Message HistoryFormatter::format_assistant_message(const std::vector<MessageContent>& contents) const {
  return Message::assistant(wrap_texts(contents, prefix_assistant_message, suffix_assistant_message));
}

// A missing key gives an empty affix, which leaves the text unchanged on that side.
HistoryFormatter HistoryFormatter::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "HistoryFormatter", zintra_core::RecordReader::Extra::ignore);
  HistoryFormatter f;
  f.prefix_user_message = r.optional<std::string>("prefix_user_message", "");
  f.suffix_user_message = r.optional<std::string>("suffix_user_message", "");
  f.prefix_assistant_message = r.optional<std::string>("prefix_assistant_message", "");
  f.suffix_assistant_message = r.optional<std::string>("suffix_assistant_message", "");
  r.finish();
  return f;
}

Json HistoryFormatter::to_json() const {
  return Json{{"prefix_user_message", prefix_user_message},
              {"suffix_user_message", suffix_user_message},
              {"prefix_assistant_message", prefix_assistant_message},
              {"suffix_assistant_message", suffix_assistant_message}};
}

std::string HistoryFormatter::repr() const {
  return detail::FieldTexts()
      .text("prefix_user_message", prefix_user_message)
      .text("suffix_user_message", suffix_user_message)
      .text("prefix_assistant_message", prefix_assistant_message)
      .text("suffix_assistant_message", suffix_assistant_message)
      .repr("HistoryFormatter");
}

}  // namespace zintra_ridizirad::schema
