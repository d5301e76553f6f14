/*
 * Holds chat messages and the chunks a streamed reply arrives in, and converts them to JSON and
 * messages back from it. Adding chunks joins their text, merges metadata, pairs tool-call pieces
 * by index and sums usage. Tool-call arguments stay raw text during this; they are parsed when the
 * calls are asked for or the chunk becomes a message. That parsing closes an unfinished JSON text
 * first, so a call can be read before its last piece has come.
 */
#include "zintra_ridizirad/langchain_core/messages.hpp"

#include <string_view>
#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"

namespace zintra_ridizirad::langchain_core {

namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<std::string> read_optional_text(const Json& value, const char* key) {
  // A missing key and a null read the same; a value that is neither null nor a text throws in get.
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// LangChain's merge of two metadata values under one key, into `left`. Null on the right changes
// nothing; null on the left is replaced; texts are joined, numbers added, mappings and lists
// merged; values of different types are refused.
void merge_dicts(Json& left, Json&& right);
// Declared ahead because merge_value calls both and both lead back to it, which is how nested
// values are merged to any depth.
void merge_lists(Json& left, Json&& right);

bool is_integer(const Json& value) { return value.is_number_integer(); }

void merge_value(const std::string& key, Json& left, Json&& right) {
  if (right.is_null()) return;
  if (left.is_null()) {
    left = std::move(right);
    return;
  }
  // Integers and floats differ in type(), so without this 2 and 0.5 would be refused instead of
  // added.
  const bool both_numbers = left.is_number() && right.is_number();
  if (left.type() != right.type() && !both_numbers)
    throw zintra_core::TypeError("additional_kwargs[\"" + key +
                                 "\"] already exists in this message, but with a different type.");
  if (left.is_string()) {
    // An id repeated in every piece names one thing; so does a part's "index" LangChain made up.
    const auto& l = left.get_ref<const std::string&>();
    const auto& r = right.get_ref<const std::string&>();
    // For these keys "a" and "a" stay "a", where joining would give "aa". Differing texts are
    // still joined.
    if ((key == "id" || key == "output_version" || key == "model_provider") && l == r) return;
    if (key == "index" && l.starts_with("lc_")) return;
    left.get_ref<std::string&>() += r;
  } else if (left.is_object()) {
    merge_dicts(left, std::move(right));
  } else if (left.is_array()) {
    merge_lists(left, std::move(right));
  } else if (key == "index" && left == right) {
    // The index that paired two parts is their name, not a count.
  } else if (is_integer(left) && is_integer(right)) {
    // Two integers stay an integer: 2 and 3 give 5. With a float on either side the next branch
    // gives a double, so 2 and 0.5 give 2.5.
    left = left.get<std::int64_t>() + right.get<std::int64_t>();
  } else if (both_numbers) {
    left = left.get<double>() + right.get<double>();
  } else if (left != right) {
    // Booleans come this far: two equal ones are kept, while true against false throws.
    throw zintra_core::TypeError("Additional kwargs key " + key +
                                 " already exists in left dict and value has unsupported type " +
                                 std::string(left.type_name()) + ".");
  }
}

void merge_dicts(Json& left, Json&& right) {
  for (auto& [key, value] : right.items()) {
    auto it = left.find(key);
    if (it == left.end()) {
      // A key new to the left is taken over whole, even when its value is null.
      left[key] = std::move(value);
    } else {
      merge_value(key, *it, std::move(value));
    }
  }
}

// The part of `list` carrying `index`, searched from the end: a stream adds to its latest parts.
Json* find_indexed(Json& list, const Json& index) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->is_object()) continue;
    auto found = it->find("index");
    if (found != it->end() && *found == index) return &*it;
  }
  return nullptr;
}

void merge_lists(Json& left, Json&& right) {
  for (auto& element : right) {
    const Json* index = nullptr;
    if (element.is_object()) {
      auto it = element.find("index");
      // Only an integer index pairs a part with an earlier one. A part with no index, or with a
      // text as index, is appended.
      if (it != element.end() && it->is_number_integer()) index = &*it;
    }
    // The pointer leads into left, where a push_back may move the elements, so it is looked up
    // afresh for each part.
    Json* target = index ? find_indexed(left, *index) : nullptr;
    if (!target) {
      left.push_back(std::move(element));
      continue;
    }
    // The later parts repeat the part's type; it is not joined.
    element.erase("type");
    // For example {"type": "text", "text": "He", "index": 0} followed by {"type": "text", "text":
    // "llo", "index": 0} gives one part with the text "Hello", its type and index unchanged.
    merge_dicts(*target, std::move(element));
  }
}

