// OpenAIDMInvoker's local work beside raw baselines measured in the same run:
// - formatting a mapping state with 1 MB of text values and 20 images of 500 KB, beside
//   base64-encoding the image bytes plus json_dumps (indent 2) of the same mapping with
//   placeholders in place of the images. Goal: ≤ 2× the baseline's CPU.
// - reading a 400-answer reply (the API's maximum) into answers, beside json_loads of the same
//   body. Goal: ≤ 3× json_loads (the reading includes its own json_loads).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace {

using zintra_core::Json;
using zintra_ridizirad::dm_invoker::OpenAIDMInvoker;
namespace schema = zintra_ridizirad::schema;
using M = schema::DMValue::Mapping;

// The using-declarations stand in the public section, so the benchmarks can call these two steps
// directly on local data instead of going through a whole invoke.
class Probe : public OpenAIDMInvoker {
 public:
  using OpenAIDMInvoker::OpenAIDMInvoker;
  // Makes a Probe rather than a plain OpenAIDMInvoker, since the two members are made public only
  // through the derived type.
  static std::shared_ptr<Probe> create() {
    return make<Probe>(Options{.model_name = "gpt-6-luna", .api_key = zintra_core::SecretStr("sk-bench")});
  }
  using OpenAIDMInvoker::format_state;
  using OpenAIDMInvoker::process_output;
};

// 20 images of 512,000 bytes make 10,240,000 raw bytes. Base64 writes 4 characters for each 3
// bytes, rounded up, so one image becomes 682,668 characters and all of them 13,653,360, far more
// than the 1,024,000 bytes of text values.
constexpr int kImages = 20;
constexpr std::size_t kImageBytes = 500 * 1024;
constexpr int kValues = 1000;
constexpr std::size_t kValueBytes = 1024;

// Builds both sides' input in one pass: state for the invoker, placeholders and images for the
// baseline. The two must keep the same keys and values, or the ratio between the benchmarks
// compares different work.
struct StateFixture {
  schema::DMValue state;
  Json placeholders = Json::object();
  std::vector<std::shared_ptr<schema::Attachment>> images;
  StateFixture() {
    M mapping;
    for (int i = 0; i < kValues; ++i) {
      // One repeated lowercase letter per value, v0 all "a" and v26 "a" again. Such text needs no
      // JSON escapes, so dumping it is close to plain copying.
      std::string value(kValueBytes, static_cast<char>('a' + i % 26));
      // Copied here before the next line moves it away. In the other order the baseline would be
      // given a moved-from string.
      placeholders["v" + std::to_string(i)] = value;
      mapping.emplace_back("v" + std::to_string(i), std::move(value));
    }
    for (int i = 0; i < kImages; ++i) {
      auto image = std::make_shared<schema::Attachment>();
      image->data.assign(kImageBytes, static_cast<char>(i));
      image->filename = "img" + std::to_string(i) + ".png";
      image->mime_type = "image/png";
      images.push_back(image);
      // Keys and file names count from 0 but the placeholder counts from 1: the first image gives
      // "<image #1: img0.png>" under "img0".
      placeholders["img" + std::to_string(i)] = "<image #" + std::to_string(i + 1) + ": " + image->filename + ">";
      mapping.emplace_back("img" + std::to_string(i), image);
    }
    state = schema::DMValue(std::move(mapping));
  }
};

// Built on the first call and then shared by both formatting benchmarks. Each calls it before its
// loop, so the building is not timed, and the const reference keeps one from changing the other's
// input.
const StateFixture& state_fixture() {
  static const StateFixture fixture;
  return fixture;
}

void BM_FormatMappingState(benchmark::State& st) {
  const auto& fixture = state_fixture();
  auto invoker = Probe::create();
  for (auto _ : st) benchmark::DoNotOptimize(invoker->format_state(fixture.state));
}
BENCHMARK(BM_FormatMappingState)->Unit(benchmark::kMillisecond);

void BM_RawBase64AndIndentedDumps(benchmark::State& st) {
  const auto& fixture = state_fixture();
  for (auto _ : st) {
    // The images are encoded one by one and the mapping is dumped separately, so the baseline
    // never joins the encoded images and the text into one result.
    for (const auto& image : fixture.images) benchmark::DoNotOptimize(zintra_core::text::base64_encode(image->data));
    benchmark::DoNotOptimize(zintra_core::pyfmt::json_dumps(fixture.placeholders, {.indent = 2, .ensure_ascii = false}));
  }
}
BENCHMARK(BM_RawBase64AndIndentedDumps)->Unit(benchmark::kMillisecond);

// Cycles through three kinds of answer by i % 3: 134 predicates, 133 choices and 133 scores, named
// q0 to q399 without repeats. In choices and scores the confidence equals the probability of the
// chosen value, and the probabilities add up to 1.
std::string reply_400() {
  Json answers = Json::array();
  for (int i = 0; i < 400; ++i) {
    const std::string name = "q" + std::to_string(i);
    switch (i % 3) {
      case 0:
        answers.push_back({{"type", "predicate"}, {"name", name}, {"probability", 0.75}});
        break;
      case 1:
        answers.push_back({{"type", "choice"}, {"name", name}, {"choice", "a"}, {"confidence", 0.7},
                           {"probabilities", {{{"value", "a"}, {"probability", 0.7}}, {{"value", "b"}, {"probability", 0.3}}}}});
        break;
      default:
        answers.push_back({{"type", "score"}, {"name", name}, {"score", 2}, {"confidence", 0.6},
                           {"probabilities", {{{"label", "Low"}, {"probability", 0.4}, {"value", 1}},
                                              {{"label", "High"}, {"probability", 0.6}, {"value", 2}}}}});
    }
  }
  return Json{{"answers", answers},
              {"model", "gpt-6-luna"},
              {"usage", {{"input_tokens", 1000}, {"input_tokens_details", {{"cache_write_tokens", 0}, {"cached_tokens", 0}}},
                         {"output_tokens", 800}, {"output_tokens_details", {{"reasoning_tokens", 0}}}, {"total_tokens", 1800}}}}
      .dump();
}

// The body is parsed anew inside the loop, so process_output gets a fresh tree each time. Taking
// BM_RawJsonLoads400's time away leaves the reading's own share: a total of 3 times json_loads
// means about 2 times spent after parsing.
void BM_ReadAnswers400(benchmark::State& st) {
  const std::string body = reply_400();
  auto invoker = Probe::create();
  for (auto _ : st) benchmark::DoNotOptimize(invoker->process_output(zintra_core::text::json_loads(body)));
}
BENCHMARK(BM_ReadAnswers400)->Unit(benchmark::kMicrosecond);

// Calls the same reply_400, which has no varying input, so both benchmarks parse identical bytes.
void BM_RawJsonLoads400(benchmark::State& st) {
  const std::string body = reply_400();
  for (auto _ : st) benchmark::DoNotOptimize(zintra_core::text::json_loads(body));
}
BENCHMARK(BM_RawJsonLoads400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
