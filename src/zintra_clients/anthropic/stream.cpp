// The Anthropic event stream: SSE events by name, the SDK's accumulation of the message, errors
// inside the stream and the cut stream.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "stream_internal.hpp"
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/utf8.hpp"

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

using zintra_core::text::append_utf8;

// A delta or stop whose index names no started block: the events came out of order (or the
// stream is not Anthropic's), and read on they would give an empty success. The malformed-reply
// error, not retried; it names the event and never quotes it.
[[noreturn]] void raise_out_of_order(std::string_view event_type, const Json& event) {
  const auto index = event.is_object() ? event.find("index") : event.end();
  throw provider::invalid_response(error_family(), provider::kAnthropicInvalidResponse, std::string(event_type) + ".index",
                                   "the index of a started content block",
                                   index == event.end() ? Json(nullptr) : *index);
}

// A message_start while a message is open. The malformed-reply error, not retried; names the
// events, never quotes them.
[[noreturn]] void raise_spliced() {
  const std::string message =
      "Data returned by API invalid for expected schema: a `message_start` event arrived while the message it "
      "would replace was still open (before that message's `message_stop`); the stream holds two messages spliced "
      "into one.";
  throw error_family().make(provider::kAnthropicInvalidResponse, message,
                            Json{{"message", message}, {"field", "message_start"}, {"body", nullptr}});
}

// The members an event's type requires, which the SDK reads without looking (`event.delta.type`):
// an event without one of them (or with one that is no object) is malformed, not an event to skip.
// The malformed-reply error, not retried; it names the event and the member.
void require_members(const std::string& type, const Json& event) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRequired = {{
      {"message_start", "message"},
      {"content_block_start", "content_block"},
      {"content_block_delta", "delta"},
      {"message_delta", "delta"},
      {"message_delta", "usage"},
  }};
  for (const auto& [event_type, member] : kRequired) {
    if (event_type != type) continue;
    const auto it = event.find(member);
    if (it != event.end() && it->is_object()) continue;
    throw provider::invalid_response(error_family(), provider::kAnthropicInvalidResponse, type + "." + std::string(member),
                                     "an object", it == event.end() ? Json(nullptr) : *it);
  }
}

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlongs, no surrogates,
// nothing past U+10FFFF); 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  const unsigned c = byte(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned c1 = byte(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned c1 = byte(i + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

struct FastDelta {
  std::int64_t index = 0;
  bool thinking = false;
  std::string text;
};

