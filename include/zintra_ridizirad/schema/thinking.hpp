#pragma once
// One reasoning item of a model. `type` and `data` are the provider's own terms (for example a
// redacted block and its signature), kept so the same reasoning can be sent back later.
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

struct Thinking {
  std::string id;
  std::string thinking;
  std::string type;
  std::string data;

  static Thinking from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const Thinking&) const = default;
};

}  // namespace zintra_ridizirad::schema
