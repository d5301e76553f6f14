#pragma once
// FakeServer dressed as the OpenAI Realtime API's websocket (GET <prefix>/realtime?model=...): the
// server events that tests/sdk_check has the official `openai` SDK's OpenAIRealtimeWS parse
// (scripts/sdk-check.sh), shared by that check and the C++ tests.
//
// After the handshake the server sends "session.created", then answers each client event:
//   "session.update"             "session.updated" with the session; a session "type" other than
//                                "realtime" or "transcription" gets an "error" event instead
//                                (invalid_request_error), as the service answers it
//   "conversation.item.create"   "conversation.item.added" with the item and an id
//   "input_audio_buffer.append"  nothing (the service answers audio only through its VAD)
//   "response.create"            "response.created", the transcript deltas of kTranscriptDeltas,
//                                one "response.output_audio.delta" of kAudioPcm, "response.done";
//                                after a user message "burst <code>", the burst of
//                                support/realtime_burst.hpp instead (its transcript deltas, its
//                                audio deltas, "response.done") and at once a close with <code>
//   anything else                an "error" event
// The model in the query picks the rest:
//   kModel         stays open until the client closes
//   kClosingModel  closes with 1000 after its first "response.done"
//   kFloodModel    follows each response's audio delta with kFloodDeltas more of 20 ms each
//                  (kFloodChunkBytes), sent as fast as the socket takes them
//   kRefusedModel  refuses the handshake: 401 with a JSON body that quotes the Authorization header
//                  it received (a server that echoes the key)
#include <cstddef>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::openai_realtime_fake {

inline constexpr const char* kModel = "gpt-realtime";
inline constexpr const char* kClosingModel = "gpt-realtime-closing";
inline constexpr const char* kRefusedModel = "gpt-realtime-refused";
inline constexpr const char* kFloodModel = "gpt-realtime-flood";
inline constexpr int kFloodDeltas = 400;
inline constexpr std::size_t kFloodChunkBytes = 960;  // 20 ms of 24 kHz PCM
inline const std::vector<std::string> kTranscriptDeltas = {"Hello", " there."};
// 24 kHz PCM: four samples (0, 1, -1, 256).
inline const std::string kAudioPcm = std::string("\x00\x00\x01\x00\xff\xff\x00\x01", 8);

// Registers GET <prefix>/realtime.
void add_routes(FakeServer& server, const std::string& prefix = "/v1");

// How many connections of these routes (any server in the process) have ended from the client's
// side (a close, or the connection dropped) so far.
int ended_connections();

}  // namespace zintra_test_support::openai_realtime_fake
