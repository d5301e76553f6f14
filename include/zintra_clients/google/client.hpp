#pragma once
// Our Google Gen AI client layer: the calls the Google invokers make of the Gemini API and of Vertex
// AI (generate content, its event stream, token counting, model information, embeddings), with the Python
// SDK's (`google.genai`) names, keyword arguments, errors and texts.
//
//   Client client({.api_key = SecretStr("AIza...")});
//   Json reply = co_await client.aio().models().generate_content("gemini-2.5-flash", contents, config);
//   auto chunks = co_await client.aio().models().generate_content_stream("gemini-2.5-flash", contents, config);
//   while (auto chunk = co_await chunks->next()) ...   // each chunk: a GenerateContentResponse
//
// Contents are sent as the REST API writes them ({"role": "user", "parts": [{"text": "Hi"}]});
// replies come back as the service wrote them (camelCase). The request configuration is the Python
// SDK's snake_case record (`GenerateContentConfig`), given as keyword arguments and encoded by
// `encode_generate_content_config` (config.hpp).
//
// Modes:
// - Gemini API: the key (option, else GOOGLE_API_KEY, else GEMINI_API_KEY) goes only into the
//   "x-goog-api-key" header of requests to the configured base URL, never into a query.
// - Vertex AI (`vertexai`, else GOOGLE_GENAI_USE_VERTEXAI): service-account credentials sign a JWT
//   that is exchanged at their token URI for an access token, sent as "Authorization: Bearer".
//   The token is kept until shortly before it expires; concurrent callers that find it missing or
//   expiring wait for one refresh. Requests go to the regional host of `location`
//   (https://{location}-aiplatform.googleapis.com/, the global host for "global") below
//   projects/{project}/locations/{location}/.
//
// Base URLs: `http_options.base_url`, else GOOGLE_GEMINI_BASE_URL or GOOGLE_VERTEX_BASE_URL (the
// SDK's overrides; tests point them at the loopback fake), else Google's hosts.
//
// Failures are the provider error shape (zintra_clients/errors/provider_errors.hpp, namespace
// `google`): a 4xx reply raises "google.genai.errors.ClientError", a 5xx "ServerError", any other
// failed status "APIError", with `code`, `status`, `message`, `details` and `response`; an error
// object inside a streamed chunk raises the same classes. A refused token exchange raises
// "google.auth.exceptions.RefreshError" with `response`. Transport failures pass unchanged, as
// httpx's do through the Python SDK. Neither the key, the assertion nor the token appears in any
// error text or attribute. The layer never retries: retries are the invoker's.
//
// Files, batches and file-search stores (`client.aio().files()`, `batches()`,
// `file_search_stores()`, `operations()`) exist only on the Gemini API: on Vertex AI each call
// raises ValueError "This method is only supported in the Gemini Developer client." before any
// request. Uploads speak the resumable protocol: a start request to {base}/upload/{version}/...
// answered with an upload URL, then the bytes in chunks of `upload_chunk_size`, the last one
// finalizing. The upload URL comes from the server and the key goes with it, so it is used only
// on the configured base URL's origin (its scheme, host and port replace the URL's own).
// Resource names are checked segment by segment: the collection's prefix ("files/",
// "fileSearchStores/", "batches/") is added to a bare id, and an empty, "." or ".." segment, or
// a name of another collection, raises ValueError before anything is sent. Listings follow
// "nextPageToken" through every page and stop when a page repeats its token.
//
// Executors: a Client is not bound to an executor. Unless the caller gives an `HttpClient`, each
// call makes its own HTTP client on the executor it runs on; a stream keeps its own and must be
// read on the executor of the call that opened it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_clients/google/credentials.hpp"
#include "zintra_clients/google/live.hpp"
#include "zintra_clients/google/token_source.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::google {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
using zintra_core::types::SecretStr;

inline constexpr const char* kGeminiBaseUrl = "https://generativelanguage.googleapis.com/";
inline constexpr const char* kGeminiApiVersion = "v1beta";
inline constexpr const char* kVertexApiVersion = "v1beta1";
// The scope Vertex AI tokens are asked for.
inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// Bytes per request of a resumable upload (the SDK's chunk size).
inline constexpr std::size_t kUploadChunkSize = 8 * 1024 * 1024;
// The refusal of the Gemini-API-only services on Vertex AI.
inline constexpr const char* kGeminiOnlyMessage = "This method is only supported in the Gemini Developer client.";

