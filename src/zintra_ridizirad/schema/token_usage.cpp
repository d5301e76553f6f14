/*
 * Keeps input and output token counts with optional breakdowns, and enforces two rules: no count
 * is negative, and a breakdown that is present adds up to its total. The TokenUsage constructor
 * applies both, and addition, from_json and from_token_details all end in it. The breakdown types
 * check their own signs in validate, which their addition calls, but only TokenUsage can compare
 * them with a total. A broken rule found by the constructor is a ValidationError, while
 * from_token_details throws RidiziradValueError for parts larger than their total.
 */
#include "zintra_ridizirad/schema/token_usage.hpp"

#include <initializer_list>
#include <vector>

#include "record_support.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::RecordReader;
using zintra_core::types::ErrorDetail;
using zintra_ridizirad::exceptions::RidiziradValueError;

namespace {

// read_count and check_count both use this text, so a negative count reads the same whether it
// comes from JSON or from code.
constexpr const char* kBoundMessage = "Input should be greater than or equal to 0";

// A negative count is an error at `prefix` + `field`.
void check_count(std::vector<ErrorDetail>& errors, const Json& prefix, const char* field, std::int64_t value) {
  if (value >= 0) return;
  // The prefix is copied, so each error owns its path: prefix ["input_token_details"] and field
  // "cached_tokens" give ["input_token_details", "cached_tokens"].
  Json loc = prefix;
  loc.push_back(field);
  errors.push_back({std::move(loc), "greater_than_equal", kBoundMessage, value, true});
}

// A missing key counts as 0. The value is stored in out before the check, and a negative one is
// reported under its key.
void read_count(RecordReader& r, const char* key, std::int64_t& out) {
  out = r.optional<std::int64_t>(key, 0);
  r.check(out >= 0, key, "greater_than_equal", kBoundMessage);
}

// Gathers an error for every negative count instead of stopping at the first. The prefix is empty
// when the breakdown is checked alone and names the parent field when it sits in a TokenUsage.
std::vector<ErrorDetail> input_errors(const InputTokenDetails& d, Json prefix) {
  std::vector<ErrorDetail> errors;
  check_count(errors, prefix, "cache_write_tokens", d.cache_write_tokens);
  check_count(errors, prefix, "cached_tokens", d.cached_tokens);
  check_count(errors, prefix, "uncached_tokens", d.uncached_tokens);
  return errors;
}

std::vector<ErrorDetail> output_errors(const OutputTokenDetails& d, Json prefix) {
  std::vector<ErrorDetail> errors;
  check_count(errors, prefix, "thinking_tokens", d.thinking_tokens);
  check_count(errors, prefix, "response_tokens", d.response_tokens);
  return errors;
}

std::string count_text(std::int64_t n) { return std::to_string(n); }

bool any_negative(std::initializer_list<std::int64_t> counts) {
  for (auto count : counts)
    if (count < 0) return true;
  return false;
}

}  // namespace

// ---- InputTokenDetails ----------------------------------------------------------------------

void InputTokenDetails::validate() const {
  // The same counts are listed here, in input_errors and in the TokenUsage constructor. A new
  // count has to go into all three, or a negative value in it can go unreported.
  if (!any_negative({cache_write_tokens, cached_tokens, uncached_tokens})) return;
  auto errors = input_errors(*this, Json::array());
  if (!errors.empty()) throw zintra_core::ValidationError("InputTokenDetails", std::move(errors));
}

InputTokenDetails InputTokenDetails::operator+(const InputTokenDetails& o) const {
  InputTokenDetails sum{cache_write_tokens + o.cache_write_tokens, cached_tokens + o.cached_tokens,
                        uncached_tokens + o.uncached_tokens};
  // Operands are not checked on their own; cached counts of 3 and -5 give -2, which throws here.
  sum.validate();
  return sum;
}

InputTokenDetails InputTokenDetails::from_json(const Json& value) {
  RecordReader r(value, "InputTokenDetails", RecordReader::Extra::ignore);
  InputTokenDetails d;
  read_count(r, "cache_write_tokens", d.cache_write_tokens);
  read_count(r, "cached_tokens", d.cached_tokens);
  read_count(r, "uncached_tokens", d.uncached_tokens);
  r.finish();
  return d;
}

Json InputTokenDetails::to_json() const {
  return Json{{"cache_write_tokens", cache_write_tokens},
              {"cached_tokens", cached_tokens},
              {"uncached_tokens", uncached_tokens}};
}

