// Transport benchmarks: SSE parsing throughput, HTTP round trips against a raw Beast loop, and
// the memory held by many concurrent SSE streams. bench/run.sh prints the figures and ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <map>
#include <thread>

#include "child_fake.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/sse.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace zintra_clients::transport;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

constexpr int kEvents = 10000;

// 10,000 text-delta events as the Responses API streams them.
const std::string& responses_stream() {
  static const std::string stream = [] {
    std::string s;
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    for (int i = 0; i < kEvents; ++i) {
      s += "event: response.output_text.delta\n";
      s += R"(data: {"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 4) +
           R"(,"item_id":"msg_68a1c2b3d4e5f6a7b8c9d0e1f2a3b4c5","output_index":0,"content_index":0,"delta":")" +
           words[i % 10] + R"(","logprobs":[]})" + "\n\n";
    }
    return s;
  }();
  return stream;
}

void BM_SseParse(benchmark::State& state) {
  const std::string& stream = responses_stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    SseParser parser;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      parser.feed(std::string_view(stream).substr(i, chunk));
      while (auto e = parser.next()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
  }
  if (events != static_cast<std::size_t>(kEvents) * state.iterations()) state.SkipWithError("lost events");
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
// 1 byte at a time; a TCP segment; a typical 16 KiB read.
BENCHMARK(BM_SseParse)->Arg(1)->Arg(1460)->Arg(16384);

// One event of one long line (a text of range(0) MiB), as a body read brings it: 16 KiB reads
// written into the parser's buffer. The line's end is searched for across the reads, so the time
// must grow with the bytes, not with their square: beside a memchr scan of the same bytes in the
// same pieces (BM_LongLineScan), the lower bound of finding the one line break.
const std::string& long_line_stream(std::size_t mib) {
  static std::map<std::size_t, std::string> streams;
  auto& s = streams[mib];
  if (s.empty()) s = "data: " + std::string(mib << 20, 'a') + "\n\n";
  return s;
}
constexpr std::size_t kLongLineRead = 16384;

void BM_SseLongLine(benchmark::State& state) {
  const std::string& stream = long_line_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SseParser parser;
    std::size_t events = 0;
    for (std::size_t at = 0; at < stream.size(); at += kLongLineRead) {
      parser.append_target().append(stream, at, kLongLineRead);
      parser.appended();
      while (auto e = parser.next_view()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
    if (events != 1) state.SkipWithError("lost the event");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_SseLongLine)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The baseline: the same bytes appended to one growing buffer in the same pieces, each piece
// scanned for a line break with memchr once.
void BM_LongLineScan(benchmark::State& state) {
  const std::string& stream = long_line_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string buffer;
    std::size_t breaks = 0;
    for (std::size_t at = 0; at < stream.size(); at += kLongLineRead) {
      const std::size_t from = buffer.size();
      buffer.append(stream, at, kLongLineRead);
      for (const char* p = buffer.data() + from; (p = static_cast<const char*>(
                                                      std::memchr(p, '\n', buffer.data() + buffer.size() - p)));
           ++p)
        ++breaks;
    }
    benchmark::DoNotOptimize(breaks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_LongLineScan)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

constexpr int kRoundTripsPerIteration = 200;

// The round trips' fake, in a process of its own (forked by main before any thread exists), so
// that the rows' process CPU is the client's alone. Two replies: a short JSON object, and one of
// 8 KB (an embedding of 1,536 numbers in base64 is about that size), which arrives whole with its
// head.
child_fake::ChildFake* fake = nullptr;

void serve_round_trips(FakeServer& server) {
  server.on("POST", "/v1/embeddings", {Reply::json({{"object", "list"}, {"data", {{{"index", 0}}}}})});
  server.on("POST", "/v1/embeddings/8k",
            {Reply::json({{"object", "list"}, {"data", {{{"index", 0}, {"embedding", std::string(8000, 'A')}}}}})});
}

std::string round_trip_target(const benchmark::State& state) {
  return state.range(0) == 0 ? "/v1/embeddings" : "/v1/embeddings/8k";
}

void BM_HttpRoundTrip_Client(benchmark::State& state) {
  asio::io_context io;
  ClientOptions options;
  options.proxy.from_environment = false;
  HttpClient client(io.get_executor(), options);
  Request request{.method = "POST", .url = fake->base_url() + round_trip_target(state),
                  .headers = {{"Content-Type", "application/json"}}, .body = R"({"input":"hello","model":"m"})"};
  for (auto _ : state) {
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRoundTripsPerIteration; ++i) {
        Response r = co_await client.send(request);
        benchmark::DoNotOptimize(r.body.data());
      }
    }, asio::use_future);
    io.restart();
    io.run();
    done.get();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
}
// Arg 0: the short reply; 1: the 8 KB one.
BENCHMARK(BM_HttpRoundTrip_Client)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

// The same requests written and read with Beast directly on one kept-alive socket.
void BM_HttpRoundTrip_RawBeast(benchmark::State& state) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), fake->port()));
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::string host = "127.0.0.1:" + std::to_string(fake->port());
  const std::string target = round_trip_target(state);
  for (auto _ : state) {
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRoundTripsPerIteration; ++i) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, host);
        req.set(http::field::content_type, "application/json");
        req.body() = R"({"input":"hello","model":"m"})";
        req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        benchmark::DoNotOptimize(res.body().data());
      }
    }, asio::use_future);
    io.restart();
    io.run();
    done.get();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
}
BENCHMARK(BM_HttpRoundTrip_RawBeast)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// 1,000 SSE streams held open on one thread, each having delivered its first event. The server
// runs in a child process so that only the client's memory is counted.
void BM_ConcurrentSseStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    {
      FakeServer server;
      server.on("GET", "/stream",
                {Reply::sse({{.data = R"({"type":"response.created"})"},
                             {.data = R"({"type":"response.completed"})", .delay = std::chrono::hours(1)}})});
      unsigned short port = server.port();
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
      pause();
    }
    _exit(0);
  }
  close(fds[1]);
  unsigned short port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return state.SkipWithError("server did not start");
  close(fds[0]);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";

  double per_stream = 0;
  for (auto _ : state) {
    asio::io_context io;
    ClientOptions options;
    options.proxy.from_environment = false;
    options.max_connections_per_host = static_cast<std::size_t>(streams) + 10;
    HttpClient client(io.get_executor(), options);
    std::vector<std::unique_ptr<SseStream>> open(static_cast<std::size_t>(streams));
    malloc_trim(0);
    std::size_t before = heap_in_use();
    int started = 0;
    for (int i = 0; i < streams; ++i) {
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        // (A named request: GCC 12 destroys temporaries of a co_await expression twice.)
        Request request{.url = url};
        auto pending = client.stream_sse(std::move(request));
        auto s = co_await std::move(pending);
        auto first = co_await s->next();
        if (first) ++started;
        open[static_cast<std::size_t>(i)] = std::move(s);
      }, asio::detached);
    }
    io.run();
    std::size_t after = heap_in_use();
    if (started != streams) state.SkipWithError("not every stream started");
    per_stream = static_cast<double>(after - before) / streams;
    open.clear();
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  state.counters["bytes_per_stream"] = per_stream;
  state.counters["streams"] = streams;
}
BENCHMARK(BM_ConcurrentSseStreams)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return child_fake::run_benchmarks(argc, argv, serve_round_trips, fake,
                                    [](FakeServer& server) { server.clear_requests(); });
}
