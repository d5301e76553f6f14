#include "json_http.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "zintra_clients/transport/url.hpp"

namespace zintra_ridizirad::em_invoker::json_http {

namespace transport = zintra_clients::transport;
using zintra_core::Json;
using zintra_core::Task;

namespace {

transport::Timeouts timeouts_of(const std::optional<double>& seconds) {
  // No limit is a year: the transport's waits are always finite.
  transport::Duration d = std::chrono::duration_cast<transport::Duration>(std::chrono::hours(24 * 365));
  if (seconds && *seconds > 0)
    d = std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(*seconds));
  return {.connect = d, .read = d, .write = d, .pool = d};
}

}  // namespace

Task<Client::Session> Client::session() const {
  auto executor = co_await boost::asio::this_coro::executor;
  transport::ClientOptions transport_options = options_.transport;
  transport_options.timeouts = timeouts_of(options_.timeout);
  co_return Session(*this, std::make_shared<transport::HttpClient>(executor, std::move(transport_options)));
}

Task<Json> Client::Session::post_json(std::string path, const Json& body) {
  transport::Request request;
  request.method = "POST";
  request.url = transport::join_url(client_.options_.base_url, path);
  for (const auto& [name, value] : client_.options_.headers) request.headers.set(name, value);
  request.body = body.dump();
  auto sending = http_->send(std::move(request));
  transport::Response response = co_await std::move(sending);
  response.raise_for_status();
  co_return response.json();
}

}  // namespace zintra_ridizirad::em_invoker::json_http
