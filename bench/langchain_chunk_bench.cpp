// Adding up streamed LangChain message chunks: 10,000 and 20,000 chunks of twenty bytes of text,
// summed in place with +=. Beside it, in the same run, the raw baseline: std::string::append of the
// same pieces. The 20,000 run must take at most 2.2 times the 10,000 run (the sum is linear in the
// chunks: no message is rebuilt per chunk), and a chunk at most 0.5 µs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zintra_ridizirad/langchain_core/messages.hpp"

namespace {

using zintra_ridizirad::langchain_core::AIMessageChunk;

std::string piece_text(int i) {
  std::string text = "twenty bytes, no. ";
  text += static_cast<char>('a' + i % 26);
  text += ' ';
  return text;  // 20 bytes
}

std::vector<AIMessageChunk> make_chunks(int count) {
  std::vector<AIMessageChunk> chunks;
  chunks.reserve(count);
  for (int i = 0; i < count; ++i) chunks.emplace_back(piece_text(i));
  return chunks;
}

void BM_AccumulateChunks(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AIMessageChunk> chunks = make_chunks(count);
    AIMessageChunk sum;
    state.ResumeTiming();
    for (auto& chunk : chunks) sum += std::move(chunk);
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    chunks.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AccumulateChunks)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The raw baseline: the same pieces appended to one string.
void BM_StringAppendBaseline(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> pieces;
  for (int i = 0; i < count; ++i) pieces.push_back(piece_text(i));
  for (auto _ : state) {
    std::string sum;
    for (const auto& piece : pieces) sum.append(piece);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_StringAppendBaseline)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
