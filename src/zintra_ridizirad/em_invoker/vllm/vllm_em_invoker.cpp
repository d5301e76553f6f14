// VLLMEMInvoker: its HTTP client, the one-message conversation of each item, one POST per item
// (concurrently, bounded by the connection limit) and the reading of each answer.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "../content_parts.hpp"
#include "../json_http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/concurrency/semaphore.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/schema/vllm.hpp"
#include "zintra_ridizirad/em_invoker/vllm_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using vllm_schema::InputType;
using vllm_schema::Key;
using vllm_schema::OutputType;

namespace {

constexpr const char* CLASS_NAME = "VLLMEMInvoker";
constexpr const char* NO_VECTOR = "Failed to get the embedding vector from the provider response. Try again later.";

// A MIME type's major and minor halves, split at the first "/" only (the subtype keeps the rest);
// without a "/" the unpacking fails as Python's does.
std::pair<std::string, std::string> split_mime_type(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string_view::npos) throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  return {std::string(mime_type.substr(0, slash)), std::string(mime_type.substr(slash + 1))};
}

bool is_image(std::string_view major) { return major == zintra_core::enums::value(schema::AttachmentType::IMAGE); }

std::shared_ptr<json_http::Client> make_client(const std::string& base_url, const std::optional<SecretStr>& api_key,
                                               const Kwargs& model_kwargs, std::optional<double> timeout) {
  json_http::ClientOptions options;
  options.base_url = base_url;
  options.headers = {{Key::CONTENT_TYPE, Key::APPLICATION_JSON}, {Key::ACCEPT, Key::APPLICATION_JSON}};
  if (api_key && !api_key->get_secret_value().empty())
    options.headers.emplace_back(Key::AUTHORIZATION, "Bearer " + api_key->get_secret_value());
  // Read once: a retry configuration changed later does not reach the client.
  options.timeout = timeout;
  json_http::apply_httpx_kwargs(options, model_kwargs, {"base_url", "headers", "timeout"});
  return std::make_shared<json_http::Client>(std::move(options));
}

// Python's wording for indexing `value` with a key it does not take.
std::string not_subscriptable(const Json& value, const char* key_kind) {
  if (value.is_array()) return std::string("list indices must be integers or slices, not ") + key_kind;
  if (value.is_string()) return "string indices must be integers, not '" + std::string(key_kind) + "'";
  const char* type = value.is_null() ? "NoneType" : value.is_boolean() ? "bool" : value.is_number_integer() ? "int" : "float";
  return std::string("'") + type + "' object is not subscriptable";
}

// data[0].embedding of an answer; a missing member, an empty list or a value of the wrong type is
// the provider's fault, raised with what failed as its cause.
Vector read_vector(const Json& answer, std::size_t index) {
  std::exception_ptr cause;
  const Json* embedding = nullptr;
  if (!answer.is_object()) {
    cause = std::make_exception_ptr(zintra_core::TypeError(not_subscriptable(answer, "str")));
  } else if (!answer.contains(OutputType::DATA)) {
    cause = std::make_exception_ptr(zintra_core::KeyError("'data'"));
  } else if (const Json& data = answer[OutputType::DATA]; data.is_object()) {
    cause = std::make_exception_ptr(zintra_core::KeyError("0"));
  } else if (!data.is_array()) {
    cause = std::make_exception_ptr(zintra_core::TypeError(not_subscriptable(data, "int")));
  } else if (data.empty()) {
    cause = std::make_exception_ptr(zintra_core::IndexError("list index out of range"));
  } else if (!data[0].is_object()) {
    cause = std::make_exception_ptr(zintra_core::TypeError(not_subscriptable(data[0], "str")));
  } else if (!data[0].contains(OutputType::EMBEDDING)) {
    cause = std::make_exception_ptr(zintra_core::KeyError("'embedding'"));
  } else {
    embedding = &data[0][OutputType::EMBEDDING];
  }
  if (cause) {
    exceptions::ProviderInternalError error({.message = NO_VECTOR});
    error.set_cause(cause);
    throw error;
  }
  // The "base64" encoding a caller may ask for comes back as text: numbers, as for "float".
  if (embedding->is_string())
    return checked_vector(zintra_core::text::decode_float32_base64(embedding->get_ref<const std::string&>()), index);
  return to_vector(*embedding, index);
}

