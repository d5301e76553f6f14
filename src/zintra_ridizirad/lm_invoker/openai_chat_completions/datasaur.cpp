// DatasaurLMInvoker: the chat-completions wire of a Datasaur deployment, with an API key or a
// per-call JWE token, no tools, schemas or system messages, and citations from "contexts".
#include "zintra_ridizirad/lm_invoker/datasaur_lm_invoker.hpp"

#include <chrono>
#include <cstdlib>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/utils/jwe.hpp"
#include "text_pieces.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
namespace ds = datasaur;
using zintra_clients::openai::AsyncOpenAI;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
using exceptions::RidiziradNotImplementedError;
using exceptions::RidiziradValueError;
using schema::StreamBufferType;

namespace {

constexpr const char* kBothCredentials =
    "Both `api_key` and `jwe_secret_or_config` were provided. Provide only one of them and retry.";
constexpr const char* kMissingCredentials =
    "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, or set the "
    "`DATASAUR_API_KEY` environment variable.";
constexpr const char* kTokenFailed =
    "Failed to create the JWE token. Check the JWE configuration and credentials, then retry.";
constexpr const char* kNoSystemMessage = "This model does not support system messages. Remove the system message and retry.";
constexpr const char* kNoResponseSchema =
    "This model does not support response schema. Remove the response schema and retry.";
constexpr const char* kApiKeyEnv = "DATASAUR_API_KEY";

// Python's truthiness of the argument: none, an empty text and an empty mapping are absent.
bool present(const DatasaurLMInvoker::JweSecretOrConfig& value) {
  // The variant's empty state, which means the argument was not given at all.
  if (std::holds_alternative<std::monostate>(value)) return false;
  if (const auto* secret = std::get_if<SecretStr>(&value)) return !secret->get_secret_value().empty();
  if (const auto* mapping = std::get_if<Json>(&value)) return pyfmt::truthy(*mapping);
  // What remains is a ready DatasaurJWEConfig, which counts as given whatever its fields hold.
  return true;
}

// An empty key counts as none, so resolve_auth goes on to the environment variable instead of
// using it.
bool present(const std::optional<SecretStr>& value) { return value && !value->get_secret_value().empty(); }

// Strips what this wire does not take before the base constructor sees the options. Options passed
// at construction are dropped quietly here, while the setters below throw.
LMInvokerOptions without_tools(LMInvokerOptions common) {
  common.tools.clear();
  common.response_schema.reset();
  common.thinking = false;
  return common;
}

// Returns a pointer into `value`, good only while that tree is alive and unchanged. A non-object
// or a missing key gives nullptr, but a key holding JSON null gives a valid pointer to that null,
// so callers still test the type.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The contexts of a reply or chunk as citations, one Chunk per context.
std::vector<zintra_core::schema::Chunk> citations_of(const Json& response) {
  std::vector<zintra_core::schema::Chunk> out;
  const Json* contexts = member(response, ds::Key::CONTEXTS);
  // Missing contexts, or contexts that are no array, give an empty list, which both callers treat
  // as nothing to add.
  if (!contexts || !contexts->is_array()) return out;
  out.reserve(contexts->size());
  for (const Json& context : *contexts) out.push_back(zintra_core::schema::Chunk::from_json(context));
  return out;
}

}  // namespace

const LMInvokerClassInfo& DatasaurLMInvoker::info() {
  // Built on the first call from a copy of the parent's record and shared afterwards. Only the
  // class name and the attachment types differ; every other field keeps the parent's value.
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAIChatCompletionsLMInvoker::info();
    info.class_name = "DatasaurLMInvoker";
    info.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                  schema::AttachmentType::IMAGE};
    return info;
  }();
  return record;
}

// The base class is initialised before the members, so `options.base_url` is copied into the model
// id while it still holds its text, and only then moved into `base_url_`. Credentials are stored
// as given; initialize_provider decides between them.
DatasaurLMInvoker::DatasaurLMInvoker(Passkey key, Options options)
    : OpenAIChatCompletionsLMInvoker(key, schema::ModelId{schema::ModelProvider::DATASAUR, std::nullopt, options.base_url},
                                     without_tools(std::move(options.common))),
      base_url_(std::move(options.base_url)),
      api_key_(std::move(options.api_key)),
      jwe_secret_or_config_(std::move(options.jwe_secret_or_config)),
      model_kwargs_(std::move(options.model_kwargs)),
      citations_(options.citations) {}

