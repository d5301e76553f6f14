// The HTTP client's one debug line a request: method, URL redacted (no query, user information or
// path parameters), then the status and the time to the response head, or the error that ended
// the request; nothing at the default level.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "run_util.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/logging/logger_manager.hpp"

namespace zintra_clients::transport {
namespace {

using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_core::logging::LoggerManager;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// The process-wide level for one scope.
class ScopedLogLevel {
 public:
  // The initialiser reads the old level before the body sets the new one; swapping the two would
  // make the destructor restore the wrong level.
  explicit ScopedLogLevel(Level level) : before_(LoggerManager::level()) { LoggerManager::set_level(level); }
  ~ScopedLogLevel() { LoggerManager::set_level(before_); }
  // A copy would restore the level a second time, at the end of its own scope.
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  Level before_;
};

// The request lines of the HTTP client logger, each with its time ("12.3 ms") replaced by "T ms".
std::vector<std::string> request_lines(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    // Records from other loggers are skipped, so the exact comparisons in the tests hold whatever
    // else gets logged.
    if (record.logger != "zintra_clients.transport.http") continue;
    EXPECT_EQ(record.level, Level::debug) << record.text;
    std::string text = record.text;
    const auto ms = text.find(" ms");
    // Searches backwards from just before " ms" for the space in front of the number: in "200 in
    // 12.3 ms" it finds the one after "in", leaving "12.3". If " ms" is absent, the check below
    // discards the result and the line is kept unchanged.
    const auto start = text.rfind(' ', ms - 1);
    if (ms != std::string::npos && start != std::string::npos) {
      const std::string number = text.substr(start + 1, ms - start - 1);
      EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << text;
      // For "12.3" the point is at index 2 and the size is 4, so exactly one digit follows it.
      EXPECT_EQ(number.find('.'), number.size() - 2) << "one decimal: " << text;
      text.replace(start + 1, ms - start - 1, "T");
    }
    out.push_back(text);
  }
  return out;
}

struct RequestLogCase {
  const char* name;
  std::vector<std::pair<std::string, Reply>> routes;  // path, reply
  std::string method;
  std::string target;  // below the server's base URL
  bool follow_redirects = false;
  // One entry per expected line, in the order logged; a followed redirect has one for each hop.
  std::vector<std::string> expected;  // "{}" is the server's base URL
};

TEST(RequestLog, EachRequestIsOneDebugLineWithItsUrlRedacted) {
  // Placed in the path parameter, the query and the redirect's Location, then searched for in the
  // captured text of every case.
  const std::string secret = "sk-request-log-secret-0001";
  const std::vector<RequestLogCase> cases = {
      {"a query with a key and path parameters",
       {{"/v1/models*", Reply::json({{"data", Json::array()}})}},
       "GET",
       "/v1/models;jsessionid=" + secret + "?key=" + secret + "&limit=2#frag",
       false,
       {"HTTP Request: GET {}/v1/models -> 200 in T ms"}},
      {"a failed status",
       {{"/v1/chat/completions", Reply::json({{"error", {{"message", "busy"}}}}, 503)}},
       "POST",
       "/v1/chat/completions",
       false,
       {"HTTP Request: POST {}/v1/chat/completions -> 503 in T ms"}},
      {"each hop of a redirect",
       {{"/old", Reply::text("", 302).with_header("Location", "/new?token=" + secret)}, {"/new", Reply::text("ok")}},
       "GET",
       "/old",
       true,
       {"HTTP Request: GET {}/old -> 302 in T ms", "HTTP Request: GET {}/new -> 200 in T ms"}},
  };
  ScopedLogLevel debug(Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    for (const auto& [path, reply] : c.routes) server.on("*", path, {reply});
    boost::asio::io_context io;
    HttpClient client(io.get_executor(), testing::loopback_options());
    // New for each case and in place before the request runs, so the comparison sees the lines of
    // this case alone.
    LogCapture capture;
    Request request{.method = c.method, .url = server.base_url() + c.target};
    if (c.follow_redirects) request.redirect_policy = follow_all_redirects();
    testing::run(io, client.send(std::move(request)));
    std::vector<std::string> expected;
    // The loop takes each line by value because replace changes it. Every expected line must
    // contain "{}": without it find returns npos and replace throws std::out_of_range.
    for (std::string line : c.expected) expected.push_back(line.replace(line.find("{}"), 2, server.base_url()));
    // Comparing whole vectors checks the number and order of the lines as well as their text.
    EXPECT_EQ(request_lines(capture), expected);
    // Goes through the capture's texts without the logger filter of request_lines, so a secret
    // logged elsewhere fails too.
    for (const auto& text : capture.texts()) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(RequestLog, ARequestWithoutAResponseNamesItsError) {
  std::string base_url;
  {
    // The inner scope destroys the server but keeps its URL, so the request below goes to an
    // address where that server no longer listens.
    FakeServer gone;
    base_url = gone.base_url();
  }
  ScopedLogLevel debug(Level::debug);
  boost::asio::io_context io;
  HttpClient client(io.get_executor(), testing::loopback_options());
  LogCapture capture;
  // The URL carries a key in its query, so the expected line, which stops at the path, checks
  // redaction on the failure path too.
  EXPECT_THROW(testing::run(io, client.send({.method = "GET", .url = base_url + "/v1/models?key=sk-gone-0001"})),
               zintra_core::ExternalError);
  EXPECT_EQ(request_lines(capture),
            std::vector<std::string>{"HTTP Request: GET " + base_url + "/v1/models failed after T ms: ConnectError"});
}

TEST(RequestLog, NothingIsLoggedAtTheDefaultLevel) {
  // Set explicitly so the result does not depend on the level the process happens to have.
  ScopedLogLevel quiet(Level::warning);
  FakeServer server;
  server.on("GET", "/v1/models", {Reply::json({{"data", Json::array()}})});
  boost::asio::io_context io;
  HttpClient client(io.get_executor(), testing::loopback_options());
  LogCapture capture;
  testing::run(io, client.send({.method = "GET", .url = server.url("/v1/models")}));
  // Checks the unfiltered records: a line from any logger fails the test, not just one from the
  // HTTP client.
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace zintra_clients::transport
