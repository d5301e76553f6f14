/*
 * Posts a JSON body and returns the parsed answer, and translates httpx-style keyword arguments
 * into the settings of the client that does so. The keywords are written into a ClientOptions
 * first; a Client then takes those options over, so later changes to the caller's copy don't reach
 * it. Each session pairs the Client with a transport client for the running executor. A post reads
 * the base URL, query parameters, headers and redirect choice from the Client's options again,
 * while timeouts, proxy, TLS and connection limits are fixed when the Client is built.
 */
#include "json_http.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <limits>

#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_dump.hpp"

namespace zintra_ridizirad::em_invoker::json_http {

namespace transport = zintra_clients::transport;
using zintra_core::Json;
using zintra_core::Task;

namespace {

// No limit is a year: the transport's waits are always finite.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

// The same limit goes to each of the four phases, not to the request as a whole: 30.0 gives 30
// seconds to connect, 30 to read, and so on. An unset, zero or negative value gives the year.
transport::Timeouts timeouts_of(const std::optional<double>& seconds) {
  transport::Duration d = std::chrono::duration_cast<transport::Duration>(kNoLimit);
  if (seconds && *seconds > 0)
    d = std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(*seconds));
  return {.connect = d, .read = d, .write = d, .pool = d};
}

[[noreturn]] void wrong_type(const std::string& name, const char* expected, const Json& value) {
  throw zintra_core::TypeError("httpx.AsyncClient() argument '" + name + "' must be " + expected + ", not " +
                               value.type_name());
}

// Strings are taken without JSON quotes, numbers as JSON prints them: "a" stays a, 1.5 becomes
// 1.5. A nested object or array ends in the TypeError; wrong_type() never returns, so no return
// follows it.
std::string query_text(const std::string& name, const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // httpx writes booleans and None as JSON does.
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  if (value.is_number()) return value.dump();
  wrong_type(name, "a str, int, float, bool or None", value);
}

// Absent or null means unlimited, 0 becomes 1 and 5 stays 5. A float such as 2.0 and a boolean are
// refused, since neither is a JSON integer.
std::size_t count_limit(const Json& limits, const char* key) {
  const auto found = limits.find(key);
  if (found == limits.end() || found->is_null()) return std::numeric_limits<std::size_t>::max();
  if (!found->is_number_integer() || found->get<long long>() < 0)
    wrong_type(std::string("limits.") + key, "a non-negative int or None", *found);
  // Zero connections could never send anything: httpx would wait for a slot forever.
  return std::max<std::size_t>(1, found->get<std::size_t>());
}

}  // namespace

// Options are changed in place, key by key, so a throw leaves the keys read before it applied. The
// names in fixed are those the caller sets itself; they are refused before their values are looked
// at.
void apply_httpx_kwargs(ClientOptions& options, const zintra_core::Kwargs& kwargs, const std::vector<std::string>& fixed) {
  for (const auto& name : kwargs.keys()) {
    if (std::find(fixed.begin(), fixed.end(), name) != fixed.end())
      throw zintra_core::TypeError("httpx.AsyncClient() got multiple values for keyword argument '" + name + "'");
    const Json value = *kwargs.find(name);
    // A limits mapping sets all three values, also those it doesn't name: {"max_connections": 10}
    // allows 10 connections per host, unlimited idle ones and a year of idle time, whatever the
    // options held before.
    if (name == "limits") {
      if (!value.is_object()) wrong_type(name, "a mapping", value);
      options.transport.max_connections_per_host = count_limit(value, "max_connections");
      options.transport.max_idle_per_host = count_limit(value, "max_keepalive_connections");
      const auto expiry = value.find("keepalive_expiry");
      if (expiry == value.end() || expiry->is_null()) {
        options.transport.idle_timeout = std::chrono::duration_cast<transport::Duration>(kNoLimit);
      } else {
        if (!expiry->is_number() || expiry->get<double>() < 0) wrong_type("limits.keepalive_expiry", "a non-negative number or None", *expiry);
        options.transport.idle_timeout =
            std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(expiry->get<double>()));
      }
    } else if (name == "follow_redirects") {
      if (!value.is_boolean()) wrong_type(name, "a bool", value);
      options.follow_redirects = value.get<bool>();
    } else if (name == "params") {
      if (value.is_null()) continue;
      if (!value.is_object()) wrong_type(name, "a mapping", value);
      for (const auto& [key, item] : value.items()) {
        // A list repeats its key: {"tag": ["a", "b"]} adds tag=a and tag=b, and an empty list adds
        // nothing.
        if (item.is_array()) {
          for (const auto& each : item) options.params.emplace_back(key, query_text(name, each));
        } else {
          options.params.emplace_back(key, query_text(name, item));
        }
      }
    } else if (name == "proxy") {
      if (value.is_null()) continue;
      if (!value.is_string()) wrong_type(name, "a str or None", value);
      // An explicit proxy turns the environment lookup off and serves both schemes; a null one
      // leaves the proxy settings as they were.
      options.transport.proxy.from_environment = false;
      options.transport.proxy.https_proxy = value.get<std::string>();
      options.transport.proxy.http_proxy = value.get<std::string>();
    } else if (name == "verify") {
      // A path names the CA file, and true changes nothing because verification is already the
      // rule.
      if (value.is_string()) {
        options.transport.tls.ca_file = value.get<std::string>();
      } else if (value.is_boolean()) {
        if (!value.get<bool>())
          throw zintra_core::ValueError(
              "httpx.AsyncClient(verify=False) is not supported: TLS peers are always verified. Pass the path of a "
              "CA bundle as 'verify' instead.");
      } else {
        wrong_type(name, "a bool or a str", value);
      }
    } else {
      throw zintra_core::TypeError("httpx.AsyncClient() got an unexpected keyword argument '" + name + "'");
    }
  }
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // A copy, because options_ must stay whole for post_json(). The timeout overrides the timeouts
  // the transport options came with.
  transport::ClientOptions transport_options = options_.transport;
  transport_options.timeouts = timeouts_of(options_.timeout);
  kept_ = std::make_unique<transport::KeptHttpClients>(std::move(transport_options));
}

Client::~Client() = default;

// The session refers back to this Client for its options, so the Client must outlive it.
Task<Client::Session> Client::session() const {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return Session(*this, kept_->on(executor));
}

// The body is held by reference, so the caller keeps it alive until the task has finished; the
// path is the task's own.
Task<Json> Client::Session::post_json(std::string path, const Json& body) {
  transport::Request request;
  request.method = "POST";
  request.url = transport::join_url(client_.options_.base_url, path);
  // A base URL may already carry a query: the parameters then follow "&" instead of starting a
  // second "?".
  if (!client_.options_.params.empty())
    request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + transport::urlencode(client_.options_.params);
  if (client_.options_.follow_redirects) request.redirect_policy = transport::follow_all_redirects();
  for (const auto& [name, value] : client_.options_.headers) request.headers.set(name, value);
  request.body = zintra_core::text::dump_json(body);
  auto sending = http_->send(std::move(request));
  transport::Response response = co_await std::move(sending);
  // The status is checked before parsing, so an error answer raises as an HTTP error and not as
  // malformed JSON.
  response.raise_for_status();
  co_return response.json();
}

}  // namespace zintra_ridizirad::em_invoker::json_http
