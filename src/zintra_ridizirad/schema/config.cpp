/*
 * Validates configuration records and turns them back into JSON and printed text. The data records
 * share one path: the constructors that take Fields pack their arguments into JSON and go through
 * from_json, so values from code and from data meet the same checks, and from_json gathers errors
 * in a RecordReader until finish(). ClientConfig differs because it holds live handles that have
 * no JSON form. It is read from kwargs instead, and create() checks its ownership rule before
 * handing out a shared pointer to a const record.
 */
#include "zintra_ridizirad/schema/config.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "record_support.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::RecordReader;
using zintra_core::ValidationError;
using zintra_core::types::ErrorDetail;

namespace {

constexpr const char* kAtLeastOne = "Input should be greater than or equal to 1";
constexpr const char* kTooShort = "String should have at least 1 character";

// A prompt-builder name from its raw value: a text, stripped, at least one character left.
struct PromptNameConverter {
  // Strips before it checks, so "  chat " becomes "chat" while "   " is refused as too short. The
  // error carries the stripped text as its input.
  static std::string convert(const Json& value) {
    std::string text = zintra_core::types::FieldConverter<std::string>::convert(value);
    std::string stripped = zintra_core::pyfmt::strip(text);
    if (stripped.empty())
      zintra_core::types::raise_field_error("string_too_short", kTooShort, Json(stripped));
    return stripped;
  }
};

// Collects the errors of one converted value at `loc`.
template <class F>
auto convert_at(std::vector<ErrorDetail>& errors, Json loc, const Json& input, F convert) -> decltype(convert(input)) {
  // A failed conversion does not stop the caller: it gets a default-constructed value, and the
  // failure shows only in `errors`. Whoever calls this must therefore pass `errors` on before the
  // result is used.
  try {
    return convert(input);
  } catch (const ValidationError& e) {
    for (auto detail : e.errors()) {
      // Starts from a fresh copy of `loc` for each detail, so the parts of one detail do not pile
      // up on the next. With loc ["a", "k"] and an inner location [0], the full one is ["a", "k",
      // 0].
      Json full = loc;
      for (const auto& part : detail.loc) full.push_back(part);
      detail.loc = std::move(full);
      errors.push_back(std::move(detail));
    }
  }
  return {};
}

// An unset text is written as an explicit null, so the key is present in the JSON either way.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// ---- AutoUploadConfig ----

AutoUploadConfig::AutoUploadConfig(Fields fields)
    : AutoUploadConfig(from_json(Json{{"enabled", fields.enabled}, {"max_concurrency", fields.max_concurrency}})) {}

AutoUploadConfig AutoUploadConfig::from_json(const Json& data) {
  RecordReader r(data, "AutoUploadConfig", RecordReader::Extra::ignore);
  AutoUploadConfig out;
  out.enabled = r.optional<bool>("enabled", true);
  bool present = r.has("max_concurrency");
  out.max_concurrency = r.optional<std::int64_t>("max_concurrency", 8);
  // The range is checked only for a value that was given and only while the reader has no error.
  // The default of 8 needs no check, and after a bad "enabled" a max_concurrency of 0 is not
  // reported as well.
  if (present && r.ok()) r.check(out.max_concurrency >= 1, "max_concurrency", "greater_than_equal", kAtLeastOne);
  r.finish();
  return out;
}

Json AutoUploadConfig::to_json() const { return Json{{"enabled", enabled}, {"max_concurrency", max_concurrency}}; }

std::string AutoUploadConfig::repr() const {
  return detail::FieldTexts().json("enabled", enabled).json("max_concurrency", max_concurrency).repr("AutoUploadConfig");
}

// ---- ThinkingConfig ----

ThinkingConfig::ThinkingConfig() : kwargs(Json::object()) {}
ThinkingConfig::ThinkingConfig(const ThinkingConfig& other) = default;
ThinkingConfig::ThinkingConfig(ThinkingConfig&& other) noexcept = default;
ThinkingConfig& ThinkingConfig::operator=(const ThinkingConfig& other) = default;
ThinkingConfig& ThinkingConfig::operator=(ThinkingConfig&& other) noexcept = default;
ThinkingConfig::~ThinkingConfig() = default;

ThinkingConfig::ThinkingConfig(Fields fields)
    : ThinkingConfig(from_json(Json{{"enabled", fields.enabled}, {"effort", optional_text(fields.effort)},
                                    {"kwargs", std::move(fields.kwargs)}})) {}

ThinkingConfig ThinkingConfig::from_json(const Json& data) {
  // No extra-key policy is passed here, unlike in the other records of this file, so the reader's
  // default decides what happens to unknown keys.
  RecordReader r(data, "ThinkingConfig");
  ThinkingConfig out;
  out.enabled = r.optional<bool>("enabled", true);
  out.effort = r.optional<std::optional<std::string>>("effort", std::nullopt);
  // Absent effort means unset and is accepted; a given but empty text is an error. Nothing is
  // stripped here, so " " passes, unlike a prompt name.
  if (out.effort && out.effort->empty())
    r.add_error({Json::array({"effort"}), "string_too_short", kTooShort, Json(""), true});
  out.kwargs = detail::read_mapping(r, "kwargs");
  r.finish();
  return out;
}

Json ThinkingConfig::to_json() const {
  return Json{{"enabled", enabled}, {"effort", optional_text(effort)}, {"kwargs", kwargs}};
}

std::string ThinkingConfig::repr() const {
  return detail::FieldTexts()
      .json("enabled", enabled)
      .optional_text("effort", effort)
      .json("kwargs", kwargs)
      .repr("ThinkingConfig");
}

// ---- PromptSelectionConfig ----

PromptSelectionConfig::PromptSelectionConfig(Fields fields) {
  // JSON object keys are texts, so the provider enums are written as their text values here and
  // from_json converts them back.
  Json model_ids = Json::object();
  for (const auto& [key, name] : fields.model_id_prompt_names) model_ids[key] = name;
  Json providers = Json::object();
  for (const auto& [key, name] : fields.provider_prompt_names)
    providers[std::string(zintra_core::enums::value(key))] = name;
  *this = from_json(Json{{"model_id_prompt_names", std::move(model_ids)},
                         {"provider_prompt_names", std::move(providers)},
                         {"default_prompt_name", optional_text(fields.default_prompt_name)}});
}

PromptSelectionConfig PromptSelectionConfig::from_json(const Json& data) {
  RecordReader r(data, "PromptSelectionConfig", RecordReader::Extra::ignore);
  PromptSelectionConfig out;
  // Errors of single entries are gathered here first, so one bad name does not hide the others.
  // They reach the reader just before finish().
  std::vector<ErrorDetail> errors;
  Json model_ids = detail::read_mapping(r, "model_id_prompt_names");
  for (const auto& [key, value] : model_ids.items()) {
    auto name = convert_at(errors, Json::array({"model_id_prompt_names", key}), value, PromptNameConverter::convert);
    out.model_id_prompt_names[key] = std::move(name);
  }
  Json providers = detail::read_mapping(r, "provider_prompt_names");
  for (const auto& [key, value] : providers.items()) {
    // The key is validated as a provider too. Its errors get the extra part "[key]", which tells
    // them apart from errors of the name: an unknown key "foo" is reported at
    // ["provider_prompt_names", "foo", "[key]"].
    auto provider = convert_at(errors, Json::array({"provider_prompt_names", key, "[key]"}), Json(key),
                               [](const Json& k) -> std::optional<ModelProvider> {
                                 // Wrapped in an optional so that a failed conversion gives
                                 // nullopt; a bare enum would come back as its zero value and
                                 // could pass for a real provider.
                                 return zintra_core::types::FieldConverter<ModelProvider>::convert(k);
                               });
    auto name = convert_at(errors, Json::array({"provider_prompt_names", key}), value, PromptNameConverter::convert);
    // The name has been converted by now even if the key was bad, so both faults are reported.
    // Without a provider there is no key to store it under.
    if (provider) out.provider_prompt_names[*provider] = std::move(name);
  }
  const Json& default_name = r.raw("default_prompt_name");
  // A missing default name and an explicit null both leave the field unset, without an error.
  if (r.has("default_prompt_name") && !default_name.is_null())
    out.default_prompt_name =
        convert_at(errors, Json::array({"default_prompt_name"}), default_name, PromptNameConverter::convert);
  for (auto& e : errors) r.add_error(std::move(e));
  r.finish();
  return out;
}

Json PromptSelectionConfig::to_json() const {
  Json model_ids = Json::object();
  for (const auto& [key, name] : model_id_prompt_names) model_ids[key] = name;
  Json providers = Json::object();
  for (const auto& [key, name] : provider_prompt_names) providers[std::string(zintra_core::enums::value(key))] = name;
  return Json{{"model_id_prompt_names", std::move(model_ids)},
              {"provider_prompt_names", std::move(providers)},
              {"default_prompt_name", optional_text(default_prompt_name)}};
}

std::string PromptSelectionConfig::repr() const {
  // This map is put together by hand because its keys print as enum members, which a JSON object
  // with text keys could not show. The model id map has text keys and goes through JSON.
  std::string providers = "{";
  bool first = true;
  for (const auto& [key, name] : provider_prompt_names) {
    if (!first) providers += ", ";
    first = false;
    providers += zintra_core::enums::repr(key) + ": " + zintra_core::pyfmt::repr(name);
  }
  providers += "}";
  Json model_ids = Json::object();
  for (const auto& [key, name] : model_id_prompt_names) model_ids[key] = name;
  return detail::FieldTexts()
      .json("model_id_prompt_names", model_ids)
      .raw("provider_prompt_names", providers)
      .optional_text("default_prompt_name", default_prompt_name)
      .repr("PromptSelectionConfig");
}

// ---- TruncationConfig ----

TruncationConfig::TruncationConfig(Fields fields) {
  *this = from_json(Json{{"max_length", fields.max_length},
                         {"truncate_side", fields.truncate_side
                                               ? Json(std::string(zintra_core::enums::value(*fields.truncate_side)))
                                               : Json(nullptr)}});
}

TruncationConfig TruncationConfig::from_json(const Json& data) {
  RecordReader r(data, "TruncationConfig", RecordReader::Extra::ignore);
  bool present = r.has("max_length");
  auto max_length = r.required<std::int64_t>("max_length");
  // Skipped when max_length is missing or any error is already recorded, so a single fault does
  // not draw a second message about the range.
  if (present && r.ok()) r.check(max_length >= 1, "max_length", "greater_than_equal", kAtLeastOne);
  // A missing side becomes RIGHT. The constructor writes an unset side as an explicit null, which
  // keeps the key present and so keeps this default from replacing it.
  auto side = r.optional<std::optional<TruncateSide>>("truncate_side", TruncateSide::RIGHT);
  r.finish();
  TruncationConfig out;
  out.max_length = max_length;
  out.truncate_side = side;
  return out;
}

Json TruncationConfig::to_json() const {
  return Json{{"max_length", max_length},
              {"truncate_side",
               truncate_side ? Json(std::string(zintra_core::enums::value(*truncate_side))) : Json(nullptr)}};
}

std::string TruncationConfig::repr() const {
  return detail::FieldTexts()
      .json("max_length", max_length)
      .raw("truncate_side", truncate_side ? zintra_core::enums::repr(*truncate_side) : std::string("None"))
      .repr("TruncationConfig");
}

// ---- ClientConfig ----

namespace {

// The error has an empty location because the rule concerns the record as a whole and not one
// field. The library's own exception travels along as the cause, so a handler can still get at it.
[[noreturn]] void raise_ownership_error() {
  zintra_ridizirad::exceptions::RidiziradValueError cause(EPHEMERAL_OWNERSHIP_MESSAGE);
  ErrorDetail detail{Json::array(), "value_error", std::string("Value error, ") + EPHEMERAL_OWNERSHIP_MESSAGE,
                     nullptr, false};
  ValidationError error("ClientConfig", {std::move(detail)});
  error.set_cause(cause.to_exception_ptr());
  throw error;
}

}  // namespace

ClientConfig::ClientConfig(Fields fields)
    : lifecycle_(fields.lifecycle), http_client_(std::move(fields.http_client)), manager_(std::move(fields.manager)) {}

// Both ways of building a ClientConfig here, from Fields and from kwargs, end in this function, so
// the check runs before the object exists. EPHEMERAL with either handle set is refused; other
// lifecycles may come with both, one or none.
ClientConfigPtr ClientConfig::create(Fields fields) {
  // The ownership rule holds for the record's whole life because nothing can be reassigned.
  if (fields.lifecycle == ClientLifecycle::EPHEMERAL && (fields.http_client || fields.manager)) raise_ownership_error();
  return std::shared_ptr<const ClientConfig>(new ClientConfig(std::move(fields)));
}

ClientConfigPtr ClientConfig::create() { return create(Fields{}); }

// Collects the errors of all keys and throws them together. The ownership rule is left to
// create(), so it is tested only once each key has passed on its own.
ClientConfigPtr ClientConfig::from_kwargs(const zintra_core::Kwargs& kwargs) {
  std::vector<ErrorDetail> errors;
  Fields fields;
  const Json& values = kwargs.values();
  if (auto it = values.find("lifecycle"); it != values.end()) {
    try {
      fields.lifecycle = zintra_core::types::FieldConverter<ClientLifecycle>::convert(*it);
    } catch (const ValidationError& e) {
      for (auto d : e.errors()) {
        // The location is replaced, not extended: whatever the converter put there, the error
        // points at the field.
        d.loc = Json::array({"lifecycle"});
        errors.push_back(std::move(d));
      }
    }
  }
  auto read_handle = [&](const char* key, auto& out, const char* type_name) {
    using Ptr = std::decay_t<decltype(out)>;
    // A handle cannot be a JSON value, so the one JSON value accepted here is null, which means
    // not given. Any other is a type error that shows the value as its input.
    if (auto it = values.find(key); it != values.end()) {
      if (!it->is_null())
        errors.push_back({Json::array({key}), "is_instance_of", std::string("Input should be an instance of ") + type_name,
                          *it, true});
      return;
    }
    if (!kwargs.contains(key)) return;
    // The lookup names the exact pointer type. If the key is there but holds some other handle,
    // control falls through to the error below, which has no JSON input to show.
    if (const Ptr* handle = kwargs.template handle<Ptr>(key)) {
      out = *handle;
      return;
    }
    errors.push_back({Json::array({key}), "is_instance_of", std::string("Input should be an instance of ") + type_name,
                      nullptr, false});
  };
  read_handle("http_client", fields.http_client, "HttpClient");
  read_handle("manager", fields.manager, "ClientManager");
  for (const auto& key : kwargs.keys())
    if (key != "lifecycle" && key != "http_client" && key != "manager") {
      // An unknown key may hold a JSON value or a handle. Only a JSON value can be shown as input,
      // so the last member records whether there was one.
      auto value = kwargs.find(key);
      errors.push_back({Json::array({key}), "extra_forbidden", "Extra inputs are not permitted",
                        value ? *value : Json(nullptr), value.has_value()});
    }
  if (!errors.empty()) throw ValidationError("ClientConfig", std::move(errors));
  return create(std::move(fields));
}

std::string ClientConfig::repr() const {
  // The handles are printed as fixed markers, so the text tells whether one is set but nothing
  // about the object behind it.
  return detail::FieldTexts()
      .raw("lifecycle", zintra_core::enums::repr(lifecycle_))
      .raw("http_client", http_client_ ? "<HttpClient>" : "None")
      .raw("manager", manager_ ? "<ClientManager>" : "None")
      .repr("ClientConfig");
}

}  // namespace zintra_ridizirad::schema
