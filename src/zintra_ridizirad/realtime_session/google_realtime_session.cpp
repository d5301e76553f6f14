// The Google realtime session: connections with session resumption, and the orchestrator that
// turns input events into Gemini Live input and server messages into output events.
#include "zintra_ridizirad/realtime_session/google_realtime_session.hpp"

#include <algorithm>
#include <string>

#include "session_kit.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/utils/json_refs.hpp"

namespace zintra_ridizirad::realtime_session {

namespace google = zintra_clients::google;
using MessageRole = ::zintra_ridizirad::schema::MessageRole;

namespace {

// A member of a server message, or null when absent.
const Json& member(const Json& object, const char* key) {
  // One shared null stands in for whatever is absent, so the returned reference stays valid and
  // lookups can be chained: member(member(data, "modelTurn"), "parts") is null when "modelTurn" is
  // missing or is not an object. The reference otherwise points into `object`, which must outlive
  // it.
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The boolean true itself: null, 1 or "true" do not count.
bool exactly_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

std::string mime_type_of(const RealtimeEvent& event, const char* fallback) {
  const Json& value = member(event.metadata, Key::MIME_TYPE);
  // member() gives null both for a missing key and for an explicit null, so the key's presence is
  // checked separately: a missing key takes the fallback, while an explicit null goes on to the
  // validation error.
  if (!event.metadata.is_object() || !event.metadata.contains(Key::MIME_TYPE)) return fallback;
  if (!value.is_string())
    zintra_core::types::raise_validation_error("Blob", "mime_type", "string_type", "Input should be a valid string",
                                               value);
  return value.get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The orchestrator

GoogleRealtimeOrchestrator::GoogleRealtimeOrchestrator(google::LiveSession& session_, zc::TaskGroupScope& task_group_,
                                                       std::shared_ptr<RealtimeEventQueue> input_queue_,
                                                       std::shared_ptr<RealtimeEventQueue> output_queue_,
                                                       const InputStreamers& input_streamers_,
                                                       const OutputStreamers& output_streamers_,
                                                       std::shared_ptr<RealtimeState> state_,
                                                       const GoogleToolDict& tool_dict_, zintra_core::Logger logger_)
    : RealtimeOrchestratorBase(task_group_, std::move(input_queue_), std::move(output_queue_), input_streamers_,
                               output_streamers_, std::move(state_), std::move(logger_)),
      session(session_),
      tool_dict(tool_dict_),
      tool_call_queue(std::make_shared<zc::AsyncQueue<std::vector<schema::ToolCall>>>()) {}

// Forwards queued events one at a time, waiting for each send before taking the next, so the
// server gets them in queue order. Each event fills one field of a fresh input. The loop has no
// ordinary return: it ends by an exception.
Task<void> GoogleRealtimeOrchestrator::send_model_input() {
  for (;;) {
    auto getting = input_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    // The termination event ends the loop as a cancellation. start_session() later tells this end
    // from an outside cancellation through ended_on_termination().
    if (detail::is_termination(event)) throw zintra_core::CancelledError();
    google::RealtimeInput input;
    switch (event.data_type) {
      case RealtimeDataType::TEXT: input.text = event.payload(); break;
      case RealtimeDataType::AUDIO: input.audio = google::Blob{event.payload(), mime_type_of(event, "audio/pcm")}; break;
      // The live API takes a stream of images as video.
      case RealtimeDataType::IMAGE: input.video = google::Blob{event.payload(), mime_type_of(event, "image/jpeg")}; break;
    }
    auto sending = session.send_realtime_input(std::move(input));
    co_await std::move(sending);
  }
}

// Reads the server's messages and spreads them over the output queue, the tool call queue and the
// shared state. It does not wait for tools, which run in execute_tool_calling(), so audio and
// interruptions keep flowing while a tool works.
Task<void> GoogleRealtimeOrchestrator::receive_model_output() {
  for (;;) {
    // One turn per stream; at its end a new one is asked for at once.
    std::unique_ptr<transport::AsyncStream<Json>> messages = session.receive();
    for (;;) {
      std::optional<Json> message;
      bool closed_normally = false;
      try {
        auto reading = messages->next();
        message = co_await std::move(reading);
      } catch (const zintra_core::ExternalError& error) {
        if (!error.is_instance(transport::error_names::kConnectionClosedOK)) throw;
        closed_normally = true;
      }
      // The server's normal close (1000, 1001) ends the conversation as TERMINATION does, behind
      // what it sent before.
      if (closed_normally) {
        // Posted to the input queue because send_model_input() is the loop that turns a
        // termination into the end of the conversation. This loop then simply returns.
        input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
        co_return;
      }
      // An empty optional marks the end of this turn's stream, not of the connection: the outer
      // loop asks the session for the next one.
      if (!message) break;
      // The message is this loop's own: each part moves to the last processor that reads it.
      Json* content = nullptr;
      if (message->is_object())
        if (auto found = message->find("serverContent"); found != message->end() && !found->is_null()) content = &*found;
      if (content) {
        // The order matters when one message carries several parts: audio and transcripts are
        // queued before the activity step reports the turn as complete, so the completion follows
        // the content it closes.
        process_audio_output(*content);
        process_text_output(*content);
        auto processing = process_activity_output(std::move(*content));
        co_await std::move(processing);
      }
      // Looked up beside "serverContent", so moving that part away above does not disturb it. The
      // reference points into `message`, and process_tool_call() copies what it needs before the
      // message itself is moved below.
      const Json& tool_call = member(*message, "toolCall");
      if (!tool_call.is_null()) process_tool_call(tool_call);
      // Comes last because a go-away makes it throw ReconnectNeededError. By then the content and
      // tool calls of the same message have been queued.
      auto resuming = process_session_resumption(std::move(*message));
      co_await std::move(resuming);
    }
  }
}

// Emits one audio event per part that has inline bytes, in the order of the parts. A message
// without a model turn yields a null `parts` and emits nothing.
void GoogleRealtimeOrchestrator::process_audio_output(const Json& data) {
  const Json& parts = member(member(data, "modelTurn"), "parts");
  if (!parts.is_array()) return;
  for (const Json& part : parts) {
    const Json& bytes = member(member(part, "inlineData"), "data");
    // Inline data that is not bytes (it did not decode) is skipped, as are other parts.
    if (!bytes.is_binary()) continue;
    const auto& raw = bytes.get_binary();
    emit(RealtimeEvent::output_audio(Bytes{std::string(raw.begin(), raw.end())}));
  }
}

// Maps the transcription of what was heard to input text of the user's turn, and the transcription
// of what was said to output text of the assistant's turn. One message may carry both, and the
// user's side is then queued first.
void GoogleRealtimeOrchestrator::process_text_output(const Json& data) {
  const Json& heard = member(data, "inputTranscription");
  if (!heard.is_null()) {
    const Json& text = member(heard, "text");
    // Text and "finished" are checked independently: a message with empty or missing text emits no
    // text event, but can still complete the user's turn.
    if (text.is_string() && !text.get_ref<const std::string&>().empty())
      emit(RealtimeEvent::input_text(text.get<std::string>()));
    if (exactly_true(member(heard, "finished"))) emit_turn_complete(MessageRole::USER);
  }
  const Json& said = member(data, "outputTranscription");
  if (!said.is_null()) {
    const Json& text = member(said, "text");
    if (text.is_string() && !text.get_ref<const std::string&>().empty())
      emit(RealtimeEvent::output_text(text.get<std::string>()));
    if (exactly_true(member(said, "finished"))) emit_turn_complete(MessageRole::ASSISTANT);
  }
}

// Reports interruptions and the ends of turns. The flags are independent: a message with both
// "generationComplete" and "turnComplete" gives two TEXT_COMPLETE events, the first with the
// assistant's role and the second with no role.
Task<void> GoogleRealtimeOrchestrator::process_activity_output(Json data) {
  if (exactly_true(member(data, "interrupted"))) {
    // The flag first: the output loop then drops what is queued ahead of the activity.
    auto raising = state->set_interruption(true);
    co_await std::move(raising);
    emit(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
  }
  if (exactly_true(member(data, "generationComplete"))) emit_turn_complete(MessageRole::ASSISTANT);
  if (exactly_true(member(data, "turnComplete"))) emit_turn_complete();
}

void GoogleRealtimeOrchestrator::emit_turn_complete(std::optional<MessageRole> role) {
  // Stays an empty object when no role is given, so the event carries {} rather than null as its
  // metadata.
  Json metadata = Json::object();
  if (role) metadata[Key::ROLE] = *role;
  emit(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE, std::move(metadata)));
}

void GoogleRealtimeOrchestrator::emit(RealtimeEvent event) {
  // Marks the connection as productive, which lets do_start() reset its count of fruitless
  // connections. Turn completions and interruptions count too, since they also pass through here.
  brought_content_ = true;
  output_queue->put_nowait(std::move(event));
}

// Turns one server message into one batch for execute_tool_calling(). A call needs a non-empty
// string id and name, and one without them is left out while the rest of the batch goes on.
void GoogleRealtimeOrchestrator::process_tool_call(const Json& tool_call) {
  std::vector<schema::ToolCall> batch;
  const Json& calls = member(tool_call, "functionCalls");
  if (calls.is_array()) {
    for (const Json& call : calls) {
      const Json& id = member(call, "id");
      const Json& name = member(call, "name");
      if (!id.is_string() || id.get_ref<const std::string&>().empty() || !name.is_string() ||
          name.get_ref<const std::string&>().empty())
        continue;
      // Arguments that are missing or not an object become {}, so the tool is invoked with an
      // object in either case.
      const Json& args = member(call, "args");
      batch.push_back({.id = id.get<std::string>(),
                       .name = name.get<std::string>(),
                       .args = args.is_object() && !args.empty() ? args : Json::object()});
    }
  }
  // Set here because the tool events are queued by invoke_tool() directly, without emit(). A batch
  // whose calls were all left out does not count as content.
  if (!batch.empty()) brought_content_ = true;
  // Queued even when empty (the tool loop skips it), within the backlog's bound: the receive loop
  // never waits for a tool, so a server that sends calls faster than the tools answer would
  // otherwise grow the queue without end.
  const std::size_t cost = tool_call_batch_cost(batch);
  // A batch is accepted whatever its size when nothing is pending, so a single large one cannot
  // end the session by itself. With a limit of 1000, a batch of 1500 passes at 0 pending, but one
  // of 500 is refused at 600 pending.
  if (pending_tool_call_bytes_ > 0 && pending_tool_call_bytes_ + cost > max_pending_tool_call_bytes)
    throw RealtimeOutputOverflowError(
        "The tool calls fell too far behind the model: " + std::to_string(tool_call_queue->size()) +
        " batches of tool calls (" + std::to_string(pending_tool_call_bytes_) +
        " bytes) were still waiting for the tools, and the next would pass the limit of " +
        std::to_string(max_pending_tool_call_bytes) + " bytes. The session ended instead of queueing without bound.");
  pending_tool_call_bytes_ += cost;
  tool_call_queue->put(std::move(batch));
}

// Estimates the memory a batch holds. The fixed overhead is counted once for the batch and once
// per call, so an empty batch still has a cost, and a flood of empty ones also reaches the limit.
// Both ends of the queue use this function, which keeps the pending total balanced.
std::size_t GoogleRealtimeOrchestrator::tool_call_batch_cost(const std::vector<schema::ToolCall>& batch) {
  std::size_t cost = RealtimeEventQueue::kEventOverheadBytes;
  for (const auto& call : batch)
    cost += RealtimeEventQueue::kEventOverheadBytes + call.id.size() + call.name.size() + call.args.dump().size();
  return cost;
}

// Takes one batch at a time: its calls are gathered together, and their answers go back in a
// single message. The next batch is not taken until that message is sent, so one slow tool delays
// the batches behind it.
Task<void> GoogleRealtimeOrchestrator::execute_tool_calling() {
  for (;;) {
    auto getting = tool_call_queue->get();
    std::vector<schema::ToolCall> batch = co_await std::move(getting);
    // Computed before the calls are moved into invoke_tool(), as moved-from strings would give a
    // smaller cost than the one added when the batch was queued.
    const std::size_t cost = tool_call_batch_cost(batch);
    // The bytes are released as the batch leaves the queue, so a batch whose tools are running no
    // longer counts. The minimum keeps the unsigned total from wrapping below zero.
    pending_tool_call_bytes_ -= std::min(cost, pending_tool_call_bytes_);
    if (batch.empty()) continue;
    std::vector<Task<google::FunctionResponse>> runs;
    runs.reserve(batch.size());
    for (auto& call : batch) runs.push_back(invoke_tool(std::move(call)));
    auto gathering = zc::parallel_gather(std::move(runs));
    std::vector<google::FunctionResponse> responses = co_await std::move(gathering);
    std::vector<Json> function_responses;
    function_responses.reserve(responses.size());
    for (const auto& response : responses) function_responses.push_back(response.to_json());
    auto sending = session.send_tool_response(std::move(function_responses));
    co_await std::move(sending);
  }
}

// Runs one tool between a TOOL_CALL and a TOOL_CALL_COMPLETE event and turns its result or its
// failure into the answer, so a failing tool does not end the session. The call is taken by value,
// so the coroutine keeps its own copy across the waits.
Task<google::FunctionResponse> GoogleRealtimeOrchestrator::invoke_tool(schema::ToolCall tool_call) {
  output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL, tool_call.to_json()));
  Json response;
  try {
    // The lookup sits inside the try, so an unknown tool name is answered with an error, just like
    // a tool that fails.
    auto found = tool_dict.find(tool_call.name);
    // Python's KeyError text: the missing key's repr.
    if (found == tool_dict.end()) throw zintra_core::KeyError(zintra_core::pyfmt::repr(tool_call.name));
    auto invoking = found->second.invoke(tool_call.args);
    Json result = co_await std::move(invoking);
    response = Json{{Key::OUTPUT, std::move(result)}};
  } catch (const zintra_core::exceptions::Exception& e) {
    response = Json{{Key::ERROR, e.str()}};
  } catch (const std::exception& e) {
    // Cancellation is never an answer.
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    response = Json{{Key::ERROR, std::string(e.what())}};
  }
  // The event gets a copy of the response. It has to be built before the response is moved into
  // the returned answer.
  output_queue->put_nowait(
      RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, Json{{Key::RESULT, response}}));
  co_return google::FunctionResponse{
      .id = tool_call.id, .name = tool_call.name, .response = std::move(response), .scheduling = "INTERRUPT"};
}

// Stores the latest resumption handle in the shared state, where start_session() picks it up for
// the next connection, and turns a go-away into ReconnectNeededError.
Task<void> GoogleRealtimeOrchestrator::process_session_resumption(Json response) {
  const Json& update = member(response, "sessionResumptionUpdate");
  const Json& handle = member(update, "newHandle");
  // An update that is not resumable, or has no handle, leaves the stored one as it was. The handle
  // is stored before the go-away is looked at, so a message with both resumes from the newer one.
  if (exactly_true(member(update, "resumable")) && handle.is_string() && !handle.get_ref<const std::string&>().empty()) {
    auto storing = state->set_session_handler(handle);
    co_await std::move(storing);
  }
  if (!member(response, "goAway").is_null()) {
    // The server's Duration text as sent ("10s").
    const Json& left = member(member(response, "goAway"), "timeLeft");
    const std::string text = left.is_string() ? left.get<std::string>() : zintra_core::pyfmt::str(left);
    logger.info("Connection closing in " + text + ". Restarting the session...");
    // Leaves through the task group. do_start() reconnects only if can_reconnect() finds no other
    // kind of error beside it.
    throw ReconnectNeededError();
  }
}

// ---------------------------------------------------------------------------------------------
// The session

GoogleRealtimeSession::GoogleRealtimeSession(Options options) : BaseRealtimeSession(std::move(options.retry_config)) {
  detail::log_beta_notice(logger(), "GoogleRealtimeSession");
  zintra_core::utils::check_optional_packages("google.genai", {"google"});
  model_name = std::move(options.model_name);
  max_reconnects_without_content = options.max_reconnects_without_content;
  reconnect_delay = options.reconnect_delay;
  max_reconnect_delay = options.max_reconnect_delay;
  // Reads the tools without consuming them, as they are also needed for the lookup table below.
  // When two tools share a name, the later one is the one invoked.
  config = build_config(options.tools, options.config);
  if (options.tools)
    for (const auto& tool : *options.tools) tool_dict.insert_or_assign(tool.name(), tool);
  client_params = utils::build_google_auth_params(options.api_key, options.credentials_path, options.credentials_info,
                                                  options.project_id, options.location);
  if (client_params.api_key) api_key_known_ = zintra_core::SecretStr(*client_params.api_key);
  // Made once and handed to the client of each connection, so it outlives the short-lived clients
  // that connect() creates.
  if (client_params.vertexai && client_params.credentials)
    token_source_ = std::make_shared<google::ServiceAccountTokenSource>(client_params.credentials);
}

Json GoogleRealtimeSession::build_config(const std::optional<std::vector<zintra_core::schema::Tool>>& tools,
                                         const std::optional<Json>& caller) const {
  // The merge is shallow: a caller's top-level entry replaces the whole default entry, nested
  // objects included. Tools are written last, so a non-empty tool list replaces the caller's own
  // "tools", while an empty list leaves them in place.
  Json out = DEFAULT_LIVE_CONNECT_CONFIG;
  if (caller && caller->is_object())
    for (auto it = caller->begin(); it != caller->end(); ++it) out[it.key()] = it.value();
  if (tools && !tools->empty()) {
    Json declarations = Json::array();
    for (const auto& tool : *tools) declarations.push_back(format_tool(tool).to_json());
    out["tools"] = Json::array({Json{{"function_declarations", std::move(declarations)}}});
  }
  return out;
}

google::FunctionDeclaration GoogleRealtimeSession::format_tool(const zintra_core::schema::Tool& tool) const {
  Json parameters;
  try {
    // References are inlined before "$defs" is removed below. In the other order they would point
    // at definitions that are gone.
    parameters = utils::inline_json_refs(tool.input_schema());
  } catch (const exceptions::RidiziradValueError& e) {
    throw exceptions::RidiziradValueError("The input schema of tool " + zintra_core::pyfmt::repr(tool.name()) +
                                          " cannot be declared. " + e.message());
  }
  // Only the top-level definitions go; the other entries keep their order.
  if (parameters.is_object()) parameters.erase("$defs");
  return google::FunctionDeclaration{.name = tool.name(),
                                     .description = tool.description(),
                                     .parameters = std::move(parameters),
                                     .behavior = "NON_BLOCKING"};
}

// Doubles the base delay for each further fruitless connection, up to the maximum. With a base of
// 0.5 and a maximum of 3, counts 1 to 4 give 0.5, 1, 2 and 3 seconds. The loop stops once the
// maximum is reached, so a large count does not overflow the delay.
double GoogleRealtimeSession::reconnect_delay_before(int without_content) const {
  double delay = reconnect_delay;
  for (int i = 1; i < without_content && delay < max_reconnect_delay; ++i) delay *= 2;
  return std::min(delay, max_reconnect_delay);
}

// True only when each error in the group asks for a reconnection. One other error beside a go-away
// makes it false, so that real failures are not hidden by a retry. A nested group is not searched
// and counts as another error.
bool GoogleRealtimeSession::can_reconnect(const zintra_core::exceptions::ErrorGroup& exception_group) {
  for (const std::exception_ptr& error : exception_group.errors()) {
    try {
      std::rethrow_exception(error);
    } catch (const ReconnectNeededError&) {
      continue;
    } catch (...) {
      return false;
    }
  }
  return true;
}

// Opens one connection from the stored credentials. An API key and the Vertex AI settings are
// passed on independently, each only when present.
Task<std::unique_ptr<google::LiveSession>> GoogleRealtimeSession::connect(zintra_core::Kwargs live_config) {
  google::ClientOptions options;
  if (client_params.api_key) options.api_key = zintra_core::SecretStr(*client_params.api_key);
  if (client_params.vertexai) {
    options.vertexai = true;
    options.credentials = client_params.credentials;
    options.token_source = token_source_;
    options.project = client_params.project;
    options.location = client_params.location;
  }
  // A new client for every connection, dropped once the connection is open.
  google::Client client(std::move(options));
  auto connecting = client.aio().live().connect(model_name, std::move(live_config));
  std::unique_ptr<google::AsyncSession> session = co_await std::move(connecting);
  co_return std::unique_ptr<google::LiveSession>(std::move(session));
}

// Runs one connection from set-up to close. It has no ordinary return: each end is an exception,
// and the three reference flags tell do_start() what that exception means.
Task<void> GoogleRealtimeSession::start_session(InputStreamers input_streamers,
                                                OutputStreamers output_streamers,
                                                std::shared_ptr<RealtimeState> state, bool& ended_normally,
                                                bool& brought_content, bool& output_dropped) {
  // Cleared before the first wait, so a failure to connect leaves them all false.
  ended_normally = false;
  brought_content = false;
  output_dropped = false;
  // The queues belong to this connection, and events left in them are not carried to the next.
  // What survives a reconnection is `state`, with the resumption handle read from it here.
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = make_output_queue();
  auto reading = state->get_session_handler();
  Json handle = co_await std::move(reading);
  zintra_core::Kwargs live_config = zintra_core::Kwargs::from_json(config);
  live_config.set_function_name("LiveConnectConfig");
  live_config.set("session_resumption", google::SessionResumptionConfig{.handle = std::move(handle)}.to_json());
  auto connecting = connect(std::move(live_config));
  std::unique_ptr<google::LiveSession> session = co_await std::move(connecting);

  // Declared outside the task group so that its flags can still be read once the group has ended,
  // and after `session`, to which it keeps a reference, so that it is destroyed first.
  std::optional<GoogleRealtimeOrchestrator> orchestrator;
  auto running = detail::run_orchestrator(orchestrator, [&](zc::TaskGroupScope& group) {
    orchestrator.emplace(*session, group, input_queue, output_queue, input_streamers, output_streamers, state,
                         tool_dict, logger());
  });
  auto awaiting = detail::await_conversation(std::move(running));
  const detail::ConversationEnd end = co_await std::move(awaiting);
  std::exception_ptr outcome = end.outcome;
  const bool cancelled_from_outside = end.cancelled_from_outside;
  // Only the conversation's own end is normal: the send loop's answer to TERMINATION, with no
  // cancellation delivered to this coroutine from outside.
  ended_normally = orchestrator && orchestrator->ended_on_termination() && !cancelled_from_outside;
  output_dropped = orchestrator && orchestrator->dropped_output_events() > 0;
  brought_content = orchestrator && orchestrator->brought_content();
  // The live connection is closed however the connection ended, a cancellation included.
  if (cancelled_from_outside || zintra_core::exceptions::is_cancellation(outcome)) co_await zc::reset_cancellation();
  // A connection the server already broke has nothing left to close: its error is the outcome
  // only when there is no other.
  auto closing = detail::error_of(session->close());
  // The close error is captured instead of thrown, as it would otherwise hide the conversation's
  // own outcome, such as the go-away that do_start() must see to reconnect.
  const std::exception_ptr close_error = co_await std::move(closing);
  if (close_error && !outcome) outcome = close_error;
  if (outcome) std::rethrow_exception(outcome);
  // Reached when neither the conversation nor the close left an error. Even this end is reported
  // as a cancellation, and do_start() reads `ended_normally` to decide whether to swallow it.
  throw zintra_core::CancelledError();
}

Task<void> GoogleRealtimeSession::do_start(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<RealtimeState> state) {
  logger().info("Starting 'GoogleRealtimeSession' with model: " + zintra_core::pyfmt::repr(model_name) + ".");
  // Connections in a row that ended in a go-away before the model sent anything. A server that
  // answers every setup with a go-away would otherwise be reconnected to as fast as it answers.
  int without_content = 0;
  // Each pass is one connection. A go-away leads to another pass, a normal end leaves the loop,
  // and other errors propagate to the caller.
  for (;;) {
    bool ended_normally = false;
    bool brought_content = false;
    bool output_dropped = false;
    // Carries the decision out of the handler, since C++ does not allow co_await inside a catch
    // block and the delay below has to wait.
    bool reconnect = false;
    try {
      auto running =
          start_session(input_streamers, output_streamers, state, ended_normally, brought_content, output_dropped);
      co_await std::move(running);
    } catch (const zintra_core::exceptions::ErrorGroup& group) {
      if (!can_reconnect(group)) throw;
      reconnect = true;
    } catch (const zintra_core::CancelledError&) {
      // A cancellation from outside goes on, after the clean-up start_session did.
      if (!ended_normally) throw;
    }
    if (reconnect) {
      // Any content resets the count, so only fruitless connections in a row add up. With a limit
      // of 3, the first three are each followed by a delay and a new attempt, and the fourth
      // raises the error.
      without_content = brought_content ? 0 : without_content + 1;
      if (without_content == 0) continue;  // a live conversation resumes at once
      if (without_content > max_reconnects_without_content)
        throw ReconnectNeededError("The server asked for a new connection " + std::to_string(without_content) +
                                   " times in a row without sending any content; the session gave up reconnecting.");
      const double delay = reconnect_delay_before(without_content);
      logger().warning("The connection ended before the model sent anything. Reconnecting in " +
                       zintra_core::pyfmt::str(Json(delay)) + " s (" + std::to_string(without_content) + " of " +
                       std::to_string(max_reconnects_without_content) + ")...");
      auto waiting = zc::sleep(delay);
      co_await std::move(waiting);
      continue;
    }
    // Output dropped by the drain is no success (its warning has been logged).
    if (!output_dropped) logger().info("Conversation ended successfully.");
    co_return;
  }
}

}  // namespace zintra_ridizirad::realtime_session
