/*
 * Limits a text's length in Unicode code points and by default cuts a longer one down to the
 * maximum. Measuring and cutting both work from the same table of code point offsets, so they
 * agree on the length and a cut cannot split a multi-byte character. Measuring a text that is not
 * valid UTF-8 raises an error.
 */
#include "zintra_ridizirad/schema/content_policy/text_constraint.hpp"

#include <vector>

#include "constraint_impl.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/utf8_sequence.hpp"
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
    const std::size_t len = zintra_core::text::strict_utf8_length(s, i, n);
    // invalid() throws, so a length of 0 never reaches the addition below, where it would make the
    // loop endless.
    if (len == 0) invalid();
    i += len;
  }
  // With this closing entry the number of code points is the table's size minus one, which gives 0
  // for an empty text.
  offsets.push_back(n);
  return offsets;
}

}  // namespace

TextConstraint::TextConstraint(Fields fields) {
  detail::assign_truncating_fields(*this, std::move(fields));
  validate(to_json());
}

void TextConstraint::validate(const Json& input) const {
  check_positive_bounds("TextConstraint", input);
  run_after_validation("TextConstraint", input);
}

TextConstraint TextConstraint::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "TextConstraint", zintra_core::RecordReader::Extra::ignore);
  TextConstraint c;
  detail::read_truncating_fields(reader, c, TextUnit::CHARS);
  reader.finish();
  c.run_after_validation("TextConstraint", data);
  return c;
}

Json TextConstraint::to_json() const { return detail::truncating_fields_json(*this); }

std::string TextConstraint::repr() const { return detail::truncating_repr(*this); }

MeasuredSize TextConstraint::measure(const std::string& item, Loader&) const {
  return static_cast<std::int64_t>(code_point_offsets(item).size() - 1);
}

std::string TextConstraint::default_transform(const std::string& item, Loader&) const {
  if (!max_size) return item;
  const auto offsets = code_point_offsets(item);
  const auto length = static_cast<std::int64_t>(offsets.size() - 1);
  if (length <= *max_size) return item;
  // With max_size 2, "aéb" has offsets 0, 1, 3, 4 and length 3. LEFT drops the start and keeps
  // from offset 1, "éb"; otherwise the bytes before offset 3 stay, "aé".
  if (truncate_side == enums::TruncateSide::LEFT)
    return item.substr(offsets[static_cast<std::size_t>(length - *max_size)]);
  return item.substr(0, offsets[static_cast<std::size_t>(*max_size)]);
}

}  // namespace zintra_ridizirad::schema::content_policy
