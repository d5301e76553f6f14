/*
 * Checks the state that a session's tasks share and the event queue that passes events between
 * them. The state tests use the coroutine accessors, wait for termination from several tasks and
 * cancel tasks that are waiting. The queue tests cover order, wakeups from another thread,
 * cancelled getters and the limit on queued bytes. Where a waiter has to be suspended first, the
 * test yields some rounds before it acts.
 */
#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "realtime_test_kit.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event_queue.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using zintra_core::Json;
using zintra_core::Task;
using test_kit::start_task;
using test_kit::yield_rounds;
namespace zc = zintra_core::concurrency;

TEST(RealtimeStateTest, DefaultsAndAccessors) {
  zc::syncify([]() -> Task<void> {
    auto state = std::make_shared<RealtimeState>();
    EXPECT_FALSE(co_await state->get_interruption());
    EXPECT_EQ(co_await state->get_console_mode(), RealtimeEventType::ACTIVITY);
    EXPECT_TRUE((co_await state->get_session_handler()).is_null());
    // The terminated flag is read and set by plain calls, while the other fields go through
    // awaited accessors.
    EXPECT_FALSE(state->get_terminated());
    // The terminated flag is left out of the JSON form.
    EXPECT_EQ(state->to_json(), Json({{"interruption", false}, {"console_mode", "activity"}, {"session_handler", nullptr}}));

    // Set twice and cleared once: the flag holds a value and not a count, so a single false is
    // enough.
    co_await state->set_interruption(true);
    co_await state->set_interruption(true);
    co_await state->set_interruption(false);
    EXPECT_FALSE(co_await state->get_interruption());

    co_await state->set_session_handler("handle-1");
    EXPECT_EQ(co_await state->get_session_handler(), Json("handle-1"));
    // Null clears the handler, which then reads the same as one that was not set.
    co_await state->set_session_handler(nullptr);
    EXPECT_TRUE((co_await state->get_session_handler()).is_null());

    co_await state->set_console_mode(RealtimeEventType::OUTPUT);
    EXPECT_EQ(co_await state->get_console_mode(), RealtimeEventType::OUTPUT);

    // Two states share nothing.
    auto other = std::make_shared<RealtimeState>();
    state->set_terminated();
    EXPECT_FALSE(other->get_terminated());
    EXPECT_EQ(co_await other->get_console_mode(), RealtimeEventType::ACTIVITY);
  }());
}

TEST(RealtimeStateTest, FromJsonReadsFieldsAndRefusesBadValues) {
  // The unknown key x is dropped, as the JSON written back shows.
  auto state = RealtimeState::from_json({{"interruption", true}, {"console_mode", "input"}, {"session_handler", {{"h", 1}}}, {"x", 1}});
  EXPECT_EQ(state->to_json(), Json({{"interruption", true}, {"console_mode", "input"}, {"session_handler", {{"h", 1}}}}));
  try {
    (void)RealtimeState::from_json({{"console_mode", "video"}});
    ADD_FAILURE();
  } catch (const zintra_core::ValidationError& e) {
    EXPECT_EQ(e.title(), "RealtimeState");
    EXPECT_EQ(e.errors().at(0).msg, "Input should be 'activity', 'input' or 'output'");
  }
}

TEST(RealtimeStateTest, TerminationReleasesEveryWaiterAndStaysSet) {
  zc::syncify([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<RealtimeState>();
    std::vector<std::shared_ptr<test_kit::StartedTask>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(start_task(ex, state->wait_terminated()));
    auto cancelled = start_task(ex, state->wait_terminated());
    // Lets the tasks run up to their wait; otherwise the cancel could meet one that has not begun
    // to wait.
    co_await yield_rounds();
    // A cancelled waiter leaves; the others keep waiting.
    cancelled->cancel();
    co_await yield_rounds();
    EXPECT_TRUE(cancelled->cancelled());
    for (auto& w : waiters) EXPECT_FALSE(w->done);

    state->set_terminated();
    state->set_terminated();  // harmless
    // A signal that woke just one waiter would leave this loop stuck at the next join.
    for (auto& w : waiters) co_await w->join();
    for (auto& w : waiters) EXPECT_FALSE(w->error);
    EXPECT_TRUE(state->get_terminated());
    // Returns at once once set.
    auto again = state->wait_terminated();
    // No further set_terminated follows, so this would hang if the earlier waiters had used up the
    // signal.
    co_await std::move(again);
  }());
}