// Two texts are joined and stay a text; once either side is a list, the result is a list.
void merge_content(Content& left, Content&& right) {
  if (auto* text = std::get_if<std::string>(&left)) {
    if (auto* more = std::get_if<std::string>(&right)) {
      *text += *more;
      return;
    }
    Json parts = std::move(std::get<Json>(right));
    // An empty text before a list of parts is no part of its own.
    if (!text->empty()) {
      // The text so far becomes the first part, which keeps the order of the stream: "Hi" followed
      // by an image part gives a text part, then the image.
      Json joined = Json::array({Json{{"type", "text"}, {"text", std::move(*text)}}});
      for (auto& part : parts) joined.push_back(std::move(part));
      parts = std::move(joined);
    }
    // The assignment destroys the string that text points to, so text must not be used after it.
    left = std::move(parts);
    return;
  }
  Json& parts = std::get<Json>(left);
  if (auto* more = std::get_if<std::string>(&right)) {
    // The text becomes a part of its own, even when the last part is a text too; an empty one adds
    // nothing.
    if (!more->empty()) parts.push_back(Json{{"type", "text"}, {"text", std::move(*more)}});
    return;
  }
  merge_lists(parts, std::move(std::get<Json>(right)));
}

// With keep_equal a repeated text is taken once: "get" and "get" stay "get". Argument text must
// not be treated so, since the pieces "1" and "1" mean "11".
void join_text(std::optional<std::string>& left, std::optional<std::string>&& right, bool keep_equal) {
  if (!right) return;
  if (!left) {
    left = std::move(right);
  } else if (!(keep_equal && *left == *right)) {
    *left += *right;
  }
}

void merge_tool_call_chunks(std::vector<ToolCallChunk>& left, std::vector<ToolCallChunk>&& right) {
  for (auto& piece : right) {
    ToolCallChunk* target = nullptr;
    // A piece without an index cannot be paired and starts a new entry.
    if (piece.index) {
      for (auto it = left.rbegin(); it != left.rend(); ++it) {
        if (it->index == piece.index) {
          target = &*it;
          break;
        }
      }
    }
    if (!target) {
      // The first piece of a call keeps its index here, and later pieces find the entry by it.
      // Pieces of index 0 with the arguments {"a" and :1} end as one call with {"a":1}.
      left.push_back(std::move(piece));
      continue;
    }
    // A stream repeats a call's name and id in its pieces; the argument text comes in parts.
    join_text(target->name, std::move(piece.name), true);
    join_text(target->id, std::move(piece.id), true);
    join_text(target->args, std::move(piece.args), false);
  }
}

// Counts are summed key by key and nested objects likewise: {"total": 3} and {"total": 2} give
// {"total": 5}. Unlike merge_value it does not throw on values it cannot add; the left one stays.
void add_usage(Json& left, const Json& right) {
  for (const auto& [key, value] : right.items()) {
    auto it = left.find(key);
    if (it == left.end() || it->is_null()) {
      left[key] = value;
    } else if (it->is_object() && value.is_object()) {
      add_usage(*it, value);
    } else if (it->is_number_integer() && value.is_number_integer()) {
      *it = it->get<std::int64_t>() + value.get<std::int64_t>();
    } else if (it->is_number() && value.is_number()) {
      *it = it->get<double>() + value.get<double>();
    }
  }
}

bool made_up_id(const std::string& id) { return id.starts_with("run-") || id.starts_with("lc_run-"); }

void merge_id(std::optional<std::string>& left, std::optional<std::string>&& right) {
  if (!right || right->empty()) return;
  // The first id stays, except that a made-up one gives way to a real one. "run-1" followed by
  // "msg-9" gives "msg-9", and a later "run-2" changes nothing.
  if (!left || left->empty() || (made_up_id(*left) && !made_up_id(*right))) left = std::move(right);
}

