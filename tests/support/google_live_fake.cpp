// The Gemini Live fake: setup, then scripted turns (see google_live_fake.hpp).
#include "support/google_live_fake.hpp"

#include "support/google_fake.hpp"
#include "support/realtime_burst.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_test_support::google_live_fake {

namespace {

using Task = boost::asio::awaitable<void>;

// The two services differ in their credentials: LlmBidiService wants the exact bearer token, while
// GenerativeService accepts any non-empty key, in the header or the query. Any other path is
// refused.
bool authorized(const RecordedRequest& r) {
  if (r.path.find("LlmBidiService/BidiGenerateContent") != std::string::npos)
    return r.header("authorization").value_or("") == std::string("Bearer ") + google_fake::kAccessToken;
  if (r.path.find("GenerativeService.BidiGenerateContent") == std::string::npos) return false;
  if (!r.header("x-goog-api-key").value_or("").empty()) return true;
  for (const auto& [name, value] : r.query_params)
    if (name == "key" && !value.empty()) return true;
  return false;
}

// The data goes in as given, so callers encode it first.
Json audio_part(const std::string& data) {
  return {{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", data}}}};
}

// (Each message is a named local before it is awaited: GCC 12 destroys a temporary of a co_await
// expression twice.)
Task send_json(ServerSocket& ws, const Json& message, bool binary = false) {
  // The message is held by reference across the await, so the caller's Json must live until the
  // send completes. Text and binary frames carry the same JSON.
  std::string text = message.dump();
  if (binary)
    co_await ws.send_binary(std::move(text));
  else
    co_await ws.send_text(std::move(text));
}

// One answer to a client message; false once the connection is closed.
boost::asio::awaitable<bool> answer(ServerSocket& ws, const std::string& model, const Json& message, int& turns) {
  // Stays empty for anything but a text input, including unparsable messages and tool responses,
  // which then get the ordinary turn at the end.
  std::string text;
  if (message.contains("realtimeInput") && message["realtimeInput"].contains("text"))
    text = message["realtimeInput"]["text"].get<std::string>();
  // The digits after the prefix are the close code, so "close 1011" closes with 1011. Returning
  // false makes serve stop reading.
  if (text.starts_with("close ")) {
    std::string reason = "closing";
    co_await ws.close(std::stoi(text.substr(6)), std::move(reason));
    co_return false;
  }
  // Sends all audio in binary frames, then the transcript and turnComplete as text, and closes at
  // once with the given code, so a client still has messages to read when the close arrives.
  if (text.starts_with("burst ")) {
    for (int i = 0; i < realtime_burst::kChunks; ++i) {
      const Json part = audio_part(zintra_core::text::base64_encode(realtime_burst::chunk(i)));
      const Json turn{{"serverContent", {{"modelTurn", {{"role", "model"}, {"parts", Json::array({part})}}}}}};
      co_await send_json(ws, turn, true);
    }
    for (const auto& piece : realtime_burst::kTranscript) {
      const Json said{{"serverContent", {{"outputTranscription", {{"text", piece}}}}}};
      co_await send_json(ws, said);
    }
    const Json complete{{"serverContent", {{"turnComplete", true}}}};
    co_await send_json(ws, complete);
    std::string reason = "closing";
    co_await ws.close(std::stoi(text.substr(6)), std::move(reason));
    co_return false;
  }
  if (text == "go away") {
    const Json go_away{{"goAway", {{"timeLeft", "10s"}}}};
    co_await send_json(ws, go_away);
    co_return true;
  }
  // No turnComplete follows: the turn stays open until the client's next message.
  if (text == "tool") {
    const Json call{{"toolCall",
                     {{"functionCalls",
                       Json::array({{{"id", kCallId}, {"name", kFunctionName}, {"args", {{"city", "Oslo"}}}}})}}}};
    co_await send_json(ws, call);
    co_return true;
  }
  // Only ordinary turns count, so the first resumption handle is handle-1 even after a tool call.
  ++turns;
  const std::string audio = zintra_core::text::base64_encode(kAudio);
  // The bad data comes first in the same message, so a client has to get past it to reach the good
  // audio.
  Json parts = model == kBadDataModel ? Json::array({audio_part(kBadData), audio_part(audio)}) : Json::array({audio_part(audio)});
  const Json turn{{"serverContent", {{"modelTurn", {{"role", "model"}, {"parts", parts}}}}}};
  co_await send_json(ws, turn, true);
  // The order is part of the script: turnComplete comes last and marks the end of the turn.
  const std::vector<Json> rest = {
      {{"serverContent", {{"outputTranscription", {{"text", kTranscript}}}}}},
      {{"sessionResumptionUpdate", {{"newHandle", "handle-" + std::to_string(turns)}, {"resumable", true}}}},
      {{"serverContent", {{"generationComplete", true}}}},
      {{"serverContent", {{"turnComplete", true}}}}};
  for (const Json& m : rest) co_await send_json(ws, m);
  co_return true;
}

Task serve(ServerSocket& ws) {
  auto first = co_await ws.next();
  if (!first) co_return;
  // Parsing without exceptions gives a discarded value on bad input; the model then stays empty
  // and the plain setup path runs.
  Json setup = Json::parse(first->data, nullptr, false);
  std::string model;
  if (setup.is_object() && setup.contains("setup") && setup["setup"].contains("model"))
    model = setup["setup"]["model"].get<std::string>();
  // Keeps what follows the last slash. Without a slash, npos + 1 wraps to 0 and the name stays
  // whole.
  model = model.substr(model.rfind('/') + 1);
  if (model == kCloseBeforeSetup) {
    std::string reason;
    co_await ws.close(1000, std::move(reason));
    co_return;
  }
  // This model gets a turnComplete where the setup acknowledgement would be.
  if (model == kNoSetupComplete) {
    const Json mark{{"serverContent", {{"turnComplete", true}}}};
    co_await send_json(ws, mark);
  } else {
    const Json complete{{"setupComplete", Json::object()}};
    co_await send_json(ws, complete);
  }
  if (model == kGoAwayModel) {
    const Json go_away{{"goAway", {{"timeLeft", "0s"}}}};
    co_await send_json(ws, go_away);
  } else if (model == kFloodModel) {
    // Encoded once and sent repeatedly, before any further client message is read.
    const std::string audio = zintra_core::text::base64_encode(std::string(kFloodChunkBytes, '\x01'));
    const Json turn{{"serverContent", {{"modelTurn", {{"role", "model"}, {"parts", Json::array({audio_part(audio)})}}}}}};
    for (int i = 0; i < kFloodMessages; ++i) co_await send_json(ws, turn, true);
  }
  // Counts per connection, so the handles start again at 1 on a new one.
  int turns = 0;
  while (auto message = co_await ws.next()) {
    Json parsed = Json::parse(message->data, nullptr, false);
    bool open = co_await answer(ws, model, parsed, turns);
    if (!open) co_return;
  }
}

}  // namespace

void add_routes(FakeServer& server) {
  const Handler handler = [](const RecordedRequest& r) {
    // Checked before the upgrade, so a refused client sees a plain HTTP 401 and no socket is
    // opened.
    if (!authorized(r))
      return Reply::json({{"error", {{"code", 401}, {"message", "API key not valid."}, {"status", "UNAUTHENTICATED"}}}},
                         401);
    return Reply::websocket_handler(serve);
  };
  server.on("GET", "/ws/*", handler);
  // The SDK joins its base URL ("ws://host:port/") and "/ws/..." with both slashes.
  server.on("GET", "//ws/*", handler);
}

}  // namespace zintra_test_support::google_live_fake
