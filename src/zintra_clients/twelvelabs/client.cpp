// The TwelveLabs layer: the embedding calls of the SDK's client and its error classes.
#include "zintra_clients/twelvelabs/client.hpp"
#include "zintra_clients/errors/missing_api_key.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::twelvelabs {

namespace names = zintra_clients::errors::twelvelabs;
using transport::Headers;
using zintra_core::exceptions::ExternalError;

namespace {

// Built on the first call and shared by every error this layer raises. A timeout error counts as a
// connection error and, through it, as an API error. A 429 picks kRateLimitError and a 503 falls
// in the 500 to 599 row, while a 418 matches no row and takes other_status.
const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family({
      .parents = {{names::kBadRequestError, names::kAPIError},
                  {names::kAuthenticationError, names::kAPIError},
                  {names::kPermissionDeniedError, names::kAPIError},
                  {names::kNotFoundError, names::kAPIError},
                  {names::kConflictError, names::kAPIError},
                  {names::kUnprocessableEntityError, names::kAPIError},
                  {names::kRateLimitError, names::kAPIError},
                  {names::kInternalServerError, names::kAPIError},
                  {names::kAPIConnectionError, names::kAPIError},
                  {names::kAPITimeoutError, names::kAPIConnectionError}},
      .statuses = {{400, 400, names::kBadRequestError},
                   {401, 401, names::kAuthenticationError},
                   {403, 403, names::kPermissionDeniedError},
                   {404, 404, names::kNotFoundError},
                   {409, 409, names::kConflictError},
                   {422, 422, names::kUnprocessableEntityError},
                   {429, 429, names::kRateLimitError},
                   {500, 599, names::kInternalServerError}},
      .other_status = names::kAPIError,
      .status_base = names::kAPIError,
      .connection_error = names::kAPIConnectionError,
      .timeout_error = names::kAPITimeoutError,
  });
  return family;
}

// The SDK's ApiError text: "status_code: 429, body: {...}" (the body through Python's str).
std::string api_error_text(const Json& status_code, const Json& body) {
  // A null status must read None as in Python, where dump() would write null.
  return "status_code: " + (status_code.is_null() ? std::string("None") : status_code.dump()) +
         ", body: " + zintra_core::pyfmt::str(body);
}

class TwelveLabsWire final : public provider::Layer {
 public:
  const provider::ErrorFamily& errors() const override { return error_family(); }
  void write_headers(Headers& h, const provider::ApiRequest& api, const provider::CallOptions&,
                     const provider::ClientOptions& options, provider::CallState&) const override {
    // The key is dereferenced without a check because core_options throws when there is none, so
    // no client exists without it.
    h.set("x-api-key", options.api_key->get_secret_value());
    h.set("Accept", "application/json");
    for (const auto& [name, value] : api.headers) h.set(name, value);
  }
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    // The body as JSON when it parses, else its text (the SDK keeps the text then); bounded and
    // with the key blanked out, as every layer's.
    provider::StatusBody status = provider::read_status_body(response, secrets);
    // The message is made before the body is moved into the attributes below, since it reads the
    // same value.
    std::string message = api_error_text(response.status_code, status.body);
    secrets.blank(message);
    Json attributes = Json::object();
    attributes["status_code"] = response.status_code;
    attributes["body"] = std::move(status.body);
    attributes["response"] = provider::error_response_attribute(response, secrets);
    return error_family().make(error_family().status_name(response.status_code), std::move(message),
                               std::move(attributes));
  }
};

// One layer object serves every client, made on first use and kept until the program ends.
const TwelveLabsWire& wire() {
  static const TwelveLabsWire layer;
  return layer;
}

