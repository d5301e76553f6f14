// Loaded values: integers of any size, Python's key equality, str()/repr() within bounds.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>

#include "internal.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::yaml {

namespace detail {

// Backs the values a YAML load yields, from integer storage to printing. BigInt keeps a sign and a
// magnitude in 32-bit limbs, least significant first, with no zero limb on top; the arithmetic,
// comparison and hashing rely on that form. keys_equal and key_hash are a pair: whatever the first
// calls equal must hash alike in the second. Renderer and to_json walk the object graph
// recursively and throw LimitError once depth or output passes RenderLimits. Value is a handle on
// a document and an object; it checks the kind before it reads a field, and a null object counts
// as None.
std::string timedelta_arguments(int minutes) {
  const std::int64_t seconds = std::int64_t{minutes} * 60;
  // Rounds towards minus infinity so that the seconds left over are never negative, as Python
  // normalises a timedelta: -300 minutes is -18000 s, which gives days=-1 and seconds=68400.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t rest = seconds - days * 86400;
  std::string parts;
  if (days != 0) parts = "days=" + std::to_string(days);
  if (rest != 0) parts += (parts.empty() ? "" : ", ") + std::string("seconds=") + std::to_string(rest);
  // Zero minutes leaves this empty; timezone_repr answers that case itself before calling.
  return parts;
}

namespace {

constexpr std::size_t MAX_STR_DIGITS = 4300;  // Python's default int_max_str_digits
// The largest power of ten that fits in 32 bits, so to_decimal gains nine digits from each pass of
// division.
constexpr std::uint32_t BILLION = 1'000'000'000;

[[noreturn]] void raise_too_many_digits() {
  throw zintra_core::exceptions::ValueError(
      "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to "
      "increase the limit");
}

// Restores the rule that the top limb is non-zero, which makes zero the empty vector. bit_length
// reads the top limb and operator== compares the vectors directly, so a leftover zero limb would
// break both.
void trim(std::vector<std::uint32_t>& limbs) {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
}

// Mixes one value into a running hash. The result depends on the order of the calls, so the tuples
// (1, 2) and (2, 1) normally hash apart.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day is the last day of its year and needs no special
  // case below.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; (153 * month + 2) / 5 is the number of days
  // before that month, for example 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself y is 1969, era 4, yoe 369, doy 306 and doe 135080, which makes 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Microseconds since the epoch of an aware datetime, in UTC.
std::int64_t utc_micros(const DateTime& t) {
  const std::int64_t days = days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  // Subtracts the offset to reach UTC: 12:00 at +02:00 becomes 10:00. The offset is dereferenced
  // unchecked, so callers must first make sure that it is set.
  const std::int64_t seconds =
      days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - std::int64_t{*t.utc_offset_minutes} * 60;
  return seconds * 1'000'000 + t.microsecond;
}

// Booleans count as numbers because in Python True equals 1 and finds the same dict key.
bool is_numeric(Kind kind) { return kind == Kind::boolean || kind == Kind::integer || kind == Kind::floating; }

// The integral value of a numeric object, or nullopt for a float that is not integral (or not
// finite).
std::optional<BigInt> integral_value(const Object& o) {
  if (o.kind == Kind::boolean) return BigInt::from_int(o.boolean ? 1 : 0);
  if (o.kind == Kind::integer) return o.integer;
  // The finiteness test is needed because truncating an infinity returns the same infinity, which
  // would pass for integral and reach from_double.
  if (!std::isfinite(o.number) || std::trunc(o.number) != o.number) return std::nullopt;
  return BigInt::from_double(o.number);
}

std::string format(const char* pattern, int a, int b, int c) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
  return buffer;
}

std::string offset_text(int minutes) {
  const char sign = minutes < 0 ? '-' : '+';
  // Splits the magnitude rather than the signed value, so that -90 gives "-01:30" and the minutes
  // carry no sign of their own.
  const int magnitude = std::abs(minutes);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, magnitude / 60, magnitude % 60);
  return buffer;
}

