/*
 * Holds the result of a model call as a list of items, each pairing a kind name with a payload,
 * plus usage, duration and two free mappings. Builders turn typed values into items through
 * add_output, and the item constructor refuses an unusable payload. Accessors walk the list again
 * and copy out the payloads of one kind. The JSON reader goes the other way: it picks the payload
 * type from the kind, then passes through the same item constructor. Kind and payload type are
 * stored side by side without being checked against each other, so most accessors test both.
 */
#include "zintra_ridizirad/schema/lm_output.hpp"

#include "attachment_support.hpp"
#include "record_support.hpp"
#include "zintra_core/json_teardown.hpp"
#include "zintra_core/utils/value_repr.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::types::ErrorDetail;

namespace {

constexpr const char* kPayloadMessage =
    "Input should be a text, a mapping, a model instance, an attachment, a tool call, a thinking, a chunk, a "
    "code execution result or an MCP call";

// Why `output` is not a valid payload, or nullopt.
std::optional<std::string> payload_problem(const LMOutputData& output) {
  // Only three alternatives can be invalid: JSON that is not an object, and the two pointer types
  // when null. Text and the record types are valid by construction.
  if (const auto* j = std::get_if<Json>(&output)) {
    if (!j->is_object()) return kPayloadMessage;
  } else if (const auto* a = std::get_if<std::shared_ptr<Attachment>>(&output)) {
    if (!*a) return kPayloadMessage;
  } else if (const auto* m = std::get_if<std::shared_ptr<const ModelInstance>>(&output)) {
    if (!*m) return kPayloadMessage;
  }
  return std::nullopt;
}

// What the error shows as the refused input: the JSON value itself, or null, since the other
// refusals are null pointers.
Json payload_input(const LMOutputData& output) {
  if (const auto* j = std::get_if<Json>(&output)) return *j;
  return nullptr;
}

void check_payload(const LMOutputData& output) {
  if (auto problem = payload_problem(output))
    throw zintra_core::ValidationError(
        "LMOutputItem", {ErrorDetail{Json::array({"output"}), "union_type", *problem, payload_input(output), true}});
}

// Relies on check_payload having refused null pointers, because the model instance is dereferenced
// without a test. The last branch takes the remaining record types, so a new payload alternative
// needs a repr() member or a branch of its own.
std::string payload_repr(const LMOutputData& output) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return zintra_core::pyfmt::repr(v);
        else if constexpr (std::is_same_v<T, Json>)
          return zintra_core::pyfmt::repr(v);
        else if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>)
          return detail::attachment_repr(v);
        else if constexpr (std::is_same_v<T, std::shared_ptr<const ModelInstance>>)
          return v->repr();
        else
          return v.repr();
      },
      output);
}

// The type of a model instance is lost here: it is dumped to plain data, and payload_from_json has
// no path that yields an instance again.
Json payload_json(const LMOutputData& output) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Json>)
          return v;
        else if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>)
          return detail::attachment_to_json(v);
        else if constexpr (std::is_same_v<T, std::shared_ptr<const ModelInstance>>)
          return v->model_dump();
        else
          return v.to_json();
      },
      output);
}

// The payload rule of the JSON form: the item's kind decides the payload type.
LMOutputData payload_from_json(const std::string& type, const Json& value) {
  // An unknown kind name is not an error. It shares the rule of TEXT and STRUCTURED below, which
  // accepts a string or an object whichever of these kinds was named.
  auto kind = zintra_core::enums::try_from_value<LMOutputType>(type);
  if (kind && *kind != LMOutputType::TEXT && *kind != LMOutputType::STRUCTURED) {
    switch (*kind) {
      case LMOutputType::ATTACHMENT:
        return detail::attachment_from_json(value);
      case LMOutputType::TOOL_CALL:
        return ToolCall::from_json(value);
      case LMOutputType::THINKING:
        return Thinking::from_json(value);
      case LMOutputType::CITATION:
        return zintra_core::schema::Chunk::from_json(value);
      case LMOutputType::CODE_EXEC_RESULT:
        return CodeExecResult::from_json(value);
      case LMOutputType::MCP_CALL:
        return MCPCall::from_json(value);
      // A kind without a case of its own leaves the switch and falls back to the string-or-object
      // rule.
      default:
        break;
    }
  }
  // A JSON string is unpacked to std::string because the item constructor refuses a Json payload
  // that is not an object.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return value;
  zintra_core::types::raise_field_error("union_type", kPayloadMessage, value);
}

