/*
 * Performs GET downloads and content-type probes over HTTP, each with its own client. The blocking
 * entry points wrap a coroutine in run_blocking_request, while download awaits the same coroutine
 * directly. Both request coroutines take their limits from client_options and their end time from
 * one process-wide deadline that FetchDeadlineOverride can replace for a while. A failed download
 * throws to its caller, whereas a failed probe is logged and turned into an empty result, with
 * cancellation still passed on.
 */
#include "url_fetch.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/call_blocking.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/testing/allow_loopback.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment_constants.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

namespace zintra_ridizirad::schema {

namespace {
// Atomic because one thread may override the value while requests on other threads read it.
std::atomic<std::int64_t> fetch_deadline_ms{std::chrono::milliseconds(FETCH_DEADLINE).count()};
}  // namespace

// The exchange installs the new deadline and hands back the old one in a single step. The value is
// shared by the whole process, so nested overrides must end in reverse order, or an outer value is
// restored too early.
FetchDeadlineOverride::FetchDeadlineOverride(std::chrono::milliseconds deadline)
    : previous_(std::chrono::milliseconds(fetch_deadline_ms.exchange(deadline.count()))) {}
FetchDeadlineOverride::~FetchDeadlineOverride() { fetch_deadline_ms = previous_.count(); }

}  // namespace zintra_ridizirad::schema

namespace zintra_ridizirad::schema::detail {
namespace {

namespace transport = zintra_clients::transport;

// When a fetch started now must be over.
transport::TimePoint fetch_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(fetch_deadline_ms.load());
}

using zintra_core::Task;

const zintra_core::Logger& logger() {
  // Built on the first call and then reused; the language makes the initialisation of a local
  // static thread-safe.
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.schema.attachment.url_attachment");
  return instance;
}

transport::ClientOptions client_options() {
  transport::ClientOptions options;
  auto timeout = std::chrono::seconds(attachment::HTTPConfig::TIMEOUT);
  options.timeouts = {timeout, timeout, timeout, timeout};
  options.max_response_bytes = MAX_DOWNLOAD_BYTES;
  // The guard judges the addresses connected to, which complements the textual URL check; loopback
  // is let through only when the test switch allows it.
  options.address_guard = transport::public_addresses_only(zintra_core::utils::loopback_allowed_for_tests());
  return options;
}

// Follows a redirect only to a URL that passes the same check as the first one.
transport::RedirectPolicy checked_redirects() {
  return [](const transport::RedirectHop& hop) {
    // Throwing ends the request with an error that names the refused hop; the URL is redacted in
    // both the message and the error's own field.
    if (!zintra_core::utils::is_valid_url(hop.to_url))
      throw transport::RedirectRefused("Redirect to an unsafe URL refused: " + utils::redact_url(hop.to_url),
                                       hop.method, utils::redact_url(hop.to_url));
    return true;
  };
}

Task<std::string> download_task(std::string url) {
  transport::HttpClient client(co_await boost::asio::this_coro::executor, client_options());
  transport::Request request;
  request.method = std::string(attachment::HTTPConfig::METHOD_GET);
  // Copied, not moved, because the status error below still needs the URL.
  request.url = url;
  request.redirect_policy = checked_redirects();
  request.deadline = fetch_deadline();
  transport::Response response = co_await client.send(std::move(request));
  if (!response.is_success())
    throw transport::HTTPStatusError(response.method, utils::redact_url(url), response.to_error_attribute());
  co_return std::move(response.body);
}

// The URL is taken by value so that it lives in the coroutine frame across the suspensions.
Task<ContentTypeProbe> probe_task(std::string url, bool head) {
  transport::HttpClient client(co_await boost::asio::this_coro::executor, client_options());
  transport::Request request;
  request.method = std::string(head ? attachment::HTTPConfig::METHOD_HEAD : attachment::HTTPConfig::METHOD_GET);
  request.url = url;
  request.deadline = fetch_deadline();
  if (!head) {
    for (const auto& header : GET_REQUEST_HEADERS) request.headers.add(std::string(header.name), std::string(header.value));
    request.redirect_policy = checked_redirects();
  }
  // Only the head of the answer is read: a server that ignores the range never sends us a body.
  auto stream = co_await client.stream(std::move(request));
  // Status, reason and content type are copied out before close, so nothing below depends on the
  // stream.
  int status = stream->status_code();
  std::string reason = stream->reason_phrase();
  std::string content_type = stream->headers().get(attachment::HTTPConfig::HEADER_CONTENT_TYPE).value_or("");
  stream->close();
  // Only 400 and above fails here. A HEAD answered with 302 therefore counts as succeeded and
  // reports the content type of the redirect answer itself.
  if (status >= 400)
    throw transport::HTTPStatusError(head ? "HEAD" : "GET", utils::redact_url(url),
                                     zintra_core::Json{{"status_code", status}, {"reason_phrase", reason}});
  // Lowers ASCII letters only, independent of the locale: "Text/HTML" becomes "text/html".
  for (char& c : content_type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  co_return ContentTypeProbe{std::move(content_type), true};
}

// Rethrows the stored exception to select on its type. A status error reads like "404 Not Found",
// or just "404" without a textual reason; anything else gives its name, plus the message when
// there is one.
std::string failure_description(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const transport::HTTPStatusError& e) {
    auto reason = e.attribute_path("response.reason_phrase");
    return std::to_string(e.status_code()) + (reason && reason->is_string() ? " " + reason->get<std::string>() : "");
  } catch (...) {
    auto [name, message] = zintra_core::exceptions::describe(error);
    return message.empty() ? name : name + ": " + message;
  }
}

// Runs a request to completion for a blocking builder. A thread that runs one of our tasks
// cannot run a private event loop of its own (syncify refuses there), so the request then runs on
// a private thread, with a copy of the caller's context, while the calling thread waits: the
// builder blocks its caller as a blocking call does, wherever it is called.
template <class T>
T run_blocking_request(Task<T> task) {
  // The task is captured by reference, so call_blocking must not return before the lambda has
  // finished.
  return zintra_core::concurrency::call_blocking([&] { return zintra_core::concurrency::syncify(std::move(task)); });
}

}  // namespace

void check_fetchable_url(std::string_view url) {
  if (!zintra_core::utils::is_valid_url(url))
    throw exceptions::RidiziradValueError("Invalid or unsafe URL: " + utils::redact_url(url) +
                                          ". Use a valid public http(s) URL and retry.");
}

Task<std::string> download(std::string url) {
  // Runs inside the coroutine, so a bad URL surfaces through the task rather than from a plain
  // call.
  check_fetchable_url(url);
  co_return co_await download_task(std::move(url));
}

std::string download_blocking(std::string_view url) {
  check_fetchable_url(url);
  return run_blocking_request(download_task(std::string(url)));
}

ContentTypeProbe probe_content_type_blocking(std::string_view url, bool head) {
  try {
    return run_blocking_request(probe_task(std::string(url), head));
  } catch (...) {
    auto error = std::current_exception();
    // Cancellation has to leave before the logging below, or it would be swallowed and look like
    // an ordinary failed probe.
    zintra_core::exceptions::rethrow_if_cancelled(error);
    logger().warning(std::string(head ? "HEAD" : "GET") + " request failed for URL: " + utils::redact_url(url) +
                     ". Error: " + failure_description(error));
    return {};
  }
}

}  // namespace zintra_ridizirad::schema::detail
