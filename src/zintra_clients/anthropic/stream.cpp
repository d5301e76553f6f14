// The Anthropic event stream: SSE events by name, the SDK's accumulation of the message, errors
// inside the stream and the cut stream.
#include <string_view>

#include "stream_internal.hpp"
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_core/text/json_loads.hpp"

namespace zintra_clients::anthropic {

namespace {

// Blocks whose input arrives as JSON fragments.
bool tracks_tool_input(const Json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  return t == "tool_use" || t == "server_tool_use" || t == "mcp_tool_use";
}

void append_text(Json& block, const char* key, const Json& piece) {
  if (!piece.is_string()) return;
  Json& field = block[key];
  if (!field.is_string()) field = "";
  field.get_ref<std::string&>() += piece.get_ref<const std::string&>();
}

// The content block an event's "index" names; null when there is none.
Json* block_at(Json& message, std::vector<std::string>& buffers, const Json& event, std::size_t* index_out) {
  if (!message.is_object()) return nullptr;
  auto content = message.find("content");
  auto index = event.find("index");
  if (content == message.end() || !content->is_array() || index == event.end() || !index->is_number_integer() ||
      index->get<std::int64_t>() < 0)
    return nullptr;
  auto i = static_cast<std::size_t>(index->get<std::int64_t>());
  if (i >= content->size()) return nullptr;
  if (buffers.size() < content->size()) buffers.resize(content->size());
  *index_out = i;
  return &(*content)[i];
}

}  // namespace

Json MessageAccumulator::apply(Json event) {
  if (!event.is_object()) return event;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return event;
  const std::string type = type_it->get<std::string>();

  if (type == "message_start") {
    message_ = event.contains("message") ? event["message"] : Json::object();
    if (!message_.is_object()) message_ = Json::object();
    if (!message_.contains("content") || !message_["content"].is_array()) message_["content"] = Json::array();
    json_buffers_.clear();
  } else if (type == "content_block_start") {
    if (!message_.is_object()) message_ = Json{{"content", Json::array()}};
    Json& content = message_["content"];
    if (!content.is_array()) content = Json::array();
    content.push_back(event.contains("content_block") ? event["content_block"] : Json::object());
    json_buffers_.resize(content.size());
    json_buffers_.back().clear();
  } else if (type == "content_block_delta") {
    std::size_t i = 0;
    Json* block = block_at(message_, json_buffers_, event, &i);
    auto delta_it = event.find("delta");
    if (block && block->is_object() && delta_it != event.end() && delta_it->is_object()) {
      const Json& delta = *delta_it;
      const std::string delta_type = delta.value("type", "");
      if (delta_type == "text_delta") {
        append_text(*block, "text", delta.contains("text") ? delta["text"] : Json());
      } else if (delta_type == "thinking_delta") {
        append_text(*block, "thinking", delta.contains("thinking") ? delta["thinking"] : Json());
      } else if (delta_type == "signature_delta") {
        if (delta.contains("signature")) (*block)["signature"] = delta["signature"];
      } else if (delta_type == "citations_delta") {
        Json& citations = (*block)["citations"];
        if (!citations.is_array()) citations = Json::array();
        if (delta.contains("citation")) citations.push_back(delta["citation"]);
      } else if (delta_type == "input_json_delta") {
        if (tracks_tool_input(*block) && delta.contains("partial_json") && delta["partial_json"].is_string())
          json_buffers_[i] += delta["partial_json"].get_ref<const std::string&>();
      }
    }
  } else if (type == "content_block_stop") {
    std::size_t i = 0;
    Json* block = block_at(message_, json_buffers_, event, &i);
    if (block) {
      if (tracks_tool_input(*block)) {
        // Parsed once, from the whole text; functions without parameters send no fragment at all.
        if (!json_buffers_[i].empty()) {
          (*block)["input"] = zintra_core::text::json_loads(json_buffers_[i]);
          json_buffers_[i].clear();
        } else if (!block->contains("input") || !(*block)["input"].is_object()) {
          (*block)["input"] = Json::object();
        }
      }
      event["content_block"] = *block;
    }
  } else if (type == "message_delta") {
    if (!message_.is_object()) message_ = Json{{"content", Json::array()}};
    if (auto delta = event.find("delta"); delta != event.end() && delta->is_object()) {
      for (const char* key : {"stop_reason", "stop_sequence"})
        if (delta->contains(key)) message_[key] = (*delta)[key];
      if (delta->contains("container")) message_["container"] = (*delta)["container"];
    }
    if (auto usage = event.find("usage"); usage != event.end() && usage->is_object()) {
      Json& target = message_["usage"];
      if (!target.is_object()) target = Json::object();
      for (auto it = usage->begin(); it != usage->end(); ++it)
        if (!it.value().is_null()) target[it.key()] = it.value();
    }
  } else if (type == "message_stop") {
    stopped_ = true;
    event["message"] = message_;
  }
  return event;
}

struct MessageStream::State {
  std::shared_ptr<transport::HttpClient> client;  // declared first: outlives the stream over it
  transport::Response head;                       // status, headers and URL; no body
  std::unique_ptr<transport::SseStream> events;
  MessageAccumulator accumulator;
  SecretStr secret;
  bool ended = false;
};

MessageStream::MessageStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageStream::~MessageStream() = default;

const transport::Headers& MessageStream::headers() const noexcept { return state_->head.headers; }
const Json& MessageStream::current_message() const noexcept { return state_->accumulator.message(); }

namespace {

bool is_message_event(std::string_view name) {
  return name == "content_block_delta" || name == "content_block_start" || name == "content_block_stop" ||
         name == "message_start" || name == "message_delta" || name == "message_stop";
}

}  // namespace

Task<std::optional<Json>> MessageStream::next() {
  State& s = *state_;
  while (!s.ended) {
    auto pending = s.events->next();
    std::optional<transport::SseEvent> event = co_await std::move(pending);
    if (!event) break;
    if (is_message_event(event->event)) {
      Json data = zintra_core::text::json_loads(event->data);
      if (data.is_object() && !data.contains("type")) data["type"] = event->event;
      co_return s.accumulator.apply(std::move(data));
    }
    if (event->event == "error") {
      s.ended = true;
      throw make_stream_error(event->data, s.head, s.secret.get_secret_value());
    }
    // "ping" and event names the SDK does not know carry nothing for the message.
  }
  const bool was_ended = s.ended;
  s.ended = true;
  s.events.reset();
  if (!was_ended && !s.accumulator.stopped()) throw make_incomplete_stream_error(s.head.method, s.head.url);
  co_return std::nullopt;
}

std::unique_ptr<MessageStream> MessageStream::from_body(std::unique_ptr<transport::AsyncStream<std::string>> body) {
  auto state = std::make_unique<State>();
  state->head.status_code = 200;
  state->head.method = "POST";
  state->events = std::make_unique<transport::SseStream>(std::move(body));
  return std::make_unique<MessageStream>(std::move(state));
}

std::unique_ptr<MessageStream> make_message_stream(std::shared_ptr<transport::HttpClient> client,
                                                   std::unique_ptr<transport::ResponseStream> body, SecretStr secret,
                                                   std::string method, std::string url) {
  auto state = std::make_unique<MessageStream::State>();
  state->client = std::move(client);
  state->head.status_code = body->status_code();
  state->head.reason_phrase = body->reason_phrase();
  state->head.headers = body->headers();
  state->head.url = std::move(url);
  state->head.method = std::move(method);
  state->events = std::make_unique<transport::SseStream>(std::move(body));
  state->secret = std::move(secret);
  return std::make_unique<MessageStream>(std::move(state));
}

}  // namespace zintra_clients::anthropic
