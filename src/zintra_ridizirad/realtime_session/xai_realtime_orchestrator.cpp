// The xAI realtime orchestrator: client messages out, server events in, and the tool loop.
#include <string>
#include <utility>
#include <vector>

#include "session_kit.hpp"
#include "xai_realtime_internal.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_ridizirad/realtime_session/xai_realtime_session.hpp"

namespace zintra_ridizirad::realtime_session {

namespace pyfmt = zintra_core::pyfmt;
using namespace xai_schema;

// ---------------------------------------------------------------------------------------------
// The tool-call queue

struct XAIToolCallQueue::Impl {
  // One element is the whole batch of calls from one response, which lets the tool loop ask for a
  // single follow-up per batch.
  zc::AsyncQueue<std::vector<schema::ToolCall>> queue;
};

XAIToolCallQueue::XAIToolCallQueue() : impl_(std::make_shared<Impl>()) {}
XAIToolCallQueue::~XAIToolCallQueue() = default;

void XAIToolCallQueue::put_nowait(std::vector<schema::ToolCall> batch) { impl_->queue.put(std::move(batch)); }

Task<std::vector<schema::ToolCall>> XAIToolCallQueue::get() {
  auto impl = impl_;  // the frame keeps the queue, whatever becomes of this object
  auto getting = impl->queue.get();
  co_return co_await std::move(getting);
}

std::optional<std::vector<schema::ToolCall>> XAIToolCallQueue::get_nowait() { return impl_->queue.try_get(); }

std::size_t XAIToolCallQueue::size() const { return impl_->queue.size(); }

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

// Shared by three cases in the receive loop: text that does not parse, nesting that is too deep,
// and JSON that is not an object.
const std::string kMalformedJson = "Skipping malformed JSON message from XAI WebSocket.";

// `message[key]`, or the empty text when absent (Python's `message.get(key, "")`).
const Json& member_or_empty(const Json& message, std::string_view key) {
  // Static, because a reference to it is returned. Otherwise the reference points into the message
  // and is valid only as long as that is. A key that is present with null yields the null, not the
  // empty text.
  static const Json empty_text = "";
  const auto it = message.find(key);
  return it == message.end() ? empty_text : *it;
}

}  // namespace

XAIRealtimeOrchestrator::XAIRealtimeOrchestrator(transport::MessageSocket& ws_,
                                                 zc::TaskGroupScope& task_group_,
                                                 std::shared_ptr<RealtimeEventQueue> input_queue_,
                                                 std::shared_ptr<RealtimeEventQueue> output_queue_,
                                                 const InputStreamers& input_streamers_,
                                                 const OutputStreamers& output_streamers_,
                                                 std::shared_ptr<RealtimeState> state_, XAIToolDict tool_dict_,
                                                 zintra_core::Logger logger_, zintra_core::SecretStr api_key)
    : RealtimeOrchestratorBase(task_group_, std::move(input_queue_), std::move(output_queue_), input_streamers_,
                               output_streamers_, std::move(state_), std::move(logger_)),
      ws(ws_),
      tool_dict(std::move(tool_dict_)),
      api_key_(std::move(api_key)) {}

XAIRealtimeOrchestrator::~XAIRealtimeOrchestrator() = default;

