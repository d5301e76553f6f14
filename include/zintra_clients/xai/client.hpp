#pragma once
// Our xAI client layer: the parts of xai_sdk's AsyncClient the invokers call, over gRPC.
//
//   xai::AsyncClient client({.api_key = SecretStr("xai-...")});
//   Json model = co_await client.models().get_language_model("grok-4");
//   model["max_prompt_length"]
//
//   auto chat = client.chat().create("grok-4", Json::array({xai::chat::user("Hi")}), Kwargs{{"max_tokens", 64}});
//   ChatResponse response = co_await chat.sample();   // or: auto stream = chat.stream();
//
// Messages, contents and tools are JSON in the API's field names (chat.hpp builds them); replies
// are plain structs.
//
// The key is `api_key`, else XAI_API_KEY. Every call goes to `api_host` (":443" added when it has
// no port) over a channel with the SDK's channel arguments (20 MiB messages, keep-alive pings,
// gRPC's own retry of UNAVAILABLE up to 5 attempts), the caller's same-named `channel_options`
// winning. Each call sends `authorization: Bearer <key>` and the caller's `metadata`, and has a
// deadline of now + `timeout`.
//
// Channels outlive their clients: clients of the same target, credentials (TLS roots or plain
// text) and channel arguments share one, so a client made per call finds its connection open
// (the key is no part of the channel: it travels with each call). A few are kept, the least
// recently used dropped first, each until it has been unused for a while
// (`set_channel_cache_limits`); a call that finds the service unavailable drops its channel, so
// the next client connects anew.
//
// TLS verifies the server against the system roots, or against `root_certificates` (PEM) when
// given. `use_insecure_channel` connects in plain text: the key then travels in clear, as with
// the SDK; use it only for a server on a trusted local link.
//
// A failed call raises "grpc.aio._call.AioRpcError" (errors.hpp). No grpc++ or protobuf type
// appears here: the layer's units keep them to themselves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::xai {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::types::Kwargs;

inline constexpr const char* kDefaultApiHost = "api.x.ai";
// The SDK's default call timeout: 27 minutes.
inline constexpr double kDefaultTimeout = 1620.0;

struct ClientOptions {
  std::optional<SecretStr> api_key;                         // else XAI_API_KEY
  std::string api_host = kDefaultApiHost;                   // "host" or "host:port"
  std::vector<std::pair<std::string, std::string>> metadata;  // sent with every call
  // gRPC channel arguments, each an integer or a text ("grpc.max_receive_message_length", ...).
  std::vector<std::pair<std::string, Json>> channel_options;
  std::optional<double> timeout;  // seconds per call; unset: kDefaultTimeout
  bool use_insecure_channel = false;
  // PEM roots that replace the system's (tests point the layer at a server of a test CA).
  std::optional<std::string> root_certificates;
  // The most bytes `files().content` takes before refusing with ResponseTooLarge.
  std::size_t max_download_bytes = std::size_t(2) << 30;
};

// How many channels are kept for later clients, and for how long one is kept unused. The
// defaults suit a client per call; `max_channels` 0 keeps none (each client then opens its own
// channel, closed with its last call).
struct ChannelCacheLimits {
  std::size_t max_channels = 4;
  std::chrono::milliseconds idle_expiry = std::chrono::seconds(60);
};
// Applies at once: channels beyond the new limits are dropped (those still in use close when
// their calls end).
void set_channel_cache_limits(ChannelCacheLimits limits);
ChannelCacheLimits channel_cache_limits();
// The channels kept now.
std::size_t kept_channel_count();

// The SDK's upload chunk: 3 MiB of data per message.
inline constexpr std::size_t kUploadChunkBytes = std::size_t(3) << 20;

struct File {
  std::string id;
  std::string filename;
  std::int64_t size = 0;
  std::string created_at;  // RFC 3339 text
};

struct FilePage {
  std::vector<File> data;
  std::optional<std::string> pagination_token;  // null on the last page
};

struct DeletedFile {
  std::string id;
  bool deleted = false;
};

// Token counts of a reply (all zero when the reply has none).
struct Usage {
  int completion_tokens = 0;
  int reasoning_tokens = 0;
  int prompt_tokens = 0;
  int total_tokens = 0;
  int prompt_text_tokens = 0;
  int cached_prompt_text_tokens = 0;
  int prompt_image_tokens = 0;
  int num_sources_used = 0;
  std::vector<int> server_side_tools_used;  // ServerSideTool numbers
  std::optional<std::int64_t> cost_in_usd_ticks;
};

// The API's enum numbers the readers of replies compare with.
inline constexpr int kRoleUser = 1;
inline constexpr int kRoleAssistant = 2;
inline constexpr int kRoleSystem = 3;
inline constexpr int kRoleTool = 5;
inline constexpr int kToolCallTypeClientSide = 1;
inline constexpr int kToolCallTypeCodeExecution = 4;
inline constexpr int kFinishReasonStop = 3;
inline constexpr int kFinishReasonToolCalls = 4;

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text
};

