/*
 * Holds the optional input and output token limits of a context window and refuses negative ones.
 * Both ways of building it, from values and from JSON, look at the two fields before failing, so
 * one error can name both. An unset limit is written as null and read back as unset.
 */
#include "zintra_ridizirad/schema/context_window.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::RecordReader;

namespace {
constexpr const char* kTitle = "ContextWindow";

// Appends instead of throwing, so ContextWindow(-1, -5) reports both fields. Unset and 0 pass.
void check_bound(std::vector<zintra_core::types::ErrorDetail>& errors, const char* field,
                 const std::optional<std::int64_t>& value) {
  if (value && *value < 0)
    errors.push_back({Json::array({field}), "greater_than_equal",
                      "Input should be greater than or equal to 0", *value, true});
}
}  // namespace

ContextWindow::ContextWindow(std::optional<std::int64_t> max_input, std::optional<std::int64_t> max_output)
    : max_input_tokens(max_input), max_output_tokens(max_output) {
  std::vector<zintra_core::types::ErrorDetail> errors;
  check_bound(errors, "max_input_tokens", max_input_tokens);
  check_bound(errors, "max_output_tokens", max_output_tokens);
  if (!errors.empty()) throw zintra_core::ValidationError(kTitle, std::move(errors));
}

ContextWindow ContextWindow::from_json(const Json& data) {
  RecordReader r(data, kTitle, RecordReader::Extra::ignore);
  auto in = r.optional<std::optional<std::int64_t>>("max_input_tokens", std::nullopt);
  auto out = r.optional<std::optional<std::int64_t>>("max_output_tokens", std::nullopt);
  // Checked here as well as in the constructor, so that a negative limit is reported together with
  // the reader's other errors, such as a wrong type in the other field.
  r.check(!in || *in >= 0, "max_input_tokens", "greater_than_equal",
          "Input should be greater than or equal to 0");
  r.check(!out || *out >= 0, "max_output_tokens", "greater_than_equal",
          "Input should be greater than or equal to 0");
  r.finish();
  // The constructor repeats the range checks, which values that got past finish() already meet.
  return ContextWindow(in, out);
}

Json ContextWindow::to_json() const {
  Json j = Json::object();
  j["max_input_tokens"] = max_input_tokens ? Json(*max_input_tokens) : Json(nullptr);
  j["max_output_tokens"] = max_output_tokens ? Json(*max_output_tokens) : Json(nullptr);
  return j;
}

namespace {
// Shared by repr and str, so both show the same fields in the same order.
detail::FieldTexts fields(const ContextWindow& w) {
  detail::FieldTexts f;
  f.json("max_input_tokens", w.max_input_tokens ? Json(*w.max_input_tokens) : Json(nullptr));
  f.json("max_output_tokens", w.max_output_tokens ? Json(*w.max_output_tokens) : Json(nullptr));
  return f;
}
}  // namespace

std::string ContextWindow::repr() const { return fields(*this).repr(kTitle); }
std::string ContextWindow::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
