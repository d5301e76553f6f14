// EM provider invokers over HTTP beside their raw baselines, measured in the same run.
//
// OpenAI: 2,048 inputs x 1,536 dimensions answered as gzipped base64 by the loopback fake.
// BM_OpenAIEmbedRaw is the floor: HttpClient::send of the same request, parse_json of the body and
// decode_float32_base64 of every item. BM_OpenAIEmbedInvoke is OpenAIEMInvoker::invoke of the same
// batch. Goal: invoke CPU <= 1.3x the raw baseline. The counter "peak_heap_x" is the heap
// allocated at its peak during one invoke, over the size of the decoded vectors (goal <= 2.5).
//
// Jina: a reply of 1,000 x 1,024-dimension vectors. BM_JinaEmbedRaw sends the same request with
// HttpClient::send and runs parse_json on the body; BM_JinaEmbedInvoke is JinaEMInvoker::invoke,
// whose share beyond the baseline is the reading of the answer into vectors (goal: <= 1.2x).
//
// vLLM: 1,000 items, one POST each, against a fake that answers every request after a fixed
// delay d (5 ms), with a connection limit of 50. BM_VLLMEmbedRaw sends the same 1,000 requests
// with HttpClient::send, at most 50 at a time; BM_VLLMEmbedInvoke is VLLMEMInvoker::invoke. The
// counter "ideal_ms" is ceil(1000 / 50) x d. Goal: invoke wall time <= 1.2 x ideal_ms.
//
// Cohere: a v2 embed reply of 96 texts x 1,536 dimensions. BM_CohereEmbedRaw sends the same
// request with HttpClient::send and runs parse_json on the body; BM_CohereEmbedInvoke is
// CohereEMInvoker::invoke (goal: <= 1.2x).
//
// Voyage: an embeddings reply of 128 inputs x 1,024 dimensions. BM_VoyageEmbedRaw sends the same
// request with HttpClient::send and runs parse_json on the body; BM_VoyageEmbedInvoke is
// VoyageEMInvoker::invoke, whose share beyond the baseline is the readout (goal: <= 1.2x).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "em_http_bench_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/em_invoker/jina_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/vllm_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/cohere_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/voyage_em_invoker.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "support/vllm_fake.hpp"
#include "zintra_core/concurrency/semaphore.hpp"

namespace {

using em_http_bench::on_one_loop;
using em_http_bench::patterned_vector;
using em_http_bench::raw_post;
using em_http_bench::raw_post_json;
using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::em_invoker::OpenAIEMInvoker;
using zintra_ridizirad::em_invoker::Vector;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// No info line per call: the benchmarks measure the invokers, not the console.
struct QuietProviderLogs {
  // Raises the level for the whole process, so it affects the raw baselines' runs as well as the
  // invokers'.
  QuietProviderLogs() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning); }
};
// The object exists only for its constructor. As a namespace-scope constant it is built during
// static initialisation, so the level is already set when main starts the first benchmark.
const QuietProviderLogs kQuietProviderLogs;

// Together with kDimensions this fixes the size of one decoded batch: 2,048 x 1,536 doubles of 8
// bytes are 25,165,824 bytes, the divisor of "peak_heap_x".
constexpr std::size_t kInputs = 2048;
constexpr std::size_t kDimensions = 1536;

// Packs kDimensions floats in the host's byte order and encodes them: 1,536 x 4 = 6,144 bytes
// become 8,192 base64 characters with no padding. The values depend on the seed, so neighbouring
// items differ.
std::string float32_base64(std::size_t seed) {
  std::string bytes(kDimensions * 4, '\0');
  for (std::size_t i = 0; i < kDimensions; ++i) {
    // The remainder is 0 to 996, which keeps the value in [-0.5, 0.5). Seed 1 at i = 0 gives 31 /
    // 997 - 0.5, about -0.469.
    float value = static_cast<float>((seed * 31 + i) % 997) / 997.0f - 0.5f;
    // Copies the float's bytes into the character buffer, which avoids writing through a cast
    // pointer with its alignment and aliasing rules.
    std::memcpy(bytes.data() + i * 4, &value, 4);
  }
  return zintra_core::text::base64_encode(bytes);
}

