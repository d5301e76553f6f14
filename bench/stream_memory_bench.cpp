// Heap held per in-flight stream: 1,000 streamed OpenAILMInvoker invokes on one thread, each held
// by the server in the middle of its answer so that all are in flight at once, beside 1,000 bare
// transport SSE streams of the same request and reply held at the same point, in the same run.
// bench/run.sh prints the figures and their ratio to the 64 KiB goal.
//
// The server runs in a child process, so only the client's heap is counted: the main arena's
// bytes in use (mallinfo2, as transport_bench counts; every allocation of a call happens on this
// one thread) once every stream is held, less the same figure before the first was started,
// divided by the streams. The live bytes of operator new on every thread, counted by the
// replacements of heap_count_kit.hpp, are reported beside it as a check.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "heap_count_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace {

using namespace zintra_clients::transport;
using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::OpenAILMInvoker;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;
namespace fake = zintra_test_support::openai_fake;
namespace concurrency = zintra_core::concurrency;

constexpr const char* kModel = "gpt-4.1-mini";
constexpr const char* kPrompt = "Tell me a story.";
// The held reply: created, in progress, the message's item and part, three text deltas; the
// rest of the answer an hour later.
const std::vector<std::string> kHeldDeltas = {"Once ", "upon ", "a time"};
constexpr int kEventsBeforeHold = 7;
// What the invoker emits for those events: the response block's start and one event per delta.
constexpr int kEmittedBeforeHold = 4;

std::vector<SseScriptEvent> held_reply() {
  int seq = 0;
  std::vector<SseScriptEvent> events;
  auto event = [&](const std::string& type, Json fields, zintra_test_support::Ms delay = {}) {
    Json data = {{"type", type}, {"sequence_number", seq++}};
    data.update(fields);
    events.push_back({.data = data.dump(), .event = type, .delay = delay});
  };
  Json pending = fake::response_object(kModel, "in_progress", Json::array(), nullptr);
  event("response.created", {{"response", pending}});
  event("response.in_progress", {{"response", pending}});
  const std::string id = "msg_67c9fdcecf488190bdd9a0409de3a1ec07b8b0ad4e5eb654";
  event("response.output_item.added",
        {{"output_index", 0},
         {"item", {{"id", id}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}, {"content", Json::array()}}}});
  Json at = {{"item_id", id}, {"output_index", 0}, {"content_index", 0}};
  Json added = at;
  added["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
  event("response.content_part.added", added);
  std::string text;
  for (const auto& piece : kHeldDeltas) {
    Json delta = at;
    delta["delta"] = piece;
    delta["logprobs"] = Json::array();
    event("response.output_text.delta", delta);
    text += piece;
  }
  Json done = at;
  done["text"] = text;
  event("response.output_text.done", done, std::chrono::hours(1));
  Json item = {{"id", id}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
               {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}}}};
  event("response.completed",
        {{"response", fake::response_object(kModel, "completed", Json::array({item}), fake::responses_usage())}});
  return events;
}

