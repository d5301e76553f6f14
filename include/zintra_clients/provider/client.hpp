#pragma once
// The shared base of the provider client layers (zintra_clients::<provider>): what every layer's
// client does the same way, so that a layer is its own routes, body shapes, headers, error table
// and environment names. See docs/ARCHITECTURE.md, "Provider client layers", for the recipe.
//
// - `ClientOptions`: the options every layer takes (key, base URL, timeout, retries, default
//   headers and query, a caller-owned HTTP client, transport settings, the download cap), with
//   `env`, `resolve_api_key` and the keyword readers of `from_kwargs`.
// - `peel_call_options`: the SDK call options taken off a call's keyword arguments.
// - `ApiRequest` and `ClientCore`: the one request path (URL, query, headers, body, the caller's
//   `extra_*`, timeouts, an HTTP client per call unless the caller gave one, the status error of
//   the layer's family, transport failures wrapped with the transport error as cause, an
//   optional SDK retry policy, closed-client refusal). A layer tells it its headers and its status
//   error through a `Layer`; a signer (SigV4) sees the final request in `Layer::finish`.
// - `Pager`: cursor and page-token listings that stop at a repeated cursor, and at their page and
//   item limits with a typed error.
// - `JsonLinesReader`, `ClientCore::download` and `move_params_into_form` (multipart uploads).
//
// gRPC and WebSocket layers take the options, `resolve_api_key`, the error family and `Secrets`
// (provider/errors.hpp) and leave the HTTP path.
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_clients/provider/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::transport {
class KeptHttpClients;
}