// The SDK's `HttpOptions`: where requests go and how long each may take.
struct HttpOptions {
  std::optional<std::string> base_url;
  std::optional<std::string> api_version;
  // Milliseconds for each of the transport's waits, also sent as "X-Server-Timeout" (seconds,
  // rounded up). Unset or 0: no timeout.
  std::optional<double> timeout;
  std::vector<std::pair<std::string, std::string>> headers;

  // From the SDK's mapping form ("base_url", "api_version", "timeout", "headers"; camelCase
  // accepted). ValidationError for another key or a value of the wrong type.
  static HttpOptions from_json(const Json& value);
};

struct ClientOptions {
  // Gemini API key; else GOOGLE_API_KEY, else GEMINI_API_KEY.
  std::optional<SecretStr> api_key;
  // Vertex AI; else GOOGLE_GENAI_USE_VERTEXAI ("true" or "1").
  std::optional<bool> vertexai;
  // Vertex AI service-account credentials (no built-in or ambient credentials are looked for).
  std::shared_ptr<const ServiceAccountSigner> credentials;
  // Where Vertex AI access tokens come from; else a token source of the client's own over
  // `credentials`. Clients that share one (the connections of one realtime session) share its
  // kept token, as google-auth's credentials object keeps it for every client made from it.
  std::shared_ptr<ServiceAccountTokenSource> token_source;
  std::optional<std::string> project;   // else GOOGLE_CLOUD_PROJECT
  std::optional<std::string> location;  // else GOOGLE_CLOUD_LOCATION, else "global"
  HttpOptions http_options;
  // A caller-owned HTTP client shared by every call; never closed by the layer.
  std::shared_ptr<transport::HttpClient> http_client;
  // Settings of the HTTP clients the layer makes itself (TLS trust, proxies, address guard).
  transport::ClientOptions transport;
  // Wall clock in seconds since the epoch, for token expiry (tests); the system clock when empty.
  std::function<double()> clock;
  // Bytes per request of a resumable upload (at least 1).
  std::size_t upload_chunk_size = kUploadChunkSize;
};

// The chunks of a streamed generate-content call (SSE "data" parsed as JSON). A chunk holding an
// "error" object raises the status error of its code. Read it on the executor of the call that
// opened it.
class GenerateContentStream : public transport::AsyncStream<Json> {
 public:
  struct State;
  explicit GenerateContentStream(std::unique_ptr<State> state);
  ~GenerateContentStream() override;
  Task<std::optional<Json>> next() override;
  // The next chunk's data as sent, not parsed (keep-alives skipped); nullopt at the end. For
  // readers that take the few fields of the frequent chunks themselves and hand every other chunk
  // to parse_data(): next() is next_data() then parse_data().
  Task<std::optional<std::string>> next_data();
  // The same without a copy: views of the next chunk's data, valid until the next read of this
  // stream. `try_next_data_view` takes a chunk that an earlier read has already brought, without
  // waiting (nullopt: the next one needs a read, or the stream has ended); `next_data_view`
  // waits (nullopt at the end). A loop that tries first awaits once per read of the body.
  std::optional<std::string_view> try_next_data_view();
  Task<std::optional<std::string_view>> next_data_view();
  // One chunk's data read as next() reads it: JSONDecodeError for data that is not JSON, the
  // status error (the stream ends) for an "error" object with an HTTP status as its code.
  Json parse_data(std::string_view data);
  // For a reader that saw no chunk with a finish reason (nor a blocked prompt) before the end:
  // the reply was cut, so this raises the transport's RemoteProtocolError (retryable, as a body
  // that breaks off is; naming what was missing, the chunks read and the request) instead of
  // letting partial text pass for a whole answer.
  [[noreturn]] void raise_incomplete() const;

 private:
  std::unique_ptr<State> state_;
};

class Client;