// Holds the fake server with its prepared answer and the request that both OpenAI benchmarks are
// fed from. The constructor does all the building, so generating and encoding the vectors never
// falls inside a measured iteration.
struct Fixture {
  FakeServer server;
  Json request_body;
  Fixture() {
    Json data = Json::array();
    for (std::size_t i = 0; i < kInputs; ++i)
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", float32_base64(i)}});
    // The data array is moved in because it holds 2,048 strings of 8,192 characters, about 16 MB
    // that would otherwise be copied.
    Json body = {{"object", "list"}, {"data", std::move(data)}, {"model", "text-embedding-3-small"},
                 {"usage", {{"prompt_tokens", 5}, {"total_tokens", 5}}}};
    Reply reply = Reply::json(body);
    reply.gzipped();
    server.on("POST", "/v1/embeddings", std::vector<Reply>{reply});
    Json input = Json::array();
    for (std::size_t i = 0; i < kInputs; ++i) input.push_back("input text number " + std::to_string(i));
    request_body = {{"input", input}, {"model", "text-embedding-3-small"}, {"encoding_format", "base64"}};
  }
  // Rebuilds the invoker's inputs from the raw request's "input" array, so both sides embed the
  // same texts in the same order. A change to the request body therefore reaches both benchmarks.
  std::vector<zintra_ridizirad::schema::EMContent> inputs() const {
    std::vector<zintra_ridizirad::schema::EMContent> out;
    for (const auto& text : request_body["input"]) out.emplace_back(text.get<std::string>());
    return out;
  }
};

