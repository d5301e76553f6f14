// SKILL.md front matter: a typical file, and a name built from nested aliases (10^40 items if
// printed whole), beside libyaml's bare event parse of the same texts as the raw baseline.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/frontmatter.hpp"

namespace {

using namespace zintra_ridizirad::lm_invoker::operations::skill_operations;

const std::string& typical_file() {
  static const std::string text =
      "---\nname: pdf-tools\ndescription: Extract text and tables from PDF files, fill forms, merge documents.\n"
      "license: Apache-2.0\nallowed-tools: [Read, Write, Bash]\nmetadata:\n  version: 1.2.0\n  updated: 2025-01-15\n"
      "---\n# PDF tools\n\nBody text.\n";
  return text;
}

const std::string& alias_bomb_file() {
  // Built once, on the first call, which falls inside the timed loop of whichever benchmark asks
  // first.
  static const std::string text = [] {
    std::string t = "---\nl0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each level lists the one before ten times, so l1 stands for 100 scalars and l2 for 1,000,
    // while the text grows by only one short line per level.
    for (int level = 1; level <= 40; ++level) {
      t += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
      for (int i = 0; i < 10; ++i) t += (i ? ", *l" : "*l") + std::to_string(level - 1);
      t += "]\n";
    }
    return t + "name: *l40\n---\n";
  }();
  return text;
}

// Parses every event of the front-matter content and drops it.
void parse_events(const std::string& file) {
  // Dereferenced without a check, so the file passed in must have front matter.
  const std::string_view content = *extract_frontmatter(file);
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // libyaml keeps this pointer rather than copying the text, so the bytes must outlive the parser.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  yaml_event_t event;
  for (bool done = false; !done;) {
    // A parse error ends the loop quietly, and the benchmark would then time only the part before
    // it.
    if (!yaml_parser_parse(&parser, &event)) break;
    // Read before the delete, which clears the event.
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
}

void BM_RawEvents_Typical(benchmark::State& state) {
  for (auto _ : state) parse_events(typical_file());
}
BENCHMARK(BM_RawEvents_Typical);

void BM_SkillName_Typical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(extract_skill_name(typical_file(), "AnthropicSkillOperations"));
}
BENCHMARK(BM_SkillName_Typical);

// An alias arrives as a single event and is not expanded, so the cost follows the length of the
// text.
void BM_RawEvents_AliasBomb(benchmark::State& state) {
  for (auto _ : state) parse_events(alias_bomb_file());
}
BENCHMARK(BM_RawEvents_AliasBomb);

void BM_SkillName_AliasBombRejected(benchmark::State& state) {
  // The time includes throwing and catching the exception.
  for (auto _ : state) {
    try {
      extract_skill_name(alias_bomb_file(), "AnthropicSkillOperations");
    } catch (const zintra_ridizirad::exceptions::SkillOperationError&) {
    }
  }
}
BENCHMARK(BM_SkillName_AliasBombRejected);

}  // namespace

BENCHMARK_MAIN();
