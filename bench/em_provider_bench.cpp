// EM provider invokers beside the bare road, in the same run.
//
// LangChain: invoke() of 100 texts through LangChainEMInvoker with a model whose aembed_documents
// answers at once with ready vectors, beside a provider that returns the same vectors from its
// do_invoke through the same road (the scripted baseline). Target: at most 5 us per invoke above
// the baseline. Medians of 3.
//
// Bedrock: invoke() of 100 texts through BedrockEMInvoker on a Titan model of the loopback Bedrock
// fake (100 requests, one after another, one runtime client per call), beside 100 raw
// HttpClient::send calls of the same signed request (an HTTP client per request, as the AWS layer
// opens one per call). Target: at most 30 us per request above the raw sends.
//
// Snowflake: the request body of one AI_EMBED statement (the statement text and its bindings) for
// 10,000 and for 20,000 texts; target: the second at most 2.2x the first (linear growth). And the
// reading of 1,000 vectors of 768 numbers that arrive as JSON text (read_ai_embed_vectors), beside
// zintra_core::parse_json of the same texts in the same run; target: at most 1.2x.

// TwelveLabs: invoke() of one 20 MB audio attachment through TwelveLabsEMInvoker, uploaded to the
// loopback TwelveLabs fake, which runs in a child process so that its copy of the upload is not
// counted. Counted: the peak of bytes live through operator new during the call, above what was
// live before it, as a multiple of the attachment's size; beside it the same peak for building
// the multipart body alone (the encoder and its body handed over), measured in the same run.
// Target: the invoke's peak at most 2x the attachment.
//
// TwelveLabs video: invoke() of 100 video URLs at once through TwelveLabsEMInvoker on the same
// child fake, each task answering "processing" 50 times, then "ready" (51 polls each, 1 ms
// apart), beside 100 concurrent raw HttpClient GETs of the same status route, 51 each (an HTTP
// client per request, as the layer makes one per call). CPU per poll (the process's: the fake is
// in the child). Target: at most 1.3x the raw GETs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <vector>

#include "heap_count_kit.hpp"
#include "instant_em_invoker.hpp"
#include "support/bedrock_fake.hpp"
#include "support/fake_server.hpp"
#include "support/twelvelabs_fake.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/em_invoker/bedrock_em_invoker.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/langchain_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/snowflake_em_invoker.hpp"
#include "zintra_clients/snowflake/client.hpp"
#include "zintra_core/json_depth.hpp"

#include "zintra_ridizirad/em_invoker/twelvelabs_em_invoker.hpp"
#include "zintra_ridizirad/langchain_core/embeddings.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_core::Task;
using zintra_ridizirad::em_invoker::EMBatch;
using zintra_ridizirad::em_invoker::EMContent;
using zintra_ridizirad::em_invoker::EMInvokerOptions;
using zintra_ridizirad::em_invoker::LangChainEMInvoker;
using zintra_ridizirad::schema::Vector;

constexpr std::size_t kTexts = 100;

std::vector<Vector> ready_vectors() { return std::vector<Vector>(kTexts, Vector(8, 0.125)); }

std::vector<EMContent> bench_texts() {
  std::vector<EMContent> out;
  out.reserve(kTexts);
  for (std::size_t i = 0; i < kTexts; ++i) out.emplace_back("A sentence to embed, number " + std::to_string(i));
  return out;
}

// No info line per call: the benchmarks measure the road, not the console.
struct QuietProviderLogs {
  QuietProviderLogs() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning); }
};
const QuietProviderLogs kQuietProviderLogs;

// The scripted baseline: the same vectors from do_invoke.
std::shared_ptr<zintra_bench::InstantEMInvoker> scripted_baseline() {
  return zintra_bench::InstantEMInvoker::answering(
      ready_vectors(), {zintra_ridizirad::schema::ModelProvider::LANGCHAIN, "embed-bench", "bench.Instant"});
}

// A LangChain model that answers at once with the same vectors.
class InstantEmbeddings final : public zintra_ridizirad::langchain_core::Embeddings {
 public:
  zintra_core::Json model_dump() const override { return {{"model", "embed-bench"}}; }
  std::string module_name() const override { return "bench"; }
  std::string class_name() const override { return "InstantEmbeddings"; }
  std::vector<std::vector<double>> embed_documents(const std::vector<std::string>&) override { return vectors_; }
  std::vector<double> embed_query(const std::string&) override { return vectors_.front(); }
  Task<std::vector<std::vector<double>>> aembed_documents(std::vector<std::string>, zintra_core::Kwargs) override {
    co_return vectors_;
  }

