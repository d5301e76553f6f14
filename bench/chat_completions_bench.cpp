// The chat-completions invoker streaming text: `invoke` of OpenAIChatCompletionsLMInvoker against
// the loopback fake, every text delta a content event to a no-op emitter, beside the raw baseline
// of the same run, SSE parsing of the same bytes. Target: 1,000,000 events/s on one core.
// LiteLLMLMInvoker streams the same bytes from a proxy (its module calls, a client per call):
// target at least 0.9x the chat-completions invoker's rate. PortkeyLMInvoker streams them from the
// gateway: at least 0.95x (plain text chunks keep the scanner's fast path); and reasoning in the
// gateway's content blocks at least 0.8x the base reading "reasoning_content" chunks of the same
// texts, both with thinking on. DatasaurLMInvoker streams text with a contexts chunk every 100
// chunks (citations on): at least 0.8x the chat-completions invoker on the same bytes; its standard
// call (a new client and JWE token per call) at most 1.3x the chat-completions invoker's standard
// call plus the time of one token (BM_DatasaurJweToken).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "persistent_invoke_kit.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/lm_invoker/datasaur_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/litellm_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/portkey_lm_invoker.hpp"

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

const char* const kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};

// kTextDeltas chunks whose delta is `delta_of(word)`, then the finish chunk and "[DONE]".
template <class DeltaOf>
std::string stream_of(DeltaOf delta_of) {
  std::string s = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (int i = 0; i < kTextDeltas; ++i) s += chunk(delta_of(kWords[i % 10]), nullptr);
  s += chunk({{"content", "Done."}}, nullptr);
  s += chunk(Json::object(), "stop");
  s += "data: [DONE]\n\n";
  return s;
}

