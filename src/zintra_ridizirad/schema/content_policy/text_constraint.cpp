#include "zintra_ridizirad/schema/content_policy/text_constraint.hpp"

#include <vector>

#include "constraint_impl.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::schema::content_policy {

template class BaseConstraint<std::string, std::monostate>;

namespace {

using zintra_core::Json;

// Byte offsets of the code points of `text`: offsets[i] is where code point i starts, and the
// last entry is the text's length. Strict UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF); anything else is refused, since a size in characters is meaningless for it.
std::vector<std::size_t> code_point_offsets(const std::string& text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto invalid = [] {
    throw exceptions::RidiziradValueError("The text is not valid UTF-8. Provide UTF-8 encoded text and retry.");
  };
  while (i < n) {
    offsets.push_back(i);
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      invalid();
    }
    if (i + len > n) invalid();
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = s[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) invalid();
    }
    i += len;
  }
  offsets.push_back(n);
  return offsets;
}

Json fields_json(const TextConstraint& c) {
  Json out = Json::object();
  out["max_size"] = c.max_size ? Json(*c.max_size) : Json(nullptr);
  out["min_size"] = c.min_size ? Json(*c.min_size) : Json(nullptr);
  out["on_violation"] = std::string(zintra_core::enums::value(c.on_violation));
  out["unit"] = std::string(zintra_core::enums::value(c.unit));
  out["truncate_side"] =
      c.truncate_side ? Json(std::string(zintra_core::enums::value(*c.truncate_side))) : Json(nullptr);
  return out;
}

}  // namespace

TextConstraint::TextConstraint(Fields fields) {
  max_size = fields.max_size;
  min_size = fields.min_size;
  on_violation = fields.on_violation;
  transform_func = std::move(fields.transform_func);
  unit = fields.unit;
  truncate_side = fields.truncate_side;
  validate(fields_json(*this));
}

void TextConstraint::validate(const Json& input) const {
  check_positive_bounds("TextConstraint", input);
  run_after_validation("TextConstraint", input);
}

TextConstraint TextConstraint::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "TextConstraint", zintra_core::RecordReader::Extra::ignore);
  TextConstraint c;
  c.max_size = reader.optional<std::optional<std::int64_t>>("max_size", std::nullopt);
  c.min_size = reader.optional<std::optional<std::int64_t>>("min_size", std::nullopt);
  c.on_violation = reader.optional<OnViolation>("on_violation", OnViolation::TRANSFORM);
  c.unit = reader.optional<TextUnit>("unit", TextUnit::CHARS);
  c.truncate_side = reader.optional<std::optional<enums::TruncateSide>>("truncate_side", enums::TruncateSide::RIGHT);
  reader.check(!c.max_size || *c.max_size >= 1, "max_size", "greater_than_equal",
               "Input should be greater than or equal to 1");
  reader.check(!c.min_size || *c.min_size >= 1, "min_size", "greater_than_equal",
               "Input should be greater than or equal to 1");
  reader.finish();
  c.run_after_validation("TextConstraint", data);
  return c;
}

Json TextConstraint::to_json() const { return fields_json(*this); }

std::string TextConstraint::repr() const {
  using zintra_core::enums::repr;
  return zintra_core::types::record_repr(
      "TextConstraint",
      {{"max_size", detail::render_bound(max_size)},
       {"min_size", detail::render_bound(min_size)},
       {"on_violation", repr(on_violation)},
       {"transform_func", transform_func ? "<function>" : "None"},
       {"unit", repr(unit)},
       {"truncate_side", truncate_side ? repr(*truncate_side) : std::string("None")}});
}

MeasuredSize TextConstraint::measure(const std::string& item, Loader&) const {
  return static_cast<std::int64_t>(code_point_offsets(item).size() - 1);
}

std::string TextConstraint::default_transform(const std::string& item, Loader&) const {
  if (!max_size) return item;
  const auto offsets = code_point_offsets(item);
  const auto length = static_cast<std::int64_t>(offsets.size() - 1);
  if (length <= *max_size) return item;
  if (truncate_side == enums::TruncateSide::LEFT)
    return item.substr(offsets[static_cast<std::size_t>(length - *max_size)]);
  return item.substr(0, offsets[static_cast<std::size_t>(*max_size)]);
}

}  // namespace zintra_ridizirad::schema::content_policy