namespace zintra_clients::provider {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
using zintra_core::types::SecretStr;
using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The cap on downloaded content (files, batch results) instead of the transport's 256 MiB.
inline constexpr std::size_t kDefaultMaxDownloadBytes = std::size_t(2) << 30;

// ---------------------------------------------------------------------------------------------
// Options

// What an SDK retries with: `max_retries` further attempts after a connection failure or a
// retryable status (408, 409, 429, 5xx; "x-should-retry" decides first), waiting the server's
// retry-after (within (0, 60] s) or `initial_delay` doubling to `max_delay`, shortened by up to a
// quarter at random. 0 never retries: the invokers' own retry is then the only one.
struct RetryPolicy {
  int max_retries = 0;
  double initial_delay = 0.5;
  double max_delay = 8.0;
  // The least wait between two attempts (seconds), a server's retry-after hint included: a hint of
  // 1e-300 s must not turn the retries into a burst.
  double min_delay = 0.0;
  // Test seam: the wait between two attempts (seconds); unset, a timer.
  std::function<Task<void>(double)> sleep;
};

// The options every layer's client takes. A new layer may use it as its own options record; the
// older layers keep theirs (their fields are the SDKs' keywords) and fill this one.
struct ClientOptions {
  std::optional<SecretStr> api_key;     // else the layer's environment variable
  std::optional<std::string> base_url;  // else the layer's environment variable, else its default
  // Seconds; each of the transport's four waits (connect, read, write, pool). Unset: no timeout.
  std::optional<double> timeout = 600.0;
  int max_retries = 2;  // the SDK's keyword; honoured only by a layer that sets a RetryPolicy
  StringPairs default_headers;
  StringPairs default_query;
  // A caller-owned HTTP client shared by every call; never closed by the layer. Its own options
  // apply (timeouts per request still come from here, the body cap is its own).
  std::shared_ptr<transport::HttpClient> http_client;
  // Settings of the HTTP clients the layer makes itself (TLS trust, proxies, address guard).
  transport::ClientOptions transport;
  std::size_t max_download_bytes = kDefaultMaxDownloadBytes;
  // Credentials besides the key that the layer sends (a second key in a header of its own):
  // blanked out of every error as the key is.
  std::vector<SecretStr> secrets;
};

// An environment variable; an empty one counts as unset unless `empty_counts`.
std::optional<std::string> env(const char* name, bool empty_counts = false);
// The key given, else the first of `variables` that is set (empty ones count as unset unless
// `empty_counts`), else nullopt: the layer raises its own missing-key error, when it wants to.
std::optional<SecretStr> resolve_api_key(std::optional<SecretStr> given, std::initializer_list<const char*> variables,
                                         bool empty_counts = false);

// The keyword readers of a layer's `from_kwargs` (the SDK's `__init__`), each leaving the option
// as it is when the keyword is absent or null. TypeError for a value of the wrong type.
std::optional<std::string> text_kwarg(const Kwargs& kwargs, const char* key);
// "api_key": a string, or a SecretStr handle when `secret_handle`.
void read_api_key_kwarg(const Kwargs& kwargs, std::optional<SecretStr>& api_key, bool secret_handle = false);
// "timeout": seconds, null for none.
void read_timeout_kwarg(const Kwargs& kwargs, std::optional<double>& timeout);
// "max_retries": `honoured` layers refuse anything but a count in [0, 1000] (it would be ignored
// silently); the others take an integer and ignore the rest, as the keyword does nothing there.
void read_max_retries_kwarg(const Kwargs& kwargs, int& max_retries, bool honoured);
// "default_headers" / "default_query": a mapping of texts (null entries left out).
void read_pairs_kwarg(const Kwargs& kwargs, const char* key, StringPairs& pairs);
// "http_client": a shared_ptr<HttpClient> handle.
void read_http_client_kwarg(const Kwargs& kwargs, std::shared_ptr<transport::HttpClient>& client);

// ---------------------------------------------------------------------------------------------
// Calls

// A query, form or header value as the SDKs write it: text as is, booleans in lower case, other
// values as JSON.
std::string param_text(const Json& value);
// A mapping's entries as texts (null entries left out: the SDK's Omit); TypeError "<what> must be
// a mapping, not <type>" for anything else.
StringPairs string_pairs(const Json& mapping, const char* what);

// The call options peeled off a call's keyword arguments, as the SDKs' signatures take them apart.
// A mapping that was not given (or given as None) stays null, which reads as an empty mapping
// (`find`, `contains`, `empty`, iteration): a call names few of them, and each empty mapping
// would be an allocation on every request.
struct CallOptions {
  Json extra_headers;                   // applied last; a null value removes a header
  Json extra_query;                     // replaces query parameters of the same name
  Json extra_body;                      // merged over the body
  bool has_timeout = false;
  std::optional<double> timeout;        // seconds; null for none
  Json own;                             // the layer's own call options ("betas"), as given
  Json rest;                            // everything else: the request's own parameters
};
// Moves the options out of `params` (what is left there is spent). `own` names the layer's own
// call options, kept apart in `CallOptions::own`.
CallOptions peel_call_options(Kwargs& params, const std::vector<std::string>& own = {});

// TypeError "<function>() got multiple values for keyword argument 'x'" for a keyword that
// repeats a fixed argument, before anything is sent.
void refuse_collisions(const Kwargs& params, std::string_view function, std::initializer_list<std::string_view> fixed);
// An id as one percent-encoded path segment; an empty one would address the listing, so it is
// refused as the SDKs refuse it (ValueError "Expected a non-empty value for `name` ...").
std::string path_segment(std::string_view name, const std::string& id);
// The JSON of a reply's body.
Json json_of(const transport::Response& response);

// What one call sends; built by a layer's resources, sent by `ClientCore`.
struct ApiRequest {
  std::string method = "GET";
  std::string path;  // below the base URL, ids already percent-encoded
  // An absolute URL instead of `path`. The key goes with it: set it only to a URL on the base
  // URL's origin (see `same_origin`).
  std::optional<std::string> url;
  StringPairs query;  // the endpoint's own query parameters, after the default query
  std::optional<Json> body;  // a JSON body: the call's parameters and extra_body merged over it
  // Strings of `body` written only as it is sent (the data URLs of images, encoded from the bytes
  // they stand for): the body holds their placeholders.
  zintra_core::text::DeferredStrings deferred;
  // Content type and bytes (a multipart form, an upload chunk); the call may add no parameters.
  std::optional<std::pair<std::string, std::string>> raw_body;
  transport::Headers headers;  // the endpoint's own headers (see `Layer::write_headers`)
  Kwargs params;  // the caller's keyword arguments: call options are peeled off them
  std::size_t max_response_bytes = 0;  // 0: the transport's
  // The stream the reply is to be read as (none: a whole reply). A 2xx reply whose content type
  // is plainly no event stream is refused (`ClientCore::open`, `Layer::not_event_stream`) once
  // its body is read as `read_refused_body` reads it.
  StreamFormat stream_format = StreamFormat::none;
};

// What one attempt of a call carries besides its request.
struct CallState {
  // Blanked out of the call's errors: the key, the credential, the body's own secrets.
  Secrets secrets;
  // A credential fetched for this call (an access token), for `Layer::write_headers`.
  std::string credential;
};

// What a layer tells the request path. One static instance per layer, without state of its own
// (the client's state comes in through the arguments).
class Layer {
 public:
  // `own_call_options`: keywords that are this layer's call options besides the SDKs' shared ones
  // (Anthropic's "betas"): peeled off with them, never sent as parameters.
  explicit Layer(std::vector<std::string> own_call_options = {}) : own_call_options_(std::move(own_call_options)) {}
  virtual ~Layer() = default;
  const std::vector<std::string>& own_call_options() const noexcept { return own_call_options_; }
  virtual const ErrorFamily& errors() const = 0;
  // Refuses what cannot be sent, before anything else (a key the SDK needs only per request).
  virtual void check(const ApiRequest& api, const ClientOptions& options) const;
  // The URL of a call before its query: `api.url`, else `path` joined below the base URL.
  virtual std::string url(const ApiRequest& api, const std::string& base_url) const;
  // The head fields of a call before its body's content type and the caller's extra headers: the
  // credential, the layer's fixed and default headers and `api.headers`, in the SDK's order.
  virtual void write_headers(transport::Headers& headers, const ApiRequest& api, const CallOptions& call,
                             const ClientOptions& options, CallState& state) const = 0;
  // The Content-Type of a body call (a layer that writes its own in write_headers does nothing).
  virtual void write_content_type(transport::Headers& headers, std::string_view content_type) const;
  // Credentials inside a JSON body besides the key (MCP tools' authorizations), added to
  // `secrets` so a server repeating them cannot put them into an error.
  virtual void add_body_secrets(const Json& body, Secrets& secrets) const;
  // The last look at the request, complete (method, URL, headers, body: a JSON body with long
  // strings is in `body_pieces`), just before each attempt is sent: the seam of a request signer
  // (SigV4 signs its own raw body here, once per attempt, so a retried request is signed anew).
  virtual void finish(transport::Request& request, CallState& state) const;
  // The status error of a failed reply; `secrets` blanked out of all of it.
  virtual ExternalError status_error(const transport::Response& response, const Secrets& secrets) const = 0;
  // The error of a reply to a streamed call (`ApiRequest::stream_format`) that is no event
  // stream, known by its content type (`may_be_event_stream`) or by its body's first bytes
  // (`refuse_if_not_a_stream`); its body read as `read_refused_body` reads it. By default
  // `not_event_stream_error` in the family's `invalid_response` class; a layer raises the error
  // object such a body may be (a proxy's or a server's JSON error) as its SDK raises it from an
  // error event of the stream.
  virtual ExternalError not_event_stream(const NonStreamReply& what, const Secrets& secrets) const;

