// HuggingFaceEMInvoker: the key, the one client of the invoker's life, and one feature-extraction
// request per text.
#include "zintra_ridizirad/em_invoker/huggingface_em_invoker.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "zintra_clients/huggingface/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

namespace {

constexpr const char* kClassName = "HuggingFaceEMInvoker";
constexpr const char* kKeyVariable = "HF_TOKEN";

// One request per text: a text's vector, a first axis of one squeezed (a text-embeddings
// deployment answers [[...]] for one input); any other nesting is to_vector's shape error.
Vector vector_of(const Json& result, std::size_t index) {
  if (result.is_array() && result.size() == 1 && result.front().is_array()) return to_vector(result.front(), index);
  return to_vector(result, index);
}

}  // namespace

const EMInvokerClassInfo& HuggingFaceEMInvoker::info() {
  static const EMInvokerClassInfo record{.class_name = kClassName};
  return record;
}

HuggingFaceEMInvoker::HuggingFaceEMInvoker(Passkey key, Options options)
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::HUGGINGFACE, options.model_name, std::nullopt},
                    std::move(options.common)),
      key_(utils::resolve_api_key(options.api_key, kKeyVariable)),
      model_kwargs_(std::move(options.model_kwargs)) {}

HuggingFaceEMInvoker::~HuggingFaceEMInvoker() = default;

std::shared_ptr<HuggingFaceEMInvoker> HuggingFaceEMInvoker::create(Options options) {
  return make<HuggingFaceEMInvoker>(std::move(options));
}

std::shared_ptr<HuggingFaceEMInvoker> HuggingFaceEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, kClassName, {"model_name", "api_key", "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name", utils::NullIs::MISSING);
  options.api_key = read.secret("api_key");
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  options.common = read.common();
  return create(std::move(options));
}

void HuggingFaceEMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("huggingface_hub", "huggingface");
  // The client's keywords: the model and the key, then the caller's (a copy), where a "model" or
  // "token" of the caller's is a keyword given twice.
  Kwargs arguments;
  arguments.set_function_name("AsyncInferenceClient.__init__");
  arguments.set("model", model_name());
  arguments.set_handle("token", key_);
  for (const std::string& key : model_kwargs_.keys()) {
    if (arguments.contains(key))
      throw zintra_core::TypeError("AsyncInferenceClient.__init__() got multiple values for keyword argument '" + key + "'");
    if (auto value = model_kwargs_.find(key)) {
      arguments.set(key, *value);
    }
  }
  client_ = std::shared_ptr<zintra_clients::huggingface::AsyncInferenceClient>(
      zintra_clients::huggingface::AsyncInferenceClient::from_kwargs(arguments));
}

Task<std::vector<Vector>> HuggingFaceEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  if (batch.empty()) co_return std::vector<Vector>{};
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const auto& entry : batch) {
    const auto* content = std::get_if<EMContent>(&entry);
    const auto* text = content ? std::get_if<std::string>(content) : nullptr;
    if (!text) throw exceptions::RidiziradTypeError("HuggingFaceEMInvoker embeds texts only.");
    texts.push_back(*text);
  }
  // One request per text, all in flight together within the transport's bound.
  auto client = client_;
  auto extracting = client->feature_extraction_many(std::move(texts), hyperparameters);
  std::vector<Json> results = co_await std::move(extracting);
  std::vector<Vector> vectors;
  vectors.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) vectors.push_back(vector_of(results[i], i));
  co_return vectors;
}

Task<void> HuggingFaceEMInvoker::release_resources() {
  auto closing = client_->close();
  co_await std::move(closing);
}

}  // namespace zintra_ridizirad::em_invoker

ZINTRA_REGISTER_EM_INVOKER(HuggingFaceEMInvoker)