std::string date_str(const DateTime& t) {
  std::string out = format("%04d-%02d-%02d", t.year, t.month, t.day);
  if (!t.has_time) return out;
  out += format(" %02d:%02d:%02d", t.hour, t.minute, t.second);
  if (t.microsecond != 0) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, ".%06d", t.microsecond);
    out += buffer;
  }
  // Tests whether an offset is present, not whether it is non-zero: UTC prints "+00:00" and a
  // naive time prints nothing.
  if (t.utc_offset_minutes) out += offset_text(*t.utc_offset_minutes);
  return out;
}

std::string timezone_repr(int minutes) {
  if (minutes == 0) return "datetime.timezone.utc";
  return "datetime.timezone(datetime.timedelta(" + timedelta_arguments(minutes) + "))";
}

std::string date_repr(const DateTime& t) {
  if (!t.has_time) return "datetime.date(" + format("%d, %d, %d", t.year, t.month, t.day) + ")";
  std::string out = "datetime.datetime(" + format("%d, %d, %d", t.year, t.month, t.day) + ", " +
                    std::to_string(t.hour) + ", " + std::to_string(t.minute);
  // The arguments are positional, so a zero second must still be printed when microseconds follow:
  // 12:30:00.5 ends in "12, 30, 0, 500000".
  if (t.second != 0 || t.microsecond != 0) out += ", " + std::to_string(t.second);
  if (t.microsecond != 0) out += ", " + std::to_string(t.microsecond);
  if (t.utc_offset_minutes) out += ", tzinfo=" + timezone_repr(*t.utc_offset_minutes);
  return out + ")";
}

// str()/repr() of one object graph within the limits. Containers being printed are tracked so
// that a container inside itself prints as Python prints it ("[...]").
class Renderer {
 public:
  explicit Renderer(const RenderLimits& limits) : limits_(limits) {}

  // Differs from repr only for a string or date at the top; inside a container everything prints
  // in its repr form, as in Python.
  std::string str(const Object& o) {
    switch (o.kind) {
      case Kind::str:
        append(o.text);
        break;
      case Kind::date:
      case Kind::datetime:
        append(date_str(o.when));
        break;
      default:
        repr(o, 0);
    }
    // Moves the buffer out, so one Renderer serves a single call; Value::str and Value::repr make
    // a new one each time.
    return std::move(out_);
  }

  std::string repr(const Object& o) {
    repr(o, 0);
    return std::move(out_);
  }

 private:
  // The one place where out_ grows. The check comes before the copy, so the buffer never holds
  // more than max_bytes.
  void append(std::string_view text) {
    if (out_.size() + text.size() > limits_.max_bytes)
      throw LimitError("the value prints longer than " + std::to_string(limits_.max_bytes) + " bytes");
    out_ += text;
  }

  void repr(const Object& o, std::size_t depth) {
    switch (o.kind) {
      case Kind::null:
        return append("None");
      case Kind::boolean:
        return append(o.boolean ? "True" : "False");
      case Kind::integer:
        return append(o.integer.to_decimal());
      case Kind::floating:
        return append(zintra_core::pyfmt::float_repr(o.number));
      case Kind::str:
        return append(zintra_core::pyfmt::repr(o.text));
      case Kind::bytes:
        return append(zintra_core::pyfmt::bytes_repr(o.text));
      case Kind::date:
      case Kind::datetime:
        return append(date_repr(o.when));
      case Kind::list:
        return sequence(o, depth, "[", "]", "[...]");
      case Kind::tuple:
        // A tuple of one item needs the trailing comma, "(1,)", to read as a tuple and not as a
        // bracketed value.
        return sequence(o, depth, "(", o.items.size() == 1 ? ",)" : ")", "(...)");
      case Kind::set:
        // An empty pair of braces would read as a dict, so the empty set has its own spelling.
        if (o.items.empty()) return append("set()");
        return sequence(o, depth, "{", "}", "set(...)");
      case Kind::dict:
        return mapping(o, depth);
    }
  }

  // Returns false when the container is already being printed further up, and the caller then
  // prints the short recursive form. Only containers come here, so with max_depth 3 a scalar at
  // depth 3 still prints while a list there throws. The depth test runs first, so at the limit
  // even a recursive container throws.
  bool enter(const Object& o, std::size_t depth) {
    if (depth >= limits_.max_depth)
      throw LimitError("the value nests deeper than " + std::to_string(limits_.max_depth) + " levels");
    return active_.insert(&o).second;
  }

