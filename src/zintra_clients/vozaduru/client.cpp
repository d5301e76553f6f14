// The VozaDuru layer: AsyncVozaDuruClient's System One call, the question builders, Image, and
// the library's error classes.
#include "zintra_clients/vozaduru/client.hpp"

#include <string_view>
#include <utility>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/vozaduru/errors.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::vozaduru {

namespace names = zintra_clients::errors::vozaduru;
using transport::Headers;
using zintra_core::exceptions::ExternalError;

// The table is built on the first call and shared by reference from then on. The parents form
// chains, so kAPITimeoutError is also a kAPIConnectionError and a kAPIError, and a handler for the
// wider class still matches. Statuses 500 to 599 map to kInternalServerError; kAPIStatusError is
// set for the others, so a 503 gets the first name and a 404 the second.
const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family({
      .parents = {{names::kAPIStatusError, names::kAPIError},
                  {names::kInternalServerError, names::kAPIStatusError},
                  {names::kAPIConnectionError, names::kAPIError},
                  {names::kAPITimeoutError, names::kAPIConnectionError},
                  {names::kAPIResponseValidationError, names::kAPIError}},
      .statuses = {{500, 599, names::kInternalServerError}},
      .other_status = names::kAPIStatusError,
      .status_base = names::kAPIStatusError,
      .connection_error = names::kAPIConnectionError,
      .timeout_error = names::kAPITimeoutError,
  });
  return family;
}

namespace {

class VozaDuruWire final : public provider::Layer {
 public:
  const provider::ErrorFamily& errors() const override { return error_family(); }
  // The key is dereferenced without a check, so the options must carry one; core_options fills it
  // from the client's own options. The request's headers are set after the two fixed ones, which
  // lets a request have the last word on a header of the same name.
  void write_headers(Headers& h, const provider::ApiRequest& api, const provider::CallOptions&,
                     const provider::ClientOptions& options, provider::CallState&) const override {
    h.set("Accept", "application/json");
    h.set("Authorization", "Bearer " + options.api_key->get_secret_value());
    for (const auto& [name, value] : api.headers) h.set(name, value);
  }
  // The message is needed twice, as an attribute and as the error's text, so it is copied into the
  // attributes first and moved only in the final call. The body is used once and moves straight
  // in.
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    provider::StatusBody status = provider::read_status_body(response, secrets);
    Json attributes = Json::object();
    attributes["message"] = status.message;
    attributes["status"] = response.status_code;
    attributes["body"] = std::move(status.body);
    attributes["response"] = provider::error_response_attribute(response, secrets);
    return error_family().make(error_family().status_name(response.status_code), std::move(status.message),
                               std::move(attributes));
  }
};

// The layer has no fields, so one instance can serve every client's core. Being a function-local
// static, it exists by the time the first constructor asks for it.
const VozaDuruWire& wire() {
  static const VozaDuruWire layer;
  return layer;
}

// Of the retry policy only the count goes through here; the delays and the sleep function are
// given to the core separately, in the constructor's RetryPolicy.
provider::ClientOptions core_options(const ClientOptions& o) {
  return provider::ClientOptions{.api_key = o.api_key,
                                 .base_url = o.base_url,
                                 .timeout = o.timeout,
                                 .max_retries = o.retry.max_retries,
                                 .default_headers = {},
                                 .default_query = {},
                                 .http_client = o.http_client,
                                 .transport = o.transport};
}

// Shared shape of the three question kinds. Null criteria leave the key out of the object
// altogether, while instructions are written whatever they hold.
Json question_json(const char* type, Json instructions, Json criteria) {
  Json out = Json::object();
  // Three is the full member count, so adding the last member does not make the object grow and
  // copy the earlier ones. Raise it if a member is added.
  out.get_ref<Json::object_t&>().reserve(3);
  out["type"] = type;
  out["instructions"] = std::move(instructions);
  if (!criteria.is_null()) out["criteria"] = std::move(criteria);
  return out;
}

// The size is checked before substr, which throws when the start lies beyond the end. With "WEBP"
// at 8 the input must have at least 12 bytes.
bool starts(std::string_view bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
}

}  // namespace

// ---- Builders -----------------------------------------------------------------------------------

