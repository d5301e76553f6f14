// Rendering a typical chat template (a system message, ten turns, one tool definition) in the
// chat-template environment. bench/jinja_bench.sh runs this beside Python's Jinja2 on the same
// template and inputs (tests/data/jinja/bench_chat.json) and prints both times.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"
#include "support/test_data.hpp"

namespace {

namespace te = zintra_ridizirad::template_engine;

zintra_core::Json load_case() {
  std::ifstream in(zintra_test_support::test_data_path("jinja/bench_chat.json"));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return zintra_core::Json::parse(buffer.str());
}

// The whole call as a caller makes it: variables converted from JSON, then rendered.
void BM_ChatTemplateRender(benchmark::State& state) {
  const zintra_core::Json data = load_case();
  te::Environment env = te::chat_template_environment();
  te::Template tmpl = env.from_string(data["template"].get<std::string>());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tmpl.render(data["variables"]);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChatTemplateRender);

// Rendering alone, with the variables already in the engine's values (as the chat-template
// formatter builds them).
void BM_ChatTemplateRenderValues(benchmark::State& state) {
  const zintra_core::Json data = load_case();
  te::Environment env = te::chat_template_environment();
  te::Template tmpl = env.from_string(data["template"].get<std::string>());
  std::vector<std::pair<std::string, te::Value>> context;
  for (const auto& [k, v] : data["variables"].items()) context.emplace_back(k, te::Value::from_json(v));
  for (auto _ : state) benchmark::DoNotOptimize(tmpl.render(context));
}
BENCHMARK(BM_ChatTemplateRenderValues);

void BM_ChatTemplateCompile(benchmark::State& state) {
  const zintra_core::Json data = load_case();
  te::Environment env = te::chat_template_environment();
  const std::string source = data["template"];
  for (auto _ : state) benchmark::DoNotOptimize(env.from_string(source));
}
BENCHMARK(BM_ChatTemplateCompile);

}  // namespace

BENCHMARK_MAIN();