struct ToolCall {
  std::string id;
  int type = 0;    // ToolCallType
  int status = 0;  // ToolCallStatus
  std::optional<std::string> error_message;
  FunctionCall function;
};

// An output's message, or a chunk's delta.
struct CompletionMessage {
  std::string content;
  std::string reasoning_content;
  int role = 0;  // MessageRole
  std::vector<ToolCall> tool_calls;
  std::string encrypted_content;
};

struct CompletionOutput {
  int finish_reason = 0;  // FinishReason
  int index = 0;
  CompletionMessage message;
};

struct ChoiceChunk {
  CompletionMessage delta;
  int finish_reason = 0;
  int index = 0;
  const std::vector<ToolCall>& tool_calls() const noexcept { return delta.tool_calls; }
};

// The most outputs a streamed reply may have: far above the choices a request asks for and the
// turns of server-side tools.
inline constexpr std::size_t kMaxStreamedOutputs = 4096;

// Which outputs a reply's readers look at: the output of one index (0 unless told otherwise), or
// every assistant output (nullopt) when the request has server-side tools or an output of a
// higher index arrives.
using OutputIndex = std::optional<int>;

struct ChatChunk {
  std::string id;
  std::string model;
  std::string system_fingerprint;
  Usage usage;
  std::vector<std::string> citations;
  std::vector<ChoiceChunk> outputs;
  OutputIndex index = 0;

  // The chunk's new text of the tracked outputs, joined.
  std::string content() const;
  std::string reasoning_content() const;
  // The tracked outputs of this chunk.
  std::vector<ChoiceChunk> choices() const;
};

struct ChatResponse {
  std::string id;
  std::string model;
  std::string created;  // RFC 3339 text
  std::string system_fingerprint;
  std::vector<CompletionOutput> outputs;
  Usage usage;
  std::vector<std::string> citations;
  OutputIndex index = 0;

  // The tracked assistant outputs' text, joined in output order.
  std::string content() const;
  std::string reasoning_content() const;
  std::vector<ToolCall> tool_calls() const;
  // The outputs of server-side tools (ROLE_TOOL), each with `message.content` and `tool_calls`.
  std::vector<CompletionOutput> tool_outputs() const;
  // The FinishReason of the last tracked output; 0 without one.
  int finish_reason() const;

  // Folds a streamed chunk in: usage replaced, citations extended, and per output index the role
  // set, tool calls extended, the finish reason set, content and reasoning appended. Outputs are
  // kept in index order, one per index that arrived (none for the indexes skipped); a chunk that
  // would make more than kMaxStreamedOutputs raises "grpc.aio._call.AioRpcError"
  // StatusCode.INTERNAL, a reply no request can ask for.
  void process_chunk(const ChatChunk& chunk);
};

// One step of a chat stream: the reply so far (owned by the stream, changed by the next read;
// after the end it is the whole reply for as long as the stream lives) and the chunk that just
// arrived.
struct ChatStreamItem {
  const ChatResponse& response;
  ChatChunk chunk;
};

struct GeneratedImage {
  std::optional<std::string> base64;  // "data:image/...;base64,..." when asked for "base64"
  std::optional<std::string> url;
  bool respect_moderation = false;
};

struct ImageResponse {
  std::vector<GeneratedImage> images;
  std::string model;
  Usage usage;
  // The first image's data URL. ValueError "Image did not respect moderation rules; base64 is not
  // available." or "Image was not returned via base64.".
  std::string base64() const;
  // The first image's address; ValueError likewise.
  std::string url() const;
};

class Models;
class Files;
class ChatService;
class ImageService;

class AsyncClient {
 public:
  // Without a key from either place raises ValueError "Trying to read the xAI API key from the
  // XAI_API_KEY environment variable but it doesn't exist.". In a build without ZINTRA_WITH_XAI
  // raises the missing-package ImportError.
  explicit AsyncClient(ClientOptions options);
  // The SDK's keywords: "api_key", "management_api_key", "api_host", "management_api_host",
  // "metadata" (pairs or a mapping), "channel_options" (pairs), "timeout", "use_insecure_channel".
  // Any other: TypeError "AsyncClient.__init__() got an unexpected keyword argument 'x'".
  // The management keys are taken and unused: no call here goes to the management API.
  static std::unique_ptr<AsyncClient> from_kwargs(const Kwargs& kwargs);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // The services. Each is a small handle sharing the client's channel: a task it returns owns
  // what it needs, so `co_await client.files().get(id)` may outlive the handle and the client.
  ChatService chat();
  ImageService image();
  Models models();
  Files files();

