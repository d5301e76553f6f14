// Inlining the references of a tool's input schema: 200 properties, 50 of them references to 10
// definitions, beside one copy of the expanded result (the raw baseline) in the same run. Goal: at
// most 50 µs for the inlining.
//
// The schema is what a generated tool schema of that size looks like: plain properties with a type
// and a description, definitions of a small object with three properties (one enum, one array).
// It holds 736 values; the expanded result 1,536, every one of them a heap allocation in
// `Json`, so the copy (and its release, in both loops) is the floor of any inliner.
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/utils/json_refs.hpp"

namespace {

using zintra_core::Json;

Json schema_with_references() {
  Json defs = Json::object();
  for (int d = 0; d < 10; ++d)
    defs["Def" + std::to_string(d)] = {
        {"type", "object"},
        {"description", "Definition " + std::to_string(d) + "."},
        {"properties",
         {{"name", {{"type", "string"}}},
          {"kind", {{"type", "string"}, {"enum", {"a", "b", "c"}}}},
          {"values", {{"type", "array"}, {"items", {{"type", "number"}}}}}}},
        {"required", {"name"}}};
  Json properties = Json::object();
  for (int p = 0; p < 200; ++p) {
    const std::string name = "p" + std::to_string(p);
    if (p % 4 == 0)
      properties[name] = {{"$ref", "#/$defs/Def" + std::to_string(p / 4 % 10)}};
    else
      properties[name] = {{"type", "string"}, {"description", "Property " + std::to_string(p) + "."}};
  }
  return {{"type", "object"}, {"properties", properties}, {"required", {"p0"}}, {"$defs", defs}};
}

void BM_InlineJsonRefs(benchmark::State& state) {
  const Json schema = schema_with_references();
  for (auto _ : state) {
    Json out = zintra_ridizirad::utils::inline_json_refs(schema);
    benchmark::DoNotOptimize(out);
  }
}

void BM_InlineJsonRefs_CopyOfResult(benchmark::State& state) {
  const Json expanded = zintra_ridizirad::utils::inline_json_refs(schema_with_references());
  for (auto _ : state) {
    Json out = expanded;
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_InlineJsonRefs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InlineJsonRefs_CopyOfResult)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
