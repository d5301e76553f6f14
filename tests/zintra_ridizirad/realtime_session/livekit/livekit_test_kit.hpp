#pragma once
// What the LiveKit session's tests share: the fake RTC backend registered per test, the session's
// options with credentials, and an input streamer that puts a script of events on the input queue.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_rtc_backend.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/realtime_test_kit.hpp"

namespace zintra_ridizirad::realtime_session::livekit_test {

using namespace test_kit;
using zintra_test_support::FakeRtcBackend;
using zintra_test_support::RtcBackendForTests;
using zintra_test_support::ScopedEnv;

inline constexpr const char* END_LINE = "Conversation ended successfully.";
inline constexpr const char* TEXT_WARNING = "Text input is currently not supported in LiveKit realtime session.";

inline LiveKitRealtimeSession::Options session_options() {
  LiveKitRealtimeSession::Options options;
  options.url = "ws://127.0.0.1:7880";
  options.api_key = "APIkey123";
  options.api_secret = "secret-of-the-livekit-server-0123456789";
  options.room_name = "room-1";
  options.identity = "user-1";
  return options;
}

// A fresh fake backend registered for one test, with the LiveKit variables cleared.
class LiveKitTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRtcBackend> backend = std::make_shared<FakeRtcBackend>();
  RtcBackendForTests registered{backend};
  ScopedEnv no_key{"LIVEKIT_API_KEY", nullptr};
  ScopedEnv no_secret{"LIVEKIT_API_SECRET", nullptr};
};

// Puts its events on the input queue in order, then waits until the conversation stops it,
// noting how its task ended.
class ScriptedInputStreamer : public BaseInputStreamer {
 public:
  explicit ScriptedInputStreamer(std::vector<RealtimeEvent> events, bool fail_after_script = false)
      : events_(std::move(events)), fail_after_script_(fail_after_script) {}

  Task<void> stream_input() override {
    validate_initialization();
    auto queue = input_queue();
    for (const auto& event : events_) {
      auto putting = queue->put(event);
      co_await std::move(putting);
    }
    if (fail_after_script_) throw RidiziradRuntimeError("input device lost");
    try {
      for (;;) {
        auto sleeping = zc::sleep(3600.0);
        co_await std::move(sleeping);
      }
    } catch (...) {
      stopped = zintra_core::exceptions::is_cancellation(std::current_exception());
      throw;
    }
  }
  Task<void> close() override {
    ++closes;
    auto closing = BaseInputStreamer::close();
    co_await std::move(closing);
  }

  bool stopped = false;  // its task ended by cancellation
  int closes = 0;

 private:
  std::vector<RealtimeEvent> events_;
  bool fail_after_script_;
};

inline std::vector<RealtimeEvent> terminate_only() {
  std::vector<RealtimeEvent> events;
  events.push_back(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  return events;
}

}  // namespace zintra_ridizirad::realtime_session::livekit_test
