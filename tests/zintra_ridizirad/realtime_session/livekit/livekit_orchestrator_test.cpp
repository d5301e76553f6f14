// The LiveKit orchestrator on its own, in a scope of the test's: the output loop passes every
// event in order, also those queued before the outputs were initialized and while the state says
// "interrupted", and a failing output streamer ends the conversation.
#include <gtest/gtest.h>

#include "livekit_test_kit.hpp"

namespace zintra_ridizirad::realtime_session::livekit_test {
namespace {

struct OrchestratorRun {
  std::vector<std::string> handled;  // "handle:<payload>" of the output streamer, in order
  std::exception_ptr error;
  bool ended_on_termination = false;
};

// Runs one orchestrator over `outputs` with `queued` already on the output queue; once the output
// streamer has handled `wait_for` events, TERMINATION goes on the input queue.
OrchestratorRun run_orchestrator(const OutputStreamers& outputs, std::vector<RealtimeEvent> queued, std::size_t wait_for,
                                 const std::shared_ptr<RecordingOutputStreamer>& watched) {
  OrchestratorRun run;
  auto room = livekit::Room::create();
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  for (auto& event : queued) output_queue->put_nowait(std::move(event));
  auto state = std::make_shared<RealtimeState>();
  const InputStreamers inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  std::optional<LiveKitRealtimeOrchestrator> orchestrator;
  zc::syncify([&]() -> Task<void> {
    auto interrupting = state->set_interruption(true);  // no filter: it changes nothing here
    co_await std::move(interrupting);
    const zc::Executor ex = co_await boost::asio::this_coro::executor;
    // Named: the coroutine reads its captures through the lambda, which must outlive it.
    const auto drive = [&]() -> Task<void> {
      for (int i = 0; i < 5000; ++i) {
        std::size_t handled = 0;
        for (const auto& call : watched->calls()) handled += call.what.starts_with("handled:");
        if (handled >= wait_for) break;
        auto yielding = yield_rounds(1);
        co_await std::move(yielding);
      }
      input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    };
    auto driver = start_task(ex, drive());
    try {
      auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
        orchestrator.emplace(room, group, input_queue, output_queue, inputs, outputs, state,
                             zintra_core::LoggerManager().get_logger("zintra_ridizirad.test.livekit"));
        auto starting = orchestrator->start();
        co_await std::move(starting);
      });
      auto guarded = run_with_deadline(std::move(running));
      co_await std::move(guarded);
    } catch (...) {
      run.error = std::current_exception();
    }
    driver->cancel();
    auto joining = driver->join();
    co_await std::move(joining);
  }());
  for (const auto& call : watched->calls())
    if (call.what.starts_with("handle:")) run.handled.push_back(call.what);
  run.ended_on_termination = orchestrator && orchestrator->ended_on_termination();
  return run;
}

TEST_F(LiveKitTest, EventsQueuedBeforeTheOutputsAreInitializedArriveInOrderUnfiltered) {
  std::vector<RealtimeEvent> queued;
  queued.push_back(RealtimeEvent::output_text("first"));
  queued.push_back(RealtimeEvent::output_audio(Bytes{"pcm"}));
  queued.push_back(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
  queued.push_back(RealtimeEvent::output_text("second"));
  auto first = std::make_shared<RecordingOutputStreamer>();
  auto second = std::make_shared<RecordingOutputStreamer>();
  const auto outputs = outputs_of(first, second);
  const OrchestratorRun run = run_orchestrator(outputs, std::move(queued), 4, second);
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(run.error));
  EXPECT_TRUE(run.ended_on_termination);
  const std::vector<std::string> want = {"handle:first", "handle:pcm", "handle:interruption", "handle:second"};
  EXPECT_EQ(run.handled, want);
  // Each event went to the first streamer before the second.
  std::vector<std::string> first_handled;
  for (const auto& call : first->calls())
    if (call.what.starts_with("handle:")) first_handled.push_back(call.what);
  EXPECT_EQ(first_handled, want);
  EXPECT_EQ(first->calls().front().what, "initialize");
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"create_room", "create_audio_source 16000 1",
                                                       "create_audio_track input_audio",
                                                       "publish input_audio SOURCE_MICROPHONE", "on track_subscribed",
                                                       "register_text_stream_handler lk.transcription"}));
}

TEST_F(LiveKitTest, AFailingOutputStreamerEndsTheConversationWithItsError) {
  std::vector<RealtimeEvent> queued;
  queued.push_back(RealtimeEvent::output_text("boom"));
  auto failing = std::make_shared<RecordingOutputStreamer>(StreamerScript{.fail_handle = true});
  auto other = std::make_shared<RecordingOutputStreamer>();
  const auto outputs = outputs_of(failing, other);
  const OrchestratorRun run = run_orchestrator(outputs, std::move(queued), 1, other);
  ASSERT_TRUE(run.error);
  try {
    std::rethrow_exception(run.error);
  } catch (const zintra_core::ErrorGroup& group) {
    ASSERT_EQ(group.errors().size(), 1u);
    EXPECT_EQ(zintra_core::exceptions::describe(group.errors()[0]).message, "handle failed");
  } catch (...) {
    ADD_FAILURE() << "not an ErrorGroup";
  }
  EXPECT_FALSE(run.ended_on_termination);
  EXPECT_EQ(failing->count("close"), 1);
  EXPECT_EQ(other->count("close"), 1);
  EXPECT_EQ(other->count("handle:boom"), 0);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::livekit_test
