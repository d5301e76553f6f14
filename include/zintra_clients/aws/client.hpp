#pragma once
// The AWS client layer: aioboto3's `Session` and the two Bedrock clients the invokers use, on the
// shared provider base (docs/ARCHITECTURE.md, "Provider client layers").
//
// - `Credentials` and their resolution in botocore's order (client keywords, session keys, the
//   environment, the shared credentials file, the config file; static keys only).
// - `sign_v4`: Signature Version 4 (AWS4-HMAC-SHA256) over the final request, in `Layer::finish`.
// - `Session::client("bedrock-runtime" | "bedrock", kwargs)` with boto3's keywords; the endpoint
//   `https://{service}.{region}.amazonaws.com` unless `endpoint_url` or the environment say
//   otherwise.
// - `BedrockRuntimeClient`: `converse`, `invoke_model`; `BedrockClient`: `get_inference_profile`.
// - Errors as botocore raises them (`botocore.errorfactory.<Code>` under
//   `botocore.exceptions.ClientError`, the transport's failures as botocore's endpoint errors).
// Secret keys and session tokens never reach an error text or attribute.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::provider {
struct OpenedBody;
}

namespace zintra_clients::aws {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
using zintra_core::types::SecretStr;

struct Credentials {
  std::string access_key_id;
  SecretStr secret_access_key;
  std::optional<SecretStr> token;
};

// Signs `request` (its method, URL with query, headers and body as they will be sent) with
// AWS4-HMAC-SHA256: writes X-Amz-Date, X-Amz-Content-Sha256, X-Amz-Security-Token (with a token)
// and Authorization. Every header present is signed except those a proxy or the transport may
// change (User-Agent, Expect, X-Amzn-Trace-Id, ...); the host comes from the URL.
void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now);

// What a run of signatures (a session's) keeps from each to the next: the signing key of the last
// credential scope, and the canonical requests of the last few request shapes signed, which the
// next request of the same method, URL, fields and token takes with its own date and payload hash.
// Thread-safe.
class SigningMemo {
 public:
  SigningMemo();
  ~SigningMemo();
  SigningMemo(const SigningMemo&) = delete;
  SigningMemo& operator=(const SigningMemo&) = delete;
  struct State;
  State& state() const noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};
// sign_v4 with what `memo` keeps: the same fields written, byte for byte.
void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now, SigningMemo& memo);

// The pieces of a signature, for the fake that verifies them and for tests.
struct SigningParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // hex
};
SigningParts sigv4_parts(std::string_view method, std::string_view url, const transport::Headers& headers,
                         const std::vector<std::string>& signed_headers, std::string_view payload_hash,
                         std::string_view secret, std::string_view amz_date, std::string_view region,
                         std::string_view service);
std::string sha256_hex(std::string_view data);

// botocore's region check (the region goes into the host name): InvalidRegionError otherwise.
void validate_region(const std::string& region);

// The credentials of a call in botocore's order: the explicit ones (client keywords, else the
// session's), the environment, the shared credentials file, the config file. NoCredentialsError,
// PartialCredentialsError or ProfileNotFound otherwise; no file content reaches an error.
struct ExplicitKeys {
  std::optional<std::string> access_key_id;
  std::optional<SecretStr> secret_access_key;
  std::optional<SecretStr> token;
};
Credentials resolve_credentials(const ExplicitKeys& client_keys, const ExplicitKeys& session_keys);

// botocore's `Config` fields this layer uses (retries are accepted and left to the invokers).
struct ClientConfig {
  std::optional<double> connect_timeout;  // seconds; botocore's default 60
  std::optional<double> read_timeout;     // seconds; botocore's default 60
  std::optional<std::string> https_proxy;
  std::optional<std::string> http_proxy;
  std::optional<int> max_pool_connections;
  static ClientConfig from_json(const Json& mapping);
};

// What the clients of one session share across calls (resolved credentials, the signing key of
// the day); private to the layer.
struct SessionCache;

// What a service client was made with.
struct ClientSettings {
  std::string service_name;
  std::string region;
  std::string endpoint;  // scheme://host[:port], without a trailing slash
  ExplicitKeys client_keys;
  ExplicitKeys session_keys;
  ClientConfig config;
  // Settings of the HTTP clients the layer makes (TLS trust from `verify`, proxies): the tests'
  // seam for the loopback fake.
  transport::ClientOptions transport;
  // A caller-owned HTTP client used by every call (never closed).
  std::shared_ptr<transport::HttpClient> http_client;
  // The signing clock (tests sign at a fixed instant); unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The session's cache; none (settings made by hand): credentials resolved and the signing key
  // derived on every call.
  std::shared_ptr<SessionCache> cache;
};

