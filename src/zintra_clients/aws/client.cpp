// The AWS layer's request path (one signed JSON call, its errors as botocore raises them), the
// Bedrock routes and the session that makes the clients.
#include "zintra_clients/aws/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal.hpp"
#include "zintra_core/json_teardown.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_clients::aws {

namespace pyfmt = zintra_core::pyfmt;
namespace transport_names = transport::error_names;

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

struct ClassRow {
  std::string_view name;
  std::vector<std::string> bases;
};

const std::vector<std::string>& bases_of(std::string_view name) {
  static const std::string core = "botocore.exceptions.BotoCoreError";
  static const std::string conn = "botocore.exceptions.ConnectionError";
  static const std::string http = "botocore.exceptions.HTTPClientError";
  static const std::vector<ClassRow> rows = {
      {"NoCredentialsError", {core}},
      {"PartialCredentialsError", {core}},
      {"ProfileNotFound", {core}},
      {"InvalidRegionError", {core, "ValueError"}},
      {"ParamValidationError", {core, "ValueError"}},
      {"UnknownServiceError", {"botocore.exceptions.DataNotFoundError", core}},
      {"EndpointConnectionError", {conn, core}},
      {"ConnectTimeoutError", {conn, "botocore.exceptions.ConnectTimeoutError", http, core}},
      {"ReadTimeoutError", {http, core}},
      {"SSLError", {conn, core}},
      {"ResponseStreamingError", {http, core}},
  };
  static const std::vector<std::string> none = {core};
  for (const auto& row : rows)
    if (row.name == name) return row.bases;
  return none;
}

// The error codes the services' models name: botocore raises `botocore.errorfactory.<Code>` for
// those and a plain ClientError for any other code.
bool modeled(std::string_view code) {
  static const char* const kCodes[] = {
      "AccessDeniedException", "ConflictException", "InternalServerException", "ModelErrorException",
      "ModelNotReadyException", "ModelStreamErrorException", "ModelTimeoutException", "ResourceNotFoundException",
      "ServiceQuotaExceededException", "ServiceUnavailableException", "ThrottlingException",
      "ValidationException", "TooManyTagsException"};
  return std::any_of(std::begin(kCodes), std::end(kCodes), [&](const char* c) { return code == c; });
}

}  // namespace

ExternalError error(std::string_view name, std::string message, Json attributes) {
  std::vector<std::string> bases = bases_of(name);
  // ConnectTimeoutError is botocore's own class of that name: no self-reference among its bases.
  std::erase(bases, "botocore.exceptions." + std::string(name));
  return ExternalError("botocore.exceptions." + std::string(name), std::move(message), std::move(attributes),
                       std::move(bases));
}

const provider::ErrorFamily& error_family() {
  // Status errors are built by the wire's `status_error`; transport failures pass through to be
  // renamed. botocore's parser raises ResponseParserError for a body it cannot read.
  static const provider::ErrorFamily family({.parents = {},
                                             .statuses = {},
                                             .other_status = "botocore.exceptions.ClientError",
                                             .invalid_response = "botocore.parsers.ResponseParserError"});
  return family;
}

ExternalError not_event_stream(const provider::NonStreamReply& what, const provider::Secrets& secrets) {
  return provider::not_event_stream_error(error_family(), what, secrets);
}

ExternalError client_error(std::string_view code, std::string_view message, std::string_view operation,
                           Json response_metadata) {
  std::string text = "An error occurred (" + std::string(code) + ") when calling the " + std::string(operation) +
                     " operation: " + std::string(message);
  Json attributes = {{"operation_name", operation},
                     {"response", {{"Error", {{"Code", code}, {"Message", message}}},
                                   {"ResponseMetadata", std::move(response_metadata)}}}};
  if (modeled(code))
    return ExternalError("botocore.errorfactory." + std::string(code), std::move(text), std::move(attributes),
                         {"botocore.exceptions.ClientError"});
  return ExternalError("botocore.exceptions.ClientError", std::move(text), std::move(attributes));
}

Json json_of_error_text(std::string_view text, bool reply_bytes) {
  std::string valid;
  if (!zintra_core::text::is_valid_utf8(text)) text = valid = zintra_core::text::valid_utf8(text);
  return reply_bytes ? zintra_core::text::json_loads_bytes(text) : zintra_core::text::json_loads(text);
}