  void sequence(const Object& o, std::size_t depth, std::string_view open, std::string_view close,
                std::string_view recursive) {
    if (!enter(o, depth)) return append(recursive);
    append(open);
    bool first = true;
    for (const Object* item : o.items) {
      if (!first) append(", ");
      first = false;
      repr(*item, depth + 1);
    }
    append(close);
    // Only containers still open stay in the set. Without this, a list that two siblings share
    // would print as "[...]" the second time although it does not contain itself.
    active_.erase(&o);
  }

  void mapping(const Object& o, std::size_t depth) {
    if (!enter(o, depth)) return append("{...}");
    append("{");
    bool first = true;
    for (const auto& [key, value] : o.entries) {
      if (!first) append(", ");
      first = false;
      repr(*key, depth + 1);
      append(": ");
      repr(*value, depth + 1);
    }
    append("}");
    active_.erase(&o);
  }

  // Held by reference, so the limits must outlive the Renderer.
  const RenderLimits& limits_;
  std::string out_;
  // Keyed by address: two equal but separate lists must not be taken for recursion.
  std::unordered_set<const Object*> active_;
};

// JSON holds no shared values: every alias is copied, so the values made are bounded like the
// bytes printed, each counting as the 8 bytes its shortest printed form takes with a separator.
zintra_core::Json to_json(const Object& o, std::size_t depth, const RenderLimits& limits, std::size_t& made) {
  // Also what stops a container that holds itself, since no set of open containers is kept here.
  // Unlike in Renderer, scalars are checked too.
  if (depth >= limits.max_depth)
    throw LimitError("the value nests deeper than " + std::to_string(limits.max_depth) + " levels");
  // The counter is shared by the whole recursion, so it bounds the total and not one branch. With
  // max_bytes 80 the eleventh value throws. Dict keys are not counted.
  if (++made > limits.max_bytes / 8)
    throw LimitError("the value converts to more than " + std::to_string(limits.max_bytes / 8) + " JSON values");
  switch (o.kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return o.boolean;
    case Kind::integer:
      // An integer outside the int64 range leaves the switch and ends in the TypeError below.
      if (auto value = o.integer.to_int64()) return *value;
      break;
    case Kind::floating:
      return o.number;
    case Kind::str:
      return o.text;
    case Kind::list:
    case Kind::tuple: {
      zintra_core::Json array = zintra_core::Json::array();
      for (const Object* item : o.items) array.push_back(to_json(*item, depth + 1, limits, made));
      return array;
    }
    case Kind::dict: {
      zintra_core::Json object = zintra_core::Json::object();
      for (const auto& [key, value] : o.entries) {
        // Keys are not converted to text: a key such as 1 or null raises instead of becoming "1"
        // or "null".
        if (key->kind != Kind::str)
          throw zintra_core::exceptions::TypeError("keys must be str, not " +
                                                   std::string(Document::make_value(nullptr, key).type_name()));
        object[key->text] = to_json(*value, depth + 1, limits, made);
      }
      return object;
    }
    // Bytes, dates, datetimes and sets arrive here and are refused.
    default:
      break;
  }
  throw zintra_core::exceptions::TypeError("Object of type " +
                                           std::string(Document::make_value(nullptr, &o).type_name()) +
                                           " is not JSON serializable");
}

}  // namespace

// --- BigInt ------------------------------------------------------------------------------------

