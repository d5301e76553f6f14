/*
 * Checks the contract that concrete streamers inherit from the two base classes: the start line
 * that initialize logs, the validation of what it stored, the dropping of it by close, the
 * termination check, and the base bodies that refuse to run. Small concrete subclasses open the
 * protected helpers to the tests. Each test drives its streamers in a coroutine that syncify runs
 * to its end, so results gathered inside, such as captured log records, can be read right after
 * it. The order under test is initialize, use, close, with close also tried before initialize and
 * twice in a row.
 */
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace zintra_ridizirad::exceptions;

using zintra_core::Task;
namespace zc = zintra_core::concurrency;

// Compared whole against what(), so a change to the wording in the base classes has to be made
// here too.
constexpr const char* kNotInitialized = "The streamer is not initialized. Initialize the streamer before use and retry.";
constexpr const char* kInputLogger = "zintra_ridizirad.realtime_session.input_streamer.input_streamer";
constexpr const char* kOutputLogger = "zintra_ridizirad.realtime_session.output_streamer.output_streamer";

// Checked when compiling: a base that gains a body for its last pure virtual method breaks the
// build, not a test run.
static_assert(std::is_abstract_v<BaseInputStreamer>);
static_assert(std::is_abstract_v<BaseOutputStreamer>);

// Subclasses that reach the protected helpers and the base bodies.
class PlainInput : public BaseInputStreamer {
 public:
  Task<void> stream_input() override { co_return; }
  // The qualified name bypasses virtual dispatch; a plain stream_input() would reach the empty
  // override above and raise nothing.
  Task<void> base_stream_input() { return BaseInputStreamer::stream_input(); }
  void validate() const { validate_initialization(); }
  Task<void> termination_check() { return check_termination(); }
};
class HintedInput : public PlainInput {
 protected:
  std::string additional_message() const override { return "Type away."; }
};
class HintedChild : public HintedInput {};  // no message of its own: shows its own name

class PlainOutput : public BaseOutputStreamer {
 public:
  Task<void> handle(RealtimeEvent) override { co_return; }
  Task<void> base_handle(RealtimeEvent e) { return BaseOutputStreamer::handle(std::move(e)); }
  void validate() const { validate_initialization(); }
};

TEST(StreamerBasesTest, StartLinesNameTheDynamicClassOncePerInitialize) {
  zintra_core::logging::LogCapture capture;
  zc::syncify([]() -> Task<void> {
    auto state = std::make_shared<RealtimeState>();
    auto queue = std::make_shared<RealtimeEventQueue>();
    PlainInput plain;
    HintedChild child;
    PlainOutput output;
    co_await plain.initialize(state, queue);
    co_await child.initialize(state, queue);
    co_await child.initialize(state, queue);
    co_await output.initialize(state);
  }());
  auto records = capture.records();
  // The fatal form keeps the indexing below in range. It can stand here but not in the coroutine,
  // where its plain return would not compile.
  ASSERT_EQ(records.size(), 4u);
  // The space after the full stop stays even when there is no additional message.
  EXPECT_EQ(records[0].text, "Starting 'PlainInput'. ");
  EXPECT_EQ(records[1].text, "Starting 'HintedChild'. Type away.");
  EXPECT_EQ(records[2].text, records[1].text);
  EXPECT_EQ(records[3].text, "Starting 'PlainOutput'. ");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i].logger, kInputLogger);
  EXPECT_EQ(records[3].logger, kOutputLogger);
  for (const auto& r : records) EXPECT_EQ(r.level, zintra_core::logging::Level::info);
}

TEST(StreamerBasesTest, ValidationNeedsBothReferencesAndCloseDropsThem) {
  struct Case {
    const char* name;
    bool state;
    bool queue;
    bool ok;
  };
  // Only the last row satisfies the input streamer. An output streamer holds no queue, so "state
  // only" fails for the input and passes for the output.
  const Case cases[] = {{"none", false, false, false}, {"state only", true, false, false},
                        {"queue only", false, true, false}, {"both", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing by reference is fine here because the lambda and the loop's case both outlive the
    // syncify call that runs the coroutine.
    zc::syncify([&]() -> Task<void> {
      PlainInput input;
      std::shared_ptr<RealtimeState> state = c.state ? std::make_shared<RealtimeState>() : nullptr;
      auto held85_1 = c.queue ? std::make_shared<RealtimeEventQueue>() : nullptr;
      // Null references are accepted at this point; the refusal comes from validate().
      co_await input.initialize(state, std::move(held85_1));
      if (c.ok) {
        input.validate();
      } else {
        try {
          input.validate();
          ADD_FAILURE();
        } catch (const RidiziradAttributeError& e) {
          EXPECT_STREQ(e.what(), kNotInitialized);
        }
      }
      PlainOutput output;
      co_await output.initialize(state);
      if (c.state) output.validate();
      else EXPECT_THROW(output.validate(), RidiziradAttributeError);
    }());
  }
  zc::syncify([]() -> Task<void> {
    PlainInput input;
    PlainOutput output;
    co_await input.close();  // never initialized: harmless
    co_await output.close();
    auto held107_0 = std::make_shared<RealtimeState>();
    auto held107_1 = std::make_shared<RealtimeEventQueue>();
    co_await input.initialize(std::move(held107_0), std::move(held107_1));
    auto held108_0 = std::make_shared<RealtimeState>();
    co_await output.initialize(std::move(held108_0));
    co_await input.close();
    // The second close finds the references already dropped and must still return normally.
    co_await input.close();
    co_await output.close();
    co_await output.close();
    EXPECT_EQ(input.state(), nullptr);
    EXPECT_EQ(input.input_queue(), nullptr);
    EXPECT_EQ(output.state(), nullptr);
    EXPECT_THROW(input.validate(), RidiziradAttributeError);
    EXPECT_THROW(output.validate(), RidiziradAttributeError);
  }());
}

TEST(StreamerBasesTest, CheckTerminationEndsByCancellation) {
  zc::syncify([]() -> Task<void> {
    auto state = std::make_shared<RealtimeState>();
    PlainInput input;
    auto held125_1 = std::make_shared<RealtimeEventQueue>();
    co_await input.initialize(state, std::move(held125_1));
    co_await input.termination_check();  // not terminated: returns
    state->set_terminated();
    EXPECT_THROW(co_await input.termination_check(), zintra_core::CancelledError);
    // Termination is a lasting state: the first throw does not use it up, so a loop that checks
    // again is stopped again.
    EXPECT_THROW(co_await input.termination_check(), zintra_core::CancelledError);

    // Closed while its loop runs on: a normal end, never a null state.
    PlainInput closed;
    auto held133_0 = std::make_shared<RealtimeState>();
    auto held133_1 = std::make_shared<RealtimeEventQueue>();
    co_await closed.initialize(std::move(held133_0), std::move(held133_1));
    co_await closed.close();
    EXPECT_THROW(co_await closed.termination_check(), zintra_core::CancelledError);
  }());
}

TEST(StreamerBasesTest, BaseBodiesRaiseNotImplemented) {
  zc::syncify([]() -> Task<void> {
    PlainInput input;
    PlainOutput output;
    // Caught by hand because EXPECT_THROW checks the type alone, and the message matters here.
    try {
      co_await input.base_stream_input();
      ADD_FAILURE();
    } catch (const RidiziradNotImplementedError& e) {
      EXPECT_STREQ(e.what(), "This functionality is not implemented. Override it in a subclass.");
    }
    auto held149_0 = RealtimeEvent::output_text("x");
    EXPECT_THROW(co_await output.base_handle(std::move(held149_0)), RidiziradNotImplementedError);
  }());
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
