/*
 * Turns JSON values into typed values and collects what is wrong with them as pydantic-style
 * errors. A reader checks the depth and shape of its input when built, records errors and known
 * keys while fields are read, and throws everything it collected in one go when finished, so
 * finishing must come last. The converters work on one value and throw at the first mismatch. Both
 * routes end in the same error constructor, which masks credentials and repairs the text before it
 * renders the message.
 */
#include "zintra_core/types/record.hpp"

#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/text/utf8_valid.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_core::types {

namespace {

// pydantic-core shortens an input_value repr longer than 50 bytes to its first 25 and last 24
// bytes around "...", moving each cut to a character boundary inside the kept part (so the
// head may keep fewer than 25 bytes and the tail fewer than 24).
std::string truncated_repr(const std::string& text) {
  // Sixty ASCII bytes become 25 + 3 + 24 = 52 bytes, with 11 bytes left out of the middle.
  constexpr std::size_t max_len = 50, head = 25, tail = 24;
  // Past this check the text has at least 51 bytes, so index 25 and the start of the tail both
  // exist.
  if (text.size() <= max_len) return text;
  auto is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // If a three-byte character fills bytes 24 to 26, the cut at 25 falls on a continuation byte and
  // steps back to 24, leaving that character out of the head.
  std::size_t head_end = head;
  while (head_end > 0 && is_continuation(head_end)) --head_end;
  // The tail moves the other way: in a 60-byte text it starts at 36, and if bytes 36 and 37
  // continue a character begun at 35, it starts at 38 and keeps 22 bytes.
  std::size_t tail_begin = text.size() - tail;
  while (tail_begin < text.size() && is_continuation(tail_begin)) ++tail_begin;
  return text.substr(0, head_end) + "..." + text.substr(tail_begin);
}

// A location as pydantic prints it: parts joined by "."; a key holding "." within backticks.
std::string render_loc(const Json& loc) {
  // The location ["items", 0, "a.b"] comes out as items.0.`a.b`, so a dot inside a key can be told
  // from a separator.
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += '.';
    if (part.is_string()) {
      const auto& key = part.get_ref<const std::string&>();
      if (key.find('.') != std::string::npos)
        out += '`' + key + '`';
      else
        out += key;
    } else {
      out += pyfmt::str(part);
    }
  }
  return out;
}

}  // namespace

// The details are cleaned in place and the message is built from them afterwards, so what a caller
// reads from the details matches the text. Whether a whole input is masked depends on the last
// part of its location only; otherwise credentials are looked for inside the input.
ValidationError::ValidationError(std::string title, std::vector<ErrorDetail> errors)
    : title_(std::move(title)), errors_(std::move(errors)) {
  for (auto& e : errors_) {
    if (!e.has_input) continue;
    // A failing field's own value under a credential's name (an extra "api_key", say).
    if (!e.loc.empty() && e.loc.back().is_string() &&
        text::names_credential(e.loc.back().get_ref<const std::string&>()))
      e.input = std::string(text::SECRET_MASK);
    else
      text::redact_credentials(e.input);
  }
  // Secrets are found in the bytes as they came; then each detail is made valid UTF-8, before the
  // message is rendered from them.
  for (auto& e : errors_) {
    text::blank_known_secrets(e.msg);
    text::blank_known_secrets(e.loc);
    if (e.has_input) text::blank_known_secrets(e.input);
    text::make_valid_utf8(e.msg);
    text::make_valid_utf8(e.loc);
    if (e.has_input) text::make_valid_utf8(e.input);
  }
  set_message(render(title_, errors_));
}

// One error reads "1 validation error for User", then "age" on its own line, then "  Input should
// be a valid integer [type=int_type, input_value=[], input_type=list]". An error without a
// location has no line for it, and one without an input ends after the type.
std::string ValidationError::render(const std::string& title, const std::vector<ErrorDetail>& errors) {
  std::string out = std::to_string(errors.size()) + (errors.size() == 1 ? " validation error" : " validation errors") +
                    " for " + title;
  for (const auto& e : errors) {
    out += '\n';
    if (!e.loc.empty()) out += render_loc(e.loc) + '\n';
    out += "  " + e.msg + " [type=" + e.type;
    if (e.has_input) {
      out += ", input_value=" + truncated_repr(pyfmt::repr(e.input));
      out += ", input_type=";
      out += python_type_name(e.input);
    }
    out += ']';
  }
  return out;
}

// Signed and unsigned integers are separate kinds in the JSON library but one Python type, so both
// give "int".
std::string_view python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
  }
  return "object";
}