namespace {

// The counts as repr and str show them.
detail::FieldTexts fields(const InputTokenDetails& d) {
  detail::FieldTexts texts;
  texts.raw("cache_write_tokens", count_text(d.cache_write_tokens))
      .raw("cached_tokens", count_text(d.cached_tokens))
      .raw("uncached_tokens", count_text(d.uncached_tokens));
  return texts;
}

}  // namespace

std::string InputTokenDetails::repr() const { return fields(*this).repr("InputTokenDetails"); }

std::string InputTokenDetails::str() const { return fields(*this).str(); }

// ---- OutputTokenDetails ---------------------------------------------------------------------

void OutputTokenDetails::validate() const {
  if (!any_negative({thinking_tokens, response_tokens})) return;
  auto errors = output_errors(*this, Json::array());
  if (!errors.empty()) throw zintra_core::ValidationError("OutputTokenDetails", std::move(errors));
}

OutputTokenDetails OutputTokenDetails::operator+(const OutputTokenDetails& o) const {
  OutputTokenDetails sum{thinking_tokens + o.thinking_tokens, response_tokens + o.response_tokens};
  sum.validate();
  return sum;
}

OutputTokenDetails OutputTokenDetails::from_json(const Json& value) {
  RecordReader r(value, "OutputTokenDetails", RecordReader::Extra::ignore);
  OutputTokenDetails d;
  read_count(r, "thinking_tokens", d.thinking_tokens);
  read_count(r, "response_tokens", d.response_tokens);
  r.finish();
  return d;
}

Json OutputTokenDetails::to_json() const {
  return Json{{"thinking_tokens", thinking_tokens}, {"response_tokens", response_tokens}};
}

namespace {

detail::FieldTexts fields(const OutputTokenDetails& d) {
  detail::FieldTexts texts;
  texts.raw("thinking_tokens", count_text(d.thinking_tokens)).raw("response_tokens", count_text(d.response_tokens));
  return texts;
}

}  // namespace

std::string OutputTokenDetails::repr() const { return fields(*this).repr("OutputTokenDetails"); }

std::string OutputTokenDetails::str() const { return fields(*this).str(); }

// ---- TokenUsage ----------------------------------------------------------------------------

TokenUsage::TokenUsage(std::int64_t input, std::int64_t output, std::optional<InputTokenDetails> in_details,
                       std::optional<OutputTokenDetails> out_details)
    : input_tokens(input),
      output_tokens(output),
      input_token_details(std::move(in_details)),
      output_token_details(std::move(out_details)) {
  // The error details (and their locations) are built only when some count is negative.
  const auto& in = input_token_details;
  // Both names refer to the members, because the in_details and out_details parameters have been
  // moved from by now.
  const auto& out = output_token_details;
  if (any_negative({input_tokens, output_tokens}) ||
      (in && any_negative({in->cache_write_tokens, in->cached_tokens, in->uncached_tokens})) ||
      (out && any_negative({out->thinking_tokens, out->response_tokens})))
    refuse_negative_counts();
  // The sums are compared only after the signs, so a negative count is reported as such and not as
  // a failed sum.
  validate_token_details();
}

// Ends in a throw on every path, which the constructor relies on. Errors come in a fixed order:
// the two totals, then the input breakdown, then the output breakdown.
void TokenUsage::refuse_negative_counts() const {
  std::vector<ErrorDetail> errors;
  check_count(errors, Json::array(), "input_tokens", input_tokens);
  check_count(errors, Json::array(), "output_tokens", output_tokens);
  if (input_token_details)
    for (auto& e : input_errors(*input_token_details, Json::array({"input_token_details"})))
      errors.push_back(std::move(e));
  if (output_token_details)
    for (auto& e : output_errors(*output_token_details, Json::array({"output_token_details"})))
      errors.push_back(std::move(e));
  throw zintra_core::ValidationError("TokenUsage", std::move(errors));
}

