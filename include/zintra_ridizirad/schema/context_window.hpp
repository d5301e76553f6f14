#pragma once
// The token limits of a language model; a limit the provider does not report stays unset.
#include <cstdint>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

struct ContextWindow {
  std::optional<std::int64_t> max_input_tokens;
  std::optional<std::int64_t> max_output_tokens;

  // Refuses a negative limit (ValidationError naming the field).
  ContextWindow(std::optional<std::int64_t> max_input_tokens = std::nullopt,
                std::optional<std::int64_t> max_output_tokens = std::nullopt);

  static ContextWindow from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const ContextWindow&) const = default;
};

}  // namespace zintra_ridizirad::schema
