#pragma once
// Our OpenAI client layer: the calls the OpenAI invokers, their operation namespaces and Azure
// make of the OpenAI API (Responses, input-token counts, Chat Completions, Embeddings, Files, Batches, Vector
// Stores, Decisions, and the generic JSON `get`/`post` of OpenAI-compatible endpoints), with the Python SDK's
// names, keyword arguments, errors and texts.
//
//   AsyncOpenAI client({.api_key = SecretStr("sk-..."), .base_url = "https://api.openai.com/v1"});
//   Json response = co_await client.responses().create("gpt-4.1", input, {{"tools", tools}});
//   auto events = co_await client.responses().create_stream("gpt-4.1", input, config);
//   while (auto event = co_await events->next()) ...   // each event's JSON, "type" first
//
// Request parameters are keyword arguments (`Kwargs`) as in the Python SDK. The call options are
// peeled off them before the body is built: "extra_headers" and "extra_query" (mappings),
// "extra_body" (merged over the body), "timeout" (seconds, null for none).
//
// Failures are the provider error shape of zintra_clients/errors/provider_errors.hpp: a status
// reply raises "openai.<StatusError>" (see errors.hpp), a timeout while sending
// "openai.APITimeoutError", any other transport failure while sending "openai.APIConnectionError"
// (the transport error as cause). A stream that breaks off after its head raises the transport's
// own error, as the Python SDK lets httpx's through. The layer makes one attempt per call: retries
// are the invoker's.
//
// Executors: an AsyncOpenAI is not bound to any executor. Unless the caller gives an `HttpClient`
// (which must then live on the executor of every call, and which the layer never closes), each call
// makes its own HTTP client on the executor it runs on, so a retained AsyncOpenAI serves calls
// made from different io_contexts (`syncify`, tests) safely.
//
// The API key is a `SecretStr`: it is sent only in the Authorization header to the configured
// base URL, and it is blanked out of every error text and attribute the layer builds.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::openai {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
using zintra_core::types::SecretStr;

inline constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";
// The cap on a downloaded file's content (file content, batch results), above the transport's
// default body cap: batch output files are often hundreds of megabytes.
inline constexpr std::size_t kDefaultMaxDownloadBytes = provider::kDefaultMaxDownloadBytes;

struct ClientOptions {
  // Else OPENAI_API_KEY; none at all raises "openai.OpenAIError" at construction.
  std::optional<SecretStr> api_key;
  std::optional<std::string> organization;  // else OPENAI_ORG_ID
  std::optional<std::string> project;       // else OPENAI_PROJECT_ID
  std::optional<std::string> base_url;      // else OPENAI_BASE_URL, else kDefaultBaseUrl
  // Seconds; each of the transport's four waits (connect, read, write, pool). Unset: no timeout.
  std::optional<double> timeout = 600.0;
  // Accepted as the SDK's keyword; the layer never retries (see above).
  int max_retries = 2;
  std::vector<std::pair<std::string, std::string>> default_headers;
  std::vector<std::pair<std::string, std::string>> default_query;
  // False: no "Authorization: Bearer <api_key>" (a gateway that takes its key in a header of its
  // own); the key is still blanked out of errors.
  bool bearer_auth = true;
  // Further credentials the default headers carry, blanked out of every error as the key is.
  std::vector<SecretStr> header_secrets;
  // A caller-owned HTTP client shared by every call; never closed by the layer. Its own options
  // apply (timeouts per request still come from here, the body cap is its own).
  std::shared_ptr<transport::HttpClient> http_client;
  // Settings of the HTTP clients the layer makes itself (TLS trust, proxies, address guard).
  transport::ClientOptions transport;
  std::size_t max_download_bytes = kDefaultMaxDownloadBytes;
};

// A file to upload: name, content and content type (the SDK's (filename, bytes, mime) triple).
struct FileUpload {
  std::string filename;
  std::string data;
  std::string content_type = "application/octet-stream";
};

