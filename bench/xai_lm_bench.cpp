// The xAI LM invoker beside its raw floors, measured in the same run:
// - formatting a 20-message history that holds a 5 MiB PDF, beside one memcpy of the PDF's bytes;
//   the goal is within 2x (the bytes are copied once into the request, never base64-encoded here);
// - a standard invoke on the in-process gRPC fake (a client, so a channel, per call), beside the
//   layer's bare `sample` on a new client per call (the goal: within 1.2x) and on one reused
//   client (reported beside it: what a channel per call costs);
// - the stream loop over 10,000 decoded chunks held in memory (the reply's accumulation, the
//   deltas, the mixin, the chain, a no-op emitter), beside the mixin alone on the same texts; the
//   goal is at least 0.5 M events/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/build_config.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"
#if ZINTRA_HAVE_XAI
#include "support/xai_fake.hpp"
#include "zintra_clients/xai/chat.hpp"
#include "zintra_clients/xai/client.hpp"
#endif

namespace {

namespace schema = zintra_ridizirad::schema;
using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::XAILMInvoker;
using zintra_ridizirad::output_transformer::OutputTransformerChain;

constexpr int kDeltas = 10000;
const char* const kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};

#if ZINTRA_HAVE_XAI
namespace xc = zintra_clients::xai;

// Decoded chunks handed out from memory, folded into the reply as the layer's stream does.
class MemoryChunks final : public zintra_clients::transport::AsyncStream<xc::ChatStreamItem> {
 public:
  explicit MemoryChunks(const std::vector<xc::ChatChunk>& chunks) : chunks_(chunks) {}
  Task<std::optional<xc::ChatStreamItem>> next() override {
    if (at_ == chunks_.size()) co_return std::nullopt;
    xc::ChatChunk chunk = chunks_[at_++];
    chunk.index = response_.index;
    response_.process_chunk(chunk);
    co_return xc::ChatStreamItem{response_, std::move(chunk)};  // braces: an aggregate (clang 14 takes no parentheses)
  }

 private:
  const std::vector<xc::ChatChunk>& chunks_;
  std::size_t at_ = 0;
  xc::ChatResponse response_;
};

// Text deltas of a few bytes, usage on each as the API sends it, the finish reason on the last.
const std::vector<xc::ChatChunk>& chunks() {
  static const std::vector<xc::ChatChunk> out = [] {
    std::vector<xc::ChatChunk> v;
    for (int i = 0; i < kDeltas; ++i) {
      xc::ChatChunk c;
      c.id = "resp-1";
      c.model = "grok-4";
      c.usage = xc::Usage{.completion_tokens = i + 1, .prompt_tokens = 25, .total_tokens = 26 + i};
      c.outputs.push_back(xc::ChoiceChunk{.delta = {.content = kWords[i % 10], .role = xc::kRoleAssistant},
                                          .finish_reason = i + 1 == kDeltas ? xc::kFinishReasonStop : 0});
      v.push_back(std::move(c));
    }
    return v;
  }();
  return out;
}
#endif

// The invoker with its protected steps within reach of the benchmark.
class BenchInvoker final : public XAILMInvoker {
 public:
  using XAILMInvoker::XAILMInvoker;
  static std::shared_ptr<BenchInvoker> create(Options options) { return make<BenchInvoker>(std::move(options)); }
  Json format(const std::vector<schema::Message>& messages) const { return format_messages(messages); }
#if ZINTRA_HAVE_XAI
  schema::LMOutput read(OutputTransformerChain& chain) {
    MemoryChunks stream(chunks());
    return syncify(process_streaming_output(stream, chain));
  }
#endif
  // What the mixin alone does for the same texts: a switch, a content event and an append each,
  // then the final switch.
  schema::LMOutput mixin_alone(OutputTransformerChain& chain) {
    schema::LMOutput output;
    syncify([&]() -> Task<void> {
      schema::StreamBuffer buffer;
      for (int i = 0; i < kDeltas; ++i) {
        const std::string word = kWords[i % 10];
        auto switching = switch_buffer(schema::StreamBufferType::TEXT, buffer, output, chain);
        co_await std::move(switching);
        auto emitting = chain.emit(schema::ResponseEvent::content(buffer.id, word));
        co_await std::move(emitting);
        buffer.text += word;
      }
      auto closing = switch_buffer("", buffer, output, chain);
      co_await std::move(closing);
    }());
    return output;
  }
};

