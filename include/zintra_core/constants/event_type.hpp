#pragma once
// Event type texts of streaming events. A block's start and end types are its base type followed
// by a suffix, joined as plain text: "thinking" + "_start" is "thinking_start".

namespace zintra_core::constants {

struct EventType {
  static constexpr const char* ACTIVITY = "activity";
  static constexpr const char* CODE = "code";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* DATA = "data";
  static constexpr const char* STATUS = "status";
};

struct EventTypeSuffix {
  static constexpr const char* START = "_start";
  static constexpr const char* END = "_end";
};

}  // namespace zintra_core::constants
