// OpenAI batches at 1,000 and 10,000 requests: building the input file (input processing,
// formatting, json.dumps of every line) and retrieving the results from the loopback fake
// (download, line split, json.loads, one LMOutput per line), each beside its raw baseline in the
// same run (json.dumps of the same line objects already built; json.loads of the same lines).
// Linear means a flat time per request across sizes (the BigO fit) and a flat heap per request.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"

namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::OpenAILMInvoker;
using zintra_ridizirad::lm_invoker::operations::batch_operations::BatchRequests;
using zintra_ridizirad::lm_invoker::operations::batch_operations::OpenAIBatchOperations;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::openai_fake;

// Both requests_of and output_file take their ids from here, so request n and result line n carry
// the same id. Counting from 0 keeps ids distinct within a run: 1,000 requests run from
// "request-0" to "request-999".
std::string request_id(std::int64_t n) { return "request-" + std::to_string(n); }

// The number goes into the text as well as the id, so no two requests are equal. Lines therefore
// grow slightly with the digits of n, which makes bytes per request not quite constant between the
// two sizes.
BatchRequests requests_of(std::int64_t count) {
  BatchRequests requests;
  requests.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n)
    requests.emplace_back(request_id(n), zintra_ridizirad::schema::LMInput("Summarize item " + std::to_string(n) + " in one line."));
  return requests;
}

std::shared_ptr<OpenAILMInvoker> invoker_for(const std::string& base_url) {
  OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1-mini";
  options.api_key = zintra_core::SecretStr("sk-bench");
  options.base_url = base_url;
  return OpenAILMInvoker::create(std::move(options));
}

// Bytes in allocated malloc blocks, as glibc counts them for the process. Blocks that malloc takes
// straight from mmap are counted in another field and do not show here.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The invoker and the requests are made before the loop, so the timed part is build_input_file and
// the release of its text.
void BM_BatchInputFile(benchmark::State& state) {
  auto invoker = invoker_for("http://127.0.0.1:9/v1");
  OpenAIBatchOperations batch(*invoker);
  const BatchRequests requests = requests_of(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = batch.build_input_file(requests, std::nullopt);
    // Overwritten on each pass, so the counter shows the size of one file, not a sum over
    // iterations.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Gives the oN fit its N. The fit needs a different N from each Arg, here 1,000 and 10,000.
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.range(0) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BatchInputFile)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Baseline: json.dumps of the same line objects, already built, joined by "\n".
void BM_RawDumpsOfTheSameLines(benchmark::State& state) {
  auto invoker = invoker_for("http://127.0.0.1:9/v1");
  OpenAIBatchOperations batch(*invoker);
  const std::string text = batch.build_input_file(requests_of(state.range(0)), std::nullopt);
  std::vector<Json> lines;
  // Splits without copying the text: for "a\nb" the first pass takes "a" and leaves "b", the
  // second finds no newline, takes the rest and empties the view, which ends the loop.
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(Json::parse(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (auto _ : state) {
    std::string out;
    for (const Json& line : lines) {
      // The separator goes before each line but the first, so three lines get two newlines and
      // none trails. The test works because a dumped line is never empty.
      if (!out.empty()) out += '\n';
      out += zintra_core::pyfmt::json_dumps(line);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_RawDumpsOfTheSameLines)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Ends every line with a newline, the last included. A reader splitting on newlines is then left
// with an empty rest, not with one more line.
std::string output_file(std::int64_t count) {
  std::string content;
  for (std::int64_t n = 0; n < count; ++n)
    content += fake::batch_result_line(request_id(n), fake::batch_response_body("Answer " + std::to_string(n) + ".")).dump() + "\n";
  return content;
}

// The two routes and the argument of retrieve must agree: "b-bench" names the batch object, whose
// output_file_id "file-bench" names the content route. Changing one id alone breaks the chain.
void BM_BatchRetrieveFromLoopback(benchmark::State& state) {
  const std::string content = output_file(state.range(0));
  FakeServer server;
  server.on("GET", "/v1/files/file-bench/content", {Reply::text(content, 200, "application/octet-stream")});
  server.on("GET", "/v1/batches/b-bench", {Reply::json(fake::batch_object({.id = "b-bench", .output_file_id = "file-bench"}))});
  auto invoker = invoker_for(server.base_url() + "/v1");
  OpenAIBatchOperations batch(*invoker);
  double heap_per_request = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto results = syncify(batch.retrieve("b-bench"));
    // Read while results is still alive, so the growth includes what the results hold. If the heap
    // grew by 20,000,000 bytes over 10,000 requests, this gives 2,000. The last iteration's figure
    // is the one reported.
    heap_per_request = static_cast<double>(heap_in_use() - before) / static_cast<double>(state.range(0));
    // Without this check a retrieve that dropped lines would pass for a faster one.
    if (results.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("missing results");
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.range(0) * state.iterations());
  // Counts the results file alone, not the batch object or the HTTP heads.
  state.SetBytesProcessed(static_cast<std::int64_t>(content.size()) * state.iterations());
  state.counters["heap_per_request"] = heap_per_request;
}
BENCHMARK(BM_BatchRetrieveFromLoopback)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Baseline: json.loads of every line of the same file, in memory.
void BM_RawLoadsOfTheSameLines(benchmark::State& state) {
  const std::string content = output_file(state.range(0));
  for (auto _ : state) {
    // The trees are all kept until the iteration ends, as retrieve returns all its results
    // together, so allocating and freeing them is part of the time.
    std::vector<Json> lines;
    for (std::string_view rest = content; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      // Position 0 means a blank line, which is skipped. A last line without a newline gives npos,
      // which is not 0, so it is still parsed.
      if (end != 0) lines.push_back(zintra_core::text::json_loads(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.range(0) * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(content.size()) * state.iterations());
}
BENCHMARK(BM_RawLoadsOfTheSameLines)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
