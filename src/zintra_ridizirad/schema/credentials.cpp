#include "zintra_ridizirad/schema/credentials.hpp"

// GCC 12 misreads Asio's recycling coroutine-frame allocator as a new/delete mismatch once the
// frame's operator delete is inlined; the pairing is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>

#include "record_support.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_ridizirad::exceptions::RidiziradValueError;
namespace transport = zintra_clients::transport;

namespace {

constexpr const char* kRefreshFailed = "Failed to refresh the access token. Check the credentials and retry.";

[[noreturn]] void raise_refresh_failed(std::exception_ptr cause) {
  RidiziradValueError error(kRefreshFailed, {.error = cause});
  error.set_cause(cause);
  throw error;
}

template <class E>
[[noreturn]] void raise_refresh_failed_with(E cause) {
  raise_refresh_failed(std::make_exception_ptr(std::move(cause)));
}

// A token endpoint's reply may hold a token, or echo the client secret or the refresh token it
// was sent: the causes kept never quote its body, nor its credential headers (a session cookie).
transport::HTTPStatusError status_error_without_body(const transport::Response& response) {
  Json attribute = response.to_error_attribute();
  attribute.erase("text");
  if (auto headers = attribute.find("headers"); headers != attribute.end() && headers->is_object()) {
    Json kept = Json::object();
    for (const auto& [name, value] : headers->items())
      if (!zintra_core::text::names_credential(name)) kept[name] = value;
    *headers = std::move(kept);
  }
  return transport::HTTPStatusError(response.method, response.url, std::move(attribute));
}

}  // namespace

struct OAuthCredentials::Lock {
  zintra_core::concurrency::AsyncMutex mutex;
};

OAuthCredentials::OAuthCredentials(zintra_core::SecretStr client_id, zintra_core::SecretStr client_secret,
                                   zintra_core::SecretStr refresh_token, Options options)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      refresh_token_(std::move(refresh_token)),
      options_(std::move(options)),
      refresh_lock_(std::make_unique<Lock>()) {}

OAuthCredentials::~OAuthCredentials() = default;

double OAuthCredentials::now() const {
  if (options_.clock) return options_.clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

zintra_core::Task<std::string> OAuthCredentials::get_access_token() {
  // Every caller takes the lock, so a caller that waited finds the token its predecessor got.
  auto guard = co_await refresh_lock_->mutex.lock();
  if (!access_token_ || is_expiring()) co_await refresh_access_token();
  co_return access_token_->get_secret_value();
}

bool OAuthCredentials::is_expiring() const {
  if (!expires_at_) return true;
  return now() + credentials::EXPIRES_IN_BUFFER > *expires_at_;
}

zintra_core::Task<void> OAuthCredentials::refresh_access_token() {
  std::string body = transport::urlencode({{"client_id", client_id_.get_secret_value()},
                                           {"client_secret", client_secret_.get_secret_value()},
                                           {"refresh_token", refresh_token_.get_secret_value()},
                                           {"grant_type", "refresh_token"}});
  transport::Response response;
  {
    // A client of its own for this refresh alone.
    transport::HttpClient client(co_await boost::asio::this_coro::executor);
    transport::Request request;
    request.method = "POST";
    request.url = options_.token_url;
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(body);
    response = co_await client.send(std::move(request));
  }
  if (response.status_code >= 400) raise_refresh_failed_with(status_error_without_body(response));

  Json decoded;
  try {
    decoded = response.json();
  } catch (const zintra_core::ValueError&) {
    // The parser's message quotes the text around the fault: the token itself, often.
    raise_refresh_failed_with(zintra_core::ValueError("The token response is not valid JSON."));
  }
  if (!decoded.is_object())
    raise_refresh_failed_with(zintra_core::TypeError("the token response is not a JSON object"));

  // Only a non-empty text is a token: a null or a number would otherwise be handed out.
  auto token = decoded.find("access_token");
  if (token == decoded.end()) raise_refresh_failed_with(zintra_core::KeyError("'access_token'"));
  if (!token->is_string() || token->get_ref<const std::string&>().empty())
    raise_refresh_failed_with(zintra_core::TypeError("'access_token' is not a non-empty text"));
  access_token_ = zintra_core::SecretStr(token->get<std::string>());

  auto expires_in = decoded.find("expires_in");
  if (expires_in == decoded.end()) raise_refresh_failed_with(zintra_core::KeyError("'expires_in'"));
  if (!expires_in->is_number())
    raise_refresh_failed_with(zintra_core::TypeError("'expires_in' is not a number"));
  expires_at_ = now() + expires_in->get<double>();
}

Json OAuthCredentials::to_json() const {
  return Json{{"client_id", client_id_}, {"client_secret", client_secret_}, {"refresh_token", refresh_token_}};
}

std::string OAuthCredentials::repr() const {
  return detail::FieldTexts()
      .raw("client_id", client_id_.repr())
      .raw("client_secret", client_secret_.repr())
      .raw("refresh_token", refresh_token_.repr())
      .repr("OAuthCredentials");
}

std::string OAuthCredentials::str() const {
  return detail::FieldTexts()
      .raw("client_id", client_id_.repr())
      .raw("client_secret", client_secret_.repr())
      .raw("refresh_token", refresh_token_.repr())
      .str();
}

}  // namespace zintra_ridizirad::schema
