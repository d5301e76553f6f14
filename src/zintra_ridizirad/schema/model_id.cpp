#include "zintra_ridizirad/schema/model_id.hpp"

#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::schema {

const std::set<ModelProvider> PROVIDERS_OPTIONAL_PATH = {
    ModelProvider::COHERE, ModelProvider::JINA,      ModelProvider::OPENAI,
    ModelProvider::OPENAI_CHAT_COMPLETIONS, ModelProvider::SNOWFLAKE, ModelProvider::VLLM};
const std::set<ModelProvider> PROVIDERS_SUPPORT_PATH = {
    ModelProvider::VODIZO,    ModelProvider::AZURE_OPENAI, ModelProvider::LANGCHAIN,
    ModelProvider::SNOWFLAKE, ModelProvider::COHERE,       ModelProvider::JINA,
    ModelProvider::OPENAI,    ModelProvider::OPENAI_CHAT_COMPLETIONS, ModelProvider::VLLM};

namespace {

using exceptions::RidiziradValueError;
using zintra_core::Json;
namespace pyfmt = zintra_core::pyfmt;

const utils::Regex& url_name_regex() {
  static const utils::Regex regex(URL_NAME_REGEX_PATTERN);
  return regex;
}

std::string set_repr(const std::set<std::string>& names) {
  if (names.empty()) return "set()";
  std::string out = "{";
  for (const auto& name : names) {
    if (out.size() > 1) out += ", ";
    out += pyfmt::repr(name);
  }
  return out + "}";
}

bool splits_as_url(std::string_view text) {
  try {
    (void)zintra_core::text::split_url_parts(text);
    return true;
  } catch (const zintra_core::ValueError&) {
    return false;
  }
}

// What texts for logs and errors show of a path and the name after it. A base URL given through
// an invoker's options (which ModelId::from_string never sees) may carry user information or a key
// in its query, so a path that may hold URL credentials is masked (mask_url: user information,
// path parameters, query and fragment become "***", the rest stays as written). The id grammar
// ends a base URL at the first ":" after the host, so an IPv6 host leaves only the start of the
// URL in the path ("http://[" of "http://[::1]:8000/v1:m") and the rest in the name: such a path
// is read together with the name, as the URL it was cut from, and the name shown masked as its
// share of that URL is.
struct ShownParts {
  std::optional<std::string> path;
  std::optional<std::string> name;
};
ShownParts shown_parts(const std::optional<std::string>& path, const std::optional<std::string>& name) {
  if (!path || !zintra_core::text::may_hold_url_credentials(*path)) return {path, name};
  if (!name || splits_as_url(*path)) return {zintra_core::text::mask_url(*path), name};
  const std::string head = *path + std::string(PATH_SEPARATOR);
  const std::string masked = zintra_core::text::mask_url(head + *name);
  if (masked.starts_with(head)) return {path, masked.substr(head.size())};
  return {"***", "***"};  // a URL that cannot be split even whole: nothing of it is shown
}

std::string optional_repr(const std::optional<std::string>& value) {
  return value ? pyfmt::repr(*value) : std::string("None");
}

// Whether a URL in the model part carries user information: an "@" in the authority after "://".
// Split as the base-URL pattern splits it, the password would become part of the model name (and
// of log lines), and the request would go to the user name as a host.
bool url_carries_userinfo(std::string_view model_part) {
  const auto scheme_end = model_part.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = model_part.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// A caller's model text as it may appear in a message: URLs and "user:pass@host" redacted.
std::string shown(std::string_view text) { return pyfmt::repr(zintra_core::text::redact_urls_in(text)); }

// The provider a model id names; a misspelt one ("opnai") is refused with the list to pick from.
ModelProvider provider_of(std::string_view text) {
  if (auto provider = zintra_core::enums::try_from_value<ModelProvider>(text)) return *provider;
  std::set<std::string> valid;
  for (const auto& member : zintra_core::enums::members<ModelProvider>())
    valid.emplace(zintra_core::enums::value(member));
  // Listed as the builders list the providers they take.
  std::string message = zintra_core::text::quoted_outside_repr(text) + " is not a valid " +
                        std::string(zintra_core::enums::class_name<ModelProvider>()) + ".\nValid providers include:";
  for (const auto& name : valid) message += "\n- " + pyfmt::repr(name);
  throw zintra_core::ValueError(message + ". Use one of the valid providers and retry.");
}

}  // namespace

ModelId ModelId::from_string(std::string_view model_id, const ModelValidationMap* validation_map) {
  static const ModelValidationMap no_restrictions;
  const ModelValidationMap& map = validation_map ? *validation_map : no_restrictions;
  for (const auto& [key, names] : map) zintra_core::utils::validate_enum<ModelProvider>(std::string_view(key));

  std::size_t slash = model_id.find(PROVIDER_SEPARATOR);
  if (slash == std::string_view::npos)
    throw RidiziradValueError("Invalid format: " + shown(model_id) +
                              ". Expected 'provider/model-name'. Use the format 'provider/model-name' and retry.");
  std::string_view provider_text = model_id.substr(0, slash);
  std::string_view model_part = model_id.substr(slash + 1);
  ModelProvider provider = provider_of(provider_text);
  if (url_carries_userinfo(model_part))
    throw RidiziradValueError("Invalid format: " + shown(model_part) +
                              ". A base URL must not carry user information. Pass credentials separately and retry.");

  ModelId id;
  id.provider = provider;
  if (PROVIDERS_SUPPORT_PATH.contains(provider)) {
    auto [path, name] = parse_path(model_part, PROVIDERS_OPTIONAL_PATH.contains(provider),
                                   provider != ModelProvider::LANGCHAIN);
    id.path = std::move(path);
    id.name = std::move(name);
  } else if (provider == ModelProvider::DATASAUR) {
    id.path = std::string(model_part);
  } else {
    id.name = std::string(model_part);
  }

  if (auto entry = map.find(provider_text); entry != map.end()) {
    if (!id.name || !entry->second.contains(*id.name))
      throw RidiziradValueError("Invalid " + pyfmt::repr(provider_text) + " model: " + optional_repr(id.name) +
                                ". Valid model names: " + set_repr(entry->second) +
                                ". Use one of the valid model names and retry.");
  }
  return id;
}

std::pair<std::optional<std::string>, std::string> ModelId::parse_path(std::string_view model_name,
                                                                      bool optional_path, bool validate_url) {
  std::exception_ptr failure;
  if (validate_url) {
    if (auto m = url_name_regex().match(model_name))
      return {m->group_or_empty(1), m->group_or_empty(2)};
    failure = std::make_exception_ptr(zintra_core::AttributeError("'NoneType' object has no attribute 'groups'"));
  } else {
    std::size_t colon = model_name.find(PATH_SEPARATOR);
    if (colon != std::string_view::npos)
      return {std::string(model_name.substr(0, colon)), std::string(model_name.substr(colon + 1))};
    failure = std::make_exception_ptr(zintra_core::ValueError("not enough values to unpack (expected 2, got 1)"));
  }
  if (optional_path) return {std::nullopt, std::string(model_name)};
  RidiziradValueError error("Invalid format: " + shown(model_name) + ". Expected " +
                                pyfmt::repr(validate_url ? "base-url:name" : "path:name") +
                                ". Use the expected format and retry.",
                            {.error = failure});
  error.set_cause(failure);
  throw error;
}

namespace {

std::string joined(ModelProvider provider, const std::optional<std::string>& path, const std::optional<std::string>& name) {
  std::string part;
  for (const auto* piece : {&path, &name}) {
    if (!*piece || (*piece)->empty()) continue;
    if (!part.empty()) part += PATH_SEPARATOR;
    part += **piece;
  }
  return std::string(zintra_core::enums::value(provider)) + std::string(PROVIDER_SEPARATOR) + part;
}

}  // namespace

std::string ModelId::to_string() const { return joined(provider, path, name); }

std::string ModelId::to_redacted_string() const {
  const ShownParts shown = shown_parts(path, name);
  return joined(provider, shown.path, shown.name);
}

std::string ModelId::to_log_string() const {
  std::string value(zintra_core::enums::value(provider));
  if (!name || name->empty()) return value;
  return value + std::string(PROVIDER_SEPARATOR) + *name;
}

ModelId ModelId::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "ModelId", zintra_core::RecordReader::Extra::ignore);
  ModelId id;
  id.provider = reader.required<ModelProvider>("provider");
  id.name = reader.optional<std::optional<std::string>>("name", std::nullopt);
  id.path = reader.optional<std::optional<std::string>>("path", std::nullopt);
  reader.finish();
  return id;
}

Json ModelId::to_json() const {
  Json out = Json::object();
  out["provider"] = std::string(zintra_core::enums::value(provider));
  out["name"] = name ? Json(*name) : Json(nullptr);
  out["path"] = path ? Json(*path) : Json(nullptr);
  return out;
}

std::string ModelId::repr() const {
  const ShownParts shown = shown_parts(path, name);
  return "ModelId(provider=" + zintra_core::enums::repr(provider) + ", name=" + optional_repr(shown.name) +
         ", path=" + optional_repr(shown.path) + ")";
}

}  // namespace zintra_ridizirad::schema
