/*
 * Writes an event as JSON and as a Python-style repr, both with the timestamp in UTC down to the
 * microsecond. split_utc does the calendar work for both. An absent id is still written, as null
 * or None, whereas value_type appears only when it is set.
 */
#include "zintra_core/schema/event.hpp"

#include <cstdio>
#include <ctime>

#include "json_mode.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_core::schema {

Event::Event() : value(""), metadata(Json::object()) {}
Event::Event(const Event&) = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(const Event&) = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

namespace {

struct UtcParts {
  std::tm tm{};
  long micros = 0;
};

UtcParts split_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  // duration_cast rounds toward zero, so a time before 1970 leaves a negative fraction: -1.25 s
  // splits into -1 s and -250000, which the borrow below turns into -2 s and 750000, that is
  // 23:59:58.750000.
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = (since_epoch - secs).count();
  if (micros < 0) {  // before 1970: borrow a second so the fraction stays positive
    micros += 1'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  UtcParts parts;
  // Fills the caller's struct, unlike gmtime with its shared buffer, so threads do not overwrite
  // each other's result.
  gmtime_r(&t, &parts.tm);
  parts.micros = static_cast<long>(micros);
  return parts;
}

std::string value_repr(const Json& value) {
  // Only a binary value at the top level is caught here; one nested in an array or object goes to
  // pyfmt::repr.
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    return pyfmt::bytes_repr(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return pyfmt::repr(value);
}

std::string optional_repr(const std::optional<std::string>& text) {
  return text ? pyfmt::repr(std::string_view(*text)) : "None";
}

}  // namespace

std::string iso8601_utc(std::chrono::system_clock::time_point time) {
  const auto parts = split_utc(time);
  char buffer[64];
  // tm counts years from 1900 and months from 0. The fraction is padded to six digits, so 42
  // microseconds read .000042 and not .42.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm.tm_year + 1900,
                parts.tm.tm_mon + 1, parts.tm.tm_mday, parts.tm.tm_hour, parts.tm.tm_min, parts.tm.tm_sec,
                parts.micros);
  return buffer;
}

Json Event::to_json() const {
  Json out = Json::object();
  out["id"] = id ? Json(*id) : Json(nullptr);
  out["value"] = detail::json_mode(value);
  out["level"] = level;
  out["type"] = type;
  out["timestamp"] = iso8601_utc(timestamp);
  out["metadata"] = detail::json_mode(metadata);
  if (value_type) out["value_type"] = *value_type;
  return out;
}

std::string Event::repr() const {
  const auto parts = split_utc(timestamp);
  char time_text[128];
  std::snprintf(time_text, sizeof time_text,
                "datetime.datetime(%d, %d, %d, %d, %d, %d, %ld, tzinfo=datetime.timezone.utc)",
                parts.tm.tm_year + 1900, parts.tm.tm_mon + 1, parts.tm.tm_mday, parts.tm.tm_hour,
                parts.tm.tm_min, parts.tm.tm_sec, parts.micros);
  std::string out = class_name() + "(id=" + optional_repr(id) + ", value=" + value_repr(value) +
                    ", level=" + enums::repr(level) + ", type=" + pyfmt::repr(std::string_view(type)) +
                    ", timestamp=" + time_text + ", metadata=" + pyfmt::repr(metadata);
  if (value_type) out += ", value_type=" + optional_repr(value_type);
  return out + ")";
}

}  // namespace zintra_core::schema
