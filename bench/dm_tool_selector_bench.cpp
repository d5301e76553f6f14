// Building the request of one tool selection: 400 candidate tools with 2 KB input schemas and 50
// messages of 1 KB, turned into the state and the 400 relevance questions, beside
// pyfmt::json_dumps of the same catalog (the tools' and messages' JSON forms) in the same run.
// Goals: ≤ 3× the dump's time, and peak heap while building ≤ 3× the catalog's JSON size. The
// peak is the high-water mark of the bytes held through operator new (counted by
// heap_count_kit.hpp) above what was held before, reported as a counter beside the catalog's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "heap_count_kit.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/tool_selector/dm_tool_selector.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Tool;
namespace schema = zintra_ridizirad::schema;
namespace tool_selector = zintra_ridizirad::tool_selector;

// Opens the two builders; no invoker is called.
class OpenSelector : public tool_selector::DMToolSelector {
 public:
  using DMToolSelector::build_questions;
  using DMToolSelector::build_state;
  using DMToolSelector::DMToolSelector;
};

// About 2 KB of JSON: ten documented properties.
Json input_schema(int tool) {
  Json properties = Json::object();
  for (int i = 0; i < 10; ++i)
    properties["field_" + std::to_string(i)] = {
        {"type", i % 3 ? "string" : "integer"},
        {"description", "Parameter " + std::to_string(i) + " of tool " + std::to_string(tool) +
                            ": a sentence of documentation that says what the value means, its unit and its range, "
                            "as tool authors write them."}};
  return {{"type", "object"}, {"properties", properties}, {"required", {"field_0", "field_1"}}};
}

std::vector<Tool> catalog_tools() {
  std::vector<Tool> tools;
  tools.reserve(400);
  for (int i = 0; i < 400; ++i)
    tools.emplace_back("tool_" + std::to_string(i), "Tool number " + std::to_string(i) + " of the catalog.",
                       input_schema(i));
  return tools;
}

std::vector<schema::Message> catalog_messages() {
  std::vector<schema::Message> messages;
  for (int i = 0; i < 50; ++i) {
    std::string text(1024, static_cast<char>('a' + i % 26));
    messages.push_back(i % 2 ? schema::Message::assistant(schema::MessageContent(text))
                             : schema::Message::user(schema::MessageContent(text)));
  }
  return messages;
}

Json catalog_json(const std::vector<schema::Message>& messages, const std::vector<Tool>& tools) {
  Json catalog = {{"messages", Json::array()}, {"tools", Json::array()}};
  for (const auto& message : messages) catalog["messages"].push_back(message.to_json());
  for (const auto& tool : tools) catalog["tools"].push_back(tool.to_json());
  return catalog;
}

void BM_ToolSelectorBuildRequest(benchmark::State& state) {
  const auto tools = catalog_tools();
  const auto messages = catalog_messages();
  const auto catalog_size = static_cast<double>(zintra_core::pyfmt::json_dumps(catalog_json(messages, tools)).size());
  OpenSelector selector(nullptr);
  long long peak = 0;
  for (auto _ : state) {
    const auto before = bench_heap::reset_peak();
    {
      schema::DMContent request_state = selector.build_state(messages, tools);
      schema::DMQuestions questions = selector.build_questions(tools);
      benchmark::DoNotOptimize(request_state);
      benchmark::DoNotOptimize(questions);
    }
    peak = std::max(peak, bench_heap::peak.load() - before);
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["catalog_json_bytes"] = catalog_size;
  state.counters["peak_over_catalog"] = static_cast<double>(peak) / catalog_size;
}
BENCHMARK(BM_ToolSelectorBuildRequest)->Unit(benchmark::kMillisecond);

// Baseline: the catalog's JSON text.
void BM_ToolSelectorCatalogDump(benchmark::State& state) {
  const Json catalog = catalog_json(catalog_messages(), catalog_tools());
  for (auto _ : state) benchmark::DoNotOptimize(zintra_core::pyfmt::json_dumps(catalog));
}
BENCHMARK(BM_ToolSelectorCatalogDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
