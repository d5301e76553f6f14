// Streaming through the buffer mixin: a test-only chat-completions provider reads a stream of
// chunks from the loopback fake server, turns its deltas into blocks with StreamingBufferMixin
// and sends every event through an output transformer chain. Beside it, in the same run, the raw
// baseline: SSE parsing of the same bytes, and the same provider loop over those bytes in memory
// (no socket), which separates the transport's share from the mixin's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/lm_invoker/mixin/streaming_buffer_mixin.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace {

using namespace zintra_clients::transport;
using zintra_core::Json;
using zintra_core::Task;
using zintra_ridizirad::lm_invoker::mixin::StreamingBufferMixin;
using zintra_ridizirad::output_transformer::OutputTransformerChain;
using zintra_ridizirad::schema::LMOutput;
using zintra_ridizirad::schema::StreamBuffer;
using zintra_ridizirad::schema::StreamBufferType;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

constexpr int kTextDeltas = 10000;
constexpr int kArgumentFragments = 20;
// The role chunk, the text deltas, the tool call's fragments and the finish chunk; "[DONE]" ends
// the stream and is not counted.
constexpr int kEvents = 1 + kTextDeltas + kArgumentFragments + 1;

// The chunks are the fake OpenAI server's, the shape the official SDK parses (scripts/sdk-check.sh).
std::string chunk(Json delta, Json finish_reason) {
  namespace fake = zintra_test_support::openai_fake;
  return "data: " + fake::chat_chunk("gpt-4o-mini-2024-07-18", std::move(delta), std::move(finish_reason)).dump() + "\n\n";
}

// A chat-completions stream: text deltas, then one tool call whose arguments come in fragments.
const std::string& chat_stream() {
  static const std::string stream = [] {
    namespace fake = zintra_test_support::openai_fake;
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    std::string s = chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr);
    for (int i = 0; i < kTextDeltas; ++i) s += chunk({{"content", words[i % 10]}}, nullptr);
    for (int i = 0; i < kArgumentFragments; ++i) {
      const char* fragment = i == 0 ? "{\"city\": \"" : (i + 1 < kArgumentFragments ? "Os" : "lo\"}");
      s += chunk(fake::chat_tool_call_delta(fragment, i == 0), nullptr);
    }
    s += chunk(Json::object(), "tool_calls");
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

// The test-only provider: the loop a chat-completions invoker keeps over its stream, with the
// block switching left to the mixin.
class ChatCompletionsStreamer final : public StreamingBufferMixin {
 public:
  const zintra_ridizirad::schema::ThinkingConfig& thinking() const override { return thinking_; }

  // Handles one chunk's data: a plain text chunk read as the chat-completions invoker reads it,
  // without a tree; any other chunk parsed.
  Task<void> on_chunk(std::string_view data, StreamBuffer& buffer, LMOutput& output,
                      OutputTransformerChain& streamer) {
    streamer.mark_first_chunk();
    if (auto text = zintra_ridizirad::lm_invoker::scan_chat_text_chunk(data)) {
      if (!text->content.empty()) {
        auto handled = on_text(text->content, buffer, output, streamer);
        co_await std::move(handled);
      }
      co_return;
    }
    Json parsed = zintra_core::text::json_loads(data);
    const auto choices = parsed.find("choices");
    if (choices == parsed.end() || !choices->is_array() || choices->empty()) co_return;
    const Json& delta = (*choices)[0]["delta"];
    if (auto content = delta.find("content"); content != delta.end() && content->is_string() &&
                                              !content->get_ref<const std::string&>().empty()) {
      auto handled = on_text(content->get_ref<const std::string&>(), buffer, output, streamer);
      co_await std::move(handled);
    }
    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
      for (const Json& call : *calls) {
        auto to_call = switch_buffer(StreamBufferType::TOOL_CALL, buffer, output, streamer);
        co_await std::move(to_call);
        if (call.contains("id")) {
          if (!buffer.tool_call.empty()) flush_tool_call_buffer(buffer, output);
          buffer.tool_call = {{"id", call["id"]},
                              {"function", {{"name", call["function"].value("name", "")}, {"arguments", ""}}}};
        }
        buffer.tool_call["function"]["arguments"].get_ref<std::string&>() +=
            call["function"].value("arguments", "");
      }
    }
  }

  Task<void> on_text(const std::string& text, StreamBuffer& buffer, LMOutput& output,
                     OutputTransformerChain& streamer) {
    if (buffer.type != StreamBufferType::TEXT) {
      auto to_text = switch_buffer(StreamBufferType::TEXT, buffer, output, streamer);
      co_await std::move(to_text);
    }
    buffer.text += text;
    auto emission = streamer.emit_reused(text_events_.next(buffer.id, text));
    if (emission) co_await std::move(*emission);
  }

  Task<void> finish(StreamBuffer& buffer, LMOutput& output, OutputTransformerChain& streamer) {
    auto closed = switch_buffer("", buffer, output, streamer);
    co_await std::move(closed);
  }

 private:
  zintra_ridizirad::schema::ThinkingConfig thinking_;
  zintra_ridizirad::output_transformer::ContentEventSlot<zintra_ridizirad::schema::ResponseEvent> text_events_;
};

