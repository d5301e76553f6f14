#pragma once
// What the xAI realtime tests share: an orchestrator over an in-process socket, built inside a
// task-group scope as the session builds it, and readers of what it queued and sent.
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/xai_realtime_session.hpp"

namespace zintra_ridizirad::realtime_session::xai_test {

using namespace test_kit;
using zintra_core::Json;

inline const char* kXaiLogger = "zintra_ridizirad.test.xai_realtime";

inline std::vector<std::string> texts_sent(const ScriptedMessageSocket& socket) {
  std::vector<std::string> out;
  for (const auto& message : socket.sent) out.push_back(message.data);
  return out;
}

// A socket that notes the interruption flag as each message is sent.
class FlagNotingSocket : public ScriptedMessageSocket {
 public:
  std::shared_ptr<RealtimeState> state;
  std::vector<bool> flags;
  Task<void> send_text(std::string text) override {
    auto reading = state->get_interruption();
    flags.push_back(co_await std::move(reading));
    auto sending = ScriptedMessageSocket::send_text(std::move(text));
    co_await std::move(sending);
  }
};

// One orchestrator over `socket`, with fresh queues and state.
struct XaiHarness {
  FlagNotingSocket socket;
  InputStreamers inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  OutputStreamers outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
  std::shared_ptr<RealtimeEventQueue> input_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeEventQueue> output_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  XAIToolDict tools;
  std::optional<XAIRealtimeOrchestrator> orchestrator;
  std::exception_ptr error;  // what `body` (or the scope) raised

  XaiHarness() { socket.state = state; }

  // Builds the orchestrator inside a scope and runs `body` there (no loop is started unless the
  // body starts it); records what leaves.
  void run(std::function<Task<void>(XAIRealtimeOrchestrator&)> body) {
    auto make = [this](zc::TaskGroupScope& group) -> XAIRealtimeOrchestrator& {
      return orchestrator.emplace(socket, group, input_queue, output_queue, inputs, outputs, state, tools,
                                  zintra_core::LoggerManager().get_logger(kXaiLogger));
    };
    if (auto left = run_in_scope<XAIRealtimeOrchestrator>(make, std::move(body))) error = left;
  }

  // Feeds the server messages, then a normal close, through the receive loop.
  void receive(const std::vector<std::string>& messages) {
    for (const auto& m : messages) socket.push_text(m);
    socket.push_end();
    run([](XAIRealtimeOrchestrator& o) { return o.receive_model_output(); });
  }
};

// Debug lines are kept while it lives; the log level before it is restored when it goes.
struct DebugLogging {
  zintra_core::logging::Level before = zintra_core::LoggerManager::level();
  DebugLogging() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::debug); }
  ~DebugLogging() { zintra_core::LoggerManager::set_level(before); }
};

inline std::vector<std::string> warnings_of(const zintra_core::logging::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == zintra_core::logging::Level::warning && r.logger == kXaiLogger) out.push_back(r.text);
  return out;
}

}  // namespace zintra_ridizirad::realtime_session::xai_test

namespace zintra_ridizirad::realtime_session::xai_test {

// An input streamer that puts its events on the input queue (each after `delay` seconds), then,
// once `end_when` answers true (checked every few milliseconds), a TERMINATION; without it, it
// waits until the conversation stops it.
class ScriptedInputStreamer : public BaseInputStreamer {
 public:
  explicit ScriptedInputStreamer(std::vector<RealtimeEvent> events, double delay = 0.0,
                                 std::function<bool()> end_when = nullptr)
      : events_(std::move(events)), delay_(delay), end_when_(std::move(end_when)) {}
  Task<void> stream_input() override {
    validate_initialization();
    auto queue = input_queue();
    for (auto event : events_) {
      if (delay_ > 0) co_await zc::sleep(delay_);
      queue->put_nowait(std::move(event));
    }
    if (end_when_) {
      while (!end_when_()) co_await zc::sleep(0.005);
      queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    }
    for (;;) co_await zc::sleep(3600.0);
  }
  Task<void> close() override {
    ++closes;
    co_await BaseInputStreamer::close();
  }
  int closes = 0;

 private:
  std::vector<RealtimeEvent> events_;
  double delay_;
  std::function<bool()> end_when_;
};

}  // namespace zintra_ridizirad::realtime_session::xai_test
