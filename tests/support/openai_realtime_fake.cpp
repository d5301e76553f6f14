/*
 * Plays the server side of a realtime session over a websocket. The route handler reads the model
 * from the query and either refuses the handshake with a plain HTTP reply or hands the socket to a
 * coroutine. That coroutine greets the client, then reads one frame at a time and sends the whole
 * answer before it reads the next. What must survive between frames, such as the merged session
 * and the last user text, lives in a per-connection object; only the count of ended connections is
 * shared across the process.
 */
#include "support/openai_realtime_fake.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "support/realtime_burst.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_test_support::openai_realtime_fake {

namespace {

using boost::asio::awaitable;

// A function-local static is initialised once, on first use, even with several threads; the atomic
// lets connections on different threads add to it.
std::atomic<int>& ended() {
  static std::atomic<int> count{0};
  return count;
}

// State of one socket, owned by its serve() coroutine, so it needs no locking. Events built here
// take their ids from next_id when they are created, so create them in the order they are sent.
struct Connection {
  std::string model;
  int next_id = 1;
  // Top-level keys from the accepted session updates so far, without the defaults that
  // session_object() adds.
  Json session = Json::object();
  std::string last_text;  // of the last user message item

  std::string event_id() { return "event_" + std::to_string(next_id++); }
  Json event(std::string type) {
    Json e = Json::object();
    e["type"] = std::move(type);
    e["event_id"] = event_id();
    return e;
  }
  Json error(std::string type, std::string code, std::string message, Json param, const Json& client_event) {
    Json e = event("error");
    Json body = Json::object();
    body["type"] = std::move(type);
    body["code"] = std::move(code);
    body["message"] = std::move(message);
    body["param"] = std::move(param);
    // Echoes the client's own event_id so it can match the error to its request; null when it sent
    // none or the frame was not a JSON object.
    body["event_id"] = client_event.is_object() && client_event.contains("event_id") ? client_event["event_id"] : Json();
    e["error"] = std::move(body);
    return e;
  }
  Json session_object() const {
    Json s = Json::object();
    s["type"] = "realtime";
    s["object"] = "realtime.session";
    s["id"] = "sess_fake";
    s["model"] = model;
    s["output_modalities"] = Json::array({"audio"});
    s["instructions"] = "";
    // Applied after the defaults so that the client's values win, including "type" for a
    // transcription session.
    for (const auto& [k, v] : session.items()) s[k] = v;
    return s;
  }
  // Used for both the opening and the closing event of a response; "output" stays empty even when
  // completed, so the content reaches the client only through the deltas.
  Json response(std::string status) const {
    Json r = Json::object();
    r["object"] = "realtime.response";
    r["id"] = "resp_fake";
    r["status"] = std::move(status);
    r["status_details"] = nullptr;
    r["conversation_id"] = "conv_fake";
    r["output_modalities"] = Json::array({"audio"});
    r["output"] = Json::array();
    r["max_output_tokens"] = "inf";
    r["metadata"] = nullptr;
    return r;
  }
};

// The model is taken by value so that the coroutine frame owns it; the socket is a reference and
// must outlive the coroutine.
awaitable<void> serve(ServerSocket& ws, std::string model) {
  Connection c{std::move(model)};
  {
    Json created = c.event("session.created");
    created["session"] = c.session_object();
    co_await ws.send_text(created.dump());
  }
  for (;;) {
    auto frame = co_await ws.next();
    // No frame means the client's side is gone. This is the only path that counts; the returns
    // after the fake's own close leave the counter alone.
    if (!frame) {
      ++ended();
      co_return;
    }
    // Parsing without exceptions turns bad JSON into a discarded value. Its type then becomes the
    // empty string, which lands in the final error branch, so the typed branches can rely on an
    // object.
    Json event = Json::parse(frame->data, nullptr, false);
    const std::string type = event.is_object() && event.contains("type") && event["type"].is_string()
                                 ? event["type"].get<std::string>()
                                 : std::string();
    if (type == "session.update") {
      Json session = event.value("session", Json::object());
      // A session without a "type" yields null here and is refused as well, with "Invalid value:
      // null" in the message.
      Json session_type = session.is_object() ? session.value("type", Json()) : Json();
      if (session_type != "realtime" && session_type != "transcription") {
        co_await ws.send_text(c.error("invalid_request_error", "invalid_value",
                                      "Invalid value: " + session_type.dump() +
                                          ". Supported values are: 'realtime' and 'transcription'.",
                                      "session.type", event)
                                  .dump());
        // Skips the merge below, so a refused update leaves the session as it was.
        continue;
      }
      // The merge is shallow: a nested object in the update replaces the stored one whole, and
      // keys the update does not name are kept.
      if (session.is_object())
        for (const auto& [k, v] : session.items()) c.session[k] = v;
      Json updated = c.event("session.updated");
      updated["session"] = c.session_object();
      co_await ws.send_text(updated.dump());
    } else if (type == "conversation.item.create") {
      Json added = c.event("conversation.item.added");
      added["previous_item_id"] = nullptr;
      Json item = event.value("item", Json::object());
      // Cleared first, so an item without text in its first content part also cancels an earlier
      // "burst" request.
      c.last_text.clear();
      if (item.is_object() && item.contains("content") && item["content"].is_array() && !item["content"].empty() &&
          item["content"][0].is_object() && item["content"][0].contains("text") && item["content"][0]["text"].is_string())
        c.last_text = item["content"][0]["text"].get<std::string>();
      // Reads the counter without advancing it: if the event above took event_2, the item is
      // item_3 and the next event is event_3. Items stay distinct because each creation uses up an
      // event id. An id sent by the client is overwritten.
      item["id"] = "item_" + std::to_string(c.next_id);
      item["object"] = "realtime.item";
      item["status"] = "completed";
      added["item"] = std::move(item);
      co_await ws.send_text(added.dump());
    } else if (type == "input_audio_buffer.append") {
      // The service's VAD decides when to answer; the fake never does.
    } else if (type == "response.create") {
      Json created = c.event("response.created");
      created["response"] = c.response("in_progress");
      co_await ws.send_text(created.dump());
      // The text stays set after a response, so this depends on the latest item, not on the
      // response.create event itself.
      const bool burst = c.last_text.starts_with("burst ");
      const std::vector<std::string>& transcript = burst ? realtime_burst::kTranscript : kTranscriptDeltas;
      for (const auto& text : transcript) {
        Json delta = c.event("response.output_audio_transcript.delta");
        delta["response_id"] = "resp_fake";
        delta["item_id"] = "item_out";
        delta["output_index"] = 0;
        delta["content_index"] = 0;
        delta["delta"] = text;
        co_await ws.send_text(delta.dump());
      }
      const auto audio_delta = [&](const std::string& pcm) {
        Json audio = c.event("response.output_audio.delta");
        audio["response_id"] = "resp_fake";
        audio["item_id"] = "item_out";
        audio["output_index"] = 0;
        audio["content_index"] = 0;
        audio["delta"] = zintra_core::text::base64_encode(pcm);
        return audio.dump();
      };
      if (burst) {
        for (int i = 0; i < realtime_burst::kChunks; ++i) {
          std::string chunk = audio_delta(realtime_burst::chunk(i));
          co_await ws.send_text(std::move(chunk));
        }
        Json done = c.event("response.done");
        done["response"] = c.response("completed");
        co_await ws.send_text(done.dump());
        std::string reason;
        // substr(6) drops "burst ", so "burst 1008" closes with code 1008; the text after the
        // prefix has to start with a number.
        co_await ws.close(std::stoi(c.last_text.substr(6)), std::move(reason));
        co_return;
      }
      co_await ws.send_text(audio_delta(kAudioPcm));
      if (c.model == kFloodModel) {
        // As fast as the socket takes them: 20 ms of audio each.
        const std::string chunk(kFloodChunkBytes, '\x01');
        // 400 chunks of 960 bytes make 384000 bytes, or 8 s of audio. Awaiting each send keeps
        // them in order and ahead of "response.done".
        for (int i = 0; i < kFloodDeltas; ++i) co_await ws.send_text(audio_delta(chunk));
      }
      Json done = c.event("response.done");
      done["response"] = c.response("completed");
      co_await ws.send_text(done.dump());
      if (c.model == kClosingModel) {
        co_await ws.close(1000, "");
        co_return;
      }
    } else {
      // Unreadable frames end up here too, reported as an invalid event type "". The connection
      // stays open afterwards.
      co_await ws.send_text(c.error("invalid_request_error", "invalid_event",
                                    "Invalid event type: " + Json(type).dump() + ".", "type", event)
                                .dump());
    }
  }
}

}  // namespace

int ended_connections() { return ended().load(); }

void add_routes(FakeServer& server, const std::string& prefix) {
  server.on("GET", prefix + "/realtime", [](const RecordedRequest& request) {
    std::string model;
    // A repeated "model" parameter resolves to the last one; without any, the model is empty and
    // the handshake still succeeds.
    for (const auto& [k, v] : request.query_params)
      if (k == "model") model = v;
    if (model == kRefusedModel) {
      Json body = Json::object();
      Json error = Json::object();
      error["message"] = "Incorrect API key provided: " + request.header("Authorization").value_or("") + ".";
      error["type"] = "invalid_request_error";
      error["code"] = "invalid_api_key";
      error["param"] = nullptr;
      body["error"] = std::move(error);
      return Reply::json(std::move(body), 401);
    }
    // The model is captured by copy because the request reference may be gone when the socket
    // handler runs.
    return Reply::websocket_handler([model](ServerSocket& ws) { return serve(ws, model); });
  });
}

}  // namespace zintra_test_support::openai_realtime_fake