  const ClientOptions& options() const noexcept;
  // "host:port" the channel connects to.
  const std::string& target() const noexcept;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// `client.models()`: the model information service.
class Models {
 public:
  explicit Models(std::shared_ptr<AsyncClient::Impl> impl) : impl_(std::move(impl)) {}
  // The model's information in the API's field names: {"name", "aliases", "version",
  // "input_modalities", "output_modalities" (enum names), prices (integers), "created" (RFC 3339
  // text), "max_prompt_length", "system_fingerprint"}.
  Task<Json> get_language_model(std::string name);
  // {"name", "aliases", "version", "input_modalities", "output_modalities", "image_price",
  // "created", "max_prompt_length", "system_fingerprint"}.
  Task<Json> get_image_generation_model(std::string name);

 private:
  std::shared_ptr<AsyncClient::Impl> impl_;
};

// `client.files()`: the file service.
class Files {
 public:
  explicit Files(std::shared_ptr<AsyncClient::Impl> impl) : impl_(std::move(impl)) {}
  // Streams an init message {name} and then the data in kUploadChunkBytes pieces. An empty
  // filename: ValueError "filename is required when uploading a file-like object without a .name
  // attribute".
  Task<File> upload(std::string data, std::string filename);
  // The same over shared data, which the call reads without copying it whole (a caller's buffer
  // kept alive by the task: an aliasing pointer into the object that holds it).
  Task<File> upload(std::shared_ptr<const std::string> data, std::string filename);
  // One page; `order` "asc" or "desc" (else ValueError).
  Task<FilePage> list(std::optional<int> limit = std::nullopt, std::optional<std::string> order = std::nullopt,
                      std::optional<std::string> pagination_token = std::nullopt);
  Task<File> get(std::string file_id);
  // The whole content, read from the server's stream; more than `max_download_bytes` raises
  // "zintra_clients.transport.ResponseTooLarge" and ends the call.
  Task<std::string> content(std::string file_id);
  Task<DeletedFile> delete_(std::string file_id);

 private:
  std::shared_ptr<AsyncClient::Impl> impl_;
};

// A chat request, built when created; nothing is sent until `sample` or `stream`.
class Chat {
 public:
  struct Request;
  explicit Chat(std::shared_ptr<const Request> request) : request_(std::move(request)) {}
  // One GetCompletion call.
  Task<ChatResponse> sample() const;
  // Opens a GetCompletionChunk stream at once; each item is the reply accumulated so far with the
  // chunk that arrived. Dropping the stream cancels the call.
  transport::AsyncStreamPtr<ChatStreamItem> stream() const;

 private:
  std::shared_ptr<const Request> request_;
};

// `client.chat()`.
class ChatService {
 public:
  explicit ChatService(std::shared_ptr<AsyncClient::Impl> impl) : impl_(std::move(impl)) {}
  // `messages`: a list of messages as chat.hpp builds them. Keywords, each into its request
  // field: "user", "max_tokens", "seed", "stop", "temperature", "top_p", "logprobs",
  // "top_logprobs", "tools", "tool_choice" ("auto", "none", "required" or a ToolChoice mapping),
  // "parallel_tool_calls", "response_format" ("text", "json_object" or a ResponseFormat mapping),
  // "frequency_penalty", "presence_penalty", "reasoning_effort" ("none", "low", "medium",
  // "high"), "search_parameters" (a mapping in proto JSON), "store_messages",
  // "previous_response_id", "use_encrypted_content", "max_turns", "include" (option names),
  // "agent_count" (4 or 16); "conversation_id" is taken and sends nothing. Any other keyword:
  // TypeError "create() got an unexpected keyword argument 'x'"; a value outside its choices:
  // ValueError.
  Chat create(std::string model, const Json& messages, const Kwargs& kwargs = {});

 private:
  std::shared_ptr<AsyncClient::Impl> impl_;
};

// `client.image()`.
class ImageService {
 public:
  explicit ImageService(std::shared_ptr<AsyncClient::Impl> impl) : impl_(std::move(impl)) {}
  // Keywords: "image_url", "image_urls" (images to edit), "user", "image_format" ("base64" or
  // "url", the default), "aspect_ratio" ("1:1", "16:9", ... or "auto"), "resolution" ("1k",
  // "2k"). Another keyword: TypeError; a bad format: ValueError "Invalid image format x.". The
  // request is built when called, so `kwargs` need not outlive the call.
  Task<ImageResponse> sample(std::string prompt, std::string model, const Kwargs& kwargs = {});

 private:
  std::shared_ptr<AsyncClient::Impl> impl_;
};

inline ChatService AsyncClient::chat() { return ChatService(impl_); }
inline ImageService AsyncClient::image() { return ImageService(impl_); }
inline Models AsyncClient::models() { return Models(impl_); }
inline Files AsyncClient::files() { return Files(impl_); }

}  // namespace zintra_clients::xai
