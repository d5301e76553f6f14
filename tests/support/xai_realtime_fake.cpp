#include "support/xai_realtime_fake.hpp"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "zintra_core/text/base64.hpp"

namespace zintra_test_support::xai_realtime_fake {

namespace {

using boost::asio::awaitable;

int next_event_id() {
  static std::atomic<int> id{0};
  return ++id;
}

std::string event(std::string_view type, Json fields = Json::object()) {
  Json out = Json::object();
  out["event_id"] = "event_" + std::to_string(next_event_id());
  out["type"] = type;
  for (auto& [key, value] : fields.items()) out[key] = value;
  return out.dump();
}

Json output_fields() {
  return Json{{"response_id", "resp_1"}, {"item_id", "item_1"}, {"output_index", 0}, {"content_index", 0}};
}

std::string type_of(const std::string& text) {
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_object() && parsed.contains("type") && parsed["type"].is_string()) return parsed["type"];
  return "";
}

awaitable<bool> finish(ServerSocket& ws, End end, int code, std::string reason) {
  if (end == End::close) {
    co_await ws.close(code, std::move(reason));
    co_return true;
  }
  if (end == End::reset) {
    ws.reset();
    co_return true;
  }
  co_return false;
}

// (GCC 12: no temporary of a class type inside a co_await expression, hence the named locals.)
awaitable<void> play(ServerSocket& ws, Conversation conversation) {
  std::string created = conversation_created();
  co_await ws.send_text(std::move(created));
  auto first = co_await ws.next();
  if (!first) co_return;
  const Json update = Json::parse(first->data, nullptr, false);
  Json session;
  if (update.is_object() && update.contains("session")) session = update["session"];
  std::string updated = session_updated(session);
  co_await ws.send_text(std::move(updated));
  for (const auto& e : conversation.events) {
    std::string text = e;
    co_await ws.send_text(std::move(text));
  }
  const bool ended = co_await finish(ws, conversation.end, conversation.close_code, conversation.close_reason);
  if (ended) co_return;
  while (auto message = co_await ws.next()) {
    const std::string type = type_of(message->data);
    for (const auto& reply : conversation.answers) {
      if (reply.on_type != type) continue;
      for (const auto& e : reply.events) {
        std::string text = e;
        co_await ws.send_text(std::move(text));
      }
      if (!reply.then) continue;
      const bool done = co_await finish(ws, *reply.then, conversation.close_code, conversation.close_reason);
      if (done) co_return;
    }
  }
  ++*conversation.client_closes;
}

}  // namespace

std::string endpoint(const FakeServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + std::string(kPath);
}

std::string conversation_created() {
  return event("conversation.created", {{"conversation", {{"id", "conv_1"}, {"object", "realtime.conversation"}}}});
}
std::string session_updated(const Json& session) { return event("session.updated", {{"session", session}}); }
std::string response_created() {
  return event("response.created", {{"response", {{"id", "resp_1"}, {"object", "realtime.response"},
                                                  {"status", "in_progress"}, {"output", Json::array()}}}});
}
std::string audio_delta(std::string_view pcm) { return audio_delta_value(zintra_core::text::base64_encode(pcm)); }
std::string audio_delta_value(const Json& delta) {
  Json fields = output_fields();
  fields["delta"] = delta;
  return event("response.output_audio.delta", std::move(fields));
}
std::string audio_done() { return event("response.output_audio.done", output_fields()); }
std::string transcript_delta(const Json& delta) {
  Json fields = output_fields();
  fields["delta"] = delta;
  return event("response.output_audio_transcript.delta", std::move(fields));
}
std::string text_delta(const Json& delta) {
  Json fields = output_fields();
  fields["delta"] = delta;
  return event("response.text.delta", std::move(fields));
}
std::string input_transcription_completed(const Json& transcript) {
  return event("conversation.item.input_audio_transcription.completed",
               {{"item_id", "item_0"}, {"content_index", 0}, {"transcript", transcript}});
}
std::string function_call_arguments_done(const Json& call_id, const Json& name, const Json& arguments) {
  return event("response.function_call_arguments.done", {{"response_id", "resp_1"},
                                                         {"item_id", "item_2"},
                                                         {"output_index", 1},
                                                         {"call_id", call_id},
                                                         {"name", name},
                                                         {"arguments", arguments}});
}
std::string speech_started() { return event("input_audio_buffer.speech_started", {{"audio_start_ms", 120}, {"item_id", "item_3"}}); }
std::string speech_stopped() { return event("input_audio_buffer.speech_stopped", {{"audio_end_ms", 980}, {"item_id", "item_3"}}); }
std::string response_done() {
  return event("response.done", {{"response", {{"id", "resp_1"}, {"object", "realtime.response"},
                                               {"status", "completed"}, {"output", Json::array()}}}});
}
std::string error_event(std::string_view type, std::string_view message) {
  return event("error", {{"error", {{"type", type}, {"code", "invalid_value"}, {"message", message}}}});
}

void add_routes(FakeServer& server, std::vector<Conversation> conversations) {
  std::vector<zintra_test_support::Reply> replies;
  for (auto& conversation : conversations)
    replies.push_back(zintra_test_support::Reply::websocket_handler(
        [conversation](ServerSocket& ws) { return play(ws, conversation); }));
  server.on("GET", std::string(kPath), std::move(replies));
}

}  // namespace zintra_test_support::xai_realtime_fake
