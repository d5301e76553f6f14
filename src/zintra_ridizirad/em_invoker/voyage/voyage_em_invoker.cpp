// VoyageEMInvoker: the key, the mode chosen by model name, the provider's input shapes per mode
// and one request per batch.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "../content_parts.hpp"
#include "zintra_clients/voyage/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/voyage_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using voyage_schema::EmbedMode;
using voyage_schema::InputType;
using voyage_schema::Key;
using voyage_schema::VoyageInputType;

namespace {

constexpr const char* CLASS_NAME = "VoyageEMInvoker";
constexpr const char* API_KEY_ENV_VAR = "VOYAGE_API_KEY";

// Gives JSON null when no input type is set, an enum member's text value, or the text as the
// caller gave it.
Json input_type_value(const std::optional<VoyageEMInvoker::InputTypeArg>& input_type) {
  if (!input_type) return nullptr;
  if (const auto* member = std::get_if<VoyageInputType>(&*input_type)) return std::string(enums::value(*member));
  return std::get<std::string>(*input_type);
}

// Python's truth of an option's value.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Only emptiness counts here, so the text "false" is true while "", [] and {} are false.
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Looks at the prefix alone; the callers treat whatever is not video as an image, the other kind
// that info() lists.
bool is_video(const std::string& mime_type) { return mime_type.starts_with("video"); }

// The type name is used twice, as the value of the type member and as the key of the payload:
// part("text", "hi") gives {"type": "text", "text": "hi"}, taking Key::TYPE as "type".
Json part(const char* type, Json value) {
  Json out = Json::object();
  out[Key::TYPE] = type;
  out[type] = std::move(value);
  return out;
}

std::string_view operation_of(EmbedMode mode) {
  for (const auto& [member, operation] : EMBED_METHOD_MAP)
    if (member == mode) return operation;
  // A mode absent from the table falls back to its first entry, so the table must not be empty.
  return EMBED_METHOD_MAP.front().second;
}

}  // namespace

const EMInvokerClassInfo& VoyageEMInvoker::info() {
  // Holds the defaults of the class; initialize_provider adjusts them for the model. Being static,
  // it is built on the first call and the returned reference stays valid afterwards.
  static const EMInvokerClassInfo record{
      .class_name = CLASS_NAME,
      .supported_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO}};
  return record;
}

// Each move takes a different member of `options`, so the initialisers after it still find theirs.
// The client and the mode are not set here but in initialize_provider.
VoyageEMInvoker::VoyageEMInvoker(Passkey key, Options options)
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::VOYAGE, options.model_name, std::nullopt},
                    std::move(options.common)),
      api_key_(utils::resolve_api_key(options.api_key, API_KEY_ENV_VAR)),
      model_kwargs_(std::move(options.model_kwargs)),
      input_type_(std::move(options.input_type)) {}

VoyageEMInvoker::~VoyageEMInvoker() = default;

// Sets the two things the other methods depend on: `client_`, which do_invoke calls, and
// `embed_mode_`, which decides the shape of the inputs, the operation and how the reply is read.
void VoyageEMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("voyageai", "voyage");
  // A copy: the caller's mapping never receives the timeout or the retry count.
  Kwargs client_kwargs = utils::overlaid(model_kwargs_, {{Key::TIMEOUT, utils::timeout_json(retry_config())},
                                                         {Key::MAX_RETRIES, constants::INVOKER_PROPAGATED_MAX_RETRIES}});
  // Only the text form needs checking, since an enum member is already one of the known values. It
  // is done before the client is built.
  if (input_type_) {
    if (const auto* text = std::get_if<std::string>(&*input_type_))
      zintra_core::utils::validate_enum<VoyageInputType>(std::string_view(*text));
  }
  client_ = zintra_clients::voyage::AsyncClient::from_kwargs(api_key_, client_kwargs);
  const std::string& name = model_name();
  // Matched by prefix, so the rest of the name is free: "voyage-context-3" selects CONTEXT, and a
  // name with neither prefix selects STANDARD.
  if (name.starts_with("voyage-multimodal")) {
    embed_mode_ = EmbedMode::MULTIMODAL;
    // This mode sends all parts of an item as one input, so an item may combine text and
    // attachments.
    set_mix_modalities(true);
  } else if (name.starts_with("voyage-context")) {
    embed_mode_ = EmbedMode::CONTEXT;
    // Clears the class-wide list. Standard mode leaves that list as it is and relies on
    // refuse_attachment instead.
    set_supported_attachments({});
  } else {
    embed_mode_ = EmbedMode::STANDARD;
  }
}

std::shared_ptr<VoyageEMInvoker> VoyageEMInvoker::create(Options options) { return make<VoyageEMInvoker>(std::move(options)); }

std::shared_ptr<VoyageEMInvoker> VoyageEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, CLASS_NAME, {"model_name", "api_key", "model_kwargs", "input_type"});
  Options options;
  options.model_name = read.required_text("model_name");
  options.api_key = read.secret("api_key");
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  // Null sends none; any other value is checked against the enumeration.
  if (auto value = read.value("input_type")) {
    if (value->is_null()) {
      options.input_type.reset();
    } else {
      // A value that is not text must meet the enumeration check before the string conversion
      // below. A text is only stored here; initialize_provider checks it, along with texts that
      // come through create().
      if (!value->is_string()) zintra_core::utils::validate_enum<VoyageInputType>(*value);
      options.input_type = value->get<std::string>();
    }
  }
  options.common = read.common();
  return create(std::move(options));
}

