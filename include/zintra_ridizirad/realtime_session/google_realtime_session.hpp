#pragma once
// [BETA] A realtime conversation with a Gemini Live model (text, audio and camera images in; audio
// and both sides' transcriptions out), through the Google layer's Live API
// (zintra_clients/google/live.hpp), with an API key or service-account credentials for Vertex AI.
//
// One conversation may span several live connections: the server's resumption updates carry
// handles, kept in the conversation's `RealtimeState`; a go-away notice raises
// `ReconnectNeededError` in the receive loop, and `do_start` opens a new connection that resumes
// the same server-side session with the newest handle. Each connection is served by its own
// `GoogleRealtimeOrchestrator` over the same streamers and state. A connection that brought the
// model's content is followed at once; one that ended before any content is followed after a
// delay that doubles with each such connection in a row (`reconnect_delay`, at most
// `max_reconnect_delay`), and past `max_reconnects_without_content` of them the session gives up
// with ReconnectNeededError.
//
// A conversation ends normally when the send loop takes a TERMINATION activity, from an input
// streamer or from the receive loop at the server's normal close (1000 or 1001) ("Conversation
// ended successfully.", a normal return). A cancellation from outside (the host, the retry's time
// limit) is raised again after the same clean-up (streamers closed, live connection closed),
// without that line. Any other close or failure, or an error group holding anything but
// `ReconnectNeededError`s, leaves `start` as the task group raised it. However a connection ends
// short of the host's cancellation, the output it brought reaches the output streamers first
// (orchestrator.hpp, the drain).
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_clients/google/live.hpp"
#include "zintra_clients/google/token_source.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/google_realtime_schema.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"
#include "zintra_ridizirad/utils/google.hpp"

namespace zintra_core::exceptions {
class ErrorGroup;
}
namespace zintra_core::concurrency {
template <class T>
class AsyncQueue;  // zintra_core/concurrency/runtime.hpp
}

namespace zintra_ridizirad::realtime_session {

// Raised when the connection is closing soon and session resumption should be attempted.
ZINTRA_RIDIZIRAD_GENERAL_ERROR(ReconnectNeededError, ::zintra_ridizirad::exceptions::RidiziradRuntimeError,
                               "ZINTRA-INF-RECONNECT-NEEDED",
                               "The connection is closing soon; session resumption should be attempted.");

using GoogleToolDict = std::map<std::string, zintra_core::schema::Tool>;

// [BETA] Serves one live connection: input events to realtime input, server messages to output
// events, resumption handles to the state, the model's tool calls to the session's tools and their
// answers back to the model.
//
// Tool calls: each received tool-call message becomes one batch on `tool_call_queue` (the receive
// loop never waits for a tool). The tool loop takes the batches one at a time: the calls of a
// batch run concurrently, and once all have ended their function responses go back in one
// message. Each run puts a TOOL_CALL activity (metadata: the call's "id", "name", "args" and
// "data", the last null) on the output queue before the tool starts, and a TOOL_CALL_COMPLETE
// activity ({"result": the response mapping}) after it ends. The metadata differ from the xAI
// session's on purpose. The batches waiting are bounded (`max_pending_tool_call_bytes`, the calls'
// texts and a small charge per call and batch; a batch always enters an empty queue): past it the
// receive loop raises RealtimeOutputOverflowError. A cancelled run (a reconnection, the conversation's end) puts no completion
// activity and is never answered; the batches still queued go with the connection.
class GoogleRealtimeOrchestrator : public RealtimeOrchestratorBase {
 public:
  GoogleRealtimeOrchestrator(zintra_clients::google::LiveSession& session,
                             zintra_core::concurrency::TaskGroupScope& task_group,
                             std::shared_ptr<RealtimeEventQueue> input_queue,
                             std::shared_ptr<RealtimeEventQueue> output_queue, const InputStreamers& input_streamers,
                             const OutputStreamers& output_streamers, std::shared_ptr<RealtimeState> state,
                             const GoogleToolDict& tool_dict, zintra_core::Logger logger);

  zintra_clients::google::LiveSession& session;
  const GoogleToolDict& tool_dict;
  // The tool-call batches of this connection, in arrival order; a batch may be empty. Created
  // empty with the orchestrator.
  std::shared_ptr<zintra_core::concurrency::AsyncQueue<std::vector<::zintra_ridizirad::schema::ToolCall>>>
      tool_call_queue;
  static constexpr std::size_t DEFAULT_MAX_PENDING_TOOL_CALL_BYTES = std::size_t(4) << 20;
  std::size_t max_pending_tool_call_bytes = DEFAULT_MAX_PENDING_TOOL_CALL_BYTES;
  // True once this connection has put an output event on the queue or a tool call on the tool
  // queue: what tells a conversation going on from a server that only sends go-aways.
  bool brought_content() const noexcept { return brought_content_; }