// A chain without transformers whose emitter counts the events it is handed: with a coroutine
// handler, or (`synchronous`) with a synchronous one.
std::unique_ptr<OutputTransformerChain> counting_chain(std::size_t& emitted, bool synchronous = false) {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  if (synchronous) {
    emitter->add_sync_handler([&emitted](const zintra_core::schema::Event&) { ++emitted; });
  } else {
    emitter->add_handler([&emitted](const zintra_core::schema::Event&) -> Task<void> {
      ++emitted;
      co_return;
    });
  }
  return std::make_unique<OutputTransformerChain>(
      std::vector<std::shared_ptr<zintra_ridizirad::output_transformer::BaseOutputTransformer>>{}, emitter);
}

bool output_is_whole(const LMOutput& output) {
  auto calls = output.tool_calls();
  return output.texts().size() == 1 && calls.size() == 1 && calls[0].args == Json({{"city", "OsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOslo"}});
}

void BM_RawSseParse(benchmark::State& state) {
  const std::string& stream = chat_stream();
  std::size_t events = 0;
  for (auto _ : state) {
    SseParser parser({.done_sentinel = "[DONE]"});
    for (std::size_t i = 0; i < stream.size(); i += 16384) {
      parser.feed(std::string_view(stream).substr(i, 16384));
      while (auto e = parser.next()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
  }
  if (events != static_cast<std::size_t>(kEvents) * state.iterations()) state.SkipWithError("lost events");
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(chat_stream().size() * state.iterations()));
}
BENCHMARK(BM_RawSseParse);

// What the provider loop spends outside the mixin: reading each chunk's JSON text (the strict
// reader, as the provider does), over the data of the same events.
void BM_ChunkJsonRead(benchmark::State& state) {
  std::vector<std::string> datas;
  SseParser parser({.done_sentinel = "[DONE]"});
  parser.feed(chat_stream());
  while (auto e = parser.next()) datas.push_back(e->data);
  std::size_t events = 0;
  for (auto _ : state) {
    for (const auto& data : datas) {
      Json parsed = zintra_core::text::json_loads(data);
      benchmark::DoNotOptimize(parsed);
      ++events;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_ChunkJsonRead)->Unit(benchmark::kMillisecond);

// The same chunks read as the provider reads them: plain text chunks scanned without a tree,
// the others (the tool call's fragments, the finish chunk) parsed.
void BM_ChunkScan(benchmark::State& state) {
  std::vector<std::string> datas;
  SseParser parser({.done_sentinel = "[DONE]"});
  parser.feed(chat_stream());
  while (auto e = parser.next()) datas.push_back(e->data);
  std::size_t events = 0;
  for (auto _ : state) {
    for (const auto& data : datas) {
      if (auto text = zintra_ridizirad::lm_invoker::scan_chat_text_chunk(data)) {
        benchmark::DoNotOptimize(text->content.data());
      } else {
        Json parsed = zintra_core::text::json_loads(data);
        benchmark::DoNotOptimize(parsed);
      }
      ++events;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_ChunkScan)->Unit(benchmark::kMillisecond);

// The mixin's own share: the deltas already read, each one a switch, an append and a content
// event through the chain, then the final switch.
void mixin_alone(benchmark::State& state, bool synchronous) {
  const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
  ChatCompletionsStreamer provider;
  std::size_t events = 0, emitted = 0;
  auto chain = counting_chain(emitted, synchronous);
  for (auto _ : state) {
    LMOutput output;
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      StreamBuffer buffer;
      for (int i = 0; i < kTextDeltas; ++i) {
        // A named text: the task reads it after this statement (a temporary would be gone).
        const std::string word = words[i % 10];
        auto handled = provider.on_text(word, buffer, output, *chain);
        co_await std::move(handled);
        ++events;
      }
      auto done = provider.finish(buffer, output, *chain);
      co_await std::move(done);
    }());
    benchmark::DoNotOptimize(output);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
void BM_MixinAlone(benchmark::State& state) { mixin_alone(state, false); }
BENCHMARK(BM_MixinAlone)->Unit(benchmark::kMillisecond);
void BM_MixinAloneSyncHandler(benchmark::State& state) { mixin_alone(state, true); }
BENCHMARK(BM_MixinAloneSyncHandler)->Unit(benchmark::kMillisecond);

// The provider loop over the bytes in memory: SSE parsing, JSON reading, the mixin, the chain.
void mixin_from_memory(benchmark::State& state, bool synchronous) {
  const std::string& stream = chat_stream();
  ChatCompletionsStreamer provider;
  std::size_t events = 0, emitted = 0;
  auto chain = counting_chain(emitted, synchronous);
  for (auto _ : state) {
    LMOutput output;
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      StreamBuffer buffer;
      SseParser parser({.done_sentinel = "[DONE]"});
      for (std::size_t i = 0; i < stream.size(); i += 16384) {
        parser.feed(std::string_view(stream).substr(i, 16384));
        while (auto e = parser.next()) {
          auto handled = provider.on_chunk(e->data, buffer, output, *chain);
          co_await std::move(handled);
          ++events;
        }
      }
      auto done = provider.finish(buffer, output, *chain);
      co_await std::move(done);
    }());
    if (!output_is_whole(output)) state.SkipWithError("wrong output");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["emitted_per_stream"] = static_cast<double>(emitted) / static_cast<double>(state.iterations());
}
void BM_MixinFromMemory(benchmark::State& state) { mixin_from_memory(state, false); }
BENCHMARK(BM_MixinFromMemory)->Unit(benchmark::kMillisecond);
void BM_MixinFromMemorySyncHandler(benchmark::State& state) { mixin_from_memory(state, true); }
BENCHMARK(BM_MixinFromMemorySyncHandler)->Unit(benchmark::kMillisecond);

// The whole road of a streamed call: the request to the loopback fake, the chunked SSE body read
// by the HTTP client, and the provider loop. CPU time is the calling thread's (one core); the fake
// server writes from its own thread.
FakeServer& loopback_server() {
  static FakeServer server;
  return server;
}

// The transport alone: the same request and body, the events read and dropped.
void BM_SseFromLoopback(benchmark::State& state) {
  FakeServer& server = loopback_server();
  const std::string& stream = chat_stream();
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < stream.size(); i += 16384) pieces.push_back(stream.substr(i, 16384));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
  std::size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.on("POST", "/v1/chat/completions", {Reply::chunks(pieces, "text/event-stream")});
    state.ResumeTiming();
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      ClientOptions options;
      options.proxy.from_environment = false;
      HttpClient client(co_await boost::asio::this_coro::executor, options);
      Request request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                      .body = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"Hi"}],"stream":true})"};
      auto opened = client.stream_sse(std::move(request), {.done_sentinel = "[DONE]"});
      auto sse = co_await std::move(opened);
      while (true) {
        // As the provider loops read: events a read has brought without a suspension, as views.
        auto event = sse->try_next_view();
        if (!event) {
          auto next = sse->next_view();
          event = co_await std::move(next);
          if (!event) break;
        }
        benchmark::DoNotOptimize(event->data.data());
        ++events;
      }
    }());
  }
  if (events != static_cast<std::size_t>(kEvents) * state.iterations()) state.SkipWithError("lost events");
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_SseFromLoopback)->Unit(benchmark::kMillisecond);

