// The chat-completions invoker streaming text: `invoke` of OpenAIChatCompletionsLMInvoker against
// the loopback fake, every text delta a content event to a no-op emitter, beside the raw baseline
// of the same run, SSE parsing of the same bytes. Target: 1,000,000 events/s on one core.
// LiteLLMLMInvoker streams the same bytes from a proxy (its module calls, a client per call):
// target at least 0.9x the chat-completions invoker's rate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/lm_invoker/litellm_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace {

using zintra_core::Json;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

constexpr int kTextDeltas = 10000;

std::string chunk(const Json& delta, const Json& finish_reason) {
  Json c = {{"id", "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG"},
            {"object", "chat.completion.chunk"},
            {"created", 1741570283},
            {"model", "gpt-4o-mini-2024-07-18"},
            {"system_fingerprint", "fp_06737a9306"},
            {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish_reason}}})}};
  return "data: " + c.dump() + "\n\n";
}

const std::string& text_stream() {
  static const std::string stream = [] {
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    std::string s = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
    for (int i = 0; i < kTextDeltas; ++i) s += chunk({{"content", words[i % 10]}}, nullptr);
    s += chunk(Json::object(), "stop");
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}

void BM_RawSseParse(benchmark::State& state) {
  const std::string& stream = text_stream();
  std::size_t events = 0;
  for (auto _ : state) {
    zintra_clients::transport::SseParser parser({.done_sentinel = "[DONE]"});
    for (std::size_t i = 0; i < stream.size(); i += 16384) {
      parser.feed(std::string_view(stream).substr(i, 16384));
      while (auto e = parser.next()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_RawSseParse)->Unit(benchmark::kMillisecond);

void invoke_streamed_text(benchmark::State& state, bool synchronous, bool litellm = false) {
  zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::warning);
  static FakeServer server;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text_stream().size(); i += 16384) pieces.push_back(text_stream().substr(i, 16384));
  std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker> invoker;
  if (litellm) {
    ::setenv("LITELLM_PROXY_API_BASE", server.url("/v1").c_str(), 1);
    ::setenv("LITELLM_PROXY_API_KEY", "sk-bench", 1);
    invoker = zintra_ridizirad::lm_invoker::LiteLLMLMInvoker::create({.model_id = "openai/gpt-4o-mini"});
  } else {
    invoker = zintra_ridizirad::lm_invoker::OpenAIChatCompletionsLMInvoker::create(
        {.model_name = "gpt-4o-mini", .api_key = zintra_core::SecretStr("sk-bench"), .base_url = server.url("/v1")});
  }
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  std::size_t events = 0;
  if (synchronous) {
    emitter->add_sync_handler([&events](const zintra_core::Event&) { ++events; });
  } else {
    emitter->add_handler([&events](const zintra_core::Event&) -> zintra_core::Task<void> {
      ++events;
      co_return;
    });
  }
  for (auto _ : state) {
    state.PauseTiming();
    server.on("POST", "/v1/chat/completions", {Reply::chunks(pieces, "text/event-stream")});
    state.ResumeTiming();
    auto output = zintra_core::concurrency::syncify(invoker->invoke("Hi", {.event_emitter = emitter}));
    if (output.text().size() < static_cast<std::size_t>(kTextDeltas)) state.SkipWithError("lost text");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
void BM_InvokeStreamedText(benchmark::State& state) { invoke_streamed_text(state, false); }
BENCHMARK(BM_InvokeStreamedText)->Unit(benchmark::kMillisecond);
// The same with a synchronous no-op handler, which the invoker hands each event in a plain call.
void BM_InvokeStreamedTextSyncHandler(benchmark::State& state) { invoke_streamed_text(state, true); }
BENCHMARK(BM_InvokeStreamedTextSyncHandler)->Unit(benchmark::kMillisecond);
// LiteLLM through the proxy route, same bytes.
void BM_LiteLLMInvokeStreamedText(benchmark::State& state) { invoke_streamed_text(state, false, true); }
BENCHMARK(BM_LiteLLMInvokeStreamedText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
