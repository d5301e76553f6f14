/*
 * Builds chat messages from a role, a list of contents and a metadata mapping, and converts them
 * to and from JSON and text. The role-named factories differ only in role and in whether they take
 * one content or several; they all end in create_message, the one place where their arguments are
 * checked. Reading from JSON does not pass through it but applies its own checks with a record
 * reader, which gathers errors until finish().
 */
#include "zintra_ridizirad/schema/message.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::types::ErrorDetail;

namespace {

std::string contents_repr(const std::vector<MessageContent>& contents) {
  std::string out = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i) out += ", ";
    out += content_repr(contents[i]);
  }
  return out + "]";
}

detail::FieldTexts fields(const Message& m) {
  detail::FieldTexts f;
  f.raw("role", zintra_core::enums::repr(m.role)).raw("contents", contents_repr(m.contents)).json("metadata", m.metadata);
  return f;
}

// A list of the one content, moved in: a braced list would copy it (its elements are const).
std::vector<MessageContent> one_content(MessageContent content) {
  std::vector<MessageContent> contents;
  contents.reserve(1);
  contents.push_back(std::move(content));
  return contents;
}

}  // namespace

// Problems are collected rather than thrown one at a time, so a caller sees every null attachment
// and a bad metadata value in a single error. An empty contents list is accepted.
Message Message::create_message(MessageRole role, std::vector<MessageContent> contents, Json metadata) {
  std::vector<ErrorDetail> errors;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&contents[i]);
    // Only attachments can be null among the contents tested here. The index goes into the
    // location: a null second content is reported at ["contents", 1].
    if (attachment && !*attachment)
      errors.push_back({Json::array({"contents", i}), "union_type", "Input should be a content item, not None",
                        nullptr, true});
  }
  // Null stands for "no metadata", which is what the shorter overloads pass, and it becomes an
  // empty object so that the stored metadata is always a mapping. Other kinds, such as a list, are
  // refused below.
  if (metadata.is_null() || (metadata.is_object() && metadata.empty())) metadata = Json::object();
  if (!metadata.is_object())
    errors.push_back({Json::array({"metadata"}), "dict_type", "Input should be a valid dictionary", metadata, true});
  // Thrown before the message is built, so no half-valid Message reaches the caller.
  if (!errors.empty()) throw zintra_core::ValidationError("Message", std::move(errors));
  // Built with its members, so the default metadata mapping is never made only to be replaced.
  return Message{.role = role, .contents = std::move(contents), .metadata = std::move(metadata)};
}

Message Message::create_message(MessageRole role, std::vector<MessageContent> contents) {
  return create_message(role, std::move(contents), nullptr);
}

// The overloads without metadata pass null on to their longer forms, and create_message turns it
// into an empty mapping.
Message Message::system(MessageContent content) { return system(std::move(content), nullptr); }
Message Message::system(std::vector<MessageContent> contents) { return system(std::move(contents), nullptr); }
Message Message::user(MessageContent content) { return user(std::move(content), nullptr); }
Message Message::user(std::vector<MessageContent> contents) { return user(std::move(contents), nullptr); }
Message Message::assistant(MessageContent content) { return assistant(std::move(content), nullptr); }
Message Message::assistant(std::vector<MessageContent> contents) { return assistant(std::move(contents), nullptr); }

Message Message::system(MessageContent content, Json metadata) {
  return create_message(MessageRole::SYSTEM, one_content(std::move(content)), std::move(metadata));
}
Message Message::system(std::vector<MessageContent> contents, Json metadata) {
  return create_message(MessageRole::SYSTEM, std::move(contents), std::move(metadata));
}
Message Message::user(MessageContent content, Json metadata) {
  return create_message(MessageRole::USER, one_content(std::move(content)), std::move(metadata));
}
Message Message::user(std::vector<MessageContent> contents, Json metadata) {
  return create_message(MessageRole::USER, std::move(contents), std::move(metadata));
}
Message Message::assistant(MessageContent content, Json metadata) {
  return create_message(MessageRole::ASSISTANT, one_content(std::move(content)), std::move(metadata));
}
Message Message::assistant(std::vector<MessageContent> contents, Json metadata) {
  return create_message(MessageRole::ASSISTANT, std::move(contents), std::move(metadata));
}

Message Message::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "Message", zintra_core::RecordReader::Extra::ignore);
  Message message;
  const Json& role = r.raw("role");
  // A missing role and an invalid one are different errors: the call to required() is made only
  // for the error it records, hence the discarded result.
  if (!r.has("role")) {
    (void)r.required<Json>("role");
  } else if (auto member = role.is_string() ? zintra_core::enums::try_from_value<MessageRole>(role.get<std::string>())
                                            : std::nullopt) {
    message.role = *member;
  } else {
    r.add_error({Json::array({"role"}), "enum", "Input should be 'system', 'user' or 'assistant'", role, true});
  }
  // Unlike metadata, contents must be present in the JSON form.
  message.contents = detail::read_list<MessageContent>(r, "contents", content_from_json, /*required=*/true);
  message.metadata = detail::read_mapping(r, "metadata");
  r.finish();
  return message;
}

Json Message::to_json() const {
  Json items = Json::array();
  for (const auto& content : contents) items.push_back(content_to_json(content));
  return Json{{"role", role}, {"contents", items}, {"metadata", metadata}};
}

std::string Message::repr() const { return fields(*this).repr("Message"); }
std::string Message::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
