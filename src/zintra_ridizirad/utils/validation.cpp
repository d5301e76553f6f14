/*
 * Checks that a component may run on the current platform and converts JSON trace attributes to
 * typed values. The platform check compares a name with the supported prefixes; the name comes
 * from the build target unless a live override replaces it through a shared atomic pointer.
 * Unsupported platforms raise an error, whereas unsupported attributes are only logged and
 * skipped.
 */
#include "zintra_ridizirad/testing/platform_override.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

#include <atomic>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {

namespace {

// Built on the first call, so it does not depend on the order in which static objects of different
// source files are initialised.
const zintra_core::Logger& module_logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.utils.validation");
  return instance;
}

// Python's type name of a JSON value.
std::string type_name(const zintra_core::Json& value) {
  if (value.is_null()) return "NoneType";
  return std::string(zintra_core::types::python_type_name(value));
}

}  // namespace

// Warns on every call, then passes the text on unchanged.
bool is_valid_url(std::string_view text) {
  module_logger().warning(
      "Importing 'is_valid_url' from 'zintra_ridizirad.utils.validation' is deprecated. Please use 'from "
      "zintra_core.utils import is_valid_url' instead. This import path will be removed in v0.7.0.");
  return zintra_core::utils::is_valid_url(text);
}

namespace {
// The innermost live override; set and read on the test's threads only around construction.
std::atomic<const std::string*> platform_override{nullptr};
}  // namespace

// Publishes the address of its own member, so the object must stay in place while it is live. The
// earlier pointer is kept, which lets overrides nest as long as they are destroyed in reverse
// order.
PlatformOverrideForTests::PlatformOverrideForTests(std::string platform)
    : previous_(platform_override.load()), platform_(std::move(platform)) {
  platform_override.store(&platform_);
}

PlatformOverrideForTests::~PlatformOverrideForTests() { platform_override.store(previous_); }

// With an override live, the view points into that object's string and must not outlive it;
// otherwise it refers to a literal.
std::string_view current_platform() {
  if (const std::string* forced = platform_override.load()) return *forced;
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Returns quietly on the first match and throws otherwise. Matching is by prefix, so "win" accepts
// "win32", and an empty string in the list accepts every platform. An empty list gets its own
// message, since there would be no systems to name.
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform) {
  const std::string quoted = zintra_core::pyfmt::repr(module_name);
  if (supported_os.empty())
    throw exceptions::RidiziradOSError("The " + quoted +
                                       " is not supported on any operating system. Use a different component.");
  for (const auto& prefix : supported_os)
    if (platform.starts_with(prefix)) return;
  std::string listed;
  for (std::size_t i = 0; i < supported_os.size(); ++i) {
    if (i) listed += ", ";
    listed += supported_os[i];
  }
  throw exceptions::RidiziradOSError("The " + quoted + " is only supported on the following systems: " + listed +
                                     ". Run it on a supported system.");
}

// The platform is read on each call, so an override created later still takes effect.
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name) {
  validate_os(supported_os, module_name, current_platform());
}

void validate_os(std::string_view supported_os, std::string_view module_name) {
  validate_os(std::vector<std::string>{std::string(supported_os)}, module_name, current_platform());
}

// Anything but a JSON object gives an empty result. One bad value does not stop the rest from
// being converted.
TraceAttributes validate_trace_attributes(const zintra_core::Json& trace_attributes, const zintra_core::Logger& logger) {
  TraceAttributes out;
  if (!trace_attributes.is_object()) return out;
  for (const auto& [key, value] : trace_attributes.items()) {
    if (value.is_string()) {
      out.emplace_back(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      // Kept as a boolean rather than turned into 1 or 0.
      out.emplace_back(key, value.get<bool>());
    } else if (value.is_number_integer() && !value.is_number_unsigned()) {
      // The library's integer test is true for unsigned values too, so they are excluded here and
      // reach the range check in the next branch.
      out.emplace_back(key, value.get<std::int64_t>());
    } else if (value.is_number_unsigned()) {
      auto n = value.get<std::uint64_t>();
      // Values up to 2^63 - 1 stay exact as int64. Larger ones would not fit and become doubles,
      // which may round them.
      if (n <= static_cast<std::uint64_t>(INT64_MAX))
        out.emplace_back(key, static_cast<std::int64_t>(n));
      else
        out.emplace_back(key, static_cast<double>(n));
    } else if (value.is_number_float()) {
      out.emplace_back(key, value.get<double>());
    } else {
      // Null, arrays, nested objects and binary values end here. The warning gives the key and the
      // type, not the value.
      logger.warning("Skipping trace attribute " + zintra_core::pyfmt::repr(key) + " with unsupported value type " +
                     zintra_core::pyfmt::repr(type_name(value)) + ".");
    }
  }
  return out;
}

}  // namespace zintra_ridizirad::utils