// An item must match in both kind and payload type. One labelled with the kind but holding another
// type is skipped silently, which can happen because the constructor does not compare the two. The
// order of `outputs` is kept, and the values are copies; for pointer payloads only the pointer is
// copied.
template <class T>
std::vector<T> typed(const LMOutput& out, LMOutputType kind) {
  std::vector<T> result;
  for (const auto& item : out.outputs)
    if (item.type == zintra_core::enums::value(kind))
      if (const auto* v = std::get_if<T>(&item.output)) result.push_back(*v);
  return result;
}

// Takes the list by value so that its elements can be moved into the payload variant instead of
// copied.
template <class T>
std::vector<LMOutputData> as_data(std::vector<T> values) {
  std::vector<LMOutputData> out;
  out.reserve(values.size());
  for (auto& v : values) out.emplace_back(std::move(v));
  return out;
}

}  // namespace

// ---- LMOutputItem ---------------------------------------------------------------------------------

namespace detail {

template <class Data>
BasicLMOutputItem<Data>::BasicLMOutputItem(const BasicLMOutputItem& other) = default;
template <class Data>
BasicLMOutputItem<Data>::BasicLMOutputItem(BasicLMOutputItem&& other) noexcept = default;
template <class Data>
BasicLMOutputItem<Data>& BasicLMOutputItem<Data>::operator=(const BasicLMOutputItem& other) = default;
template <class Data>
BasicLMOutputItem<Data>& BasicLMOutputItem<Data>::operator=(BasicLMOutputItem&& other) noexcept = default;
template <class Data>
BasicLMOutputItem<Data>::~BasicLMOutputItem() = default;

// The member is checked, not the parameter, which is already moved from. A throw here means no
// item ever exists with a payload that failed the check, though a later assignment to `output` is
// not checked.
template <class Data>
BasicLMOutputItem<Data>::BasicLMOutputItem(std::string type_, Data output_)
    : type(std::move(type_)), output(std::move(output_)) {
  check_payload(output);
}

// The kind is stored as its string value, the same form from_json reads, so comparisons elsewhere
// go through enums::value.
template <class Data>
BasicLMOutputItem<Data>::BasicLMOutputItem(LMOutputType type_, Data output_)
    : BasicLMOutputItem(std::string(zintra_core::enums::value(type_)), std::move(output_)) {}

// Gathers problems with both keys in the reader, so a bad type and a bad output can be reported
// together by finish().
template <class Data>
BasicLMOutputItem<Data> BasicLMOutputItem<Data>::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "LMOutputItem", zintra_core::RecordReader::Extra::ignore);
  auto type = r.required<std::string>("type");
  const Json& raw = r.raw("output");
  // Stays empty on each failing path below; there is no neutral payload to start from.
  std::optional<Data> output;
  if (!r.has("output")) {
    (void)r.required<Json>("output");
  } else {
    try {
      output = payload_from_json(type, raw);
    } catch (const zintra_core::ValidationError& e) {
      // Nested errors are re-rooted under this field: a location ["id"] from a tool call becomes
      // ["output", "id"], which tells the caller where in the item the problem lies.
      for (auto d : e.errors()) {
        Json loc = Json::array({"output"});
        for (const auto& part : d.loc) loc.push_back(part);
        d.loc = std::move(loc);
        r.add_error(std::move(d));
      }
    } catch (const zintra_core::ValueError& e) {
      r.add_error({Json::array({"output"}), "value_error", "Value error, " + e.str(), raw, true});
    }
  }
  // Must come before the dereference below, which relies on finish() not returning once an error
  // has been recorded.
  r.finish();
  return BasicLMOutputItem(std::move(type), std::move(*output));
}

