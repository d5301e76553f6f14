// Framework overhead of BaseLMInvoker::invoke with a provider that answers at once (ten-message
// input, no transformers, no-op tracer), beside the raw provider call; and one streamed event
// through the output transformer chain to a no-op emitter, beside a bare emit of a ready event.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "instant_lm_invoker.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_bench::InstantLMInvoker;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_ridizirad::output_transformer::OutputTransformerChain;
using zintra_ridizirad::schema::Message;
using zintra_ridizirad::schema::MessageContent;

std::vector<Message> ten_messages() {
  std::vector<Message> messages;
  messages.push_back(Message::system(MessageContent("You are brief.")));
  for (int i = 0; i < 9; ++i)
    messages.push_back(i % 2 ? Message::assistant(MessageContent("An answer of a few words."))
                             : Message::user(MessageContent("A question of a few words?")));
  return messages;
}

void BM_Invoke(benchmark::State& state) {
  auto invoker = InstantLMInvoker::create();
  const auto messages = ten_messages();
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker->invoke(messages);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_Invoke);

// The same without the per-attempt timeout, to show what the timer costs.
void BM_InvokeWithoutTimeout(benchmark::State& state) {
  zintra_core::RetryConfig no_timeout;
  auto invoker = InstantLMInvoker::create(no_timeout);
  const auto messages = ten_messages();
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker->invoke(messages);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_InvokeWithoutTimeout);

// Baseline: format the same messages and await the provider hook directly.
void BM_InvokeRawProviderCall(benchmark::State& state) {
  auto invoker = InstantLMInvoker::create();
  const auto messages = ten_messages();
  const Kwargs config;
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker->raw(invoker->format(messages), config);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_InvokeRawProviderCall);

std::shared_ptr<zintra_core::EventEmitter> noop_emitter() {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  emitter->add_handler([](const zintra_core::Event&) -> Task<void> { co_return; });
  return emitter;
}

// One provider event: built, passed through the (empty) chain, delivered.
void BM_StreamEventThroughChain(benchmark::State& state) {
  auto chain = OutputTransformerChain::from_configs({}, noop_emitter());
  const std::string id = "text-0";
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto emitting = chain.emit(zintra_ridizirad::schema::ResponseEvent::content(id, "tok"));
      co_await std::move(emitting);
    }
  }());
}
BENCHMARK(BM_StreamEventThroughChain);

// Baseline: the emitter's own emit of one ready event.
void BM_StreamEventRawEmit(benchmark::State& state) {
  auto emitter = noop_emitter();
  const auto event = zintra_ridizirad::schema::ResponseEvent::content("text-0", "tok");
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto emitting = emitter->emit(event);
      co_await std::move(emitting);
    }
  }());
}
BENCHMARK(BM_StreamEventRawEmit);

}  // namespace

BENCHMARK_MAIN();
