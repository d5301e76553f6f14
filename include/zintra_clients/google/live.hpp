#pragma once
// Gemini Live: a bidirectional conversation with a model over one WebSocket, as the Python SDK's
// `client.aio.live` holds it.
//
//   std::unique_ptr<AsyncSession> session = co_await client.aio().live().connect(
//       "gemini-live-2.5-flash", Kwargs{{"response_modalities", Json::array({"AUDIO"})}});
//   co_await session->send_realtime_input({.audio = Blob{pcm, "audio/pcm"}});
//   auto messages = session->receive();                 // one turn
//   while (auto message = co_await messages->next()) ... // LiveServerMessage, camelCase
//   co_await session->close();
//
// `connect` opens the socket, sends the setup message (the model and the encoded
// `LiveConnectConfig`) and waits for the server's "setupComplete", as the SDK does; a close before
// it raises as `receive` does.
//
// Where it goes (the base URL as for the other calls, "https:" as "wss:", "http:" as "ws:"):
// - Gemini API: {base}ws/google.ai.generativelanguage.{version}.GenerativeService.BidiGenerateContent,
//   the key in the "x-goog-api-key" header (never in the URL), the model "models/{m}".
// - Vertex AI: {base}ws/google.cloud.aiplatform.{version}.LlmBidiService/BidiGenerateContent, the
//   service account's access token as "Authorization: Bearer" (the client's token source: one
//   exchange serves every connection until the token is about to expire), the model
//   "projects/{p}/locations/{l}/publishers/google/models/{m}".
//
// Server messages are JSON in text or binary frames. The inline data of a model turn's parts
// ("serverContent.modelTurn.parts[].inlineData.data") arrives as base64 and is handed on decoded,
// as bytes (`Json::binary`); data that does not decode is left as the text it was, so a reader
// that takes only bytes skips that part while the conversation goes on (the SDK would fail the
// whole receive).
//
// A closed socket raises, as the `websockets` library's recv() does, from every read after it
// too: a close with 1000 or 1001 "websockets.exceptions.ConnectionClosedOK", any other close or a
// lost connection "websockets.exceptions.ConnectionClosedError" (both `ConnectionClosed`s, with
// `rcvd`). A refused handshake raises "websockets.exceptions.InvalidStatus"; neither the key nor
// the token appears in its texts.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"

namespace zintra_clients::transport {
class MessageSocket;
}

namespace zintra_clients::google {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;

class Client;

// A media chunk: raw bytes and their MIME type ("audio/pcm", "image/jpeg"). Sent as base64.
struct Blob {
  std::string data;
  std::string mime_type;
};

// One realtime input: exactly one of the three (ValueError otherwise).
struct RealtimeInput {
  std::optional<std::string> text;
  std::optional<Blob> audio;
  std::optional<Blob> video;
};

// The SDK's `SessionResumptionConfig`: the handle of the session to resume (null: a new session
// that may be resumed later). `to_json` gives the record's mapping ({"handle": ...}), the value of
// the "session_resumption" keyword of a LiveConnectConfig.
struct SessionResumptionConfig {
  Json handle = nullptr;
  std::optional<bool> transparent;
  Json to_json() const;
};

// The SDK's `FunctionDeclaration` as the live API takes it. `parameters` is JSON Schema; its
// "type" values go out upper-cased ("object" → "OBJECT"), as the SDK sends them. `behavior`:
// "BLOCKING" or "NON_BLOCKING" (any case). `to_json` gives the record's snake_case mapping.
struct FunctionDeclaration {
  std::string name;
  std::optional<std::string> description;
  Json parameters = nullptr;
  std::optional<std::string> behavior;
  Json to_json() const;
};

// The SDK's `FunctionResponse`: the answer to one function call of a tool call. `scheduling`:
// "SILENT", "WHEN_IDLE" or "INTERRUPT" for non-blocking functions.
struct FunctionResponse {
  std::optional<std::string> id;
  std::string name;
  Json response = zintra_core::json_object();
  std::optional<std::string> scheduling;
  Json to_json() const;
};

// What a conversation needs of a live connection; `AsyncSession` is the real one, and tests of
// the code above it can put an in-process one in its place.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual Task<void> send_realtime_input(RealtimeInput input) = 0;
  // `function_responses`: FunctionResponse::to_json() mappings (snake_case or camelCase keys).
  virtual Task<void> send_tool_response(std::vector<Json> function_responses) = 0;
  // The server's messages up to and including the next one whose "serverContent.turnComplete" is
  // true; call it again for the next turn. Reads the session's socket: keep the session alive
  // while the stream is read, and read one stream at a time.
  virtual std::unique_ptr<transport::AsyncStream<Json>> receive() = 0;
  virtual Task<void> close() = 0;
};

class AsyncSession : public LiveSession {
 public:
  struct State;
  explicit AsyncSession(std::shared_ptr<State> state);
  ~AsyncSession() override;

  Task<void> send_realtime_input(RealtimeInput input) override;
  Task<void> send_tool_response(std::vector<Json> function_responses) override;
  std::unique_ptr<transport::AsyncStream<Json>> receive() override;
  // Closes the socket with 1000; later sends raise ConnectionClosedError, reads ConnectionClosedOK.
  Task<void> close() override;

  // The session over an open socket whose setup the caller has done (tests, other transports).
  static std::unique_ptr<AsyncSession> over(std::unique_ptr<transport::MessageSocket> socket, bool vertexai);

 private:
  std::shared_ptr<State> state_;
};

// `client.aio.live`.
class AsyncLive {
 public:
  explicit AsyncLive(Client& client) : client_(client) {}
  // Connects to `model` with `config`, the SDK's LiveConnectConfig keywords
  // (encode_live_connect_config), and waits for the server's "setupComplete".
  Task<std::unique_ptr<AsyncSession>> connect(std::string model, Kwargs config = {});

 private:
  Client& client_;
};

// The SDK's `LiveConnectConfig` (snake_case keys, camelCase aliases accepted) as the setup
// message's members after "model": "generationConfig" (response modalities, sampling, speech,
// thinking), then "systemInstruction", "tools", "sessionResumption", the transcription settings
// and the rest, keys in camelCase, enum values upper-cased, null values left out. A key the record
// does not define raises its ValidationError ("1 validation error for LiveConnectConfig ...");
// tools are checked as for generate content (`validate_record`). Vertex AI without
// "response_modalities" answers in audio, as the SDK sets it there.
Json encode_live_connect_config(const Kwargs& config, bool vertexai);

// The three client messages, as the SDK writes them.
Json realtime_input_message(const RealtimeInput& input);
Json tool_response_message(const std::vector<Json>& function_responses);
// realtime_input_message(input).dump(), a media chunk's base64 written straight into the text.
std::string realtime_input_text(const RealtimeInput& input);
// A server message read from a frame (JSON, read as Python's json.loads reads it), inline data
// decoded as described above.
Json read_server_message(std::string_view frame);

}  // namespace zintra_clients::google