 private:
  std::vector<std::string> own_call_options_;
};

// A reply whose body is read piece by piece (its status checked), with the HTTP client it came
// through (declared first: it outlives the body) and the call's secrets.
struct OpenedBody {
  std::shared_ptr<transport::HttpClient> client;
  std::unique_ptr<transport::ResponseStream> body;
  Secrets secrets;
};

// A reply read whole, with the call's secrets, which stay known (blanked out of every error, log
// record and span) while it lives: a caller that finds a failure inside a successful reply (a
// response whose status is "failed", repeating an MCP tool's token) builds its error while they
// still are, as a stream's reader does while its `OpenedBody` lives.
struct WholeReply {
  transport::Response response;
  Secrets secrets;
};

// The request path of one layer's client. Not bound to an executor: unless the options hold an
// `http_client`, the client keeps one keep-alive pool per event loop it is called on, for as long
// as it lives (`transport::KeptHttpClients`): a client kept by its owner across calls (an
// invoker's, a persistent one, a session's) connects once, and one made per call drops its pool
// with the call. A download with its own size cap gets a client of its own.
class ClientCore {
 public:
  // `options` resolved by the layer (key and base URL from the environment already).
  ClientCore(const Layer& layer, ClientOptions options, std::string base_url, RetryPolicy retry = {});
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const ClientOptions& options() const noexcept { return options_; }
  const std::string& base_url() const noexcept { return base_url_; }
  const RetryPolicy& retry_policy() const noexcept { return retry_; }
  // The secret value of the key, empty without one.
  const std::string& key() const noexcept { return key_; }

