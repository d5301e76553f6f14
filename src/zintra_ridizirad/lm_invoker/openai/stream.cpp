// OpenAILMInvoker: a Responses event stream into block and activity events, and the output from
// its terminal response.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "delta_scan.hpp"
#include "reply_shape.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/activity.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Task;
namespace oai = openai_schema;

namespace {

// What a Responses stream ends with; a stream that ends before it was cut short.
constexpr std::string_view STREAM_TERMINATOR = "its response.completed or response.incomplete event";

// An event of the stream whose data is no JSON (a line cut or garbled on its way): the provider's
// reply is malformed, which the caller is told with the event's place and the decoder's position
// in it, never its text. Not retried, as any reply that cannot be read.
[[noreturn]] void raise_malformed_event(std::size_t number, const std::string& class_name) {
  const std::exception_ptr cause = std::current_exception();
  std::string where;
  try {
    std::rethrow_exception(cause);
  } catch (const zintra_core::text::JSONDecodeError& e) {
    where = e.what();
  }
  throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
      .message = "The provider's reply was malformed: event " + std::to_string(number) +
                 " of the response stream is not valid JSON (" + where + "). Retry the request; if it keeps failing, "
                 "report it with the error code.",
      .class_name = class_name,
      .error = cause});
}

// What an event type does to the blocks of the stream.
enum class BlockKind { RESPONSE, THINKING, CODE };
enum class BlockStep { START, CONTENT, END };
struct BlockRule {
  std::string_view type;
  BlockKind kind;
  BlockStep step;
};
// The start, content and end event maps, in that lookup order.
constexpr BlockRule BLOCK_RULES[] = {
    {oai::OutputType::TEXT_ADDED, BlockKind::RESPONSE, BlockStep::START},
    {oai::OutputType::REASONING_ADDED, BlockKind::THINKING, BlockStep::START},
    {oai::OutputType::CODE_INTERPRETER_CALL_IN_PROGRESS, BlockKind::CODE, BlockStep::START},
    {oai::OutputType::TEXT_DONE, BlockKind::RESPONSE, BlockStep::END},
    {oai::OutputType::REASONING_DONE, BlockKind::THINKING, BlockStep::END},
    {oai::OutputType::CODE_INTERPRETER_CALL_DONE, BlockKind::CODE, BlockStep::END},
    {oai::OutputType::TEXT_DELTA, BlockKind::RESPONSE, BlockStep::CONTENT},
    {oai::OutputType::REASONING_DELTA, BlockKind::THINKING, BlockStep::CONTENT},
    {oai::OutputType::CODE_INTERPRETER_CALL_DELTA, BlockKind::CODE, BlockStep::CONTENT},
};

const BlockRule* block_rule(std::string_view type) {
  for (const auto& rule : BLOCK_RULES)
    if (rule.type == type) return &rule;
  return nullptr;
}

template <class E>
E block_event(BlockStep step, const std::string& id, std::string delta) {
  switch (step) {
    case BlockStep::START:
      return E::start(id);
    case BlockStep::END:
      return E::end(id);
    default:
      return E::content(id, std::move(delta));
  }
}

const Json& field(const Json& object, const char* key) {
  static const Json null = nullptr;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The activity a finished output item reports, if any.
std::optional<schema::Activity> item_activity(const Json& item) {
  const std::string type = text_of(field(item, oai::Key::TYPE));
  if (type == oai::OutputType::WEB_SEARCH_CALL) {
    const Json& action = field(item, "action");
    if (!action.is_object() || action.empty()) return std::nullopt;
    Json extra = action;
    extra.erase(oai::Key::TYPE);
    return schema::Activity(text_of(field(action, oai::Key::TYPE)), std::move(extra));
  }
  if (type == oai::OutputType::MCP_LIST_TOOLS) {
    Json tools = Json::array();
    const Json& listed = field(item, oai::Key::TOOLS);
    if (listed.is_array())
      for (const auto& tool : listed)
        tools.push_back({{oai::Key::NAME, field(tool, oai::Key::NAME)}, {oai::Key::DESCRIPTION, field(tool, oai::Key::DESCRIPTION)}});
    return schema::Activity(schema::ActivityType::MCP_LIST_TOOLS,
                            Json{{"server_name", field(item, oai::Key::SERVER_LABEL)}, {oai::Key::TOOLS, std::move(tools)}});
  }
  if (type == oai::OutputType::MCP_CALL) {
    const std::string arguments = text_of(field(item, oai::Key::ARGUMENTS));
    return schema::Activity(schema::ActivityType::MCP_CALL,
                            Json{{"server_name", field(item, oai::Key::SERVER_LABEL)},
                                 {"tool_name", field(item, oai::Key::NAME)},
                                 {"args", arguments.empty() ? Json::object() : zintra_core::text::json_loads(arguments)}});
  }
  return std::nullopt;
}

// Moves the string of `value` whose bytes lie at `bytes` into `text`; false when there is none.
bool take_back(Json& value, const char* bytes, std::string& text) {
  if (value.is_string()) {
    auto& held = value.get_ref<std::string&>();
    if (held.data() != bytes) return false;
    text = std::move(held);
    return true;
  }
  if (value.is_structured())
    for (auto& child : value)
      if (take_back(child, bytes, text)) return true;
  return false;
}

}  // namespace

