/*
 * Exercises the path from a tracer to an exported span, with an in-memory exporter standing in for
 * the host's backend. It covers creating the shared tracer once, tracers that follow a later
 * change of provider, parent links through the current span, and the data a span records. The last
 * part drives LMStreamTraceState with a hand-set clock to check the time to the first chunk.
 * Finished spans appear in the exporter in the order they end, and the provider is global, so each
 * test that sets one must also remove it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/lm_stream_trace.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/version.hpp"

namespace zintra_ridizirad::observability {
namespace {

// Installs a recording provider for each test and removes it afterwards; the tests read finished
// spans from exporter_.
class RecordingProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exporter_ = std::make_shared<InMemorySpanExporter>();
    set_tracer_provider(std::make_shared<RecordingTracerProvider>(exporter_));
  }
  void TearDown() override { set_tracer_provider(nullptr); }

  std::shared_ptr<InMemorySpanExporter> exporter_;
};

TEST(OnceTracerTest, ConcurrentFirstUseCreatesOneTracer) {
  std::atomic<int> created{0};
  detail::OnceTracer cell([&] {
    ++created;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race window
    return NoOpTracerProvider().get_tracer("x", "1");
  });
  constexpr int threads = 8;
  // Releases all eight threads together; without it the first could finish creating the tracer
  // before the others have started.
  std::barrier start(threads);
  // Sized up front, so each thread writes its own slot and the vector never reallocates while they
  // run.
  std::vector<std::shared_ptr<Tracer>> seen(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = cell.get();
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(created.load(), 1);
  // One creation is not enough: every thread must also have waited for it and received the same
  // pointer.
  for (const auto& tracer : seen) EXPECT_EQ(tracer, seen[0]);
}

// A failed creation passes its exception to the caller and leaves the cell empty, so the next
// get() tries again. The count of 2 is one failure and one success; the third get() reuses the
// stored tracer.
TEST(OnceTracerTest, FailedCreationIsRetried) {
  int calls = 0;
  detail::OnceTracer cell([&]() -> std::shared_ptr<Tracer> {
    if (++calls == 1) throw std::runtime_error("provider down");
    return NoOpTracerProvider().get_tracer("x", "1");
  });
  EXPECT_THROW(cell.get(), std::runtime_error);
  auto tracer = cell.get();
  ASSERT_NE(tracer, nullptr);
  EXPECT_EQ(cell.get(), tracer);
  EXPECT_EQ(calls, 2);
}

TEST_F(RecordingProviderTest, LibraryTracerIsSharedAndNamedWithTheLibraryVersion) {
  auto tracer = get_tracer();
  EXPECT_EQ(get_tracer(), tracer);
  { auto scope = tracer->start_as_current_span("chat m", SpanKind::CLIENT); }
  auto spans = exporter_->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].scope_name, "zintra-inference");
  EXPECT_EQ(spans[0].scope_version, zintra_ridizirad::version());
  EXPECT_EQ(spans[0].kind, SpanKind::CLIENT);
}

// Code may take a tracer before the host has configured tracing. The tracer must look up the
// provider when a span starts, not when it is created.
TEST(TracerProviderTest, TracerTakenBeforeTheProviderIsSetRecordsAfterwards) {
  set_tracer_provider(nullptr);
  auto tracer = get_tracer_provider()->get_tracer("early", "1");
  // Started with no provider, so it records nothing and does not turn up in the exporter set
  // later.
  auto before = tracer->start_span("before");
  EXPECT_FALSE(before->is_recording());

  auto exporter = std::make_shared<InMemorySpanExporter>();
  set_tracer_provider(std::make_shared<RecordingTracerProvider>(exporter));
  tracer->start_span("after")->end();
  set_tracer_provider(nullptr);
  ASSERT_EQ(exporter->finished_spans().size(), 1u);
  EXPECT_EQ(exporter->finished_spans()[0].name, "after");
}

TEST_F(RecordingProviderTest, CurrentSpanIsTheParentAndIsRestoredAfterTheScope) {
  auto tracer = get_tracer();
  // Outside any scope there is still a span to call, but its context is invalid, so the pointer
  // needs no null check here.
  EXPECT_FALSE(get_current_span()->context().is_valid());
  {
    auto outer = tracer->start_as_current_span("outer");
    {
      auto inner = tracer->start_as_current_span("inner");
      EXPECT_EQ(get_current_span(), inner.span_ptr());
    }
    EXPECT_EQ(get_current_span(), outer.span_ptr());
  }
  EXPECT_FALSE(get_current_span()->context().is_valid());

  auto spans = exporter_->finished_spans();
  ASSERT_EQ(spans.size(), 2u);
  // The inner span ended first, so it is at index 0 and its parent, the outer span, at index 1.
  EXPECT_EQ(spans[0].name, "inner");
  ASSERT_TRUE(spans[0].parent.has_value());
  EXPECT_EQ(*spans[0].parent, spans[1].context);
  // A child shares its parent's trace id, which is what groups the two into one trace.
  EXPECT_EQ(spans[0].context.trace_id, spans[1].context.trace_id);
  EXPECT_FALSE(spans[1].parent.has_value());
}

TEST_F(RecordingProviderTest, AttributesEventsExceptionsAndStatus) {
  // start_span does not end the span by scope, so the explicit end() below is what sends it to the
  // exporter.
  auto span = get_tracer()->start_span("s", SpanKind::CLIENT, {{"a", 1}, {"b", "x"}});
  span->set_attribute("a", 2);  // replaces, keeps its place
  span->set_attribute("c", true);
  span->set_attribute("d", 0.5);
  span->add_event("note", {{"k", "v"}});
  try {
    throw zintra_core::ValueError("bad value");
  } catch (...) {
    span->record_exception(std::current_exception());
  }
  span->set_status(StatusCode::ERROR, "ValueError");
  span->end();
  span->set_attribute("late", 1);  // ignored after end

  auto data = exporter_->finished_spans().at(0);
  // a, b, c and d: setting a again does not add an entry, and late is not counted.
  ASSERT_EQ(data.attributes.size(), 4u);
  EXPECT_EQ(data.attributes[0].first, "a");
  EXPECT_EQ(data.attributes[0].second, AttributeValue(2));
  EXPECT_EQ(*data.attribute("b"), AttributeValue("x"));
  EXPECT_TRUE(data.attribute("c")->as_bool());
  EXPECT_DOUBLE_EQ(data.attribute("d")->as_double(), 0.5);
  EXPECT_FALSE(data.has_attribute("late"));
  // The explicit note and the event made by record_exception, in that order.
  ASSERT_EQ(data.events.size(), 2u);
  EXPECT_EQ(data.events[1].name, "exception");
  // An exception event lists the type name first and the message second; the checks depend on
  // those positions.
  EXPECT_EQ(data.events[1].attributes[0].second, AttributeValue("ValueError"));
  EXPECT_EQ(data.events[1].attributes[1].second, AttributeValue("bad value"));
  EXPECT_EQ(data.status, StatusCode::ERROR);
  EXPECT_EQ(data.status_description, "ValueError");
}

TEST(SpanAttributeTest, KeysAreTheSemanticConventionNames) {
  EXPECT_STREQ(SpanAttribute::USAGE_STATUS, "zintra.usage.status");
  EXPECT_STREQ(SpanAttribute::USAGE_INVALID_REASON, "zintra.usage.invalid_reason");
  EXPECT_STREQ(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK, "gen_ai.response.time_to_first_chunk");
  EXPECT_STREQ(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS, "gen_ai.usage.cache_read.input_tokens");
  EXPECT_STREQ(SpanAttribute::ERROR_TYPE, "error.type");
}

// --- time to first chunk ---------------------------------------------------------------------

class FirstChunkTest : public RecordingProviderTest {
 protected:
  // The library's span (it blanks known secrets before the host's span sees a value).
  std::shared_ptr<Span> new_span() { return get_tracer()->start_span("chat"); }
  // What the host's recording span holds.
  static SpanData recorded(const std::shared_ptr<Span>& span) {
    // The cast is unchecked. It relies on the fixture's provider, whose spans are RecordingSpan
    // objects, and on host_span removing the library's wrapper first.
    return std::static_pointer_cast<RecordingSpan>(host_span(span))->data();
  }
  LMStreamTraceState timer(const std::shared_ptr<Span>& span) {
    // The clock reads now_ through the fixture, so tests move time by changing the field, without
    // sleeping.
    return LMStreamTraceState(span, [this] { return now_; });
  }
  // Seconds. The starting value does not matter, since only differences are recorded.
  double now_ = 1000.0;
};

// Start at 1000, restart at 1005, first chunk at 1006.25: the result is 1.25, not 6.25, because
// each start before the first chunk replaces the previous one.
TEST_F(FirstChunkTest, RecordsSecondsFromTheLatestAttemptOnce) {
  auto span = new_span();
  auto state = timer(span);
  state.start_request();  // attempt 1 fails without a chunk
  now_ += 5.0;
  state.start_request();  // attempt 2
  now_ += 1.25;
  auto callback = state.first_chunk_callback();
  callback();
  now_ += 3.0;
  // Comes 4.25 seconds after the second start, yet the recorded value must stay 1.25.
  callback();
  state.start_request();  // a later attempt changes nothing
  state.record_first_chunk();
  auto value = recorded(span).attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK);
  ASSERT_TRUE(value.has_value());
  // Must be a floating-point attribute; an integer would lose the fraction.
  ASSERT_TRUE(value->is_double());
  EXPECT_DOUBLE_EQ(value->as_double(), 1.25);
}

// The clock goes from 1000 to 998, a difference of -2, which is raised to 0.0 because a negative
// duration has no meaning.
TEST_F(FirstChunkTest, ClockSteppedBackGivesZero) {
  auto span = new_span();
  auto state = timer(span);
  state.start_request();
  now_ -= 2.0;
  state.record_first_chunk();
  EXPECT_EQ(recorded(span).attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK)->as_double(), 0.0);
}

// Without a start there is nothing to measure from, so no value is written. The early call must
// also not use up the single recording: after a real start, the next chunk still gives 0.25.
TEST_F(FirstChunkTest, ChunkBeforeAnyStartWritesNothing) {
  auto span = new_span();
  auto state = timer(span);
  state.record_first_chunk();
  EXPECT_FALSE(recorded(span).has_attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK));
  state.start_request();
  now_ += 0.25;
  state.record_first_chunk();
  EXPECT_DOUBLE_EQ(recorded(span).attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK)->as_double(),
                   0.25);
}

}  // namespace
}  // namespace zintra_ridizirad::observability
