#pragma once
// The input of an LM call: a list of messages (used unchanged), or a list of contents or a text
// (each turned into one user message by the invokers).
#include <string>
#include <variant>
#include <vector>

#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::schema {

using LMInput = std::variant<std::vector<Message>, std::vector<MessageContent>, std::string>;

}  // namespace zintra_ridizirad::schema