// Runs while the public constructor prepares its arguments, so a missing key stops construction
// before any member exists.
provider::ClientOptions core_options(const ClientOptions& o) {
  auto key = provider::resolve_api_key(o.api_key, {"TWELVELABS_API_KEY"});
  if (!key) {
    // Kept as one value because it goes into both the message and the attributes. With the null
    // status the text starts "status_code: None, body: ".
    const Json body = errors::missing_api_key::kTwelveLabs;
    throw error_family().make(names::kAPIError, api_error_text(nullptr, body), {{"status_code", nullptr}, {"body", body}});
  }
  return provider::ClientOptions{
      .api_key = key,
      .base_url = o.base_url ? *o.base_url : provider::env("TWELVELABS_BASE_URL").value_or(kDefaultBaseUrl),
      .timeout = o.timeout,
      .max_retries = 0,
      .http_client = o.http_client,
      .transport = o.transport};
}

// The SDK's call options, which stay with the call; everything else goes into the form.
constexpr std::array<std::string_view, 4> kCallOptions = {"extra_headers", "extra_query", "extra_body", "timeout"};

// Form fields, query parameters and the arguments of wait_for_done are all sorted by this one
// exact-match test, so a new option needs adding only to the array.
bool is_call_option(std::string_view key) {
  for (auto option : kCallOptions)
    if (option == key) return true;
  return false;
}

void add_value(transport::MultipartEncoder& form, const std::string& name, const Json& value) {
  // This also drops nulls inside a list: ["a", null, "b"] gives two fields, and an empty list
  // gives none.
  if (value.is_null()) return;  // the SDK's OMIT
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // JSON binary carries no file name or type, so fixed ones are sent. The view borrows the bytes
    // from the value.
    form.add_file(name, "upload", "application/octet-stream",
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (value.is_array()) {
    // A list goes as one field per item under the same name, as the SDK appends it.
    for (const auto& item : value) add_value(form, name, item);
  } else {
    form.add_field(name, provider::param_text(value));
  }
}

// One parameter into the form, a file handle or a JSON value; nothing when it is not given.
void add_param(transport::MultipartEncoder& form, const Kwargs& params, const std::string& name) {
  // The handle is tried first. A name that is present but yields neither a File nor JSON reaches
  // the last branch and throws, while an absent name matches no branch and adds nothing.
  if (const auto* file = params.handle<File>(name)) {
    form.add_file(name, file->name, file->content_type, file->bytes);
  } else if (auto value = params.find(name)) {
    add_value(form, name, *value);
  } else if (params.contains(name)) {
    throw zintra_core::TypeError("the form field '" + name + "' takes a TwelveLabs File or a JSON value");
  }
}

// A multipart call: `leading` fields in the SDK's order, then the rest of `params` in the
// caller's; the call options stay with the request.
provider::ApiRequest form_request(std::string path, std::initializer_list<std::string_view> leading,
                                  const Kwargs& params) {
  transport::MultipartEncoder form;
  Kwargs call_options;
  // Leading names missing from params add nothing, so a list may name alternatives such as text
  // and image_url together.
  for (auto name : leading) add_param(form, params, std::string(name));
  for (const auto& key : params.keys()) {
    bool fixed = false;
    for (auto name : leading) fixed = fixed || name == key;
    // Leading fields are already in the form, and adding them again would send them twice.
    if (fixed) continue;
    if (is_call_option(key)) {
      if (auto value = params.find(key)) call_options.set(key, std::move(*value));
      continue;
    }
    add_param(form, params, key);
  }
  provider::ApiRequest api;
  api.method = "POST";
  api.path = std::move(path);
  // Read before body() consumes the form. The header names the boundary that separates the parts,
  // so both must come from the same encoder.
  std::string content_type = form.content_type();
  api.raw_body = std::pair{std::move(content_type), std::move(form).body()};
  // Only the call options travel here, as every other parameter is already encoded in the raw
  // body.
  api.params = std::move(call_options);
  return api;
}

}  // namespace

// A copy for the core: the order in which the two arguments are made is unspecified.
TwelveLabs::TwelveLabs(ClientOptions options) : TwelveLabs(core_options(options), options) {}

// embed_ is made from core_, so core_ must stay declared before it in the class: members are
// initialised in declaration order. core is not moved because its base_url is read in the same
// argument list.
TwelveLabs::TwelveLabs(provider::ClientOptions core, ClientOptions options)
    : options_(std::move(options)), core_(wire(), core, *core.base_url), embed_(core_) {}

