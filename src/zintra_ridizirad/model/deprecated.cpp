/*
 * Wraps model constants so that reading one logs a deprecation warning and yields its string. The
 * factories compose the reason, bind() adds the qualified name and the logger's module, and get()
 * looks that name up in a process-wide set behind one mutex. Once a name is recorded, later reads
 * stay silent until reset_warnings(); an unbound constant has no name and warns on every read.
 */
#include "zintra_ridizirad/model/deprecated.hpp"

#include <mutex>
#include <set>

#include "zintra_core/logging/logger_manager.hpp"

namespace zintra_ridizirad::model {
namespace {

std::mutex warned_mutex;
std::set<std::string, std::less<>>& warned_names() {
  static std::set<std::string, std::less<>> names;
  return names;
}

std::string two_digits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

Deprecated::Deprecated(std::string value, std::string reason) : value_(std::move(value)), reason_(std::move(reason)) {}

Deprecated Deprecated::retired(std::string value, std::chrono::year_month_day retired_on) {
  // Month names in English, as the default time locale writes them.
  static constexpr const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  // Months count from 1, so January is index 0; the modulo keeps even an invalid month inside the
  // table.
  unsigned month = static_cast<unsigned>(retired_on.month());
  std::string date = std::string(months[(month - 1) % 12]) + " " + two_digits(static_cast<unsigned>(retired_on.day())) +
                     ", " + std::to_string(static_cast<int>(retired_on.year()));
  return Deprecated(std::move(value), "Retired " + date + ".");
}

Deprecated Deprecated::superseded(std::string value, std::string replacement) {
  return Deprecated(std::move(value), "Superseded by " + replacement + ".");
}

Deprecated Deprecated::preview(std::string value, std::string replacement) {
  return superseded(std::move(value), std::move(replacement));
}

// Callable on temporaries only: it fills in the object and moves it out.
Deprecated Deprecated::bind(std::string_view owner, std::string_view attribute, std::string_view module) && {
  name_ = std::string(owner) + "." + std::string(attribute);
  module_ = std::string(module);
  return std::move(*this);
}

std::string_view Deprecated::get() const {
  {
    // Released before logging, so a log handler that reads another deprecated constant does not
    // deadlock.
    std::lock_guard lock(warned_mutex);
    if (!name_.empty() && warned_names().contains(name_)) return value_;
  }
  zintra_core::LoggerManager().get_logger(module_).warning("Model constant '" + name_ + "' (" + value_ +
                                                           ") is deprecated. " + reason_);
  if (!name_.empty()) {
    std::lock_guard lock(warned_mutex);
    warned_names().insert(name_);
  }
  // The view points into this object and must not outlive it.
  return value_;
}

void Deprecated::reset_warnings() {
  std::lock_guard lock(warned_mutex);
  warned_names().clear();
}

}  // namespace zintra_ridizirad::model
