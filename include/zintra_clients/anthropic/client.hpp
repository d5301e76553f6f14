#pragma once
// Our Anthropic client layer: the calls the Anthropic invoker makes of the Anthropic API (beta
// Messages: create, stream, count tokens; Models: retrieve), with the Python SDK's names, keyword
// arguments, errors and texts.
//
//   AsyncAnthropic client({.api_key = SecretStr("sk-ant-...")});
//   Json message = co_await client.beta().messages().create("claude-sonnet-4-6", messages,
//                                                           {{"max_tokens", 1024}, {"betas", {"files-api-2025-04-14"}}});
//   auto events = co_await client.beta().messages().stream("claude-sonnet-4-6", messages, config);
//   while (auto event = co_await events->next()) ...   // accumulated as the SDK's MessageStream
//
//   std::string batch_id = (co_await client.beta().messages().batches().create(
//       {{"requests", requests}, {"betas", {"files-api-2025-04-14"}}}))["id"];
//   auto results = co_await client.beta().messages().batches().results(batch_id);  // JSON lines
//   auto files = client.beta().files().list();                                     // every page
//   while (auto file = co_await files->next()) ...
//
// Request parameters are keyword arguments (`Kwargs`). "betas" becomes the `anthropic-beta` header
// (names joined by ","), never a body field. The Message Batches, Files and Skills calls add their
// own beta name after the caller's, as the Python SDK does ("message-batches-2024-09-24",
// "files-api-2025-04-14", "skills-2025-10-02"). The call options are peeled off before the body is
// built: "extra_headers" and "extra_query" (mappings), "extra_body" (merged over the body),
// "timeout" (seconds, null for none).
//
// Headers: `x-api-key`, `anthropic-version: 2023-06-01` (one pinned version), `Accept:
// application/json`, the default headers, then the call's. What the official TypeScript SDK sends
// for the same calls is the reference (tests/data/anthropic_client/sdk_requests.json), except
// that it sends the key as a bearer token and a later API version.
//
// Failures are the provider error shape of zintra_clients/errors/provider_errors.hpp (see
// errors.hpp): a status reply raises "anthropic.<StatusError>" with the whole error body, a
// timeout while sending "anthropic.APITimeoutError", any other transport failure while sending
// "anthropic.APIConnectionError" (the transport error as cause). `max_retries` is honoured with
// the SDK's policy (connection failures, 408, 409, 429, 5xx, `x-should-retry`; back-off 0.5 s
// doubling to 8 s with jitter, or the server's retry-after up to 60 s); the invoker passes 0, so
// its own retry is the only one.
//
// Executors: an AsyncAnthropic is not bound to any executor. Unless the caller gives an
// `HttpClient` (which must live on the executor of every call, and which the layer never closes),
// each call makes its own HTTP client on the executor it runs on.
//
// The API key is a `SecretStr`: it is sent only in the `x-api-key` header to the configured base
// URL, and it is blanked out of every error text and attribute the layer builds.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::anthropic {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
using zintra_core::types::SecretStr;

inline constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";
// The one API version every request names.
inline constexpr const char* kApiVersion = "2023-06-01";
// The SDK's default for `max_retries` and its back-off bounds (seconds).
inline constexpr int kDefaultMaxRetries = 2;
inline constexpr double kInitialRetryDelay = 0.5;
inline constexpr double kMaxRetryDelay = 8.0;
// The official TypeScript SDK waits through a Node timer, which never fires sooner than 1 ms: its
// shortest wait between attempts, whatever positive retry-after a server sends.
inline constexpr double kMinRetryDelay = 0.001;
// The body cap of downloads (file content, batch results) instead of the transport's 256 MiB.
inline constexpr std::size_t kDefaultMaxDownloadBytes = provider::kDefaultMaxDownloadBytes;
// The beta names the resources add to the caller's.
inline constexpr const char* kMessageBatchesBeta = "message-batches-2024-09-24";
inline constexpr const char* kFilesBeta = "files-api-2025-04-14";
inline constexpr const char* kSkillsBeta = "skills-2025-10-02";