std::shared_ptr<DatasaurLMInvoker> DatasaurLMInvoker::create(Options options) {
  return make<DatasaurLMInvoker>(std::move(options));
}

std::shared_ptr<DatasaurLMInvoker> DatasaurLMInvoker::from_kwargs(const Kwargs& kwargs) {
  constexpr std::string_view name = "DatasaurLMInvoker";
  KeywordBasics basics = read_keyword_basics(kwargs, name, KeywordShape{.model = ""},
                                             {"base_url", "jwe_secret_or_config", "citations"},
                                             {"tools", "response_schema", "thinking"});
  auto base_url = kwargs.find("base_url");
  if (!base_url) throw zintra_core::TypeError(std::string(name) + ".__init__() missing 1 required positional argument: 'base_url'");
  // A null `base_url` is found but is no string, so it is reported as a wrong type, not as
  // missing.
  if (!base_url->is_string())
    throw zintra_core::TypeError(std::string(name) + ".__init__() got a value of the wrong type for 'base_url'");
  Options options{.base_url = base_url->get<std::string>(), .api_key = std::move(basics.api_key),
                  .model_kwargs = std::move(basics.model_kwargs)};
  // Typed objects are looked for first, then plain JSON. A missing or null value leaves the option
  // in its empty state, which resolve_auth reads as no JWE given.
  if (const auto* config = kwargs.handle<ds::DatasaurJWEConfig>("jwe_secret_or_config")) {
    options.jwe_secret_or_config = *config;
  } else if (const auto* secret = kwargs.handle<SecretStr>("jwe_secret_or_config")) {
    options.jwe_secret_or_config = *secret;
  } else if (auto value = kwargs.find("jwe_secret_or_config"); value && !value->is_null()) {
    if (value->is_string()) {
      // A plain string is taken as the secret itself. An object is kept as JSON and becomes a
      // config only in resolve_auth.
      options.jwe_secret_or_config = SecretStr(value->get<std::string>());
    } else if (value->is_object()) {
      options.jwe_secret_or_config = *value;
    } else {
      throw zintra_core::TypeError(std::string(name) + ".__init__() got a value of the wrong type for 'jwe_secret_or_config'");
    }
  }
  // Only a real boolean changes the setting; with any other value the default from Options stays.
  if (auto citations = kwargs.find("citations"); citations && citations->is_boolean()) options.citations = citations->get<bool>();
  options.common = LMInvokerOptions::from_kwargs(kwargs, name);
  return create(std::move(options));
}

// ---- Construction and authentication ------------------------------------------------------------

void DatasaurLMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("openai", "datasaur");
  // Runs before any member is changed, so a credential error leaves the client arguments and the
  // JWE config as they were.
  auto [client_kwargs, jwe_config] = resolve_auth(base_url_, api_key_, jwe_secret_or_config_);
  // The model keywords are laid over the resolved arguments, so on a shared name they win: a
  // `timeout` among them replaces the one from the retry config.
  for (const auto& key : model_kwargs_.keys())
    if (auto value = model_kwargs_.find(key)) client_kwargs[key] = std::move(*value);
  set_client_kwargs(std::move(client_kwargs));
  // Whether this holds a value is the mode switch: do_invoke makes a token for each call only when
  // it does.
  jwe_config_ = std::move(jwe_config);
  // Nothing else: a client is made for every call, none is registered.
}