std::unique_ptr<TwelveLabs> TwelveLabs::from_kwargs(std::optional<SecretStr> api_key, const Kwargs& kwargs) {
  // Every name is checked before a value is read, so a misspelt argument throws instead of being
  // ignored.
  for (const auto& key : kwargs.keys()) {
    if (key == "api_key") throw zintra_core::TypeError("TwelveLabs() got multiple values for keyword argument 'api_key'");
    if (key != "base_url" && key != "timeout" && key != "http_client")
      throw zintra_core::TypeError("TwelveLabs.__init__() got an unexpected keyword argument '" + key + "'");
  }
  ClientOptions options;
  options.api_key = std::move(api_key);
  options.base_url = provider::text_kwarg(kwargs, "base_url");
  provider::read_timeout_kwarg(kwargs, options.timeout);
  provider::read_http_client_kwarg(kwargs, options.http_client);
  return std::make_unique<TwelveLabs>(std::move(options));
}

Task<Json> Embed::create(std::string model_name, Kwargs params) {
  // Must come before the set below, which adds the very name being refused.
  provider::refuse_collisions(params, "EmbedClient.create", {"model_name"});
  // The model name joins the other parameters so that form_request can place it first in the form.
  params.set("model_name", std::move(model_name));
  provider::ApiRequest api =
      form_request("embed",
                   {"model_name", "text", "image_url", "image_file", "audio_url", "audio_file", "audio_start_offset_sec"},
                   params);
  // The form holds the upload now: the caller's handles may go before the reply comes.
  params = Kwargs{};
  auto sending = core_.send_json(std::move(api));
  co_return co_await std::move(sending);
}

// Unlike Embed::create, this call sends a JSON body and not a multipart form.
Task<Json> EmbedV2::create(Kwargs params) {
  provider::ApiRequest api;
  api.method = "POST";
  api.path = "embed-v2";
  // The input type and the model first, as the SDK's request record lists them.
  Json body = Json::object();
  // pop takes the two out of params, so they are not passed on a second time with the rest. One
  // that is not given is left out of the body, not sent as null.
  for (const char* leading : {"input_type", "model_name"})
    if (auto value = params.pop(leading)) body[leading] = std::move(*value);
  api.body = std::move(body);
  api.params = std::move(params);
  auto sending = core_.send_json(std::move(api));
  co_return co_await std::move(sending);
}

// Works as Embed::create does, with the video fields leading, and likewise drops the caller's
// handles once the form is built. The reply is returned as it comes, without waiting for the task
// to finish.
Task<Json> EmbedTasks::create(std::string model_name, Kwargs params) {
  provider::refuse_collisions(params, "EmbedTasksClient.create", {"model_name"});
  params.set("model_name", std::move(model_name));
  provider::ApiRequest api = form_request("embed/tasks",
                                          {"model_name", "video_file", "video_url", "video_start_offset_sec",
                                           "video_end_offset_sec", "video_clip_length", "video_embedding_scope"},
                                          params);
  params = Kwargs{};
  auto sending = core_.send_json(std::move(api));
  co_return co_await std::move(sending);
}

namespace {

// A GET of one task: the id as one path segment (an empty one would address the listing with the
// key), the params in the query with a list once per value; the call options stay apart.
provider::ApiRequest task_request(const std::string& task_id, const char* suffix, Kwargs& params) {
  provider::ApiRequest api;
  api.method = "GET";
  // The suffix is added after the id is made a segment, so the slash in "/status" stays a path
  // separator.
  api.path = "embed/tasks/" + provider::path_segment("task_id", task_id) + suffix;
  Kwargs call_options;
  for (const auto& key : params.keys()) {
    auto value = params.find(key);
    // A parameter that is present but has no JSON value, such as a handle, cannot be written as
    // query text.
    if (!value) throw zintra_core::TypeError("the query parameter '" + key + "' takes a JSON value");
    // Tested before the list and null cases, so that an option keeps its value whole.
    if (is_call_option(key)) {
      call_options.set(key, std::move(*value));
    } else if (value->is_array()) {
      // A list ["a", null, "b"] under k becomes k=a and k=b, and an empty list leaves the
      // parameter out.
      for (const auto& item : *value)
        if (!item.is_null()) api.query.emplace_back(key, provider::param_text(item));
    } else if (!value->is_null()) {
      api.query.emplace_back(key, provider::param_text(*value));
    }
  }
  api.params = std::move(call_options);
  return api;
}

}  // namespace