namespace {

// botocore's `_is_generic_error_response`: a 5xx whose body, stripped of ASCII whitespace, is
// empty or starts with "<html>" (a proxy's or a load balancer's page) holds no code or message;
// its status and reason phrase are the error.
bool generic_error_reply(const transport::Response& response) {
  if (response.status_code < 500) return false;
  std::string_view body = response.body;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!body.empty() && space(body.front())) body.remove_prefix(1);
  return body.empty() || body.starts_with("<html>");
}

// Code and message of an error reply, as botocore's rest-json parser finds them. A generic 5xx
// (above) is its status and reason phrase. Any other body is read as JSON once made valid UTF-8
// (a latin-1 byte is U+FFFD in its message, never a failure of the error); a body that is not
// JSON is its own message, as botocore keeps it ({"message": <body>}), and so is one too large
// to be an error object, which is not parsed: only the head of either is read, blanked and cut.
// The code is the x-amzn-errortype header's, else the body's `__type` or `code`, else the
// status; a reply with neither code nor message (an empty body, JSON nested past the bound)
// keeps its reason phrase. Secrets are blanked before the message is cut to 64 KiB and the code
// to 256 bytes.
ExternalError status_error_of(const transport::Response& response, std::string_view operation,
                              const provider::Secrets& secrets) {
  std::string code;
  std::string message;
  bool head = false;  // the message is the head of the body's text, blanked and cut already
  if (!generic_error_reply(response)) {
    if (auto type = response.headers.get("x-amzn-errortype")) code = type->substr(0, type->find(':'));
    Json body = Json::object();  // an empty body holds nothing
    if (response.body.size() > provider::kMaxParsedErrorBody) {
      head = true;
    } else if (!response.body.empty()) {
      try {
        body = json_of_error_text(response.body, /*reply_bytes=*/true);
      } catch (const zintra_core::text::JSONDecodeError&) {
        head = true;
      } catch (const zintra_core::Exception&) {
        // JSON nested past the bound: no code or message to be found in it.
        body = nullptr;
      }
    }
    auto text_of = [&](const char* key) -> std::string* {
      if (!body.is_object()) return nullptr;
      auto it = body.find(key);
      if (it == body.end() || !it->is_string()) return nullptr;
      return &it->get_ref<std::string&>();
    };
    if (code.empty()) {
      if (const std::string* type = text_of("__type"))
        code = type->substr(type->find('#') == std::string::npos ? 0 : type->find('#') + 1);
    }
    if (code.empty()) {
      if (const std::string* named = text_of("code")) code = *named;
    }
    if (head) {
      message = secrets.blanked_head(response.body);
    } else {
      std::string* text = text_of("message");
      if (!text) text = text_of("Message");
      if (text) message = std::move(*text);  // the body is not read again
    }
  }
  if (code.empty()) {
    // No code anywhere: botocore names the status; with no message either, its reason.
    code = std::to_string(response.status_code);
    if (message.empty()) message = response.reason_phrase;
  }
  Json metadata = {{"RequestId", response.headers.get("x-amzn-requestid").value_or("")},
                   {"HTTPStatusCode", response.status_code},
                   {"HTTPHeaders", response.headers.to_json()},
                   {"RetryAttempts", 0}};
  secrets.blank(message);
  secrets.blank(metadata);
  secrets.blank(code);
  if (!head) zintra_core::text::cut_error_text(message);
  zintra_core::text::cut_error_text(code, 256);
  return client_error(code, message, operation, std::move(metadata));
}

// A transport failure while sending, as botocore names it; the URL redacted, the failure as cause.
[[noreturn]] void rethrow_transport(std::exception_ptr failure, const std::string& url) {
  try {
    std::rethrow_exception(failure);
  } catch (const ExternalError& e) {
    const std::string shown = transport::redact_url(url);
    std::optional<ExternalError> mapped;
    if (e.is_instance(transport_names::kConnectTimeout)) {
      mapped = error("ConnectTimeoutError", "Connect timeout on endpoint URL: \"" + shown + "\"", {{"endpoint_url", shown}});
    } else if (e.is_instance(transport_names::kTimeoutException)) {
      mapped = error("ReadTimeoutError", "Read timeout on endpoint URL: \"" + shown + "\"", {{"endpoint_url", shown}});
    } else if (e.is_instance(transport_names::kConnectError)) {
      std::string what = e.what();
      bool tls = what.find("certificate") != std::string::npos || what.find("SSL") != std::string::npos ||
                 what.find("TLS") != std::string::npos || what.find("handshake") != std::string::npos;
      if (tls) {
        mapped = error("SSLError", "SSL validation failed for " + shown + " " + what, {{"endpoint_url", shown}});
      } else {
        mapped = error("EndpointConnectionError", "Could not connect to the endpoint URL: \"" + shown + "\"",
                       {{"endpoint_url", shown}});
      }
    }
    if (!mapped) throw;
    mapped->set_cause(failure);
    throw *mapped;
  }
}

