// VozaDuruDMInvoker: construction, the client, the one System One call, and the answers, usage
// and metadata of its reply.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <limits>
#include <typeinfo>

#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/vozaduru/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"
#include "../http_settings.hpp"
#include "../provider_kit.hpp"
#include "zintra_ridizirad/dm_invoker/schema/vozaduru.hpp"
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::dm_invoker {

using zintra_clients::vozaduru::AsyncVozaDuruClient;
using vkey = vozaduru_schema::Key;
namespace vd = zintra_clients::vozaduru;

namespace {

using HookedVozaDuru = client_management::HookedClient<AsyncVozaDuruClient>;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Score levels as an SDK model reads them from text member names: the lax int rule. A name of
// plain decimal digits without a leading zero ("0", "7", "42") is read directly; any other
// (signs, spaces, underscores, fractions, 19 digits or more) goes through the rule itself.
std::int64_t level_of(const std::string& name) {
  const bool plain = !name.empty() && name.size() <= 18 && (name[0] != '0' || name.size() == 1) &&
                     std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!plain) return zintra_core::types::FieldConverter<std::int64_t>::convert(Json(name));
  std::int64_t level = 0;
  for (char c : name) level = level * 10 + (c - '0');
  return level;
}

// VozaDuruDMInvoker::format_content; given `deferred`, each image's data URL is left to the body
// writer (a placeholder of the table), which encodes it from the attachment as the body is sent.
Json content_json(const DMValue& value, zintra_core::text::DeferredStrings* deferred) {
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.value()))
    return deferred ? vd::Image::deferred_json_of((*attachment)->data, *deferred) : vd::Image::json_of((*attachment)->data);
  if (const auto* mapping = std::get_if<DMValue::Mapping>(&value.value())) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(mapping->size());  // growing would copy the images before
    for (const auto& [key, item] : *mapping) out[key] = content_json(item, deferred);
    return out;
  }
  if (const auto* sequence = std::get_if<DMValue::Sequence>(&value.value())) {
    Json out = Json::array();
    for (const auto& item : *sequence) out.push_back(content_json(item, deferred));
    return out;
  }
  return value.to_json();
}

}  // namespace

std::string VOZADURU_BASE_URL() {
  const char* value = std::getenv("VOZADURU_BASE_URL");
  return value && *value ? std::string(value) : std::string(VOZADURU_BASE_URL_PLACEHOLDER);
}

// ---- Construction -------------------------------------------------------------------------------

const DMInvokerClassInfo& VozaDuruDMInvoker::info() {
  static const DMInvokerClassInfo record{
      .class_name = "VozaDuruDMInvoker",
      .supported_state_attachments = {schema::AttachmentType::IMAGE},
      .supported_question_attachments = {schema::AttachmentType::IMAGE}};
  return record;
}

VozaDuruDMInvoker::VozaDuruDMInvoker(Passkey key, Options options, SecretStr api_key)
    : VozaDuruDMInvoker(key, schema::ModelId{schema::ModelProvider::VOZADURU, options.model_name, std::nullopt},
                        std::move(options.common), std::move(options.model_kwargs), std::move(api_key)) {}

VozaDuruDMInvoker::VozaDuruDMInvoker(Passkey key, schema::ModelId model_id, DMInvokerOptions common, Json model_kwargs,
                                     SecretStr api_key)
    : PersistentClientDMInvoker(key, std::move(model_id), std::move(common)),
      model_kwargs_(model_kwargs.is_object() ? std::move(model_kwargs) : Json::object()),
      api_key_(std::move(api_key)),
      client_options_cache_(std::make_shared<ClientOptionsCache>()) {}

std::string VozaDuruDMInvoker::model_provider() const {
  return std::string(zintra_core::enums::value(schema::ModelProvider::VOZADURU));
}

std::shared_ptr<VozaDuruDMInvoker> VozaDuruDMInvoker::create(Options options) {
  SecretStr key = utils::resolve_api_key(options.api_key, VOZADURU_API_KEY_ENV_VAR);
  zintra_core::utils::check_optional_packages("vozaduru_sdk", "vozaduru");
  return make<VozaDuruDMInvoker>(std::move(options), std::move(key));
}

std::shared_ptr<VozaDuruDMInvoker> VozaDuruDMInvoker::from_kwargs(const Kwargs& kwargs) {
  const DMInitKeywords read(kwargs, "VozaDuruDMInvoker", {"model_name", "api_key", "model_kwargs"});
  Options options;
  provider_kit::read_model_and_key(read, options);
  return create(std::move(options));
}

std::string VozaDuruDMInvoker::client_base_url() const { return VOZADURU_BASE_URL(); }

void VozaDuruDMInvoker::initialize_provider() {
  Json own = Json::object();
  own[vkey::API_KEY] = api_key_.get_secret_value();
  own[vkey::BASE_URL] = client_base_url();
  own[vkey::MODEL] = model_name();
  own[vkey::RETRY] = {{"max_retries", 0}};
  own[vkey::TIMEOUT] = utils::timeout_json(retry_config());
  set_client_kwargs(http_settings::client_kwargs(std::move(own), model_kwargs_, class_name()));
  PersistentClientDMInvoker::initialize_provider();
}