// Builds the batch that do_invoke sends. In multimodal mode an item gives one entry with all its
// parts, so a text and an image together yield one vector; in the other modes each parsed part
// becomes an entry of its own.
EMBatch VoyageEMInvoker::format_content(std::vector<EMContent> content) const {
  EMBatch batch;
  batch.reserve(content.size());
  for (const EMContent& item : content) {
    Json parts = content_parts(item, [this](const EMContentItem& member) { return parse_content(member); });
    if (embed_mode_ == EmbedMode::MULTIMODAL) {
      Json input = Json::object();
      input[Key::CONTENT] = std::move(parts);
      // Index 1 selects the Json alternative of the entry, the one do_invoke takes out with
      // std::get<Json>.
      batch.emplace_back(std::in_place_index<1>, std::move(input));
    } else {
      // Outside multimodal mode every item is one text by now (the base splits or refuses tuples).
      for (Json& parsed : parts) batch.emplace_back(std::in_place_index<1>, std::move(parsed));
    }
  }
  return batch;
}

Json VoyageEMInvoker::parse_text(const std::string& content) const {
  // The other two modes send a text as a bare JSON string, without the typed wrapper that
  // multimodal parts carry.
  if (embed_mode_ != EmbedMode::MULTIMODAL) return Json(content);
  return part(InputType::TEXT, content);
}

void VoyageEMInvoker::refuse_attachment() const {
  throw exceptions::RidiziradValueError("The '" + model_name() +
                                        "' model does not support attachments. Pass text only or use a model that "
                                        "supports attachments.");
}

Json VoyageEMInvoker::parse_attachment(const schema::Attachment& content) const {
  // refuse_attachment throws, so the line below runs in multimodal mode only.
  if (embed_mode_ != EmbedMode::MULTIMODAL) refuse_attachment();
  return part(is_video(content.mime_type) ? InputType::VIDEO_BASE64 : InputType::IMAGE_BASE64, content.to_data_url());
}

Json VoyageEMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  if (embed_mode_ != EmbedMode::MULTIMODAL) refuse_attachment();
  return part(is_video(content.mime_type) ? InputType::VIDEO_URL : InputType::IMAGE_URL, content.url.value_or(""));
}

Task<std::vector<Vector>> VoyageEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  // Refused before any request goes out, because the reading below takes one vector for each
  // input. A false value passes and stays among the hyperparameters.
  if (auto chunking = hyperparameters.find(Key::ENABLE_AUTO_CHUNKING); chunking && truthy(*chunking))
    throw exceptions::ProviderInvalidArgsError(exceptions::InvokerErrorArgs{
        .message = std::string("'") + Key::ENABLE_AUTO_CHUNKING +
                   "' is not supported. Chunk the content before invocation and retry.",
        .class_name = class_name()});

  Kwargs params;
  params.set(Key::MODEL, model_name());
  params.set(Key::INPUT_TYPE, input_type_value(input_type_));
  params = params.merged(hyperparameters);

  Json inputs = Json::array();
  // The batch is this call's own: its inputs move into the request.
  for (auto& entry : batch) {
    Json& formatted = std::get<Json>(entry);
    // The contextualized call takes a list of chunks per document. Wrapping each text makes it a
    // document of one chunk: "a" and "b" become [["a"], ["b"]], so neither is embedded in the
    // context of the other.
    if (embed_mode_ == EmbedMode::CONTEXT)
      inputs.push_back(Json::array({std::move(formatted)}));
    else
      inputs.push_back(std::move(formatted));
  }

  const std::string_view operation = operation_of(embed_mode_);
  // The vectors of the plain embeddings call come as doubles beside the reply; the other calls'
  // replies are JSON throughout.
  zintra_clients::provider::PackedReply read;
  // Each branch moves `inputs` and `params` into its call, so neither may be used after this
  // point. Only the plain call fills the whole of `read`; the other two set just its reply.
  if (operation == "multimodal_embed") {
    auto call = client_->multimodal_embed(std::move(inputs), std::move(params));
    read.reply = co_await std::move(call);
  } else if (operation == "contextualized_embed") {
    auto call = client_->contextualized_embed(std::move(inputs), std::move(params));
    read.reply = co_await std::move(call);
  } else {
    auto call = client_->embed_packed(std::move(inputs), std::move(params));
    read = co_await std::move(call);
  }
  // A reference, not a copy: the elements passed to provider_vector below are then the very ones
  // `read` holds.
  Json& reply = read.reply;

  std::vector<Vector> vectors;
  if (embed_mode_ == EmbedMode::CONTEXT) {
    const Json& results = reply["results"];
    vectors.reserve(results.size());
    std::size_t index = 0;
    for (const Json& result : results) {
      // Stays null if the result has no non-empty list of embeddings; to_vector then raises the
      // error that names this input. Reading the first embedding is enough, as each document was
      // sent with a single chunk.
      const Json* first = nullptr;
      if (result.is_object())
        if (auto found = result.find("embeddings"); found != result.end() && found->is_array() && !found->empty())
          first = &found->front();
      vectors.push_back(to_vector(first ? *first : Json(nullptr), index++));
    }
    co_return vectors;
  }
  const Json& embeddings = reply["embeddings"];
  vectors.reserve(embeddings.size());
  std::size_t index = 0;
  // provider_vector takes the packed doubles where `read` has them and reads the JSON otherwise,
  // so one loop serves both the plain and the multimodal reply. The running index lets an error
  // name the input concerned.
  for (const Json& embedding : embeddings) vectors.push_back(provider_vector(embedding, index++, read));
  co_return vectors;
}

}  // namespace zintra_ridizirad::em_invoker

#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
ZINTRA_REGISTER_EM_INVOKER(VoyageEMInvoker)