// The events of a streamed Responses call (SSE "data" parsed as JSON). Ends at the end of the body
// or at "[DONE]". Read it on the executor of the call that opened it: its connection lives there. Data with a truthy top-level "error" raises "openai.APIError"; data that is not
// JSON raises JSONDecodeError (a ValueError).
class ResponseEventStream : public transport::AsyncStream<Json> {
 public:
  struct State;
  explicit ResponseEventStream(std::unique_ptr<State> state);
  ~ResponseEventStream() override;
  Task<std::optional<Json>> next() override;
  // The next event's data as sent, not parsed (events without data skipped); nullopt at the end.
  // For readers that take the few fields of the frequent events themselves and hand every other
  // event to parse_data(): next() is next_data() then parse_data().
  Task<std::optional<std::string>> next_data();
  // The same without a copy: views of the next event's data, valid until the next read of this
  // stream. `try_next_data_view` takes an event that an earlier read has already brought, without
  // waiting (nullopt: the next one needs a read, or the stream has ended); `next_data_view`
  // waits (nullopt at the end). A loop that tries first awaits once per read of the body, not
  // once per event.
  std::optional<std::string_view> try_next_data_view();
  Task<std::optional<std::string_view>> next_data_view();
  // One event's data read as next() reads it: JSONDecodeError for data that is not JSON,
  // "openai.APIError" (the stream ends) for a truthy top-level "error".
  Json parse_data(std::string_view data);
  // The same for data that may repeat a long text the reader already holds (the whole text of a
  // delta, repeated by the completed response): the first string that reads as exactly `known`
  // takes it by move (see zintra_core::text::json_loads), not decoded a second time.
  Json parse_data(std::string_view data, std::string& known);
  // The response head: status and headers ("x-request-id", ...).
  const transport::Headers& headers() const noexcept;
  // True once "[DONE]" has been read: a stream that ended without it was cut short (or comes from
  // a server that does not send it).
  bool saw_done() const noexcept;
  // Raises the error of a stream whose body ended cleanly before `terminator` ("its
  // response.completed event"): "openai.APIConnectionError" naming the terminator, the events
  // read and the request.
  [[noreturn]] void raise_cut_short(std::string_view terminator) const;
  // Makes an SSE event named "error" raise "openai.APIError" from its data (the data's "error"
  // mapping, else the data itself), as the SDKs raise it, instead of handing it on as an item.
  // Chat-completion streams ask for this; the Responses stream hands its "error" event on.
  void raise_error_events() noexcept;

 private:
  bool accept(const transport::SseEventView& event);

  std::unique_ptr<State> state_;
};

// One page of a cursor-paged list: {"object": "list", "data": [...], "has_more": ..., ...}.
struct Page {
  Json body;
  const Json& data() const;
  bool has_more() const;
};

class AsyncOpenAI;
class AsyncRealtime;  // realtime.hpp

// The items of a cursor-paged list across its pages. Stops when a page says there is no more,
// when a page is empty, or when the cursor (the last item's "id") does not advance, so a server
// that repeats a page cannot make it loop. The client must outlive it.
class CursorPager : public provider::Pager {
 public:
  CursorPager(AsyncOpenAI& client, std::string path, Kwargs params, transport::Headers fixed_headers);
};

class InputTokens {
 public:
  explicit InputTokens(AsyncOpenAI& client) : client_(client) {}
  // POST /responses/input_tokens; {"object": "response.input_tokens", "input_tokens": N}.
  Task<Json> count(Json model, Json input, Kwargs params = {});

 private:
  AsyncOpenAI& client_;
};

class Responses {
 public:
  explicit Responses(AsyncOpenAI& client) : client_(client), input_tokens_(client) {}
  // POST /responses with "stream": false; the Response object.
  Task<Json> create(Json model, Json input, Kwargs params = {});
  // The same call, the reply handed back whole, for a caller that reads only some of its body
  // where it lies: no coroutine of its own between the caller and the client's send. The call's
  // secrets (the key, the tools' authorizations) come with it, known while it lives, so that a
  // failed response repeating one is read into an error without it.
  Task<provider::WholeReply> create_reply(Json model, Json input, Kwargs params = {});
  // create_reply() of an input given as its compact JSON text (what `dump()` writes), which goes
  // into the body as it is.
  Task<provider::WholeReply> create_reply_text(Json model, std::string input, Kwargs params = {});
  // POST /responses with "stream": true; its events.
  Task<std::unique_ptr<ResponseEventStream>> create_stream(Json model, Json input, Kwargs params = {});
  InputTokens& input_tokens() noexcept { return input_tokens_; }

 private:
  AsyncOpenAI& client_;
  InputTokens input_tokens_;
};

class ChatCompletions {
 public:
  explicit ChatCompletions(AsyncOpenAI& client) : client_(client) {}
  // POST /chat/completions with "stream": false; the ChatCompletion object. Without a model the
  // body has no "model" member (a gateway that routes by its own configuration picks the model).
  Task<Json> create(std::optional<Json> model, Json messages, Kwargs params = {});
  // The same call, its reply's body as the server sent it (for a caller that reads only part of it).
  Task<std::string> create_text(std::optional<Json> model, Json messages, Kwargs params = {});
  // POST /chat/completions with "stream": true; its chunks. An SSE "error" event raises.
  Task<std::unique_ptr<ResponseEventStream>> create_stream(std::optional<Json> model, Json messages, Kwargs params = {});