 private:
  std::vector<Vector> vectors_ = ready_vectors();
};

void run_invoke(benchmark::State& state, zintra_ridizirad::em_invoker::BaseEMInvoker& invoker) {
  const auto items = bench_texts();
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker.invoke(items);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}

void BM_LangChainInvoke100(benchmark::State& state) {
  auto invoker = LangChainEMInvoker::create({.model = std::make_shared<InstantEmbeddings>()});
  run_invoke(state, *invoker);
}
BENCHMARK(BM_LangChainInvoke100)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ScriptedInvoke100(benchmark::State& state) {
  auto invoker = scripted_baseline();
  run_invoke(state, *invoker);
}
BENCHMARK(BM_ScriptedInvoke100)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

// ---- Bedrock on the loopback fake ----------------------------------------------------------------

namespace bedrock_fake = zintra_test_support::bedrock_fake;

zintra_test_support::FakeServer& bedrock_server() {
  // Lives for the whole run: both benchmarks share one fake.
  static auto* server = [] {
    auto* s = new zintra_test_support::FakeServer;
    bedrock_fake::add_routes(*s);
    return s;
  }();
  return *server;
}

void BM_BedrockTitanRawSend100(benchmark::State& state) {
  const auto items = bench_texts();
  const std::string url = bedrock_server().base_url() + "/model/" +
                          zintra_clients::transport::quote(bedrock_fake::kTitanModel, "") + "/invoke";
  const zintra_clients::aws::Credentials credentials{bedrock_fake::kKeyId, zintra_core::SecretStr(bedrock_fake::kSecret),
                                                      std::nullopt};
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      std::vector<Vector> vectors;
      vectors.reserve(items.size());
      for (const auto& item : items) {
        zintra_clients::transport::HttpClient client(co_await boost::asio::this_coro::executor);
        zintra_clients::transport::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.set("Content-Type", "application/json");
        request.headers.set("Accept", "*/*");
        request.body = zintra_core::pyfmt::json_dumps({{"inputText", std::get<std::string>(item)}});
        zintra_clients::aws::sign_v4(request, credentials, "us-east-1", "bedrock", std::chrono::system_clock::now());
        auto sending = client.send(std::move(request));
        auto response = co_await std::move(sending);
        const auto reply = zintra_core::text::json_loads(response.text());
        vectors.push_back(reply["embedding"].get<Vector>());
      }
      benchmark::DoNotOptimize(vectors);
    }
  }());
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(kTexts), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BedrockTitanRawSend100)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_BedrockTitanInvoke100(benchmark::State& state) {
  zintra_ridizirad::em_invoker::BedrockEMInvoker::Options options;
  options.model_name = bedrock_fake::kTitanModel;
  options.access_key_id = bedrock_fake::kKeyId;
  options.secret_access_key = zintra_core::SecretStr(bedrock_fake::kSecret);
  options.model_kwargs = zintra_core::Kwargs{{"endpoint_url", bedrock_server().base_url()}};
  auto invoker = zintra_ridizirad::em_invoker::BedrockEMInvoker::create(std::move(options));
  run_invoke(state, *invoker);
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(kTexts), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BedrockTitanInvoke100)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SnowflakeStatementBody(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto connection = zintra_clients::snowflake::SqlApiClient::connect(
      {{"account", "acme"}, {"authenticator", "oauth"}, {"token", "bench-token-0123456789"}, {"warehouse", "WH"}});
  std::vector<zintra_core::Json> params;
  params.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    params.emplace_back("snowflake-arctic-embed-m-v1.5");
    params.emplace_back("A sentence to embed, number " + std::to_string(i));
  }
  for (auto _ : state) {
    auto body = connection->statement_body(zintra_ridizirad::em_invoker::build_ai_embed_statement(count), params);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_SnowflakeStatementBody)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// 1,000 rows as the SQL API sends them: the position, then the vector's indented JSON text.
