// One small xAI chat call after another, the gRPC fake in another process (forked before anything
// touches gRPC), so the CPU column (process CPU time, gRPC's threads included) is the client's
// alone. Beside the invoker, in the same run:
// - the raw floor: grpc++'s generated stub on one kept channel, a blocking call each (its fastest
//   road: the calling thread waits on the call's own queue, no hand-off); its callback form on the
//   same kept channel, waited on a condition variable;
// - a bare grpc++ loop with a channel per call (what a client per call cost before channels were
//   kept), gRPC kept initialized across the calls or not;
// - the layer's `sample` on a new client per call (kept channels), and the invoker with no channel
//   kept (the former default: each attempt's client opened, resolved, connected and closed its own
//   channel, and gRPC started and joined its callback threads with it).
// The goals: the default invoke within 3x the kept channel's blocking call.
#include <benchmark/benchmark.h>

#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI && !defined(ZINTRA_BENCH_SHARED)
#include <sys/wait.h>
#include <unistd.h>
#include <xai/api/v1/chat.grpc.pb.h>

#include <condition_variable>
#include <cstdio>
#include <string_view>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <mutex>
#include <string>

#include "support/xai_fake.hpp"
#include "zintra_clients/xai/chat.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"

namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::XAILMInvoker;
namespace xc = zintra_clients::xai;

constexpr const char* kReply = R"({"id": "resp-1", "model": "grok-4", "outputs": [{"finish_reason": "REASON_STOP",
    "message": {"role": "ROLE_ASSISTANT", "content": "Hello there."}}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}})";

// ---- The server (child process) ---------------------------------------------------------------

// Serves until `parent` (the read end of a pipe the parent holds open) reaches its end.
[[noreturn]] void serve(int port_out, int parent) {
  {
    zintra_test_support::XaiFake fake;
    fake.script("/xai_api.Chat/GetCompletion", {zintra_test_support::XaiReply::message(kReply)});
    const int port = fake.port();
    if (::write(port_out, &port, sizeof port) != sizeof port) std::_Exit(1);
    char byte;
    while (::read(parent, &byte, 1) > 0) {
    }
  }
  std::_Exit(0);
}

int g_port = 0;
std::string target() { return "127.0.0.1:" + std::to_string(g_port); }

// ---- Raw grpc++ --------------------------------------------------------------------------------

// The request the invoker sends for "Hi".
xai_api::GetCompletionsRequest hello_request() {
  xai_api::GetCompletionsRequest request;
  request.set_model("grok-4");
  auto* message = request.add_messages();
  message->set_role(xai_api::ROLE_USER);
  message->add_content()->set_text("Hi");
  return request;
}

void check(benchmark::State& state, const grpc::Status& status, const xai_api::GetChatCompletionResponse& reply) {
  if (!status.ok() || reply.outputs_size() != 1 || reply.outputs(0).message().content() != "Hello there.")
    state.SkipWithError("wrong reply");
}