 private:
  AsyncOpenAI& client_;
};

class Chat {
 public:
  explicit Chat(AsyncOpenAI& client) : completions_(client) {}
  ChatCompletions& completions() noexcept { return completions_; }

 private:
  ChatCompletions completions_;
};

class Embeddings {
 public:
  explicit Embeddings(AsyncOpenAI& client) : client_(client) {}
  // POST /embeddings with {"input", "model", ...params}. Without an "encoding_format" the call
  // asks for "base64" (the SDK's default, a quarter of the text) and hands back numbers, as the
  // SDK does; an "encoding_format" of "base64" given by the caller is decoded as well, so
  // `data[i].embedding` is always a list of numbers unless the caller asked for another format.
  // A parameter named "input" or "model" raises TypeError "AsyncEmbeddings.create() got multiple
  // values for keyword argument 'input'" before anything is sent.
  Task<Json> create(Json input, Json model, Kwargs params = {});

  // create() for a reader of the vectors themselves (an embedder): the same request, checks and
  // errors, but each base64 `data[i].embedding` comes back as the float32 bytes it stands for (a
  // binary value, a whole number of values long; float32_values() widens it), never as a list of
  // JSON numbers. Each is decoded as the reply is read, so its text is never copied out of the
  // reply and a large batch is held once as bytes, not as text, bytes and numbers.
  Task<Json> create_packed(Json input, Json model, Kwargs params = {});

  // create_packed() for a reader that wants the numbers: where the reply is small, each base64
  // `data[i].embedding` that decodes to a whole number of float32 values is widened as the reply
  // is read into `vectors` (no bytes in between) and stands in `reply` as an empty binary value
  // whose subtype is its position there. Anything else (a large reply, whose bytes are half the
  // memory of its numbers; a text that does not decode) comes as create_packed() gives it.
  struct WidenedVector {
    std::vector<double> values;
    bool finite = true;  // no value is NaN or infinite
  };
  struct Widened {
    Json reply;
    std::vector<WidenedVector> vectors;
  };
  Task<Widened> create_widened(Json input, Json model, Kwargs params = {});

  // create_widened() for a reader of the vectors alone (an embedder). A reply of up to a few
  // megabytes (some hundreds of vectors) in the plain shape the service sends (an object with one "data" list of objects, each with one base64
  // "embedding" of whole float32 values, none of them NaN or infinite, and either each an "index"
  // that is its position in the list or none an index at all) comes as the vectors alone, in list
  // order: each decoded where it lies in the reply's text, the other members checked as JSON and
  // passed over, no JSON value made of any of it (`plain` true). Any other reply comes as
  // create_widened() gives it, in `widened`, with the errors it raises.
  struct Vectors {
    bool plain = false;
    std::vector<std::vector<double>> values;
    Widened widened;
  };
  Task<Vectors> create_vectors(Json input, Json model, Kwargs params = {});

  // The little-endian float32 values of a packed embedding, each widened to double (exactly).
  static std::vector<double> float32_values(const Json::binary_t& bytes);

 private:
  AsyncOpenAI& client_;
};

// The Decisions API: typed questions about one input, answered in one request.
class Decisions {
 public:
  explicit Decisions(AsyncOpenAI& client) : client_(client) {}
  // POST /decisions: {"model", "input", "questions", then `params`}; the Decision object. A param
  // named model, input or questions raises TypeError before anything is sent.
  Task<Json> create(Json model, Json input, Json questions, Kwargs params = {});

 private:
  AsyncOpenAI& client_;
};

class Files {
 public:
  explicit Files(AsyncOpenAI& client) : client_(client) {}
  // POST /files (multipart: "file", "purpose"); only the call options besides (no extra_body).
  Task<Json> create(FileUpload file, std::string purpose, Kwargs params = {});
  // GET /files, every page.
  std::unique_ptr<CursorPager> list(Kwargs params = {});
  Task<Json> retrieve(std::string file_id, Kwargs params = {});
  // GET /files/{id}/content: the raw bytes, up to ClientOptions::max_download_bytes.
  Task<std::string> content(std::string file_id, Kwargs params = {});
  // The same content read line by line as it arrives (a batch's results file), under the same
  // cap. Keeps the connection that reads it: read it on the executor of the call that opened it.
  Task<std::unique_ptr<provider::JsonLinesReader>> content_lines(std::string file_id, Kwargs params = {});
  Task<Json> del(std::string file_id, Kwargs params = {});

