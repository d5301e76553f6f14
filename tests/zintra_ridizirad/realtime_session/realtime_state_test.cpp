#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"

#include <gtest/gtest.h>

#include <thread>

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
    EXPECT_FALSE(state->get_terminated());
    EXPECT_EQ(state->to_json(), Json({{"interruption", false}, {"console_mode", "activity"}, {"session_handler", nullptr}}));

    co_await state->set_interruption(true);
    co_await state->set_interruption(true);
    co_await state->set_interruption(false);
    EXPECT_FALSE(co_await state->get_interruption());

    co_await state->set_session_handler("handle-1");
    EXPECT_EQ(co_await state->get_session_handler(), Json("handle-1"));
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
    co_await yield_rounds();
    // A cancelled waiter leaves; the others keep waiting.
    cancelled->cancel();
    co_await yield_rounds();
    EXPECT_TRUE(cancelled->cancelled());
    for (auto& w : waiters) EXPECT_FALSE(w->done);

    state->set_terminated();
    state->set_terminated();  // harmless
    for (auto& w : waiters) co_await w->join();
    for (auto& w : waiters) EXPECT_FALSE(w->error);
    EXPECT_TRUE(state->get_terminated());
    // Returns at once once set.
    auto again = state->wait_terminated();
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
    second->cancel();
    co_await first->join();
    co_await second->join();
    // Whether or not the second got through before its cancellation, the lock is free.
    auto reading = state->get_interruption();
    bool value = co_await test_kit::run_with_deadline(std::move(reading), 5.0);
    EXPECT_EQ(value, !second->cancelled() ? false : true);
  }());
}

// ---- The event queue ----

TEST(RealtimeEventQueueTest, FifoAndNowaitForms) {
  zc::syncify([]() -> Task<void> {
    auto queue = std::make_shared<RealtimeEventQueue>();
    EXPECT_TRUE(queue->empty());
    EXPECT_FALSE(queue->get_nowait().has_value());
    auto held111_0 = RealtimeEvent::input_text("a");
    co_await queue->put(std::move(held111_0));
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
    std::thread producer([queue] {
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
    auto getter = start_task(ex, [](std::shared_ptr<RealtimeEventQueue> q) -> Task<void> {
      auto getting = q->get();
      (void)co_await std::move(getting);
    }(queue));
    co_await yield_rounds();
    getter->cancel();
    co_await getter->join();
    EXPECT_TRUE(getter->cancelled());
    queue->put_nowait(RealtimeEvent::input_text("kept"));
    EXPECT_EQ(queue->size(), 1u);
    EXPECT_EQ(queue->get_nowait()->payload(), "kept");
  }());
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