template <class Data>
Json BasicLMOutputItem<Data>::to_json() const {
  return Json{{"type", type}, {"output", payload_json(output)}};
}

template <class Data>
std::string BasicLMOutputItem<Data>::repr() const {
  return FieldTexts().text("type", type).raw("output", payload_repr(output)).repr("LMOutputItem");
}

// The member definitions live in this source file, so other translation units can link only
// against this instantiation. Another Data type would need its own line here.
template struct BasicLMOutputItem<LMOutputData>;

}  // namespace detail

// Both mappings start as empty objects because a default Json is null, and to_json writes them out
// as they stand.
LMOutput::LMOutput() : finish_details(Json::object()), metadata(Json::object()) {}
LMOutput::LMOutput(const LMOutput& other) = default;
LMOutput::LMOutput(LMOutput&& other) noexcept = default;
LMOutput& LMOutput::operator=(const LMOutput& other) = default;
LMOutput& LMOutput::operator=(LMOutput&& other) noexcept = default;
// The two mappings are taken down in place: Json's own destructor first moves a non-empty
// mapping's members into a stack it allocates, a cost every call's output would pay.
LMOutput::~LMOutput() noexcept {
  zintra_core::tear_down(finish_details);
  zintra_core::tear_down(metadata);
}

// ---- LMOutput: accessors --------------------------------------------------------------------------

std::string LMOutput::text() const {
  // The first TEXT item decides. If its payload is not a string the result is empty, even when a
  // later TEXT item holds one; texts() would skip the odd item and go on.
  for (const auto& item : outputs)
    if (item.type == zintra_core::enums::value(LMOutputType::TEXT)) {
      const auto* text = std::get_if<std::string>(&item.output);
      return text ? *text : std::string();
    }
  return {};
}

