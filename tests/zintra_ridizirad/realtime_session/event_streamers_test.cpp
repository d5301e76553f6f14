/*
 * Checks how events pass through the realtime streamers of a session: outward to an emitter or the
 * console, and inward from pushes to a queue. The output tests hinge on the console mode kept in
 * RealtimeState: text from a side other than the current mode is preceded by a start marker and
 * switches the mode. A streamer works between initialize and close, and outside that span handling
 * or pushing an event is refused. Each test drives its coroutines to the end with syncify, then
 * compares what the collecting sink, the captured output or the queue holds.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include "realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/package.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/package.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace zintra_ridizirad::exceptions;

using input_streamer::EventInputStreamer;
using output_streamer::ConsoleOutputStreamer;
using output_streamer::EventOutputStreamer;
using test_kit::CollectingEmitter;
using zintra_core::Json;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

// Any type other than INPUT gives output text, so ACTIVITY would too.
RealtimeEvent text_of(RealtimeEventType type, std::string text) {
  return type == RealtimeEventType::INPUT ? RealtimeEvent::input_text(std::move(text))
                                          : RealtimeEvent::output_text(std::move(text));
}

// Each row gives the mode before, one event, what is emitted and the mode after. Text brings a
// marker when its side differs from the mode, an activity moves the mode to ACTIVITY so that the
// next text of either side is marked again, and audio and images leave the mode alone.
TEST(EventOutputStreamerTest, ConsoleModeTable) {
  using T = RealtimeEventType;
  struct Case {
    T mode_before;
    RealtimeEvent event;
    std::vector<std::string> emitted;
    T mode_after;
  };
  // For example, input text "u" in mode OUTPUT emits the user marker and then "u", leaving INPUT;
  // in mode INPUT it emits "u" alone. The last row expects no emission at all for an image.
  const std::vector<Case> cases = {
      {T::ACTIVITY, text_of(T::INPUT, "u"), {"user_transcription_start", "u"}, T::INPUT},
      {T::ACTIVITY, text_of(T::OUTPUT, "a"), {"assistant_transcription_start", "a"}, T::OUTPUT},
      {T::INPUT, text_of(T::INPUT, "u"), {"u"}, T::INPUT},
      {T::INPUT, text_of(T::OUTPUT, "a"), {"assistant_transcription_start", "a"}, T::OUTPUT},
      {T::OUTPUT, text_of(T::OUTPUT, "a"), {"a"}, T::OUTPUT},
      {T::OUTPUT, text_of(T::INPUT, "u"), {"user_transcription_start", "u"}, T::INPUT},
      {T::INPUT, RealtimeEvent::activity("interruption"), {"<ActivityEvent:{\"type\":\"interruption\"}>"}, T::ACTIVITY},
      {T::OUTPUT, RealtimeEvent::output_audio(Bytes{"pcm"}), {"<audio>"}, T::OUTPUT},
      {T::INPUT, RealtimeEvent::output_image(Bytes{"jpg"}), {}, T::INPUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.to_json().dump());
    zc::syncify([&]() -> Task<void> {
      CollectingEmitter sink;
      auto state = std::make_shared<RealtimeState>();
      // Set before initialize on purpose: the rows that expect text without a marker would fail if
      // initialize reset the mode.
      co_await state->set_console_mode(c.mode_before);
      EventOutputStreamer streamer(sink.emitter());
      co_await streamer.initialize(state);
      co_await streamer.handle(c.event);
      EXPECT_EQ(sink.summary(), c.emitted);
      EXPECT_EQ(co_await state->get_console_mode(), c.mode_after);
    }());
  }
}

// Here the mode is carried from event to event by one streamer, so the marker count shows how
// often the speaking side changed.
TEST(EventOutputStreamerTest, SequencesOfTurns) {
  using T = RealtimeEventType;
  struct Case {
    const char* name;
    std::vector<RealtimeEvent> events;
    std::size_t markers;
  };
  std::vector<RealtimeEvent> ten;
  // Eleven chunks from one side: the first brings the marker and the other ten find the mode
  // already at OUTPUT.
  for (int i = 0; i < 11; ++i) ten.push_back(text_of(T::OUTPUT, "c"));
  const std::vector<Case> cases = {
      {"eleven output chunks", ten, 1},
      {"input, output, input", {text_of(T::INPUT, "a"), text_of(T::OUTPUT, "b"), text_of(T::INPUT, "c")}, 3},
      {"output, text_complete, output",
       {text_of(T::OUTPUT, "a"), RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE), text_of(T::OUTPUT, "b")},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zc::syncify([&]() -> Task<void> {
      CollectingEmitter sink;
      EventOutputStreamer streamer(sink.emitter());
      // The state keeps its starting mode. Since both a leading input and a leading output must be
      // marked, that mode can match neither side.
      auto held88_0 = std::make_shared<RealtimeState>();
      co_await streamer.initialize(std::move(held88_0));
      for (const auto& e : c.events) co_await streamer.handle(e);
      std::size_t markers = 0;
      // The bool adds 0 or 1. None of the texts in the cases ends with this suffix, so just the
      // markers are counted.
      for (const auto& s : sink.summary()) markers += s.ends_with("_transcription_start");
      EXPECT_EQ(markers, c.markers);
      // Each event used here emits one item of its own, and the markers come on top: 11 + 1 = 12
      // for the chunks, 3 + 3 = 6 for the alternating sides, 3 + 2 = 5 around text_complete.
      EXPECT_EQ(sink.events().size(), c.events.size() + c.markers);
      EXPECT_TRUE(sink.summary().front().ends_with("_transcription_start"));
    }());
  }
}

TEST(EventOutputStreamerTest, ActivitiesAudioAndRefusals) {
  zc::syncify([]() -> Task<void> {
    CollectingEmitter sink;
    auto state = std::make_shared<RealtimeState>();
    EventOutputStreamer streamer(sink.emitter());
    co_await streamer.initialize(state);

    const auto complete = RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE, Json::parse(R"({"role": "user"})"));
    co_await streamer.handle(complete);
    // A throw instead of ASSERT_EQ, because that macro uses a plain return, which a coroutine
    // cannot contain. It keeps the indexing below from running on an empty list.
    if (sink.events().size() != 1u) throw std::runtime_error("expected one activity event");
    EXPECT_EQ(sink.events()[0].class_name, "ActivityEvent");
    // The metadata is merged beside "type" in one flat object. The comparison is on the dumped
    // string, so key order counts as well.
    EXPECT_EQ(sink.events()[0].value.dump(), R"({"type":"text_complete","role":"user"})");

    // Audio of either side: unchanged bytes, value type "audio", the mode untouched.
    co_await state->set_console_mode(RealtimeEventType::INPUT);
    sink.clear();
    // The length is given because the data begins with a zero byte; built from the bare literal,
    // the string would end there and be empty.
    auto held115_0 = RealtimeEvent::output_audio(Bytes{std::string("\x00\x01", 2)});
    co_await streamer.handle(std::move(held115_0));
    auto held116_0 = RealtimeEvent::input_audio(Bytes{"\x02"});
    co_await streamer.handle(std::move(held116_0));
    if (sink.events().size() != 2u) throw std::runtime_error("expected two audio events");
    EXPECT_EQ(sink.events()[0].value, Json::binary({0, 1}));
    EXPECT_EQ(sink.events()[0].value_type, std::optional<std::string>("audio"));
    EXPECT_EQ(sink.events()[1].value, Json::binary({2}));
    EXPECT_EQ(co_await state->get_console_mode(), RealtimeEventType::INPUT);

    // "type" in an activity's metadata: Python's TypeError, after the mode is set, nothing emitted.
    sink.clear();
    // The metadata key "type" collides with the activity's own type when the two are merged.
    const auto typed = RealtimeEvent::activity("tool_call", Json::parse(R"({"type": "function"})"));
    try {
      co_await streamer.handle(typed);
      // Reached when no exception was thrown, which would otherwise let the test pass without a
      // check.
      ADD_FAILURE();
    } catch (const zintra_core::TypeError& e) {
      EXPECT_STREQ(e.what(),
                   "zintra_ridizirad.schema.activity.Activity() got multiple values for keyword argument 'type'");
    }
    EXPECT_TRUE(sink.events().empty());
    // The mode was INPUT before this event, so ACTIVITY here proves that the switch came before
    // the throw and is not rolled back.
    EXPECT_EQ(co_await state->get_console_mode(), RealtimeEventType::ACTIVITY);

    // Not initialized, or closed: refused before anything is emitted.
    co_await streamer.close();
    auto held138_0 = RealtimeEvent::output_text("x");
    EXPECT_THROW(co_await streamer.handle(std::move(held138_0)), RidiziradAttributeError);
    // The first streamer was initialized and then closed; this one was never initialized. Both
    // must refuse in the same way.
    EventOutputStreamer fresh(sink.emitter());
    auto held140_0 = RealtimeEvent::output_text("x");
    EXPECT_THROW(co_await fresh.handle(std::move(held140_0)), RidiziradAttributeError);
    // The sink was last cleared before the "tool_call" event, so this covers both refusals as
    // well.
    EXPECT_TRUE(sink.events().empty());
  }());
}

// The mode belongs to the state, not to the streamer. The first streamer marks the text and
// switches the mode to OUTPUT, so the second finds no change of side and emits the text alone.
// Swapping the two handle calls would swap the expectations.
TEST(EventOutputStreamerTest, TwoStreamersOnOneStateShareTheMarker) {
  zc::syncify([]() -> Task<void> {
    CollectingEmitter first_sink;
    CollectingEmitter second_sink;
    auto state = std::make_shared<RealtimeState>();
    EventOutputStreamer first(first_sink.emitter());
    EventOutputStreamer second(second_sink.emitter());
    co_await first.initialize(state);
    co_await second.initialize(state);
    auto event = RealtimeEvent::output_text("hello");
    co_await first.handle(event);
    co_await second.handle(event);
    EXPECT_EQ(first_sink.summary(), (std::vector<std::string>{"assistant_transcription_start", "hello"}));
    EXPECT_EQ(second_sink.summary(), (std::vector<std::string>{"hello"}));
  }());
}

// A null emitter passes construction, initialize and an event that emits nothing; the error
// appears once something has to be emitted.
TEST(EventOutputStreamerTest, NullEmitterRaisesAttributeErrorAtTheFirstEmit) {
  zc::syncify([]() -> Task<void> {
    EventOutputStreamer streamer(nullptr);
    auto held165_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held165_0));
    auto held166_0 = RealtimeEvent::output_image(Bytes{"x"});
    co_await streamer.handle(std::move(held166_0));  // nothing to emit
    try {
      auto held168_0 = RealtimeEvent::output_text("x");
      co_await streamer.handle(std::move(held168_0));
      ADD_FAILURE();
    } catch (const zintra_core::AttributeError& e) {
      EXPECT_STREQ(e.what(), "'NoneType' object has no attribute 'emit'");
    }
  }());
}

// Redirects std::cout while it lives.
class CoutCapture {
 public:
  // The buffer must be constructed before its rdbuf is handed to std::cout. Members are
  // initialized in declaration order, so buffer_ has to stay declared above old_.
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // The destructor body runs before the members are destroyed, so std::cout is pointed back before
  // buffer_ goes away.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  // Not owned; kept to be restored.
  std::streambuf* old_;
};

TEST(ConsoleOutputStreamerTest, PrintsTextOnlyAndRefusesBeforeInitialize) {
  zintra_core::logging::LogCapture logs;
  CoutCapture out;
  zc::syncify([]() -> Task<void> {
    ConsoleOutputStreamer streamer;
    // All four kinds must be refused before initialize, even audio and images, which print nothing
    // afterwards.
    for (auto event : {RealtimeEvent::output_text("x"), RealtimeEvent::output_audio(Bytes{"a"}),
                       RealtimeEvent::output_image(Bytes{"i"}), RealtimeEvent::activity("interruption")}) {
      EXPECT_THROW(co_await streamer.handle(event), RidiziradAttributeError);
    }
    auto held197_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held197_0));
    auto held198_0 = RealtimeEvent::output_audio(Bytes{"a"});
    co_await streamer.handle(std::move(held198_0));
    auto held199_0 = RealtimeEvent::output_image(Bytes{"i"});
    co_await streamer.handle(std::move(held199_0));
  }());
  // Also shows that initialize itself writes nothing to std::cout; the start message is looked for
  // in the log instead.
  EXPECT_EQ(out.text(), "");
  zc::syncify([]() -> Task<void> {
    ConsoleOutputStreamer streamer;
    auto held204_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held204_0));
    auto held205_0 = RealtimeEvent::output_text("Hello");
    co_await streamer.handle(std::move(held205_0));
    auto held206_0 = RealtimeEvent::output_text(" there");
    co_await streamer.handle(std::move(held206_0));
  }());
  // The two chunks must be printed back to back with no separator or line break between them. A
  // search is used, so other output around them is allowed.
  EXPECT_NE(out.text().find("Hello there"), std::string::npos) << out.text();
  EXPECT_TRUE(logs.contains("Starting 'ConsoleOutputStreamer'. Transcriptions will be printed to the console."));
}

// ---- Event input ----

TEST(EventInputStreamerTest, PushNeedsAnInitializedStreamerAndKeepsOrder) {
  zintra_core::logging::LogCapture logs;
  zc::syncify([]() -> Task<void> {
    EventInputStreamer streamer;
    co_await streamer.stream_input();  // fresh: returns at once
    EXPECT_THROW(streamer.push(RealtimeEvent::input_text("early")), RidiziradAttributeError);

    // The test keeps its own reference to the queue, so it can still look into it after the
    // streamer is closed.
    auto queue = std::make_shared<RealtimeEventQueue>();
    auto held222_0 = std::make_shared<RealtimeState>();
    co_await streamer.initialize(std::move(held222_0), queue);
    // Returns with nothing pushed yet: stream_input does not wait for events or carry them, as
    // push puts them on the queue itself.
    co_await streamer.stream_input();
    streamer.push(RealtimeEvent::input_text("one"));
    streamer.push(RealtimeEvent::input_audio(Bytes{"two"}));
    streamer.push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    // No co_await lies between the pushes and this check, so each event is on the queue by the
    // time push returns.
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_EQ(queue->get_nowait()->payload(), "one");
    EXPECT_EQ(queue->get_nowait()->payload(), "two");
    EXPECT_EQ(queue->get_nowait()->payload(), "termination");

    co_await streamer.close();
    // After close this still returns normally, while push is refused.
    co_await streamer.stream_input();
    EXPECT_THROW(streamer.push(RealtimeEvent::input_text("late")), RidiziradAttributeError);
    // The three earlier events were taken out above, so an empty queue means the late one did not
    // get in.
    EXPECT_TRUE(queue->empty());
  }());
  EXPECT_TRUE(logs.contains("Starting 'EventInputStreamer'. Awaiting pushed input events."));
}

// Closing races with 20000 pushes from a second thread. Each push must either put its event on the
// queue or throw; none may be lost silently or be both refused and queued.
TEST(EventInputStreamerTest, PushesFromAnotherThreadDuringCloseLandOrAreRefused) {
  zc::syncify([]() -> Task<void> {
    auto streamer = std::make_shared<EventInputStreamer>();
    auto queue = std::make_shared<RealtimeEventQueue>();
    auto held244_0 = std::make_shared<RealtimeState>();
    co_await streamer->initialize(std::move(held244_0), queue);
    std::atomic<int> landed{0};
    std::atomic<int> refused{0};
    // Lets the test hold back close until the thread is running, so that the two are likely to
    // overlap.
    std::atomic<bool> started{false};
    std::thread pusher([&] {
      started = true;
      for (int i = 0; i < 20000; ++i) {
        try {
          streamer->push(RealtimeEvent::input_text(std::to_string(i)));
          ++landed;
        } catch (const RidiziradAttributeError&) {
          ++refused;
        }
      }
    });
    while (!started) std::this_thread::yield();
    co_await streamer->close();
    // Joined before the counters and the queue are read, since both may change until the thread
    // has ended.
    pusher.join();
    EXPECT_EQ(landed + refused, 20000);
    // With 1500 pushes landed and 18500 refused, the queue must hold exactly 1500 events. The
    // payloads checked next run from "0" without a gap, so once a push is refused, no later one
    // may land.
    EXPECT_EQ(queue->size(), static_cast<std::size_t>(landed.load()));
    // Those that landed are in push order.
    for (int i = 0; i < landed; ++i) EXPECT_EQ(queue->get_nowait()->payload(), std::to_string(i));
  }());
}

// A handling task keeps its event: made from temporaries and stored, the tasks run after the
// events are gone (long payloads, so that a read of a destroyed one is a read of freed memory).
TEST(EventOutputStreamerTest, StoredTasksOwnTheirEvents) {
  zc::syncify([]() -> Task<void> {
    CollectingEmitter sink;
    auto state = std::make_shared<RealtimeState>();
    EventOutputStreamer streamer(sink.emitter());
    auto initializing = streamer.initialize(state);
    co_await std::move(initializing);
    const std::string text(200, 't');
    std::vector<Task<void>> pending;
    // The temporary event dies at the end of this statement, long before the task is awaited in
    // the loop below.
    pending.push_back(streamer.handle(RealtimeEvent::output_text(text)));
    pending.push_back(streamer.handle(RealtimeEvent::output_audio(Bytes{std::string(200, 'a')})));
    pending.push_back(streamer.handle(RealtimeEvent::input_text(text + "?")));
    // Awaited in the order stored, which decides the markers: the first text sets OUTPUT, the
    // audio leaves it, and the input text switches it. That makes 2 + 1 + 2 = 5 events.
    for (auto& task : pending) co_await std::move(task);
    EXPECT_EQ(sink.summary(), (std::vector<std::string>{"assistant_transcription_start", text, "<audio>",
                                                        "user_transcription_start", text + "?"}));
    // Ends the test early so that index 2 stays in range; a wrong count has already failed the
    // comparison above.
    if (sink.events().size() != 5u) co_return;
    EXPECT_EQ(sink.events()[2].value, Json::binary(std::vector<std::uint8_t>(200, 'a')));
  }());
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