struct ClientOptions {
  // Else ANTHROPIC_API_KEY; with none at all every request raises the SDK's TypeError.
  std::optional<SecretStr> api_key;
  std::optional<std::string> base_url;  // else ANTHROPIC_BASE_URL, else kDefaultBaseUrl
  // Seconds; each of the transport's four waits (connect, read, write, pool). Unset: no timeout.
  std::optional<double> timeout = 600.0;
  // Further attempts after a retryable failure (see above); 0 never retries.
  int max_retries = kDefaultMaxRetries;
  std::vector<std::pair<std::string, std::string>> default_headers;
  // A caller-owned HTTP client shared by every call; never closed by the layer.
  std::shared_ptr<transport::HttpClient> http_client;
  // Settings of the HTTP clients the layer makes itself (TLS trust, proxies, address guard).
  transport::ClientOptions transport;
  // Test seam: the wait between two attempts (seconds); unset, a timer.
  std::function<Task<void>(double)> retry_sleep;
  std::size_t max_download_bytes = kDefaultMaxDownloadBytes;
};

// A file to upload: name, content and content type (the SDK's (filename, content, mime) triple).
struct FileUpload {
  std::string filename;
  std::string data;
  std::string content_type = "application/octet-stream";
};

// The events of a streamed Messages call, accumulated as the SDK's MessageStream does: every raw
// event is handed on as the service wrote it, except that a "content_block_stop" carries the
// complete block under "content_block" (text with its citations, thinking with its signature,
// tool input parsed once from its joined fragments, an empty text giving {}) and "message_stop"
// the complete message under "message" (final usage and stop reason). "ping" and unknown event
// names are skipped; an `event: error` raises the SDK's status error for the body it carries
// (status 200: "anthropic.APIStatusError", whose body's error type the strategies read). A body
// that ends cleanly before "message_stop" raises "anthropic.APIConnectionError": a cut reply is
// never taken for a whole one. Read it on the executor of the call that opened it.
class MessageStream : public transport::AsyncStream<Json> {
 public:
  // One event as `next_item` hands it over: a text or thinking delta as its text alone (the
  // nearly every event of a stream, so it is not built as JSON), any other event as its JSON.
  struct Item {
    enum class Kind { event, text_delta, thinking_delta };
    Kind kind = Kind::event;
    Json event;        // Kind::event: the event as next() gives it
    std::string text;  // the deltas: their text
  };

  struct State;
  explicit MessageStream(std::unique_ptr<State> state);
  ~MessageStream() override;
  // A stream over bytes from elsewhere (a replay, a benchmark): the same reading, accumulation and
  // errors as a call's, with a 200 head that names no request. A body that is no event stream is
  // read on to its end (or 4 MiB) for the error: a source that is no HTTP reply has no wait to
  // bound, as nothing there trickles in.
  static std::unique_ptr<MessageStream> from_body(std::unique_ptr<transport::AsyncStream<std::string>> body);
  Task<std::optional<Json>> next() override;
  // The same events, deltas as text; nullopt at the end.
  Task<std::optional<Item>> next_item();
  // The next item if the bytes read so far complete one, without waiting; nullopt when the next
  // needs a read of the body (or the stream has ended): then next_item(). A loop that tries first
  // awaits once per read of the body, not once per event.
  std::optional<Item> try_next_item();
  // The response head: status and headers ("request-id", ...).
  const transport::Headers& headers() const noexcept;
  // The message as accumulated so far: null before "message_start", and again once
  // "message_stop" has handed the whole message out in its "message".
  const Json& current_message() const noexcept;

 private:
  // The item of one event, nullopt for an event that carries none; raises for an error event.
  std::optional<Item> item_of(const transport::SseEventView& event);

  std::unique_ptr<State> state_;
};

// The accumulation of MessageStream, on its own: feed raw events in order, read the snapshot.
// Exposed for tests and for callers that hold the raw events.
class MessageAccumulator {
 public:
  // Applies one raw event (by its "type"); returns the event as MessageStream hands it on. A
  // delta or stop whose index names no started block (out of order, or no index at all) raises
  // anthropic.APIResponseValidationError, as does a "message_start" while a message is open (a
  // second message spliced into the first).
  Json apply(Json event);
  // Applies a text or thinking delta to the block at `index`, as apply() does for the event that
  // carries it (and refuses it as apply() does).
  void apply_delta(std::int64_t index, bool thinking, const std::string& text);
  // Null again after "message_stop", whose event carries the message away.
  const Json& message() const noexcept { return message_; }
  bool stopped() const noexcept { return stopped_; }

 private:
  Json message_ = nullptr;
  std::vector<std::string> json_buffers_;  // per content index: the tool input's fragments
  bool stopped_ = false;
  bool open_ = false;  // between a "message_start" and its "message_stop"
  // The text the last delta went to, for the deltas after it into the same block: valid until
  // apply() (the only change of the message besides the deltas' appends) clears it. A copied or
  // moved accumulator starts without one.
  struct DeltaTarget {
    std::string* text = nullptr;
    std::int64_t index = -1;
    bool thinking = false;
    DeltaTarget() = default;
    DeltaTarget(const DeltaTarget&) noexcept {}
    DeltaTarget& operator=(const DeltaTarget&) noexcept {
      text = nullptr;
      return *this;
    }
  };
  DeltaTarget delta_target_;
};

