/*
 * Turns a server's hint about when to try again into whole seconds, read either from response
 * headers or from the retry details in an error body. Each path ends in a count rounded up and
 * never below zero, or in nullopt when no usable hint is found. For headers, a millisecond value
 * decides before `retry-after`, which is tried as a number first and as an HTTP date second. A
 * date is measured against a clock the caller may supply, so the result then depends on the time
 * of the call.
 */
#include "zintra_ridizirad/utils/retry_after.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Python's float(value); nullopt where it raises.
std::optional<double> to_float(const Json& value) {
  // Booleans need their own branch because the JSON library does not count them as numbers;
  // without it, true would give nullopt instead of 1.0.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return zintra_core::pyfmt::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

// max(0, ceil(x)); nullopt where Python raises (NaN, infinity) or beyond int64.
std::optional<std::int64_t> ceil_seconds(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double up = std::ceil(x);
  // The bound is 2^63 as a double, one past the largest int64. Equality must be refused too, since
  // casting such a value would be undefined behaviour.
  if (up >= 9.2233720368547758e18) return std::nullopt;
  if (up <= 0) return 0;
  return static_cast<std::int64_t>(up);
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are shifted to begin in March, so a
// leap day falls at the end and needs no special case; 400-year eras have a fixed 146097 days. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468
// gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// datetime.strptime(text, HTTP_DATE_FORMAT) as UTC microseconds since the epoch. The regex is the
// one Python's _strptime builds for the layout: each blank matches any run of white space, day and
// time fields take one or two digits, letters match in any case, and nothing may follow.
std::optional<std::int64_t> parse_http_date(const std::string& text) {
  static const Regex layout(
      R"((?P<a>mon|tue|wed|thu|fri|sat|sun),\s+(?P<d>3[01]|[12]\d|0[1-9]|[1-9]| [1-9])\s+)"
      R"((?P<b>jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\s+(?P<Y>\d\d\d\d)\s+)"
      R"((?P<H>2[0-3]|[0-1]\d|\d):(?P<M>[0-5]\d|\d):(?P<S>6[0-1]|[0-5]\d|\d)\s+GMT)",
      Regex::IGNORECASE);
  auto m = layout.match(text);
  // The match may stop before the end of the text, so comparing its end with the size is what
  // refuses trailing characters.
  if (!m || static_cast<std::size_t>(m->end()) != text.size()) return std::nullopt;
  auto number = [&](std::string_view group) { return zintra_core::pyfmt::parse_int(std::string(*m->group(group))); };
  auto year = number("Y"), day = number("d"), hour = number("H"), minute = number("M"), second = number("S");
  if (!year || !day || !hour || !minute || !second) return std::nullopt;
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string month_name = ascii_lower(std::string(*m->group("b")));
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (months[i] == month_name) month = i + 1;
  if (month == 0) return std::nullopt;  // a non-ASCII case variant: no such month for datetime
  static constexpr unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned max_day = month_days[month - 1] + (month == 2 && is_leap(*year) ? 1 : 0);
  // The layout alone admits values that are not real times: year 0000, 30 February, or seconds 60
  // and 61. They are refused here. The weekday is not compared with the date.
  if (*year < 1 || *year > 9999 || *day < 1 || *day > max_day || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  return seconds * 1000000;
}

}  // namespace

std::optional<std::int64_t> parse_retry_after(const Json& headers) {
  return parse_retry_after(headers, [] { return std::chrono::system_clock::now(); });
}

// Throws TypeError when `headers` is not a JSON object; an absent or unreadable value gives
// nullopt instead.
std::optional<std::int64_t> parse_retry_after(const Json& headers, const WallClock& now_fn) {
  if (!headers.is_object()) throw zintra_core::TypeError("'" + std::string(headers.type_name()) + "' object is not a mapping");
  Json lower = Json::object();
  // Lookups below use lower-case names, so the header's case does not matter. If two names differ
  // only in case, the one visited last wins.
  for (const auto& [name, value] : headers.items()) lower[ascii_lower(name)] = value;

  // Once this header is present it decides alone: an unreadable value, even null, returns nullopt
  // without trying `retry-after`.
  if (auto ms = lower.find("retry-after-ms"); ms != lower.end()) {
    auto value = to_float(*ms);
    if (!value) return std::nullopt;
    return ceil_seconds(*value / MILLISECONDS_PER_SECOND);
  }
  auto it = lower.find("retry-after");
  if (it == lower.end() || it->is_null()) return std::nullopt;
  const Json& value = *it;
  auto seconds = to_float(value);
  // A string such as "nan" parses as a number but is no delay, so it goes on to the date parser,
  // which refuses it. Infinity is taken here and becomes nullopt in ceil_seconds.
  if (seconds && !std::isnan(*seconds)) return ceil_seconds(*seconds);
  if (!seconds && !value.is_string()) return std::nullopt;
  if (!value.is_string()) return std::nullopt;
  auto target = parse_http_date(value.get_ref<const std::string&>());
  if (!target) return std::nullopt;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               now_fn().time_since_epoch())
                               .count();
  const std::int64_t diff = *target - now;
  // ceil(diff / 1e6) on whole microseconds.
  std::int64_t whole = diff / 1000000;
  // Division truncates toward zero, which is already the ceiling for negative values, so only a
  // positive remainder adds one: 1200000 gives 2, while -1500000 gives -1 and then 0 below.
  if (diff % 1000000 > 0) ++whole;
  return whole < 0 ? 0 : whole;
}

namespace {

// A protobuf duration's JSON form: an optional sign, whole seconds, at most nine fractional
// digits and "s". Seconds as a double: a delay's precision is far beyond what a wait needs.
std::optional<double> duration_seconds(std::string_view text) {
  // At least one character must precede the "s", which also keeps the front() call below on
  // non-empty text.
  if (text.size() < 2 || text.back() != 's') return std::nullopt;
  text.remove_suffix(1);
  std::size_t at = text.front() == '-' ? 1 : 0;
  const std::size_t whole_at = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == whole_at) return std::nullopt;
  if (at < text.size()) {
    if (text[at] != '.') return std::nullopt;
    const std::size_t fraction_at = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // The point needs one to nine digits after it, and nothing else may follow: "1.s" and "1.5x"
    // with a final "s" are both refused.
    if (at == fraction_at || at - fraction_at > 9 || at != text.size()) return std::nullopt;
  }
  // The sign is still in the text, so "-1.5s" gives -1.5 here and ceil_seconds later makes it 0.
  return zintra_core::pyfmt::parse_float(std::string(text));
}

}  // namespace

// Looks for `details` inside `error` when that is an object, and at the top level otherwise. An
// `error` object without `details` does not fall back to the top level.
std::optional<std::int64_t> parse_retry_info(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json* details = nullptr;
  if (auto error = body.find("error"); error != body.end() && error->is_object()) {
    if (auto found = error->find("details"); found != error->end()) details = &*found;
  } else if (auto found = body.find("details"); found != body.end()) {
    details = &*found;
  }
  if (!details || !details->is_array()) return std::nullopt;
  for (const Json& detail : *details) {
    if (!detail.is_object()) continue;
    auto type = detail.find("@type");
    if (type == detail.end() || !type->is_string() || type->get_ref<const std::string&>() != RETRY_INFO_TYPE) continue;
    auto delay = detail.find("retryDelay");
    // The first entry of the wanted type settles the result, so a missing or malformed delay ends
    // the search. A delay of "3.2s" gives 4.
    if (delay == detail.end() || !delay->is_string()) return std::nullopt;
    auto seconds = duration_seconds(delay->get_ref<const std::string&>());
    return seconds ? ceil_seconds(*seconds) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zintra_ridizirad::utils
