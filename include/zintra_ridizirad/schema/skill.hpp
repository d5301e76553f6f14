#pragma once
// A skill stored at a provider (or one stored version of it).
#include <optional>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

struct Skill {
  std::string id;
  std::optional<std::string> name;
  std::string provider;
  std::string skill_type;  // any text; which types a provider understands is decided where used
  std::optional<std::string> version;
  zintra_core::ObjectJson metadata;  // {} unless given

  static Skill from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const Skill&) const = default;
};

}  // namespace zintra_ridizirad::schema