class AsyncAnthropic;

// The items of a listing across its pages, as the SDK's asynchronous iteration gives them: each
// further page is asked for with "page" = the previous page's "next_page". Stops at a page without
// "next_page", at one that says "has_more": false, and at a token already used, so a server that
// repeats a page cannot make it loop. The client must outlive it.
class PagedItems : public provider::Pager {
 public:
  PagedItems(AsyncAnthropic& client, std::string path, Kwargs params, std::vector<std::string> extra_betas);
};

// The results of a message batch: one JSON value per line of the results file, read as it
// arrives ({"custom_id", "result": {"type", "message" | "error"}}). Keeps the connection that
// reads it: read it on the executor of the call that opened it.
class BatchResultsStream : public provider::JsonLinesReader {
 public:
  using provider::JsonLinesReader::JsonLinesReader;
};

// /v1/messages/batches: beta "message-batches-2024-09-24".
class BetaMessageBatches {
 public:
  explicit BetaMessageBatches(AsyncAnthropic& client) : client_(client) {}
  // POST; "requests" and the other parameters come as keyword arguments. The batch object.
  Task<Json> create(Kwargs params);
  // GET {id}: the batch object ("processing_status", "results_url", ...).
  Task<Json> retrieve(std::string batch_id, Kwargs params = {});
  // GET: the first page ({"data", "has_more", "first_id", "last_id"}); "limit", "after_id" and
  // "before_id" go into the query.
  Task<Json> list(Kwargs params = {});
  // POST {id}/cancel: the batch object.
  Task<Json> cancel(std::string batch_id, Kwargs params = {});
  // The batch's results: retrieves the batch, then reads its "results_url" as JSON lines. The
  // results URL is used only on the origin of the base URL, where the key may go; any other
  // origin gives way to the batch's results path on the base URL. A batch without a results URL
  // (not ended yet) raises "anthropic.AnthropicError".
  Task<std::unique_ptr<BatchResultsStream>> results(std::string batch_id, Kwargs params = {});

 private:
  AsyncAnthropic& client_;
};

class BetaMessages {
 public:
  explicit BetaMessages(AsyncAnthropic& client) : client_(client), batches_(client) {}
  // client.beta.messages.batches
  BetaMessageBatches& batches() noexcept { return batches_; }
  // POST /v1/messages; the Message object.
  Task<Json> create(Json model, Json messages, Kwargs params = {});
  // The same call, its reply's body as the server sent it (for a caller that reads only part of it).
  // `params` is read before this returns: the task does not refer to it.
  Task<std::string> create_text(Json model, Json messages, const Kwargs& params = {});
  // The same call with "stream": true; its accumulated events.
  Task<std::unique_ptr<MessageStream>> stream(Json model, Json messages, Kwargs params = {});
  // POST /v1/messages/count_tokens; {"input_tokens": N}. The SDK's
  // "token-counting-2024-11-01" beta is appended to the call's betas.
  Task<Json> count_tokens(Json model, Json messages, Kwargs params = {});

 private:
  AsyncAnthropic& client_;
  BetaMessageBatches batches_;
};

// /v1/files: beta "files-api-2025-04-14".
class BetaFiles {
 public:
  explicit BetaFiles(AsyncAnthropic& client) : client_(client) {}
  // POST multipart ("file"): the file's metadata {"id", "filename", "mime_type", "size_bytes", ...}.
  Task<Json> upload(FileUpload file, Kwargs params = {});
  // GET, every page.
  std::unique_ptr<PagedItems> list(Kwargs params = {});
  // GET {id}: the file's metadata.
  Task<Json> retrieve_metadata(std::string file_id, Kwargs params = {});
  // GET {id}/content: the raw bytes, up to ClientOptions::max_download_bytes.
  Task<std::string> download(std::string file_id, Kwargs params = {});
  // DELETE {id}: {"id", "type": "file_deleted"}.
  Task<Json> del(std::string file_id, Kwargs params = {});

 private:
  AsyncAnthropic& client_;
};

