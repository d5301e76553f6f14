#pragma once
// OpenAIChatCompletionsLMInvoker: the LM invoker over a chat-completions API, OpenAI's own or any
// endpoint that speaks the same protocol (chosen by its base URL), and the base of the DeepSeek,
// SEA-LION and OpenRouter invokers and of the gateway invokers built on it.
//
//   auto invoker = OpenAIChatCompletionsLMInvoker::create({.model_name = "llama-3.3-70b",
//       .api_key = SecretStr("..."), .base_url = "https://api.groq.com/openai/v1"});
//   LMOutput out = co_await invoker->invoke("Hi");
//
// One invoke, followed through the code: the framework prepares the messages and the runtime
// configuration (lm_invoker.hpp); format_messages turns them into request messages
// (src/zintra_ridizirad/lm_invoker/openai_chat_completions/request_formatting.cpp); do_invoke
// sends one chat.completions call through our OpenAI client layer (zintra_clients/openai/client.hpp)
// and reads the completion or the chunk stream into an LMOutput (output.cpp beside it); the tests
// script the loopback fake of tests/support/openai_fake.cpp, whose replies the official SDK parses.
//
// Subclasses never run the public constructor: they pass their model id and the common options
// to the protected one (the shared initialisation), set their endpoint and key with
// set_client_settings() in their constructor, and change behaviour through the protected hooks.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/lm_invoker/mixin/streaming_buffer_mixin.hpp"
#include "zintra_ridizirad/lm_invoker/persistent_client_lm_invoker.hpp"

namespace zintra_clients::transport {
template <class T>
class AsyncStream;
}
namespace zintra_clients::openai {
class ResponseEventStream;
}

