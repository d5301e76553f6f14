#pragma once
// [BETA] The vocabulary of the Google realtime session: metadata and function-response keys, and
// the live connection settings every session starts from.
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::realtime_session {

// Defines valid keys in Google Realtime Session.
struct Key {
  static constexpr const char* ERROR = "error";
  static constexpr const char* MIME_TYPE = "mime_type";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* RESULT = "result";
  static constexpr const char* ROLE = "role";
};

// LiveConnectConfig keywords: audio answers, both sides transcribed. Never changed: each session
// merges its own copy.
inline const zintra_core::Json DEFAULT_LIVE_CONNECT_CONFIG = {
    {"response_modalities", zintra_core::Json::array({"AUDIO"})},
    {"input_audio_transcription", zintra_core::json_object()},
    {"output_audio_transcription", zintra_core::json_object()},
};

}  // namespace zintra_ridizirad::realtime_session