Json Noul::to_json() const& { return question_json("noul", instructions, criteria); }
// The overloads for temporaries move the members out, so a question built in place reaches the
// request without copying its texts; the const ones copy and leave the question usable.
Json Noul::to_json() && { return question_json("noul", std::move(instructions), std::move(criteria)); }
Json Choice::to_json() const& { return question_json("choice", instructions, criteria); }
Json Choice::to_json() && { return question_json("choice", std::move(instructions), std::move(criteria)); }
Json Score::to_json() const& { return question_json("score", instructions, criteria); }
Json Score::to_json() && { return question_json("score", std::move(instructions), std::move(criteria)); }

std::string Image::mime_type() const { return mime_type_of(bytes); }

// Tests run from top to bottom and the first match wins. Just the leading bytes are looked at, so
// a truncated image still gets its type, and empty input falls through to
// application/octet-stream.
std::string Image::mime_type_of(std::string_view b) {
  using namespace std::string_view_literals;
  // The image signatures the attachments' own detection knows, in its order.
  if (starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts(b, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  // RIFF is a container that WAV and AVI use as well, so the form name after the four size bytes
  // has to match too.
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
  // The sv suffix is needed because of the zero byte: as a plain C string "MM\0*" would end after
  // "MM" and match far too much.
  if (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv)) return "image/tiff";
  // Two letters are a weak signature that ordinary text can start with, so the length of a BMP
  // file header is demanded as well.
  if (starts(b, "BM") && b.size() >= 14) return "image/bmp";
  if (starts(b, "8BPS")) return "image/vnd.adobe.photoshop";
  if (starts(b, "\0\0\1\0"sv) && b.size() >= 6) return "image/x-icon";
  // The match guarantees 8 bytes, so substr(8, 4) cannot throw; with exactly 8 bytes the brand is
  // empty. A brand outside both lists, such as that of an MP4 video, falls through to the tests
  // below.
  if (starts(b, "ftyp", 4)) {
    const std::string_view brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heic";
  }
  // SVG is text and may open with an XML declaration or comments, so the tag is searched for
  // instead of expected at the start. It must lie wholly in the first 1024 bytes: a tag starting
  // at 1020 is found, one at 1021 is not.
  const std::string_view head = b.substr(0, std::min<std::size_t>(b.size(), 1024));
  if (head.find("<svg") != std::string_view::npos) return "image/svg+xml";
  return "application/octet-stream";
}

Json Image::to_json() const { return json_of(bytes); }

namespace {

// The url sits one level down, as {"type": "image_url", "image_url": {"url": ...}}. Both the
// direct and the deferred form go through here, so their shapes cannot drift apart.
Json image_part(std::string url) {
  Json part = Json::object();
  part["type"] = "image_url";
  part["image_url"] = Json::object();
  part["image_url"]["url"] = std::move(url);
  return part;
}

std::string data_url_prefix(std::string_view bytes) { return "data:" + Image::mime_type_of(bytes) + ";base64,"; }

}  // namespace

// For the three bytes FF D8 FF the result is "data:image/jpeg;base64,/9j/": a prefix of 23
// characters and 4 of base64.
Json Image::json_of(std::string_view bytes) {
  // Images are large: the data URL is written once, the encoding straight after its prefix.
  std::string url = data_url_prefix(bytes);
  url.reserve(url.size() + zintra_core::text::base64_encoded_size(bytes.size()));
  zintra_core::text::base64_encode_to(url, bytes);
  return image_part(std::move(url));
}

// The encoding is left to the deferred strings, and what add returns takes the url's place. The
// same deferred object must then be passed to system_one along with the JSON, which hands both to
// the request.
Json Image::deferred_json_of(std::string_view bytes, zintra_core::text::DeferredStrings& deferred) {
  return image_part(deferred.add(data_url_prefix(bytes), bytes));
}

// ---- The client ---------------------------------------------------------------------------------

AsyncVozaDuruClient::AsyncVozaDuruClient(ClientOptions options)
    : options_(std::move(options)),
      core_(wire(), core_options(options_), options_.base_url,
            provider::RetryPolicy{.max_retries = options_.retry.max_retries, .initial_delay = 0.5, .max_delay = 8.0,
                                  .min_delay = 0.001, .sleep = options_.retry_sleep}) {
  // Zero is accepted and negative counts are refused. The check stands in the body, so it runs
  // after core_ has been initialised from options_.
  if (options_.retry.max_retries < 0) throw zintra_core::ValueError("max_retries cannot be negative");
}

// Keywords outside the list are refused before any value is read. The finished options go through
// the ordinary constructor, so its check of max_retries holds here too.
std::unique_ptr<AsyncVozaDuruClient> AsyncVozaDuruClient::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AsyncVozaDuruClient.__init__", {"api_key", "base_url", "model", "retry", "timeout", "http_client"});
  ClientOptions options;
  std::optional<SecretStr> key;
  provider::read_api_key_kwarg(kwargs, key, /*secret_handle=*/true);
  if (key) options.api_key = std::move(*key);
  options.base_url = provider::text_kwarg(kwargs, "base_url").value_or("");
  options.model = provider::text_kwarg(kwargs, "model").value_or("");
  // The policy may come as a RetryPolicy handle or as a JSON object such as {"max_retries": 3}.
  // Absent or null keeps the default, and another JSON type, a bare number for instance, is a
  // TypeError.
  if (const auto* policy = kwargs.handle<RetryPolicy>("retry")) {
    options.retry = *policy;
  } else if (auto value = kwargs.find("retry"); value && !value->is_null()) {
    if (!value->is_object()) throw zintra_core::TypeError("retry must be a RetryPolicy, not " + std::string(value->type_name()));
    provider::read_max_retries_kwarg(Kwargs::from_json(*value), options.retry.max_retries, /*honoured=*/true);
  }
  provider::read_timeout_kwarg(kwargs, options.timeout);
  provider::read_http_client_kwarg(kwargs, options.http_client);
  return std::make_unique<AsyncVozaDuruClient>(std::move(options));
}