// Input that is not an object does not throw here: its error is stored and thrown by finish(), so
// callers can read their fields in the usual way in between.
RecordReader::RecordReader(const Json& data, std::string title, Extra extra)
    : data_(data), title_(std::move(title)), extra_(extra) {
  // Records are where replies and files become typed values; the errors copy and repr the input,
  // which a value nested beyond the bound would not survive.
  check_json_depth(data_, "reading " + title_);
  if (!data_.is_object()) {
    // pydantic reports only this error for a non-mapping input; field errors would be noise.
    errors_.push_back({Json::array(), "model_type", "Input should be a valid dictionary or instance of " + title_,
                       data_, true});
    // Set after the error is stored directly, because from now on add_error() drops whatever it is
    // given.
    invalid_input_ = true;
  }
}

bool RecordReader::has(std::string_view key) const {
  return data_.is_object() && data_.find(std::string(key)) != data_.end();
}

// An absent key and a key holding null give the same result, so a caller that must tell them apart
// asks has(). The key counts as known even when it is absent. The result is a reference into the
// data or to a shared static null, not a copy.
const Json& RecordReader::raw(std::string_view key) {
  static const Json null_value;
  mark(key);
  if (!data_.is_object()) return null_value;
  auto it = data_.find(std::string(key));
  return it == data_.end() ? null_value : *it;
}

// The input attached depends on the key: a present key gives its own value, an empty key gives the
// whole data with an empty location, and a named but absent key gives a location with no input.
void RecordReader::check(bool ok, std::string_view key, std::string type, std::string msg) {
  if (ok) return;
  ErrorDetail detail{Json::array(), std::move(type), std::move(msg), nullptr, false};
  if (!key.empty()) detail.loc.push_back(std::string(key));
  if (has(key)) {
    detail.input = data_.at(std::string(key));
    detail.has_input = true;
  } else if (key.empty()) {
    detail.input = data_;
    detail.has_input = true;
  }
  add_error(std::move(detail));
}

void RecordReader::add_error(ErrorDetail detail) {
  if (invalid_input_) return;
  errors_.push_back(std::move(detail));
}

// Under Extra::forbid, finish() reports each key that was not marked, so a field has to be marked
// or read through raw() before then.
void RecordReader::mark(std::string_view key) { known_.emplace(key); }

// Marking a key secret does not make it known; it only tells finish() which values to mask.
void RecordReader::mark_secret(std::string_view key) { secret_.emplace(key); }

// Unknown keys are added before the check for errors and before the masking, so they can cause the
// throw on their own and go through the same masking as the other errors. With no errors it
// returns normally.
void RecordReader::finish() {
  if (extra_ == Extra::forbid && data_.is_object()) {
    for (auto it = data_.begin(); it != data_.end(); ++it)
      if (!known_.contains(it.key()))
        add_error({Json::array({it.key()}), "extra_forbidden", "Extra inputs are not permitted", it.value(), true});
  }
  if (errors_.empty()) return;
  if (!secret_.empty()) {
    // The whole input (a missing field's error) holds the secrets beside the failing field; a
    // secret field's own error holds its value.
    const Json mask = std::string(text::SECRET_MASK);
    for (auto& e : errors_) {
      if (!e.has_input) continue;
      // The first part of the location decides, so an error deep inside a secret field is masked
      // as a whole too.
      if (!e.loc.empty() && e.loc[0].is_string() && secret_.contains(e.loc[0].get_ref<const std::string&>())) {
        e.input = mask;
      } else if (e.loc.size() <= 1 && e.input.is_object()) {
        // With "token" secret, the input {"token": "x", "n": 1} keeps n and shows the mask for
        // token. Secret keys that are absent are not added.
        for (const auto& key : secret_)
          if (auto it = e.input.find(key); it != e.input.end()) *it = mask;
      }
    }
  }
  throw ValidationError(title_, errors_);
}

// The values must already be reprs, as they are inserted unchanged: Point with x "1" and y "2"
// gives Point(x=1, y=2).
std::string record_repr(std::string_view class_name,
                        std::initializer_list<std::pair<std::string_view, std::string>> field_reprs) {
  std::string out(class_name);
  out += '(';
  bool first = true;
  for (const auto& [name, value] : field_reprs) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    out += value;
  }
  out += ')';
  return out;
}

// An empty field leaves the location empty, so the message has no location line.
void raise_validation_error(std::string title, std::string field, std::string type, std::string msg, Json input) {
  ErrorDetail detail{Json::array(), std::move(type), std::move(msg), std::move(input), true};
  if (!field.empty()) detail.loc.push_back(std::move(field));
  throw ValidationError(std::move(title), {std::move(detail)});
}

