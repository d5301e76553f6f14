// BedrockEMInvoker: the family of the model (through the profile lookup), the Cohere input type,
// the Marengo request fields, and the InvokeModel requests with their answers.
#include "zintra_ridizirad/em_invoker/bedrock_em_invoker.hpp"

#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/aws/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using bedrock_schema::InputType;
using bedrock_schema::Key;
using bedrock_schema::ModelType;
using bedrock_schema::OutputType;
using exceptions::RidiziradValueError;

namespace {

constexpr const char* CLASS_NAME = "BedrockEMInvoker";

// The body as JSON text with the separators and ASCII escaping of json.dumps' defaults.
std::string dumps(const Json& body) { return zintra_core::pyfmt::json_dumps(body); }

// A mapping's entries after the body's own, each replacing an entry of the same name in place.
void add_hyperparameters(Json& body, const Kwargs& hyperparameters, std::string_view skipped = {}) {
  if (hyperparameters.values().size() != hyperparameters.size()) {
    for (const auto& key : hyperparameters.keys())
      if (!hyperparameters.values().contains(key))
        throw zintra_core::TypeError("Object of hyperparameter " + zintra_core::pyfmt::repr(Json(key)) +
                                     " is not JSON serializable");
  }
  const Json& values = hyperparameters.values();
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (!skipped.empty() && it.key() == skipped) continue;
    body[it.key()] = it.value();
  }
}

// The vectors of one answer, for the inputs from `index` on. Every value goes through to_vector:
// a missing or misshapen field is the provider's shape error, never a null or an empty vector.
void read_vectors(ModelType type, const Json& answer, std::size_t index, std::vector<Vector>& out) {
  const Json null;
  auto member = [&](const Json& object, const char* key) -> const Json& {
    if (!object.is_object()) return null;
    auto found = object.find(key);
    return found == object.end() ? null : *found;
  };
  if (type == ModelType::MARENGO) {
    const Json& data = member(answer, OutputType::DATA);
    const Json& first = data.is_array() && !data.empty() ? data.front() : null;
    out.push_back(to_vector(member(first, OutputType::EMBEDDING), index));
    return;
  }
  if (answer.is_object() && answer.contains(OutputType::EMBEDDINGS)) {
    const Json* embeddings = &answer.at(OutputType::EMBEDDINGS);
    // Cohere's by-type form (the caller asked for embedding_types): the float vectors.
    if (embeddings->is_object()) embeddings = &member(*embeddings, "float");
    if (!embeddings->is_array()) {
      out.push_back(to_vector(null, index));
      return;
    }
    for (const Json& vector : *embeddings) out.push_back(to_vector(vector, index++));
    return;
  }
  out.push_back(to_vector(member(answer, OutputType::EMBEDDING), index));
}

schema::ModelId bedrock_model_id(const std::string& model_name) {
  return schema::ModelId{schema::ModelProvider::BEDROCK, model_name, std::nullopt};
}

}  // namespace

const EMInvokerClassInfo& BedrockEMInvoker::info() {
  static const EMInvokerClassInfo record{
      .class_name = CLASS_NAME,
      .supported_attachments = {schema::AttachmentType::IMAGE}};
  return record;
}

BedrockEMInvoker::BedrockEMInvoker(Passkey key, Options options)
    : BedrockEMInvoker(key,
                       // The profile lookup keeps to the invoker's timeout, as each call does.
                       get_model_type(options.model_name, options.access_key_id, options.secret_access_key,
                                      options.region_name, build_retry_config(options.common.retry_config).timeout),
                       std::move(options)) {}

// The family is an argument here so that it is found before the base is built.
BedrockEMInvoker::BedrockEMInvoker(Passkey key, ModelType model_type, Options&& options)
    : BaseEMInvoker(key, bedrock_model_id(options.model_name), std::move(options.common)),
      model_type_(model_type),
      access_key_id_(std::move(options.access_key_id)),
      secret_access_key_(std::move(options.secret_access_key)),
      region_name_(std::move(options.region_name)),
      model_kwargs_(std::move(options.model_kwargs)) {}

BedrockEMInvoker::~BedrockEMInvoker() = default;

std::shared_ptr<BedrockEMInvoker> BedrockEMInvoker::create(Options options) {
  return make<BedrockEMInvoker>(std::move(options));
}

std::shared_ptr<BedrockEMInvoker> BedrockEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, CLASS_NAME,
                            {"model_name", "access_key_id", "secret_access_key", "region_name", "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name", utils::NullIs::MISSING);
  options.access_key_id = read.optional_text("access_key_id");
  options.secret_access_key = read.secret("secret_access_key");
  if (auto region = read.optional_text("region_name")) options.region_name = std::move(*region);
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  options.common = read.common();
  return create(std::move(options));
}

ModelType BedrockEMInvoker::get_model_type(const std::string& model_name, const std::optional<std::string>& access_key_id,
                                           const std::optional<SecretStr>& secret_access_key,
                                           const std::string& region_name, std::optional<double> timeout) {
  std::string name = model_name;
  if (name.starts_with(bedrock_schema::RIDIZIRAD_PROFILE_PREFIX) &&
      name.find(bedrock_schema::RIDIZIRAD_PROFILE_SUBSTRING) != std::string::npos)
    name = get_ridizirad_profile_model(model_name, access_key_id, secret_access_key, region_name, timeout);
  for (const auto& [prefix, type] : bedrock_schema::MODEL_TYPE_PREFIX_MAP)
    if (name.starts_with(prefix)) return type;
  throw RidiziradValueError(
      "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs Marengo embedding models. "
      "Unsupported model name: " +
      name + ". Use a supported embedding model and retry.");
}

