#pragma once
// An action a provider or a realtime session took on its own (a web search, an MCP call, ...):
// a kind name plus whatever fields its producer attaches, kept unchanged and in order.
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

namespace zintra_ridizirad::schema {

struct Activity {
  // Any text: producers pass an ActivityType value or the name their source uses.
  std::string type;
  // The extra fields, in the order they were given. Never validated.
  zintra_core::Json extra = zintra_core::json_object();

  Activity() = default;
  explicit Activity(std::string type, zintra_core::Json extra = zintra_core::json_object());
  explicit Activity(ActivityType type, zintra_core::Json extra = zintra_core::json_object());

  // An extra field (null when absent); `has` tells an absent field from a null one.
  bool has(std::string_view name) const;
  const zintra_core::Json& get(std::string_view name) const;
  void set(std::string_view name, zintra_core::Json value);

  static Activity from_json(const zintra_core::Json& value);
  // `type` first, then the extra fields.
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const Activity&) const = default;
};

}  // namespace zintra_ridizirad::schema
