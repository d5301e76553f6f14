// Framework overhead of BaseDMInvoker::invoke with a provider that answers at once (ten noul
// questions, a 1 KB text state, no-op tracer), beside awaiting the provider hook directly with a
// ready request record; and the attachment walk over a state of 100,000 leaves beside
// DMValue::to_json of the same state. Goals: invoke ≤ 20 µs above the raw call; the walk ≤ 2×
// to_json.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace {

namespace zc = zintra_core::concurrency;
using zintra_core::Task;
using zintra_ridizirad::dm_invoker::BaseDMInvoker;
using zintra_ridizirad::dm_invoker::DMInvokerClassInfo;
using zintra_ridizirad::dm_invoker::DMInvokerOptions;
namespace schema = zintra_ridizirad::schema;

// A provider that returns a fixed output without doing anything.
class InstantDMInvoker final : public BaseDMInvoker {
 public:
  InstantDMInvoker(Passkey key, schema::DMOutput output)
      : BaseDMInvoker(key, schema::ModelId{schema::ModelProvider::OPENAI, "dm-bench", std::nullopt}, DMInvokerOptions{}),
        output_(std::move(output)) {}
  static std::shared_ptr<InstantDMInvoker> create(schema::DMOutput output) {
    return make<InstantDMInvoker>(std::move(output));
  }
  static const DMInvokerClassInfo& info() {
    static const DMInvokerClassInfo record = [] {
      DMInvokerClassInfo r = base_class_info();
      r.class_name = "InstantDMInvoker";
      r.supported_state_attachments = {schema::AttachmentType::IMAGE};
      return r;
    }();
    return record;
  }
  const DMInvokerClassInfo& class_info() const override { return info(); }

  Task<schema::DMOutput> raw(schema::DMInput input) { return do_invoke(std::move(input)); }
  schema::DMInput prepare(schema::DMContent state, schema::DMQuestions questions) const {
    return prepare_dm_input(std::move(state), std::move(questions), std::nullopt, {});
  }
  void walk(const schema::DMValue& value) const { validate_content(value); }

 protected:
  Task<schema::DMOutput> do_invoke(schema::DMInput) override { co_return output_; }
  schema::DMAnswers process_answers(const zintra_core::Json&) const override { return {}; }

 private:
  schema::DMOutput output_;
};

schema::DMQuestions ten_questions() {
  schema::DMQuestions questions;
  for (int i = 0; i < 10; ++i)
    questions.emplace_back("q" + std::to_string(i),
                           schema::DMQuestion::noul("Is statement " + std::to_string(i) + " true of the state?"));
  return questions;
}

schema::DMOutput ten_answers() {
  schema::DMAnswers answers;
  for (int i = 0; i < 10; ++i) answers.emplace_back("q" + std::to_string(i), schema::NoulAnswer::create(0.5));
  return schema::DMOutput::create(std::move(answers));
}

const std::string kState(1024, 'x');

void BM_DMInvoke(benchmark::State& state) {
  auto invoker = InstantDMInvoker::create(ten_answers());
  const auto questions = ten_questions();
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker->invoke(kState, questions);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_DMInvoke);

// Baseline: the provider hook awaited directly with a copy of a request record built once (the
// hook's task owns its record).
void BM_DMInvokeRawProviderCall(benchmark::State& state) {
  auto invoker = InstantDMInvoker::create(ten_answers());
  const schema::DMInput input = invoker->prepare(kState, ten_questions());
  zc::syncify([&]() -> Task<void> {
    for (auto _ : state) {
      auto call = invoker->raw(input);
      benchmark::DoNotOptimize(co_await std::move(call));
    }
  }());
}
BENCHMARK(BM_DMInvokeRawProviderCall);

// 100,000 leaves: 1,000 mappings of 99 texts and numbers and one image attachment each.
schema::DMValue wide_state() {
  auto image = std::make_shared<schema::Attachment>();
  image->data = "\x89PNG";
  image->filename = "a.png";
  image->mime_type = "image/png";
  image->extension = "png";
  schema::DMValue::Sequence rows;
  rows.reserve(1000);
  for (int row = 0; row < 1000; ++row) {
    schema::DMValue::Mapping entries;
    entries.reserve(100);
    for (int i = 0; i < 99; ++i)
      entries.emplace_back("k" + std::to_string(i), i % 2 ? schema::DMValue("a short text") : schema::DMValue(i));
    entries.emplace_back("image", image);
    rows.emplace_back(std::move(entries));
  }
  return schema::DMValue(std::move(rows));
}

void BM_DMAttachmentWalk(benchmark::State& state) {
  auto invoker = InstantDMInvoker::create(ten_answers());
  const schema::DMValue value = wide_state();
  for (auto _ : state) invoker->walk(value);
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_DMAttachmentWalk)->Unit(benchmark::kMillisecond);

// Baseline: the JSON form of the same state.
void BM_DMValueToJson(benchmark::State& state) {
  const schema::DMValue value = wide_state();
  for (auto _ : state) benchmark::DoNotOptimize(value.to_json());
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_DMValueToJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