// /v1/skills/{skill_id}/versions: beta "skills-2025-10-02".
class BetaSkillVersions {
 public:
  explicit BetaSkillVersions(AsyncAnthropic& client) : client_(client) {}
  // GET: one page ({"data", "has_more", "next_page"}); "page" and "limit" go into the query.
  Task<Json> list(std::string skill_id, Kwargs params = {});
  // POST multipart ("files[]" per file, the other parameters as form fields): the version object.
  Task<Json> create(std::string skill_id, std::vector<FileUpload> files, Kwargs params = {});
  // GET {version}: the version object {"skill_id", "version", "name", "description", "directory", ...}.
  Task<Json> retrieve(std::string version, std::string skill_id, Kwargs params = {});
  // DELETE {version}.
  Task<Json> del(std::string version, std::string skill_id, Kwargs params = {});

 private:
  AsyncAnthropic& client_;
};

// /v1/skills: beta "skills-2025-10-02".
class BetaSkills {
 public:
  explicit BetaSkills(AsyncAnthropic& client) : client_(client), versions_(client) {}
  // POST multipart ("files[]" per file, "display_title" and the other parameters as form fields):
  // the skill object {"id", "source", "latest_version", "display_title", ...}.
  Task<Json> create(std::vector<FileUpload> files, Kwargs params = {});
  // GET: one page ({"data", "has_more", "next_page"}); "page", "limit" and "source" go into the query.
  Task<Json> list(Kwargs params = {});
  Task<Json> retrieve(std::string skill_id, Kwargs params = {});
  // DELETE {id}: {"id", "type": "skill_deleted"}.
  Task<Json> del(std::string skill_id, Kwargs params = {});
  BetaSkillVersions& versions() noexcept { return versions_; }

 private:
  AsyncAnthropic& client_;
  BetaSkillVersions versions_;
};

class Beta {
 public:
  explicit Beta(AsyncAnthropic& client) : messages_(client), files_(client), skills_(client) {}
  BetaMessages& messages() noexcept { return messages_; }
  BetaFiles& files() noexcept { return files_; }
  BetaSkills& skills() noexcept { return skills_; }

 private:
  BetaMessages messages_;
  BetaFiles files_;
  BetaSkills skills_;
};

class Models {
 public:
  explicit Models(AsyncAnthropic& client) : client_(client) {}
  // GET /v1/models/{model_id}: {"id", "max_input_tokens", "max_tokens", "capabilities", ...}.
  Task<Json> retrieve(std::string model_id, Kwargs params = {});

 private:
  AsyncAnthropic& client_;
};

// What one call sends; built by the resources, sent by `AsyncAnthropic::send`.
using ApiRequest = provider::ApiRequest;

class AsyncAnthropic {
 public:
  explicit AsyncAnthropic(ClientOptions options = {});
  // Keyword construction: api_key, base_url, timeout, max_retries, default_headers, http_client
  // (a shared_ptr<HttpClient> handle). Any other key raises TypeError
  // "AsyncAnthropic.__init__() got an unexpected keyword argument 'x'".
  static std::unique_ptr<AsyncAnthropic> from_kwargs(const Kwargs& kwargs);
  AsyncAnthropic(const AsyncAnthropic&) = delete;
  AsyncAnthropic& operator=(const AsyncAnthropic&) = delete;

  Beta& beta() noexcept { return beta_; }
  Models& models() noexcept { return models_; }

  const std::string& base_url() const noexcept { return core_.base_url(); }
  const ClientOptions& options() const noexcept { return options_; }
  // Marks the client closed: later calls raise httpx's RuntimeError "Cannot send a request, as the
  // client has been closed.", so the client lifecycle rebuilds it.
  Task<void> close();
  bool is_closed() const noexcept { return core_.is_closed(); }

  // Sends one call (with the SDK's retries) and reads the whole reply; a 4xx/5xx reply raises its
  // status error. `extra_betas` are added after the call's "betas" (the resource's own beta).
  Task<transport::Response> send(ApiRequest request, std::vector<std::string> extra_betas = {});
  // The same, the reply's JSON.
  Task<Json> send_json(ApiRequest request, std::vector<std::string> extra_betas = {});
  // Sends one call and returns its accumulated event stream (the status checked first).
  Task<std::unique_ptr<MessageStream>> send_stream(ApiRequest request);
  // Sends one call and returns its body to be read piece by piece (the status checked first),
  // with the HTTP client that carries it.
  using OpenBody = provider::OpenedBody;
  Task<OpenBody> send_body_stream(ApiRequest request, std::vector<std::string> extra_betas = {});
  // The shared request path the calls take.
  provider::ClientCore& core() noexcept { return core_; }

 private:
  ClientOptions options_;
  provider::ClientCore core_;
  Beta beta_{*this};
  Models models_{*this};
};

}  // namespace zintra_clients::anthropic