const std::string& pdf_bytes() {
  static const std::string bytes = [] {
    std::string b(5 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

const std::vector<schema::Message>& history() {
  static const std::vector<schema::Message> messages = [] {
    auto pdf = std::make_shared<schema::Attachment>();
    pdf->data = pdf_bytes();
    pdf->mime_type = "application/pdf";
    pdf->extension = "pdf";
    pdf->filename = "Annual report 2024.pdf";
    std::vector<schema::Message> out;
    out.push_back(schema::Message::user(std::vector<schema::MessageContent>{std::string("Summarise this."), pdf}));
    for (int i = 1; i < 20; ++i)
      out.push_back(i % 2 ? schema::Message::assistant("Turn " + std::to_string(i) + " of the summary, in a few lines.")
                          : schema::Message::user("And then, turn " + std::to_string(i) + "?"));
    return out;
  }();
  return messages;
}

// One copy of the bytes into a buffer of its own, as formatting must make one: the allocation
// (whose pages the first write faults in) and one memcpy.
void BM_MemcpyPdf5MiB(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint8_t> target(reinterpret_cast<const std::uint8_t*>(pdf_bytes().data()),
                                     reinterpret_cast<const std::uint8_t*>(pdf_bytes().data()) + pdf_bytes().size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pdf_bytes().size()));
}
BENCHMARK(BM_MemcpyPdf5MiB)->Unit(benchmark::kMillisecond);

void BM_FormatMessages20With5MiBPdf(benchmark::State& state) {
#if ZINTRA_HAVE_XAI
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  auto invoker = BenchInvoker::create(options);
  for (auto _ : state) {
    Json formatted = invoker->format(history());
    benchmark::DoNotOptimize(formatted);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pdf_bytes().size()));
#else
  state.SkipWithError("built without ZINTRA_WITH_XAI");
#endif
}
BENCHMARK(BM_FormatMessages20With5MiBPdf)->Unit(benchmark::kMillisecond);

// ---- A call on the in-process fake ---------------------------------------------------------------

#if ZINTRA_HAVE_XAI
zintra_test_support::XaiFake& chat_fake() {
  // Lives for the whole run: the benchmarks share one fake.
  static zintra_test_support::XaiFake* fake = [] {
    auto* f = new zintra_test_support::XaiFake;
    f->script("/xai_api.Chat/GetCompletion",
              {zintra_test_support::XaiReply::message(R"({"id": "resp-1", "outputs": [{"finish_reason": "REASON_STOP",
                  "message": {"role": "ROLE_ASSISTANT", "content": "Hello there."}}],
                  "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}})")});
    return f;
  }();
  return *fake;
}

xc::ClientOptions client_options() {
  return xc::ClientOptions{.api_key = zintra_core::SecretStr("xai-bench-key"),
                           .api_host = chat_fake().target(),
                           .channel_options = {{"grpc.enable_retries", 0}},
                           .use_insecure_channel = true};
}

const Json& hello() {
  static const Json messages = Json::array({xc::chat::user("Hi")});
  return messages;
}

void BM_LayerSampleNewChannel(benchmark::State& state) {
  for (auto _ : state) {
    // A client per call, as the invoker makes them.
    xc::AsyncClient client(client_options());
    auto chat = client.chat().create("grok-4", hello());
    auto reply = syncify(chat.sample());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_LayerSampleNewChannel)->Unit(benchmark::kMicrosecond);

void BM_LayerSampleReusedChannel(benchmark::State& state) {
  xc::AsyncClient client(client_options());
  for (auto _ : state) {
    auto chat = client.chat().create("grok-4", hello());
    auto reply = syncify(chat.sample());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_LayerSampleReusedChannel)->Unit(benchmark::kMicrosecond);

void BM_InvokeOnFake(benchmark::State& state) {
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  options.api_key = zintra_core::SecretStr("xai-bench-key");
  options.model_kwargs = zintra_core::Kwargs::from_json(Json{{"api_host", chat_fake().target()}, {"use_insecure_channel", true}});
  auto invoker = XAILMInvoker::create(options);
  for (auto _ : state) {
    auto output = syncify(invoker->invoke(std::string("Hi")));
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_InvokeOnFake)->Unit(benchmark::kMicrosecond);
#endif

// ---- The stream loop -----------------------------------------------------------------------------

std::shared_ptr<zintra_core::EventEmitter> no_op_emitter() {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  emitter->add_sync_handler([](const zintra_core::schema::Event&) {});
  return emitter;
}

XAILMInvoker::Options bench_options() {
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  return options;
}

void BM_MixinAlone(benchmark::State& state) {
  auto invoker = BenchInvoker::create(bench_options());
  auto emitter = no_op_emitter();
  std::size_t events = 0;
  for (auto _ : state) {
    OutputTransformerChain chain({}, emitter);
    auto output = invoker->mixin_alone(chain);
    benchmark::DoNotOptimize(output);
    events += kDeltas + 2;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_MixinAlone)->Unit(benchmark::kMillisecond);

void BM_StreamLoopFromMemory(benchmark::State& state) {
#if ZINTRA_HAVE_XAI
  auto invoker = BenchInvoker::create(bench_options());
  auto emitter = no_op_emitter();
  chunks();
  std::size_t events = 0;
  for (auto _ : state) {
    OutputTransformerChain chain({}, emitter);
    auto output = invoker->read(chain);
    benchmark::DoNotOptimize(output);
    events += kDeltas + 2;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
#else
  state.SkipWithError("built without ZINTRA_WITH_XAI");
#endif
}
BENCHMARK(BM_StreamLoopFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