// Sorts each chunk into one of the two lists; a caller that wants one list passes null for the
// other, and those entries are dropped.
void parse_tool_call_chunks(const std::vector<ToolCallChunk>& chunks, std::vector<ToolCall>* calls,
                            std::vector<InvalidToolCall>* invalid) {
  for (const auto& chunk : chunks) {
    std::optional<Json> args;
    if (!chunk.args || chunk.args->empty()) {
      // A call that has no argument text yet counts as a valid call with no arguments.
      args = Json::object();
    } else {
      // Arguments that cannot be read at all (nested past the bound, say) make an invalid call,
      // never a failed message.
      try {
        args = parse_partial_json(*chunk.args);
      } catch (const zintra_core::Exception&) {
        args.reset();
      }
    }
    // Arguments must be an object: [1] can be read but still makes an invalid call, which keeps
    // the raw text.
    if (args && args->is_object()) {
      if (calls) calls->push_back(ToolCall{chunk.name.value_or(""), std::move(*args), chunk.id});
    } else if (invalid) {
      invalid->push_back(InvalidToolCall{chunk.name, chunk.args, chunk.id, std::nullopt});
    }
  }
}

}  // namespace

// ---- Content ----------------------------------------------------------------------------------

bool content_empty(const Content& content) noexcept {
  if (const auto* text = std::get_if<std::string>(&content)) return text->empty();
  // A list counts as empty only when it has no parts; a single text part with an empty text makes
  // it non-empty.
  return std::get<Json>(content).empty();
}

Json content_to_json(const Content& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  return std::get<Json>(content);
}

Content content_from_json(Json value) {
  if (value.is_string()) return std::move(value.get_ref<std::string&>());
  if (value.is_array()) return Content(std::move(value));
  // Null is refused like any other type, so "no content" has to be given as an empty text or list.
  throw zintra_core::TypeError("A message's content must be a text or a list of content parts, not " +
                               std::string(value.type_name()) + ".");
}

BaseMessage::BaseMessage(Json parts) : content(content_from_json(std::move(parts))) {}

std::string BaseMessage::text() const {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  // Bare strings and text parts are joined with nothing between them; parts of other types are
  // skipped. The Json default for type lets a type that is not a text compare unequal instead of
  // throwing.
  for (const auto& part : std::get<Json>(content)) {
    if (part.is_string()) {
      out += part.get_ref<const std::string&>();
    } else if (part.is_object() && part.value("type", Json()) == "text") {
      auto it = part.find("text");
      if (it != part.end() && it->is_string()) out += it->get_ref<const std::string&>();
    }
  }
  return out;
}

// ---- Tool calls -------------------------------------------------------------------------------

Json ToolCall::to_json() const {
  return Json{{"name", name}, {"args", args}, {"id", optional_text(id)}, {"type", "tool_call"}};
}

ToolCall ToolCall::from_json(const Json& value) {
  ToolCall call;
  // The name is the one required field: at() throws without it, while args falls back to an empty
  // object and id to none.
  call.name = value.at("name").get<std::string>();
  call.args = value.value("args", Json::object());
  call.id = read_optional_text(value, "id");
  return call;
}

Json InvalidToolCall::to_json() const {
  return Json{{"name", optional_text(name)},
              {"args", optional_text(args)},
              {"id", optional_text(id)},
              {"error", optional_text(error)},
              {"type", "invalid_tool_call"}};
}

Json ToolCallChunk::to_json() const {
  return Json{{"name", optional_text(name)},
              {"args", optional_text(args)},
              {"id", optional_text(id)},
              {"index", index ? Json(*index) : Json(nullptr)},
              {"type", "tool_call_chunk"}};
}

ToolCallChunk ToolCallChunk::from_json(const Json& value) {
  ToolCallChunk chunk;
  chunk.name = read_optional_text(value, "name");
  chunk.args = read_optional_text(value, "args");
  chunk.id = read_optional_text(value, "id");
  auto it = value.find("index");
  // An index left unset has a meaning later: merging then treats the piece as a new call.
  if (it != value.end() && !it->is_null()) chunk.index = it->get<std::int64_t>();
  return chunk;
}

// ---- Chunks -----------------------------------------------------------------------------------

AIMessageChunk& AIMessageChunk::operator+=(AIMessageChunk&& other) {
  merge_content(content, std::move(other.content));
  // A type clash throws from here after the content has been joined, which leaves this chunk
  // partly merged.
  if (!other.additional_kwargs.empty()) merge_dicts(additional_kwargs, std::move(other.additional_kwargs));
  if (!other.response_metadata.empty()) merge_dicts(response_metadata, std::move(other.response_metadata));
  if (!other.tool_call_chunks.empty()) merge_tool_call_chunks(tool_call_chunks, std::move(other.tool_call_chunks));
  if (other.usage_metadata) {
    if (usage_metadata) {
      add_usage(*usage_metadata, *other.usage_metadata);
    } else {
      usage_metadata = std::move(other.usage_metadata);
    }
  }
  merge_id(id, std::move(other.id));
  // The first name stays and later ones are ignored, not joined.
  if (!name) name = std::move(other.name);
  return *this;
}

