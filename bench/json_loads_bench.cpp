// The JSON readers beside nlohmann's parser on the same text, in the same run: a tool-call
// argument document (~1 KiB) and a chat-completions reply body (~64 KiB).
#include <benchmark/benchmark.h>

#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_repair.hpp"

namespace {

using zintra_core::Json;

// The 600 x's in notes make up over half the text; the other fields add nesting, negative and
// fractional numbers, and non-ASCII strings.
std::string arguments_text() {
  Json args = {{"query", "weather in Jakarta next week, metric units, with hourly détail"},
               {"days", 7},
               {"threshold", 0.75},
               {"include", {"temperature", "humidity", "wind", "precipitation"}},
               {"location", {{"lat", -6.2088}, {"lon", 106.8456}, {"name", "Jakarta \u00e9\u4e2d"}}},
               {"notes", std::string(600, 'x')}};
  return args.dump();
}

std::string reply_text() {
  Json choices = Json::array();
  // 60 choices of 900 plain characters give 54,000; the keys and the other values add the rest.
  for (int i = 0; i < 60; ++i) {
    // The line break and quotes come out of dump() as escapes, so a reader must leave its plain
    // run near the end of each content string.
    choices.push_back({{"index", i},
                       {"message", {{"role", "assistant"}, {"content", std::string(900, 'a') + "\n\"quoted\"\u00e9"}}},
                       {"finish_reason", "stop"},
                       {"logprobs", nullptr}});
  }
  return Json{{"id", "chatcmpl-123"}, {"object", "chat.completion"}, {"created", 1700000000},
              {"choices", choices}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3400}}}}
      .dump();
}

// Reader 0 is the nlohmann baseline, 1 is json_loads, and any other value takes json_repair_loads.
// The caller builds the text before the loop, so that cost is not timed.
void run(benchmark::State& state, const std::string& text, int reader) {
  for (auto _ : state) {
    // The value is released at the end of each pass, so the times include freeing the tree as well
    // as building it.
    Json value = reader == 0   ? Json::parse(text)
                 : reader == 1 ? zintra_core::text::json_loads(text)
                               : zintra_core::text::json_repair_loads(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Arguments_NlohmannParse(benchmark::State& s) { run(s, arguments_text(), 0); }
void BM_Arguments_JsonLoads(benchmark::State& s) { run(s, arguments_text(), 1); }
void BM_Arguments_JsonRepairLoads(benchmark::State& s) { run(s, arguments_text(), 2); }
void BM_Reply_NlohmannParse(benchmark::State& s) { run(s, reply_text(), 0); }
void BM_Reply_JsonLoads(benchmark::State& s) { run(s, reply_text(), 1); }

// Broken model text: the strict attempt fails, then the repair reads it.
void BM_Repair_TruncatedFencedObject(benchmark::State& state) {
  // Byte 700 falls inside the x's of notes, so no multi-byte character is split, and the string,
  // the object and the fence all stay unclosed. With the 8-byte fence line the input is 708 bytes.
  const std::string text = "```json\n" + arguments_text().substr(0, 700);
  for (auto _ : state) benchmark::DoNotOptimize(zintra_core::text::json_repair_loads(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Arguments_NlohmannParse);
BENCHMARK(BM_Arguments_JsonLoads);
BENCHMARK(BM_Arguments_JsonRepairLoads);
BENCHMARK(BM_Reply_NlohmannParse);
BENCHMARK(BM_Reply_JsonLoads);
BENCHMARK(BM_Repair_TruncatedFencedObject);

}  // namespace

// This defines main(), which must sit outside the unnamed namespace for the program to link.
BENCHMARK_MAIN();
