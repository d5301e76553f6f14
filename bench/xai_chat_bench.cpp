// The xAI chat request and stream costs, each beside protobuf's own work on the same data:
//  - building and serialising a 20-message request holding a 5 MiB PDF from the builders' JSON,
//    against a memcpy of the payload plus protobuf's serialisation of the same request already
//    built (goal: within 1.5x);
//  - accumulating 10,000 streamed chunks held in memory into the reply (goal: at least 1 M
//    chunks/s), beside protobuf's parsing of the same chunks alone and the whole road (parse,
//    conversion into ChatChunk, accumulation).
#include <benchmark/benchmark.h>

#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI && !defined(ZINTRA_BENCH_SHARED)
#include <cstring>
#include <string>
#include <vector>

#include "../src/zintra_clients/xai/client_internal.hpp"
#include "zintra_clients/xai/chat.hpp"

namespace {

namespace xai = zintra_clients::xai;
using zintra_core::Json;

constexpr std::size_t kPdfBytes = std::size_t(5) << 20;
constexpr int kChunks = 10000;

const Json& messages() {
  static const Json value = [] {
    Json m = Json::array({xai::chat::system("You answer questions about documents.")});
    m.push_back(xai::chat::user("Summarize this.", xai::chat::file({.data = std::string(kPdfBytes, '%'), .filename = "a.pdf",
                                                                     .mime_type = "application/pdf"})));
    for (int i = 0; m.size() < 20; ++i)
      m.push_back(i % 2 ? xai::chat::user("A follow-up question number " + std::to_string(i) + "?")
                        : xai::chat::assistant("An answer of a few sentences about the document, turn " + std::to_string(i) + "."));
    return m;
  }();
  return value;
}

void BM_RequestBuildSerialize(benchmark::State& state) {
  const auto& m = messages();
  for (auto _ : state) {
    xai_api::GetCompletionsRequest request;
    xai::build_chat_request(request, "grok-4", m, {});
    std::string wire;
    request.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPdfBytes));
}
BENCHMARK(BM_RequestBuildSerialize)->Unit(benchmark::kMillisecond);

void BM_RequestBaselineMemcpySerialize(benchmark::State& state) {
  xai_api::GetCompletionsRequest built;
  xai::build_chat_request(built, "grok-4", messages(), {});
  std::string source(kPdfBytes, '%');
  std::string copy(kPdfBytes, '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), source.data(), kPdfBytes);
    benchmark::DoNotOptimize(copy.data());
    std::string wire;
    built.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPdfBytes));
}
BENCHMARK(BM_RequestBaselineMemcpySerialize)->Unit(benchmark::kMillisecond);

// A stream's chunks on the wire: text deltas of a few bytes, usage on each, a tool call now and then.
const std::vector<std::string>& wire_chunks() {
  static const std::vector<std::string> value = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kChunks; ++i) {
      xai_api::GetChatCompletionChunk chunk;
      chunk.set_id("resp-1");
      auto* output = chunk.add_outputs();
      output->mutable_delta()->set_role(xai_api::ROLE_ASSISTANT);
      output->mutable_delta()->set_content(" tok");
      if (i % 100 == 99) {
        auto* call = output->mutable_delta()->add_tool_calls();
        call->set_id("call-" + std::to_string(i));
        call->mutable_function()->set_name("f");
        call->mutable_function()->set_arguments("{}");
      }
      chunk.mutable_usage()->set_completion_tokens(i);
      chunk.mutable_usage()->set_prompt_tokens(20);
      out.push_back(chunk.SerializeAsString());
    }
    return out;
  }();
  return value;
}

void BM_ChunksParseOnly(benchmark::State& state) {
  const auto& chunks = wire_chunks();
  for (auto _ : state) {
    for (const auto& bytes : chunks) {
      xai_api::GetChatCompletionChunk chunk;
      chunk.ParseFromString(bytes);
      benchmark::DoNotOptimize(chunk.outputs_size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_ChunksParseOnly)->Unit(benchmark::kMillisecond);

void BM_ChunksAccumulate(benchmark::State& state) {
  std::vector<xai::ChatChunk> chunks;
  for (const auto& bytes : wire_chunks()) {
    xai_api::GetChatCompletionChunk message;
    message.ParseFromString(bytes);
    chunks.push_back(xai::chunk_of(message));
  }
  for (auto _ : state) {
    xai::ChatResponse response;
    for (auto& chunk : chunks) xai::accumulate(response, chunk);
    benchmark::DoNotOptimize(response.outputs.data());
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_ChunksAccumulate)->Unit(benchmark::kMillisecond);

void BM_ChunksParseAccumulate(benchmark::State& state) {
  const auto& chunks = wire_chunks();
  for (auto _ : state) {
    xai::ChatResponse response;
    for (const auto& bytes : chunks) {
      xai_api::GetChatCompletionChunk message;
      message.ParseFromString(bytes);
      xai::ChatChunk chunk = xai::chunk_of(message);
      xai::accumulate(response, chunk);
      benchmark::DoNotOptimize(chunk.outputs.data());
    }
    benchmark::DoNotOptimize(response.outputs.data());
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_ChunksParseAccumulate)->Unit(benchmark::kMillisecond);

}  // namespace

#endif

BENCHMARK_MAIN();