// `client.aio.models`.
class AsyncModels {
 public:
  explicit AsyncModels(Client& client) : client_(client) {}
  // POST {model}:generateContent; the GenerateContentResponse. The generate-content calls build
  // their request when called (a refused configuration or model name raises then), so `model` and
  // `config` need not outlive the call.
  Task<Json> generate_content(const std::string& model, Json contents, const Kwargs& config = {});
  // The same call, its reply's body as the server sent it (for a caller that reads only part of it).
  Task<std::string> generate_content_text(const std::string& model, Json contents, const Kwargs& config = {});
  // POST {model}:streamGenerateContent?alt=sse; its chunks.
  Task<std::unique_ptr<GenerateContentStream>> generate_content_stream(const std::string& model, Json contents,
                                                                       const Kwargs& config = {});
  // POST {model}:countTokens with the contents; {"totalTokens": N, ...}.
  Task<Json> count_tokens(std::string model, Json contents);
  // GET {model}: the model information ("inputTokenLimit", "outputTokenLimit", ...).
  Task<Json> get(std::string model);
  // The embeddings of `contents`, a list whose every element is one Content of its own: a text
  // ({"role": "user", "parts": [{"text": ...}]}), a part (a one-part Content), a list of texts and
  // parts (one Content holding them), or a Content as the service writes it. Elements are never
  // merged, so the answer holds one embedding per element, in order, on every route:
  // {"embeddings": [{"values": [...]}, ...]}. `config` is the SDK's EmbedContentConfig (config.hpp).
  // Routes, as the SDK picks them:
  // - Gemini API: POST {model}:batchEmbedContents, one request per Content. The Vertex-only
  //   settings (mime_type, auto_truncate, document_ocr, audio_track_extraction) raise ValueError
  //   "<name> parameter is not supported in Gemini API.".
  // - Vertex AI, a model id holding "gemini" or "maas": {model}:embedContent for one Content,
  //   {model}:batchEmbedContents for several (ValueError "The embedContent API for this model only
  //   supports one content at a time." for several on a "maas" model).
  // - Vertex AI, other models: {model}:predict with one instance per text. Contents other than one
  //   text part raise ValueError before anything is sent, since that route embeds texts only and
  //   dropping the others would shift the vectors onto the wrong inputs.
  // An inline part's "data" may be bytes (Json::binary), as the SDK's Part.from_bytes holds them:
  // they are base64-encoded as the body is written, straight into it, so a large attachment is
  // held once as bytes and once as the body. ValueError "contents are required" for an empty list.
  Task<Json> embed_content(std::string model, Json contents, Kwargs config = {});
  // The same for elements the caller keeps (an invoker's formatted batch, reused by its retries):
  // they are read, never copied.
  Task<Json> embed_content(std::string model, std::vector<const Json*> contents, Kwargs config = {});

 private:
  Client& client_;
};

// `client.aio.files` (Gemini API only). File records are the service's ("name": "files/abc",
// "uri", "mimeType", "state": "PROCESSING" | "ACTIVE" | "FAILED", "error", ...).
class AsyncFiles {
 public:
  explicit AsyncFiles(Client& client) : client_(client) {}
  // The resumable upload of `data`; `config` is the SDK's UploadFileConfig (mime_type, required;
  // display_name; name). The file record of the finalizing reply. ValueError "Failed to upload
  // file: Upload status is not finalized." when the server does not finalize.
  Task<Json> upload(std::string data, Kwargs config);
  // GET files/{id}; `name` is "files/abc" or "abc".
  Task<Json> get(std::string name);
  // Every file, page after page (`config`: page_size).
  Task<std::vector<Json>> list(Kwargs config = {});
  // DELETE files/{id}.
  Task<void> delete_(std::string name);

 private:
  Client& client_;
};

// One inlined request of a batch: what a generate-content call of the same contents and
// configuration would send, and the request's metadata (its "key").
struct InlinedRequest {
  Json contents;
  Kwargs config;
  Json metadata;  // null: none
};

// `client.aio.batches` (Gemini API only, inlined requests). Jobs are the service's long-running
// operations ("name": "batches/abc", "metadata": {"state": "BATCH_STATE_...", "output":
// {"inlinedResponses": {"inlinedResponses": [...]}}}, "done", "error").
class AsyncBatches {
 public:
  explicit AsyncBatches(Client& client) : client_(client) {}
  // POST {model}:batchGenerateContent; `config` is the SDK's CreateBatchJobConfig (display_name).
  Task<Json> create(std::string model, std::vector<InlinedRequest> src, Kwargs config = {});
  Task<Json> get(std::string name);
  // Every job, page after page (`config`: page_size).
  Task<std::vector<Json>> list(Kwargs config = {});
  // POST batches/{id}:cancel.
  Task<void> cancel(std::string name);

 private:
  Client& client_;
};

