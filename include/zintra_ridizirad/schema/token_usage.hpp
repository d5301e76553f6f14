#pragma once
// Token counts of one model call, or of several calls added together, with optional breakdowns
// that always reconcile with the totals when present.
#include <cstdint>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

// Breakdown of the input tokens by their relation to the provider's prompt cache.
struct InputTokenDetails {
  std::int64_t cache_write_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t uncached_tokens = 0;

  // Refuses a negative count (ValidationError naming the field).
  void validate() const;
  InputTokenDetails operator+(const InputTokenDetails& other) const;
  static InputTokenDetails from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const InputTokenDetails&) const = default;
};

// Breakdown of the output tokens into reasoning and response.
struct OutputTokenDetails {
  std::int64_t thinking_tokens = 0;
  std::int64_t response_tokens = 0;

  void validate() const;
  OutputTokenDetails operator+(const OutputTokenDetails& other) const;
  static OutputTokenDetails from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
  std::string str() const;
  bool operator==(const OutputTokenDetails&) const = default;
};

class TokenUsage {
 public:
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<InputTokenDetails> input_token_details;
  std::optional<OutputTokenDetails> output_token_details;

  // Validates the counts and reconciles the breakdowns with the totals; a ValidationError whose
  // single value-error entry carries the RidiziradValueError (also set as its cause) otherwise.
  // Later assignments to the fields are not checked again.
  TokenUsage(std::int64_t input_tokens = 0, std::int64_t output_tokens = 0,
             std::optional<InputTokenDetails> input_token_details = std::nullopt,
             std::optional<OutputTokenDetails> output_token_details = std::nullopt);

  // Builds a usage from the counts providers report; unset counts are 0. Raises
  // RidiziradValueError when the cache counts exceed the input or the thinking count the output.
  // The result always carries both breakdowns.
  static TokenUsage from_token_details(std::optional<std::int64_t> input_tokens = std::nullopt,
                                       std::optional<std::int64_t> output_tokens = std::nullopt,
                                       std::optional<std::int64_t> cached_tokens = std::nullopt,
                                       std::optional<std::int64_t> cache_write_tokens = std::nullopt,
                                       std::optional<std::int64_t> thinking_tokens = std::nullopt);

  // Sums the totals; a breakdown survives only when both operands have it.
  TokenUsage operator+(const TokenUsage& other) const;

  static TokenUsage from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  // "TokenUsage(input_tokens=100, output_tokens=30, input_token_details=InputTokenDetails(...),
  // output_token_details=None)"; the text form is the same.
  std::string repr() const;
  std::string str() const { return repr(); }
  bool operator==(const TokenUsage&) const = default;

 private:
  [[noreturn]] void refuse_negative_counts() const;
  void validate_token_details() const;
};

}  // namespace zintra_ridizirad::schema