// The credentials of a call: kept by the session once resolved.
std::shared_ptr<const Credentials> credentials_of(const ClientSettings& settings) {
  if (settings.cache) return settings.cache->credentials(settings.client_keys, settings.session_keys);
  return std::make_shared<const Credentials>(resolve_credentials(settings.client_keys, settings.session_keys));
}

// The AWS wire of one operation of a client: signs each final request with the credentials of
// that call and names the operation in its errors.
class AwsWire final : public provider::Layer {
 public:
  AwsWire(const ClientSettings& settings, std::string operation)
      : settings_(settings), operation_(std::move(operation)) {}

  const provider::ErrorFamily& errors() const override { return error_family(); }
  std::string url(const provider::ApiRequest& api, const std::string& base_url) const override {
    // Made at its size: `base_url + api.path` copies the base and then grows it for the path.
    std::string out;
    out.reserve(base_url.size() + api.path.size());
    out.append(base_url).append(api.path);
    return out;
  }
  void write_headers(transport::Headers& h, const provider::ApiRequest& api, const provider::CallOptions&,
                     const provider::ClientOptions&, provider::CallState&) const override {
    for (const auto& [name, value] : api.headers) h.set(name, value);
  }
  void finish(transport::Request& request, provider::CallState& state) const override {
    const ClientConfig& c = settings_.config;
    auto seconds = [](double s) { return std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(s)); };
    transport::Timeouts t;
    t.connect = t.pool = seconds(c.connect_timeout.value_or(60));
    t.read = t.write = seconds(c.read_timeout.value_or(60));
    request.timeouts = t;
    // Resolved for each attempt (the session keeps those it resolved), and known to the call's
    // errors before anything is sent with them.
    // The credentials' own secret texts keep them known while the call's set shares them: no
    // registration of the call's own.
    const std::shared_ptr<const Credentials> credentials = credentials_of(settings_);
    state.secrets.add(credentials->secret_access_key.get_secret_value(), credentials);
    if (credentials->token) state.secrets.add(credentials->token->get_secret_value(), credentials);
    auto now = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
    // Both Bedrock services sign as "bedrock".
    sign_v4(request, *credentials, settings_.region, "bedrock", now,
            settings_.cache ? &settings_.cache->signing.state() : nullptr);
  }
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    return status_error_of(response, operation_, secrets);
  }
  ExternalError not_event_stream(const provider::NonStreamReply& what, const provider::Secrets& secrets) const override {
    return aws::not_event_stream(what, secrets);
  }
  const std::string& operation() const noexcept { return operation_; }

 private:
  const ClientSettings& settings_;
  std::string operation_;
};

// The call's parts are moved into the request (a call is sent once) but its path, which an
// error's URL still reads.
provider::ApiRequest api_request(ServiceClient::Call& call) {
  provider::ApiRequest api;
  api.method = std::move(call.method);
  api.path = call.path;
  // The SDKs send no Accept of their own but InvokeModel's.
  if (!call.accept.empty()) api.headers.set("Accept", std::move(call.accept));
  if (call.body) api.raw_body = std::make_pair(std::move(call.content_type), std::move(*call.body));
  api.stream_format = call.stream_format;
  return api;
}

provider::ClientOptions core_options(const ClientSettings& s) {
  provider::ClientOptions o;
  o.timeout = std::nullopt;
  o.max_retries = 0;
  o.http_client = s.http_client;
  o.transport = s.transport;
  if (s.config.max_pool_connections) o.transport.max_connections_per_host = *s.config.max_pool_connections;
  if (s.config.https_proxy) o.transport.proxy.https_proxy = s.config.https_proxy;
  if (s.config.http_proxy) o.transport.proxy.http_proxy = s.config.http_proxy;
  return o;
}