Task<void> OpenAILMInvoker::process_stream_activity(const Json& item, output_transformer::OutputTransformerChain& streamer) const {
  auto activity = item_activity(item);
  if (!activity) co_return;
  auto event = schema::ActivityEvent::from_activity(zintra_core::utils::uuid4(), *activity);
  co_await streamer.emit(std::move(event));
}

namespace {

template <class E>
Task<void> emit_block(output_transformer::OutputTransformerChain& streamer, BlockStep step, const std::string& id,
                      std::string delta) {
  auto emitted = streamer.emit(block_event<E>(step, id, std::move(delta)));
  co_await std::move(emitted);
}

Task<void> emit_block(output_transformer::OutputTransformerChain& streamer, const BlockRule& rule,
                      const std::string& id, std::string delta) {
  switch (rule.kind) {
    case BlockKind::RESPONSE:
      return emit_block<schema::ResponseEvent>(streamer, rule.step, id, std::move(delta));
    case BlockKind::THINKING:
      return emit_block<schema::ThinkingEvent>(streamer, rule.step, id, std::move(delta));
    default:
      return emit_block<schema::CodeEvent>(streamer, rule.step, id, std::move(delta));
  }
}

}  // namespace

// One event of any type: raises for "error" and "response.failed"; marks the first chunk; block
// events, activities, the output from a terminal response; then the streaming hooks. Returns
// whether the event was terminal.
Task<bool> OpenAILMInvoker::process_stream_event(Json& event, std::string& block_id, schema::LMOutput& output,
                                                 output_transformer::OutputTransformerChain& streamer) const {
  openai_reply::check_object(event);
  const std::string type = text_of(field(event, oai::Key::TYPE));
  if (type == oai::OutputType::ERROR) throw build_embedded_error(event);
  if (type == oai::OutputType::FAILED) throw build_embedded_error(field(field(event, oai::Key::RESPONSE), oai::Key::ERROR));
  streamer.mark_first_chunk();
  bool terminal = false;
  if (const BlockRule* rule = block_rule(type)) {
    if (rule->step == BlockStep::START) block_id = zintra_core::utils::uuid4();
    auto emitted = emit_block(streamer, *rule, block_id,
                              rule->step == BlockStep::CONTENT ? text_of(field(event, "delta")) : std::string());
    co_await std::move(emitted);
  } else if (type == oai::OutputType::ITEM_DONE) {
    auto activity = process_stream_activity(field(event, "item"), streamer);
    co_await std::move(activity);
  } else if (type == oai::OutputType::COMPLETED || type == oai::OutputType::INCOMPLETE) {
    openai_reply::check_response_shape(field(event, oai::Key::RESPONSE));
    if (streaming_hooks().empty()) {
      // Nothing reads the event after this: its texts move into the output.
      take_output_components(event[oai::Key::RESPONSE], output);
    } else {
      process_output_components(field(event, oai::Key::RESPONSE), output);
    }
    terminal = true;
  }
  for (const auto& hook : streaming_hooks()) {
    auto running = hook(event, streamer);
    co_await std::move(running);
  }
  co_return terminal;
}

