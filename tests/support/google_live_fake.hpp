#pragma once
// FakeServer dressed as the Gemini Live API (the Gemini API's and Vertex AI's WebSocket
// endpoints): what tests/sdk_check has the official `@google/genai` SDK connect to and parse, shared
// with the C++ tests so both see the same wire format.
//
// Route: GET /ws/* upgraded to a WebSocket when the path names BidiGenerateContent, with
// credentials ("x-goog-api-key" or the SDK's "key" query on the Gemini API, "Authorization: Bearer
// <google_fake::kAccessToken>" on Vertex AI); a request without them is refused with 401 and
// Google's JSON error body. The first client message must be {"setup": {"model": ...}}; the
// model's last path segment picks the script:
//
//   kLiveModel        "setupComplete", then one turn per client message (below)
//   kCloseBeforeSetup a close with 1000 right after the setup message
//   kNoSetupComplete  never "setupComplete": a turnComplete mark first, then one turn per client
//                     message (a server that answers the setup with something else)
//   kBadDataModel     "setupComplete", then for each client message a turn whose first audio part
//                     carries data that is not base64 (kBadData), its second kAudio
//   kGoAwayModel      "setupComplete", then at once {"goAway": {"timeLeft": "0s"}}, on every
//                     connection (a server that sends nothing but go-aways)
//   kFloodModel       "setupComplete", then kFloodMessages model turns of one audio part of 20 ms
//                     (kFloodChunkBytes), as fast as the socket takes them
//
// A turn answering realtime input or a tool response: a model turn with one inline audio part
// (kAudio, base64, "audio/pcm;rate=24000") in a binary frame, as the service sends its messages;
// the output transcription (kTranscript) in a text frame; a resumption update ("handle-<n>",
// n counting the server's turns, resumable); a generation-complete mark; then turnComplete.
// The input's text picks other answers:
//   "tool"        a toolCall of kFunctionName with args {"city": "Oslo"} and id kCallId
//   "go away"     {"goAway": {"timeLeft": "10s"}}
//   "close <N>"   a close with code N (1000, 1001, 1007, ...)
//   "burst <N>"   the burst of support/realtime_burst.hpp (one model turn of one audio part per
//                 chunk, one output transcription per piece, turnComplete), then at once a close
//                 with code N
#include <cstddef>
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::google_live_fake {

inline constexpr const char* kLiveModel = "gemini-live-fake";
inline constexpr const char* kCloseBeforeSetup = "gemini-live-close-before-setup";
inline constexpr const char* kNoSetupComplete = "gemini-live-no-setup-complete";
inline constexpr const char* kBadDataModel = "gemini-live-bad-data";
inline constexpr const char* kGoAwayModel = "gemini-live-go-away";
inline constexpr const char* kFloodModel = "gemini-live-flood";
inline constexpr int kFloodMessages = 400;
inline constexpr std::size_t kFloodChunkBytes = 960;  // 20 ms of 24 kHz PCM
inline constexpr const char* kAudio = "PCM\x01\x02\x03 audio";  // the bytes of each audio part
inline constexpr const char* kBadData = "%%% not base64 %%%";
inline constexpr const char* kTranscript = "Hello from the fake.";
inline constexpr const char* kFunctionName = "get_weather";
inline constexpr const char* kCallId = "call-1";

// Registers the live route on `server`.
void add_routes(FakeServer& server);

}  // namespace zintra_test_support::google_live_fake
