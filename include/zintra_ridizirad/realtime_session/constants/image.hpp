#pragma once
// Defines constants for image processing.
//
// References:
//   NONE
#include <string_view>

namespace zintra_ridizirad::realtime_session {

// Defines constants for input image processing.
struct InputImageConfig {
  static constexpr std::string_view DEVICE_PATH = "/dev/video0";
  static constexpr int FPS = 3;
  static constexpr int MAX_CONSECUTIVE_READ_ERRORS = 30;
  static constexpr double RETRY_BACKOFF_SECONDS = 0.1;
};

}  // namespace zintra_ridizirad::realtime_session