 protected:
  // Text as text, audio as an audio blob ("audio/pcm" unless the metadata's "mime_type" says
  // otherwise), images as a video blob ("image/jpeg"); each send finished before the next event.
  // A TERMINATION activity raises CancelledError unsent.
  zintra_core::Task<void> send_model_input() override;
  // Turn after turn of server messages: content, tool calls, then the resumption handler, per
  // message. Ends only at the server's normal close (ConnectionClosedOK), with a TERMINATION
  // activity put on the input queue; any other close raises from `receive`.
  zintra_core::Task<void> receive_model_output() override;
  // Each model-turn part whose inline data is bytes, as output audio.
  void process_audio_output(const zintra_core::Json& data);
  // Transcription texts and their finished marks (user, then assistant).
  void process_text_output(const zintra_core::Json& data);
  // The interruption (flag raised, then the activity), generation-complete and turn-complete marks.
  zintra_core::Task<void> process_activity_output(zintra_core::Json data);
  // A TEXT_COMPLETE activity, with {"role": role} when a role is given.
  void emit_turn_complete(std::optional<::zintra_ridizirad::schema::MessageRole> role = std::nullopt);
  // Queues the usable calls of a message's tool call as one batch, without waiting: a call needs a
  // non-empty "id" and "name" (others are dropped); absent or empty "args" become {}.
  void process_tool_call(const zintra_core::Json& tool_call);
  // The tool loop: batch after batch, each batch's calls run concurrently through `invoke_tool`
  // (results in call order), then one `send_tool_response` for the batch. Empty batches are
  // skipped. Never ends by itself.
  zintra_core::Task<void> execute_tool_calling() override;
  bool has_tool_loop() const override { return true; }
  // Runs one call: {"output": result}, or {"error": text} when the tool is missing (the name in
  // single quotes) or raises; scheduling INTERRUPT. Cancellation passes through.
  zintra_core::Task<zintra_clients::google::FunctionResponse> invoke_tool(::zintra_ridizirad::schema::ToolCall tool_call);
  // Stores a resumable update's new handle; on a go-away logs "Connection closing in <time left>.
  // Restarting the session..." and raises ReconnectNeededError.
  zintra_core::Task<void> process_session_resumption(zintra_core::Json response);

 private:
  // An output event of the model's content.
  void emit(RealtimeEvent event);
  // What a batch counts toward `max_pending_tool_call_bytes`.
  static std::size_t tool_call_batch_cost(const std::vector<::zintra_ridizirad::schema::ToolCall>& batch);
  bool brought_content_ = false;
  std::size_t pending_tool_call_bytes_ = 0;  // the batches in `tool_call_queue`
};

// [BETA] A realtime session with a Gemini Live model.
class GoogleRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> api_key;
    std::optional<std::string> credentials_path;
    std::optional<zintra_core::Json> credentials_info;
    std::optional<std::string> project_id;
    std::string location = "us-central1";
    std::optional<std::vector<zintra_core::schema::Tool>> tools;
    std::optional<zintra_core::Json> config;  // LiveConnectConfig keywords merged over the defaults
    std::optional<zintra_core::RetryConfig> retry_config;
    // Go-away notices that come before any content: how many reconnections in a row are made,
    // and the delay before the first of them in seconds (doubled for each next, up to the
    // maximum).
    int max_reconnects_without_content = 5;
    double reconnect_delay = 0.5;
    double max_reconnect_delay = 8.0;
  };

  // Logs the beta notice, checks the package, builds the configuration (tool declarations
  // included) and the tool map, then the client parameters (RidiziradValueError for more than one
  // credential; credentials are read now).
  explicit GoogleRealtimeSession(Options options);

  std::string model_name;
  // The parameters each connection's client is made from.
  utils::GoogleAuthParams client_params;
  // LiveConnectConfig keywords, without the session resumption (added per connection).
  zintra_core::Json config;
  GoogleToolDict tool_dict;
  int max_reconnects_without_content = 5;
  double reconnect_delay = 0.5;
  double max_reconnect_delay = 8.0;

 protected:
  zintra_core::Task<void> do_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                   std::shared_ptr<RealtimeState> state) override;
  // One live connection; never returns normally. `ended_normally` tells the caller whether the
  // CancelledError it raises is the conversation's own end (a TERMINATION activity, nothing
  // cancelled from outside, or the server's normal close); `brought_content` whether the model sent
  // anything over it; `output_dropped` whether the drain gave up on output received before the end.
  zintra_core::Task<void> start_session(InputStreamers input_streamers,
                                        OutputStreamers output_streamers, std::shared_ptr<RealtimeState> state,
                                        bool& ended_normally, bool& brought_content, bool& output_dropped);
  // The wait before a reconnection that follows `without_content` (>= 1) connections in a row
  // that brought nothing: reconnect_delay * 2^(without_content - 1), at most max_reconnect_delay.
  double reconnect_delay_before(int without_content) const;
  // True when every error the group lists directly is a ReconnectNeededError.
  static bool can_reconnect(const zintra_core::exceptions::ErrorGroup& exception_group);
  // The defaults, then the caller's entries (one level deep), then the tools' declarations.
  zintra_core::Json build_config(const std::optional<std::vector<zintra_core::schema::Tool>>& tools,
                                 const std::optional<zintra_core::Json>& config) const;
  // A tool as the live API declares it: name, description, the input schema with its references
  // inlined (utils::inline_json_refs) and its top-level "$defs" left out, behavior NON_BLOCKING.
  // A schema whose references cannot be inlined raises RidiziradValueError naming the tool.
  zintra_clients::google::FunctionDeclaration format_tool(const zintra_core::schema::Tool& tool) const;
  // Opens one live connection with `config` (LiveConnectConfig keywords): a new client from
  // `client_params`, then `client.aio().live().connect(model_name, config)`. Tests put an
  // in-process session in its place.
  virtual zintra_core::Task<std::unique_ptr<zintra_clients::google::LiveSession>> connect(zintra_core::Kwargs config);

 private:
  // Vertex AI: one token source for every connection's client, so a reconnection reuses the kept
  // access token instead of exchanging the assertion again.
  std::shared_ptr<zintra_clients::google::ServiceAccountTokenSource> token_source_;
  // The key `client_params` holds as plain text, known (blanked out of every error, log record and
  // span) for as long as the session lives.
  zintra_core::SecretStr api_key_known_;
};

}  // namespace zintra_ridizirad::realtime_session