BigInt BigInt::from_digits(std::string_view digits, unsigned base) {
  // Takes bare digits that the caller has already checked against the base: no sign is read, and
  // digit_value does not reject other characters. Any base other than 2, 8 and 10 is read as 16.
  BigInt result;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  auto digit_value = [](char c) -> std::uint32_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    return static_cast<std::uint32_t>(c - 'A' + 10);
  };
  if (base == 10) {
    // The first chunk takes the odd digits so that every later one has exactly nine: "1234567890"
    // is read as "1", then 234567890 with scale 10^9. Nine digits keep both chunk and scale within
    // 32 bits.
    std::size_t head = digits.size() % 9 == 0 ? 9 : digits.size() % 9;
    for (std::size_t pos = 0; pos < digits.size(); pos += head, head = 9) {
      std::uint32_t chunk = 0;
      std::uint32_t scale = 1;
      for (char c : digits.substr(pos, head)) {
        chunk = chunk * 10 + digit_value(c);
        scale *= 10;
      }
      result.multiply_add(scale, chunk);
    }
    return result;
  }
  const unsigned bits = base == 2 ? 1 : base == 8 ? 3 : 4;
  if (digits.empty()) return result;
  // The exact bit count, because the leading digit may need fewer bits than the others: hex 1f
  // takes 4 + 1 = 5. For a lone "0" it is 0, so no limb is allocated and the bounds check in the
  // loop skips the digit.
  const std::size_t total = (digits.size() - 1) * bits + std::bit_width(digit_value(digits.front()));
  if (total > MAX_BITS) {
    result.mark_oversized(std::to_string(base) + ":" + std::string(digits));
    return result;
  }
  result.limbs.assign((total + 31) / 32, 0);
  std::size_t bit = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, bit += bits) {
    const std::uint64_t value = digit_value(*it);
    const std::size_t limb = bit / 32;
    const std::size_t shift = bit % 32;
    // Shifted in 64 bits because an octal digit can straddle two limbs: 7 at bit 30 puts
    // 0xC0000000 in one limb and 1 in the next.
    const std::uint64_t placed = value << shift;
    if (limb < result.limbs.size()) result.limbs[limb] |= static_cast<std::uint32_t>(placed);
    if ((placed >> 32) != 0 && limb + 1 < result.limbs.size())
      result.limbs[limb + 1] |= static_cast<std::uint32_t>(placed >> 32);
  }
  trim(result.limbs);
  return result;
}

BigInt BigInt::from_int(std::int64_t value) {
  BigInt result;
  result.negative = value < 0;
  // Negates in unsigned arithmetic, since the smallest int64 has no positive counterpart; its
  // magnitude comes out as 2^63.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  while (magnitude != 0) {
    result.limbs.push_back(static_cast<std::uint32_t>(magnitude));
    magnitude >>= 32;
  }
  return result;
}

// Expects a finite, integral value, which integral_value makes sure of before it calls.
BigInt BigInt::from_double(double value) {
  BigInt result;
  if (value == 0) return result;
  result.negative = value < 0;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  // A double has 53 significant bits, so scaling the fraction by 2^53 gives an exact integer. For
  // 6.0 the fraction is 0.75 and the exponent 3, which becomes -50 below, and shifting right by 50
  // leaves 6.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  if (exponent < 0) {
    // A non-zero integral value is at least 1, so the shift is at most 52 and drops only zero
    // bits.
    mantissa >>= -exponent;
    exponent = 0;
  }
  result.limbs = {static_cast<std::uint32_t>(mantissa), static_cast<std::uint32_t>(mantissa >> 32)};
  const auto whole = static_cast<std::size_t>(exponent) / 32;
  const auto shift = static_cast<unsigned>(exponent) % 32;
  // Skipped for a zero shift because low >> 32 would be undefined on a 32-bit limb.
  if (shift != 0) {
    result.limbs.push_back(0);
    // Runs from the top down so that limb i - 1 still has its old bits when limb i takes the upper
    // ones from it.
    for (std::size_t i = result.limbs.size(); i-- > 0;) {
      const std::uint32_t low = i == 0 ? 0 : result.limbs[i - 1];
      result.limbs[i] = (result.limbs[i] << shift) | (low >> (32 - shift));
    }
  }
  // Whole limbs of the exponent are zeros at the low end, each multiplying the value by 2^32.
  result.limbs.insert(result.limbs.begin(), whole, 0);
  trim(result.limbs);
  return result;
}

