// Why a connection could not be made or kept, as the caller sees it: a process out of descriptors
// gets a connection error with the reason (never a cancellation it did not ask for), a cancelled
// caller still gets CancelledError wherever it waits, and the request target of any URL, however
// it came, stays one target on one request line.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "run_util.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/kept_clients.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::error_name_of;
using testing::loopback_options;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// Takes every descriptor left under a lowered limit, and gives them back.
class DescriptorHoard {
 public:
  // Lowers the soft limit to what is open now and a few more, then opens until none is left.
  DescriptorHoard() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    saved_ = limit;
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    limit.rlim_cur = static_cast<rlim_t>(highest + 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorHoard() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool holding() const { return !held_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// In a child process (the limit is the process's): a request while no descriptor is left. The
// loop has run a request before, so its own descriptors exist, as in a busy program.
int request_without_descriptors() {
  FakeServer server;
  server.on("GET", "/ok", {Reply::text("ok")});
  asio::io_context io;
  {
    HttpClient warm(io.get_executor(), loopback_options());
    if (testing::run(io, warm.send({.url = server.url("/ok")})).body != "ok") return 10;
  }
  HttpClient client(io.get_executor(), loopback_options());
  DescriptorHoard hoard;
  if (!hoard.holding()) return 11;
  try {
    testing::run(io, client.send({.url = server.url("/ok")}));
    std::fprintf(stderr, "no error\n");
    return 12;
  } catch (const ConnectError& e) {
    hoard.release();
    if (e.qualified_name() != "httpx.ConnectError") return 13;
    if (std::string(e.what()).find("Too many open files") == std::string::npos) {
      std::fprintf(stderr, "reason lost: %s\n", e.what());
      return 14;
    }
  } catch (const zintra_core::CancelledError&) {
    std::fprintf(stderr, "CancelledError\n");
    return 15;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "other: %s\n", e.what());
    return 16;
  }
  // With descriptors back, the same client connects.
  return testing::run(io, client.send({.url = server.url("/ok")})).body == "ok" ? 0 : 17;
}

TEST(ConnectionFailure, DescriptorsRunningOutIsAConnectErrorWithItsReason) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own: its check of an object's dynamic type
  // probes memory through a pipe, and with no descriptor left it reports every polymorphic object
  // as invalid. The release build runs this test.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(request_without_descriptors()), ::testing::ExitedWithCode(0), "");
}

// The caller's own cancellation, wherever the request waits, is a CancelledError.
TEST(ConnectionFailure, ACancelledCallerGetsCancelledErrorWhereverItWaits) {
  struct Case {
    const char* name;
    const char* path;
    bool hold_the_only_slot;
  };
  const std::vector<Case> cases = {
      {"waiting for the head", "/slow-head", false},
      {"reading the body", "/stalled-body", false},
      {"waiting for a pool slot", "/ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("GET", "/slow-head", {Reply::text("late").with_delay(5s)});
    server.on("GET", "/stalled-body", {Reply::text(std::string(100, 'a')).stall_after(5)});
    server.on("GET", "/hold", {Reply::text(std::string(100, 'a')).stall_after(5)});
    server.on("GET", "/ok", {Reply::text("ok")});
    asio::io_context io;
    ClientOptions options = loopback_options();
    options.timeouts.read = 10s;
    options.timeouts.pool = 10s;
    options.max_connections_per_host = 1;
    HttpClient client(io.get_executor(), options);
    std::unique_ptr<ResponseStream> held;
    if (c.hold_the_only_slot) held = testing::run(io, client.stream({.url = server.url("/hold")}));
    asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool finished = false;
    asio::co_spawn(io, client.send({.url = server.url(c.path)}),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Response) {
                     outcome = e;
                     finished = true;
                   }));
    asio::steady_timer timer(io, 100ms);
    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    const auto started = std::chrono::steady_clock::now();
    io.restart();
    io.run();
    ASSERT_TRUE(finished);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(error_name_of([&] { std::rethrow_exception(outcome); }), "CancelledError");
  }
}

