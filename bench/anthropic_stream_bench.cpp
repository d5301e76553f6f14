// Streaming through the Anthropic invoker: a Messages stream of 10,000 text deltas, read from
// memory by the client layer's MessageStream (SSE, JSON, the SDK's accumulation) and turned into
// block events by `invoke` (the whole road: input processing, retry, chain, emitter). Beside it,
// in the same run, the raw baselines: SSE parsing of the same bytes in memory and read by a bare
// HttpClient from the loopback fake; and the stream alone, without the invoker, to tell the shares
// apart. Target: >= 1,000,000 text deltas/s through `invoke` from the loopback fake.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "support/fake_server.hpp"
#include "support/anthropic_fake.hpp"
#include "persistent_invoke_kit.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"

namespace {

using zintra_clients::anthropic::MessageStream;
using zintra_core::Json;
using zintra_core::Task;
using zintra_ridizirad::lm_invoker::AnthropicLMInvoker;
using zintra_ridizirad::output_transformer::OutputTransformerChain;

constexpr int kTextDeltas = 10000;
constexpr std::size_t kReadSize = 16384;

std::string event(const char* name, const Json& data) { return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"; }

// message_start, one text block of kTextDeltas deltas, message_delta, message_stop.
const std::string& messages_stream() {
  static const std::string stream = [] {
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    Json start = {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"}, {"type", "message"}, {"role", "assistant"},
                  {"model", "claude-sonnet-4-6"},        {"content", Json::array()}, {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 25}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}, {"output_tokens", 1}}}};
    std::string s = event("message_start", {{"type", "message_start"}, {"message", start}});
    s += event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (int i = 0; i < kTextDeltas; ++i)
      s += event("content_block_delta",
                 {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", words[i % 10]}}}});
    s += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    s += event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", kTextDeltas}}}});
    s += event("message_stop", {{"type", "message_stop"}});
    return s;
  }();
  return stream;
}

// The bytes of the stream in reads of kReadSize, as a socket would hand them over.
class MemoryBody final : public zintra_clients::transport::AsyncStream<std::string> {
 public:
  explicit MemoryBody(const std::string& bytes) : bytes_(bytes) {}
  Task<std::optional<std::string>> next() override {
    if (offset_ >= bytes_.size()) co_return std::nullopt;
    std::string piece = bytes_.substr(offset_, kReadSize);
    offset_ += piece.size();
    co_return piece;
  }

 private:
  const std::string& bytes_;
  std::size_t offset_ = 0;
};

// The invoker with its call reading the stream from memory instead of the network.
class MemoryStreamInvoker final : public AnthropicLMInvoker {
 public:
  using AnthropicLMInvoker::AnthropicLMInvoker;
  static std::shared_ptr<MemoryStreamInvoker> create(const std::string& stream = messages_stream()) {
    Options options;
    options.model_name = "claude-sonnet-4-6";
    options.api_key = zintra_core::SecretStr("sk-ant-bench");
    auto invoker = make<MemoryStreamInvoker>(std::move(options));
    invoker->stream_ = &stream;
    return invoker;
  }

 protected:
  Task<zintra_ridizirad::schema::LMOutput> do_invoke(Json, const zintra_core::Kwargs&, OutputTransformerChain* streamer,
                                                     bool) override {
    auto events = MessageStream::from_body(std::make_unique<MemoryBody>(*stream_));
    auto reading = invoke_streaming(*events, *streamer);
    co_return co_await std::move(reading);
  }