// The arguments are taken by value so that the coroutine's frame owns them while it is suspended.
// It also uses options_ and core_ through this, so the client must outlive the task.
Task<SystemOneResponse> AsyncVozaDuruClient::system_one(Json state, Json questions, Kwargs params,
                                                        zintra_core::text::DeferredStrings deferred) {
  // state and questions are set by the arguments, so the same names among the extra parameters are
  // refused.
  provider::refuse_collisions(params, "system_one", {"state", "questions"});
  provider::ApiRequest api;
  api.method = "POST";
  api.path = "v1/systemone";
  Json body = Json::object();
  // Room for every member up front: a growing ordered object copies its members (their keys are
  // const), and with them the state's images.
  body.get_ref<Json::object_t&>().reserve(3);
  body["model"] = options_.model;
  body["state"] = std::move(state);
  body["questions"] = std::move(questions);
  api.body = std::move(body);
  api.params = std::move(params);
  api.deferred = std::move(deferred);
  auto sending = core_.send(std::move(api));
  transport::Response response = co_await std::move(sending);

  const provider::ErrorFamily& family = error_family();
  Json decoded;
  // A body that does not parse is reported as the library's own validation error, so callers need
  // not catch the ValueError of the JSON layer.
  try {
    decoded = provider::json_of(response);
  } catch (const zintra_core::ValueError&) {
    throw provider::invalid_response(family, names::kAPIResponseValidationError, "", "a JSON object",
                                     Json(std::string("<not JSON>")));
  }
  if (!decoded.is_object())
    throw provider::invalid_response(family, names::kAPIResponseValidationError, "", "an object", decoded);
  // A missing "answers" is reported with null as the value found, a wrong one with the value
  // itself: {"answers": [1]} reports [1].
  auto answers = decoded.find("answers");
  if (answers == decoded.end() || !answers->is_object())
    throw provider::invalid_response(family, names::kAPIResponseValidationError, "answers", "an object",
                                     answers == decoded.end() ? Json(nullptr) : *answers);
  SystemOneResponse out;
  // answers points into decoded, so the copies must be taken before decoded is moved into raw_body
  // at the end.
  out.answers = *answers;
  if (auto usage = decoded.find("usage"); usage != decoded.end()) out.usage = *usage;
  if (auto provider = decoded.find("provider"); provider != decoded.end()) out.provider = *provider;
  out.raw_body = std::move(decoded);
  co_return out;
}

// Closing happens synchronously; the task form lets callers await it like the other operations.
Task<void> AsyncVozaDuruClient::aclose() {
  core_.close();
  co_return;
}

}  // namespace zintra_clients::vozaduru