 private:
  AsyncOpenAI& client_;
};

class Batches {
 public:
  explicit Batches(AsyncOpenAI& client) : client_(client) {}
  Task<Json> create(std::string input_file_id, std::string endpoint, std::string completion_window,
                    Kwargs params = {});
  Task<Json> retrieve(std::string batch_id, Kwargs params = {});
  // GET /batches: the first page only.
  Task<Page> list(Kwargs params = {});
  Task<Json> cancel(std::string batch_id, Kwargs params = {});

 private:
  AsyncOpenAI& client_;
};

class VectorStoreFiles {
 public:
  explicit VectorStoreFiles(AsyncOpenAI& client) : client_(client) {}
  Task<Json> create(std::string vector_store_id, std::string file_id, Kwargs params = {});
  Task<Json> retrieve(std::string vector_store_id, std::string file_id, Kwargs params = {});

 private:
  AsyncOpenAI& client_;
};

class VectorStores {
 public:
  explicit VectorStores(AsyncOpenAI& client) : client_(client), files_(client) {}
  // POST /vector_stores with the caller's parameters as they are.
  Task<Json> create(Kwargs params = {});
  // GET /vector_stores: the first page only.
  Task<Page> list(Kwargs params = {});
  Task<Json> del(std::string vector_store_id, Kwargs params = {});
  VectorStoreFiles& files() noexcept { return files_; }

 private:
  AsyncOpenAI& client_;
  VectorStoreFiles files_;
};

// What one call sends; built by the resources, sent by `AsyncOpenAI::send`.
using ApiRequest = provider::ApiRequest;

class AsyncOpenAI {
 public:
  explicit AsyncOpenAI(ClientOptions options = {});
  // Keyword construction: api_key, organization, project, base_url, timeout, max_retries,
  // default_headers, default_query, http_client (a shared_ptr<HttpClient> handle). Any other key
  // raises TypeError "AsyncOpenAI.__init__() got an unexpected keyword argument 'x'".
  static std::unique_ptr<AsyncOpenAI> from_kwargs(const Kwargs& kwargs);
  AsyncOpenAI(const AsyncOpenAI&) = delete;
  AsyncOpenAI& operator=(const AsyncOpenAI&) = delete;

  Responses& responses() noexcept { return responses_; }
  Chat& chat() noexcept { return chat_; }
  Embeddings& embeddings() noexcept { return embeddings_; }
  Files& files() noexcept { return files_; }
  Batches& batches() noexcept { return batches_; }
  VectorStores& vector_stores() noexcept { return vector_stores_; }
  Decisions& decisions() noexcept { return decisions_; }
  // The Realtime API's websocket connections (include zintra_clients/openai/realtime.hpp).
  AsyncRealtime realtime() noexcept;

  const std::string& base_url() const noexcept { return core_.base_url(); }
  const ClientOptions& options() const noexcept { return options_; }
  // Marks the client closed: later calls raise RuntimeError "Cannot send a request, as the client
  // has been closed." (httpx's), so the client lifecycle rebuilds it. There is nothing else to
  // release: the layer's HTTP clients live per call and a caller's is never closed.
  Task<void> close();
  bool is_closed() const noexcept { return core_.is_closed(); }

  // The SDK's generic JSON calls on a path below the base URL ("/batches", "batches/b1"): the
  // keyword arguments of `get` go into the query, `body` is the JSON body of `post` (call options
  // are peeled off `params` as for every call). The decoded JSON reply.
  Task<Json> get(std::string path, Kwargs params = {});
  Task<Json> post(std::string path, Json body, Kwargs params = {});

  // Sends one call and reads the whole reply; a 4xx/5xx reply raises its status error.
  Task<transport::Response> send(ApiRequest request);
  // Sends one call and returns its event stream (the status checked first).
  Task<std::unique_ptr<ResponseEventStream>> send_stream(ApiRequest request);
  const transport::Headers& fixed_headers() const noexcept { return fixed_headers_; }
  // The shared request path the calls take.
  provider::ClientCore& core() noexcept { return core_; }

 private:
  ClientOptions options_;
  // The head fields every call starts from (Accept, Authorization, organization, project, the
  // default headers), made once.
  transport::Headers fixed_headers_;
  provider::ClientCore core_;
  Responses responses_{*this};
  Chat chat_{*this};
  Embeddings embeddings_{*this};
  Files files_{*this};
  Batches batches_{*this};
  VectorStores vector_stores_{*this};
  Decisions decisions_{*this};
};

}  // namespace zintra_clients::openai
