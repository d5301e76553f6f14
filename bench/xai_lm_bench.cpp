// The xAI LM invoker's message formatting beside its raw floor, measured in the same run:
// formatting a 20-message history that holds a 5 MiB PDF, beside one memcpy of the PDF's bytes;
// the goal is within 2x (the bytes are copied once into the request, never base64-encoded here).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/build_config.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace {

namespace schema = zintra_ridizirad::schema;
using zintra_core::Json;
using zintra_ridizirad::lm_invoker::XAILMInvoker;

// The invoker with its formatting within reach of the benchmark.
class BenchInvoker final : public XAILMInvoker {
 public:
  using XAILMInvoker::XAILMInvoker;
  static std::shared_ptr<BenchInvoker> create(Options options) { return make<BenchInvoker>(std::move(options)); }
  Json format(const std::vector<schema::Message>& messages) const { return format_messages(messages); }
};

const std::string& pdf_bytes() {
  static const std::string bytes = [] {
    std::string b(5 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

const std::vector<schema::Message>& history() {
  static const std::vector<schema::Message> messages = [] {
    auto pdf = std::make_shared<schema::Attachment>();
    pdf->data = pdf_bytes();
    pdf->mime_type = "application/pdf";
    pdf->extension = "pdf";
    pdf->filename = "Annual report 2024.pdf";
    std::vector<schema::Message> out;
    out.push_back(schema::Message::user(std::vector<schema::MessageContent>{std::string("Summarise this."), pdf}));
    for (int i = 1; i < 20; ++i)
      out.push_back(i % 2 ? schema::Message::assistant("Turn " + std::to_string(i) + " of the summary, in a few lines.")
                          : schema::Message::user("And then, turn " + std::to_string(i) + "?"));
    return out;
  }();
  return messages;
}

// One copy of the bytes into a buffer of its own, as formatting must make one: the allocation
// (whose pages the first write faults in) and one memcpy.
void BM_MemcpyPdf5MiB(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint8_t> target(reinterpret_cast<const std::uint8_t*>(pdf_bytes().data()),
                                     reinterpret_cast<const std::uint8_t*>(pdf_bytes().data()) + pdf_bytes().size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pdf_bytes().size()));
}
BENCHMARK(BM_MemcpyPdf5MiB)->Unit(benchmark::kMillisecond);

void BM_FormatMessages20With5MiBPdf(benchmark::State& state) {
#if ZINTRA_HAVE_XAI
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  auto invoker = BenchInvoker::create(options);
  for (auto _ : state) {
    Json formatted = invoker->format(history());
    benchmark::DoNotOptimize(formatted);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pdf_bytes().size()));
#else
  state.SkipWithError("built without ZINTRA_WITH_XAI");
#endif
}
BENCHMARK(BM_FormatMessages20With5MiBPdf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