TEST(RealtimeStateTest, ATaskCancelledWhileWaitingForALockNeverHoldsIt) {
  zc::syncify([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<RealtimeState>();
    // Hold the interruption lock through a pending setter chain: start many setters, cancel the
    // second while the first holds the lock.
    auto first = start_task(ex, state->set_interruption(true));
    auto second = start_task(ex, state->set_interruption(false));
    // Nothing is awaited between the two starts and this cancel, so it stays open whether the
    // second setter gets through. The last check allows for both outcomes.
    second->cancel();
    co_await first->join();
    co_await second->join();
    // Whether or not the second got through before its cancellation, the lock is free.
    auto reading = state->get_interruption();
    // The getter needs the same lock, so if a cancelled setter still held it, this would run into
    // the deadline.
    bool value = co_await test_kit::run_with_deadline(std::move(reading), 5.0);
    // If the second setter was not cancelled, its false was written last; if it was, the true of
    // the first still stands. The expected value therefore equals the cancelled flag.
    EXPECT_EQ(value, !second->cancelled() ? false : true);
  }());
}

// ---- The event queue ----

TEST(RealtimeEventQueueTest, FifoAndNowaitForms) {
  zc::syncify([]() -> Task<void> {
    auto queue = std::make_shared<RealtimeEventQueue>();
    EXPECT_TRUE(queue->empty());
    // On an empty queue this form answers at once with no value, where get would wait.
    EXPECT_FALSE(queue->get_nowait().has_value());
    auto held111_0 = RealtimeEvent::input_text("a");
    co_await queue->put(std::move(held111_0));
    // Both put forms feed the same line, so the events come out in the order they went in,
    // whichever get form takes them.
    queue->put_nowait(RealtimeEvent::input_text("b"));
    auto held113_0 = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);
    co_await queue->put(std::move(held113_0));
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_EQ((co_await queue->get()).payload(), "a");
    EXPECT_EQ(queue->get_nowait()->payload(), "b");
    EXPECT_EQ((co_await queue->get()).payload(), "termination");
    EXPECT_TRUE(queue->empty());
  }());
}

TEST(RealtimeEventQueueTest, PutNowaitFromAnotherThreadWakesAGetter) {
  zc::syncify([]() -> Task<void> {
    auto queue = std::make_shared<RealtimeEventQueue>();
    // The pointer is captured by copy, so the thread keeps the queue alive for as long as it needs
    // it.
    std::thread producer([queue] {
      // The delay gives the getter a chance to suspend first, so that the put has to wake it
      // across threads.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      queue->put_nowait(RealtimeEvent::input_text("from thread"));
    });
    auto getting = queue->get();
    auto event = co_await test_kit::run_with_deadline(std::move(getting), 10.0);
    producer.join();
    EXPECT_EQ(event.payload(), "from thread");
  }());
}

TEST(RealtimeEventQueueTest, ACancelledGetTakesNoItem) {
  zc::syncify([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto queue = std::make_shared<RealtimeEventQueue>();
    // The queue is a parameter because the coroutine frame keeps its parameters. A capture would
    // live in the lambda object, which is gone after this statement while the task still runs.
    auto getter = start_task(ex, [](std::shared_ptr<RealtimeEventQueue> q) -> Task<void> {
      auto getting = q->get();
      (void)co_await std::move(getting);
    }(queue));
    co_await yield_rounds();
    getter->cancel();
    co_await getter->join();
    EXPECT_TRUE(getter->cancelled());
    // A cancelled getter that was still registered could swallow this event; a size of 1 shows
    // that it stays in the queue.
    queue->put_nowait(RealtimeEvent::input_text("kept"));
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_EQ(queue->get_nowait()->payload(), "kept");
  }());
}

