// GoogleEMInvoker: client parameters, the content forms of the embed-content call, the client
// kept from the first call on, and the one request per batch.
#include "zintra_ridizirad/em_invoker/google_em_invoker.hpp"

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_clients/google/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
#include "zintra_ridizirad/em_invoker/schema/google.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "zintra_ridizirad/utils/google.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using Key = google_schema::Key;

namespace {

constexpr const char* kClassName = "GoogleEMInvoker";

}  // namespace

// The client of the invoker's life, built once by the first call that finds none.
struct GoogleEMInvoker::ClientSlot {
  zintra_core::concurrency::AsyncMutex mutex;
  std::shared_ptr<zintra_clients::google::Client> client;
};

const EMInvokerClassInfo& GoogleEMInvoker::info() {
  static const EMInvokerClassInfo record{
      .class_name = kClassName,
      .supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO}};
  return record;
}

GoogleEMInvoker::GoogleEMInvoker(Passkey key, Options options)
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::GOOGLE, options.model_name, std::nullopt},
                    std::move(options.common)),
      options_(std::move(options)),
      client_slot_(std::make_shared<ClientSlot>()) {
  // A case-sensitive prefix test on the whole name.
  set_mix_modalities(options_.model_name.starts_with(GOOGLE_MULTIMODAL_EMBEDDING_MODEL));
}

GoogleEMInvoker::~GoogleEMInvoker() = default;

std::shared_ptr<GoogleEMInvoker> GoogleEMInvoker::create(Options options) {
  return make<GoogleEMInvoker>(std::move(options));
}

std::shared_ptr<GoogleEMInvoker> GoogleEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, kClassName,
                            {"model_name", "api_key", "credentials_path", "credentials_info", "project_id", "location",
                             "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name", utils::NullIs::MISSING);
  options.api_key = read.secret("api_key");
  options.credentials_path = read.optional_text("credentials_path");
  if (auto info = read.object("credentials_info")) options.credentials_info = std::move(*info);
  options.project_id = read.optional_text("project_id");
  if (auto location = read.optional_text("location")) options.location = std::move(*location);
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  options.common = read.common();
  return create(std::move(options));
}

void GoogleEMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("google.genai", {"google"});
  Kwargs params = options_.model_kwargs;
  // The client's timeout is the retry configuration's, in milliseconds; the caller's HTTP
  // options are replaced whole.
  Json timeout = nullptr;
  if (const auto& seconds = retry_config().timeout; seconds && *seconds != 0)
    timeout = *seconds * constants::SECONDS_TO_MILLISECONDS;
  params.update(Key::HTTP_OPTIONS, Json{{Key::TIMEOUT, timeout}});
  std::optional<std::string> key;
  if (options_.api_key) key = options_.api_key->get_secret_value();
  utils::GoogleAuthParams auth = utils::build_google_auth_params(key, options_.credentials_path, options_.credentials_info,
                                                                 options_.project_id, options_.location);
  if (auth.api_key) params.update(Key::API_KEY, *auth.api_key);
  if (auth.vertexai) {
    params.update(Key::VERTEXAI, true);
    params.pop(Key::CREDENTIALS);
    params.set_handle(Key::CREDENTIALS,
                      std::shared_ptr<const zintra_clients::google::ServiceAccountSigner>(auth.credentials));
    params.update(Key::PROJECT, auth.project ? Json(*auth.project) : Json(nullptr));
    params.update(Key::LOCATION, auth.location ? Json(*auth.location) : Json(nullptr));
  }
  client_params_ = std::move(params);
  // The secrets now live in the client parameters alone.
  options_.api_key.reset();
  options_.credentials_info.reset();
}

std::string GoogleEMInvoker::get_otel_provider_name() const {
  auto vertexai = client_params_.find(Key::VERTEXAI);
  return std::string(vertexai && zintra_core::pyfmt::truthy(*vertexai) ? schema::OTelProvider::GOOGLE_VERTEXAI
                                                                       : schema::OTelProvider::GOOGLE_GENAI);
}

EMBatch GoogleEMInvoker::format_content(std::vector<EMContent> content) const {
  EMBatch batch;
  batch.reserve(content.size());
  for (const EMContent& item : content) {
    if (const auto* members = std::get_if<std::vector<EMContentItem>>(&item)) {
      Json parts = Json::array();
      for (const EMContentItem& member : *members) parts.push_back(parse_content(member));
      batch.emplace_back(std::in_place_index<1>, std::move(parts));
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      batch.emplace_back(std::in_place_index<1>, parse_content(EMContentItem(*text)));
    } else {
      batch.emplace_back(std::in_place_index<1>,
                         parse_content(EMContentItem(std::get<std::shared_ptr<schema::Attachment>>(item))));
    }
  }
  return batch;
}

Json GoogleEMInvoker::parse_text(const std::string& content) const { return Json(content); }

Json GoogleEMInvoker::parse_attachment(const schema::Attachment& content) const {
  // The bytes, as Part.from_bytes holds them: the layer base64-encodes them straight into the
  // request body, so the batch kept for the retries holds them once, not as base64 text.
  if (content.data.empty()) (void)content.to_base64();  // its empty-data refusal
  Json part = Json::object();
  part["mimeType"] = content.mime_type;
  part["data"] = Json::binary(std::vector<std::uint8_t>(content.data.begin(), content.data.end()));
  return Json{{"inlineData", std::move(part)}};
}

Task<std::shared_ptr<zintra_clients::google::Client>> GoogleEMInvoker::client() {
  // Built inside the first call, so that a construction error surfaces inside the retried call;
  // concurrent first calls wait for the one being built.
  std::shared_ptr<ClientSlot> slot = client_slot_;
  auto locking = slot->mutex.lock();
  auto guard = co_await std::move(locking);
  if (!slot->client)
    slot->client = std::shared_ptr<zintra_clients::google::Client>(zintra_clients::google::Client::from_kwargs(client_params_));
  co_return slot->client;
}

Task<std::vector<Vector>> GoogleEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  if (batch.empty()) co_return std::vector<Vector>{};
  auto getting = client();
  std::shared_ptr<zintra_clients::google::Client> google = co_await std::move(getting);
  // format_content() put each item's JSON form in its entry; the layer reads them in place.
  static const Json missing;
  std::vector<const Json*> contents;
  contents.reserve(batch.size());
  for (const auto& entry : batch) {
    const auto* form = std::get_if<Json>(&entry);
    contents.push_back(form ? form : &missing);
  }
  auto embedding = google->aio().models().embed_content(model_name(), std::move(contents), hyperparameters);
  Json reply = co_await std::move(embedding);
  std::vector<Vector> vectors;
  auto embeddings = reply.find("embeddings");
  if (embeddings == reply.end() || !embeddings->is_array()) co_return vectors;  // the road's count check
  vectors.reserve(embeddings->size());
  std::size_t index = 0;
  for (Json& entry : *embeddings) {
    auto values = entry.is_object() ? entry.find("values") : entry.end();
    vectors.push_back(to_vector(entry.is_object() && values != entry.end() ? *values : missing, index++));
    entry = nullptr;  // each entry's numbers go once read
  }
  co_return vectors;
}

}  // namespace zintra_ridizirad::em_invoker

ZINTRA_REGISTER_EM_INVOKER(GoogleEMInvoker)
