#pragma once
// [BETA] Defines the xAI realtime session: a voice conversation with an xAI voice model over xAI's
// realtime websocket, without a client library of its own.
//
// The session opens the websocket (`Authorization: Bearer <key>`, the model in the query), sends
// the session configuration as its first message and runs an `XAIRealtimeOrchestrator` over the
// socket in a task-group scope. The orchestrator speaks JSON text messages both ways:
//
//   input event                      client messages
//   AUDIO (bytes)                    {"type": "input_audio_buffer.append", "audio": <base64>}
//   TEXT (also non-final activities) {"type": "conversation.item.create", "item": {...}}, then
//                                    {"type": "response.create"}
//   server event                                     output
//   response.output_audio.delta                      output audio (decoded PCM, 24 kHz)
//   response.output_audio_transcript.delta, .text.delta   output text
//   conversation.item.input_audio_transcription.completed input text (on the output queue)
//   response.function_call_arguments.done            a pending ToolCall
//   input_audio_buffer.speech_started / _stopped     interruption flag set (and response.cancel
//                                                    sent) / cleared
//   response.done                                    pending calls to the tool loop, TEXT_COMPLETE
//
// Every client message is written as Python's json.dumps writes it (`pyfmt::json_dumps`). The tool
// loop runs the calls of one response one after another and asks for one new response per batch.
//
//   XAIRealtimeSession session({.model_name = "grok-voice", .tools = {weather_tool}});
//   co_await session.start();  // keyboard in, console out
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/transport/websocket.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"