// A bounded queue takes events while what waits stays within its bound; the put that would pass
// it raises the overflow error and leaves the queue as it was; what a getter takes frees room.
TEST(RealtimeEventQueueTest, ABoundedQueueRefusesWhatWouldPassItsBoundTable) {
  // Charged for each event on top of its content, so that even empty texts use up the bound.
  constexpr std::size_t kOverhead = RealtimeEventQueue::kEventOverheadBytes;
  // 24000 samples a second for 0.02 seconds are 480 samples, which at two bytes each make 960
  // bytes.
  const std::string chunk(960, '\x01');  // 20 ms of 24 kHz PCM
  struct Case {
    const char* name;
    std::size_t bound;
    std::function<RealtimeEvent(int)> event;  // the n-th event of the flood
    std::size_t accepted;                     // events taken before the first refusal
  };
  // The first three bounds are multiples of one event's cost, which gives the accepted count. In
  // the activity row, 9 is the length of tool_call and 1011 that of the JSON text: 1000 letters
  // and the 11 characters around them.
  const std::vector<Case> cases = {
      {"a flood of 20 ms audio chunks", 10 * (960 + kOverhead), [&](int) { return RealtimeEvent::output_audio(Bytes{chunk}); }, 10},
      {"a flood of empty texts is bounded by the charge per event", 10 * kOverhead,
       [](int) { return RealtimeEvent::output_text(""); }, 10},
      // "tool_call", then {"args":"a…a"} as text.
      {"activity metadata counts at its JSON text's size", 3 * (kOverhead + 9 + 1011),
       [](int) { return RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL, Json{{"args", std::string(1000, 'a')}}); }, 3},
      {"one event larger than the bound enters an empty queue, and nothing after it", 100,
       [&](int) { return RealtimeEvent::output_audio(Bytes{chunk}); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zc::syncify([&]() -> Task<void> {
      auto queue = std::make_shared<RealtimeEventQueue>(c.bound);
      std::size_t accepted = 0;
      std::optional<std::string> refusal;
      // The cap ends the flood if no refusal comes, so the test then fails on its counts and does
      // not loop on.
      for (int i = 0; i < 10000 && !refusal; ++i) {
        try {
          queue->put_nowait(c.event(i));
          ++accepted;
        } catch (const RealtimeOutputOverflowError& e) {
          refusal = e.str();
        }
      }
      EXPECT_EQ(accepted, c.accepted);
      EXPECT_TRUE(refusal);
      EXPECT_EQ(queue->size(), c.accepted);
      const std::size_t full = queue->bytes();
      // Events of a row cost the same, so the total is the count times one cost. In the last row
      // that single event puts the total above the bound.
      EXPECT_EQ(full, c.accepted * RealtimeEventQueue::cost_of(c.event(0)));
      // The refused put through the coroutine form, too; then a get makes room for one more.
      auto putting = queue->put(c.event(0));
      EXPECT_THROW(co_await std::move(putting), RealtimeOutputOverflowError);
      EXPECT_EQ(queue->bytes(), full);
      auto getting = queue->get();
      (void)co_await std::move(getting);
      // One get frees one event's cost, so an equal event fits again and the total returns to
      // full. In the last row the get empties the queue, which lets the oversized event in once
      // more.
      queue->put_nowait(c.event(0));
      EXPECT_EQ(queue->bytes(), full);
      while (queue->get_nowait()) {
      }
      // Any remainder after draining would narrow the bound for later events.
      EXPECT_EQ(queue->bytes(), 0u);
    }());
  }
}

TEST(RealtimeEventQueueTest, BoundedPutsFromSeveralThreadsKeepTheBound) {
  const std::string chunk(960, '\x01');
  const std::size_t cost = RealtimeEventQueue::cost_of(RealtimeEvent::output_audio(Bytes{chunk}));
  // Room for exactly 50 events against 4 * 100 = 400 puts. Nothing is taken out meanwhile, so 350
  // are refused in whatever order the threads run.
  RealtimeEventQueue queue(50 * cost);
  // Atomic because the producers count their refusals at the same time.
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // The refusal has to be caught within the thread, since an exception that leaves a
        // std::thread's function ends the program.
        try {
          queue.put_nowait(RealtimeEvent::output_audio(Bytes{chunk}));
        } catch (const RealtimeOutputOverflowError&) {
          ++refused;
        }
      }
    });
  // The threads use the queue and the counter by reference, so they must be done before the totals
  // are read.
  for (auto& p : producers) p.join();
  EXPECT_EQ(queue.size(), 50u);
  EXPECT_EQ(refused.load(), 350);
  EXPECT_EQ(queue.bytes(), 50 * cost);
  // An unbounded queue counts nothing and refuses nothing.
  RealtimeEventQueue unbounded;
  for (int i = 0; i < 1000; ++i) unbounded.put_nowait(RealtimeEvent::output_audio(Bytes{chunk}));
  EXPECT_EQ(unbounded.size(), 1000u);
  // With no bound the byte count stays at 0, so it says nothing about how much is waiting.
  EXPECT_EQ(unbounded.bytes(), 0u);
  EXPECT_FALSE(unbounded.max_bytes());
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