// The merge moves out of its argument, so it is given a copy; that leaves other intact and lets a
// chunk be added to itself.
AIMessageChunk& AIMessageChunk::operator+=(const AIMessageChunk& other) { return *this += AIMessageChunk(other); }

AIMessageChunk AIMessageChunk::concat(const AIMessageChunk& other) const { return *this + other; }

std::vector<ToolCall> AIMessageChunk::tool_calls() const {
  std::vector<ToolCall> calls;
  // The pieces are parsed again on every call and nothing is stored, so the answer follows the
  // chunk as it grows. Keep the result rather than calling this in a loop.
  parse_tool_call_chunks(tool_call_chunks, &calls, nullptr);
  return calls;
}

std::vector<InvalidToolCall> AIMessageChunk::invalid_tool_calls() const {
  std::vector<InvalidToolCall> invalid;
  parse_tool_call_chunks(tool_call_chunks, nullptr, &invalid);
  return invalid;
}

// Copies the chunk and runs the consuming overload on the copy, so this chunk can go on growing.
AIMessage AIMessageChunk::to_message() const& { return AIMessageChunk(*this).to_message(); }

AIMessage AIMessageChunk::to_message() && {
  AIMessage message;
  parse_tool_call_chunks(tool_call_chunks, &message.tool_calls, &message.invalid_tool_calls);
  // Only the shared base fields are moved as a block; the pieces have already become calls above.
  // The chunk is left moved-from and should not be read again.
  static_cast<BaseMessage&>(message) = std::move(static_cast<BaseMessage&>(*this));
  message.usage_metadata = std::move(usage_metadata);
  return message;
}

// ---- Messages ---------------------------------------------------------------------------------

const char* message_type(const Message& message) noexcept {
  return std::visit([](const auto& m) -> const char* { return std::decay_t<decltype(m)>::TYPE; }, message);
}

// The reference points into message and is valid only as long as that message is alive and holds
// the same kind.
const BaseMessage& base_of(const Message& message) noexcept {
  return std::visit([](const auto& m) -> const BaseMessage& { return m; }, message);
}

namespace {
Json base_json(const BaseMessage& message, const char* type) {
  Json out{{"type", type},
           {"content", content_to_json(message.content)},
           {"additional_kwargs", message.additional_kwargs},
           {"response_metadata", message.response_metadata},
           {"name", optional_text(message.name)},
           {"id", optional_text(message.id)}};
  return out;
}
}  // namespace

Json message_to_json(const Message& message) {
  Json out = base_json(base_of(message), message_type(message));
  // Only AI and tool messages have fields beyond the shared ones. The call lists are written even
  // when empty, and missing usage as null.
  if (const auto* ai = std::get_if<AIMessage>(&message)) {
    Json calls = Json::array();
    for (const auto& call : ai->tool_calls) calls.push_back(call.to_json());
    Json invalid = Json::array();
    for (const auto& call : ai->invalid_tool_calls) invalid.push_back(call.to_json());
    out["tool_calls"] = std::move(calls);
    out["invalid_tool_calls"] = std::move(invalid);
    out["usage_metadata"] = ai->usage_metadata ? *ai->usage_metadata : Json(nullptr);
  } else if (const auto* tool = std::get_if<ToolMessage>(&message)) {
    out["tool_call_id"] = tool->tool_call_id;
  }
  return out;
}

Json message_to_json(const AIMessageChunk& chunk) {
  Json out = base_json(chunk, AIMessageChunk::TYPE);
  Json pieces = Json::array();
  // The pieces are written raw, with unfinished arguments as they stand; no parsing takes place
  // here.
  for (const auto& piece : chunk.tool_call_chunks) pieces.push_back(piece.to_json());
  out["tool_call_chunks"] = std::move(pieces);
  out["usage_metadata"] = chunk.usage_metadata ? *chunk.usage_metadata : Json(nullptr);
  return out;
}

namespace {
void read_base(BaseMessage& message, const Json& value) {
  // A missing content reads as an empty text, but a content given as null throws in
  // content_from_json.
  message.content = content_from_json(value.value("content", Json("")));
  auto kwargs = value.find("additional_kwargs");
  // Metadata that is not an object is passed over without an error, and the message keeps its
  // default.
  if (kwargs != value.end() && kwargs->is_object()) message.additional_kwargs = *kwargs;
  auto metadata = value.find("response_metadata");
  if (metadata != value.end() && metadata->is_object()) message.response_metadata = *metadata;
  message.name = read_optional_text(value, "name");
  message.id = read_optional_text(value, "id");
}
}  // namespace