  // Later calls raise httpx's RuntimeError "Cannot send a request, as the client has been
  // closed." (the client lifecycle then rebuilds the client). The kept pool is released (calls
  // still running keep their connections until they end); a caller's client is never closed.
  void close() noexcept;
  bool is_closed() const noexcept { return closed_; }

  // Sends one call and reads the whole reply; a failed status raises the layer's status error.
  Task<transport::Response> send(ApiRequest request, std::string credential = {});
  // The same, the reply kept with the call's secrets for a caller that reads errors out of it.
  Task<WholeReply> send_keeping_secrets(ApiRequest request, std::string credential = {});
  // The reply's body as JSON.
  Task<Json> send_json(ApiRequest request, std::string credential = {});
  // Sends one call and returns its body to be read piece by piece, once the head has come and the
  // status has been checked (an error body is read whole first, as the SDKs read it), and, for an
  // event stream, its content type.
  Task<OpenedBody> open(ApiRequest request, std::string credential = {});
  // The HTTP client the calls on `executor`'s loop go through: the caller's, else the kept one
  // (for a layer that sends several calls through a core of its own, sharing this one's pool).
  std::shared_ptr<transport::HttpClient> http_client_on(const zintra_core::concurrency::Executor& executor) const;
  // A download: "Accept: application/binary", capped at `max_download_bytes`; the raw bytes.
  Task<std::string> download(ApiRequest request);
  // The same cap and Accept for a request whose body will be read piece by piece.
  ApiRequest as_download(ApiRequest request) const;
  // Whether `url` is on the base URL's origin (scheme, host, port; default ports filled in),
  // where the key may go.
  bool same_origin(std::string_view url) const;

  struct Prepared;

 private:
  template <class Result, class Attempt>
  Task<Result> with_retries(ApiRequest& api, Attempt attempt);
  // send() and send_keeping_secrets(): `Result` is transport::Response or WholeReply.
  template <class Result>
  Task<Result> send_as(ApiRequest api, std::string credential);
  Prepared prepare(ApiRequest& api, const zintra_core::concurrency::Executor& executor, std::string credential,
                   bool spend) const;