Task<schema::LMOutput> OpenAILMInvoker::process_streaming_output(zintra_clients::transport::AsyncStream<Json>& events,
                                                                 output_transformer::OutputTransformerChain& streamer) const {
  schema::LMOutput output;
  std::string block_id;
  bool terminal = false;
  std::size_t events_read = 0;
  auto* raw = dynamic_cast<zintra_clients::openai::ResponseEventStream*>(&events);
  if (raw && streaming_hooks().empty()) {
    // The fast path: a delta event, most of a stream, needs only its type and delta; it is read
    // without a JSON tree. Every other event, and any text the scan is not sure of, is parsed whole.
    output_transformer::ContentEventSlot<schema::ResponseEvent> response_events;
    output_transformer::ContentEventSlot<schema::ThinkingEvent> thinking_events;
    output_transformer::ContentEventSlot<schema::CodeEvent> code_events;
    std::string known_text;
    std::size_t event_number = 0;
    while (true) {
      // Events that a read has already brought are taken without a suspension; a view of the
      // data lasts until the next read from the stream.
      std::optional<std::string_view> data = raw->try_next_data_view();
      if (!data) {
        auto next = raw->next_data_view();
        data = co_await std::move(next);
        if (!data) break;
      }
      ++event_number;
      if (auto delta = openai_stream::scan_delta_event(*data, {oai::OutputType::TEXT_DELTA, oai::OutputType::REASONING_DELTA,
                                                               oai::OutputType::CODE_INTERPRETER_CALL_DELTA})) {
        streamer.mark_first_chunk();
        const std::size_t delta_size = delta->delta.size();
        // A content event of the open block, refilled and handed over without a coroutine where
        // the chain allows.
        std::optional<Task<void>> emission;
        switch (block_rule(delta->type)->kind) {
          case BlockKind::RESPONSE:
            emission = streamer.emit_reused(response_events.next_taking(block_id, std::move(delta->delta)));
            break;
          case BlockKind::THINKING:
            emission = streamer.emit_reused(thinking_events.next_taking(block_id, std::move(delta->delta)));
            break;
          default:
            emission = streamer.emit_reused(code_events.next_taking(block_id, std::move(delta->delta)));
        }
        if (emission) co_await std::move(*emission);
        // A long delta's text is kept once its event has been handled: the events after it (the
        // text's "done" event, the completed response) repeat it whole, and their reading takes it
        // instead of decoding megabytes again.
        if (delta_size >= zintra_core::text::kKnownTextMin) {
          switch (block_rule(delta->type)->kind) {
            case BlockKind::RESPONSE:
              known_text = response_events.take_text();
              break;
            case BlockKind::THINKING:
              known_text = thinking_events.take_text();
              break;
            default:
              known_text = code_events.take_text();
          }
        }
        continue;
      }
      const char* known_bytes = known_text.empty() ? nullptr : known_text.data();
      Json event;
      try {
        event = known_text.empty() ? raw->parse_data(*data) : raw->parse_data(*data, known_text);
      } catch (const zintra_core::text::JSONDecodeError&) {
        raise_malformed_event(event_number, class_name());
      }
      auto handled = process_stream_event(event, block_id, output, streamer);
      const bool ended = co_await std::move(handled);
      terminal = terminal || ended;
      // The text goes back to be known for the next event, unless the output has taken it.
      if (known_text.empty() && known_bytes != nullptr) take_back(event, known_bytes, known_text);
    }
  } else {
    std::size_t event_number = 0;
    while (true) {
      auto next = events.next();
      std::optional<Json> event;
      ++event_number;
      try {
        event = co_await std::move(next);
      } catch (const zintra_core::text::JSONDecodeError&) {
        raise_malformed_event(event_number, class_name());
      }
      if (!event) break;
      ++events_read;
      auto handled = process_stream_event(*event, block_id, output, streamer);
      const bool ended = co_await std::move(handled);
      terminal = terminal || ended;
    }
  }
  // A stream cut before its terminal event is a broken connection, not an empty answer.
  if (!terminal) {
    if (raw) raw->raise_cut_short(STREAM_TERMINATOR);
    zintra_clients::provider::raise_cut_stream(zintra_clients::openai::error_family(), STREAM_TERMINATOR, events_read,
                                               "", "");
  }
  co_return output;
}

}  // namespace zintra_ridizirad::lm_invoker