Message message_from_json(const Json& value) {
  // A missing type reads as an empty text, matches none of the kinds below and ends in the
  // ValueError.
  const std::string type = value.value("type", "");
  if (type == HumanMessage::TYPE) {
    HumanMessage message;
    read_base(message, value);
    return message;
  }
  if (type == SystemMessage::TYPE) {
    SystemMessage message;
    read_base(message, value);
    return message;
  }
  if (type == ToolMessage::TYPE) {
    // The empty content is a placeholder that read_base replaces.
    ToolMessage message(std::string(), value.value("tool_call_id", ""));
    read_base(message, value);
    return message;
  }
  if (type == AIMessage::TYPE) {
    AIMessage message;
    read_base(message, value);
    // A missing list is read as an empty one, but an entry without a name throws and the whole
    // message fails.
    for (const auto& call : value.value("tool_calls", Json::array())) message.tool_calls.push_back(ToolCall::from_json(call));
    for (const auto& call : value.value("invalid_tool_calls", Json::array()))
      message.invalid_tool_calls.push_back(InvalidToolCall{read_optional_text(call, "name"), read_optional_text(call, "args"),
                                                           read_optional_text(call, "id"), read_optional_text(call, "error")});
    auto usage = value.find("usage_metadata");
    if (usage != value.end() && !usage->is_null()) message.usage_metadata = *usage;
    return message;
  }
  throw zintra_core::ValueError("Got unexpected message type: " + type);
}

// ---- Unfinished JSON --------------------------------------------------------------------------

namespace {
// Turns a failed read into nullopt so that the caller can try a shorter text. Errors other than
// ValueError pass through and end the attempt.
std::optional<Json> try_loads(std::string_view text) {
  try {
    return zintra_core::text::json_loads(text);
  } catch (const zintra_core::ValueError&) {
    // A decoding error, or a cut through a character's bytes.
    return std::nullopt;
  }
}

// Removes one whole UTF-8 character: the continuation bytes at the end, then the lead byte. For
// the two bytes C3 A9 both go, so no half character is left to fail the next read.
void pop_code_point(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}
}  // namespace

// Reads the longest start of text that makes valid JSON once its open strings and brackets are
// closed. Gives nullopt when nothing can be read, as for an empty text.
std::optional<Json> parse_partial_json(std::string_view text) {
  // One walk: raw control characters inside strings escaped (a lenient reading of whole
  // documents), the open strings and containers noted so that they can be closed.
  std::string walked;
  walked.reserve(text.size() + 8);
  std::string closers;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (c == '"' && !escaped) {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20 && !escaped) {
        static constexpr char hex[] = "0123456789abcdef";
        walked += "\\u00";
        walked += hex[(c >> 4) & 0xF];
        walked += hex[c & 0xF];
        continue;
      }
      // A backslash that is itself escaped does not escape what follows, so a quote after two
      // backslashes ends the string.
      escaped = c == '\\' ? !escaped : false;
    } else if (c == '"') {
      in_string = true;
      escaped = false;
    } else if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if (c == '}' || c == ']') {
      // A bracket that closes the wrong container, as in [1}, cannot be mended by adding text at
      // the end, so the walk gives up at once.
      if (closers.empty() || closers.back() != c) return std::nullopt;
      closers.pop_back();
    }
    walked.push_back(c);
  }
  // A text with nothing open is tried as it stands. If it fails it still goes on to the trimming
  // below, so {"a":1} x loses the x and reads as {"a":1}.
  if (closers.empty() && !in_string) {
    if (auto whole = try_loads(walked)) return whole;
  }
  if (in_string) {
    // A string cut after a backslash loses the backslash: the escape never came.
    if (escaped) walked.pop_back();
    walked.push_back('"');
  }
  // The container opened last must close first: [{ noted the closers ]} and needs the tail }].
  const std::string tail(closers.rbegin(), closers.rend());
  // Drop trailing characters until what is left, closed, reads.
  while (!walked.empty()) {
    // For {"a": 1, "b the string is closed first, and {"a": 1, "b"} does not read. The quote, the
    // b, the other quote, the space and the comma are dropped in turn until {"a": 1} does. Each
    // try reads the whole text again, so a long cut-off end costs many reads.
    if (auto value = try_loads(walked + tail)) return value;
    pop_code_point(walked);
  }
  return std::nullopt;
}

}  // namespace zintra_ridizirad::langchain_core