void mixin_from_loopback(benchmark::State& state, bool synchronous) {
  FakeServer& server = loopback_server();
  const std::string& stream = chat_stream();
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < stream.size(); i += 16384) pieces.push_back(stream.substr(i, 16384));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
  ChatCompletionsStreamer provider;
  std::size_t events = 0, emitted = 0;
  auto chain = counting_chain(emitted, synchronous);
  for (auto _ : state) {
    state.PauseTiming();
    server.on("POST", "/v1/chat/completions", {Reply::chunks(pieces, "text/event-stream")});
    state.ResumeTiming();
    LMOutput output;
    zintra_core::concurrency::syncify([&]() -> Task<void> {
      ClientOptions options;
      options.proxy.from_environment = false;
      HttpClient client(co_await boost::asio::this_coro::executor, options);
      Request request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
                      .body = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"Hi"}],"stream":true})"};
      auto opened = client.stream_sse(std::move(request), {.done_sentinel = "[DONE]"});
      auto sse = co_await std::move(opened);
      StreamBuffer buffer;
      while (true) {
        auto event = sse->try_next_view();
        if (!event) {
          auto next = sse->next_view();
          event = co_await std::move(next);
          if (!event) break;
        }
        auto handled = provider.on_chunk(event->data, buffer, output, *chain);
        co_await std::move(handled);
        ++events;
      }
      auto done = provider.finish(buffer, output, *chain);
      co_await std::move(done);
    }());
    if (!output_is_whole(output)) state.SkipWithError("wrong output");
  }
  if (events != static_cast<std::size_t>(kEvents) * state.iterations()) state.SkipWithError("lost events");
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
void BM_MixinFromLoopback(benchmark::State& state) { mixin_from_loopback(state, false); }
BENCHMARK(BM_MixinFromLoopback)->Unit(benchmark::kMillisecond);
void BM_MixinFromLoopbackSyncHandler(benchmark::State& state) { mixin_from_loopback(state, true); }
BENCHMARK(BM_MixinFromLoopbackSyncHandler)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