std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The loopback server in a child process (stopped with the object, and dies with this process):
// the fake's routes under /v1, and the held reply at /held/v1/responses.
class ChildServer {
 public:
  ChildServer() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      {
        FakeServer server;
        fake::add_routes(server);
        server.on("POST", "/held/v1/responses", {Reply::sse(held_reply())});
        unsigned short port = server.port();
        if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        pause();
      }
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(fds[0]);
  }
  ~ChildServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  bool started() const { return port_ != 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Starts `streams` tasks made by `start` on this thread's loop, waits until `held` reports each
// of them held, and returns the heap they hold per stream; then cancels and joins them.
struct PerStream {
  double heap = 0;      // main arena, mallinfo2
  double new_live = 0;  // operator new, every thread
};

template <class Start>
Task<PerStream> heap_per_held_stream(int streams, concurrency::AsyncEvent& all_held, Start start) {
  auto ex = co_await boost::asio::this_coro::executor;
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  const std::int64_t new_before = bench_heap::live.load();
  concurrency::TaskGroup group(ex);
  for (int i = 0; i < streams; ++i) group.spawn(start(i));
  bool held = true;
  try {
    auto waiting = concurrency::with_timeout(all_held.wait(), 120.0);
    co_await std::move(waiting);
  } catch (const zintra_core::TimeoutError&) {
    held = false;
  }
  // Let the last stream reach its next read.
  auto settling = concurrency::sleep(0.2);
  co_await std::move(settling);
  const std::size_t after = heap_in_use();
  const std::int64_t new_after = bench_heap::live.load();
  group.cancel();
  auto joining = group.wait();
  co_await std::move(joining);
  if (!held) throw std::runtime_error("not every stream was held");
  co_return PerStream{static_cast<double>(after - before) / streams, static_cast<double>(new_after - new_before) / streams};
}

void report(benchmark::State& state, int streams, const PerStream& per_stream) {
  state.counters["bytes_per_stream"] = per_stream.heap;
  state.counters["new_bytes_per_stream"] = per_stream.new_live;
  state.counters["streams"] = streams;
}

// ---- Baseline: bare transport SSE streams of the invoker's request ---------------------------------

// The request body a streamed invoke of kPrompt sends (what the fake recorded of one).
std::string invoke_body() {
  return Json{{"model", kModel},
              {"input", Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", kPrompt}}})}}})},
              {"stream", true}}
      .dump();
}

void BM_HeldSseStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  ChildServer server;  // one per run: the held connections end with it
  if (!server.started()) return state.SkipWithError("server did not start");
  const std::string url = server.base_url() + "/held/v1/responses";
  PerStream per_stream;
  for (auto _ : state) {
    try {
      per_stream = syncify([&]() -> Task<PerStream> {
        ClientOptions options;
        options.proxy.from_environment = false;
        options.max_connections_per_host = static_cast<std::size_t>(streams) + 10;
        HttpClient client(co_await boost::asio::this_coro::executor, options);
        std::vector<std::unique_ptr<SseStream>> open(static_cast<std::size_t>(streams));
        int held = 0;
        concurrency::AsyncEvent all_held;
        auto start = [&](int i) -> Task<void> {
          Request request{.method = "POST",
                          .url = url,
                          .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}},
                          .body = invoke_body()};
          auto opening = client.stream_sse(std::move(request));
          auto stream = co_await std::move(opening);
          for (int e = 0; e < kEventsBeforeHold; ++e) {
            auto reading = stream->next();
            auto event = co_await std::move(reading);
            if (!event) co_return;
          }
          open[static_cast<std::size_t>(i)] = std::move(stream);
          if (++held == streams) all_held.set();
        };
        auto measuring = heap_per_held_stream(streams, all_held, start);
        PerStream per = co_await std::move(measuring);
        open.clear();
        co_return per;
      }());
    } catch (const std::exception& error) {
      return state.SkipWithError(error.what());
    }
  }
  report(state, streams, per_stream);
}
BENCHMARK(BM_HeldSseStreams)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Streamed invokes held mid-answer ------------------------------------------------------------

OpenAILMInvoker::Options invoker_options(const std::string& base_url) {
  OpenAILMInvoker::Options options;
  options.model_name = kModel;
  options.api_key = zintra_core::SecretStr("sk-bench");
  options.base_url = base_url;
  return options;
}

// Arg 0: the default (ephemeral) client lifecycle, a client per call; arg 1: one persistent
// client shared by every call.
void BM_HeldStreamedInvokes(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool persistent = state.range(1) == 1;
  ChildServer server;  // one per run: the held connections end with it
  if (!server.started()) return state.SkipWithError("server did not start");
  PerStream per_stream;
  for (auto _ : state) {
    try {
      per_stream = syncify([&]() -> Task<PerStream> {
        std::shared_ptr<HttpClient> http;
        auto held_options = invoker_options(server.base_url() + "/held/v1");
        auto warm_options = invoker_options(server.base_url() + "/v1");
        if (persistent) {
          ClientOptions options;
          options.proxy.from_environment = false;
          options.max_connections_per_host = static_cast<std::size_t>(streams) + 10;
          http = std::make_shared<HttpClient>(co_await boost::asio::this_coro::executor, options);
          for (auto* o : {&held_options, &warm_options})
            o->common.client_config = zintra_ridizirad::schema::ClientConfig::create(
                {.lifecycle = zintra_ridizirad::schema::ClientLifecycle::PERSISTENT, .http_client = http});
        }
        int emitted = 0;
        concurrency::AsyncEvent all_held;
        auto emitter = std::make_shared<zintra_core::EventEmitter>();
        emitter->add_handler([&](const zintra_core::schema::Event&) -> Task<void> {
          if (++emitted == streams * kEmittedBeforeHold) all_held.set();
          co_return;
        });
        // One whole streamed invoke first, so that what the first call sets up once is not counted.
        auto warm = OpenAILMInvoker::create(std::move(warm_options));
        auto warm_emitter = std::make_shared<zintra_core::EventEmitter>();
        warm_emitter->add_handler([](const zintra_core::schema::Event&) -> Task<void> { co_return; });
        auto warming = warm->invoke(kPrompt, {.event_emitter = warm_emitter});
        co_await std::move(warming);

        auto invoker = OpenAILMInvoker::create(std::move(held_options));
        auto start = [&](int) -> Task<void> {
          auto invoking = invoker->invoke(kPrompt, {.event_emitter = emitter});
          co_await std::move(invoking);
        };
        auto measuring = heap_per_held_stream(streams, all_held, start);
        co_return co_await std::move(measuring);
      }());
    } catch (const std::exception& error) {
      return state.SkipWithError(error.what());
    }
  }
  report(state, streams, per_stream);
}
BENCHMARK(BM_HeldStreamedInvokes)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->ArgNames({"streams", "persistent"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