std::string BedrockEMInvoker::get_ridizirad_profile_model(const std::string& model_name,
                                                          const std::optional<std::string>& access_key_id,
                                                          const std::optional<SecretStr>& secret_access_key,
                                                          const std::string& region_name,
                                                          std::optional<double> timeout) {
  // A blocking call: on a thread that runs tasks the layer makes it on a private thread.
  const zintra_clients::aws::Session session(access_key_id, secret_access_key);
  auto client = session.control_client(Kwargs{{"region_name", region_name}});
  const Json answer = client->get_inference_profile(model_name, timeout);
  const Json models = answer.is_object() ? answer.value("models", Json::array()) : Json::array();
  if (models.is_array() && !models.empty() && models.front().is_object()) {
    const Json& arn = models.front().value("modelArn", Json());
    if (arn.is_string()) {
      const std::string text = arn.get<std::string>();
      if (auto slash = text.find('/'); slash != std::string::npos) return text.substr(slash + 1);
    }
  }
  throw RidiziradValueError("Ridizirad profile has no associated models. Use an inference profile that has models and retry.");
}

void BedrockEMInvoker::initialize_provider() {
  // The AWS layer is part of every build, so this check passes; it keeps the construction order.
  zintra_core::utils::check_optional_packages("aioboto3", {"bedrock"});
  session_ = std::make_shared<const zintra_clients::aws::Session>(access_key_id_, secret_access_key_);
  // A copy: the caller's mapping keeps its own entries.
  client_kwargs_ = utils::overlaid(model_kwargs_, {{"service_name", "bedrock-runtime"}, {"region_name", region_name_}});
}

const zintra_clients::aws::Session& BedrockEMInvoker::session() const { return *session_; }

Kwargs BedrockEMInvoker::format_hyperparameters(Kwargs hyperparameters, bool is_list_input) const {
  if (model_type_ == ModelType::COHERE)
    hyperparameters.update(Key::INPUT_TYPE, is_list_input ? InputType::SEARCH_DOCUMENT : InputType::SEARCH_QUERY);
  return hyperparameters;
}

Json BedrockEMInvoker::parse_attachment(const schema::Attachment& content) const {
  if (model_type_ != ModelType::MARENGO)
    throw RidiziradValueError("The '" + model_name() +
                              "' model does not support attachments. Pass text only or use a model that supports "
                              "attachments.");
  return Json{{Key::INPUT_TYPE_MARENGO, InputType::IMAGE}, {Key::MEDIA_SOURCE, {{Key::BASE64_STRING, content.to_base64()}}}};
}

Json BedrockEMInvoker::parse_text(const std::string& content) const {
  if (model_type_ == ModelType::MARENGO) return Json{{Key::INPUT_TYPE_MARENGO, InputType::TEXT}, {Key::INPUT_TEXT, content}};
  return Json(content);
}

Task<std::vector<Vector>> BedrockEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  // Every item is parsed before anything is sent: a refused one sends nothing.
  std::vector<Json> parsed;
  parsed.reserve(batch.size());
  for (const auto& entry : batch) {
    if (const auto* json = std::get_if<Json>(&entry)) {
      parsed.push_back(*json);
      continue;
    }
    const auto& content = std::get<EMContent>(entry);
    if (const auto* text = std::get_if<std::string>(&content)) {
      parsed.push_back(parse_content(EMContentItem(*text)));
    } else if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&content)) {
      parsed.push_back(parse_content(EMContentItem(*attachment)));
    } else {
      throw RidiziradValueError("Tuples must be fused before they are sent. Use a vector fuser and retry.");
    }
  }

  std::vector<std::string> bodies;
  if (model_type_ == ModelType::COHERE) {
    Json body = {{Key::TEXTS, Json(parsed)}};
    add_hyperparameters(body, hyperparameters);
    bodies.push_back(dumps(body));
  } else {
    bodies.reserve(parsed.size());
    for (Json& item : parsed) {
      Json body = model_type_ == ModelType::TITAN ? Json{{Key::INPUT_TEXT, std::move(item)}} : std::move(item);
      add_hyperparameters(body, hyperparameters, model_type_ == ModelType::MARENGO ? Key::INPUT_TYPE_MARENGO : "");
      bodies.push_back(dumps(body));
    }
  }

  // One client per call, made once the bodies are built. The requests go one after another, and
  // each answer is read as soon as its request returns, so no answer holds a connection while
  // the next request waits for one.
  const auto client = session_->runtime_client(client_kwargs_);
  std::vector<Vector> vectors;
  vectors.reserve(model_type_ == ModelType::COHERE ? parsed.size() : bodies.size());
  std::size_t index = 0;
  for (std::string& body : bodies) {
    Kwargs params{{Key::MODEL_ID, model_name()},
                  {Key::CONTENT_TYPE, InputType::APPLICATION_JSON},
                  {Key::ACCEPT, "*/*"},
                  {"body", std::move(body)}};
    auto call = client->invoke_model(std::move(params));
    const Json result = co_await std::move(call);
    const auto& bytes = result.at(OutputType::BODY).get_binary();
    const Json answer =
        zintra_core::text::json_loads_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    read_vectors(model_type_, answer, index, vectors);
    index = vectors.size();
  }
  co_return vectors;
}

}  // namespace zintra_ridizirad::em_invoker

#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
ZINTRA_REGISTER_EM_INVOKER(BedrockEMInvoker)