// The event is taken by reference, so callers keep it in a local until the task has been awaited.
// A library error has the key blanked before it travels on; other exception types pass unchanged.
Task<void> XAIRealtimeOrchestrator::send_event(const Json& event) {
  // The transport writes each message whole, so the loops that send need no lock of their own.
  std::string text = pyfmt::json_dumps(event);
  auto sending = ws.send_text(std::move(text));
  try {
    co_await std::move(sending);
  } catch (zintra_core::Exception& error) {
    xai_detail::blank_key(error, api_key_);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Send loop

Task<void> XAIRealtimeOrchestrator::send_model_input() {
  // The loop has no normal end: it is left by TERMINATION or by an exception, such as one from a
  // failed send.
  for (;;) {
    auto getting = input_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    // This must come before the data type is looked at: activity events are made with data type
    // TEXT, so a TERMINATION would otherwise be sent to the model as a user message.
    if (detail::is_termination(event)) throw zintra_core::CancelledError();
    if (event.data_type == RealtimeDataType::AUDIO) {
      // An audio event without bytes has nothing to append, so it is skipped and the loop goes on.
      if (!event.data_is_bytes() || event.payload().empty()) continue;
      Json append = Json::object();
      append[Key::TYPE] = std::string(Key::INPUT_AUDIO_BUFFER) + ".append";
      append[Key::AUDIO] = zintra_core::text::base64_encode(event.payload());
      auto sending = send_event(append);
      co_await std::move(sending);
    } else if (event.data_type == RealtimeDataType::TEXT) {
      // Python's str() of the data: bytes show as b'...'.
      std::string text = event.data_is_bytes() ? pyfmt::bytes_repr(event.payload()) : event.payload();
      // The message is built from the inside out: the text part goes into the content array of a
      // user message, and that message into the create event.
      Json part = Json::object();
      part[Key::TYPE] = InputType::INPUT_TEXT;
      part[Key::TEXT] = std::move(text);
      Json item = Json::object();
      item[Key::TYPE] = InputType::MESSAGE;
      item[Key::ROLE] = Key::USER;
      item[Key::CONTENT] = Json::array({std::move(part)});
      Json create = Json::object();
      create[Key::TYPE] = InputType::CONVERSATION_ITEM_CREATE;
      create[Key::ITEM] = std::move(item);
      auto sending = send_event(create);
      co_await std::move(sending);
      // Creating the item only adds it to the conversation, so a second message asks for the
      // answer. It goes after the item, so that the answer can take the new text into account.
      Json respond = Json::object();
      respond[Key::TYPE] = Key::RESPONSE_CREATE;
      auto requesting = send_event(respond);
      co_await std::move(requesting);
    }
    // Images are not part of xAI's voice protocol: dropped.
  }
}

// ---------------------------------------------------------------------------------------------
// Receive loop and dispatch

Task<void> XAIRealtimeOrchestrator::receive_model_output() {
  // Messages are handled strictly in the order received, since the next is read only when the
  // handler's task has finished. When the stream ends or fails, receive_messages puts TERMINATION
  // on input_queue, which makes send_model_input throw and so ends the sending side too.
  auto receiving = detail::receive_messages(
      input_queue, [this] { return ws.next(); },
      [this](transport::WebSocketMessage received) -> Task<void> {
        Json message;
        try {
          message = zintra_core::text::json_loads(received.data);
        } catch (const zintra_core::ValueError&) {
          logger.warning(kMalformedJson);
          return detail::no_task();
        } catch (const zintra_core::RecursionError&) {
          logger.warning(kMalformedJson);
          return detail::no_task();
        }
        // A JSON value that is not an object has no event type: skipped like text that is not JSON.
        if (!message.is_object()) {
          logger.warning(kMalformedJson);
          return detail::no_task();
        }
        const auto type = message.find(Key::TYPE);
        // The type is copied out before the message is moved, since the iterator points into the
        // message. A missing or non-text type becomes empty text instead of an error.
        std::string event_type = type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
        return process_model_output(std::move(event_type), std::move(message));
      });
  try {
    co_await std::move(receiving);
  } catch (zintra_core::Exception& error) {
    // The socket's errors (an abnormal close, a failed read) may quote the key.
    xai_detail::blank_key(error, api_key_);
    throw;
  }
}

// Routes one server event to its handler. Only the speech events wait for something; the others
// work on queues, pending calls or the log and return directly. A type that matches no branch is
// ignored without a log entry.
Task<void> XAIRealtimeOrchestrator::process_model_output(std::string event_type, Json message) {
  if (event_type == EventType::RESPONSE_OUTPUT_AUDIO_DELTA) {
    process_audio_delta(message);
  } else if (event_type == EventType::RESPONSE_OUTPUT_AUDIO_TRANSCRIPT_DELTA) {
    process_transcript_delta(message);
  } else if (event_type == EventType::CONVERSATION_ITEM_TRANSCRIPTION_COMPLETED) {
    process_input_transcription_completed(message);
  } else if (event_type == EventType::RESPONSE_TEXT_DELTA) {
    process_transcript_delta(message);
  } else if (event_type == EventType::RESPONSE_FUNCTION_CALL_ARGUMENTS_DONE) {
    process_function_call_done(message);
  } else if (event_type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STARTED) {
    auto handling = process_speech_started(std::move(message));
    co_await std::move(handling);
  } else if (event_type == EventType::INPUT_AUDIO_BUFFER_SPEECH_STOPPED) {
    auto handling = process_speech_stopped(std::move(message));
    co_await std::move(handling);
  } else if (event_type == EventType::RESPONSE_DONE) {
    process_response_done(message);
  } else if (event_type == EventType::ERROR) {
    // Not an event for the streamers, but a refused session update or request must not look like
    // a silent model.
    const auto error = message.find("error");
    std::string detail;
    if (error != message.end() && error->is_object()) {
      const Json& kind = member_or_empty(*error, "type");
      const Json& text = member_or_empty(*error, "message");
      // For example, type "invalid_request" and message "bad voice" give "invalid_request: bad
      // voice". An absent member counts as empty text.
      detail = pyfmt::str(kind) + ": " + pyfmt::str(text);
    } else {
      detail = pyfmt::str(error != message.end() ? *error : Json(nullptr));
    }
    // The key is blanked before the text is cut: a cut through the middle of the key would leave a
    // piece that no longer matches it.
    if (!api_key_.empty()) zintra_core::text::blank_secret(detail, api_key_.get_secret_value());
    zintra_core::text::cut_error_text(detail);
    logger.warning("Received an error event from XAI WebSocket: " + detail);
  }
}

void XAIRealtimeOrchestrator::process_audio_delta(const Json& message) {
  std::string audio = decode_audio(member_or_empty(message, Key::DELTA));
  // Empty audio stands for an absent, empty or undecodable delta, and none of these reaches the
  // streamers. If the output queue has a byte limit, put_nowait can throw
  // RealtimeOutputOverflowError, which leaves through the receive loop and ends it.
  if (!audio.empty()) output_queue->put_nowait(RealtimeEvent::output_audio(Bytes{std::move(audio)}));
}

void XAIRealtimeOrchestrator::process_transcript_delta(const Json& message) {
  const Json& delta = member_or_empty(message, Key::DELTA);
  // An absent, null or empty delta is ordinary and skipped in silence; a value such as 5 gets past
  // this test and is warned about below.
  if (!pyfmt::truthy(delta)) return;
  if (!delta.is_string()) {
    logger.warning("Skipping a 'delta' that is not text in a message from XAI WebSocket.");
    return;
  }
  output_queue->put_nowait(RealtimeEvent::output_text(delta.get<std::string>()));
}

void XAIRealtimeOrchestrator::process_input_transcription_completed(const Json& message) {
  const Json& transcript = member_or_empty(message, OutputType::TRANSCRIPT);
  if (!pyfmt::truthy(transcript)) return;
  if (!transcript.is_string()) {
    logger.warning("Skipping a 'transcript' that is not text in a message from XAI WebSocket.");
    return;
  }
  // The user's own words go to the output queue too, but as an INPUT event, so a streamer can tell
  // them from the model's text by the event type.
  output_queue->put_nowait(RealtimeEvent::input_text(transcript.get<std::string>()));
}

// Only records the call; nothing runs until process_response_done hands the collected calls over.
// Unusable members are replaced rather than causing the call to be dropped.
void XAIRealtimeOrchestrator::process_function_call_done(const Json& message) {
  const auto text_member = [&](std::string_view key) {
    const Json& value = member_or_empty(message, key);
    // An absent key also ends here without a warning, because member_or_empty gives an empty
    // string for it.
    if (value.is_string()) return value.get<std::string>();
    logger.warning("The function call's " + pyfmt::repr(std::string(key)) +
                   " from XAI WebSocket is not text; using ''.");
    return std::string();
  };
  schema::ToolCall call;
  call.id = text_member(Key::CALL_ID);
  call.name = text_member(Key::NAME);
  const Json& arguments = member_or_empty(message, Key::ARGUMENTS);
  if (pyfmt::truthy(arguments)) {
    if (!arguments.is_string()) {
      logger.warning("The function call's arguments from XAI WebSocket are not text; using none.");
    } else {
      Json parsed;
      // Tells text that failed to parse from JSON of the wrong kind: '{"a":1}' is kept as the
      // arguments, '[1]' is warned about, and '{"a":' is passed over silently. In the last two
      // cases the call keeps its default arguments.
      bool well_formed = true;
      try {
        parsed = zintra_core::text::json_loads(arguments.get_ref<const std::string&>());
      } catch (const zintra_core::ValueError&) {
        well_formed = false;  // malformed argument text counts as none, without a word
      } catch (const zintra_core::RecursionError&) {
        well_formed = false;
      }
      if (well_formed && parsed.is_object()) {
        call.args = std::move(parsed);
      } else if (well_formed) {
        logger.warning("The function call's arguments from XAI WebSocket are not a JSON object; using none.");
      }
    }
  }
  pending_tool_calls_.push_back(std::move(call));
}

// The user has begun to speak over the model. The receive loop awaits this handler, so it reads no
// further server message until the cancel has been sent. The flag stays up until
// process_speech_stopped clears it.
Task<void> XAIRealtimeOrchestrator::process_speech_started(Json) {
  // The flag goes up before the cancel leaves, so audio still queued is dropped from now on.
  auto raising = state->set_interruption(true);
  co_await std::move(raising);
  Json cancel = Json::object();
  cancel[Key::TYPE] = Key::RESPONSE_CANCEL;
  auto sending = send_event(cancel);
  co_await std::move(sending);
}

Task<void> XAIRealtimeOrchestrator::process_speech_stopped(Json) {
  auto clearing = state->set_interruption(false);
  co_await std::move(clearing);
}

// Closes a response: the calls collected since the previous one become one batch, and
// TEXT_COMPLETE follows whether or not there were calls or text.
void XAIRealtimeOrchestrator::process_response_done(const Json&) {
  if (!pending_tool_calls_.empty()) {
    if (has_tool_loop()) {
      tool_call_queue_.put_nowait(std::move(pending_tool_calls_));
    } else {
      // Without tools no loop takes the batches: kept, they would pile up for the whole
      // conversation (the server's own tools send their calls too). Every call is the server's.
      for (const schema::ToolCall& call : pending_tool_calls_)
        logger.debug("Skipping server-side tool call: " + zintra_core::text::quoted_outside_repr(call.name));
    }
    // A moved-from vector is valid but its content is unspecified, so it is set to empty
    // explicitly before the next response adds to it.
    pending_tool_calls_ = {};
  }
  output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
}

// Gives the decoded bytes, or an empty string when there is nothing to decode or decoding fails,
// so a bad chunk costs only itself and not the conversation. A truthy value that is not a string
// is decoded from its text form.
std::string XAIRealtimeOrchestrator::decode_audio(const Json& encoded_audio) const {
  if (!pyfmt::truthy(encoded_audio)) return {};
  try {
    if (encoded_audio.is_string())
      return zintra_core::text::base64_decode(encoded_audio.get_ref<const std::string&>(), true);
    return zintra_core::text::base64_decode(pyfmt::str(encoded_audio), true);
  } catch (const zintra_core::ValueError&) {
    logger.warning("Unable to decode audio payload.");
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Tool loop

Task<void> XAIRealtimeOrchestrator::execute_tool_calling() {
  // Tools run in this loop and not in the receive loop, which only queues batches, so a slow tool
  // does not keep server messages from being read. Batches, and the calls within one, run one
  // after another in the order queued.
  for (;;) {
    auto getting = tool_call_queue_.get();
    std::vector<schema::ToolCall> batch = co_await std::move(getting);
    // With a batch of known, unknown and known tools, two results are sent and then one request
    // for a response. A batch of unknown tools only sends nothing, as there is no result for the
    // model to go on from.
    bool any_executed = false;
    for (schema::ToolCall& call : batch) {
      if (!tool_dict.contains(call.name)) {
        logger.debug("Skipping server-side tool call: " + zintra_core::text::quoted_outside_repr(call.name));
        continue;
      }
      // Moving the arguments out is fine because the batch belongs to this iteration and the call
      // is not used again.
      auto running = process_function_call(call.id, call.name, std::move(call.args));
      co_await std::move(running);
      any_executed = true;
    }
    // The request waits until the whole batch is done, so the model answers with all results at
    // hand instead of once for each tool.
    if (any_executed) {
      Json respond = Json::object();
      respond[Key::TYPE] = Key::RESPONSE_CREATE;
      auto requesting = send_event(respond);
      co_await std::move(requesting);
    }
  }
}

// The parameters are taken by value so that they live in the coroutine's frame across the awaits.
// The order seen from outside is TOOL_CALL, then the result sent to the server, then
// TOOL_CALL_COMPLETE.
Task<void> XAIRealtimeOrchestrator::process_function_call(std::string call_id, std::string name, Json arguments) {
  Json announced = Json::object();
  announced["id"] = call_id;
  announced["name"] = name;
  // Copied, not moved: the tool itself still needs the arguments below.
  announced["args"] = arguments;
  output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL, std::move(announced)));

  Json result = Json::object();
  try {
    const auto tool = tool_dict.find(name);
    // An unknown name takes the same path as a failing tool and is answered with an error result.
    // execute_tool_calling has already filtered such names out, so this matters to other callers.
    if (tool == tool_dict.end()) throw zintra_core::KeyError(pyfmt::repr(name));
    auto invoking = tool->second.invoke(std::move(arguments));
    Json value = co_await std::move(invoking);
    result[Key::OUTPUT] = std::move(value);
  } catch (...) {
    // A tool's failure is the model's to hear about; a cancellation ends the call unanswered.
    if (zintra_core::exceptions::is_cancellation(std::current_exception())) throw;
    logger.exception("Error executing tool '" + name + "'");
    // Starts from a fresh object so that no output member remains beside the error. The model is
    // told only which tool failed, for example "Tool 'lookup' execution failed"; the exception's
    // own text is not put in the result.
    result = Json::object();
    result["error"] = "Tool '" + name + "' execution failed";
  }

  Json output_item = Json::object();
  output_item[Key::TYPE] = OutputType::FUNCTION_CALL_OUTPUT;
  // The id ties this result to the call that the model made, which matters when one batch holds
  // several calls.
  output_item[Key::CALL_ID] = call_id;
  // The result is serialised to a string first and that string is then encoded again as part of
  // the event, so the output member is text and not a nested object.
  output_item[Key::OUTPUT] = pyfmt::json_dumps(result);  // the text the model reads
  Json create = Json::object();
  create[Key::TYPE] = InputType::CONVERSATION_ITEM_CREATE;
  create[Key::ITEM] = std::move(output_item);
  auto sending = send_event(create);
  co_await std::move(sending);

  Json completed = Json::object();
  // The result can be moved now because its text form has already been sent. If the send throws,
  // this point is not reached and the streamers see a TOOL_CALL without its completion. A failed
  // tool still completes, with the error object in place of a value.
  completed[Key::OUTPUT] = std::move(result);
  output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL_COMPLETE, std::move(completed)));
}

}  // namespace zintra_ridizirad::realtime_session
