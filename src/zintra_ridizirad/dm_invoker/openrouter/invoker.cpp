// OpenRouterDMInvoker: its construction, the request options wrapped into "extra_body", and the
// state as plain JSON with image parts.
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"
#include "../provider_kit.hpp"
#include "zintra_ridizirad/dm_invoker/openrouter_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/schema/openrouter.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/utils/openrouter.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::dm_invoker {

using okey = openrouter_schema::Key;

// ---- Construction -------------------------------------------------------------------------------

const DMInvokerClassInfo& OpenRouterDMInvoker::info() {
  // The function-local static is built once, on the first call, and later calls return a reference
  // to that same record. The lambda starts from a copy of the base class's record, so capabilities
  // not overridden here carry over while the base's own record stays as it was.
  static const DMInvokerClassInfo record = [] {
    DMInvokerClassInfo info = VozaDuruDMInvoker::info();
    info.class_name = "OpenRouterDMInvoker";
    info.supported_state_attachments = {schema::AttachmentType::IMAGE};
    // The empty set withdraws whatever question attachments the base record allowed; images remain
    // accepted in the state.
    info.supported_question_attachments = {};
    return info;
  }();
  return record;
}

// The model id gets no third value; the endpoint comes from client_base_url() instead. The
// provider preferences arrive ready-made, since create() builds them before the options are moved
// from.
OpenRouterDMInvoker::OpenRouterDMInvoker(Passkey key, Options options, SecretStr api_key, Json provider_config)
    : VozaDuruDMInvoker(key, schema::ModelId{schema::ModelProvider::OPENROUTER, options.model_name, std::nullopt},
                        std::move(options.common), std::move(options.model_kwargs), std::move(api_key)),
      provider_config_(std::move(provider_config)) {}

std::string OpenRouterDMInvoker::model_provider() const {
  return std::string(zintra_core::enums::value(schema::ModelProvider::OPENROUTER));
}

// The key and the provider preferences are both taken out of the options before the last statement
// moves them away. If key resolution throws, the package check is not reached, so the key's error
// is the one the caller sees.
std::shared_ptr<OpenRouterDMInvoker> OpenRouterDMInvoker::create(Options options) {
  SecretStr key = utils::resolve_api_key(options.api_key, OPENROUTER_API_KEY_ENV_VAR);
  zintra_core::utils::check_optional_packages("vozaduru_sdk", "vozaduru");
  // Read by build_config() during the base steps, so it is settled first.
  Json provider_config = utils::build_openrouter_provider_config(options.provider);
  return make<OpenRouterDMInvoker>(std::move(options), std::move(key), std::move(provider_config));
}

std::shared_ptr<OpenRouterDMInvoker> OpenRouterDMInvoker::from_kwargs(const Kwargs& kwargs) {
  // The list names this invoker's own keywords; the common ones are read through read.common()
  // inside read_model_and_key().
  const DMInitKeywords read(kwargs, "OpenRouterDMInvoker", {"model_name", "api_key", "provider", "model_kwargs"});
  Options options;
  provider_kit::read_model_and_key(read, options);
  // Without a provider value the field keeps its default, and create() turns that into the
  // provider config.
  if (auto provider = read.value("provider")) options.provider = std::move(*provider);
  return create(std::move(options));
}

// The base step runs first, so the provider entry is added on top of the configuration it built.
// With a null provider config nothing is added and the request carries no provider key from here.
void OpenRouterDMInvoker::build_config() {
  BaseDMInvoker::build_config();
  // Against null alone: an empty name, list or mapping is still a preference to send.
  if (!provider_config_.is_null()) set_builtin_config(Json{{okey::PROVIDER, provider_config_}});
}

std::string OpenRouterDMInvoker::client_base_url() const { return VOZADURU_OPENROUTER_BASE_URL; }

// ---- The request --------------------------------------------------------------------------------

Task<schema::DMOutput> OpenRouterDMInvoker::do_invoke(schema::DMInput dm_input) {
  // The record is this attempt's own: its options are wrapped in place.
  const bool has_options = dm_input.hyperparameters && dm_input.hyperparameters->is_object() && !dm_input.hyperparameters->empty();
  // Absent, non-object and empty options are all treated alike and become null. The check precedes
  // the move because the move empties the record's own options.
  Json options = has_options ? std::move(*dm_input.hyperparameters) : Json(nullptr);
  // The wrapper is written in both cases: {"temperature": 0.2} becomes {EXTRA_BODY:
  // {"temperature": 0.2}}, and no options become {EXTRA_BODY: null}. The base do_invoke() then
  // finds a single top-level key.
  dm_input.hyperparameters = Json{{okey::EXTRA_BODY, std::move(options)}};
  auto call = VozaDuruDMInvoker::do_invoke(std::move(dm_input));
  co_return co_await std::move(call);
}

// ---- The state ----------------------------------------------------------------------------------

Json OpenRouterDMInvoker::format_state(const schema::DMContent& state) const {
  // A state that is one bare attachment goes out as a one-element array. An attachment nested in a
  // mapping or sequence stays a plain part object, because serialize_state() does not add the
  // array.
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&state.value()))
    return Json::array({format_attachment(**attachment)});
  return serialize_state(state);
}

// Walks the value recursively, so an attachment at any depth of mappings and sequences is replaced
// by its image part, while keys and element order are kept.
Json OpenRouterDMInvoker::serialize_state(const DMValue& value) const {
  if (const auto* text = std::get_if<std::string>(&value.value())) return format_text(*text);
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.value()))
    return format_attachment(**attachment);
  if (const auto* mapping = std::get_if<DMValue::Mapping>(&value.value())) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(mapping->size());  // growing would copy the images before
    for (const auto& [key, item] : *mapping) out[key] = serialize_state(item);
    return out;
  }
  if (const auto* sequence = std::get_if<DMValue::Sequence>(&value.value())) {
    Json out = Json::array();
    for (const auto& item : *sequence) out.push_back(serialize_state(item));
    return out;
  }
  // What is left holds no text, attachment or container, so its plain JSON form needs no further
  // walk.
  return value.to_json();
}

Json OpenRouterDMInvoker::format_text(const std::string& content) const { return content; }

// The image travels inside the request as a data URL, nested one level down: the part has a type
// and an image object whose URL field holds the data.
Json OpenRouterDMInvoker::format_attachment(const schema::Attachment& content) const {
  Json part = Json::object();
  part[okey::TYPE] = openrouter_schema::InputType::IMAGE_URL;
  part[okey::IMAGE_URL] = {{okey::URL, content.to_data_url()}};
  return part;
}

}  // namespace zintra_ridizirad::dm_invoker

ZINTRA_REGISTER_DM_INVOKER(OpenRouterDMInvoker)