 private:
  const std::string* stream_ = nullptr;
};

void BM_RawSseParse(benchmark::State& state) {
  const std::string& stream = messages_stream();
  std::size_t events = 0;
  for (auto _ : state) {
    zintra_clients::transport::SseParser parser;
    for (std::size_t i = 0; i < stream.size(); i += kReadSize) {
      parser.feed(std::string_view(stream).substr(i, kReadSize));
      while (auto e = parser.next()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_RawSseParse)->Unit(benchmark::kMillisecond);

// The client layer alone: SSE, each event's JSON and the accumulation of the message.
void BM_MessageStreamFromMemory(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    auto stream = MessageStream::from_body(std::make_unique<MemoryBody>(messages_stream()));
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      while (true) {
        auto pending = stream->next();
        auto item = co_await std::move(pending);
        if (!item) break;
        ++events;
      }
    }());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_MessageStreamFromMemory)->Unit(benchmark::kMillisecond);

// The whole road: invoke() with an emitter that counts what it is handed.
// An emitter that counts what it is handed: with a coroutine handler, or (`synchronous`) with a
// synchronous one.
std::shared_ptr<zintra_core::EventEmitter> counting_emitter(std::size_t& emitted, bool synchronous) {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  if (synchronous) {
    emitter->add_sync_handler([&emitted](const zintra_core::schema::Event&) { ++emitted; });
  } else {
    emitter->add_handler([&emitted](const zintra_core::schema::Event&) -> Task<void> {
      ++emitted;
      co_return;
    });
  }
  return emitter;
}

void invoke_streamed_text(benchmark::State& state, bool synchronous) {
  auto invoker = MemoryStreamInvoker::create();
  std::size_t emitted = 0;
  auto emitter = counting_emitter(emitted, synchronous);
  std::size_t deltas = 0;
  for (auto _ : state) {
    auto output = zintra_core::concurrency::syncify(invoker->invoke("Hi", {.event_emitter = emitter}));
    if (output.text().size() < static_cast<std::size_t>(kTextDeltas)) state.SkipWithError("lost text");
    deltas += kTextDeltas;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
  state.counters["events_per_call"] = static_cast<double>(emitted) / static_cast<double>(state.iterations());
}
void BM_InvokeStreamedText(benchmark::State& state) { invoke_streamed_text(state, false); }
BENCHMARK(BM_InvokeStreamedText)->Unit(benchmark::kMillisecond);
void BM_InvokeStreamedTextSyncHandler(benchmark::State& state) { invoke_streamed_text(state, true); }
BENCHMARK(BM_InvokeStreamedTextSyncHandler)->Unit(benchmark::kMillisecond);

zintra_test_support::FakeServer& loopback_server() {
  static zintra_test_support::FakeServer server;
  return server;
}

std::vector<std::string> stream_pieces() {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < messages_stream().size(); i += kReadSize) pieces.push_back(messages_stream().substr(i, kReadSize));
  return pieces;
}

// The raw baseline from the loopback fake: the same bytes from the same route, read as SSE events
// (views) by a bare HttpClient over a kept connection, nothing parsed as JSON.
void BM_RawSseReadFromLoopback(benchmark::State& state) {
  auto& server = loopback_server();
  const auto pieces = stream_pieces();
  const std::string url = server.base_url() + "/v1/messages";
  std::size_t events = 0;
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    using namespace zintra_clients::transport;
    HttpClient client(co_await boost::asio::this_coro::executor, ClientOptions{.proxy = {.from_environment = false}});
    for (auto _ : state) {
      state.PauseTiming();
      server.on("POST", "/v1/messages", {zintra_test_support::Reply::chunks(pieces, "text/event-stream")});
      state.ResumeTiming();
      Request request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
      auto opening = client.stream_sse(std::move(request));
      auto stream = co_await std::move(opening);
      while (true) {
        auto reading = stream->next_view();
        auto event = co_await std::move(reading);
        if (!event) break;
        benchmark::DoNotOptimize(event->data.data());
        ++events;
      }
    }
  }());
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_RawSseReadFromLoopback)->Unit(benchmark::kMillisecond);

// The same road from the loopback fake: the request, the chunked body read by the HTTP client, SSE,
// the stream reader, the invoker. CPU time is the calling thread's; the server writes from its own.
void invoke_streamed_text_from_loopback(benchmark::State& state, bool synchronous) {
  auto& server = loopback_server();
  const auto pieces = stream_pieces();
  auto invoker = AnthropicLMInvoker::from_kwargs(
      {{"model_name", "claude-sonnet-4-6"}, {"api_key", "sk-ant-bench"}, {"model_kwargs", {{"base_url", server.base_url()}}}});
  std::size_t emitted = 0;
  auto emitter = counting_emitter(emitted, synchronous);
  std::size_t deltas = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.on("POST", "/v1/messages", {zintra_test_support::Reply::chunks(pieces, "text/event-stream")});
    state.ResumeTiming();
    auto output = zintra_core::concurrency::syncify(invoker->invoke("Hi", {.event_emitter = emitter}));
    if (output.text().size() < static_cast<std::size_t>(kTextDeltas)) state.SkipWithError("lost text");
    deltas += kTextDeltas;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
  state.counters["events_per_call"] = static_cast<double>(emitted) / static_cast<double>(state.iterations());
}
void BM_InvokeStreamedTextFromLoopback(benchmark::State& state) { invoke_streamed_text_from_loopback(state, false); }
BENCHMARK(BM_InvokeStreamedTextFromLoopback)->Unit(benchmark::kMillisecond);
void BM_InvokeStreamedTextFromLoopbackSyncHandler(benchmark::State& state) {
  invoke_streamed_text_from_loopback(state, true);
}
BENCHMARK(BM_InvokeStreamedTextFromLoopbackSyncHandler)->Unit(benchmark::kMillisecond);

// ---- Many small blocks -------------------------------------------------------------------------
// 1,000,000 empty text blocks, each a content_block_start and a content_block_stop (about 100 bytes
// of wire per block): what the stream costs per block beside the block's own bytes. Goal: the heap
// the road holds at its peak (the accumulated message, at message_stop) within a small multiple of
// the wire bytes, and the time within a small multiple of the raw SSE parse of the same bytes.

constexpr int kBlocks = 1000000;

