#pragma once
// What the Pipecat realtime tests share: an orchestrator over an in-process socket, built inside a
// task-group scope as the session builds it, the golden frames, and readers of what was queued.
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../realtime_test_kit.hpp"
#include "support/test_data.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/pipecat_realtime_session.hpp"

namespace zintra_ridizirad::realtime_session::pipecat_test {

using namespace test_kit;
using zintra_core::Json;

inline const char* kPipecatLogger = "zintra_ridizirad.test.pipecat_realtime";

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The serialised bytes of the golden frame named `name` (tests/data/pipecat/golden.json).
inline std::string golden(const std::string& name) {
  static const Json goldens = [] {
    std::ifstream in(zintra_test_support::test_data_path("pipecat/golden.json"));
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  for (const auto& g : goldens)
    if (g["name"] == name) return from_hex(g["bytes"].get<std::string>());
  throw std::runtime_error("no golden frame " + name);
}

inline std::vector<std::string> lines_of(const zintra_core::logging::LogCapture& capture,
                                         zintra_core::logging::Level level, const std::string& logger = kPipecatLogger) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level && r.logger == logger) out.push_back(r.text);
  return out;
}

inline std::vector<std::string> warnings_of(const zintra_core::logging::LogCapture& capture) {
  return lines_of(capture, zintra_core::logging::Level::warning);
}

// One orchestrator over an in-process socket, with fresh queues and state.
struct PipecatHarness {
  ScriptedMessageSocket socket;
  InputStreamers inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
  std::shared_ptr<RecordingOutputStreamer> output = std::make_shared<RecordingOutputStreamer>();
  OutputStreamers outputs = outputs_of(output);
  std::shared_ptr<RealtimeEventQueue> input_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeEventQueue> output_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::optional<PipecatRealtimeOrchestrator> orchestrator;
  std::exception_ptr error;  // what `body` (or the scope) raised

  // Builds the orchestrator inside a scope and runs `body` there; records what leaves.
  void run(std::function<Task<void>(PipecatRealtimeOrchestrator&)> body) {
    auto make = [this](zc::TaskGroupScope& group) -> PipecatRealtimeOrchestrator& {
      return orchestrator.emplace(socket, group, input_queue, output_queue, inputs, outputs, state,
                                  zintra_core::LoggerManager().get_logger(kPipecatLogger));
    };
    if (auto left = run_in_scope<PipecatRealtimeOrchestrator>(make, std::move(body))) error = left;
  }

  // Feeds the agent's messages ("T:<text>" for a text message, else binary), then a normal close,
  // through the receive loop.
  void receive(const std::vector<std::string>& messages) {
    for (const auto& m : messages) {
      if (m.starts_with("T:")) socket.push_text(m.substr(2));
      else socket.push_binary(m);
    }
    socket.push_end();
    run([](PipecatRealtimeOrchestrator& o) { return o.receive_model_output(); });
  }
};

// Little-endian 16-bit PCM of `samples` samples, a slow ramp (so resampling keeps it smooth).
inline std::string pcm_ramp(std::size_t samples) {
  std::string out;
  out.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto value = static_cast<std::int16_t>((i * 37) % 8000);
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
  }
  return out;
}

}  // namespace zintra_ridizirad::realtime_session::pipecat_test
