#pragma once
// FakeServer dressed as xAI's realtime voice websocket (GET /v1/realtime?model=..., upgraded): the
// server events in the shapes of xAI's voice agent API, and a handler route that plays one scripted
// conversation per connection. No official xAI realtime SDK exists to check these against.
//
//   FakeServer server;
//   xai_realtime_fake::add_routes(server, {{.events = {xai_realtime_fake::text_delta("hi"),
//                                                      xai_realtime_fake::response_done()}}});
//   utils::RealtimeEndpointOverrideForTests to_fake(std::string(XAI_REALTIME_BASE_URL),
//                                                   xai_realtime_fake::endpoint(server));
//
// On connect the fake sends "conversation.created"; once the client's first message (the session
// update) has arrived, "session.updated" echoing its session, then the conversation's `events`;
// then it ends as `end` says. With `stay_open` it answers each later client message whose "type"
// has an answer, until the client closes.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"
#include "zintra_ridizirad/testing/realtime_endpoint_override.hpp"

namespace zintra_test_support::xai_realtime_fake {

inline constexpr std::string_view kPath = "/v1/realtime";

// "ws://127.0.0.1:PORT/v1/realtime", what tests put in place of the real endpoint.
std::string endpoint(const FakeServer& server);

// Server events. Values given as JSON are sent as they are (tests of odd shapes pass non-text).
std::string conversation_created();
std::string session_updated(const Json& session);
std::string response_created();
std::string audio_delta(std::string_view pcm);  // the PCM in standard base64
std::string audio_delta_value(const Json& delta);
std::string audio_done();
std::string transcript_delta(const Json& delta);
std::string text_delta(const Json& delta);
std::string input_transcription_completed(const Json& transcript);
std::string function_call_arguments_done(const Json& call_id, const Json& name, const Json& arguments);
std::string speech_started();
std::string speech_stopped();
std::string response_done();
std::string error_event(std::string_view type, std::string_view message);

enum class End { close, reset, stay_open };

struct Answer {
  std::string on_type;              // the client message's "type"
  std::vector<std::string> events;  // sent in answer
  std::optional<End> then;          // close or reset after them; stay open when unset
};

struct Conversation {
  std::vector<std::string> events;
  End end = End::close;
  std::vector<Answer> answers;  // with End::stay_open
  int close_code = 1000;       // of End::close
  std::string close_reason;
  // Counts connections whose client closed the websocket (with stay_open).
  std::shared_ptr<std::atomic<int>> client_closes = std::make_shared<std::atomic<int>>(0);
};

// GET kPath: connection n plays conversations[n], the last one again for later connections.
void add_routes(FakeServer& server, std::vector<Conversation> conversations);

}  // namespace zintra_test_support::xai_realtime_fake