Task<Json> EmbedTasks::status(std::string task_id, Kwargs params) {
  provider::ApiRequest api = task_request(task_id, "/status", params);
  auto sending = core_.send_json(std::move(api));
  co_return co_await std::move(sending);
}

Task<Json> EmbedTasks::retrieve(std::string task_id, Kwargs params) {
  provider::ApiRequest api = task_request(task_id, "", params);
  auto sending = core_.send_json(std::move(api));
  co_return co_await std::move(sending);
}

// Polls status until the task is ready or failed. An error on the first poll reaches the caller,
// while later ones are logged and polled again after the interval. Replies of pending, then ready,
// mean one sleep and two callback calls.
Task<Json> EmbedTasks::wait_for_done(std::string task_id, Kwargs params) {
  double sleep_interval = 5.0;
  TaskCallback callback;
  // Holds call options only, because anything else handed to status would end up in its query.
  Kwargs status_params;
  for (const auto& key : params.keys()) {
    if (key == "sleep_interval") {
      auto value = params.find(key);
      // Integers pass as well as fractions, but a JSON boolean is not a number and is refused.
      if (!value || !value->is_number())
        throw zintra_core::TypeError("sleep_interval must be a number of seconds");
      sleep_interval = value->get<double>();
    } else if (key == "callback") {
      if (const auto* given = params.handle<TaskCallback>(key)) {
        // A JSON null is accepted in the next branch and leaves the callback empty, the same as
        // not giving one.
        callback = *given;
      } else if (auto value = params.find(key); !value || !value->is_null()) {
        throw zintra_core::TypeError("callback must be a callable");
      }
    } else if (is_call_option(key)) {
      if (auto value = params.find(key)) status_params.set(key, std::move(*value));
    } else {
      throw zintra_core::TypeError("EmbedTasksClient.wait_for_done() got an unexpected keyword argument '" + key + "'");
    }
  }
  // Written as a negation so that NaN, which fails every comparison, is refused along with zero
  // and negatives.
  if (!(sleep_interval > 0)) throw zintra_core::ValueError("sleep_interval must be greater than 0");
  auto done = [](const Json& task) {
    // A reply that is no object or has no status counts as unfinished, so polling goes on.
    const Json status = task.is_object() ? task.value("status", Json(nullptr)) : Json(nullptr);
    return status == "ready" || status == "failed";
  };
  // Passed as a copy, not moved, because each later poll needs the same options. Being outside the
  // try, a bad id or key fails at once.
  auto first = status(task_id, status_params);
  Json task = co_await std::move(first);
  if (callback) callback(task);
  while (!done(task)) {
    auto waiting = zintra_core::concurrency::sleep(sleep_interval);
    co_await std::move(waiting);
    std::exception_ptr failure;
    try {
      auto polling = status(task_id, status_params);
      // Assigned only when the poll succeeds, so after a failure task still holds the last
      // unfinished reply and the loop continues.
      task = co_await std::move(polling);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancellation has to leave the loop here, or it would be logged as a failed poll and the
      // waiting would go on.
      if (zintra_core::exceptions::is_cancellation(failure)) std::rethrow_exception(failure);
      zintra_core::LoggerManager().get_logger("twelvelabs").warning(
          "Retrieving task status failed: " + zintra_core::exceptions::describe(failure).message + ". Retrying...");
      continue;
    }
    // Outside the try, so an exception from the callback ends the wait and is not retried as a
    // polling failure.
    if (callback) callback(task);
  }
  // A failed task is returned like a ready one, so the caller has to look at its status.
  co_return task;
}

}  // namespace zintra_clients::twelvelabs