// Reading the client keywords costs as much as the rest of a small call's request; the options
// they give depend on nothing else, so a client is made from the options last read while the
// keywords and the HTTP client are those they were read from. Keywords that fail are read (and
// fail) on every call.
namespace {

// Equal and of the same JSON types throughout: 2 and 2.0 compare equal but a keyword reading may
// take one and refuse the other.
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

struct VozaDuruDMInvoker::ClientOptionsCache {
  std::mutex mutex;
  std::optional<Json> kwargs;
  std::shared_ptr<zintra_clients::transport::HttpClient> http_client;
  vd::ClientOptions options;
};

std::shared_ptr<client_management::ManagedClient> VozaDuruDMInvoker::create_client() {
  const Json& kwargs = client_kwargs();
  const auto& http_client = client_config()->http_client();
  ClientOptionsCache& cache = *client_options_cache_;
  std::optional<vd::ClientOptions> options;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.kwargs && cache.http_client == http_client && same_json(*cache.kwargs, kwargs)) options = cache.options;
  }
  if (options) return std::make_shared<HookedVozaDuru>(std::make_shared<AsyncVozaDuruClient>(std::move(*options)));

  Kwargs arguments = Kwargs::from_json(kwargs);
  if (http_client)
    arguments.set_handle(vkey::HTTP_CLIENT, std::shared_ptr<zintra_clients::transport::HttpClient>(http_client));
  std::shared_ptr<AsyncVozaDuruClient> client = AsyncVozaDuruClient::from_kwargs(arguments);
  {
    std::lock_guard lock(cache.mutex);
    cache.kwargs = kwargs;
    cache.http_client = http_client;
    cache.options = client->options();
  }
  return std::make_shared<HookedVozaDuru>(std::move(client));
}

// ---- The request --------------------------------------------------------------------------------

Task<schema::DMOutput> VozaDuruDMInvoker::do_invoke(schema::DMInput dm_input) {
  bool attachments = has_attachments(dm_input.state);
  for (auto it = dm_input.questions.begin(); !attachments && it != dm_input.questions.end(); ++it)
    attachments = has_attachments(it->second.instructions) || (it->second.criteria && has_attachments(*it->second.criteria));
  // An invoker of this class itself formats the state with the hooks below, and nothing looks at
  // their images before the body is sent: those are left to the body writer, which encodes each
  // from its attachment a block at a time as it sends (the base64 never exists whole). A subclass
  // may read or change what format_state and format_content return, so it gets the data URLs.
  zintra_core::text::DeferredStrings deferred;
  Json state = typeid(*this) == typeid(VozaDuruDMInvoker) ? content_json(dm_input.state, &deferred)
                                                          : format_state(dm_input.state);
  Json questions = format_questions(dm_input.questions);
  Json options = build_request_kwargs(dm_input.hyperparameters, attachments);

  auto call = [&state, &questions, &options,
               &deferred](std::shared_ptr<client_management::ManagedClient> client) -> Task<Json> {
    auto hooked = std::dynamic_pointer_cast<HookedVozaDuru>(client);
    if (!hooked) throw zintra_core::TypeError("the VozaDuru decision invoker's client is not a VozaDuru client");
    auto pending = hooked->raw_client()->system_one(std::move(state), std::move(questions), Kwargs::from_json(options),
                                                    std::move(deferred));
    vd::SystemOneResponse reply = co_await std::move(pending);
    Json response = Json::object();
    // Room for the four members: a growing ordered object would copy the trees already in it.
    response.get_ref<Json::object_t&>().reserve(4);
    response["answers"] = std::move(reply.answers);
    response[vkey::USAGE] = std::move(reply.usage);
    response[vkey::PROVIDER] = std::move(reply.provider);
    response["raw_body"] = std::move(reply.raw_body);
    co_return response;
  };
  auto pending = get_client(std::move(call));
  // The client is released before the reply is read: every field read comes from the response.
  Json response = co_await std::move(pending);
  co_return process_output(response);
}

Json VozaDuruDMInvoker::build_request_kwargs(const std::optional<Json>& options, bool attachments) const {
  Json out = options && options->is_object() ? *options : Json::object();
  if (!attachments || !send_image_header()) return out;
  const std::string wanted = lower(VOZADURU_IMAGES_HEADER);
  Json headers = Json::object();
  if (auto given = out.find(vkey::EXTRA_HEADERS); given != out.end() && given->is_object())
    for (const auto& [name, value] : given->items())
      if (lower(name) != wanted) headers[name] = value;
  headers[VOZADURU_IMAGES_HEADER] = "true";
  out[vkey::EXTRA_HEADERS] = std::move(headers);
  return out;
}