// The error carries no title and no location, since a converter sees only the value. It always
// throws, which is why the converters can end on it without returning a value.
void raise_field_error(std::string type, std::string msg, const Json& input) {
  throw ValidationError("", {ErrorDetail{Json::array(), std::move(type), std::move(msg), input, true}});
}

// The values a, b and c give "Input should be 'a', 'b' or 'c'"; a single value gets no separator.
void raise_enum_error(const std::string_view* values, std::size_t count, const Json& input) {
  std::string msg = "Input should be ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) msg += i + 1 == count ? " or " : ", ";
    msg += pyfmt::repr(values[i]);
  }
  raise_field_error("enum", std::move(msg), input);
}

// Lax-mode conversions, with pydantic's error types and texts.

bool FieldConverter<bool>::convert(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    // Exact spellings, ASCII case ignored, no surrounding space allowed.
    std::string lower;
    for (char c : v.get_ref<const std::string&>())
      lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "0" || lower == "off" || lower == "f" || lower == "false" || lower == "n" || lower == "no")
      return false;
    if (lower == "1" || lower == "on" || lower == "t" || lower == "true" || lower == "y" || lower == "yes")
      return true;
    raise_field_error("bool_parsing", "Input should be a valid boolean, unable to interpret input", v);
  }
  if (v.is_number_integer()) {
    // The integer test above also holds for unsigned values, so the stored kind decides which type
    // is read for the comparison.
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() <= 1 : (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
      return v.get<std::int64_t>() == 1;
    raise_field_error("bool_parsing", "Input should be a valid boolean, unable to interpret input", v);
  }
  if (v.is_number_float()) {
    // A value of 2.0 gives bool_parsing, while 0.5, NaN and infinity fall through to bool_type.
    const double d = v.get<double>();
    // Whole floats count as ints (0.0/1.0 accepted, 2.0 unparsable); others are no boolean.
    if (std::isfinite(d) && d == std::trunc(d)) {
      if (d == 0.0 || d == 1.0) return d == 1.0;
      raise_field_error("bool_parsing", "Input should be a valid boolean, unable to interpret input", v);
    }
  }
  raise_field_error("bool_type", "Input should be a valid boolean", v);
}

std::string FieldConverter<std::string>::convert(const Json& v) {
  // Numbers and booleans are not turned into text.
  if (!v.is_string()) raise_field_error("string_type", "Input should be a valid string", v);
  return v.get<std::string>();
}

double FieldConverter<double>::convert(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    // ASCII number syntax as float() reads it (pydantic does not take other scripts' digits).
    const auto& text = v.get_ref<const std::string&>();
    const std::string stripped = pyfmt::strip(text);
    bool ascii = true;
    // One byte of 0x80 or above rules out the parse, and the string is reported as float_parsing.
    for (char c : stripped) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
      if (auto d = pyfmt::parse_float(stripped)) return *d;
    raise_field_error("float_parsing", "Input should be a valid number, unable to parse string as a number", v);
  }
  raise_field_error("float_type", "Input should be a valid number", v);
}

std::int64_t FieldConverter<std::int64_t>::convert(const Json& v) {
  constexpr auto parsing_size = "Unable to parse input string as an integer, exceeded maximum size";
  // Unsigned values come first because the signed test below accepts them too, and
  // 9223372036854775808 would then turn negative.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      raise_field_error("int_parsing_size", parsing_size, v);
    return v.get<std::int64_t>();
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Infinity equals its own truncation and would pass the fraction test, so it has to be caught
    // before that.
    if (!std::isfinite(d)) raise_field_error("finite_number", "Input should be a finite number", v);
    if (d != std::trunc(d))
      raise_field_error("int_from_float", "Input should be a valid integer, got a number with a fractional part", v);
    // The bounds are -2^63 and 2^63, both exact as doubles. The largest int64 is not, as it rounds
    // up to 2^63, so the upper test is >= and keeps the cast in range.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) raise_field_error("int_parsing_size", parsing_size, v);
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    // Surrounding space, sign, ASCII digits with single underscores between them, and a
    // fraction of zeros ("1.0") are accepted.
    std::string text = pyfmt::strip(v.get_ref<const std::string&>());
    // "1.0" and "1.000" become "1". "1.5" and "1." keep their dot and go to the parser as they
    // are.
    if (auto dot = text.find('.'); dot != std::string::npos && dot + 1 < text.size() &&
                                   text.find_first_not_of('0', dot + 1) == std::string::npos)
      text.erase(dot);
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
      if (auto n = pyfmt::parse_int(text)) return *n;
    raise_field_error("int_parsing", "Input should be a valid integer, unable to parse string as an integer", v);
  }
  raise_field_error("int_type", "Input should be a valid integer", v);
}

}  // namespace zintra_core::types