// A function-local static is built on the first call and then shared. The library may call a
// benchmark function several times to settle the iteration count, and those calls reuse one server
// and one reply; a run that filters these benchmarks out never builds it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenAIEmbedRaw(benchmark::State& state) {
  Fixture& f = fixture();
  // Serialised once, before the loop, so the raw side carries no cost for building the request in
  // its iterations.
  const std::string body = f.request_body.dump();
  // The counter is read before and after the measured calls and only the difference is reported,
  // so connections left from an earlier benchmark on the same fake don't show up.
  on_one_loop(state, [&] { return f.server.connections_accepted(); },
              [&](zintra_clients::transport::HttpClient& raw) -> zintra_core::Task<void> {
                auto posting = raw_post(raw, f.server.url("/v1/embeddings"),
                                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}}, body);
                auto response = co_await std::move(posting);
                Json reply = zintra_core::parse_json(response.text());
                std::vector<std::vector<double>> out;
                out.reserve(kInputs);
                // Decoding belongs in the baseline because the invoker also has to return numbers.
                // get_ref borrows each base64 string from the parsed reply, which spares a copy of
                // 8,192 characters per item.
                for (const auto& item : reply["data"])
                  out.push_back(zintra_core::text::decode_float32_base64(item["embedding"].get_ref<const std::string&>()));
                benchmark::DoNotOptimize(out);
              });
}
// Process CPU time covers every thread, so the work of the loopback fake in this process counts on
// both sides of the comparison. UseRealTime makes the library choose the iteration count by wall
// time.
BENCHMARK(BM_OpenAIEmbedRaw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_OpenAIEmbedInvoke(benchmark::State& state) {
  Fixture& f = fixture();
  // Created once outside the loop: construction isn't measured, and a connection the invoker keeps
  // can serve the following calls.
  auto invoker = OpenAIEMInvoker::create(
      {.model_name = "text-embedding-3-small", .api_key = zintra_core::SecretStr("sk-bench"), .base_url = f.server.url("/v1")});
  const auto inputs = f.inputs();
  double worst = 0;
  bool measuring = false;  // the first call, before the measured ones, makes the connection
  on_one_loop(state, [&] { return f.server.connections_accepted(); },
              [&](zintra_clients::transport::HttpClient&) -> zintra_core::Task<void> {
                // The copy is made before the heap mark is taken, so its bytes belong to the
                // starting level and not to the invoke's peak. It is then moved into the call. Its
                // time is still measured, since the pause comes after it.
                auto batch = inputs;
                // The guard matters on the warming call: that runs before the state loop has
                // started the timer, and the library requires a running timer for PauseTiming.
                if (measuring) state.PauseTiming();
                const long long before = bench_heap::reset_peak();
                if (measuring) state.ResumeTiming();
                auto invoking = invoker->invoke(std::move(batch));
                auto vectors = co_await std::move(invoking);
                benchmark::DoNotOptimize(vectors);
                // The size of the numbers alone, without the vectors' own headers or spare
                // capacity.
                const double decoded = static_cast<double>(kInputs * kDimensions * sizeof(double));
                // Keeps the largest ratio of the measured calls, not the average. A peak
                // 50,331,648 bytes above the mark, for example, gives 50,331,648 / 25,165,824 =
                // 2.0. The warming call is left out, so one-time set-up doesn't raise the figure.
                if (measuring) worst = std::max(worst, static_cast<double>(bench_heap::peak.load() - before) / decoded);
                measuring = true;
              });
  state.counters["peak_heap_x"] = worst;
}
BENCHMARK(BM_OpenAIEmbedInvoke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// 1,000 x 1,024 is 1,024,000 numbers in one reply, sent as decimal JSON text instead of base64.
constexpr std::size_t kJinaInputs = 1000;
constexpr std::size_t kJinaDimensions = 1024;

struct JinaFixture {
  FakeServer server;
  Json request_body;
  JinaFixture() {
    Json data = Json::array();
    for (std::size_t i = 0; i < kJinaInputs; ++i) {
      // For i = 2 the number at position 3 is (262 + 21) / 10007 - 0.5, about -0.472.
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", patterned_vector(i, kJinaDimensions)}});
    }
    server.on("POST", "/v1/embeddings",
              std::vector<Reply>{Reply::json({{"model", "jina-embeddings-v3"}, {"object", "list"}, {"data", std::move(data)}})});
    Json input = Json::array();
    // Each input is an object with a "text" key, unlike the plain strings of the OpenAI request;
    // the invoke benchmark reads its texts back through that key.
    for (std::size_t i = 0; i < kJinaInputs; ++i) input.push_back({{"text", "input text number " + std::to_string(i)}});
    request_body = {{"model", "jina-embeddings-v3"}, {"input", input}};
  }
};

JinaFixture& jina_fixture() {
  static JinaFixture f;
  return f;
}

// The baseline stops at the parsed JSON and builds no vectors, so the gap to the invoke benchmark
// includes turning the answer into vectors.
void BM_JinaEmbedRaw(benchmark::State& state) {
  JinaFixture& f = jina_fixture();
  const std::string body = f.request_body.dump();
  em_http_bench::raw_json_on_one_loop(state, [&] { return f.server.connections_accepted(); }, f.server.url("/v1/embeddings"),
                                     {{"Authorization", "Bearer jina-bench"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}}, body);
}
BENCHMARK(BM_JinaEmbedRaw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_JinaEmbedInvoke(benchmark::State& state) {
  JinaFixture& f = jina_fixture();
  auto invoker = zintra_ridizirad::em_invoker::JinaEMInvoker::create(
      {.model_name = "jina-embeddings-v3", .api_key = zintra_core::SecretStr("jina-bench"), .base_url = f.server.url("/v1")});
  std::vector<zintra_ridizirad::schema::EMContent> inputs;
  for (const auto& record : f.request_body["input"]) inputs.emplace_back(record["text"].get<std::string>());
  em_http_bench::invokes_on_one_loop(state, [&] { return f.server.connections_accepted(); }, invoker, inputs);
}
BENCHMARK(BM_JinaEmbedInvoke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

constexpr std::size_t kVLLMItems = 1000;
constexpr std::size_t kVLLMPool = 50;
constexpr auto kVLLMDelay = std::chrono::milliseconds(5);

// The server is allocated once and never deleted, so it serves both vLLM benchmarks and no
// destructor runs for it at exit. Its route takes a handler instead of a ready reply, because each
// answer is made from the request it belongs to.
FakeServer& vllm_server() {
  static FakeServer* server = [] {
    auto* s = new FakeServer();
    s->on("POST", "/v1/embeddings", [](const zintra_test_support::RecordedRequest& request) {
      return zintra_test_support::vllm_fake::embeddings_reply(request).with_delay(kVLLMDelay);
    });
    return s;
  }();
  return *server;
}

// The explicit Json::array calls are needed: a braced list of pairs that start with a string
// becomes an object, so the one-element lists of messages and content have to be named as arrays.
Json vllm_body(std::size_t i) {
  return {{"model", "bge-m3"},
          {"messages", Json::array({{{"role", "user"},
                                     {"content", Json::array({{{"type", "text"}, {"text", "item " + std::to_string(i)}}})}}})}};
}

void set_ideal(benchmark::State& state) {
  // Integer division rounded up: (1000 + 49) / 50 = 20 rounds, where 1,001 items would need 21.
  // With 5 ms per round the ideal is 100 ms, so the goal is 120 ms.
  const double rounds = static_cast<double>((kVLLMItems + kVLLMPool - 1) / kVLLMPool);
  state.counters["ideal_ms"] = rounds * std::chrono::duration<double, std::milli>(kVLLMDelay).count();
}

void BM_VLLMEmbedRaw(benchmark::State& state) {
  FakeServer& server = vllm_server();
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kVLLMItems; ++i) bodies.push_back(vllm_body(i).dump());
  // Every iteration gets its own event loop, client and semaphore, so opening up to 50 connections
  // is part of the measured time.
  for (auto _ : state) {
    auto answers = syncify([&]() -> zintra_core::Task<std::vector<Json>> {
      zintra_clients::transport::ClientOptions options;
      options.max_connections_per_host = kVLLMPool;
      auto client = std::make_shared<zintra_clients::transport::HttpClient>(co_await boost::asio::this_coro::executor, options);
      // The semaphore holds requests back before they reach the client, at the same limit as the
      // client's own connection cap.
      auto limit = std::make_shared<zintra_core::concurrency::AsyncSemaphore>(kVLLMPool);
      std::vector<zintra_core::Task<Json>> requests;
      for (const auto& body : bodies) {
        // The lambda captures nothing and takes everything by value. The closure is a temporary
        // that is gone before the coroutine finishes, so captures would dangle, whereas parameters
        // live in the coroutine's frame. The shared pointers keep the client and semaphore alive
        // for each request.
        requests.push_back([](std::shared_ptr<zintra_clients::transport::HttpClient> http,
                              std::shared_ptr<zintra_core::concurrency::AsyncSemaphore> gate, std::string url,
                              std::string text) -> zintra_core::Task<Json> {
          auto acquiring = gate->acquire();
          // The permit stays in a local until the coroutine ends, so parsing the answer also
          // happens while the slot is held.
          auto permit = co_await std::move(acquiring);
          zintra_clients::transport::Request request;
          request.method = "POST";
          request.url = std::move(url);
          request.headers.set("Content-Type", "application/json");
          request.headers.set("Accept", "application/json");
          request.body = std::move(text);
          auto sending = http->send(std::move(request));
          auto response = co_await std::move(sending);
          co_return zintra_core::parse_json(response.text());
        }(client, limit, server.url("/v1/embeddings"), body));
      }
      auto gathering = zintra_core::concurrency::parallel_gather(std::move(requests));
      co_return co_await std::move(gathering);
    }());
    benchmark::DoNotOptimize(answers);
  }
  set_ideal(state);
}
// The count is fixed at 5 because one iteration already takes at least about 100 ms. The goal
// concerns waiting, not computing, so wall time is what counts here.
BENCHMARK(BM_VLLMEmbedRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VLLMEmbedInvoke(benchmark::State& state) {
  FakeServer& server = vllm_server();
  zintra_core::Kwargs model_kwargs;
  // The same limit of 50 as the raw side; with a different value the two benchmarks and "ideal_ms"
  // would no longer be comparable.
  model_kwargs.set("limits", Json{{"max_connections", kVLLMPool}});
  auto invoker = zintra_ridizirad::em_invoker::VLLMEMInvoker::create(
      {.model_name = "bge-m3", .base_url = server.url("/v1"), .model_kwargs = model_kwargs});
  std::vector<zintra_ridizirad::schema::EMContent> inputs;
  for (std::size_t i = 0; i < kVLLMItems; ++i) inputs.emplace_back("item " + std::to_string(i));
  for (auto _ : state) {
    // One syncify per iteration, as in the raw benchmark, so neither side carries an event loop
    // over from one iteration to the next.
    auto vectors = syncify(invoker->invoke(inputs));
    benchmark::DoNotOptimize(vectors);
  }
  set_ideal(state);
}
BENCHMARK(BM_VLLMEmbedInvoke)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr std::size_t kCohereTexts = 96;
constexpr std::size_t kCohereDimensions = 1536;

// The texts go into both the reply and the request, so they are copied into the reply, while the
// 96 x 1,536 = 147,456 numbers are moved.
struct CohereFixture {
  FakeServer server;
  Json request_body;
  CohereFixture() {
    Json vectors = Json::array();
    Json texts = Json::array();
    for (std::size_t i = 0; i < kCohereTexts; ++i) {
      vectors.push_back(patterned_vector(i, kCohereDimensions));
      texts.push_back("input text number " + std::to_string(i));
    }
    server.on("POST", "/v2/embed",
              std::vector<Reply>{Reply::json({{"id", "emb-bench"},
                                              {"embeddings", {{"float", std::move(vectors)}}},
                                              {"texts", texts},
                                              {"meta", {{"api_version", {{"version", "2"}}}}},
                                              {"response_type", "embeddings_by_type"}})});
    request_body = {{"texts", texts}, {"images", Json::array()}, {"model", "embed-v4.0"}, {"input_type", "search_document"},
                    {"truncate", "END"}};
  }
};

CohereFixture& cohere_fixture() {
  static CohereFixture f;
  return f;
}

void BM_CohereEmbedRaw(benchmark::State& state) {
  CohereFixture& f = cohere_fixture();
  const std::string body = f.request_body.dump();
  em_http_bench::raw_json_on_one_loop(state, [&] { return f.server.connections_accepted(); }, f.server.url("/v2/embed"),
                                     {{"Authorization", "Bearer co-bench"}, {"Accept", "application/json"}, {"Content-Type", "application/json"}}, body);
}
BENCHMARK(BM_CohereEmbedRaw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_CohereEmbedInvoke(benchmark::State& state) {
  CohereFixture& f = cohere_fixture();
  zintra_ridizirad::em_invoker::CohereEMInvoker::Options options;
  options.model_name = "embed-v4.0";
  options.api_key = zintra_core::SecretStr("co-bench");
  // The server's root, without a version path: the fake's route is /v2/embed, so the invoker has
  // to supply that part itself. The OpenAI and Jina invokers get a base that already ends in /v1.
  options.base_url = f.server.base_url();
  // Sets the same "truncate" value as the raw request body, so both sides ask for the same thing.
  zintra_core::Kwargs defaults;
  defaults.set("truncate", "END");  // no deprecation line per call
  options.common.default_hyperparameters = defaults;
  auto invoker = zintra_ridizirad::em_invoker::CohereEMInvoker::create(std::move(options));
  std::vector<zintra_ridizirad::schema::EMContent> inputs;
  for (const auto& text : f.request_body["texts"]) inputs.emplace_back(text.get<std::string>());
  em_http_bench::invokes_on_one_loop(state, [&] { return f.server.connections_accepted(); }, invoker, inputs);
}
BENCHMARK(BM_CohereEmbedInvoke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

constexpr std::size_t kVoyageInputs = 128;
constexpr std::size_t kVoyageDimensions = 1024;

struct VoyageFixture {
  FakeServer server;
  Json request_body;
  VoyageFixture() {
    Json data = Json::array();
    Json texts = Json::array();
    for (std::size_t i = 0; i < kVoyageInputs; ++i) {
      data.push_back({{"object", "embedding"}, {"embedding", patterned_vector(i, kVoyageDimensions)}, {"index", i}});
      texts.push_back("input text number " + std::to_string(i));
    }
    // This route has no version prefix, which is why the invoke benchmark passes the bare server
    // root as its base URL.
    server.on("POST", "/embeddings",
              std::vector<Reply>{Reply::json({{"object", "list"},
                                              {"data", std::move(data)},
                                              {"model", "voyage-4-lite"},
                                              {"usage", {{"total_tokens", 2 * kVoyageInputs}}}})});
    request_body = {{"input", texts}, {"model", "voyage-4-lite"}, {"input_type", "query"}};
  }
};

VoyageFixture& voyage_fixture() {
  static VoyageFixture f;
  return f;
}

void BM_VoyageEmbedRaw(benchmark::State& state) {
  VoyageFixture& f = voyage_fixture();
  const std::string body = f.request_body.dump();
  em_http_bench::raw_json_on_one_loop(state, [&] { return f.server.connections_accepted(); }, f.server.url("/embeddings"),
                                     {{"Authorization", "Bearer pa-bench"}, {"Accept", "application/json"}, {"Content-Type", "application/json"}}, body);
}
BENCHMARK(BM_VoyageEmbedRaw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_VoyageEmbedInvoke(benchmark::State& state) {
  VoyageFixture& f = voyage_fixture();
  zintra_ridizirad::em_invoker::VoyageEMInvoker::Options options;
  options.model_name = "voyage-4-lite";
  options.api_key = zintra_core::SecretStr("pa-bench");
  // Here the base URL travels in the model arguments, not in an option of its own as for the other
  // invokers in these benchmarks.
  options.model_kwargs = zintra_core::Kwargs{{"base_url", f.server.base_url()}};
  auto invoker = zintra_ridizirad::em_invoker::VoyageEMInvoker::create(std::move(options));
  std::vector<zintra_ridizirad::schema::EMContent> inputs;
  for (const auto& text : f.request_body["input"]) inputs.emplace_back(text.get<std::string>());
  em_http_bench::invokes_on_one_loop(state, [&] { return f.server.connections_accepted(); }, invoker, inputs);
}
BENCHMARK(BM_VoyageEmbedInvoke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

// Has to stay outside the anonymous namespace, since it defines the program's main. That main runs
// the benchmarks registered above, or those a command-line filter selects.
BENCHMARK_MAIN();