// Works on the magnitude only and leaves the sign alone. The product plus carry always fits: (2^32
// - 1)^2 + (2^32 - 1) is below 2^64.
void BigInt::multiply_add(std::uint32_t factor, std::uint32_t addend) {
  std::uint64_t carry = addend;
  for (auto& limb : limbs) {
    const std::uint64_t t = std::uint64_t{limb} * factor + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  trim(limbs);
}

// Adds magnitudes and ignores both signs, so the result is the true sum only for operands of the
// same sign.
void BigInt::add(const BigInt& other) {
  if (limbs.size() < other.limbs.size()) limbs.resize(other.limbs.size(), 0);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < limbs.size(); ++i) {
    const std::uint64_t t = std::uint64_t{limbs[i]} + (i < other.limbs.size() ? other.limbs[i] : 0) + carry;
    limbs[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
}

std::size_t BigInt::bit_length() const noexcept {
  // An oversized integer has no limbs, so without this case it would measure as zero.
  if (oversized) return MAX_BITS + 1;
  if (limbs.empty()) return 0;
  return (limbs.size() - 1) * 32 + std::bit_width(limbs.back());
}

std::string BigInt::to_decimal() const {
  // 2^14285 has 4301 digits: anything that long is refused before the quadratic conversion.
  if (oversized || bit_length() > 14285) raise_too_many_digits();
  if (limbs.empty()) return "0";
  std::vector<std::uint32_t> work = limbs;
  std::vector<std::uint32_t> chunks;
  while (!work.empty()) {
    std::uint64_t remainder = 0;
    for (std::size_t i = work.size(); i-- > 0;) {
      // The remainder is below 10^9, so t is below 10^9 * 2^32 and the quotient fits in one limb.
      const std::uint64_t t = (remainder << 32) | work[i];
      work[i] = static_cast<std::uint32_t>(t / BILLION);
      remainder = t % BILLION;
    }
    chunks.push_back(static_cast<std::uint32_t>(remainder));
    trim(work);
  }
  std::string out = negative ? "-" : "";
  // Chunks run from least to most significant. Only the top one prints without padding: 5000000007
  // gives the chunks 7 and 5, hence "5" and then "000000007".
  out += std::to_string(chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%09u", chunks[i]);
    out += buffer;
  }
  // The bit test above lets through 14285-bit numbers, of which some have 4300 digits and some
  // 4301, so the exact count decides. The sign is not counted.
  if (out.size() - (negative ? 1 : 0) > MAX_STR_DIGITS) raise_too_many_digits();
  return out;
}

double BigInt::to_double() const {
  const std::size_t bits = bit_length();
  if (bits > 1024) throw OverflowError("int too large to convert to float");
  double magnitude = 0;
  if (bits <= 64) {
    std::uint64_t value = 0;
    for (std::size_t i = limbs.size(); i-- > 0;) value = (value << 32) | limbs[i];
    magnitude = static_cast<double>(value);
  } else {
    // The top 64 bits, with the lower ones folded into a sticky bit, round as the whole would.
    const std::size_t shift = bits - 64;
    std::uint64_t top = 0;
    for (std::size_t k = 0; k < 64; ++k) {
      const std::size_t bit = shift + k;
      if ((limbs[bit / 32] >> (bit % 32)) & 1u) top |= std::uint64_t{1} << k;
    }
    bool sticky = false;
    for (std::size_t bit = 0; bit < shift && !sticky; ++bit) sticky = (limbs[bit / 32] >> (bit % 32)) & 1u;
    // The conversion keeps 53 of these 64 bits. Without the sticky bit, a number just above the
    // midpoint between two doubles would look like a tie and could round down to the even one.
    if (sticky) top |= 1;
    magnitude = std::ldexp(static_cast<double>(top), static_cast<int>(shift));
  }
  // A number of 1024 bits can still round up to 2^1024, as 2^1024 - 1 does, and that is infinity
  // in a double.
  if (std::isinf(magnitude)) throw OverflowError("int too large to convert to float");
  return negative ? -magnitude : magnitude;
}

std::optional<std::int64_t> BigInt::to_int64() const {
  if (bit_length() > 64) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = limbs.size(); i-- > 0;) value = (value << 32) | limbs[i];
  if (!negative) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // The negative range reaches one further than the positive, so a magnitude of exactly 2^63 is
  // accepted here and refused above.
  if (value > std::uint64_t{1} << 63) return std::nullopt;
  return static_cast<std::int64_t>(0 - value);
}

// Drops the magnitude and keeps the sign and the source text, which operator== and hash then use
// in place of the limbs.
void BigInt::mark_oversized(std::string canonical_source) {
  oversized = true;
  limbs.clear();
  source = std::move(canonical_source);
}

bool BigInt::operator==(const BigInt& other) const noexcept {
  if (oversized || other.oversized)
    return oversized == other.oversized && negative == other.negative && source == other.source;
  // Zero equals zero whatever the sign flag says; hash leaves the flag out for zero to match.
  if (limbs.empty() && other.limbs.empty()) return true;
  return negative == other.negative && limbs == other.limbs;
}

std::size_t BigInt::hash() const noexcept {
  if (oversized) return combine(std::hash<std::string>{}(source), negative);
  std::size_t seed = limbs.empty() ? 0 : static_cast<std::size_t>(negative);
  for (std::uint32_t limb : limbs) seed = combine(seed, limb);
  return seed;
}

// --- keys --------------------------------------------------------------------------------------

bool is_hashable(const Object& object) noexcept {
  return object.kind != Kind::list && object.kind != Kind::dict && object.kind != Kind::set;
}

bool keys_equal(const Object& a, const Object& b) {
  if (&a == &b) return true;
  if (is_numeric(a.kind) && is_numeric(b.kind)) {
    // PyYAML builds every NaN as one shared object, and a dict finds a key by identity first.
    if (a.kind == Kind::floating && b.kind == Kind::floating)
      return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    // Mixed kinds compare as exact integers, so True, 1 and 1.0 are one key. Converting the
    // integer to double instead would make 9007199254740993 equal to 9007199254740992.0.
    auto left = integral_value(a);
    auto right = integral_value(b);
    return left && right && *left == *right;
  }
  // Outside the numbers the kinds must match, so text never equals bytes and a date never equals a
  // datetime.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::null:
      return true;
    case Kind::str:
    case Kind::bytes:
      return a.text == b.text;
    case Kind::date:
    case Kind::datetime: {
      const DateTime& x = a.when;
      const DateTime& y = b.when;
      // As in Python, a datetime with an offset never equals one without. Two with offsets compare
      // as instants: 12:00+02:00 equals 10:00+00:00.
      if (x.utc_offset_minutes.has_value() != y.utc_offset_minutes.has_value()) return false;
      if (x.utc_offset_minutes) return utc_micros(x) == utc_micros(y);
      return x.year == y.year && x.month == y.month && x.day == y.day && x.hour == y.hour && x.minute == y.minute &&
             x.second == y.second && x.microsecond == y.microsecond;
    }
    case Kind::tuple: {
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!keys_equal(*a.items[i], *b.items[i])) return false;
      return true;
    }
    // Lists, dicts and sets are equal only to themselves, by the address test at the top.
    default:
      return false;
  }
}

