// The JWT bearer grant of a service account (RFC 7523), as google-auth speaks it.
#include "zintra_clients/google/token_source.hpp"

#include "zintra_core/types/secret.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "zintra_clients/google/errors.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::google {

using zintra_core::Json;
using zintra_core::Task;

struct ServiceAccountTokenSource::Impl {
  std::shared_ptr<const ServiceAccountSigner> signer;
  TokenSourceOptions options;
  zintra_core::concurrency::AsyncMutex lock;
  std::string access_token;
  // The kept token, known while it is kept (blanked out of every error, log record and span).
  zintra_core::SecretStr known_token;
  double expires_at = 0;

  double now() const {
    if (options.clock) return options.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

ServiceAccountTokenSource::ServiceAccountTokenSource(std::shared_ptr<const ServiceAccountSigner> signer,
                                                     TokenSourceOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->signer = std::move(signer);
  impl_->options = std::move(options);
}

Task<std::string> ServiceAccountTokenSource::token() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  // Every caller takes the lock, so one that waited finds the token its predecessor got.
  auto guard = co_await s.lock.lock();
  if (!s.access_token.empty() && s.now() + kTokenRefreshThreshold < s.expires_at) co_return s.access_token;

  auto executor = co_await boost::asio::this_coro::executor;
  const double issued_at = s.now();
  const std::string assertion = s.signer->make_assertion(static_cast<std::int64_t>(issued_at));
  transport::Request request;
  request.method = "POST";
  request.url = s.signer->token_uri();
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = transport::urlencode(
      {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
  request.timeouts = s.options.timeouts;
  std::shared_ptr<transport::HttpClient> client = s.options.http_client;
  if (!client) client = std::make_shared<transport::HttpClient>(executor, s.options.transport);
  auto pending = client->send(std::move(request));
  transport::Response response = co_await std::move(pending);

  Json response_attribute = response.to_error_attribute();
  blank_secrets(response_attribute, {assertion});
  Json answer;
  try {
    answer = response.json();
  } catch (const zintra_core::Exception&) {
    // The parser's message quotes the text around the fault, which may be the token itself.
  }
  if (response.status_code >= 400) {
    // google-auth's form: "<error>: <error_description>", from the answer's own fields only.
    std::string message = "Token endpoint refused the request (status " + std::to_string(response.status_code) + ")";
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
      message = answer["error"].get<std::string>();
      if (answer.contains("error_description") && answer["error_description"].is_string())
        message += ": " + answer["error_description"].get<std::string>();
    }
    blank_secrets(message, {assertion});
    throw make_refresh_error(std::move(message), std::move(response_attribute));
  }
  auto token_it = answer.is_object() ? answer.find("access_token") : answer.end();
  if (!answer.is_object() || token_it == answer.end() || !token_it->is_string() ||
      token_it->get_ref<const std::string&>().empty()) {
    // The body is not kept: it may hold a token under another name.
    response_attribute.erase("text");
    throw make_refresh_error("No access token in response.", std::move(response_attribute));
  }
  s.access_token = token_it->get<std::string>();
  s.known_token = zintra_core::SecretStr(s.access_token);
  double expires_in = 3600;
  if (auto it = answer.find("expires_in"); it != answer.end()) {
    if (it->is_number()) {
      expires_in = it->get<double>();
    } else if (it->is_string()) {
      if (auto parsed = zintra_core::pyfmt::parse_float(it->get<std::string>())) expires_in = *parsed;
    }
  }
  s.expires_at = issued_at + expires_in;
  co_return s.access_token;
}

}  // namespace zintra_clients::google