namespace zintra_ridizirad::lm_invoker {

// The providers that speak the chat-completions protocol and are built as this invoker, each with
// its default base URL (no trailing "/") and the environment variable that holds its key, in
// lookup order (build_lm_invoker reads it; the tracing provider name maps a base URL back).
struct CompatibleProvider {
  schema::ModelProvider provider;
  std::string_view base_url;
  std::string_view api_key_env;
};
inline constexpr std::array<CompatibleProvider, 7> OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG = {{
    {schema::ModelProvider::ALIBABA, "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "ALIBABA_API_KEY"},
    {schema::ModelProvider::DEEPINFRA, "https://api.deepinfra.com/v1", "DEEPINFRA_API_KEY"},
    {schema::ModelProvider::GROQ, "https://api.groq.com/openai/v1", "GROQ_API_KEY"},
    {schema::ModelProvider::MOONSHOTAI, "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"},
    {schema::ModelProvider::NOVITAAI, "https://api.novita.ai/openai/v1", "NOVITA_API_KEY"},
    {schema::ModelProvider::TOGETHERAI, "https://api.together.xyz/v1", "TOGETHER_API_KEY"},
    {schema::ModelProvider::ZAI, "https://api.z.ai/api/paas/v4", "ZAI_API_KEY"},
}};
// The table's entry for `provider`, if it has one.
const CompatibleProvider* find_compatible_provider(schema::ModelProvider provider) noexcept;

// The reply fields searched, in this order, for reasoning text on a message or a stream delta.
inline constexpr std::array<const char*, 2> REASONING_ATTRIBUTES = {"reasoning_content", "reasoning"};

// A streamed chunk that carries only a piece of text for one choice.
struct ChatTextChunk {
  std::int64_t index = 0;
  std::string content;  // may be empty (a chunk that opens the message)
};

// Reads a chunk of the plain text shape without a JSON tree:
//   {"id": ..., "object": ..., "created": ..., "model": ..., "system_fingerprint": ...,
//    "choices": [{"index": 0, "delta": {"role": ..., "content": "Hel"}, "logprobs": null,
//                 "finish_reason": null}], "usage": null}
// (members in any order, the ones whose values nothing reads optional, "content" may be null).
// Anything else (a member of another name, a non-null "usage", "refusal", "logprobs" or
// "finish_reason", more than one choice, a repeated member, text the scanner does not take)
// gives nullopt: such a chunk is parsed whole.
std::optional<ChatTextChunk> scan_chat_text_chunk(std::string_view data);

// `url`, or its test replacement while one is installed.
std::string fixed_endpoint(std::string_view url);

// The key of a fixed-endpoint invoker: `api_key` when it is not empty, else the environment
// variable `env_name`; RidiziradValueError "The API key is missing. Provide `api_key` or set the
// '<env_name>' environment variable and retry." when neither gives one.
zintra_core::SecretStr resolve_api_key(const std::optional<zintra_core::SecretStr>& api_key, std::string_view env_name);

class OpenAIChatCompletionsLMInvoker : public PersistentClientLMInvoker, public mixin::StreamingBufferMixin {
 public:
  struct Options {
    std::string model_name;
    // Unset: the client library reads OPENAI_API_KEY. An endpoint that needs no key takes any
    // placeholder.
    std::optional<zintra_core::SecretStr> api_key;
    std::string base_url = "https://api.openai.com/v1";
    // Further client arguments (JSON values, and an "http_client" handle).
    zintra_core::Kwargs model_kwargs;
    bool include_raw_response = false;
    LMInvokerOptions common;
  };
  static std::shared_ptr<OpenAIChatCompletionsLMInvoker> create(Options options);
  // The keyword form: model_name, api_key, base_url, model_kwargs, the common options in their
  // order, include_raw_response.
  static std::shared_ptr<OpenAIChatCompletionsLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  OpenAIChatCompletionsLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }
  const schema::ThinkingConfig& thinking() const override { return BaseLMInvoker::thinking(); }

  // Whether each output carries the provider's raw reply under metadata "raw_response" (the
  // completion; for a stream, the list of its chunks).
  bool include_raw_response() const noexcept { return include_raw_response_; }
  // The arguments every client of this invoker is built from: the model keyword arguments, then
  // api_key, base_url, timeout (the retry configuration's) and max_retries (0), which win.
  const zintra_core::Json& client_kwargs() const override { return PersistentClientLMInvoker::client_kwargs(); }
  // The provider name on this invoker's spans.
  std::string get_otel_provider_name() const override;

  // ---- Configuration and formatting (public for the batch operations and tests) ----
  // The request messages: one per message, except that every tool result becomes a tool message
  // of its own and the other contents of that message follow them as one user message.
  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
  // A function tool as a request tool definition.
  virtual zintra_core::Json format_tool(const zintra_core::Tool& tool) const;
  // The strict JSON-schema response format of a schema (formatted from a copy).
  virtual zintra_core::Json format_response_schema(const schema::ResponseSchema& response_schema) const;
  // A completion read into an output: the embedded error check, every choice's reasoning, text
  // (or structured output) and tool calls, citations, usage and finish details, tool-call repair.
  virtual schema::LMOutput process_standard_output(const zintra_core::Json& response) const;
  // This class's own reading of a completion of the common shape (choices of text messages without
  // refusal, reasoning or tool calls, a finish reason, a provider name, integer or null usage
  // counts, no error, no response schema) straight from its text; nullopt for any other
  // completion, which is read as a tree.
  std::optional<schema::LMOutput> read_plain_reply(std::string_view body) const;

 protected:
  // The shared initialisation of every subclass: stores the model id, the common options and the
  // raw-response flag; the framework's steps and build_config() run in make().
  OpenAIChatCompletionsLMInvoker(Passkey key, schema::ModelId model_id, LMInvokerOptions common,
                                 bool include_raw_response = false);

  // What the client arguments are built from (set in the constructor; read by
  // initialize_provider, once the retry configuration exists).
  struct ClientSettings {
    std::optional<zintra_core::SecretStr> api_key;
    std::string base_url = "https://api.openai.com/v1";
    zintra_core::Kwargs model_kwargs;
  };
  void set_client_settings(ClientSettings settings) { client_settings_ = std::move(settings); }

  // The part of a keyword form every chat-completions invoker shares: refuses a keyword outside
  // `own` and the common options, and a common option the class's constructor lacks (`lacking`)
  // (Python's TypeError texts, naming `class_name`), requires model_name, and reads model_name,
  // api_key and model_kwargs.
  struct KeywordBasics {
    std::string model_name;
    bool has_model_name = false;  // the model keyword was given (not null)
    std::optional<zintra_core::SecretStr> api_key;
    zintra_core::Kwargs model_kwargs;
  };
  static KeywordBasics read_keyword_basics(const zintra_core::Kwargs& kwargs, std::string_view class_name,
                                           std::initializer_list<std::string_view> own,
                                           std::initializer_list<std::string_view> lacking = {});
  // Which of the shared keywords a class's constructor has: the model keyword under its own name
  // (empty: none at all), whether it is required, and api_key and model_kwargs. The model's value
  // lands in KeywordBasics::model_name whatever the keyword is called.
  struct KeywordShape {
    std::string_view model = "model_name";
    bool model_required = true;
    bool api_key = true;
    bool model_kwargs = true;
  };
  static KeywordBasics read_keyword_basics(const zintra_core::Kwargs& kwargs, std::string_view class_name,
                                           const KeywordShape& shape, std::initializer_list<std::string_view> own,
                                           std::initializer_list<std::string_view> lacking = {});
  const ClientSettings& client_settings() const noexcept { return client_settings_; }
  // The invoker's own thinking record, for a build_config() that settles a default into it (the
  // record thinking() shows; copies of the invoker share it).
  schema::ThinkingConfig& mutable_thinking();

  // Builds the client arguments from the settings and registers the client.
  void initialize_provider() override;
  // A new AsyncOpenAI from client_kwargs(), with the client configuration's HTTP client unless
  // the model keyword arguments bring one.
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  // Tools, the response format and the thinking settings.
  void build_config() override;

  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;

  // A stream that ended with neither "[DONE]" nor a finish reason was cut off on the way: raises
  // "openai.APIConnectionError" naming what was missing, the chunks read and the request, which
  // is a failed connection to the caller, so partial text is never taken for a whole answer.
  // Every do_invoke that reads a stream ends with it.
  static void raise_if_cut_stream(const zintra_clients::openai::ResponseEventStream& chunks,
                                  const schema::LMOutput& output);

  // ---- Output hooks ----
  // The chunks of a stream read into an output, emitting block events through `streamer`. When
  // `raw_chunks` is given, every chunk is appended to it. Read from the client's event stream
  // (and unless `raw_chunks` is given or scans_text_chunks() says no), a chunk that carries
  // nothing but a piece of text for one choice, in the plain shape providers send (no error,
  // usage, finish reason, reasoning, refusal, tool call or other member a hook reads), is read
  // without a JSON tree and goes straight to the text block: the hooks below would find nothing
  // else in it. Every other chunk is parsed and goes through the hooks.
  virtual zintra_core::Task<schema::LMOutput> process_streaming_output(
      zintra_clients::transport::AsyncStream<zintra_core::Json>& chunks,
      output_transformer::OutputTransformerChain& streamer, zintra_core::Json* raw_chunks = nullptr);
  // Whether plain text chunks skip the delta hooks (see process_streaming_output); a subclass
  // whose delta hooks must see every chunk answers false.
  virtual bool scans_text_chunks() const { return true; }
  // Raises the error a reply carries in its "error" mapping (build_openai_embedded_error).
  virtual void raise_if_response_error(const zintra_core::Json& response) const;
  virtual void process_thinking(const zintra_core::Json& message, schema::LMOutput& output) const;
  virtual void process_text(const zintra_core::Json& message, schema::LMOutput& output) const;
  virtual void process_tool_call(const zintra_core::Json& message, schema::LMOutput& output) const;
  // Whether the tool calls of a reply reach the output, standard and streamed alike: only when the
  // invoker has tools of its own to run them with.
  virtual bool takes_tool_calls() const { return !tools().empty(); }
  virtual zintra_core::Task<void> process_thinking_delta(const zintra_core::Json& delta, schema::StreamBuffer& buffer,
                                                         schema::LMOutput& output,
                                                         output_transformer::OutputTransformerChain& streamer);
  virtual zintra_core::Task<void> process_text_delta(const zintra_core::Json& delta, schema::StreamBuffer& buffer,
                                                     schema::LMOutput& output,
                                                     output_transformer::OutputTransformerChain& streamer);
  virtual zintra_core::Task<void> process_tool_call_delta(const zintra_core::Json& delta, schema::StreamBuffer& buffer,
                                                          schema::LMOutput& output,
                                                          output_transformer::OutputTransformerChain& streamer);
  // The reasoning text of a stream delta: the first REASONING_ATTRIBUTES field that is a text.
  virtual std::optional<std::string> extract_thinking_content(const zintra_core::Json& delta) const;
  // The reasoning text of a completion's message, by the same rule unless a subclass reads it
  // elsewhere.
  virtual std::optional<std::string> extract_message_thinking_content(const zintra_core::Json& message) const;
  // Citations of a reply or chunk; nothing here.
  virtual void process_citations(const zintra_core::Json& response, schema::LMOutput& output) const;
  // Finish details, provider, BYOK flag and token usage of a reply or chunk.
  virtual void process_analytics(const zintra_core::Json& response, schema::LMOutput& output) const;
  // Arguments sent as JSON text inside a string are parsed where the tool's schema does not
  // declare a string.
  virtual void normalize_output_tool_calls(schema::LMOutput& output) const;
  virtual schema::ToolCall& normalize_tool_call(schema::ToolCall& tool_call) const;
  virtual bool is_string_typed(const zintra_core::Json& prop) const;
  // A reply's tool call ({"id", "function": {"name", "arguments"}}): the argument text read
  // strictly, an empty text (a function without parameters) as {}; arguments that are not an
  // object refused (reply_tool_call.hpp), the request's key blanked out of that error.
  schema::ToolCall tool_call_from(const zintra_core::Json& call) const;
  // A count a reply reports under `key` (a whole number), else unset.
  static std::optional<std::int64_t> reply_count(const zintra_core::Json& reply, const char* key);
  // Several tool calls stream at once (parallel calls interleave their fragments): the buffer
  // holds each open call under its index, in first-appearance order, and this flushes them all.
  void flush_tool_call_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output) override;

  // ---- Formatting hooks ----
  // The request messages of one message (usually one; see format_messages).
  virtual std::vector<zintra_core::Json> format_message(const schema::Message& message) const;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  zintra_core::Json parse_tool_result(const schema::ToolResult& content) const override;
  zintra_core::Json parse_thinking(const schema::Thinking& content) const override;
  zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const override;

 private:
  // A piece of text into the text block: the switch, the buffer, the content event.
  zintra_core::Task<void> stream_text(const std::string& text, schema::StreamBuffer& buffer, schema::LMOutput& output,
                                      output_transformer::OutputTransformerChain& streamer);

  bool include_raw_response_ = false;
  ClientSettings client_settings_;
};

}  // namespace zintra_ridizirad::lm_invoker
