#pragma once
// One run of code by the interpreter a provider hosts for the model: the code and what it
// produced (printed texts and files), in the order the provider reported them.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

class Attachment;

// A text or an attachment; an attachment is the very instance the producer made.
using CodeExecOutput = std::variant<std::string, std::shared_ptr<Attachment>>;

struct CodeExecResult {
  std::string id;
  std::string code;
  std::vector<CodeExecOutput> output;

  // Elements of `output`: a JSON text is a text, a JSON object an attachment.
  static CodeExecResult from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  // Attachments compare as instances.
  bool operator==(const CodeExecResult&) const = default;
};

}  // namespace zintra_ridizirad::schema