class ServiceClient {
 public:
  explicit ServiceClient(ClientSettings settings);
  virtual ~ServiceClient();
  const ClientSettings& settings() const noexcept { return settings_; }
  const std::string& service_name() const noexcept { return settings_.service_name; }

  // One signed call of an AWS JSON service: `operation` names it in errors, `path` is below the
  // endpoint (ids already one segment each), `body` sent as given (nullopt: no body).
  struct Call {
    std::string operation;
    std::string method = "POST";
    std::string path;
    std::optional<std::string> body;
    std::string content_type = "application/json";
    std::string accept;  // empty: no Accept header of ours (the SDKs send none but InvokeModel's)
    // The stream the reply is read as (the AWS event stream), none for a whole reply: a 2xx reply
    // plainly of another type (JSON, HTML, an image) is then refused after one request, never
    // read as frames (provider::ApiRequest::stream_format).
    provider::StreamFormat stream_format = provider::StreamFormat::none;
  };
  Task<transport::Response> send(Call call) const;
  // `send` in its two halves, for a caller that awaits the call in its own frame (no frame of the
  // layer's between): the call's task (its parts moved out of `call`, which keeps its path), and
  // what a failure of that task becomes (a transport failure renamed as botocore names it, with
  // the URL redacted; anything else as it is).
  Task<transport::Response> start(Call& call) const;
  [[noreturn]] void rethrow_failure(std::exception_ptr failure, const Call& call) const;
  // The same, blocking, for lookups made outside any task (on a private thread with its own
  // loop). With a `timeout` (seconds) the whole call, connecting and every read included, ends
  // within it or raises TimeoutError; without, only the per-read limits of the configuration hold.
  transport::Response send_blocking(Call call, std::optional<double> timeout = std::nullopt) const;

 protected:
  ClientSettings settings_;

 private:
  // A call whose reply body is read as it arrives, on the operation's kept core.
  friend Task<provider::OpenedBody> open_call(const ServiceClient& client, Call call);

  // The request path of each operation, made at its first call and kept for the client's life.
  struct Cores;
  std::unique_ptr<Cores> cores_;
};

namespace bedrock_runtime {

// The events of a ConverseStream reply, one item per event frame as the SDKs give it:
// {"<:event-type>": payload}, e.g. {"contentBlockDelta": {"contentBlockIndex": 0, "delta":
// {"text": "Hel"}}}, unknown members (the service's padding "p") kept. An exception frame raises
// botocore.exceptions.EventStreamError (a ClientError whose ResponseMetadata.HTTPStatusCode is
// the status the service model declares for its type, so throttling mid-stream is classified and
// retried as a 429 reply is); a body cut inside a frame, broken while read, or ending cleanly
// before the messageStop event raises botocore.exceptions.ResponseStreamingError naming what
// ended it, the events read and the request (a cut reply is never taken for a whole one); a
// corrupt frame raises the decoder's botocore.eventstream error (event_stream.hpp) and drops the
// connection. A body with no frame in it at all is no event stream, whatever its content type
// said: its first byte decides (a frame's length starts with 0x00 or 0x01; "<html>" and "{}" do
// not), and so do its first twelve bytes when they are no prelude. It raises
// botocore.parsers.ResponseParserError as `converse_stream` does for a reply plainly of another
// type, as soon as that is known, what of the body comes at once its "reply_excerpt". Keeps its
// HTTP client until closed; read it on the executor that opened it.
class ConverseStream : public transport::AsyncStream<Json> {
 public:
  struct State;
  explicit ConverseStream(std::unique_ptr<State> state);
  ~ConverseStream() override;
  Task<std::optional<Json>> next() override;
  // Drops the connection; later reads end the stream.
  void close();

 private:
  std::unique_ptr<State> state_;
};

// Raises botocore.exceptions.ResponseStreamingError "An error occurred while reading from response
// stream: <detail>", for a reader that finds a stream it read to the end incomplete.
[[noreturn]] void raise_streaming_error(const std::string& detail);

}  // namespace bedrock_runtime

// The reply of `converse_stream`: botocore's {"stream": ..., "ResponseMetadata": ...}. `stream`
// may be null in a reply made without one (an invoker's test double).
struct ConverseStreamResponse {
  std::shared_ptr<bedrock_runtime::ConverseStream> stream;
  Json response_metadata = zintra_core::json_object();
};