// Absence is reported as nullopt here, unlike text(), where no text and an empty text look the
// same. The whole list is built to take its first element.
std::optional<StructuredOutput> LMOutput::structured_output() const {
  auto all = structured_outputs();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<std::string> LMOutput::texts() const { return typed<std::string>(*this, LMOutputType::TEXT); }

// Does not use typed() because two payload types count as structured: a JSON mapping and a model
// instance. Both are collected in one pass, which keeps their relative order.
std::vector<StructuredOutput> LMOutput::structured_outputs() const {
  std::vector<StructuredOutput> result;
  for (const auto& item : outputs) {
    if (item.type != zintra_core::enums::value(LMOutputType::STRUCTURED)) continue;
    if (const auto* j = std::get_if<Json>(&item.output))
      result.emplace_back(*j);
    else if (const auto* m = std::get_if<std::shared_ptr<const ModelInstance>>(&item.output))
      result.emplace_back(*m);
  }
  return result;
}

std::vector<std::shared_ptr<Attachment>> LMOutput::attachments() const {
  return typed<std::shared_ptr<Attachment>>(*this, LMOutputType::ATTACHMENT);
}
std::vector<ToolCall> LMOutput::tool_calls() const { return typed<ToolCall>(*this, LMOutputType::TOOL_CALL); }
std::vector<Thinking> LMOutput::thinkings() const { return typed<Thinking>(*this, LMOutputType::THINKING); }
std::vector<zintra_core::schema::Chunk> LMOutput::citations() const {
  return typed<zintra_core::schema::Chunk>(*this, LMOutputType::CITATION);
}
std::vector<CodeExecResult> LMOutput::code_exec_results() const {
  return typed<CodeExecResult>(*this, LMOutputType::CODE_EXEC_RESULT);
}
std::vector<MCPCall> LMOutput::mcp_calls() const { return typed<MCPCall>(*this, LMOutputType::MCP_CALL); }

// Filters on kind alone, so it also returns items whose payload type does not fit the kind, which
// the typed accessors leave out.
std::vector<LMOutputData> LMOutput::outputs_of(LMOutputType kind) const {
  std::vector<LMOutputData> result;
  for (const auto& item : outputs)
    if (item.type == zintra_core::enums::value(kind)) result.push_back(item.output);
  return result;
}

// ---- LMOutput: builders ---------------------------------------------------------------------------

LMOutput& LMOutput::add_output(LMOutputType kind, std::vector<LMOutputData> values) {
  // All items are built before any is appended: a failure leaves `outputs` as it was.
  std::vector<LMOutputItem> items;
  // Constructing an item can throw on a bad payload, so with values {good, bad} nothing is
  // appended, not even the good one. An empty list changes nothing.
  items.reserve(values.size());
  for (auto& value : values) items.emplace_back(kind, std::move(value));
  for (auto& item : items) outputs.push_back(std::move(item));
  return *this;
}

LMOutput& LMOutput::add_output(LMOutputType kind, LMOutputData value) {
  // A JSON array means several items: [{"a": 1}, {"b": 2}] appends two, and [] appends none. Only
  // one level is opened, since the list overload does not split again; an element that is itself
  // an array, or any other non-object, is refused by the item check.
  if (auto* j = std::get_if<Json>(&value); j && j->is_array()) {
    std::vector<LMOutputData> values;
    for (auto& element : *j) values.emplace_back(std::move(element));
    return add_output(kind, std::move(values));
  }
  // One item, built before it is appended (a failure leaves `outputs` as it was), with no lists
  // between: every text of every reply comes this way.
  LMOutputItem item(kind, std::move(value));
  outputs.push_back(std::move(item));
  return *this;
}

LMOutput& LMOutput::add_text(std::string text) { return add_output(LMOutputType::TEXT, LMOutputData(std::move(text))); }
LMOutput& LMOutput::add_text(std::vector<std::string> texts) {
  return add_output(LMOutputType::TEXT, as_data(std::move(texts)));
}
LMOutput& LMOutput::add_attachment(std::shared_ptr<Attachment> attachment) {
  return add_output(LMOutputType::ATTACHMENT, LMOutputData(std::move(attachment)));
}
LMOutput& LMOutput::add_attachment(std::vector<std::shared_ptr<Attachment>> attachments) {
  return add_output(LMOutputType::ATTACHMENT, as_data(std::move(attachments)));
}
LMOutput& LMOutput::add_tool_call(ToolCall tool_call) {
  return add_output(LMOutputType::TOOL_CALL, LMOutputData(std::move(tool_call)));
}
LMOutput& LMOutput::add_tool_call(std::vector<ToolCall> tool_calls) {
  return add_output(LMOutputType::TOOL_CALL, as_data(std::move(tool_calls)));
}
// An array passed here is split into one item per element by add_output.
LMOutput& LMOutput::add_structured(Json structured) {
  return add_output(LMOutputType::STRUCTURED, LMOutputData(std::move(structured)));
}
LMOutput& LMOutput::add_structured(std::shared_ptr<const ModelInstance> structured) {
  return add_output(LMOutputType::STRUCTURED, LMOutputData(std::move(structured)));
}
// Each variant is unwrapped so that its inner value, a mapping or an instance pointer, becomes the
// payload. This uses the list overload, so a JSON array inside the list is refused rather than
// split.
LMOutput& LMOutput::add_structured(std::vector<StructuredOutput> structured) {
  std::vector<LMOutputData> values;
  for (auto& s : structured)
    std::visit([&](auto& v) { values.emplace_back(std::move(v)); }, s);
  return add_output(LMOutputType::STRUCTURED, std::move(values));
}
LMOutput& LMOutput::add_thinking(Thinking thinking) {
  return add_output(LMOutputType::THINKING, LMOutputData(std::move(thinking)));
}
LMOutput& LMOutput::add_thinking(std::vector<Thinking> thinkings) {
  return add_output(LMOutputType::THINKING, as_data(std::move(thinkings)));
}
LMOutput& LMOutput::add_citation(zintra_core::schema::Chunk citation) {
  return add_output(LMOutputType::CITATION, LMOutputData(std::move(citation)));
}
LMOutput& LMOutput::add_citation(std::vector<zintra_core::schema::Chunk> citations) {
  return add_output(LMOutputType::CITATION, as_data(std::move(citations)));
}
LMOutput& LMOutput::add_code_exec_result(CodeExecResult code_exec_result) {
  return add_output(LMOutputType::CODE_EXEC_RESULT, LMOutputData(std::move(code_exec_result)));
}
LMOutput& LMOutput::add_code_exec_result(std::vector<CodeExecResult> code_exec_results) {
  return add_output(LMOutputType::CODE_EXEC_RESULT, as_data(std::move(code_exec_results)));
}
LMOutput& LMOutput::add_mcp_call(MCPCall mcp_call) {
  return add_output(LMOutputType::MCP_CALL, LMOutputData(std::move(mcp_call)));
}
LMOutput& LMOutput::add_mcp_call(std::vector<MCPCall> mcp_calls) {
  return add_output(LMOutputType::MCP_CALL, as_data(std::move(mcp_calls)));
}

// ---- LMOutput: forms ------------------------------------------------------------------------------

LMOutput LMOutput::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "LMOutput", zintra_core::RecordReader::Extra::ignore);
  LMOutput out;
  // Each element goes through the item reader, so the payload rules apply to nested items as well.
  out.outputs = detail::read_list<LMOutputItem>(r, "outputs", [](const Json& item) {
    return LMOutputItem::from_json(item);
  });
  out.token_usage = r.optional<std::optional<TokenUsage>>("token_usage", std::nullopt);
  out.duration = r.optional<std::optional<double>>("duration", std::nullopt);
  out.finish_details = detail::read_mapping(r, "finish_details");
  out.metadata = detail::read_mapping(r, "metadata");
  r.finish();
  return out;
}

