#include "zintra_ridizirad/catalog/catalog.hpp"

#include "binding.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/os_error.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/read_file.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::catalog::record_rules {

namespace {

using exceptions::RidiziradValueError;
using zintra_core::Json;
namespace pyfmt = zintra_core::pyfmt;

const zintra_core::Logger& logger() {
  static const zintra_core::Logger instance = zintra_core::LoggerManager().get_logger("Catalog");
  return instance;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// The credential file's text. A file past the bound (a device such as /dev/zero named as the
// file) is OSError "[Errno 27] File too large", read no further.
std::string read_utf8_file(const std::string& path) {
  auto content = zintra_core::utils::read_file_up_to(path, zintra_core::utils::MAX_CREDENTIAL_FILE_BYTES);
  if (!content) throw zintra_core::OSError(zintra_core::text::os_error_text(EFBIG, path));
  pyfmt::code_point_count(*content);  // UnicodeError for text that is not UTF-8
  return std::move(*content);
}

// A credential field as the caller gets it: a non-empty text, else nullopt (absent, null, "", or a
// value of another kind, which no sheet loader could use).
std::optional<std::string> credential_field(const Json& info, const char* key) {
  auto found = info.find(key);
  if (found == info.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Value extract_string_data(const Record& data, std::string_view key) {
  const Value* cell = data.find(key);
  if (!cell) return Value(std::string());
  // Only text and floats can print as "nan"; printing anything else would cost a repr per cell.
  if (cell->is_nan() || (cell->is_text() && cell->text() == "nan")) return Value(std::string());
  if (!truthy(*cell)) return Value(std::string());
  return *cell;
}

Value extract_dict_data(const Record& data, std::string_view key) {
  const Value* cell = data.find(key);
  if (cell && cell->is_mapping()) return *cell;
  Value value = extract_string_data(data, key);
  if (!value.is_text())
    throw zintra_core::TypeError("the JSON object must be str, bytes or bytearray, not " + type_name(value));
  const std::string& text = value.text();
  if (detail::may_be_json(text)) {
    try {
      return Value::from_json(zintra_core::text::json_loads(text));
    } catch (const zintra_core::text::JSONDecodeError&) {
    }
  }
  // An invoker built from a silently emptied configuration would lose its retry, timeout and
  // tools, so say which cell was dropped. The content may hold secrets: it is never shown.
  if (!text.empty())
    logger().warning("Ignoring invalid JSON in column " + pyfmt::repr(std::string(key)) + " of record " +
                     pyfmt::repr(name_of(extract_string_data(data, "name"))));
  return Value(Mapping{});
}

void validate_columns(const Record& data, std::span<const std::string_view> required_columns,
                      std::span<const std::string_view> optional_columns) {
  std::vector<std::string> missing;
  for (auto column : required_columns)
    if (!data.contains(column)) missing.emplace_back(column);
  if (!missing.empty())
    throw RidiziradValueError("Missing required columns: " + join(missing) + ". Add the missing columns to the data and retry.");
  std::vector<std::string> extra;
  for (const auto& entry : data) {
    bool known = false;
    for (auto column : required_columns) known = known || column == entry.key;
    for (auto column : optional_columns) known = known || column == entry.key;
    if (!known) extra.push_back(entry.key);
  }
  if (!extra.empty()) logger().warning("Ignoring extra columns: " + join(extra));
}

std::pair<std::string, std::string> get_gsheets_credentials(const std::optional<std::string>& credential_file_path,
                                                            const std::optional<std::string>& client_email,
                                                            const std::optional<std::string>& private_key) {
  if (credential_file_path && !credential_file_path->empty()) {
    Json info;
    try {
      info = zintra_core::text::json_loads(read_utf8_file(*credential_file_path));
      if (!info.is_object())
        throw zintra_core::AttributeError("'" + std::string(zintra_core::types::python_type_name(info)) +
                                          "' object has no attribute 'get'");
    } catch (const std::exception&) {
      auto failure = std::current_exception();
      RidiziradValueError error(
          "Failed to read the credential file. Check that the file exists and contains valid JSON, then retry.",
          {.error = failure});
      error.set_cause(failure);
      throw error;
    }
    auto email = credential_field(info, "client_email");
    auto key = credential_field(info, "private_key");
    if (!email || !key)
      throw RidiziradValueError(
          "The credential file is missing 'client_email' or 'private_key'. Add both fields to the credential file and "
          "retry.");
    return {*email, *key};
  }
  if (!client_email || client_email->empty() || !private_key || private_key->empty())
    throw RidiziradValueError(
        "Authentication failed: 'client_email' and 'private_key' are required. Provide both credentials and retry.");
  return {*client_email, *private_key};
}

std::string name_of(const Value& cell) { return cell.is_text() ? cell.text() : str(cell); }

void raise_missing_component(std::string_view name) {
  const std::string quoted = pyfmt::repr(std::string(name));
  zintra_core::AttributeError error("The catalog has no " + quoted + " component. Use a registered component name and retry.");
  error.set_cause(std::make_exception_ptr(zintra_core::KeyError(quoted)));
  throw error;
}

}  // namespace zintra_ridizirad::catalog::record_rules

namespace zintra_ridizirad::catalog::detail {

bool may_be_json(std::string_view text) {
  // json.loads skips JSON's four blanks, then needs one of these to start a value; anything else
  // fails at once, so the common cells ("", "raw:...", "env:...") skip a parse that would raise.
  std::size_t i = text.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return false;
  return std::string_view("{[\"-0123456789tfnNI").find(text[i]) != std::string_view::npos;
}

}  // namespace zintra_ridizirad::catalog::detail