// The calls are coroutines: they take their arguments by value, so a temporary given by the
// caller cannot end before the call runs.
class BedrockRuntimeClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  // POST /model/{modelId}/converse; `params` are the other ConverseRequest members.
  Task<Json> converse(std::string model_id, Json messages, Kwargs params = {}) const;
  // The same call, its reply body as the service sent it (for a reader that wants a few members
  // of it, not the whole tree; an empty body is the empty reply `converse` gives as {}).
  Task<std::string> converse_body(std::string model_id, Json messages, Kwargs params = {}) const;
  // The Converse call as `send` takes it, its path and body made (and refused) as `converse` makes
  // them, for a caller that awaits `send` in its own frame and reads the reply's body itself.
  static Call converse_request(std::string_view model_id, Json messages, Kwargs params = {});
  // The same call from the messages' JSON text, written by a caller that holds them in a form of
  // its own (their tree never built) straight into the body's text: `body` is
  // converse_text_opening's text (room made for `messages_size` bytes) with the messages' JSON
  // text appended, and goes on to be the request's body; `params` are read where they are rather
  // than moved in.
  static std::string converse_text_opening(std::size_t messages_size);
  static Call converse_opened_request(std::string_view model_id, std::string body, const Kwargs& params);
  // POST /model/{modelId}/converse-stream, with the body rules and refusals of `converse`; HTTP
  // errors before the stream opens are its errors with the operation "ConverseStream".
  Task<ConverseStreamResponse> converse_stream(std::string model_id, Json messages, Kwargs params = {}) const;
  // POST /model/{modelId}/invoke: Kwargs{modelId, contentType, accept, body} →
  // {"body": bytes (binary), "contentType"}.
  Task<Json> invoke_model(Kwargs params) const;
};

class BedrockClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  // GET /inference-profiles/{identifier}, blocking (on a private thread when called from a
  // task's thread); within `timeout` seconds when given (TimeoutError otherwise).
  Json get_inference_profile(const std::string& identifier, std::optional<double> timeout = std::nullopt) const;
};

class Session {
 public:
  Session(std::optional<std::string> aws_access_key_id = std::nullopt,
          std::optional<SecretStr> aws_secret_access_key = std::nullopt);
  // boto3's `create_client`: "bedrock-runtime" → BedrockRuntimeClient, "bedrock" → BedrockClient.
  std::shared_ptr<ServiceClient> client(std::string service_name, const Kwargs& kwargs = {}) const;
  std::shared_ptr<BedrockRuntimeClient> runtime_client(const Kwargs& kwargs = {}) const;
  std::shared_ptr<BedrockClient> control_client(const Kwargs& kwargs = {}) const;

  // Test seam: transport settings and clock handed to the clients this session makes.
  transport::ClientOptions transport;
  std::function<std::chrono::system_clock::time_point()> clock;

 private:
  ExplicitKeys keys_;
  std::shared_ptr<SessionCache> cache_;
};

// A runtime client for the calls of one owner whose session and keywords never change (an
// invoker): made at the first call and kept, and made again when an environment variable the
// session reads while making a client has changed since (the region ones when the keywords name no
// region, the endpoint ones when they give no endpoint URL), so every call still gets the client a
// fresh `runtime_client(kwargs)` would give. Credentials are not part
// of it: each call resolves them as before (the session keeps those it resolved). A client that
// could not be made is not kept (the next call tries again). Thread-safe.
class KeptRuntimeClient {
 public:
  KeptRuntimeClient(std::shared_ptr<const Session> session, Kwargs kwargs);
  ~KeptRuntimeClient();
  KeptRuntimeClient(const KeptRuntimeClient&) = delete;
  KeptRuntimeClient& operator=(const KeptRuntimeClient&) = delete;

  std::shared_ptr<BedrockRuntimeClient> get() const;
  const Session& session() const noexcept { return *session_; }
  const Kwargs& kwargs() const noexcept { return kwargs_; }

 private:
  struct State;
  std::shared_ptr<const Session> session_;
  Kwargs kwargs_;
  std::unique_ptr<State> state_;
};

// The endpoint of a service in a region, after `endpoint_url` and the environment
// (AWS_ENDPOINT_URL_BEDROCK_RUNTIME / AWS_ENDPOINT_URL_BEDROCK, then AWS_ENDPOINT_URL).
std::string endpoint_of(const std::string& service_name, const std::string& region,
                        const std::optional<std::string>& endpoint_url);

}  // namespace zintra_clients::aws
