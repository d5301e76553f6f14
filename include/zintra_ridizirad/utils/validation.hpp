#pragma once
// Small checks shared by several components: the operating systems a component runs on, the
// values allowed as trace attributes, and a deprecated path to the URL check.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"

namespace zintra_ridizirad::utils {

// A value that may be attached to a trace span: text, bool, integer or real number.
using TraceValue = std::variant<std::string, bool, std::int64_t, double>;
// Validated trace attributes, in the caller's order.
using TraceAttributes = std::vector<std::pair<std::string, TraceValue>>;

// Deprecated: use zintra_core::utils::is_valid_url. Logs a deprecation warning on every call and
// returns that check's answer unchanged.
bool is_valid_url(std::string_view text);

// Returns when the running system's platform identifier ("linux", "win32", "darwin") begins
// with one of `supported_os`; raises RidiziradOSError otherwise, and always for an empty list.
// `module_name` is the calling component's name, shown quoted in the message.
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name);
void validate_os(std::string_view supported_os, std::string_view module_name);
// The same against a given platform identifier.
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform);

// The platform identifier of the running system, as Python's sys.platform names it, or the one a
// live test override gives (testing/platform_override.hpp).
std::string_view current_platform();

// The attributes whose values are trace values (JSON text, bool, integer, real), unchanged and in
// order; every other value (null, list, mapping, binary) is left out with a warning on `logger`.
// Null or an empty mapping gives no attributes. The caller's mapping is not changed.
TraceAttributes validate_trace_attributes(const zintra_core::Json& trace_attributes, const zintra_core::Logger& logger);

}  // namespace zintra_ridizirad::utils