const std::vector<zintra_core::Json>& snowflake_rows() {
  static const std::vector<zintra_core::Json> rows = [] {
    std::vector<zintra_core::Json> out;
    for (std::size_t i = 0; i < 1000; ++i) {
      zintra_core::Json vector = zintra_core::Json::array();
      for (std::size_t j = 0; j < 768; ++j) vector.push_back(-0.0421875 + 1e-4 * static_cast<double>((i * 31 + j * 7) % 997));
      out.push_back(zintra_core::Json::array({std::to_string(i), vector.dump(2)}));
    }
    return out;
  }();
  return rows;
}

void BM_SnowflakeReadVectorsRawParse(benchmark::State& state) {
  const auto& rows = snowflake_rows();
  for (auto _ : state) {
    for (const auto& row : rows) {
      auto parsed = zintra_core::parse_json(row[1].get_ref<const std::string&>());
      benchmark::DoNotOptimize(parsed);
    }
  }
}
BENCHMARK(BM_SnowflakeReadVectorsRawParse)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SnowflakeReadVectors(benchmark::State& state) {
  const auto& rows = snowflake_rows();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<zintra_core::Json> copy = rows;
    state.ResumeTiming();
    auto vectors = zintra_ridizirad::em_invoker::read_ai_embed_vectors(std::move(copy));
    benchmark::DoNotOptimize(vectors);
  }
}
BENCHMARK(BM_SnowflakeReadVectors)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);


// ---- TwelveLabs: the heap of one large upload -----------------------------------------------------