const std::string& text_stream() {
  static const std::string stream = stream_of([](const char* word) { return Json{{"content", word}}; });
  return stream;
}
// The text stream with a top-level "contexts" list on every hundredth chunk, as a Datasaur
// deployment returns retrieved contexts.
const std::string& contexts_stream() {
  static const std::string stream = [] {
    const Json context = {{"id", "c1"}, {"content", "Datasaur labels data."}, {"metadata", {{"source", "doc-1.pdf"}}}, {"score", 0.9}};
    std::string s = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
    for (int i = 0; i < kTextDeltas; ++i) {
      if (i % 100 != 99) {
        s += chunk({{"content", kWords[i % 10]}}, nullptr);
        continue;
      }
      std::string with = chunk({{"content", kWords[i % 10]}}, nullptr);
      Json c = Json::parse(with.substr(6));
      c["contexts"] = Json::array({context});
      s += "data: " + c.dump() + "\n\n";
    }
    s += chunk(Json::object(), "stop");
    s += "data: [DONE]\n\n";
    return s;
  }();
  return stream;
}
const std::string& reasoning_content_stream() {
  static const std::string stream = stream_of([](const char* word) { return Json{{"reasoning_content", word}}; });
  return stream;
}
const std::string& content_blocks_stream() {
  static const std::string stream = stream_of([](const char* word) {
    return Json{{"content_blocks", Json::array({{{"index", 0}, {"delta", {{"thinking", word}}}}})}};
  });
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

enum class Invoker { chat_completions, litellm, portkey, datasaur };

// Each benchmark serves its bytes under a path of its own (`prefix`): the fake answers a path's
// first route for ever, so benchmarks that shared one would all read the first one's stream.
void invoke_streamed(benchmark::State& state, const std::string& prefix, const std::string& stream, bool synchronous,
                     Invoker kind, bool thinking = false) {
  zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::warning);
  static FakeServer server;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < stream.size(); i += 16384) pieces.push_back(stream.substr(i, 16384));
  std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker> invoker;
  zintra_ridizirad::lm_invoker::LMInvokerOptions common;
  common.thinking = thinking;
  if (kind == Invoker::litellm) {
    ::setenv("LITELLM_PROXY_API_BASE", server.url(prefix).c_str(), 1);
    ::setenv("LITELLM_PROXY_API_KEY", "sk-bench", 1);
    invoker = zintra_ridizirad::lm_invoker::LiteLLMLMInvoker::create({.model_id = "openai/gpt-4o-mini"});
  } else if (kind == Invoker::portkey) {
    ::setenv("PORTKEY_BASE_URL", server.url(prefix).c_str(), 1);
    invoker = zintra_ridizirad::lm_invoker::PortkeyLMInvoker::create(
        {.model_name = "claude-sonnet", .api_key = zintra_core::SecretStr("pk-bench"), .config = "pc-bench",
         .common = std::move(common)});
  } else if (kind == Invoker::datasaur) {
    invoker = zintra_ridizirad::lm_invoker::DatasaurLMInvoker::create(
        {.base_url = server.url(prefix), .api_key = zintra_core::SecretStr("ds-bench"), .citations = true});
  } else {
    invoker = zintra_ridizirad::lm_invoker::OpenAIChatCompletionsLMInvoker::create(
        {.model_name = "gpt-4o-mini", .api_key = zintra_core::SecretStr("sk-bench"), .base_url = server.url(prefix),
         .common = std::move(common)});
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
  static std::set<std::string> served;
  if (served.insert(prefix).second) server.on("POST", prefix + "/chat/completions", {Reply::chunks(pieces, "text/event-stream")});
  for (auto _ : state) {
    auto output = zintra_core::concurrency::syncify(invoker->invoke("Hi", {.event_emitter = emitter}));
    std::size_t read = 0;
    if (thinking) {
      for (const auto& item : output.thinkings()) read += item.thinking.size();
    } else {
      for (const auto& text : output.texts()) read += text.size();
    }
    if (read < static_cast<std::size_t>(kTextDeltas)) state.SkipWithError("lost text");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
void BM_InvokeStreamedText(benchmark::State& state) { invoke_streamed(state, "/text", text_stream(), false, Invoker::chat_completions); }
BENCHMARK(BM_InvokeStreamedText)->Unit(benchmark::kMillisecond);
// The same with a synchronous no-op handler, which the invoker hands each event in a plain call.
void BM_InvokeStreamedTextSyncHandler(benchmark::State& state) {
  invoke_streamed(state, "/text", text_stream(), true, Invoker::chat_completions);
}
BENCHMARK(BM_InvokeStreamedTextSyncHandler)->Unit(benchmark::kMillisecond);
// LiteLLM through the proxy route, same bytes.
void BM_LiteLLMInvokeStreamedText(benchmark::State& state) { invoke_streamed(state, "/text", text_stream(), false, Invoker::litellm); }
BENCHMARK(BM_LiteLLMInvokeStreamedText)->Unit(benchmark::kMillisecond);
// Portkey through the gateway, same bytes.
void BM_PortkeyInvokeStreamedText(benchmark::State& state) { invoke_streamed(state, "/text", text_stream(), false, Invoker::portkey); }
BENCHMARK(BM_PortkeyInvokeStreamedText)->Unit(benchmark::kMillisecond);
// Reasoning: the base's "reasoning_content" deltas, and the gateway's content blocks.
void BM_InvokeStreamedReasoningContent(benchmark::State& state) {
  invoke_streamed(state, "/reasoning-content", reasoning_content_stream(), false, Invoker::chat_completions, true);
}
BENCHMARK(BM_InvokeStreamedReasoningContent)->Unit(benchmark::kMillisecond);
void BM_PortkeyInvokeStreamedContentBlocks(benchmark::State& state) {
  invoke_streamed(state, "/content-blocks", content_blocks_stream(), false, Invoker::portkey, true);
}
BENCHMARK(BM_PortkeyInvokeStreamedContentBlocks)->Unit(benchmark::kMillisecond);

// Datasaur: text with contexts every 100 chunks, beside the chat-completions invoker on the same
// bytes (which reads no contexts).
void BM_InvokeStreamedTextWithContexts(benchmark::State& state) {
  invoke_streamed(state, "/contexts", contexts_stream(), false, Invoker::chat_completions);
}
BENCHMARK(BM_InvokeStreamedTextWithContexts)->Unit(benchmark::kMillisecond);
void BM_DatasaurInvokeStreamedTextWithContexts(benchmark::State& state) {
  invoke_streamed(state, "/contexts", contexts_stream(), false, Invoker::datasaur);
}
BENCHMARK(BM_DatasaurInvokeStreamedTextWithContexts)->Unit(benchmark::kMillisecond);

// Standard calls against the loopback fake: the chat-completions invoker, and Datasaur in JWE mode
// (a new client and token per call); and one token alone.
void invoke_standard(benchmark::State& state, bool datasaur) {
  zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::warning);
  static FakeServer server;
  const Json completion = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                           {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hello."}}},
                                                     {"finish_reason", "stop"}}})},
                           {"contexts", Json::array({{{"id", "c1"}, {"content", "Datasaur labels data."}}})}};
  server.on("POST", "/std/chat/completions", [&completion](const zintra_test_support::RecordedRequest&) { return Reply::json(completion); });
  std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker> invoker;
  if (datasaur) {
    invoker = zintra_ridizirad::lm_invoker::DatasaurLMInvoker::create(
        {.base_url = server.url("/std"), .jwe_secret_or_config = zintra_core::SecretStr("bench secret"), .citations = true});
  } else {
    invoker = zintra_ridizirad::lm_invoker::OpenAIChatCompletionsLMInvoker::create(
        {.model_name = "m", .api_key = zintra_core::SecretStr("sk-bench"), .base_url = server.url("/std")});
  }
  for (auto _ : state) {
    auto output = zintra_core::concurrency::syncify(invoker->invoke("Hi"));
    if (output.text() != "Hello.") state.SkipWithError("lost text");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_InvokeStandard(benchmark::State& state) { invoke_standard(state, false); }
BENCHMARK(BM_InvokeStandard)->Unit(benchmark::kMicrosecond);
void BM_DatasaurInvokeStandardJwe(benchmark::State& state) { invoke_standard(state, true); }
BENCHMARK(BM_DatasaurInvokeStandardJwe)->Unit(benchmark::kMicrosecond);
void BM_DatasaurJweToken(benchmark::State& state) {
  auto invoker = zintra_ridizirad::lm_invoker::DatasaurLMInvoker::create(
      {.base_url = "http://127.0.0.1:1/v1", .jwe_secret_or_config = zintra_core::SecretStr("bench secret")});
  for (auto _ : state) benchmark::DoNotOptimize(invoker->create_jwe_token());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatasaurJweToken)->Unit(benchmark::kMicrosecond);


// ---- A small standard invoke over a kept connection, beside the raw Beast loop ---------------

// The chat-completions invoker's persistent invoke of the fake's standard completion, on a server
// in a process of its own (the CPU column, the process's, is the client's alone).
child_fake::ChildFake* persistent_fake = nullptr;
const child_fake::ChildFake& persistent_server() { return *persistent_fake; }

void serve_persistent(FakeServer& server) {
  const Json reply = zintra_test_support::openai_fake::chat_completion("gpt-4o-mini");
  server.on("POST", "/pc/chat/completions", [reply](const zintra_test_support::RecordedRequest&) { return Reply::json(reply); });
}

std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker> chat_invoker(
    zintra_ridizirad::schema::ClientConfigPtr client_config) {
  zintra_ridizirad::lm_invoker::OpenAIChatCompletionsLMInvoker::Options options{
      .model_name = "gpt-4o-mini", .api_key = zintra_core::SecretStr("sk-bench"), .base_url = persistent_server().base_url() + "/pc"};
  if (client_config) options.common.client_config = std::move(client_config);
  return zintra_ridizirad::lm_invoker::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

// One ephemeral invoke first: its answer is what each call must give, its request what the raw loop sends.
std::string& chat_answer() {
  static std::string text = [] {
    zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::warning);
    return zintra_core::concurrency::syncify(chat_invoker(nullptr)->invoke("What is the capital of France?")).text();
  }();
  return text;
}

void BM_ChatInvokePersistent(benchmark::State& state) {
  const std::string expected = chat_answer();
  persistent_invoke_kit::persistent_invokes(state, chat_invoker, "What is the capital of France?", expected, persistent_server());
}
BENCHMARK(BM_ChatInvokePersistent)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_ChatRawBeastLoop(benchmark::State& state) {
  chat_answer();
  persistent_invoke_kit::raw_beast_loop(state, persistent_server(), persistent_invoke_kit::last_request(persistent_server()));
}
BENCHMARK(BM_ChatRawBeastLoop)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return child_fake::run_benchmarks(argc, argv, serve_persistent, persistent_fake); }