namespace zintra_ridizirad::realtime_session {

// The wire vocabulary of xAI's voice websocket: every key, fixed value and event name that crosses
// it. Plain text constants compared by equality.
namespace xai_schema {

struct Key {
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view AUDIO = "audio";
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view BEARER = "Bearer ";
  static constexpr std::string_view CALL_ID = "call_id";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view CONVERSATION_ITEM = "conversation.item";
  static constexpr std::string_view DELTA = "delta";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view EVENT_ID = "event_id";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view INPUT_AUDIO_BUFFER = "input_audio_buffer";
  static constexpr std::string_view INSTRUCTIONS = "instructions";
  static constexpr std::string_view ITEM = "item";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view RATE = "rate";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view RESPONSE_CANCEL = "response.cancel";
  static constexpr std::string_view RESPONSE_CREATE = "response.create";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SESSION = "session";
  static constexpr std::string_view SERVER_VAD = "server_vad";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOLS = "tools";
  static constexpr std::string_view TURN_DETECTION = "turn_detection";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view USER = "user";
  static constexpr std::string_view VOICE = "voice";
  static constexpr std::string_view XAI_API_KEY = "XAI_API_KEY";
};

struct InputType {
  static constexpr std::string_view CONVERSATION_ITEM_CREATE = "conversation.item.create";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view INPUT_TEXT = "input_text";
  static constexpr std::string_view MESSAGE = "message";
};

struct OutputType {
  static constexpr std::string_view FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view TRANSCRIPT = "transcript";
};

// (Windows headers define ERROR as a macro.)
#pragma push_macro("ERROR")
#undef ERROR
struct EventType {
  static constexpr std::string_view CONVERSATION_CREATED = "conversation.created";
  static constexpr std::string_view CONVERSATION_ITEM_ADDED = "conversation.item.added";
  static constexpr std::string_view CONVERSATION_ITEM_DELETED = "conversation.item.deleted";
  static constexpr std::string_view CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED =
      "conversation.item.input_audio_transcription.completed";
  static constexpr std::string_view ERROR = "error";
  static constexpr std::string_view INPUT_AUDIO_BUFFER_CLEARED = "input_audio_buffer.cleared";
  static constexpr std::string_view INPUT_AUDIO_BUFFER_COMMITTED = "input_audio_buffer.committed";
  static constexpr std::string_view INPUT_AUDIO_BUFFER_SPEECH_STARTED = "input_audio_buffer.speech_started";
  static constexpr std::string_view INPUT_AUDIO_BUFFER_SPEECH_STOPPED = "input_audio_buffer.speech_stopped";
  static constexpr std::string_view RESPONSE_CONTENT_PART_ADDED = "response.content_part.added";
  static constexpr std::string_view RESPONSE_CONTENT_PART_DONE = "response.content_part.done";
  static constexpr std::string_view RESPONSE_CREATED = "response.created";
  static constexpr std::string_view RESPONSE_DONE = "response.done";
  static constexpr std::string_view RESPONSE_FUNCTION_CALL_ARGUMENTS_DELTA = "response.function_call_arguments.delta";
  static constexpr std::string_view RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE = "response.function_call_arguments.done";
  static constexpr std::string_view RESPONSE_OUTPUT_AUDIO_DELTA = "response.output_audio.delta";
  static constexpr std::string_view RESPONSE_OUTPUT_AUDIO_DONE = "response.output_audio.done";
  static constexpr std::string_view RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA = "response.output_audio_transcript.delta";
  static constexpr std::string_view RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DONE = "response.output_audio_transcript.done";
  static constexpr std::string_view RESPONSE_OUTPUT_ITEM_ADDED = "response.output_item.added";
  static constexpr std::string_view RESPONSE_OUTPUT_ITEM_DONE = "response.output_item.done";
  static constexpr std::string_view RESPONSE_TEXT_DELTA = "response.text.delta";
  static constexpr std::string_view SESSION_CREATED = "session.created";
  static constexpr std::string_view SESSION_UPDATE = "session.update";
  static constexpr std::string_view SESSION_UPDATED = "session.updated";
};
#pragma pop_macro("ERROR")

}  // namespace xai_schema

// The session configuration sent when the caller overrides nothing: voice "eve", the helpful
// assistant instructions, server-side voice activity detection, and 16-bit PCM at 16 kHz in and
// 24 kHz out. Never changed; sessions build their configuration from a copy.
extern const zintra_core::Json DEFAULT_XAI_SESSION_CONFIG;

// xAI's realtime websocket endpoint; the session adds "?model=<model name>" (percent-encoded).
inline constexpr std::string_view XAI_REALTIME_BASE_URL = "wss://api.x.ai/v1/realtime";

// Tools by name, as the session declares them to the model.
using XAIToolDict = std::map<std::string, zintra_core::Tool, std::less<>>;

// The hand-over of finished function calls from the receive loop to the tool loop: one batch (the
// calls of one response, in the order their arguments were finished) per item; unbounded.
class XAIToolCallQueue {
 public:
  XAIToolCallQueue();
  ~XAIToolCallQueue();
  XAIToolCallQueue(const XAIToolCallQueue&) = delete;
  XAIToolCallQueue& operator=(const XAIToolCallQueue&) = delete;
  void put_nowait(std::vector<schema::ToolCall> batch);
  zintra_core::Task<std::vector<schema::ToolCall>> get();
  std::optional<std::vector<schema::ToolCall>> get_nowait();
  std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// [BETA] Runs one conversation over one open xAI voice websocket (the run loop is the base's).
//
// Server messages that break the expected shape never end the conversation: a message that is not
// a JSON object is skipped with a warning; a "delta" or "transcript" that is not text gives no
// event, function-call arguments that are JSON but not an object count as none ({}), and a call id
// or name that is not text counts as "", each with one warning. A server "error" event is logged
// as a warning (the key blanked) and changes nothing else. Errors of the socket itself (an abnormal
// close, a failed send) end the conversation with the key blanked out of them.
class XAIRealtimeOrchestrator : public RealtimeOrchestratorBase {
 public:
  // `api_key`, when given, is blanked out of every error and log line the orchestrator passes on.
  XAIRealtimeOrchestrator(zintra_clients::transport::MessageSocket& ws,
                          zintra_core::concurrency::TaskGroupScope& task_group,
                          std::shared_ptr<RealtimeEventQueue> input_queue,
                          std::shared_ptr<RealtimeEventQueue> output_queue, const InputStreamers& input_streamers,
                          const OutputStreamers& output_streamers, std::shared_ptr<RealtimeState> state,
                          XAIToolDict tool_dict, zintra_core::Logger logger, zintra_core::SecretStr api_key = {});
  ~XAIRealtimeOrchestrator() override;

  zintra_clients::transport::MessageSocket& ws;  // borrowed from the session
  const XAIToolDict tool_dict;

