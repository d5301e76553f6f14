// What LMRequestProcessor::process adds to a request: the named options bound, the component
// name added to the span attributes, the prompt formatted, the invoker awaited, the result
// logged (log level warning, as in production). The baseline in the same run formats the same
// prompt and invokes the same provider by hand; the difference is the processor's own overhead.
#include <benchmark/benchmark.h>

#include <memory>

#include "instant_lm_invoker.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_bench::InstantLMInvoker;
using zintra_core::Json;
using zintra_core::Task;
using zintra_ridizirad::prompt_builder::PromptBuilder;
using zintra_ridizirad::request_processor::FallbackLMRequestProcessor;
using zintra_ridizirad::request_processor::LMRequestProcessor;

std::shared_ptr<PromptBuilder> bench_prompt() {
  return std::make_shared<PromptBuilder>("You are {role}.", "Answer briefly: {query}");
}

const Json& bench_variables() {
  static const Json variables{{"role", "a tutor"}, {"query", "What is two plus two?"}};
  return variables;
}

// A bound processor's request: named options, component name, formatting, invocation.
void BM_ProcessRequest(benchmark::State& state) {
  zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning);
  auto processor =
      std::make_shared<LMRequestProcessor>(bench_prompt(), InstantLMInvoker::create())->with_trace_component_name("Bench");
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto request = processor->process({{"role", "a tutor"}, {"query", "What is two plus two?"}});
      benchmark::DoNotOptimize(co_await std::move(request));
    }
  }());
}
BENCHMARK(BM_ProcessRequest);

// The same through a fallback processor whose primary answers (no fallback runs).
void BM_ProcessRequestWithFallback(benchmark::State& state) {
  zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning);
  auto backup = std::make_shared<LMRequestProcessor>(bench_prompt(), InstantLMInvoker::create());
  auto processor = std::make_shared<FallbackLMRequestProcessor>(bench_prompt(), InstantLMInvoker::create(),
                                                                FallbackLMRequestProcessor::FallbackList{backup})
                       ->with_trace_component_name("Bench");
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto request = processor->process({{"role", "a tutor"}, {"query", "What is two plus two?"}});
      benchmark::DoNotOptimize(co_await std::move(request));
    }
  }());
}
BENCHMARK(BM_ProcessRequestWithFallback);

// Baseline: the same prompt formatted and the same provider invoked by hand.
void BM_FormatAndInvokeByHand(benchmark::State& state) {
  zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning);
  auto prompt = bench_prompt();
  auto invoker = InstantLMInvoker::create();
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker->invoke(prompt->format(bench_variables()), {.max_calls = 5});
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_FormatAndInvokeByHand);

}  // namespace

BENCHMARK_MAIN();