// ---- Formatting ---------------------------------------------------------------------------------

Json VozaDuruDMInvoker::format_state(const schema::DMContent& state) const { return format_content(state); }

Json VozaDuruDMInvoker::format_question(const std::string&, const schema::DMQuestion& question) const {
  Json instructions = VozaDuruDMInvoker::format_content(question.instructions);
  Json criteria = question.criteria ? VozaDuruDMInvoker::format_content(*question.criteria) : Json(nullptr);
  switch (question.type) {
    case DMQuestionType::NOUL:
      return vd::Noul{std::move(instructions), std::move(criteria)}.to_json();
    case DMQuestionType::CHOICE:
      return vd::Choice{std::move(instructions), std::move(criteria)}.to_json();
    case DMQuestionType::SCORE:
      return vd::Score{std::move(instructions), std::move(criteria)}.to_json();
  }
  throw exceptions::RidiziradValueError("Unsupported question type: " + std::string(zintra_core::enums::value(question.type)) +
                                        ". Use a supported question type and retry.");
}

Json VozaDuruDMInvoker::format_content(const DMValue& value) const { return content_json(value, nullptr); }

bool VozaDuruDMInvoker::has_attachments(const DMValue& value) const {
  if (std::holds_alternative<std::shared_ptr<schema::Attachment>>(value.value())) return true;
  if (const auto* mapping = std::get_if<DMValue::Mapping>(&value.value())) {
    for (const auto& [key, item] : *mapping)
      if (VozaDuruDMInvoker::has_attachments(item)) return true;
  } else if (const auto* sequence = std::get_if<DMValue::Sequence>(&value.value())) {
    for (const auto& item : *sequence)
      if (VozaDuruDMInvoker::has_attachments(item)) return true;
  }
  return false;
}

// ---- Answers, usage, metadata -------------------------------------------------------------------

schema::DMAnswers VozaDuruDMInvoker::process_answers(const Json& response) const {
  const Json& answers = response.at("answers");
  if (!answers.is_object()) throw zintra_core::TypeError("'" + std::string(answers.type_name()) + "' object has no attribute 'items'");
  schema::DMAnswers out;
  out.reserve(answers.size());
  for (const auto& [name, answer] : answers.items()) out.emplace_back(name, process_answer(answer));
  return out;
}

schema::DMAnswer VozaDuruDMInvoker::process_answer(const Json& answer) const {
  const DMQuestionType type = provider_kit::answer_type(answer);
  if (type == DMQuestionType::NOUL) return schema::NoulAnswer::model_validate(answer);
  if (type == DMQuestionType::CHOICE) return schema::ChoiceAnswer::model_validate(answer);
  return schema::ScoreAnswer::model_validate_keyed(answer, level_of);
}

std::optional<schema::TokenUsage> VozaDuruDMInvoker::process_usage(const Json& response) const {
  // Read in place; a response that is no object fails as Json::value fails on it.
  if (!response.is_object()) (void)response.value(vkey::USAGE, Json(nullptr));
  static const Json none;
  const auto found = response.find(vkey::USAGE);
  const Json& usage = found != response.end() ? *found : none;
  auto total = [&usage](const char* key) -> Json {
    if (!usage.is_object()) return 0;
    auto it = usage.find(key);
    return it != usage.end() && pyfmt::truthy(*it) ? *it : Json(0);
  };
  Json input = total(vkey::INPUT_TOKENS);
  Json output = total(vkey::OUTPUT_TOKENS);
  // Two counts that are already non-negative integers make the record as its reading would.
  auto count = [](const Json& value) -> std::optional<std::int64_t> {
    if (value.is_number_unsigned())
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::optional<std::int64_t>(value.get<std::int64_t>())
                 : std::nullopt;
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
    return std::nullopt;
  };
  if (auto in = count(input), out = count(output); in && out) return schema::TokenUsage(*in, *out);
  return schema::TokenUsage::from_json({{"input_tokens", std::move(input)}, {"output_tokens", std::move(output)}});
}

Json VozaDuruDMInvoker::process_metadata(const Json& response) const {
  Json metadata = Json::object();
  Json provider = response_field(response, vkey::PROVIDER);
  if (pyfmt::truthy(provider)) metadata[vkey::PROVIDER] = std::move(provider);
  Json is_byok = response_field(response, vkey::IS_BYOK);
  if (is_byok.is_boolean()) metadata[vkey::IS_BYOK] = std::move(is_byok);
  return metadata;
}

Json VozaDuruDMInvoker::response_field(const Json& response, const std::string& field) const {
  if (auto it = response.find(field); it != response.end() && !it->is_null()) return *it;
  auto raw = response.find("raw_body");
  if (raw == response.end() || !raw->is_object()) return nullptr;
  return raw->value(field, Json(nullptr));
}

}  // namespace zintra_ridizirad::dm_invoker

ZINTRA_REGISTER_DM_INVOKER(VozaDuruDMInvoker)
