// The cost of a provider error translated by InvokerErrorTranslator whose debug information is then
// read (the traceback's frames named, the mapping dumped): the first one in a fresh process, and
// the median of the next thousand, beside constructing the same typed error without a wrapped
// error (so without a traceback) and reading its debug information, in the same run.
//
// Run the binary alone (no filter, no repetitions): the first benchmark must be the process's first
// translation. Each benchmark times one iteration by hand: the first translation once, the others
// as the median of 1,000 calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zintra_core::Json;
namespace exceptions = zintra_ridizirad::exceptions;

constexpr int kRuns = 1000;
constexpr const char* kMessage =
    "Error code: 429 - {'error': {'message': 'Rate limit reached for gpt-4.1-mini.', 'type': 'requests', "
    "'code': 'rate_limit_exceeded'}}";

// What the OpenAI layer raises for a 429: the provider error shape the extractors read.
std::exception_ptr raw_rate_limit() {
  const Json body = {{"error", {{"message", "Rate limit reached for gpt-4.1-mini."}, {"type", "requests"},
                                {"code", "rate_limit_exceeded"}}}};
  try {
    throw zintra_core::ExternalError(
        "openai.RateLimitError", kMessage,
        Json{{"status_code", 429},
             {"body", body},
             {"code", "rate_limit_exceeded"},
             {"response", {{"status_code", 429}, {"headers", {{"retry-after", "2"}}}}}},
        {"openai.APIStatusError", "openai.APIError", "openai.OpenAIError"});
  } catch (...) {
    return std::current_exception();
  }
}

// Reads the debug information the way a log line or a verbose print does.
std::size_t read_debug_info(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::BaseError& e) {
    return e.debug_info().dump().size();
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

const exceptions::InvokerErrorTranslator* translator = nullptr;

struct Timing {
  double translation = 0;  // the typed error built, its stack captured
  double reading = 0;      // its debug information read and dumped, frames named
  std::size_t dumped = 0;  // bytes of the dump
};

Timing timed_translation(const std::exception_ptr& raw) {
  Timing timing;
  const auto start = Clock::now();
  const std::exception_ptr typed = (*translator)(raw);
  timing.translation = seconds_since(start);
  const auto read = Clock::now();
  timing.dumped = read_debug_info(typed);
  timing.reading = seconds_since(read);
  return timing;
}


// The process's first translation. The translator (built with an invoker, before any call) is
// made outside the timed part; its cost is a counter.
void BM_FirstTranslatedErrorWithDebugInfo(benchmark::State& state) {
  const auto made = Clock::now();
  static const exceptions::InvokerErrorTranslator instance(zintra_ridizirad::schema::ModelProvider::OPENAI,
                                                           "OpenAILMInvoker");
  translator = &instance;
  const double construction = seconds_since(made);
  const std::exception_ptr raw = raw_rate_limit();
  for (auto _ : state) {
    const Timing timing = timed_translation(raw);
    state.SetIterationTime(timing.translation + timing.reading);
    state.counters["translation_us"] = timing.translation * 1e6;
    state.counters["reading_us"] = timing.reading * 1e6;
  }
  state.counters["translator_construction_ms"] = construction * 1e3;
}

void BM_TranslatedErrorWithDebugInfo_MedianOfNext1000(benchmark::State& state) {
  if (!translator) {
    state.SkipWithError("run the whole binary: the first benchmark makes the translator");
    return;
  }
  const std::exception_ptr raw = raw_rate_limit();
  for (auto _ : state) {
    std::vector<double> runs, translations, readings;
    std::size_t dumped = 0;
    for (int i = 0; i < kRuns; ++i) {
      const Timing timing = timed_translation(raw);
      runs.push_back(timing.translation + timing.reading);
      translations.push_back(timing.translation);
      readings.push_back(timing.reading);
      dumped = timing.dumped;
    }
    state.SetIterationTime(median(std::move(runs)));
    state.counters["translation_us"] = median(std::move(translations)) * 1e6;
    state.counters["reading_us"] = median(std::move(readings)) * 1e6;
    state.counters["dump_bytes"] = static_cast<double>(dumped);
  }
}

// The baseline: the same typed error, constructed directly without a wrapped error, its debug
// information read.
void BM_BareConstructionWithDebugInfo_MedianOf1000(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      const auto start = Clock::now();
      exceptions::ProviderRateLimitError error({.message = kMessage, .class_name = "OpenAILMInvoker"});
      benchmark::DoNotOptimize(error.debug_info().dump().size());
      runs.push_back(seconds_since(start));
    }
    state.SetIterationTime(median(std::move(runs)));
  }
}

BENCHMARK(BM_FirstTranslatedErrorWithDebugInfo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslatedErrorWithDebugInfo_MedianOfNext1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareConstructionWithDebugInfo_MedianOf1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