// All five keys are written each time, with null for an absent usage or duration, whereas repr()
// leaves out what is empty.
Json LMOutput::to_json() const {
  Json items = Json::array();
  for (const auto& item : outputs) items.push_back(item.to_json());
  Json j = Json::object();
  j["outputs"] = std::move(items);
  j["token_usage"] = token_usage ? token_usage->to_json() : Json(nullptr);
  j["duration"] = duration ? Json(*duration) : Json(nullptr);
  j["finish_details"] = finish_details;
  j["metadata"] = metadata;
  return j;
}

std::string LMOutput::repr() const {
  std::vector<std::string> entries;
  if (!outputs.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (i) joined += ",\n        ";
      joined += outputs[i].str();
    }
    entries.push_back("outputs=[\n        " + joined + "\n    ]");
  }
  if (token_usage) entries.push_back("token_usage=" + token_usage->str());
  // A duration of exactly 0.0 is treated like an absent one and not shown, although to_json still
  // writes it.
  if (duration && *duration != 0.0) entries.push_back("duration=" + zintra_core::pyfmt::float_repr(*duration));
  if (zintra_core::pyfmt::truthy(finish_details))
    entries.push_back("finish_details=" + zintra_core::pyfmt::str(finish_details));
  if (zintra_core::pyfmt::truthy(metadata))
    entries.push_back("metadata=" + zintra_core::pyfmt::str(zintra_core::utils::get_value_repr(metadata)));
  if (entries.empty()) return "LMOutput()";
  // One entry per line with a four-space indent: entries a and b give "LMOutput(", then "    a,",
  // then "    b", then ")". The items inside outputs are indented by eight to sit one level
  // deeper.
  std::string out = "LMOutput(\n    ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",\n    ";
    out += entries[i];
  }
  return out + "\n)";
}

}  // namespace zintra_ridizirad::schema
