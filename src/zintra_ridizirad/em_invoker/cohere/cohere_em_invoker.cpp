// CohereEMInvoker: its client, the input type of every request, images as data URLs and the embed
// call per kind of input.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "zintra_clients/cohere/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/em_invoker/cohere_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using cohere_schema::CohereInputType;
using cohere_schema::Key;

namespace {

constexpr const char* CLASS_NAME = "CohereEMInvoker";

constexpr const char* TRUNCATION_DEPRECATION =
    "Auto truncation (END) is deprecated and will be removed in version 0.7. To keep truncation behavior, pass either:\n"
    "  1. truncation_config=TruncationConfig(...), or\n"
    "  2. default_hyperparameters={'truncate': 'END'}\n"
    "In 0.7, inputs exceeding token limits will raise an error instead of being silently truncated.";

std::string key_of(Key key) { return std::string(enums::value(key)); }

// The input type's wire value; a text outside the enumeration is refused.
std::string checked_input_type(const std::variant<CohereInputType, std::string>& input_type) {
  if (const auto* member = std::get_if<CohereInputType>(&input_type)) return std::string(enums::value(*member));
  const auto& text = std::get<std::string>(input_type);
  zintra_core::utils::validate_enum<CohereInputType>(std::string_view(text));
  return text;
}

bool names_multimodal_model(std::string_view model_name) {
  for (const auto version : MULTIMODAL_MODEL_VERSION)
    if (model_name.ends_with(version)) return true;
  return false;
}

// embeddings.float of a reply; anything else (a caller's embedding_types without "float") is the
// shape error of the first input it should have held.
std::vector<Vector> float_vectors(zintra_clients::provider::PackedReply& read, std::size_t first_index) {
  const Json& reply = read.reply;
  const Json* floats = nullptr;
  if (reply.is_object()) {
    if (auto embeddings = reply.find("embeddings"); embeddings != reply.end() && embeddings->is_object()) {
      if (auto found = embeddings->find("float"); found != embeddings->end() && found->is_array()) floats = &*found;
    }
  }
  if (!floats) (void)to_vector(Json(nullptr), first_index);
  std::vector<Vector> out;
  out.reserve(floats->size());
  std::size_t index = first_index;
  for (const Json& vector : *floats) out.push_back(provider_vector(vector, index++, read));
  return out;
}

}  // namespace

const EMInvokerClassInfo& CohereEMInvoker::info() {
  static const EMInvokerClassInfo record{
      .class_name = CLASS_NAME,
      .supported_attachments = {schema::AttachmentType::IMAGE}};
  return record;
}

CohereEMInvoker::CohereEMInvoker(Passkey key, Options options)
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::COHERE, options.model_name, std::nullopt},
                    std::move(options.common)),
      input_type_(checked_input_type(options.input_type)),
      api_key_(std::move(options.api_key)),
      base_url_(std::move(options.base_url)),
      model_kwargs_(std::move(options.model_kwargs)) {}

void CohereEMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("cohere", "cohere");
  // A copy: the caller's mapping never receives the timeout or the base URL.
  Kwargs client_kwargs = utils::overlaid(model_kwargs_, {{key_of(Key::TIMEOUT), utils::timeout_json(retry_config())}});
  if (base_url_) client_kwargs.update(key_of(Key::BASE_URL), *base_url_);
  client_ = zintra_clients::cohere::AsyncClientV2::from_kwargs(api_key_, client_kwargs);
  is_multimodal_ = names_multimodal_model(model_name());
}

CohereEMInvoker::~CohereEMInvoker() = default;

std::shared_ptr<CohereEMInvoker> CohereEMInvoker::create(Options options) { return make<CohereEMInvoker>(std::move(options)); }

