/*
 * Checks how the settings for capturing LM trace content are resolved: defaults first, then a
 * process-wide configuration, then a scoped override that lasts as long as the object returned for
 * it. The tests change these layers and read the result back through get_lm_trace_content_config.
 * The last ones cover two coroutines sharing a thread and the context object that carries a
 * config.
 */
#include <gtest/gtest.h>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/observability/content_capture.hpp"
#include "zintra_ridizirad/observability/lm_trace_content_config.hpp"

namespace zintra_ridizirad::observability {
namespace {

namespace cc = zintra_core::concurrency;

class ContentConfigTest : public ::testing::Test {
 protected:
  // The process-wide setting outlives a test, so it is cleared here to let the next one start from
  // the defaults.
  void TearDown() override { configure_lm_trace_content(std::nullopt); }
};

TEST_F(ContentConfigTest, DefaultsAreAllOff) {
  LMTraceContentConfig config = get_lm_trace_content_config();
  EXPECT_FALSE(config.has_input_capture_enabled());
  EXPECT_FALSE(config.has_output_capture_enabled());
  EXPECT_EQ(config.max_attribute_bytes, DEFAULT_MAX_ATTRIBUTE_BYTES);
  const zintra_core::Json fields = config.to_json();
  // 14 capture flags plus max_attribute_bytes; the loop below skips that one number because
  // get<bool> would throw on it. A new flag changes this count.
  EXPECT_EQ(fields.size(), 15u);
  for (const auto& [key, value] : fields.items()) {
    if (key != "max_attribute_bytes") {
      EXPECT_FALSE(value.get<bool>()) << key;
    }
  }
}

TEST_F(ContentConfigTest, DerivedPropertiesCountOnlyTheirOwnFlags) {
  LMTraceContentConfig config;
  // These two flags belong to neither the input nor the output group, so both derived properties
  // stay false.
  config.system_instructions = config.tool_definitions = true;
  EXPECT_FALSE(config.has_input_capture_enabled());
  EXPECT_FALSE(config.has_output_capture_enabled());
  LMTraceContentConfig mcp;
  mcp.output_mcp_calls = true;
  EXPECT_TRUE(mcp.has_output_capture_enabled());
  EXPECT_FALSE(mcp.has_input_capture_enabled());
  LMTraceContentConfig attachments;
  attachments.input_attachments = true;
  EXPECT_TRUE(attachments.has_input_capture_enabled());
}

TEST_F(ContentConfigTest, ProcessWideOverrideAndScopeEnd) {
  LMTraceContentConfig process;
  process.output_text = true;
  configure_lm_trace_content(process);
  EXPECT_TRUE(get_lm_trace_content_config().output_text);
  {
    LMTraceContentConfig scoped;
    scoped.input_text = true;
    // Keep the returned object in a named variable: the override ends when it is destroyed, so a
    // discarded temporary would end it on this line.
    auto scope = override_lm_trace_content(scoped);
    EXPECT_TRUE(get_lm_trace_content_config().input_text);
    // The override replaces the whole config instead of merging with it: output_text is on
    // process-wide but off in scoped, so it reads as off here.
    EXPECT_FALSE(get_lm_trace_content_config().output_text);
  }
  EXPECT_FALSE(get_lm_trace_content_config().input_text);
  EXPECT_TRUE(get_lm_trace_content_config().output_text);
}

TEST_F(ContentConfigTest, CaptureContentMappingCoversTheDomain) {
  // The generic capture_content call reaches this config through the "lm_trace_content" key, with
  // a JSON object of the same field names.
  auto scope = zintra_core::observability::capture_content(
      zintra_core::Json{{"lm_trace_content", {{"input_tool_calls", true}, {"max_attribute_bytes", 10}}}});
  auto config = get_lm_trace_content_config();
  EXPECT_TRUE(config.input_tool_calls);
  EXPECT_EQ(config.max_attribute_bytes, 10);
}

TEST_F(ContentConfigTest, OverridesDoNotLeakBetweenInterleavedCoroutines) {
  // The two coroutines take turns on one thread, in an order fixed by events rather than timers.
  std::vector<std::string> trace;
  // The events force the order: a sets its override and signals, b checks and signals back, a
  // checks again. With a thread-local override instead of a per-task one, b would see a's
  // input_text.
  cc::AsyncEvent override_set;
  cc::AsyncEvent other_checked;
  auto with_override = [&]() -> zintra_core::Task<void> {
    LMTraceContentConfig scoped;
    scoped.input_text = true;
    auto scope = override_lm_trace_content(scoped);
    trace.push_back("a-set");
    override_set.set();
    co_await other_checked.wait();  // the other coroutine runs meanwhile
    EXPECT_TRUE(get_lm_trace_content_config().input_text);
    trace.push_back("a-checked");
  };
  auto without = [&]() -> zintra_core::Task<void> {
    co_await override_set.wait();
    EXPECT_FALSE(get_lm_trace_content_config().input_text);
    trace.push_back("b-checked");
    other_checked.set();
  };
  cc::syncify(cc::parallel_gather(with_override(), without()));
  // The trace proves that b really ran while a's override was still alive; without it the checks
  // could pass with no interleaving.
  EXPECT_EQ(trace, (std::vector<std::string>{"a-set", "b-checked", "a-checked"}));
}

TEST_F(ContentConfigTest, ContextKeepsItsSnapshot) {
  LMTraceContext context{.trace_attributes = {{"k", "v"}}, .trace_config = get_lm_trace_content_config()};
  EXPECT_FALSE(context.system_instruction.has_value());
  // Copy assignment is ruled out at compile time, so a context cannot be overwritten with another
  // one's config after it is built.
  static_assert(!std::is_copy_assignable_v<LMTraceContext>);
}

}  // namespace
}  // namespace zintra_ridizirad::observability
