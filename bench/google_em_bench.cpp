// The Google EM invoker beside its raw baselines, measured in the same run.
//
// A reply of 250 x 3,072-dimension vectors from the loopback fake's :batchEmbedContents.
// BM_GoogleEmbedRaw sends the same request with HttpClient::send and runs parse_json on the body;
// BM_GoogleEmbedInvoke is GoogleEMInvoker::invoke of the same 250 texts, whose share beyond the
// baseline is the reading of the answer into vectors (goal: <= 1.2x the baseline).
//
// BM_GoogleEmbedVideo embeds one 20 MB video attachment. The counter "peak_heap_x" is the heap
// allocated at its peak during one invoke, over the attachment's size (goal <= 2.5).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "em_http_bench_kit.hpp"
#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_ridizirad/em_invoker/google_em_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::em_invoker::GoogleEMInvoker;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::google_fake;

constexpr std::size_t kInputs = 250;
constexpr int kDimensions = 3072;
constexpr const char* kPath = "/v1beta/models/gemini-embedding-001:batchEmbedContents";

struct Fixture {
  FakeServer server;
  std::vector<std::string> texts;
  Fixture() {
    server.on("POST", kPath, std::vector<Reply>{Reply::text(fake::embeddings_body(kInputs, kDimensions), 200, "application/json")});
    for (std::size_t i = 0; i < kInputs; ++i) texts.push_back("input text number " + std::to_string(i));
  }
  // What the invoker sends for the texts.
  std::string request_body() const {
    Json requests = Json::array();
    for (const auto& text : texts)
      requests.push_back({{"content", {{"role", "user"}, {"parts", Json::array({{{"text", text}}})}}},
                          {"model", "models/gemini-embedding-001"}});
    return Json{{"requests", std::move(requests)}}.dump();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GoogleEmbedRaw(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string body = f.request_body();
  em_http_bench::raw_json_on_one_loop(state, [&] { return f.server.connections_accepted(); }, f.server.url(kPath),
                                      {{"Content-Type", "application/json"}, {"x-goog-api-key", "AIza-bench"}}, body);
}
BENCHMARK(BM_GoogleEmbedRaw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_GoogleEmbedInvoke(benchmark::State& state) {
  Fixture& f = fixture();
  zintra_test_support::ScopedEnv base("GOOGLE_GEMINI_BASE_URL", f.server.base_url());
  auto invoker = GoogleEMInvoker::create({.model_name = "gemini-embedding-001", .api_key = zintra_core::SecretStr("AIza-bench")});
  std::vector<zintra_ridizirad::schema::EMContent> inputs(f.texts.begin(), f.texts.end());
  em_http_bench::invokes_on_one_loop(state, [&] { return f.server.connections_accepted(); }, invoker, inputs);
}
BENCHMARK(BM_GoogleEmbedInvoke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The video's fake runs in a child process, so that what it allocates to read the request is not
// counted as the invoker's.
std::string g_video_server_url;

void BM_GoogleEmbedVideo(benchmark::State& state) {
  constexpr std::size_t kVideoBytes = 20 * 1024 * 1024;
  zintra_test_support::ScopedEnv base("GOOGLE_GEMINI_BASE_URL", g_video_server_url);
  auto invoker = GoogleEMInvoker::create({.model_name = fake::kEmbedModel, .api_key = zintra_core::SecretStr("AIza-bench")});
  auto video = std::make_shared<zintra_ridizirad::schema::Attachment>();
  video->data.assign(kVideoBytes, '\x5a');
  video->mime_type = "video/mp4";
  video->extension = "mp4";
  video->filename = "clip.mp4";
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long long before = bench_heap::reset_peak();
    state.ResumeTiming();
    auto vector = syncify(invoker->invoke(zintra_ridizirad::schema::EMContent(video)));
    benchmark::DoNotOptimize(vector);
    worst = std::max(worst, static_cast<double>(bench_heap::peak.load() - before) / static_cast<double>(kVideoBytes));
  }
  state.counters["peak_heap_x"] = worst;
}
BENCHMARK(BM_GoogleEmbedVideo)->Unit(benchmark::kMillisecond)->Iterations(3);

// Starts the video's fake in a child process before any thread exists; the child serves until the
// pipe from this process closes.
void start_video_server() {
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) std::abort();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    {
      FakeServer server;
      fake::add_embed_routes(server);
      const std::string url = server.base_url() + "\n";
      if (write(to_parent[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
      char byte;
      while (read(to_child[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  char c;
  while (read(to_parent[0], &c, 1) == 1 && c != '\n') g_video_server_url += c;
  close(to_parent[0]);
  // to_child[1] stays open until this process exits, which ends the child.
}

}  // namespace

int main(int argc, char** argv) {
  start_video_server();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