std::size_t key_hash(const Object& o) {
  switch (o.kind) {
    case Kind::null:
      return 0x6e6f6e65;
    case Kind::boolean:
    case Kind::integer:
    case Kind::floating: {
      // Hashes by integral value, so that a boolean, an integer and a float that compare equal
      // hash alike.
      if (auto integral = integral_value(o)) return integral->hash();
      // keys_equal treats all NaNs as one key, so they need one hash whatever their bit patterns.
      if (std::isnan(o.number)) return 0x6e616e;
      return std::hash<double>{}(o.number);
    }
    case Kind::str:
      // The small seeds here and below keep kinds with the same content apart, such as the text
      // and the bytes "a". Date and datetime share theirs, which costs at most a collision.
      return combine(1, std::hash<std::string>{}(o.text));
    case Kind::bytes:
      return combine(2, std::hash<std::string>{}(o.text));
    case Kind::date:
    case Kind::datetime: {
      const DateTime& t = o.when;
      // Hashes the UTC instant because that is what keys_equal compares; hashing the fields would
      // separate equal times with different offsets.
      if (t.utc_offset_minutes) return combine(3, static_cast<std::size_t>(utc_micros(t)));
      std::size_t seed = 4;
      for (int field : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond})
        seed = combine(seed, static_cast<std::size_t>(field));
      return seed;
    }
    case Kind::tuple: {
      std::size_t seed = 5;
      for (const Object* item : o.items) seed = combine(seed, key_hash(*item));
      return seed;
    }
    default:
      return 0;
  }
}

std::string py_repr(std::string_view text) { return zintra_core::pyfmt::repr(text); }

}  // namespace detail

// --- Value -------------------------------------------------------------------------------------