Task<Vector> invoke_single(json_http::Client::Session session, std::shared_ptr<zintra_core::concurrency::AsyncSemaphore> limit,
                           Json body, std::size_t index) {
  auto acquiring = limit->acquire();
  auto permit = co_await std::move(acquiring);
  auto posting = session.post_json(std::string(constants::EMBEDDING_ENDPOINT), body);
  Json answer = co_await std::move(posting);
  permit.release();
  co_return read_vector(answer, index);
}

}  // namespace

const EMInvokerClassInfo& VLLMEMInvoker::info() {
  static const EMInvokerClassInfo record{
      .class_name = CLASS_NAME,
      .supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE},
      .mix_modalities = true};
  return record;
}

VLLMEMInvoker::VLLMEMInvoker(Passkey key, Options options)
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::VLLM, options.model_name, std::nullopt},
                    std::move(options.common)),
      base_url_(std::move(options.base_url)),
      api_key_(std::move(options.api_key)),
      model_kwargs_(std::move(options.model_kwargs)) {}

void VLLMEMInvoker::initialize_provider() {
  client_ = make_client(base_url_, api_key_, model_kwargs_, retry_config().timeout);
  // The key is kept as a secret while the invoker lives, so that every text is blanked of it.
  model_kwargs_ = Kwargs{};
}

VLLMEMInvoker::~VLLMEMInvoker() = default;

std::shared_ptr<VLLMEMInvoker> VLLMEMInvoker::create(Options options) { return make<VLLMEMInvoker>(std::move(options)); }

std::shared_ptr<VLLMEMInvoker> VLLMEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, CLASS_NAME, {"model_name", "base_url", "api_key", "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name");
  options.base_url = read.required_text("base_url");
  options.api_key = read.secret("api_key");
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  options.common = read.common();
  return create(std::move(options));
}

Json VLLMEMInvoker::parse_text(const std::string& content) const {
  return Json{{Key::TYPE, InputType::TEXT}, {Key::TEXT, content}};
}

Json VLLMEMInvoker::parse_attachment(const schema::Attachment& content) const {
  auto [major, minor] = split_mime_type(content.mime_type);
  if (is_image(major)) return Json{{Key::TYPE, InputType::IMAGE_URL}, {Key::IMAGE_URL, {{Key::URL, content.to_data_url()}}}};
  // Only audio gets here (the base refuses the other kinds); its format is the subtype as it is.
  return Json{{Key::TYPE, InputType::INPUT_AUDIO},
              {Key::INPUT_AUDIO, {{Key::DATA, content.to_base64()}, {Key::FORMAT, std::move(minor)}}}};
}

Json VLLMEMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  const std::string url = content.url.value_or("");
  if (is_image(split_mime_type(content.mime_type).first))
    return Json{{Key::TYPE, InputType::IMAGE_URL}, {Key::IMAGE_URL, {{Key::URL, url}}}};
  return Json{{Key::TYPE, InputType::AUDIO_URL}, {Key::AUDIO_URL, {{Key::URL, url}}}};
}

EMBatch VLLMEMInvoker::format_content(std::vector<EMContent> content) const {
  EMBatch batch;
  batch.reserve(content.size());
  for (const EMContent& item : content) {
    Json parts = content_parts(item, [this](const EMContentItem& member) { return parse_content(member); });
    Json message = Json::object();
    message[Key::ROLE] = Key::USER;
    message[Key::CONTENT] = std::move(parts);
    batch.emplace_back(std::in_place_index<1>, Json::array({std::move(message)}));
  }
  return batch;
}

Task<std::vector<Vector>> VLLMEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  if (batch.empty()) co_return std::vector<Vector>{};
  auto client = client_;
  auto opening = client->session();
  json_http::Client::Session session = co_await std::move(opening);
  // The requests queue here rather than in the pool, whose wait limit a large batch would meet.
  auto limit = std::make_shared<zintra_core::concurrency::AsyncSemaphore>(
      std::min(batch.size(), client->options().transport.max_connections_per_host));
  std::vector<Task<Vector>> requests;
  requests.reserve(batch.size());
  for (const auto& entry : batch) {
    Json body = Json::object();
    body[Key::MODEL] = model_name();
    body[Key::MESSAGES] = std::get<Json>(entry);
    for (const auto& [name, value] : hyperparameters.values().items()) body[name] = value;
    requests.push_back(invoke_single(session, limit, std::move(body), requests.size()));
  }
  auto gathering = zintra_core::concurrency::parallel_gather(std::move(requests));
  std::vector<Vector> vectors = co_await std::move(gathering);
  co_return vectors;
}

}  // namespace zintra_ridizirad::em_invoker

#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
ZINTRA_REGISTER_EM_INVOKER(VLLMEMInvoker)
