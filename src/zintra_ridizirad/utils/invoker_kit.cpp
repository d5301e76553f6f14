/*
 * Reads constructor keyword arguments under Python's rules and settles which API key a client
 * uses. Constructing a KeywordReader checks the argument names against the allowed set; its
 * getters then look names up in the stored kwargs and raise TypeErrors that carry the class name.
 * optional_text and object treat null as absent, and secret and mapping fall back on them when the
 * argument holds no typed handle.
 */
#include "zintra_ridizirad/utils/invoker_kit.hpp"

#include <cstdlib>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
namespace pyfmt = zintra_core::pyfmt;

// ---- The key rule ------------------------------------------------------------------------------

std::string missing_api_key_message(std::string_view env_var) {
  return "The API key is missing. Provide `api_key` or set the " + pyfmt::repr(env_var) +
         " environment variable and retry.";
}

SecretStr resolve_api_key(const std::optional<SecretStr>& given, std::string_view env_var) {
  // An empty key counts as not given, so it falls through to the environment instead of being
  // returned.
  if (given && !given->get_secret_value().empty()) return *given;
  // A string_view need not end in a null byte, so getenv gets a std::string copy. A variable set
  // to nothing is treated like an unset one and leads to the error.
  if (const char* value = std::getenv(std::string(env_var).c_str()); value && *value) return SecretStr(value);
  throw exceptions::RidiziradValueError(missing_api_key_message(env_var));
}

// ---- Client keywords ---------------------------------------------------------------------------

Json timeout_json(const zintra_core::RetryConfig& retry_config) {
  return retry_config.timeout ? Json(*retry_config.timeout) : Json(nullptr);
}

Kwargs overlaid(const Kwargs& kwargs, std::initializer_list<std::pair<std::string_view, Json>> entries) {
  Kwargs out = kwargs;
  for (const auto& [name, value] : entries) out.update(std::string(name), value);
  return out;
}

// ---- The keyword form --------------------------------------------------------------------------

KeywordReader::KeywordReader(const Kwargs& kwargs, std::string_view class_name,
                             std::initializer_list<std::string_view> own, std::span<const std::string_view> common)
    : kwargs_(kwargs), class_name_(class_name) {
  std::vector<std::string_view> allowed(own);
  allowed.insert(allowed.end(), common.begin(), common.end());
  kwargs.expect_only(std::string(class_name) + ".__init__", allowed);
}

void KeywordReader::raise_wrong_type(std::string_view name, const Json& value) const {
  throw zintra_core::TypeError(std::string(class_name_) + ".__init__() argument '" + std::string(name) +
                               "' has the wrong type: " + value.type_name());
}

void KeywordReader::raise_missing(std::string_view name) const {
  // A one-element span over the parameter, which stays alive until the throw, reuses the wording
  // of the list form.
  raise_missing(std::span<const std::string_view>(&name, 1));
}

void KeywordReader::raise_missing(std::span<const std::string_view> names) const {
  // Python's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    listed += pyfmt::repr(names[i]);
  }
  const std::string count = std::to_string(names.size());
  throw zintra_core::TypeError(std::string(class_name_) + ".__init__() missing " + count + " required positional " +
                               (names.size() == 1 ? "argument: " : "arguments: ") + listed);
}

std::string KeywordReader::required_text(std::string_view name, NullIs null) const {
  return std::move(required_texts({name}, null).front());
}

std::vector<std::string> KeywordReader::required_texts(std::initializer_list<std::string_view> names,
                                                       NullIs null) const {
  std::vector<std::string_view> missing;
  for (const auto name : names) {
    auto value = kwargs_.find(name);
    // Under NullIs::MISSING a null is reported as missing; otherwise it passes here and fails the
    // string check below as a wrong type.
    if (!value || (null == NullIs::MISSING && value->is_null())) missing.push_back(name);
  }
  // Missing names are reported together and before any type error: with a = 5 and b absent, the
  // error names b. Past this point each name has a value, so the second loop dereferences without
  // a check.
  if (!missing.empty()) raise_missing(missing);
  std::vector<std::string> texts;
  texts.reserve(names.size());
  for (const auto name : names) {
    auto value = kwargs_.find(name);
    if (!value->is_string()) raise_wrong_type(name, *value);
    texts.push_back(value->get<std::string>());
  }
  return texts;
}

std::optional<std::string> KeywordReader::optional_text(std::string_view name) const {
  auto value = kwargs_.find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) raise_wrong_type(name, *value);
  return value->get<std::string>();
}

std::optional<SecretStr> KeywordReader::secret(std::string_view name) const {
  // A SecretStr handle is looked for first; failing that, a plain string is wrapped, and
  // optional_text raises for values of other types.
  if (const auto* secret = kwargs_.handle<SecretStr>(name)) return *secret;
  if (auto text = optional_text(name)) return SecretStr(std::move(*text));
  return std::nullopt;
}

std::optional<Kwargs> KeywordReader::mapping(std::string_view name) const {
  if (const auto* mapping = kwargs_.handle<Kwargs>(name)) return *mapping;
  // The this-> is needed because the new variable already hides the method of the same name inside
  // its own initializer.
  if (auto object = this->object(name)) return Kwargs::from_json(*object);
  return std::nullopt;
}

std::optional<Json> KeywordReader::object(std::string_view name) const {
  auto value = kwargs_.find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) raise_wrong_type(name, *value);
  return value;
}

// Unlike object, this makes no type check and does not fold a null into nullopt.
std::optional<Json> KeywordReader::value(std::string_view name) const { return kwargs_.find(name); }

}  // namespace zintra_ridizirad::utils