// Each call carries the key and a deadline, as every road here does.
void prepare(grpc::ClientContext& context) {
  context.AddMetadata("authorization", "Bearer xai-bench-key");
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

std::shared_ptr<grpc::Channel> raw_channel() {
  return grpc::CreateChannel("ipv4:" + target(), grpc::InsecureChannelCredentials());
}

void BM_RawKeptChannelBlocking(benchmark::State& state) {
  auto stub = xai_api::Chat::NewStub(raw_channel());
  const auto request = hello_request();
  for (auto _ : state) {
    grpc::ClientContext context;
    prepare(context);
    xai_api::GetChatCompletionResponse reply;
    check(state, stub->GetCompletion(&context, request, &reply), reply);
  }
}
BENCHMARK(BM_RawKeptChannelBlocking)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_RawKeptChannelCallback(benchmark::State& state) {
  auto stub = xai_api::Chat::NewStub(raw_channel());
  const auto request = hello_request();
  for (auto _ : state) {
    grpc::ClientContext context;
    prepare(context);
    xai_api::GetChatCompletionResponse reply;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    grpc::Status result;
    stub->async()->GetCompletion(&context, &request, &reply, [&](grpc::Status status) {
      std::lock_guard lock(mutex);
      result = std::move(status);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    check(state, result, reply);
  }
}
BENCHMARK(BM_RawKeptChannelCallback)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// `initialized` 1: gRPC stays initialized across the calls (the loop's fastest form), 0: each
// channel is the only one, so gRPC starts and shuts down with it.
void BM_RawChannelPerCall(benchmark::State& state) {
  const bool initialized = state.range(0) != 0;
  if (initialized) grpc_init();
  const auto request = hello_request();
  for (auto _ : state) {
    auto stub = xai_api::Chat::NewStub(raw_channel());
    grpc::ClientContext context;
    prepare(context);
    xai_api::GetChatCompletionResponse reply;
    check(state, stub->GetCompletion(&context, request, &reply), reply);
  }
  if (initialized) grpc_shutdown();
}
BENCHMARK(BM_RawChannelPerCall)
    ->ArgName("initialized")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// ---- The layer and the invoker ----------------------------------------------------------------

// Sets the kept channels' limits for one benchmark.
class ChannelLimits {
 public:
  explicit ChannelLimits(std::size_t kept) : saved_(xc::channel_cache_limits()) {
    xc::set_channel_cache_limits({.max_channels = kept, .idle_expiry = saved_.idle_expiry});
  }
  ~ChannelLimits() { xc::set_channel_cache_limits(saved_); }

 private:
  xc::ChannelCacheLimits saved_;
};

void BM_LayerSampleClientPerCall(benchmark::State& state) {
  const xc::ClientOptions options{.api_key = zintra_core::SecretStr("xai-bench-key"),
                                  .api_host = target(),
                                  .channel_options = {{"grpc.enable_retries", 0}},
                                  .use_insecure_channel = true};
  const Json messages = Json::array({xc::chat::user("Hi")});
  syncify([&]() -> zintra_core::Task<void> {
    for (auto _ : state) {
      xc::AsyncClient client(options);
      auto sampling = client.chat().create("grok-4", messages).sample();
      const auto reply = co_await std::move(sampling);
      if (reply.content() != "Hello there.") state.SkipWithError("wrong reply");
    }
  }());
}
BENCHMARK(BM_LayerSampleClientPerCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// The invoker as built by default: a client per call (`kept` 0: no channel kept, as before).
void BM_Invoke(benchmark::State& state) {
  ChannelLimits limits(static_cast<std::size_t>(state.range(0)));
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  options.api_key = zintra_core::SecretStr("xai-bench-key");
  options.model_kwargs.set("api_host", target());
  options.model_kwargs.set("use_insecure_channel", true);
  auto invoker = XAILMInvoker::create(std::move(options));
  // One loop on one executor, as an application's calls run.
  syncify([&]() -> zintra_core::Task<void> {
    for (auto _ : state) {
      auto invoking = invoker->invoke(std::string("Hi"));
      const auto output = co_await std::move(invoking);
      if (output.text() != "Hello there.") state.SkipWithError("wrong output");
    }
  }());
}
BENCHMARK(BM_Invoke)
    ->ArgName("kept")
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  // `--serve`: the fake alone, its port on standard output, until standard input ends (for a
  // client of another runtime measured against the same server).
  if (argc == 2 && std::string_view(argv[1]) == "--serve") {
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return 1;
    if (::fork() == 0) serve(port_pipe[1], STDIN_FILENO);
    if (::read(port_pipe[0], &g_port, sizeof g_port) != sizeof g_port) return 1;
    std::printf("%d\n", g_port);
    std::fflush(stdout);
    ::wait(nullptr);
    return 0;
  }
  int port_pipe[2], life_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    serve(port_pipe[1], life_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  if (::read(port_pipe[0], &g_port, sizeof g_port) != sizeof g_port) return 1;
  zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(life_pipe[1]);  // the server ends with the pipe
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

#else

int main() { return 0; }

#endif