// Picks one credential and builds the client arguments around it. The order is: both given is an
// error, then JWE, then the `api_key` argument, then the environment variable, else an error. In
// key mode the arguments carry the key and no config is returned; in JWE mode the config is
// returned and the arguments carry no key, since each call adds its own token.
std::pair<Json, std::optional<ds::DatasaurJWEConfig>> DatasaurLMInvoker::resolve_auth(
    const std::string& base_url, const std::optional<SecretStr>& api_key, const JweSecretOrConfig& jwe_secret_or_config) const {
  const bool jwe_given = present(jwe_secret_or_config);
  // Only the two arguments can conflict. With a JWE argument the environment variable is never
  // read, so having it set as well is no error.
  if (present(api_key) && jwe_given) throw RidiziradValueError(kBothCredentials);
  std::optional<SecretStr> key;
  if (!jwe_given) {
    if (present(api_key)) {
      key = api_key;
    } else if (const char* env = std::getenv(kApiKeyEnv); env && *env) {
      key = SecretStr(env);
    } else {
      throw RidiziradValueError(kMissingCredentials);
    }
  }
  Json kwargs = Json::object();
  kwargs[ds::Key::BASE_URL] = base_url;
  kwargs[ds::Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  kwargs[ds::Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  // An empty mapping beside a usable key counts as absent (API-key mode), as the mode test says.
  if (!jwe_given) {
    // The key is always filled here: without JWE, the branches above either assign it or throw.
    kwargs[ds::Key::API_KEY] = key->get_secret_value();
    return {std::move(kwargs), std::nullopt};
  }
  if (const auto* config = std::get_if<ds::DatasaurJWEConfig>(&jwe_secret_or_config)) return {std::move(kwargs), *config};
  if (const auto* mapping = std::get_if<Json>(&jwe_secret_or_config))
    return {std::move(kwargs), ds::DatasaurJWEConfig::from_json(*mapping)};
  // Only the bare secret is left: present() has ruled out the empty state and the two lines above
  // took the config and the mapping, so this std::get cannot throw.
  return {std::move(kwargs), ds::DatasaurJWEConfig(std::get<SecretStr>(jwe_secret_or_config))};
}

SecretStr DatasaurLMInvoker::build_jwe_key() const {
  if (!jwe_config_) throw zintra_core::ValueError("JWE settings are missing.");
  std::string bytes = jwe_config_->secret().get_secret_value();
  // Brings the secret to exactly key_len bytes. With a key_len of 32, a 40-byte secret loses its
  // last 8 bytes and a 20-byte one gains 12 zero bytes.
  bytes.resize(static_cast<std::size_t>(jwe_config_->key_len()), '\0');
  return SecretStr(std::move(bytes));
}

std::string DatasaurLMInvoker::create_jwe_token() const {
  try {
    // Thrown inside the try, so this too reaches the caller as a ProviderAuthError.
    if (!jwe_config_) throw zintra_core::ValueError("JWE settings are missing.");
    const std::int64_t issued_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Works on a copy, so the configured claims stay unchanged from call to call. Claims that are
    // not an object are replaced by an empty one.
    Json claims = jwe_config_->claims().is_object() ? jwe_config_->claims() : Json::object();
    // The three standard claims are written last and so override configured claims of the same
    // name. Times are whole seconds since the Unix epoch: issued at 1000 with a lifetime of 300,
    // the token expires at 1300.
    claims[ds::Key::IAT] = issued_at;
    claims[ds::Key::ISS] = jwe_config_->issuer();
    claims[ds::Key::EXP] = issued_at + jwe_config_->expires_in_seconds();
    const Json header = Json{{ds::Key::ALG, jwe_config_->alg()}, {ds::Key::ENC, jwe_config_->enc()}};
    return utils::jwe_encrypt_compact(pyfmt::json_dumps(header), pyfmt::json_dumps(claims), build_jwe_key());
  } catch (...) {
    // The message is the same for every failure; the actual cause travels in `error`.
    throw exceptions::ProviderAuthError(
        {.message = kTokenFailed, .class_name = class_name(), .error = std::current_exception()});
  }
}

// There is nothing to close: each client belongs to the do_invoke call that made it and is
// destroyed with it.
Task<void> DatasaurLMInvoker::release_resources() { co_return; }

// Throws for any list, even an empty one, so it cannot be used to clear tools either.
void DatasaurLMInvoker::set_tools(std::vector<schema::LMTool>) {
  throw RidiziradNotImplementedError(TOOL_CALLING_NOT_SUPPORTED_MESSAGE);
}

void DatasaurLMInvoker::set_response_schema(std::optional<schema::ResponseSchema>) {
  throw RidiziradNotImplementedError(kNoResponseSchema);
}

// ---- Messages -----------------------------------------------------------------------------------

std::pair<std::vector<schema::Message>, Kwargs> DatasaurLMInvoker::handle_system_message(
    std::vector<schema::Message> messages) const {
  auto [rest, system] = separate_system_message(std::move(messages));
  // An empty system text is let through and dropped; only one with content is refused. The empty
  // Kwargs returned below mean that no request argument comes from the system message.
  if (system && !system->empty()) throw RidiziradValueError(kNoSystemMessage);
  return {std::move(rest), Kwargs{}};
}

Json DatasaurLMInvoker::parse_attachment(const schema::Attachment& content) const {
  // A URL wins over everything else, so even audio that has one is sent as a link.
  if (content.url && !content.url->empty())
    return Json{{ds::Key::TYPE, ds::InputType::URL}, {ds::Key::URL, *content.url}, {ds::Key::NAME, content.filename}};
  // "audio/wav" gives "audio". Without a slash, find returns npos and substr keeps the whole text.
  const std::string major = content.mime_type.substr(0, content.mime_type.find('/'));
  if (major != "audio")
    return Json{{ds::Key::TYPE, ds::InputType::URL}, {ds::Key::URL, content.to_data_url()}, {ds::Key::NAME, content.filename}};
  // Only audio without a URL gets here and takes the parent's format; other content was sent above
  // as a data URL in the same shape as a link.
  return OpenAIChatCompletionsLMInvoker::parse_attachment(content);
}

Json DatasaurLMInvoker::parse_tool_call(const schema::ToolCall&) const {
  throw RidiziradNotImplementedError(TOOL_CALLING_NOT_SUPPORTED_MESSAGE);
}

Json DatasaurLMInvoker::parse_tool_result(const schema::ToolResult&) const {
  throw RidiziradNotImplementedError(TOOL_CALLING_NOT_SUPPORTED_MESSAGE);
}

// ---- The call -----------------------------------------------------------------------------------

Task<schema::LMOutput> DatasaurLMInvoker::do_invoke(Json messages, const Kwargs& config,
                                                    output_transformer::OutputTransformerChain* streamer, bool stream) {
  // Both are needed: with `stream` set but no streamer, the call falls back to the whole reply,
  // which keeps the dereference of `streamer` below valid.
  const bool streaming = stream && streamer;
  // A token of this attempt's own; the key goes in with set(), so one already among the client
  // arguments is a duplicate keyword, refused before anything is sent.
  Kwargs arguments = Kwargs::from_json(client_kwargs());
  arguments.set_function_name("AsyncOpenAI");
  // In key mode this is skipped, as the key is already among the client arguments.
  if (jwe_config_) arguments.set(ds::Key::API_KEY, create_jwe_token());
  // Declared before the stream, so it is destroyed after it and outlives all reading of the
  // chunks.
  std::unique_ptr<AsyncOpenAI> client = AsyncOpenAI::from_kwargs(arguments);
  // No model: the deployment is the base URL.
  if (!streaming) {
    auto creating = client->chat().completions().create(Json(nullptr), std::move(messages), config);
    Json response = co_await std::move(creating);
    co_return process_standard_output(response);
  }
  auto opening = client->chat().completions().create_stream(Json(nullptr), std::move(messages), config);
  auto chunks = co_await std::move(opening);
  auto processing = process_streaming_output(*chunks, *streamer);
  schema::LMOutput output = co_await std::move(processing);
  // Takes both the stream and the finished output, so it can run only after the stream has been
  // read to its end.
  raise_if_cut_stream(*chunks, output);
  co_return output;
}

// ---- Output -------------------------------------------------------------------------------------

schema::LMOutput DatasaurLMInvoker::process_standard_output(const Json& response) const {
  // Comes first because an error body without choices would otherwise pass through the steps below
  // as an empty output.
  raise_if_response_error(response);
  schema::LMOutput output;
  // Texts of all choices go into the one output, in order. Missing or odd-shaped parts are skipped
  // without an error.
  if (const Json* choices = member(response, "choices"); choices && choices->is_array())
    for (const Json& choice : *choices)
      if (const Json* message = member(choice, "message"); message && message->is_object()) process_text(*message, output);
  process_citations(response, output);
  process_analytics(response, output);
  return output;
}

void DatasaurLMInvoker::process_text(const Json& message, schema::LMOutput& output) const {
  const Json* content = member(message, "content");
  // A null or empty content adds no text item to the output.
  if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
    output.add_text(content->get<std::string>());
}

void DatasaurLMInvoker::process_citations(const Json& response, schema::LMOutput& output) const {
  if (!citations_) return;
  auto citations = citations_of(response);
  if (!citations.empty()) output.add_citation(std::move(citations));
}

Task<void> DatasaurLMInvoker::process_citation_delta(const Json& response, schema::StreamBuffer& buffer,
                                                     schema::LMOutput& output,
                                                     output_transformer::OutputTransformerChain& streamer) {
  if (!citations_) co_return;
  auto citations = citations_of(response);
  if (citations.empty()) co_return;
  // Text gathered so far is flushed first, so it lands in the output ahead of the citations. For
  // text, contexts, contexts, the flush happens once: the second time the buffer is already of the
  // citation type.
  if (buffer.type != StreamBufferType::CITATION) {
    auto flushing = flush_text_buffer(buffer, output, streamer);
    co_await std::move(flushing);
    buffer.type = StreamBufferType::CITATION;
  }
  // Citations go to the output only; no event is emitted for them here.
  output.add_citation(std::move(citations));
}

Task<void> DatasaurLMInvoker::process_chunk(const Json& chunk, schema::StreamBuffer& buffer, schema::LMOutput& output,
                                            output_transformer::OutputTransformerChain& streamer) {
  // Checked before the first chunk is marked, so a chunk that raises here is not counted as the
  // start of the answer.
  raise_if_response_error(chunk);
  streamer.mark_first_chunk();
  if (const Json* choices = member(chunk, "choices"); choices && choices->is_array()) {
    for (const Json& choice : *choices) {
      const Json* delta = member(choice, "delta");
      if (!delta || delta->is_null()) continue;
      auto text_delta = process_text_delta(*delta, buffer, output, streamer);
      co_await std::move(text_delta);
      const Json* usage = member(chunk, ds::Key::USAGE);
      const Json* finish = member(choice, "finish_reason");
      // Usage belongs to the chunk, the finish reason to the choice, and either is enough. Testing
      // for truth and not mere presence keeps a chunk with a null finish reason and null usage
      // from triggering this.
      if ((usage && pyfmt::truthy(*usage)) || (finish && pyfmt::truthy(*finish))) process_analytics(chunk, output);
    }
  }
  // Outside the choices test, so a chunk that carries contexts but no choices still yields its
  // citations; after the loop, so text in the same chunk comes first.
  auto citation_delta = process_citation_delta(chunk, buffer, output, streamer);
  co_await std::move(citation_delta);
}

Task<schema::LMOutput> DatasaurLMInvoker::process_streaming_output(zintra_clients::transport::AsyncStream<Json>& chunks,
                                                                   output_transformer::OutputTransformerChain& streamer,
                                                                   Json* raw_chunks) {
  schema::StreamBuffer buffer;
  schema::LMOutput output;
  output_transformer::ContentEventSlot<schema::ResponseEvent> text_events;
  // Null for any other kind of stream, which is then read as parsed chunks through next().
  auto* events = dynamic_cast<zintra_clients::openai::ResponseEventStream*>(&chunks);
  // A caller collecting raw chunks needs each one as a tree, so the text shortcut is turned off.
  if (raw_chunks) events = nullptr;
  while (true) {
    if (!events) {
      auto reading = chunks.next();
      std::optional<Json> chunk = co_await std::move(reading);
      if (!chunk) break;
      // Copied before processing, so a chunk that makes process_chunk throw is still recorded.
      if (raw_chunks) raw_chunks->push_back(*chunk);
      auto processing = process_chunk(*chunk, buffer, output, streamer);
      co_await std::move(processing);
      continue;
    }
    std::optional<std::string_view> data = events->try_next_data_view();
    // No data here only means that nothing is waiting; the end of the stream is known when the
    // awaited read also returns none.
    if (!data) {
      auto reading = events->next_data_view();
      data = co_await std::move(reading);
      if (!data) break;
    }
    // A chunk of nothing but a piece of text (no contexts, usage or finish reason): straight into
    // the text block, without a tree.
    if (auto text = scan_chat_text_chunk(*data)) {
      // The lambda holds its variables by reference, which is valid because any task returned is
      // awaited within this turn of the loop. `text_events` lives outside the loop so that one
      // slot serves all pieces.
      auto adding = detail::add_text_piece(text->content, buffer, streamer, text_events, [&] {
        return switch_buffer(StreamBufferType::TEXT, buffer, output, streamer);
      });
      // No task comes back when the piece was handled on the spot, and the loop goes on without
      // suspending.
      if (adding) co_await std::move(*adding);
      continue;
    }
    // Whatever the scan did not accept is parsed whole and takes the same path as in the branch
    // above, error check included.
    Json chunk = events->parse_data(*data);
    auto processing = process_chunk(chunk, buffer, output, streamer);
    co_await std::move(processing);
  }
  // The last text block has no later switch to close it, so it is flushed here; without this its
  // text could be missing from the output.
  auto flushing = flush_text_buffer(buffer, output, streamer);
  co_await std::move(flushing);
  co_return output;
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(DatasaurLMInvoker)