  // The send loop: input events to client messages until a TERMINATION activity (CancelledError).
  zintra_core::Task<void> send_model_input() override;
  // The receive loop: each server message, in order, parsed and dispatched before the next is
  // read. However it ends (the stream's end, an error, a cancellation) it puts one TERMINATION
  // activity on the input queue first.
  zintra_core::Task<void> receive_model_output() override;
  // Dispatches one server event by its type (the eight handled types; anything else is ignored,
  // "error" with a warning).
  zintra_core::Task<void> process_model_output(std::string event_type, zintra_core::Json message);
  void process_audio_delta(const zintra_core::Json& message);
  void process_transcript_delta(const zintra_core::Json& message);
  void process_input_transcription_completed(const zintra_core::Json& message);
  void process_function_call_done(const zintra_core::Json& message);
  // Sets the interruption flag, then sends "response.cancel".
  zintra_core::Task<void> process_speech_started(zintra_core::Json message);
  zintra_core::Task<void> process_speech_stopped(zintra_core::Json message);
  // The pending calls (when any) go to the tool loop as one batch (without tools there is no tool
  // loop: each is skipped as the server's own, with its debug line); then TEXT_COMPLETE.
  void process_response_done(const zintra_core::Json& message);
  // Strict standard base64 of the value's Python text form; empty for a false value (no log), and
  // empty with the warning "Unable to decode audio payload." for a value that does not decode.
  std::string decode_audio(const zintra_core::Json& encoded_audio) const;
  // The tool loop: each batch's calls of tools in `tool_dict` run one after another (others are
  // left to the server), then one "response.create" when any ran.
  zintra_core::Task<void> execute_tool_calling() override;
  // One call: TOOL_CALL activity, the tool, the "function_call_output" item, TOOL_CALL_COMPLETE.
  zintra_core::Task<void> process_function_call(std::string call_id, std::string name, zintra_core::Json arguments);

  // For tests: the calls of the response in progress, and the batches not yet taken.
  const std::vector<schema::ToolCall>& pending_tool_calls() const noexcept { return pending_tool_calls_; }
  XAIToolCallQueue& tool_call_queue() noexcept { return tool_call_queue_; }

 protected:
  bool has_tool_loop() const override { return !tool_dict.empty(); }

 private:
  // Sends one client message as json.dumps text.
  zintra_core::Task<void> send_event(const zintra_core::Json& event);
  XAIToolCallQueue tool_call_queue_;
  std::vector<schema::ToolCall> pending_tool_calls_;
  zintra_core::SecretStr api_key_;
};

// [BETA] A realtime session with xAI's voice models.
class XAIRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string model_name;
    // Else the XAI_API_KEY environment variable (also when empty).
    std::optional<std::string> api_key;
    std::vector<zintra_core::Tool> tools;
    // Overrides of the default configuration (a mapping), or null.
    zintra_core::Json config = nullptr;
    std::optional<zintra_core::RetryConfig> retry_config;
  };

  // Logs the beta notice; raises RidiziradValueError "The API key is missing. Provide `api_key` or
  // set the 'XAI_API_KEY' environment variable and retry." without a key (before the configuration
  // is built), and TypeError when a "tools" entry of `config` that is not a list meets `tools`.
  explicit XAIRealtimeSession(Options options);
  ~XAIRealtimeSession() override;

  std::string model_name;
  zintra_core::Json config;  // the session configuration sent first
  XAIToolDict tool_dict;     // a later tool of one name replaces an earlier one

  // DEFAULT_XAI_SESSION_CONFIG with `config` merged over it (an "audio" mapping one level deep
  // into the default's, any other entry replaced whole), and the tools appended to a new "tools"
  // list after any the caller gave. Never changes its arguments or the default.
  static zintra_core::Json build_config(const std::vector<zintra_core::Tool>& tools, const zintra_core::Json& config);
  // One {"type": "function", "name", "description" (null when the tool has none), "parameters"}
  // per tool, in order.
  static zintra_core::Json format_tools(const std::vector<zintra_core::Tool>& tools);

 protected:
  zintra_core::Task<void> do_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                   std::shared_ptr<RealtimeState> state) override;

 private:
  zintra_core::SecretStr api_key_;
};

}  // namespace zintra_ridizirad::realtime_session
