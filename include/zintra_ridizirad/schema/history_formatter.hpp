#pragma once
// Wraps each text of the user and assistant messages of a history in configured prefixes and
// suffixes, so a prompt can mark whose turn each earlier text was.
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::schema {

struct HistoryFormatter {
  std::string prefix_user_message;
  std::string suffix_user_message;
  std::string prefix_assistant_message;
  std::string suffix_assistant_message;

  // A new list as long as `history`: user and assistant messages rebuilt with their texts
  // wrapped (other contents passed on as they are) and empty metadata; system messages copied
  // unchanged, metadata included.
  std::vector<Message> format_history(const std::vector<Message>& history) const;

  static HistoryFormatter from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  bool operator==(const HistoryFormatter&) const = default;

 private:
  Message format_user_message(const std::vector<MessageContent>& contents) const;
  Message format_assistant_message(const std::vector<MessageContent>& contents) const;
};

}  // namespace zintra_ridizirad::schema