void TokenUsage::validate_token_details() const {
  // The model validator runs once the fields are valid; its error reaches the caller of the
  // construction as a ValidationError of the value-error kind, with the original as cause.
  auto fail = [this](const std::string& message) {
    RidiziradValueError error(message);
    // The empty path points at the record as a whole. to_json can be called here because the
    // constructor's initialiser list has already set the fields it reads.
    zintra_core::ValidationError wrapped(
        "TokenUsage", {ErrorDetail{Json::array(), "value_error", "Value error, " + message, to_json(), true}});
    wrapped.set_cause(std::make_exception_ptr(error));
    throw wrapped;
  };
  // An absent breakdown is not checked. With 100 input tokens, 10 + 60 + 30 passes, while 10 + 60
  // + 20 fails; when both breakdowns are wrong, only the input error is thrown.
  if (input_token_details) {
    const auto& d = *input_token_details;
    if (d.cache_write_tokens + d.cached_tokens + d.uncached_tokens != input_tokens)
      fail("Input token details must sum to input tokens. Make the input token details add up to "
           "the input tokens and retry.");
  }
  if (output_token_details) {
    const auto& d = *output_token_details;
    if (d.thinking_tokens + d.response_tokens != output_tokens)
      fail("Output token details must sum to output tokens. Make the output token details add up "
           "to the output tokens and retry.");
  }
}

TokenUsage TokenUsage::from_token_details(std::optional<std::int64_t> input, std::optional<std::int64_t> output,
                                          std::optional<std::int64_t> cached,
                                          std::optional<std::int64_t> cache_write,
                                          std::optional<std::int64_t> thinking) {
  // Missing arguments count as 0, and the result carries both breakdowns even if none of their
  // parts was given.
  const std::int64_t in = input.value_or(0);
  const std::int64_t out = output.value_or(0);
  const std::int64_t c = cached.value_or(0);
  const std::int64_t cw = cache_write.value_or(0);
  const std::int64_t th = thinking.value_or(0);
  // Checked before the subtraction below, so the uncached rest cannot turn negative: 60 cached and
  // 50 written against 100 input tokens gives 110 and throws. Equality is allowed and leaves 0
  // uncached.
  if (c + cw > in)
    throw RidiziradValueError("Cached tokens (" + count_text(c) + ") plus cache write tokens (" +
                              count_text(cw) + ") cannot be greater than input tokens (" + count_text(in) +
                              "). Lower the cached tokens and retry.");
  if (th > out)
    throw RidiziradValueError("Thinking tokens (" + count_text(th) + ") cannot be greater than output tokens (" +
                              count_text(out) + "). Lower the thinking tokens and retry.");
  // With 100 input, 60 cached and 10 written, 30 are uncached; with 50 output and 20 thinking, 30
  // remain for the response.
  InputTokenDetails in_details{cw, c, in - c - cw};
  // The comparisons above let a negative part through: -5 cached against 10 input passes them and
  // is stopped here.
  in_details.validate();
  OutputTokenDetails out_details{th, out - th};
  out_details.validate();
  return TokenUsage(in, out, in_details, out_details);
}

TokenUsage TokenUsage::operator+(const TokenUsage& other) const {
  // A breakdown survives only if both sides have one. Adding 10 tokens with a breakdown to 5
  // without must drop it, since parts summing to 10 would fail the constructor's check against 15.
  std::optional<InputTokenDetails> in_details;
  if (input_token_details && other.input_token_details)
    in_details = *input_token_details + *other.input_token_details;
  std::optional<OutputTokenDetails> out_details;
  if (output_token_details && other.output_token_details)
    out_details = *output_token_details + *other.output_token_details;
  return TokenUsage(input_tokens + other.input_tokens, output_tokens + other.output_tokens,
                    std::move(in_details), std::move(out_details));
}

TokenUsage TokenUsage::from_json(const Json& value) {
  RecordReader r(value, "TokenUsage", RecordReader::Extra::ignore);
  std::int64_t in = 0, out = 0;
  read_count(r, "input_tokens", in);
  read_count(r, "output_tokens", out);
  auto in_details = r.optional<std::optional<InputTokenDetails>>("input_token_details", std::nullopt);
  auto out_details = r.optional<std::optional<OutputTokenDetails>>("output_token_details", std::nullopt);
  r.finish();
  return TokenUsage(in, out, std::move(in_details), std::move(out_details));
}

Json TokenUsage::to_json() const {
  Json j = Json::object();
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  // An absent breakdown stays visible as null rather than as zeros, which would claim a known
  // split.
  j["input_token_details"] = input_token_details ? input_token_details->to_json() : Json(nullptr);
  j["output_token_details"] = output_token_details ? output_token_details->to_json() : Json(nullptr);
  return j;
}

std::string TokenUsage::repr() const {
  return detail::FieldTexts()
      .raw("input_tokens", count_text(input_tokens))
      .raw("output_tokens", count_text(output_tokens))
      .raw("input_token_details", input_token_details ? input_token_details->repr() : "None")
      .raw("output_token_details", output_token_details ? output_token_details->repr() : "None")
      .repr("TokenUsage");
}

}  // namespace zintra_ridizirad::schema