// Text and thinking deltas are nearly every event of a stream and always come in one compact
// shape: read that shape directly, and leave anything else (other spacing or key order, a lone
// surrogate escape, bytes that are not UTF-8, a cut text) to the full JSON reader, which decides
// as always.
std::optional<FastDelta> read_delta_fast(std::string_view data) {
  constexpr std::string_view head = R"({"type":"content_block_delta","index":)";
  constexpr std::string_view middle = R"(,"delta":{"type":")";
  constexpr std::string_view text_kind = R"(text_delta","text":")";
  constexpr std::string_view thinking_kind = R"(thinking_delta","thinking":")";
  if (!data.starts_with(head)) return std::nullopt;
  std::size_t at = head.size();
  const std::size_t digits_at = at;
  std::int64_t index = 0;
  while (at < data.size() && data[at] >= '0' && data[at] <= '9' && at - digits_at < 9) index = index * 10 + (data[at++] - '0');
  if (at == digits_at || (data[digits_at] == '0' && at - digits_at > 1)) return std::nullopt;
  if (data.substr(at, middle.size()) != middle) return std::nullopt;
  at += middle.size();
  FastDelta out{.index = index};
  if (data.substr(at, text_kind.size()) == text_kind) {
    at += text_kind.size();
  } else if (data.substr(at, thinking_kind.size()) == thinking_kind) {
    at += thinking_kind.size();
    out.thinking = true;
  } else {
    return std::nullopt;
  }
  std::string& text = out.text;
  text.reserve(data.size() - at);
  while (true) {
    if (at >= data.size()) return std::nullopt;
    // A run of plain ASCII (no quote, backslash or control byte) is taken whole.
    std::size_t run = at;
    while (run < data.size()) {
      const auto b = static_cast<unsigned char>(data[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > at) {
      text.append(data.substr(at, run - at));
      at = run;
      continue;
    }
    const char c = data[at];
    if (c == '"') break;
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return std::nullopt;
    if (u >= 0x80) {
      const std::size_t n = utf8_sequence(data, at);
      if (n == 0) return std::nullopt;
      text.append(data.substr(at, n));
      at += n;
      continue;
    }
    if (at + 1 >= data.size()) return std::nullopt;
    const char e = data[at + 1];
    at += 2;
    switch (e) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case '/': text += '/'; break;
      case 'b': text += '\b'; break;
      case 'f': text += '\f'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'u': {
        auto cp = hex4(data, at);
        if (!cp) return std::nullopt;
        at += 4;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (data.substr(at, 2) != "\\u") return std::nullopt;
          auto low = hex4(data, at + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          at += 6;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
          return std::nullopt;
        }
        append_utf8(text, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (data.substr(at) != "\"}}") return std::nullopt;
  return out;
}

// The JSON event a delta read by read_delta_fast came in.
Json delta_event(std::int64_t index, bool thinking, std::string text) {
  Json delta = Json::object();
  delta["type"] = thinking ? "thinking_delta" : "text_delta";
  delta[thinking ? "thinking" : "text"] = std::move(text);
  Json event = Json::object();
  event["type"] = "content_block_delta";
  event["index"] = index;
  event["delta"] = std::move(delta);
  return event;
}

}  // namespace

Json MessageAccumulator::apply(Json event) {
  delta_target_.text = nullptr;
  if (!event.is_object()) return event;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return event;
  const std::string type = type_it->get<std::string>();
  require_members(type, event);

  if (type == "message_start") {
    // A second message inside the first (a stream spliced from two) would mix the two messages'
    // blocks into one, and the first one's signed thinking would go back beside the second's
    // calls: malformed, refused.
    if (open_) raise_spliced();
    open_ = true;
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
    if (!block) raise_out_of_order(type, event);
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
    if (!block) raise_out_of_order(type, event);
    {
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
    open_ = false;
    // The whole message travels on in this event, moved: a copy would double the memory of a
    // message of many blocks at its very end, and nothing is accumulated after it.
    event["message"] = std::move(message_);
    message_ = nullptr;
  }
  return event;
}

void MessageAccumulator::apply_delta(std::int64_t index, bool thinking, const std::string& text) {
  if (delta_target_.text && index == delta_target_.index && thinking == delta_target_.thinking) {
    *delta_target_.text += text;
    return;
  }
  auto content = message_.is_object() ? message_.find("content") : message_.end();
  if (index < 0 || content == message_.end() || !content->is_array() || static_cast<std::size_t>(index) >= content->size())
    raise_out_of_order("content_block_delta", Json{{"index", index}});
  Json& block = (*content)[static_cast<std::size_t>(index)];
  if (!block.is_object()) return;
  Json& field = block[thinking ? "thinking" : "text"];
  if (!field.is_string()) field = "";
  delta_target_.text = &field.get_ref<std::string&>();
  delta_target_.index = index;
  delta_target_.thinking = thinking;
  *delta_target_.text += text;
}

struct MessageStream::State {
  State(const provider::Layer& layer, transport::Response head, std::unique_ptr<transport::AsyncStream<std::string>> body)
      : layer(layer), head(std::move(head)), events(std::make_unique<transport::SseStream>(std::move(body))) {}

  std::shared_ptr<transport::HttpClient> client;  // declared first: outlives the body read over it
  const provider::Layer& layer;                    // the client's, whose errors the stream's are
  transport::Response head;                        // status, headers and URL; no body
  std::unique_ptr<transport::SseStream> events;    // null once the stream has ended
  MessageAccumulator accumulator;
  provider::Secrets secrets;  // blanked out of its errors
  std::size_t read = 0;       // events read so far, for the error of a stream cut short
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

std::optional<MessageStream::Item> MessageStream::item_of(const transport::SseEventView& event) {
  State& s = *state_;
  ++s.read;
  if (event.event == "content_block_delta") {
    if (auto fast = read_delta_fast(event.data)) {
      s.accumulator.apply_delta(fast->index, fast->thinking, fast->text);
      Item item;
      item.kind = fast->thinking ? Item::Kind::thinking_delta : Item::Kind::text_delta;
      item.event = fast->index;  // the block's index, for next()
      item.text = std::move(fast->text);
      return item;
    }
  }
  if (is_message_event(event.event)) {
    Json data = zintra_core::text::json_loads(event.data);
    if (data.is_object() && !data.contains("type")) data["type"] = event.event;
    return Item{.event = s.accumulator.apply(std::move(data))};
  }
  if (event.event == "error") {
    s.ended = true;
    throw make_stream_error(std::string(event.data), s.head, s.secrets);
  }
  // "ping" and event names the SDK does not know carry nothing for the message.
  return std::nullopt;
}

std::optional<MessageStream::Item> MessageStream::try_next_item() {
  State& s = *state_;
  while (!s.ended) {
    std::optional<transport::SseEventView> event = s.events->try_next_view();
    if (!event) break;
    if (std::optional<Item> item = item_of(*event)) return item;
  }
  return std::nullopt;
}

Task<std::optional<MessageStream::Item>> MessageStream::next_item() {
  State& s = *state_;
  while (!s.ended) {
    if (std::optional<Item> item = try_next_item()) co_return item;
    // Events are parsed from what has arrived; only an empty parser waits for the body.
    if (s.ended) break;
    auto pending = s.events->next_view();
    std::optional<transport::SseEventView> event = co_await std::move(pending);
    if (!event) break;
    if (std::optional<Item> item = item_of(*event)) co_return item;
  }
  const bool was_ended = s.ended;
  s.ended = true;
  std::unique_ptr<transport::SseStream> events = std::move(s.events);
  if (!was_ended && !s.accumulator.stopped()) {
    auto refusing = provider::refuse_if_not_a_stream(s.layer, s.head, *events, s.secrets);
    co_await std::move(refusing);
    raise_incomplete_stream(s.read, s.head.method, s.head.url);
  }
  co_return std::nullopt;
}

Task<std::optional<Json>> MessageStream::next() {
  auto pending = next_item();
  std::optional<Item> item = co_await std::move(pending);
  if (!item) co_return std::nullopt;
  if (item->kind == Item::Kind::event) co_return std::move(item->event);
  co_return delta_event(item->event.get<std::int64_t>(), item->kind == Item::Kind::thinking_delta, std::move(item->text));
}

std::unique_ptr<MessageStream> make_message_stream(const provider::Layer& layer, transport::Response head,
                                                   std::unique_ptr<transport::AsyncStream<std::string>> body,
                                                   std::shared_ptr<transport::HttpClient> client,
                                                   provider::Secrets secrets) {
  auto state = std::make_unique<MessageStream::State>(layer, std::move(head), std::move(body));
  state->client = std::move(client);
  state->secrets = std::move(secrets);
  return std::make_unique<MessageStream>(std::move(state));
}

}  // namespace zintra_clients::anthropic