  const Layer& layer_;
  ClientOptions options_;
  std::string base_url_;
  std::string key_;
  // The key and the configured secrets, known for as long as the core or any call's secrets need
  // them: each call's set refers to this list instead of registering or copying them again.
  std::shared_ptr<const std::vector<std::string>> secrets_hold_;
  RetryPolicy retry_;
  std::unique_ptr<transport::KeptHttpClients> kept_;  // none when the options hold a client
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Listings, lines, forms

// The items of a paged listing across its pages. `fetch` reads the page for a cursor (nullopt:
// the first page); `read` takes a page apart into its items and the cursor of the next page
// (nullopt: the last). A cursor already used ends the listing, so a server that repeats itself
// cannot make it loop: `DropPage` when the cursor comes from the page's own items (a repeated
// page repeats its items: OpenAI's last id), `KeepPage` when it names the page after (a token).
//
// A server whose pages keep naming new cursors, or hold ever more items, would make a listing
// endless and its memory unbounded: a listing reads at most `Limits::max_pages` pages and hands
// out at most `Limits::max_items` items, then raises "zintra_clients.ListingLimitError" (a
// RuntimeError; attributes `limit` and `unit`, "pages" or "items") and ends.
inline constexpr std::size_t kMaxListingPages = 10'000;
inline constexpr std::size_t kMaxListingItems = 1'000'000;
struct ListingLimits {
  std::size_t max_pages = kMaxListingPages;
  std::size_t max_items = kMaxListingItems;
};

// The error a listing ends with at one of its limits (`unit`: "pages" or "items"); for the few
// listings that page by hand.
ExternalError listing_limit_error(std::size_t limit, std::string_view unit);

class Pager : public transport::AsyncStream<Json> {
 public:
  using Limits = ListingLimits;
  struct PageItems {
    Json items = zintra_core::json_array();
    std::optional<std::string> next;  // the cursor of the next page, when the page names one
    bool has_more = true;             // false: the page says it is the last
  };
  enum class OnRepeat { DropPage, KeepPage };
  using Fetch = std::function<Task<Json>(const std::optional<std::string>& cursor)>;
  using Read = std::function<PageItems(Json& page)>;

  Pager(Fetch fetch, Read read, OnRepeat on_repeat, Limits limits = {});
  Task<std::optional<Json>> next() override;
  std::size_t pages_read() const noexcept { return pages_read_; }
  std::size_t items_read() const noexcept { return items_read_; }

 private:
  Fetch fetch_;
  Read read_;
  OnRepeat on_repeat_;
  Json page_ = zintra_core::json_array();
  std::size_t index_ = 0;
  std::optional<std::string> cursor_;
  std::vector<std::string> seen_;
  bool finished_ = false;
  std::size_t pages_read_ = 0;
  std::size_t items_read_ = 0;
  Limits limits_;
};

// JSON values, one per line of a reply read as it arrives (batch results). Keeps the HTTP client
// that reads it: read it on the executor of the call that opened it.
class JsonLinesReader : public transport::AsyncStream<Json> {
 public:
  JsonLinesReader(std::shared_ptr<transport::HttpClient> client, std::unique_ptr<transport::ResponseStream> body);
  ~JsonLinesReader() override;
  // The next non-blank line's value; DecodingError for a line that is not JSON.
  Task<std::optional<Json>> next() override;
  // The next line as sent, without its "\n" (blank lines included), for a reader that decides
  // itself what a broken line costs. At most `max_bytes` + 1 bytes of a line are kept: a longer
  // line is handed out as its first `max_bytes` + 1 bytes (so the caller sees it is too long) and
  // the rest of it is skipped, so one huge line never sits whole in memory.
  Task<std::optional<std::string>> next_line(std::size_t max_bytes);

 private:
  Task<std::optional<std::string>> read_line(std::size_t max_bytes);

  std::shared_ptr<transport::HttpClient> client_;
  std::unique_ptr<transport::ResponseStream> body_;
  std::string pending_;     // bytes read and not yet handed out, from `start_`
  std::size_t start_ = 0;   // where the unhanded bytes begin in `pending_`
  std::size_t scanned_ = 0;  // bytes after `start_` already searched for "\n"
  bool skipping_ = false;   // inside the rest of a line handed out cut
  bool ended_ = false;
};

// Moves a call's own parameters (and the entries of "extra_body") out of `params` into the fields
// of a form: text as is, booleans in lower case, a list as one field "name[]" per item, null left
// out. The call options (extra_headers, extra_query, timeout and the layer's `own`) stay.
void move_params_into_form(Kwargs& params, transport::MultipartEncoder& form, const std::vector<std::string>& own = {});

}  // namespace zintra_clients::provider
