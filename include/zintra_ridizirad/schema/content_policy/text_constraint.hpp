#pragma once
// Bounds a plain text by its number of characters (Unicode code points of its UTF-8 form, never
// bytes) and, as its built-in transform, cuts it to `max_size` characters from the right or the
// left. A text is never lengthened: a text below `min_size` stays as it is and is then refused.
//
//   TextConstraint limit({.max_size = 1000, .truncate_side = TruncateSide::LEFT});
//   std::string kept = limit.enforce(text);  // the last 1000 characters of a longer text
#include <variant>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/content_policy/constraint.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

namespace zintra_ridizirad::schema::content_policy {

#define ZINTRA_TEXT_UNIT_MEMBERS(X) X(CHARS, "chars")
ZINTRA_STR_ENUM(TextUnit, ZINTRA_TEXT_UNIT_MEMBERS)
#undef ZINTRA_TEXT_UNIT_MEMBERS

class TextConstraint final : public BaseConstraint<std::string, std::monostate> {
 public:
  struct Fields {
    std::optional<std::int64_t> max_size;
    std::optional<std::int64_t> min_size;
    OnViolation on_violation = OnViolation::TRANSFORM;
    TransformFunc transform_func;
    TextUnit unit = TextUnit::CHARS;
    std::optional<enums::TruncateSide> truncate_side = enums::TruncateSide::RIGHT;
  };

  TextUnit unit = TextUnit::CHARS;
  // The end the built-in transform cuts away; unset cuts like RIGHT.
  std::optional<enums::TruncateSide> truncate_side = enums::TruncateSide::RIGHT;

  // Validates: bounds of at least 1, at least one of them, min_size <= max_size
  // (ValidationError otherwise).
  explicit TextConstraint(Fields fields);
  // From a mapping of the fields; unknown keys are ignored.
  static TextConstraint from_json(const zintra_core::Json& data);
  // The fields without transform_func.
  zintra_core::Json to_json() const;
  std::string repr() const;

  std::string unit_text() const override { return std::string(zintra_core::enums::value(unit)); }
  std::string class_name() const override { return "TextConstraint"; }

 protected:
  // The number of code points; RidiziradValueError for a text that is not valid UTF-8.
  MeasuredSize measure(const std::string& item, Loader& loaded) const override;
  std::string default_transform(const std::string& item, Loader& loaded) const override;

 private:
  TextConstraint() = default;
  void validate(const zintra_core::Json& input) const;
};

}  // namespace zintra_ridizirad::schema::content_policy