// Json::binary values (image and document bytes) as standard base64, as the SDKs write blobs.
// The same walk bounds the nesting, so that a value is walked once, not also by json_depth:
// false, the walk given up, at a value nested deeper than `levels` (each array or object one
// level, as json_depth counts them), so it never recurses past the bound.
bool encode_blobs(Json& value, std::size_t levels) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    value = zintra_core::text::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  }
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  for (auto& item : value)
    if (!encode_blobs(item, levels - 1)) return false;
  return true;
}

[[noreturn]] void param_error(const std::string& detail) {
  throw error("ParamValidationError", "Parameter validation failed:\n" + detail, {{"report", detail}});
}

// An id as one path segment. "." and ".." would be steps of the path (the signers drop them
// before signing, and a server would walk them), so they are refused as the other layers refuse
// such model names.
void check_segment(std::string_view text, std::string_view parameter) {
  if (text.empty()) param_error("Invalid length for parameter " + std::string(parameter) + ", value: 0, valid min length: 1");
  if (text == "." || text == "..")
    param_error("Invalid value for parameter " + std::string(parameter) + ", value: " + std::string(text) +
                ", valid values: an id other than '.' and '..', which name steps of the request path");
}

std::string model_segment(const Json& id, std::string_view parameter = "modelId") {
  if (!id.is_string())
    param_error("Invalid type for parameter " + std::string(parameter) + ", value: " + pyfmt::repr(id) +
                ", valid types: <class 'str'>");
  const std::string& text = id.get_ref<const std::string&>();
  check_segment(text, parameter);
  return transport::quote(text, "");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The request path

// A client's calls of one operation go through one wire and one core, made at the first and kept
// (its options, its own HTTP client's pool when the settings hold none): a call builds none of them.
// The core is shared by the client's concurrent calls, as every layer's client shares its own.
struct ServiceClient::Cores {
  struct Entry {
    std::unique_ptr<AwsWire> wire;
    std::unique_ptr<provider::ClientCore> core;
  };
  std::mutex mutex;
  // A client calls a few operations (Converse, InvokeModel, ...): a short list.
  std::vector<Entry> entries;

  provider::ClientCore& core_for(const ClientSettings& settings, const std::string& operation) {
    std::lock_guard lock(mutex);
    for (const Entry& entry : entries)
      if (entry.wire->operation() == operation) return *entry.core;
    auto wire = std::make_unique<AwsWire>(settings, operation);
    auto core = std::make_unique<provider::ClientCore>(*wire, core_options(settings), settings.endpoint);
    entries.push_back(Entry{std::move(wire), std::move(core)});
    return *entries.back().core;
  }
};

ServiceClient::ServiceClient(ClientSettings settings) : settings_(std::move(settings)), cores_(std::make_unique<Cores>()) {}
ServiceClient::~ServiceClient() = default;

Task<transport::Response> ServiceClient::start(Call& call) const {
  provider::ClientCore& core = cores_->core_for(settings_, call.operation);
  return core.send(api_request(call));
}

void ServiceClient::rethrow_failure(std::exception_ptr failure, const Call& call) const {
  try {
    std::rethrow_exception(failure);
  } catch (const ExternalError& e) {
    if (!e.is_instance(transport_names::kHTTPError) || e.is_instance(transport_names::kHTTPStatusError)) throw;
  }
  // The URL is made only for the error that names it.
  rethrow_transport(failure, settings_.endpoint + call.path);
}

Task<transport::Response> ServiceClient::send(Call call) const {
  std::exception_ptr failure;
  try {
    auto pending = start(call);
    co_return co_await std::move(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_failure(failure, call);
}

Task<provider::OpenedBody> open_call(const ServiceClient& client, ServiceClient::Call call) {
  // The operation's kept core, not one made for the call: its wire and options are not built
  // again, and without a caller's HTTP client its pool keeps the connection for the next call.
  const ClientSettings& settings = client.settings_;
  provider::ClientCore& core = client.cores_->core_for(settings, call.operation);
  std::exception_ptr failure;
  try {
    auto pending = core.open(api_request(call));
    co_return co_await std::move(pending);
  } catch (const ExternalError& e) {
    if (!e.is_instance(transport_names::kHTTPError) || e.is_instance(transport_names::kHTTPStatusError)) throw;
    failure = std::current_exception();
  }
  rethrow_transport(failure, settings.endpoint + call.path);
}

transport::Response ServiceClient::send_blocking(Call call, std::optional<double> timeout) const {
  // A private thread with its own loop: the caller may be a task's thread, which must not block.
  std::optional<transport::Response> result;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      auto sending = send(std::move(call));
      // A total deadline: a server that trickles a byte within each read limit cannot hold it.
      result = timeout ? zintra_core::concurrency::syncify(zintra_core::concurrency::with_timeout(std::move(sending), *timeout))
                       : zintra_core::concurrency::syncify(std::move(sending));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// ---------------------------------------------------------------------------------------------
// Bedrock routes

namespace {

const std::vector<std::string>& converse_members() {
  static const std::vector<std::string> members = {
      "modelId", "messages", "system", "inferenceConfig", "toolConfig", "guardrailConfig",
      "additionalModelRequestFields", "promptVariables", "additionalModelResponseFieldPaths", "requestMetadata",
      "performanceConfig", "serviceTier"};
  return members;
}

Json parse_reply(const transport::Response& response) {
  if (response.body.empty()) return Json::object();
  return zintra_core::text::json_loads_bytes(response.body);
}

}  // namespace

namespace {

// The refusals of a Converse-shaped call made before anything else, as botocore makes them: the
// fixed members given again, an unknown member, the model id as a segment. The keywords in
// their order.
std::vector<std::string> checked_converse_keys(const std::string& function, std::string_view model_id,
                                               const Kwargs& params) {
  for (const char* fixed : {"modelId", "messages"})
    if (params.contains(fixed))
      throw zintra_core::TypeError(function + "() got multiple values for keyword argument '" + fixed + "'");
  const auto& members = converse_members();
  std::vector<std::string> keys = params.keys();
  for (const auto& key : keys) {
    if (std::find(members.begin(), members.end(), key) == members.end()) {
      std::string list;
      for (const auto& m : members) list += (list.empty() ? "" : ", ") + m;
      param_error("Unknown parameter in input: \"" + key + "\", must be one of: " + list);
    }
  }
  check_segment(model_id, "modelId");
  return keys;
}

// The model id as one segment, written where it goes (a text, so only its value is checked).
std::string converse_path(std::string_view model_id, const std::string& suffix) {
  std::string path;
  path.reserve(7 + 3 * model_id.size() + suffix.size());
  path.append("/model/");
  transport::append_quoted(path, model_id, "");
  path.append(suffix);
  return path;
}

// The rest of the body after its messages, as the dump of the object of them (its members moved
// in, then dumped and taken down; never built) reads byte for byte: each keyword's value in the
// keywords' order, then the close. Its keys are Converse's member names, checked before, which need
// no escape; each value is written as `dump_json` writes it.
void append_keywords(std::string& text, const std::vector<std::string>& keys, const Json& values) {
  for (const auto& key : keys) {
    text.append(",\"").append(key).append("\":");
    const auto found = values.find(key);
    if (found == values.end()) {
      // A keyword held apart from the values is no JSON value and has no text.
      param_error("Invalid type for parameter " + key + ", value: <handle>, valid types: <class 'dict'>");
    }
    zintra_core::text::dump_json_to(text, *found);
  }
  text += '}';
}

// The body's text up to its messages, with room for a short call's whole body.
std::string converse_opening(std::size_t messages_size) {
  std::string text;
  text.reserve(256 + messages_size);
  text.append("{\"messages\":");
  return text;
}

// What a walk that only reads finds in a value: nothing to change, a blob to encode, or nesting
// past `levels` (the walk given up there, as `encode_blobs` gives up).
enum class ValueShape { kPlain, kBlob, kTooDeep };

ValueShape shape_of(const Json& value, std::size_t levels) {
  if (value.is_binary()) return ValueShape::kBlob;
  if (!value.is_structured()) return ValueShape::kPlain;
  if (levels == 0) return ValueShape::kTooDeep;
  ValueShape found = ValueShape::kPlain;
  for (const Json& item : value) {
    const ValueShape shape = shape_of(item, levels - 1);
    if (shape == ValueShape::kTooDeep) return shape;
    if (shape == ValueShape::kBlob) found = shape;
  }
  return found;
}

}  // namespace

// The body of a Converse call, refused before anything is sent as botocore refuses it.
std::pair<std::string, std::string> converse_path_and_body(const std::string& function, const std::string& suffix,
                                                           std::string_view model_id, Json messages, Kwargs&& params) {
  const std::vector<std::string> keys = checked_converse_keys(function, model_id, params);
  std::string path = converse_path(model_id, suffix);
  // A caller's value nested past the bound is refused before the copies and walks below, which
  // recurse (RecursionError, as the SDK's own recursive validation would end); its blobs are
  // encoded in the same walk. The error's text is made only for a value that needs it.
  Json& values = params.mutable_values();
  for (Json* value : {&messages, &values})
    if (!encode_blobs(*value, zintra_core::MAX_JSON_DEPTH))
      zintra_core::check_json_depth(*value, "checking the parameters of " + function + "()");
  std::string text = converse_opening(0);
  zintra_core::text::dump_json_to(text, messages);
  append_keywords(text, keys, values);
  zintra_core::tear_down(messages);
  zintra_core::tear_down(values);
  return {std::move(path), std::move(text)};
}

ServiceClient::Call BedrockRuntimeClient::converse_request(std::string_view model_id, Json messages, Kwargs params) {
  auto [path, body] = converse_path_and_body("converse", "/converse", model_id, std::move(messages), std::move(params));
  return ServiceClient::Call{.operation = "Converse", .path = std::move(path), .body = std::move(body)};
}

std::string BedrockRuntimeClient::converse_text_opening(std::size_t messages_size) {
  return converse_opening(messages_size);
}

ServiceClient::Call BedrockRuntimeClient::converse_opened_request(std::string_view model_id, std::string body,
                                                                 const Kwargs& params) {
  const std::vector<std::string> keys = checked_converse_keys("converse", model_id, params);
  std::string path = converse_path(model_id, "/converse");
  // The values are read where they are: only a value with a blob to encode is copied first.
  const Json& values = params.values();
  switch (shape_of(values, zintra_core::MAX_JSON_DEPTH)) {
    case ValueShape::kPlain:
      append_keywords(body, keys, values);
      break;
    case ValueShape::kTooDeep:
      zintra_core::check_json_depth(values, "checking the parameters of converse()");
      [[fallthrough]];  // not reached: the check refuses what the walk gave up on
    case ValueShape::kBlob: {
      Json encoded = values;
      encode_blobs(encoded, zintra_core::MAX_JSON_DEPTH);
      append_keywords(body, keys, encoded);
      zintra_core::tear_down(encoded);
      break;
    }
  }
  return ServiceClient::Call{.operation = "Converse", .path = std::move(path), .body = std::move(body)};
}

Task<Json> BedrockRuntimeClient::converse(std::string model_id, Json messages, Kwargs params) const {
  auto pending = send(converse_request(model_id, std::move(messages), std::move(params)));
  transport::Response response = co_await std::move(pending);
  co_return parse_reply(response);
}

Task<std::string> BedrockRuntimeClient::converse_body(std::string model_id, Json messages, Kwargs params) const {
  auto pending = send(converse_request(model_id, std::move(messages), std::move(params)));
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

Task<Json> BedrockRuntimeClient::invoke_model(Kwargs params) const {
  static const std::vector<std::string> members = {"body", "contentType", "accept", "modelId", "trace",
                                                   "guardrailIdentifier", "guardrailVersion", "performanceConfigLatency",
                                                   "serviceTier"};
  for (const auto& key : params.keys()) {
    if (std::find(members.begin(), members.end(), key) == members.end()) {
      std::string list;
      for (const auto& m : members) list += (list.empty() ? "" : ", ") + m;
      param_error("Unknown parameter in input: \"" + key + "\", must be one of: " + list);
    }
  }
  if (!params.contains("modelId")) param_error("Missing required parameter in input: \"modelId\"");
  std::string path = "/model/" + model_segment(*params.find("modelId")) + "/invoke";
  std::string body;
  if (auto given = params.find("body")) {
    if (given->is_binary()) {
      body.assign(given->get_binary().begin(), given->get_binary().end());
    } else if (given->is_string()) {
      body = given->get<std::string>();
    } else {
      body = zintra_core::text::dump_json(*given);
    }
  }
  auto text = [&](const char* key, const char* fallback) {
    auto v = params.find(key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
  };
  Call call{.operation = "InvokeModel",
            .path = std::move(path),
            .body = std::move(body),
            .content_type = text("contentType", "application/json"),
            .accept = text("accept", "application/json")};
  auto pending = send(std::move(call));
  transport::Response response = co_await std::move(pending);
  Json out = Json::object();
  out["body"] = Json::binary(std::vector<std::uint8_t>(response.body.begin(), response.body.end()));
  out["contentType"] = response.headers.get("content-type").value_or("");
  co_return out;
}

Json BedrockClient::get_inference_profile(const std::string& identifier, std::optional<double> timeout) const {
  std::string path = "/inference-profiles/" + model_segment(identifier, "inferenceProfileIdentifier");
  transport::Response response = send_blocking(
      Call{.operation = "GetInferenceProfile", .method = "GET", .path = std::move(path), .body = std::nullopt}, timeout);
  return parse_reply(response);
}

// ---------------------------------------------------------------------------------------------
// Endpoints, configuration, session

namespace {

// The service's own endpoint variable: AWS_ENDPOINT_URL_BEDROCK_RUNTIME for "bedrock-runtime".
std::string endpoint_variable(const std::string& service_name) {
  std::string variable = "AWS_ENDPOINT_URL_";
  for (char c : service_name) variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return variable;
}

}  // namespace

std::string endpoint_of(const std::string& service_name, const std::string& region,
                        const std::optional<std::string>& endpoint_url) {
  std::string url;
  if (endpoint_url) {
    url = *endpoint_url;
  } else {
    const std::string variable = endpoint_variable(service_name);
    if (auto v = provider::env(variable.c_str())) {
      url = *v;
    } else if (auto all = provider::env("AWS_ENDPOINT_URL")) {
      url = *all;
    } else {
      validate_region(region);
      url = "https://" + service_name + "." + region + (region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
    }
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

ClientConfig ClientConfig::from_json(const Json& mapping) {
  ClientConfig c;
  if (mapping.is_null()) return c;
  if (!mapping.is_object()) throw zintra_core::TypeError("config must be a botocore Config mapping");
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "connect_timeout") {
      if (!v.is_null()) c.connect_timeout = v.get<double>();
    } else if (key == "read_timeout") {
      if (!v.is_null()) c.read_timeout = v.get<double>();
    } else if (key == "max_pool_connections") {
      if (!v.is_null()) c.max_pool_connections = v.get<int>();
    } else if (key == "proxies") {
      if (v.is_object()) {
        if (auto h = v.find("https"); h != v.end() && h->is_string()) c.https_proxy = h->get<std::string>();
        if (auto h = v.find("http"); h != v.end() && h->is_string()) c.http_proxy = h->get<std::string>();
      }
    } else if (key == "retries") {
      // Retries are the invokers'.
    } else {
      throw zintra_core::TypeError("Got unexpected keyword argument '" + key + "'");
    }
  }
  return c;
}

Session::Session(std::optional<std::string> aws_access_key_id, std::optional<SecretStr> aws_secret_access_key) {
  keys_.access_key_id = std::move(aws_access_key_id);
  keys_.secret_access_key = std::move(aws_secret_access_key);
  cache_ = std::make_shared<SessionCache>();
}

std::shared_ptr<ServiceClient> Session::client(std::string service_name, const Kwargs& kwargs) const {
  static const char* const kAllowed[] = {"service_name", "region_name", "api_version", "use_ssl", "verify",
                                         "endpoint_url", "aws_access_key_id", "aws_secret_access_key",
                                         "aws_session_token", "config", "aws_account_id", "http_client"};
  for (const auto& key : kwargs.keys())
    if (std::none_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return key == a; }))
      throw zintra_core::TypeError("create_client() got an unexpected keyword argument '" + key + "'");
  auto text = [&](const char* key) { return provider::text_kwarg(kwargs, key); };
  if (auto named = text("service_name")) service_name = *named;
  ClientSettings s;
  s.service_name = service_name;
  std::optional<std::string> region = text("region_name");
  if (!region) region = provider::env("AWS_REGION");
  if (!region) region = provider::env("AWS_DEFAULT_REGION");
  s.region = region.value_or("");
  s.transport = transport;
  s.clock = clock;
  s.session_keys = keys_;
  s.cache = cache_;
  s.client_keys.access_key_id = text("aws_access_key_id");
  if (auto secret = text("aws_secret_access_key")) s.client_keys.secret_access_key = SecretStr(std::move(*secret));
  if (auto token = text("aws_session_token")) s.client_keys.token = SecretStr(std::move(*token));
  check_explicit(s.client_keys);
  check_explicit(s.session_keys);
  if (auto config = kwargs.find("config")) s.config = ClientConfig::from_json(*config);
  if (auto verify = kwargs.find("verify"); verify && verify->is_string()) s.transport.tls.ca_file = verify->get<std::string>();
  // verify=False is not honoured: peers are always verified.
  provider::read_http_client_kwarg(kwargs, s.http_client);
  // The region names the signing scope even when the endpoint is given.
  validate_region(s.region);
  s.endpoint = endpoint_of(service_name, s.region, text("endpoint_url"));
  if (auto use_ssl = kwargs.find("use_ssl"); use_ssl && use_ssl->is_boolean() && !use_ssl->get<bool>() &&
                                              s.endpoint.starts_with("https://"))
    s.endpoint = "http://" + s.endpoint.substr(8);
  if (service_name == "bedrock-runtime") return std::make_shared<BedrockRuntimeClient>(std::move(s));
  if (service_name == "bedrock") return std::make_shared<BedrockClient>(std::move(s));
  throw error("UnknownServiceError", "Unknown service: '" + service_name + "'. Valid service names are: bedrock, bedrock-runtime",
              {{"service_name", service_name}});
}

std::shared_ptr<BedrockRuntimeClient> Session::runtime_client(const Kwargs& kwargs) const {
  return std::static_pointer_cast<BedrockRuntimeClient>(client("bedrock-runtime", kwargs));
}

std::shared_ptr<BedrockClient> Session::control_client(const Kwargs& kwargs) const {
  return std::static_pointer_cast<BedrockClient>(client("bedrock", kwargs));
}

// ---------------------------------------------------------------------------------------------
// A kept runtime client

struct KeptRuntimeClient::State {
  // A variable Session::client reads for these keywords, with the value it had when the kept
  // client was made (nullopt: unset).
  struct Variable {
    std::string name;
    std::optional<std::string> value;
    bool unchanged() const {
      const char* now = std::getenv(name.c_str());
      return value ? now && *value == now : !now;
    }
  };

  std::mutex mutex;
  std::shared_ptr<BedrockRuntimeClient> client;
  // Only those the keywords leave to the environment: the region variables without a region
  // name, the endpoint ones without an endpoint URL.
  std::vector<Variable> environment;

  bool current() const {
    return client && std::all_of(environment.begin(), environment.end(), [](const Variable& v) { return v.unchanged(); });
  }
};

KeptRuntimeClient::KeptRuntimeClient(std::shared_ptr<const Session> session, Kwargs kwargs)
    : session_(std::move(session)), kwargs_(std::move(kwargs)), state_(std::make_unique<State>()) {
  auto watch = [&](std::string name) { state_->environment.push_back({std::move(name), std::nullopt}); };
  if (!provider::text_kwarg(kwargs_, "region_name")) {
    watch("AWS_REGION");
    watch("AWS_DEFAULT_REGION");
  }
  if (!provider::text_kwarg(kwargs_, "endpoint_url")) {
    watch(endpoint_variable(provider::text_kwarg(kwargs_, "service_name").value_or("bedrock-runtime")));
    watch("AWS_ENDPOINT_URL");
  }
}

KeptRuntimeClient::~KeptRuntimeClient() = default;

std::shared_ptr<BedrockRuntimeClient> KeptRuntimeClient::get() const {
  std::lock_guard lock(state_->mutex);
  if (state_->current()) return state_->client;
  // Read before the client is made: a change while it is made shows at the next call.
  for (auto& variable : state_->environment) {
    const char* value = std::getenv(variable.name.c_str());
    variable.value = value ? std::optional<std::string>(value) : std::nullopt;
  }
  state_->client.reset();
  state_->client = session_->runtime_client(kwargs_);
  return state_->client;
}

}  // namespace zintra_clients::aws
