/*
 * Helpers for OpenAI-compatible endpoints: they read status codes from loosely typed JSON, build
 * an exception from an error embedded in a response, and settle base URL, key and Azure endpoint.
 * The error builder uses the status coercion for both of its candidate fields; the other helpers
 * work independently.
 */
#include "zintra_ridizirad/utils/openai.hpp"

#include <charconv>
#include <string>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/invoker_kit.hpp"

namespace zintra_ridizirad::utils {

std::optional<std::int64_t> coerce_openai_status_code(const zintra_core::Json& value) {
  // A boolean is no status code: true must not turn into 1.
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Tested before the cast, which would turn a larger value into a negative number.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // from_chars alone would accept a minus sign. Only digits pass, so "-1", "4.5" and " 404" give
  // nullopt, while "0429" gives 429.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Too many digits for 64 bits set ec, and the result is nullopt rather than a clipped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace zintra_ridizirad::utils

#include "zintra_ridizirad/constants.hpp"

namespace zintra_ridizirad::utils {

zintra_core::ExternalError build_openai_embedded_error(const std::optional<std::string>& message,
                                                       const zintra_core::Json& code,
                                                       const zintra_core::Json& status_code,
                                                       const zintra_core::Json& body) {
  std::string text = message && !message->empty() ? *message : std::string(EMBEDDED_ERROR_DEFAULT_MESSAGE);
  auto status = coerce_openai_status_code(status_code);
  // A status of 0 counts as missing, and code is tried instead: code "429" gives 429, while a
  // textual code leaves the status null.
  if (!status || *status == 0) status = coerce_openai_status_code(code);
  zintra_core::Json attributes = zintra_core::Json::object();
  // The code is kept as received, even when the status was read from it.
  attributes["code"] = code;
  attributes["status_code"] = status ? zintra_core::Json(*status) : zintra_core::Json(nullptr);
  attributes["body"] = body;
  return zintra_core::ExternalError("builtins.Exception", std::move(text), std::move(attributes));
}

std::optional<std::string> get_openai_model_id_path(std::string_view base_url) {
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Trailing slashes are ignored for the comparison only; any other URL is returned with its
  // slashes.
  if (trimmed == constants::OPENAI_DEFAULT_URL) return std::nullopt;
  return std::string(base_url);
}

zintra_core::SecretStr resolve_azure_openai_api_key(const std::optional<zintra_core::SecretStr>& given) {
  return resolve_api_key(given, "AZURE_OPENAI_API_KEY");
}

// Returns the very reference it was given, so the argument must outlive the use of the result.
const std::string& check_azure_openai_endpoint(const std::string& endpoint, const std::string& class_name) {
  const std::string_view suffix = constants::AZURE_OPENAI_URL_SUFFIX;
  if (!std::string_view(endpoint).ends_with(suffix)) {
    throw exceptions::ProviderInvalidArgsError(
        {.message = "The Azure OpenAI endpoint " + zintra_core::pyfmt::repr(zintra_core::text::redact_url(endpoint)) +
                    " is invalid. Use an endpoint that ends with " + zintra_core::pyfmt::repr(std::string(suffix)) +
                    " and retry.",
         .class_name = class_name});
  }
  return endpoint;
}

}  // namespace zintra_ridizirad::utils
