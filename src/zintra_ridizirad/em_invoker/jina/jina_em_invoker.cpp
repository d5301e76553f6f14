// JinaEMInvoker: its key, its records, one JSON request per batch and the reading of the answer.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "../json_http.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/jina_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/schema/jina.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using jina_schema::Key;

namespace {

constexpr const char* CLASS_NAME = "JinaEMInvoker";
constexpr const char* API_KEY_ENV_VAR = "JINA_API_KEY";

// The request and answer keys come from the schema's enum; JSON lookups need them as owned
// strings, so the enum's text is copied here.
std::string key_of(Key key) { return std::string(enums::value(key)); }

}  // namespace

// Names match whole and case-sensitively: "jina-clip-v2" is found, "Jina-CLIP-v2" or a name with a
// suffix is not. A model absent from this set still embeds text, but parse_attachment() refuses
// its attachments.
const std::set<std::string>& jina_multimodal_models() {
  static const std::set<std::string> models = {"jina-clip-v1", "jina-clip-v2", "jina-embeddings-v4"};
  return models;
}

const EMInvokerClassInfo& JinaEMInvoker::info() {
  static const EMInvokerClassInfo record{
      .class_name = CLASS_NAME,
      .supported_attachments = {schema::AttachmentType::IMAGE}};
  return record;
}

// The key is resolved during construction, so a failure to resolve it surfaces here and not in the
// first request. The base takes only the model name and the common options; the other members are
// moved out of their own fields afterwards.
JinaEMInvoker::JinaEMInvoker(Passkey key, Options options)
    // No path, whatever the base URL.
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::JINA, options.model_name, std::nullopt},
                    std::move(options.common)),
      base_url_(std::move(options.base_url)),
      api_key_(utils::resolve_api_key(options.api_key, API_KEY_ENV_VAR)),
      model_kwargs_(std::move(options.model_kwargs)) {}

JinaEMInvoker::~JinaEMInvoker() = default;

std::shared_ptr<JinaEMInvoker> JinaEMInvoker::create(Options options) { return make<JinaEMInvoker>(std::move(options)); }

std::shared_ptr<JinaEMInvoker> JinaEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, CLASS_NAME, {"model_name", "api_key", "base_url", "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name");
  options.api_key = read.secret("api_key");
  // An absent base URL leaves the default that Options carries, and the same holds for the model
  // keywords below.
  if (auto base_url = read.optional_text("base_url")) options.base_url = std::move(*base_url);
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  options.common = read.common();
  return create(std::move(options));
}

// Has to run before any content is parsed or sent: parse_attachment() reads is_multimodal_ and
// do_invoke() uses client_, and both are set here. The timeout is taken from the retry
// configuration; an unset or zero one becomes the JSON client's year-long limit.
void JinaEMInvoker::initialize_provider() {
  json_http::ClientOptions options;
  options.base_url = base_url_;
  options.headers = {{"Authorization", "Bearer " + api_key_.get_secret_value()},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  options.timeout = retry_config().timeout;
  client_ = std::make_unique<json_http::Client>(std::move(options));
  is_multimodal_ = jina_multimodal_models().contains(model_name());
}

Json JinaEMInvoker::parse_text(const std::string& content) const { return Json{{key_of(Key::TEXT), content}}; }

Json JinaEMInvoker::parse_attachment(const schema::Attachment& content) const {
  // Refused while the content is being parsed, so an attachment for a text-only model fails before
  // the request is posted.
  if (!is_multimodal_)
    throw exceptions::RidiziradValueError("The " + zintra_core::pyfmt::repr(model_name()) +
                                          " model does not support attachments. Pass text only or use a model that "
                                          "supports attachments.");
  return Json{{key_of(Key::IMAGE), content.to_data_url()}};
}

// Builds one body for the whole batch, posts it once and reads one vector per element of the
// answer. The count is not compared here; invoke_attempt() does that against the batch size.
Task<std::vector<Vector>> JinaEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  Json input = Json::array();
  for (const auto& entry : batch) {
    // An entry that already holds JSON goes in as it stands; raw text and attachments take their
    // JSON form from parse_content() first. Input order follows batch order.
    if (const auto* json = std::get_if<Json>(&entry)) {
      input.push_back(*json);
      continue;
    }
    const auto& content = std::get<EMContent>(entry);
    if (const auto* text = std::get_if<std::string>(&content)) {
      input.push_back(parse_content(EMContentItem(*text)));
    } else if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&content)) {
      input.push_back(parse_content(EMContentItem(*attachment)));
    }
  }
  Json body = Json::object();
  body[key_of(Key::MODEL)] = model_name();
  body[key_of(Key::INPUT)] = std::move(input);
  // Later writes win: with 512 under a name in the hyperparameters and 1024 under the same name in
  // the model keywords, 1024 is sent. Both loops run after the model and input are set, so a
  // matching name replaces those too.
  for (const auto& [name, value] : hyperparameters.values().items()) body[name] = value;
  for (const auto& [name, value] : model_kwargs_.values().items()) body[name] = value;

  auto opening = client_->session();
  json_http::Client::Session session = co_await std::move(opening);
  auto posting = session.post_json(std::string(constants::EMBEDDING_ENDPOINT), body);
  Json answer = co_await std::move(posting);

  const std::string data_key = key_of(Key::DATA);
  // Without the data key there is nothing to read, so this is an error of the provider and not an
  // empty result.
  if (!answer.is_object() || !answer.contains(data_key)) {
    // The class name as the one positional argument: the error logs its deprecation warning.
    throw exceptions::ProviderInternalError(exceptions::PositionalArgs{{class_name()}});
  }
  std::vector<Vector> vectors;
  const Json& data = answer[data_key];
  if (!data.is_array()) co_return vectors;  // the road's count check names the shortfall
  static const Json missing;
  const std::string embedding_key = key_of(Key::EMBEDDING);
  const std::string embeddings_key = key_of(Key::EMBEDDINGS);
  std::size_t index = 0;
  // Sees the elements in answer order, one note() for each vector pushed, so that place() can
  // match its notes to the vectors at the end. Leaving the loop body early would break that
  // pairing.
  IndexPlacement placement;
  for (const Json& element : data) {
    placement.note(element);
    const Json* value = &missing;
    if (element.is_object()) {
      auto embedding = element.find(embedding_key);
      auto embeddings = element.find(embeddings_key);
      // A null or empty single embedding counts as absent: an element with [] there and [[0.1,
      // 0.2]] under the plural key is read from the plural key. A filled single embedding wins
      // when both are present.
      if (embedding != element.end() && !embedding->is_null() && !embedding->empty()) {
        value = &*embedding;
      } else if (embeddings != element.end()) {
        value = &*embeddings;
      }
    }
    vectors.push_back(to_vector(*value, index++));
  }
  co_return placement.place(std::move(vectors));
}

}  // namespace zintra_ridizirad::em_invoker

#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
ZINTRA_REGISTER_EM_INVOKER(JinaEMInvoker)
