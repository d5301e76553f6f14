/*
 * Checks which capture policy is in force for one domain: the innermost open scope's, else the
 * process-wide one, else the built-in default. The tests share a single accessor pair, so a
 * process-wide policy set by one test must be cleared again before the next runs. Scopes come from
 * get.override or capture_content and last as long as the variable that holds them.
 */
#include <gtest/gtest.h>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/observability/content_capture.hpp"
#include "zintra_core/types/record.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
using namespace zintra_core::observability;
using zintra_core::concurrency::parallel_gather;
using zintra_core::concurrency::sleep;
using zintra_core::concurrency::syncify;

// A domain's policy as the tracing code declares it: the base plus its own flags.
struct TracePolicy : ContentCaptureConfig {
  bool input_messages = false;

  // A field missing from the JSON takes its default here, not the value of an enclosing scope.
  static TracePolicy from_json(const Json& data) {
    zintra_core::RecordReader r(data, "TracePolicy");
    TracePolicy p;
    p.input_messages = r.optional<bool>("input_messages", false);
    p.max_attribute_bytes = r.optional<std::int64_t>("max_attribute_bytes", DEFAULT_MAX_ATTRIBUTE_BYTES);
    r.finish();
    return p;
  }
};

TracePolicy policy(bool input, std::int64_t bytes = DEFAULT_MAX_ATTRIBUTE_BYTES) {
  TracePolicy p;
  p.input_messages = input;
  p.max_attribute_bytes = bytes;
  return p;
}

const auto& accessors() {
  // Built on the first call and kept until the program ends, so the references that the tests bind
  // to it stay valid.
  static const auto a = build_content_capture_accessors(TracePolicy{}, CaptureDomain::LM_TRACE_CONTENT);
  return a;
}

TEST(ContentCapture, DefaultThenProcessWideThenInnermostScope) {
  const auto& [configure, get] = accessors();
  EXPECT_EQ(zintra_core::enums::value(CaptureDomain::LM_TRACE_CONTENT), "lm_trace_content");
  EXPECT_EQ(get().max_attribute_bytes, 65536);
  EXPECT_FALSE(get().input_messages);

  configure(policy(true, 10));
  EXPECT_EQ(get().max_attribute_bytes, 10);
  {
    auto outer = get.override(policy(false, 20));
    EXPECT_EQ(get().max_attribute_bytes, 20);
    {
      auto inner = capture_content(Json{{"lm_trace_content", {{"input_messages", true}, {"max_attribute_bytes", 30}}}});
      EXPECT_TRUE(get().input_messages);
      EXPECT_EQ(get().max_attribute_bytes, 30);
      // None leaves the domain as the enclosing scope set it.
      auto unchanged = capture_content(CaptureMapping{{"lm_trace_content", std::monostate{}}});
      EXPECT_EQ(get().max_attribute_bytes, 30);
    }
    EXPECT_EQ(get().max_attribute_bytes, 20);
  }
  EXPECT_EQ(get().max_attribute_bytes, 10);
  // Clearing the process-wide policy brings back 65536, which the task test below also expects
  // outside its scopes.
  configure(std::nullopt);
  EXPECT_EQ(get().max_attribute_bytes, 65536);
}

TEST(ContentCapture, ScopeTakesPoliciesAndRefusesBadEntriesBeforeOpeningAny) {
  const auto& get = accessors().get;
  {
    auto scope = capture_content(CaptureMapping{{"lm_trace_content", std::make_shared<const TracePolicy>(policy(true))}});
    EXPECT_TRUE(get().input_messages);
  }
  EXPECT_THROW((void)capture_content(Json{{"lm_trace_content", {{"input_messages", "maybe"}}}}),
               zintra_core::ValidationError);
  // The first entry is valid, yet the unknown domain beside it must keep it from taking effect, as
  // the check after these throws confirms.
  EXPECT_THROW((void)capture_content(CaptureMapping{{"lm_trace_content", Json{{"input_messages", true}}}, {"nope", Json::object()}}),
               zintra_core::ValueError);
  EXPECT_THROW((void)capture_content(CaptureMapping{{"lm_trace_content", std::make_shared<const ContentCaptureConfig>()}}),
               zintra_core::ValueError);
  EXPECT_FALSE(get().input_messages);
  auto nothing = capture_content(Json(nullptr));
  EXPECT_FALSE(get().input_messages);
}

TEST(ContentCapture, ScopesAreTaskLocalAcrossAwaits) {
  const auto& get = accessors().get;
  // The coroutine reads get through the closure, so the named lambda has to outlive its tasks.
  auto task = [&](std::int64_t bytes, double delay) -> Task<std::int64_t> {
    auto scope = get.override(policy(false, bytes));
    co_await sleep(delay);  // the other task opens its own scope meanwhile
    co_return get().max_attribute_bytes;
  };
  std::vector<Task<std::int64_t>> tasks;
  // The first task wakes last, after the second has opened and closed a scope of 222, and must
  // still read 111.
  tasks.push_back(task(111, 0.02));
  tasks.push_back(task(222, 0.01));
  const auto seen = syncify(parallel_gather(std::move(tasks)));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{111, 222}));
  EXPECT_EQ(get().max_attribute_bytes, 65536);
}

}  // namespace