// Whatever a URL holds, its request target is one RFC 3986 target: what may stand raw stays, an
// escape already there stays, everything else is percent-encoded, so no space or control byte
// can end the target and write the rest of the request line.
TEST(ConnectionFailure, TheRequestTargetIsPercentEncoded) {
  struct Case {
    std::string name;
    std::string path_and_query;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"a space in the path", "/a b", "/a%20b"},
      {"a space in the query", "/q?x=a b", "/q?x=a%20b"},
      {"a second request line", "/s?h=1 HTTP/1.0 GET /smuggled", "/s?h=1%20HTTP/1.0%20GET%20/smuggled"},
      {"line breaks and a second request", "/s/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /smuggled",
       "/s/1%20HTTP/1.1Host:%20xGET%20/smuggled"},
      {"NUL and control bytes", std::string("/n\0u\x01l", 6), "/n%00u%01l"},
      {"quotes, angles, braces, bars, backslash, caret, backtick", "/\"<>{|}\\^`", "/%22%3C%3E%7B%7C%7D%5C%5E%60"},
      {"non-ASCII as UTF-8 bytes", "/caf\xc3\xa9?q=\xc3\xbc", "/caf%C3%A9?q=%C3%BC"},
      {"escapes kept, a stray percent encoded", "/a%2Fb/%zz/100%?p=%41%", "/a%2Fb/%25zz/100%25?p=%41%25"},
      {"what RFC 3986 allows raw", "/a-._~!$&'()*+,;=:@[]/b?c=/?:@", "/a-._~!$&'()*+,;=:@[]/b?c=/?:@"},
  };
  FakeServer server;
  server.on("GET", "/*", [](const zintra_test_support::RecordedRequest&) { return Reply::text("ok"); });
  asio::io_context io;
  HttpClient client(io.get_executor(), loopback_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    Response r = testing::run(io, client.send({.url = server.base_url() + c.path_and_query}));
    EXPECT_EQ(r.status_code, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
  }
  // A smuggled request never reached the server.
  EXPECT_TRUE(server.requests_to("/smuggled").empty());
}

// A host that cannot be written as it is into the Host field is refused before anything is sent.
TEST(ConnectionFailure, AHostThatCannotBeSentIsAnInvalidURL) {
  const std::vector<std::string> urls = {
      "http://exa mple.test/",
      "http://exa\"mple.test/",
      "http://exa<mple.test/",
      "http://exa{mple}.test/",
      std::string("http://exa\x01mple.test/"),
  };
  asio::io_context io;
  HttpClient client(io.get_executor(), loopback_options());
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(error_name_of([&] { testing::run(io, client.send({.url = url})); }), "httpx.InvalidURL");
  }
}

// A kept client serves the calls of one loop from one pool, and lets go of it with the loop.
TEST(KeptHttpClients, OneLoopsCallsShareOneConnection) {
  FakeServer server;
  server.on("GET", "/ok", {Reply::text("ok")});
  KeptHttpClients kept(loopback_options());
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto client = kept.on(co_await asio::this_coro::executor);
      auto sending = client->send({.url = server.url("/ok")});
      Response r = co_await std::move(sending);
      EXPECT_EQ(r.body, "ok");
    }
  }());
  EXPECT_EQ(server.request_count(), 50u);
  EXPECT_EQ(server.connections_accepted(), 1);
  // The loop is gone: so is its client (and its sockets, closed while the loop still stood).
  EXPECT_EQ(kept.loops(), 0u);
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    auto client = kept.on(co_await asio::this_coro::executor);
    auto sending = client->send({.url = server.url("/ok")});
    Response r = co_await std::move(sending);
    EXPECT_EQ(r.body, "ok");
  }());
  EXPECT_EQ(server.connections_accepted(), 2);
}

}  // namespace
}  // namespace zintra_clients::transport
