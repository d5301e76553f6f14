#pragma once
// One turn of the input of a language model: who speaks, what is said (an ordered list of
// content items) and free metadata.
//
//   Message::user("Hi");                                   // contents {"Hi"}
//   Message::user({"Describe this:", image});              // two items
//   Message::assistant(std::vector<MessageContent>{call});  // a tool call
//   Message::user(ToolResult{.id = call.id, .output = "42"});
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::schema {

struct Message {
  MessageRole role = MessageRole::USER;
  std::vector<MessageContent> contents;
  zintra_core::ObjectJson metadata;  // {} unless given

  // A single content item becomes a list of that one item; a null or empty `metadata` becomes a
  // new empty mapping of the message's own. A null attachment or a non-mapping `metadata`
  // raises ValidationError. Without `metadata` (overloads, not a default JSON argument, which
  // would make every unit compile Json's destruction), the metadata is an empty mapping.
  static Message system(MessageContent content);
  static Message system(MessageContent content, zintra_core::Json metadata);
  static Message system(std::vector<MessageContent> contents);
  static Message system(std::vector<MessageContent> contents, zintra_core::Json metadata);
  static Message user(MessageContent content);
  static Message user(MessageContent content, zintra_core::Json metadata);
  static Message user(std::vector<MessageContent> contents);
  static Message user(std::vector<MessageContent> contents, zintra_core::Json metadata);
  static Message assistant(MessageContent content);
  static Message assistant(MessageContent content, zintra_core::Json metadata);
  static Message assistant(std::vector<MessageContent> contents);
  static Message assistant(std::vector<MessageContent> contents, zintra_core::Json metadata);
  static Message create_message(MessageRole role, std::vector<MessageContent> contents);
  static Message create_message(MessageRole role, std::vector<MessageContent> contents, zintra_core::Json metadata);

  // Contents are read by the rule of content_from_json.
  static Message from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  // Attachments compare as instances.
  bool operator==(const Message&) const = default;
};

}  // namespace zintra_ridizirad::schema