namespace {

[[noreturn]] void wrong_kind(const Value& value, const char* wanted) {
  throw zintra_core::exceptions::TypeError("expected " + std::string(wanted) + ", not " +
                                           std::string(value.type_name()));
}

}  // namespace

// Every accessor tests the kind through this, so a null object_ is turned away with a TypeError
// before it is dereferenced.
Kind Value::kind() const noexcept { return object_ ? object_->kind : Kind::null; }

std::string_view Value::type_name() const noexcept {
  switch (kind()) {
    case Kind::null:
      return "NoneType";
    case Kind::boolean:
      return "bool";
    case Kind::integer:
      return "int";
    case Kind::floating:
      return "float";
    case Kind::str:
      return "str";
    case Kind::bytes:
      return "bytes";
    case Kind::date:
      return "date";
    case Kind::datetime:
      return "datetime";
    case Kind::list:
      return "list";
    case Kind::tuple:
      return "tuple";
    case Kind::dict:
      return "dict";
    case Kind::set:
      return "set";
  }
  return "object";
}

bool Value::as_bool() const {
  if (kind() != Kind::boolean) wrong_kind(*this, "bool");
  return object_->boolean;
}

// Returns a reference into the object, not a copy, so it must not be used after the object is
// gone.
const std::string& Value::as_text() const {
  if (kind() != Kind::str && kind() != Kind::bytes) wrong_kind(*this, "str or bytes");
  return object_->text;
}

// No conversion takes place: an integer raises TypeError here.
double Value::as_float() const {
  if (kind() != Kind::floating) wrong_kind(*this, "float");
  return object_->number;
}

// A wrong kind throws, while an integer that does not fit in 64 bits gives nullopt.
std::optional<std::int64_t> Value::as_int64() const {
  if (kind() != Kind::integer) wrong_kind(*this, "int");
  return object_->integer.to_int64();
}

const DateTime& Value::as_datetime() const {
  if (kind() != Kind::date && kind() != Kind::datetime) wrong_kind(*this, "date or datetime");
  return object_->when;
}

std::size_t Value::size() const {
  switch (kind()) {
    case Kind::list:
    case Kind::tuple:
    case Kind::set:
      return object_->items.size();
    case Kind::dict:
      return object_->entries.size();
    default:
      // wrong_kind never returns, so this branch needs no return value.
      wrong_kind(*this, "a collection");
  }
}

Value Value::operator[](std::size_t index) const {
  // Sets can be indexed too, in the order in which their items are stored.
  if (kind() != Kind::list && kind() != Kind::tuple && kind() != Kind::set) wrong_kind(*this, "list, tuple or set");
  if (index >= object_->items.size()) throw zintra_core::exceptions::IndexError("list index out of range");
  return Value(document_, object_->items[index]);
}

std::vector<std::pair<Value, Value>> Value::items() const {
  if (kind() != Kind::dict) wrong_kind(*this, "dict");
  std::vector<std::pair<Value, Value>> out;
  out.reserve(object_->entries.size());
  for (const auto& [key, value] : object_->entries) out.emplace_back(Value(document_, key), Value(document_, value));
  return out;
}

std::optional<Value> Value::get(std::string_view key) const {
  if (kind() != Kind::dict) wrong_kind(*this, "dict");
  // A linear scan over text keys: "1" does not find the integer key 1. A key whose value is null
  // gives a Value of kind null, and only a missing key gives nullopt.
  for (const auto& [k, v] : object_->entries)
    if (k->kind == Kind::str && k->text == key) return Value(document_, v);
  return std::nullopt;
}

std::string Value::str(const RenderLimits& limits) const {
  if (!object_) return "None";
  if (object_->kind == Kind::str) return object_->text;
  return detail::Renderer(limits).str(*object_);
}

std::string Value::repr(const RenderLimits& limits) const {
  if (!object_) return "None";
  return detail::Renderer(limits).repr(*object_);
}

zintra_core::Json Value::to_json(const RenderLimits& limits) const {
  if (!object_) return nullptr;
  // Starts at zero for each call, so the limit applies to one conversion and not to the life of
  // the Value.
  std::size_t made = 0;
  return detail::to_json(*object_, 0, limits, made);
}

}  // namespace zintra_ridizirad::yaml
