// Google streaming: a Gemini event stream of text chunks (CRLF, as Google writes it) through the
// invoker's chunk parsing and an output transformer chain, and through `invoke` from the loopback
// fake. Beside them, in the same run, the raw baseline: SSE parsing of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "persistent_invoke_kit.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"

namespace {

using zintra_clients::transport::SseParser;
using zintra_core::Json;
using zintra_core::Task;
using zintra_ridizirad::lm_invoker::GoogleLMInvoker;
using zintra_ridizirad::output_transformer::OutputTransformerChain;
using zintra_ridizirad::schema::LMOutput;
using zintra_ridizirad::schema::StreamBuffer;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

constexpr int kChunks = 10000;
constexpr const char* kModel = "gemini-bench";

// One streamed chunk as Gemini writes it: a candidate with one text part, usage on the last.
std::string event(const std::string& text, bool last) {
  Json candidate = {{"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}}, {"index", 0}};
  Json chunk = {{"candidates", Json::array({candidate})}};
  if (last) {
    chunk["candidates"][0]["finishReason"] = "STOP";
    chunk["usageMetadata"] = {{"promptTokenCount", 8}, {"candidatesTokenCount", kChunks}, {"totalTokenCount", 8 + kChunks}};
  }
  chunk["modelVersion"] = kModel;
  chunk["responseId"] = "bench-0001";
  return "data: " + chunk.dump() + "\r\n\r\n";
}

const std::string& gemini_stream() {
  static const std::string stream = [] {
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    std::string s;
    for (int i = 0; i < kChunks; ++i) s += event(words[i % 10], i + 1 == kChunks);
    return s;
  }();
  return stream;
}

std::unique_ptr<OutputTransformerChain> counting_chain(std::size_t& emitted) {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  emitter->add_handler([&emitted](const zintra_core::schema::Event&) -> Task<void> {
    ++emitted;
    co_return;
  });
  return std::make_unique<OutputTransformerChain>(
      std::vector<std::shared_ptr<zintra_ridizirad::output_transformer::BaseOutputTransformer>>{}, emitter);
}

std::shared_ptr<GoogleLMInvoker> bench_invoker() {
  GoogleLMInvoker::Options o;
  o.model_name = kModel;
  o.api_key = zintra_core::SecretStr("bench-key-0001");
  return GoogleLMInvoker::create(std::move(o));
}

void BM_RawSseParse(benchmark::State& state) {
  const std::string& stream = gemini_stream();
  std::size_t events = 0;
  for (auto _ : state) {
    SseParser parser;
    for (std::size_t i = 0; i < stream.size(); i += 16384) {
      parser.feed(std::string_view(stream).substr(i, 16384));
      while (auto e = parser.next()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
  }
  if (events != static_cast<std::size_t>(kChunks) * state.iterations()) state.SkipWithError("lost events");
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_RawSseParse);

// The invoker's per-chunk work alone: chunks already parsed into JSON.
void BM_ChunkParsingAlone(benchmark::State& state) {
  auto invoker = bench_invoker();
  std::vector<Json> chunks;
  SseParser parser;
  parser.feed(gemini_stream());
  while (auto e = parser.next()) chunks.push_back(zintra_core::text::json_loads(e->data));
  std::size_t events = 0, emitted = 0;
  auto chain = counting_chain(emitted);
  for (auto _ : state) {
    LMOutput output;
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      StreamBuffer buffer;
      for (const Json& chunk : chunks) {
        auto handled = invoker->process_stream_chunk(chunk, output, buffer, *chain);
        co_await std::move(handled);
        ++events;
      }
      auto done = invoker->finish_stream(output, buffer, *chain);
      co_await std::move(done);
    }());
    if (output.texts().size() != 1 || !output.token_usage) state.SkipWithError("wrong output");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_ChunkParsingAlone)->Unit(benchmark::kMillisecond);

// SSE, JSON and the invoker's chunk parsing over the bytes in memory.
void BM_StreamFromMemory(benchmark::State& state) {
  auto invoker = bench_invoker();
  const std::string& stream = gemini_stream();
  std::size_t events = 0, emitted = 0;
  auto chain = counting_chain(emitted);
  for (auto _ : state) {
    LMOutput output;
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      StreamBuffer buffer;
      SseParser parser;
      for (std::size_t i = 0; i < stream.size(); i += 16384) {
        parser.feed(std::string_view(stream).substr(i, 16384));
        while (auto e = parser.next()) {
          Json chunk = zintra_core::text::json_loads(e->data);
          auto handled = invoker->process_stream_chunk(chunk, output, buffer, *chain);
          co_await std::move(handled);
          ++events;
        }
      }
      auto done = invoker->finish_stream(output, buffer, *chain);
      co_await std::move(done);
    }());
    if (output.texts().size() != 1) state.SkipWithError("wrong output");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_StreamFromMemory)->Unit(benchmark::kMillisecond);

// The whole road: `invoke` with an event emitter against the loopback fake.
void invoke_from_loopback(benchmark::State& state, bool synchronous) {
  static FakeServer server;
  ::setenv("GOOGLE_GEMINI_BASE_URL", server.base_url().c_str(), 1);
  auto invoker = bench_invoker();
  const std::string& stream = gemini_stream();
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < stream.size(); i += 16384) pieces.push_back(stream.substr(i, 16384));
  const std::string path = std::string("/v1beta/models/") + kModel + ":streamGenerateContent";
  std::size_t emitted = 0, chunks = 0;
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  if (synchronous) {
    emitter->add_sync_handler([&emitted](const zintra_core::schema::Event&) { ++emitted; });
  } else {
    emitter->add_handler([&emitted](const zintra_core::schema::Event&) -> Task<void> {
      ++emitted;
      co_return;
    });
  }
  for (auto _ : state) {
    state.PauseTiming();
    server.on("POST", path, {Reply::chunks(pieces, "text/event-stream")});
    state.ResumeTiming();
    zintra_ridizirad::lm_invoker::InvokeOptions options;
    options.event_emitter = emitter;
    LMOutput output = zintra_core::concurrency::syncify(invoker->invoke(std::string("Hi"), std::move(options)));
    if (output.texts().size() != 1) state.SkipWithError("wrong output");
    chunks += kChunks;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
  state.counters["events_per_stream"] = static_cast<double>(emitted) / static_cast<double>(state.iterations());
}
void BM_InvokeFromLoopback(benchmark::State& state) { invoke_from_loopback(state, false); }
BENCHMARK(BM_InvokeFromLoopback)->Unit(benchmark::kMillisecond);
// The same with a synchronous no-op handler, which the invoker hands each event in a plain call.
void BM_InvokeFromLoopbackSyncHandler(benchmark::State& state) { invoke_from_loopback(state, true); }
BENCHMARK(BM_InvokeFromLoopbackSyncHandler)->Unit(benchmark::kMillisecond);


// ---- A small standard invoke over a kept connection, beside the raw Beast loop ---------------

// The Google invoker's persistent invoke of the fake's standard reply, on a server of its own in a
// process of its own (the CPU column, the process's, is the client's alone).
child_fake::ChildFake* persistent_fake = nullptr;
const child_fake::ChildFake& persistent_server() { return *persistent_fake; }

void serve_persistent(FakeServer& server) {
  const Json reply = zintra_test_support::google_fake::standard_reply(kModel);
  server.on("POST", std::string("/v1beta/models/") + kModel + ":generateContent",
            [reply](const zintra_test_support::RecordedRequest&) { return Reply::json(reply); });
}

std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker> gemini_invoker(
    zintra_ridizirad::schema::ClientConfigPtr client_config) {
  GoogleLMInvoker::Options o;
  o.model_name = kModel;
  o.api_key = zintra_core::SecretStr("bench-key-0001");
  // The client reads its base URL when it is made, at the invoker's first call, which follows.
  ::setenv("GOOGLE_GEMINI_BASE_URL", persistent_server().base_url().c_str(), 1);
  if (client_config) o.common.client_config = std::move(client_config);
  return GoogleLMInvoker::create(std::move(o));
}

// One ephemeral invoke first: its answer is what each call must give, its request what the raw loop sends.
std::string& gemini_answer() {
  static std::string text = [] {
    return zintra_core::concurrency::syncify(gemini_invoker(nullptr)->invoke(std::string("What is the capital of France?"))).text();
  }();
  return text;
}

void BM_InvokePersistent(benchmark::State& state) {
  const std::string expected = gemini_answer();
  persistent_invoke_kit::persistent_invokes(state, gemini_invoker, "What is the capital of France?", expected, persistent_server());
}
BENCHMARK(BM_InvokePersistent)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_RawBeastLoop(benchmark::State& state) {
  gemini_answer();
  persistent_invoke_kit::raw_beast_loop(state, persistent_server(), persistent_invoke_kit::last_request(persistent_server()));
}
BENCHMARK(BM_RawBeastLoop)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return child_fake::run_benchmarks(argc, argv, serve_persistent, persistent_fake); }
