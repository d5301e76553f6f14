// Catalog loading, each beside a raw baseline measured in the same run:
// - read_csv_records on 10,000 rows by 8 columns (~2.4 MB) beside a bare memchr line scan of the
//   same buffer (tests/data/catalog_csv/generate.py --bench times pandas on the same rows);
// - one record of 10,000 and of 100,000 columns (a header and one data row), beside a memchr scan
//   for the commas of the same text: record building stays linear in the columns;
// - an LM invoker catalog of 1,000 records beside 1,000 direct build_lm_invoker calls with the
//   same arguments.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/catalog/csv.hpp"
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace {

using zintra_ridizirad::catalog::Mapping;
using zintra_ridizirad::catalog::Record;

// The rows generate.py's bench_row writes.
std::string bench_csv() {
  std::string text =
      "name,model_id,credentials,config,system_template,user_template,prompt_builder_kwargs,prompt_builder_name\n";
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    text += "inv" + n + ",openai/gpt-" + std::to_string(i % 5) + ",env:KEY_" + std::to_string(i % 3) +
            ",\"{\"\"retry_config\"\": {\"\"max_retries\"\": " + std::to_string(i % 4) +
            "}, \"\"thinking\"\": {\"\"enabled\"\": true}}\",You are assistant number " + n +
            " answering questions about topic " + std::to_string(i % 17) + ".,\"Question: {question} (row " + n +
            ", please answer briefly, with care)\",{},\n";
  }
  return text;
}

void BM_Csv_MemchrLineScan(benchmark::State& state) {
  const std::string text = bench_csv();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
      ++lines;
      ++p;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Csv_ReadCsvRecords(benchmark::State& state) {
  const std::string text = bench_csv();
  for (auto _ : state) {
    auto records = zintra_ridizirad::catalog::parse_csv_records(text);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

Record invoker_record(int i) {
  return Record{{"name", "inv" + std::to_string(i)},
                {"model_id", "openai/gpt-4.1-mini"},
                {"credentials", "raw:sk-bench-key"},
                {"config", Mapping{{"default_hyperparameters", Mapping{{"temperature", 0.2}}}}}};
}

void BM_Invokers_DirectBuild(benchmark::State& state) {
  const zintra_core::Kwargs config = [] {
    zintra_core::Kwargs kwargs;
    kwargs.set("default_hyperparameters", {{"temperature", 0.2}});
    return kwargs;
  }();
  for (auto _ : state) {
    std::vector<std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker>> invokers;
    invokers.reserve(1000);
    for (int i = 0; i < 1000; ++i)
      invokers.push_back(zintra_ridizirad::lm_invoker::build_lm_invoker("openai/gpt-4.1-mini", "sk-bench-key", config));
    benchmark::DoNotOptimize(invokers);
  }
}

void BM_Invokers_CatalogFromRecords(benchmark::State& state) {
  std::vector<Record> records;
  for (int i = 0; i < 1000; ++i) records.push_back(invoker_record(i));
  for (auto _ : state) {
    auto catalog = zintra_ridizirad::catalog::LMInvokerCatalog::from_records(records);
    benchmark::DoNotOptimize(catalog);
  }
}

// A header of `columns` names and one row of as many integers.
std::string wide_csv(std::int64_t columns) {
  std::string header, row;
  for (std::int64_t i = 0; i < columns; ++i) {
    header += (i ? ",c" : "c") + std::to_string(i);
    row += (i ? "," : "") + std::to_string(i);
  }
  return header + "\n" + row + "\n";
}

void BM_WideCsv_MemchrCommaScan(benchmark::State& state) {
  const std::string text = wide_csv(state.range(0));
  for (auto _ : state) {
    std::size_t commas = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p))))) {
      ++commas;
      ++p;
    }
    benchmark::DoNotOptimize(commas);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WideCsv_ReadCsvRecords(benchmark::State& state) {
  const std::string text = wide_csv(state.range(0));
  for (auto _ : state) {
    auto records = zintra_ridizirad::catalog::parse_csv_records(text);
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Csv_MemchrLineScan);
BENCHMARK(BM_Csv_ReadCsvRecords);
BENCHMARK(BM_WideCsv_MemchrCommaScan)->Arg(10000)->Arg(100000);
BENCHMARK(BM_WideCsv_ReadCsvRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Invokers_DirectBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Invokers_CatalogFromRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