const std::string& block_pairs_stream() {
  static const std::string stream = [] {
    Json start = {{"id", "msg_01XFDUDYJgAACzvnptvVoYEL"}, {"type", "message"}, {"role", "assistant"},
                  {"model", "claude-sonnet-4-6"},        {"content", Json::array()}, {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},            {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}};
    std::string s = event("message_start", {{"type", "message_start"}, {"message", start}});
    s.reserve(std::size_t(kBlocks) * 160);
    for (int i = 0; i < kBlocks; ++i) {
      s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" + std::to_string(i) +
           ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
      s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + std::to_string(i) + "}\n\n";
    }
    s += event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 2}}}});
    s += event("message_stop", {{"type", "message_stop"}});
    return s;
  }();
  return stream;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_RawSseParseBlockPairs(benchmark::State& state) {
  const std::string& stream = block_pairs_stream();
  for (auto _ : state) {
    zintra_clients::transport::SseParser parser;
    for (std::size_t i = 0; i < stream.size(); i += kReadSize) {
      parser.feed(std::string_view(stream).substr(i, kReadSize));
      while (auto e = parser.next()) benchmark::DoNotOptimize(e->data.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
  state.counters["wire_bytes_per_block"] = static_cast<double>(stream.size()) / kBlocks;
}
BENCHMARK(BM_RawSseParseBlockPairs)->Unit(benchmark::kMillisecond)->Iterations(3);

// The client layer alone, its heap measured at the message_stop event (the whole message
// accumulated, the event in hand).
void BM_MessageStreamBlockPairs(benchmark::State& state) {
  const std::string& stream = block_pairs_stream();
  double peak_per_block = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto events = MessageStream::from_body(std::make_unique<MemoryBody>(stream));
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      while (true) {
        auto pending = events->next();
        auto item = co_await std::move(pending);
        if (!item) break;
        if ((*item)["type"] == "message_stop") {
          const std::size_t now = heap_in_use();
          peak_per_block = std::max(peak_per_block, static_cast<double>(now > before ? now - before : 0) / kBlocks);
        }
      }
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
  state.counters["heap_bytes_per_block"] = peak_per_block;
  state.counters["heap_per_wire_byte"] = peak_per_block / (static_cast<double>(stream.size()) / kBlocks);
}
BENCHMARK(BM_MessageStreamBlockPairs)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole road through invoke(); its events counted by a synchronous handler.
void BM_InvokeBlockPairs(benchmark::State& state) {
  auto invoker = MemoryStreamInvoker::create(block_pairs_stream());
  std::size_t emitted = 0;
  auto emitter = counting_emitter(emitted, true);
  for (auto _ : state) {
    auto output = zintra_core::concurrency::syncify(invoker->invoke("Hi", {.event_emitter = emitter}));
    benchmark::DoNotOptimize(output.outputs.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(block_pairs_stream().size() * state.iterations()));
  state.counters["events_per_block"] = static_cast<double>(emitted) / static_cast<double>(state.iterations()) / kBlocks;
}
BENCHMARK(BM_InvokeBlockPairs)->Unit(benchmark::kMillisecond)->Iterations(3);


// ---- A small standard invoke over a kept connection, beside the raw Beast loop ---------------

// The Anthropic invoker's persistent invoke of the fake's standard message, on a server of its own
// in a process of its own (the CPU column, the process's, is the client's alone).
child_fake::ChildFake* persistent_fake = nullptr;
const child_fake::ChildFake& persistent_server() { return *persistent_fake; }

void serve_persistent(zintra_test_support::FakeServer& server) {
  const Json reply = zintra_test_support::anthropic_fake::message_for("claude-sonnet-4-6");
  server.on("POST", "/v1/messages",
            [reply](const zintra_test_support::RecordedRequest&) { return zintra_test_support::Reply::json(reply); });
}

std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker> messages_invoker(
    zintra_ridizirad::schema::ClientConfigPtr client_config) {
  AnthropicLMInvoker::Options options;
  options.model_name = "claude-sonnet-4-6";
  options.api_key = zintra_core::SecretStr("sk-ant-bench");
  options.model_kwargs.update("base_url", persistent_server().base_url());
  if (client_config) options.common.client_config = std::move(client_config);
  return AnthropicLMInvoker::create(std::move(options));
}

// One ephemeral invoke first: its answer is what each call must give, its request what the raw loop sends.
std::string& messages_answer() {
  static std::string text = [] {
    return zintra_core::concurrency::syncify(messages_invoker(nullptr)->invoke("What is the capital of France?")).text();
  }();
  return text;
}

void BM_InvokePersistent(benchmark::State& state) {
  const std::string expected = messages_answer();
  persistent_invoke_kit::persistent_invokes(state, messages_invoker, "What is the capital of France?", expected, persistent_server());
}
BENCHMARK(BM_InvokePersistent)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_RawBeastLoop(benchmark::State& state) {
  messages_answer();
  persistent_invoke_kit::raw_beast_loop(state, persistent_server(), persistent_invoke_kit::last_request(persistent_server()));
}
BENCHMARK(BM_RawBeastLoop)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return child_fake::run_benchmarks(argc, argv, serve_persistent, persistent_fake); }