std::shared_ptr<CohereEMInvoker> CohereEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, CLASS_NAME, {"model_name", "api_key", "base_url", "model_kwargs", "input_type"});
  Options options;
  options.model_name = read.required_text("model_name");
  options.api_key = read.secret("api_key");
  options.base_url = read.optional_text("base_url");
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  if (auto value = read.value("input_type"); value && !value->is_null()) {
    if (!value->is_string()) zintra_core::utils::validate_enum<CohereInputType>(*value);
    options.input_type = value->get<std::string>();
  }
  options.common = read.common();
  return create(std::move(options));
}

Kwargs CohereEMInvoker::format_hyperparameters(Kwargs hyperparameters, bool) const {
  // The invoker's input type governs every request, over a caller's.
  hyperparameters.update(key_of(Key::INPUT_TYPE), input_type_);
  return hyperparameters;
}

Json CohereEMInvoker::parse_attachment(const schema::Attachment& content) const {
  if (!is_multimodal_)
    throw exceptions::RidiziradValueError("The '" + model_name() +
                                          "' model does not support attachments. Pass text only or use a model that "
                                          "supports attachments.");
  return content.to_data_url();
}

Task<std::vector<Vector>> CohereEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  if (!truncation_config() && !hyperparameters.contains(key_of(Key::TRUNCATE))) logger().warning(TRUNCATION_DEPRECATION);

  // Each input's kind and place among its kind; every image is converted before anything is sent.
  Json texts = Json::array();
  Json images = Json::array();
  std::vector<bool> is_text;
  is_text.reserve(batch.size());
  // The batch is this call's own: its texts move into the request.
  for (auto& entry : batch) {
    auto& content = std::get<EMContent>(entry);
    if (auto* text = std::get_if<std::string>(&content)) {
      texts.push_back(std::move(*text));
      is_text.push_back(true);
    } else if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&content); attachment && *attachment) {
      // Every attachment, URL ones included: their bytes are empty, which to_data_url refuses.
      images.push_back(parse_attachment(**attachment));
      is_text.push_back(false);
    }
  }

  // One request for a batch of one kind. A batch of both goes as one request per kind: the reply
  // of a request carrying both lists groups the vectors by kind, not by input.
  const bool mixed = !texts.empty() && !images.empty();
  if (!mixed) {
    // The one request spends the call's parameters.
    auto embedding = client_->embed_packed(std::move(texts), std::move(images), model_name(), std::move(hyperparameters));
    zintra_clients::provider::PackedReply reply = co_await std::move(embedding);
    co_return float_vectors(reply, 0);
  }
  const std::string model = model_name();
  std::vector<Vector> text_vectors;
  std::vector<Vector> image_vectors;
  const std::size_t text_count = texts.size();
  const std::size_t image_count = images.size();
  auto text_call = client_->embed_packed(std::move(texts), Json::array(), model, hyperparameters);
  zintra_clients::provider::PackedReply text_reply = co_await std::move(text_call);
  text_vectors = float_vectors(text_reply, 0);
  auto image_call = client_->embed_packed(Json::array(), std::move(images), model, hyperparameters);
  zintra_clients::provider::PackedReply image_reply = co_await std::move(image_call);
  image_vectors = float_vectors(image_reply, text_count);
  // Each reply must match its own list: a shortfall in one must not be made up by the other.
  for (const auto& [got, sent] : {std::pair{text_vectors.size(), text_count}, std::pair{image_vectors.size(), image_count}}) {
    if (got != sent)
      throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
          .message = "The provider returned " + std::to_string(got) + " embedding vectors for " + std::to_string(sent) +
                     " inputs.",
          .class_name = class_name()});
  }
  std::vector<Vector> vectors;
  vectors.reserve(is_text.size());
  std::size_t next_text = 0;
  std::size_t next_image = 0;
  for (const bool text : is_text) vectors.push_back(std::move(text ? text_vectors[next_text++] : image_vectors[next_image++]));
  co_return vectors;
}

}  // namespace zintra_ridizirad::em_invoker

#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
ZINTRA_REGISTER_EM_INVOKER(CohereEMInvoker)