namespace {

constexpr std::size_t kUploadBytes = 20u << 20;
std::string twelvelabs_base_url;  // the child's fake, set by main

// Counted: the bytes live through operator new (heap_count_kit.hpp) and their peak.
using bench_heap::reset_peak;

// An invoker on the child's fake.
std::shared_ptr<zintra_ridizirad::em_invoker::TwelveLabsEMInvoker> twelvelabs_invoker(EMInvokerOptions common = {}) {
  return zintra_ridizirad::em_invoker::TwelveLabsEMInvoker::create(
      {.model_name = "marengo3.0",
       .api_key = zintra_core::SecretStr("tlk_bench_key_0123456789"),
       .model_kwargs = zintra_core::Kwargs{{"base_url", twelvelabs_base_url}},
       .common = std::move(common)});
}

std::shared_ptr<zintra_ridizirad::schema::Attachment> audio_upload() {
  std::string bytes(kUploadBytes, '\x01');
  bytes.replace(0, 12, std::string("RIFF\x24\0\0\0WAVE", 12));
  auto attachment = std::make_shared<zintra_ridizirad::schema::Attachment>(
      zintra_ridizirad::schema::Attachment::from_bytes(std::move(bytes), "talk.wav"));
  attachment->mime_type = "audio/wav";
  return attachment;
}

void BM_TwelveLabsMultipartBodyAlone(benchmark::State& state) {
  const auto upload = audio_upload();
  double ratio = 0;
  for (auto _ : state) {
    const auto before = reset_peak();
    zintra_clients::transport::MultipartEncoder form;
    form.add_field("model_name", "marengo3.0");
    form.add_file("audio_file", upload->filename, upload->mime_type, upload->data);
    std::string body = std::move(form).body();
    benchmark::DoNotOptimize(body.data());
    ratio = static_cast<double>(bench_heap::peak.load() - before) / static_cast<double>(kUploadBytes);
  }
  state.counters["peak_heap_x_attachment"] = ratio;
}
BENCHMARK(BM_TwelveLabsMultipartBodyAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TwelveLabsAudioInvoke20MB(benchmark::State& state) {
  if (twelvelabs_base_url.empty()) {
    state.SkipWithError("the TwelveLabs fake did not start");
    return;
  }
  auto invoker = twelvelabs_invoker();
  const auto upload = audio_upload();
  double ratio = 0;
  for (auto _ : state) {
    const auto before = reset_peak();
    auto vector = zc::syncify(invoker->invoke(EMContent(upload)));
    benchmark::DoNotOptimize(vector);
    ratio = static_cast<double>(bench_heap::peak.load() - before) / static_cast<double>(kUploadBytes);
  }
  state.counters["peak_heap_x_attachment"] = ratio;
}
BENCHMARK(BM_TwelveLabsAudioInvoke20MB)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr std::size_t kVideos = 100;
constexpr std::size_t kProcessingPolls = 50;
constexpr double kPollInterval = 0.001;

std::string bench_video(std::size_t i) { return "https://media.example.com/bench-" + std::to_string(i) + ".mp4"; }

void BM_TwelveLabsVideoPolls(benchmark::State& state) {
  if (twelvelabs_base_url.empty()) {
    state.SkipWithError("the TwelveLabs fake did not start");
    return;
  }
  auto invoker = twelvelabs_invoker({.vector_fuser = zintra_ridizirad::schema::VectorFuserType::AVERAGE});
  std::vector<EMContent> videos;
  for (std::size_t i = 0; i < kVideos; ++i)
    videos.emplace_back(std::make_shared<zintra_ridizirad::schema::URLAttachment>(
        zintra_ridizirad::schema::URLAttachmentArgs{.url = bench_video(i), .mime_type = std::string("video/mp4")}));
  const zintra_core::Kwargs hyperparameters{{"wait_for_done_params", {{"sleep_interval", kPollInterval}}}};
  for (auto _ : state) {
    auto vectors = zc::syncify(invoker->invoke(videos, {.hyperparameters = hyperparameters}));
    benchmark::DoNotOptimize(vectors);
  }
  state.counters["per_poll"] = benchmark::Counter(static_cast<double>(kVideos * (kProcessingPolls + 1)),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TwelveLabsVideoPolls)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(2);

// The raw baseline: the same status GETs (the tasks exist: the benchmark above created them).
void BM_TwelveLabsRawStatusGets(benchmark::State& state) {
  if (twelvelabs_base_url.empty()) {
    state.SkipWithError("the TwelveLabs fake did not start");
    return;
  }
  auto poll_one = [](std::size_t i) -> Task<int> {
    const std::string url = twelvelabs_base_url + "/embed/tasks/bench-" + std::to_string(i) + "/status";
    int ok = 0;
    for (std::size_t poll = 0; poll <= kProcessingPolls; ++poll) {
      if (poll) {
        auto waiting = zc::sleep(kPollInterval);
        co_await std::move(waiting);
      }
      zintra_clients::transport::HttpClient client(co_await boost::asio::this_coro::executor);
      zintra_clients::transport::Request request;
      request.method = "GET";
      request.url = url;
      request.headers.set("x-api-key", "tlk_bench_key_0123456789");
      request.headers.set("Accept", "application/json");
      auto sending = client.send(std::move(request));
      auto response = co_await std::move(sending);
      const auto reply = zintra_core::text::json_loads(response.text());
      ok += reply.contains("status") ? 1 : 0;
    }
    co_return ok;
  };
  for (auto _ : state) {
    zc::syncify([&]() -> Task<void> {
      std::vector<Task<int>> polls;
      for (std::size_t i = 0; i < kVideos; ++i) polls.push_back(poll_one(i));
      auto gathering = zc::parallel_gather(std::move(polls));
      benchmark::DoNotOptimize(co_await std::move(gathering));
    }());
  }
  state.counters["per_poll"] = benchmark::Counter(static_cast<double>(kVideos * (kProcessingPolls + 1)),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TwelveLabsRawStatusGets)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(2);

// Forks the TwelveLabs fake before any thread exists: the child serves until the pipe to it
// closes (the parent's end goes with the parent) and reports its base URL first.
void start_twelvelabs_fake() {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    {
      zintra_test_support::FakeServer server;
      auto board = zintra_test_support::twelvelabs_fake::add_routes(server);
      std::vector<std::string> statuses(kProcessingPolls, "processing");
      statuses.push_back("ready");
      for (std::size_t i = 0; i < kVideos; ++i)
        board->script(bench_video(i), {.id = "bench-" + std::to_string(i), .statuses = statuses});
      const std::string url = server.base_url() + "\n";
      if (write(from_child[1], url.data(), url.size()) < 0) _exit(1);
      close(from_child[1]);
      char byte;
      while (read(to_child[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::string url;
  char c;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') url += c;
  close(from_child[0]);
  twelvelabs_base_url = url;
}

}  // namespace

int main(int argc, char** argv) {
  start_twelvelabs_fake();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