// `client.aio.file_search_stores` (Gemini API only).
class AsyncFileSearchStores {
 public:
  explicit AsyncFileSearchStores(Client& client) : client_(client) {}
  // POST fileSearchStores; `config` is the SDK's CreateFileSearchStoreConfig (display_name,
  // embedding_model).
  Task<Json> create(Kwargs config = {});
  // Every store, page after page (`config`: page_size).
  Task<std::vector<Json>> list(Kwargs config = {});
  // DELETE fileSearchStores/{id}; `config`: force.
  Task<void> delete_(std::string name, Kwargs config = {});
  // The resumable upload of `data` into a store; `config` is the SDK's
  // UploadToFileSearchStoreConfig (mime_type, required; display_name, custom_metadata,
  // chunking_config). The long-running operation of the indexing.
  Task<Json> upload_to_file_search_store(std::string file_search_store_name, std::string data, Kwargs config);

 private:
  Client& client_;
};

// `client.aio.operations`: long-running operations of the file-search stores.
class AsyncOperations {
 public:
  explicit AsyncOperations(Client& client) : client_(client) {}
  // GET {name}; `name` is "fileSearchStores/{store}/operations/{id}" or
  // "fileSearchStores/{store}/upload/operations/{id}".
  Task<Json> get(std::string name);

 private:
  Client& client_;
};

class AsyncClient {
 public:
  explicit AsyncClient(Client& client)
      : models_(client),
        files_(client),
        batches_(client),
        file_search_stores_(client),
        operations_(client),
        live_(client) {}
  AsyncModels& models() noexcept { return models_; }
  AsyncFiles& files() noexcept { return files_; }
  AsyncBatches& batches() noexcept { return batches_; }
  AsyncFileSearchStores& file_search_stores() noexcept { return file_search_stores_; }
  AsyncOperations& operations() noexcept { return operations_; }
  // Gemini Live (live.hpp).
  AsyncLive& live() noexcept { return live_; }

 private:
  AsyncModels models_;
  AsyncFiles files_;
  AsyncBatches batches_;
  AsyncFileSearchStores file_search_stores_;
  AsyncOperations operations_;
  AsyncLive live_;
};

class Client {
 public:
  // The Gemini API without a key raises ValueError ("Missing key inputs argument! ..."); Vertex AI
  // without a project, or without credentials, raises ValueError too.
  explicit Client(ClientOptions options = {});
  // Keyword construction as the SDK's `Client(...)`: vertexai, api_key, credentials (a
  // shared_ptr<const ServiceAccountSigner> handle), project, location, http_options (a mapping or
  // an HttpOptions handle), debug_config (accepted, unused), and http_client (a
  // shared_ptr<HttpClient> handle). Any other key raises TypeError "Client.__init__() got an
  // unexpected keyword argument 'x'".
  static std::unique_ptr<Client> from_kwargs(const Kwargs& kwargs);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  AsyncClient& aio() noexcept { return aio_; }
  bool vertexai() const noexcept;
  const ClientOptions& options() const noexcept;
  // "https://generativelanguage.googleapis.com/v1beta/" or ".../v1beta1/projects/p/locations/l/".
  const std::string& api_root() const noexcept;
  // The path of a model below the API root: "models/gemini-2.5-flash", or
  // "publishers/google/models/gemini-2.5-flash" on Vertex AI. ValueError for an empty name or one
  // with an empty, "." or ".." segment.
  std::string model_path(const std::string& model) const;

  // What one call sends: `path` below the API root, or a whole `url`; the endpoint's `query` and
  // `headers` (after the client's own); a JSON `body`, or a `raw_body` sent as it is (its content
  // type unused: every request says "application/json", as the SDK's do).
  using ApiRequest = provider::ApiRequest;
  // The configured base URL with a trailing "/" ("https://generativelanguage.googleapis.com/").
  const std::string& base_url() const noexcept;
  // The API version in use ("v1beta").
  const std::string& api_version() const noexcept;
  // `url` moved onto the base URL's origin: its scheme, host and port replaced by the base's.
  std::string on_base_origin(const std::string& url) const;
  // The access token of Vertex AI calls, from the client's token source (kept until shortly
  // before it expires, one exchange for concurrent callers); "" on the Gemini API.
  Task<std::string> access_token();
  // One call, the whole reply read; a failed status raises its error.
  Task<transport::Response> send(ApiRequest request);
  // One call whose reply is an event stream (its status checked first).
  Task<std::unique_ptr<GenerateContentStream>> send_stream(ApiRequest request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  AsyncClient aio_{*this};
};

}  // namespace zintra_clients::google
