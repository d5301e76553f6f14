/*
 * Turns model requests and responses into attributes on a tracing span, with the trace config
 * deciding which kinds of content are captured. The set_ methods choose what applies to a call,
 * the static format_ methods build the JSON parts, and serialize_json renders the text and
 * enforces the byte limit. Tools, input contents and output items are test-serialized one by one,
 * so one that fails is logged and dropped while its neighbours stay. The joined document is then
 * serialized under the same limit and written whole or not at all. Token usage and response
 * metadata depend on no capture flag.
 */
#include "zintra_ridizirad/observability/lm_trace_content.hpp"

#include <limits>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

namespace zintra_ridizirad::observability {

namespace {

using zintra_core::Json;
using schema::LMOutputType;
using schema::MessageRole;
using namespace trace_schema;

// Compared with the part of a MIME type before the slash; a prefix listed here becomes the
// modality as it stands.
constexpr const char* SPECIFIC_MODALITY_PREFIXES[] = {OutputType::IMAGE, OutputType::AUDIO, OutputType::VIDEO};

// Encodes with the standard alphabet and padding: three bytes become four characters of six bits,
// and a tail of one or two bytes is filled up with '='. A lone 'M' (77) gives n = 77 << 16, whose
// top six bits are 19, 'T', and the next six 16, 'Q', so the result is "TQ=="; "Man" gives "TWFu".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The test adds to i because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The step through uint8_t stops a signed char from sign-extending; a byte of 0xFF would
    // otherwise overwrite its neighbours' bits in n.
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
             std::uint8_t(bytes[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    // With two bytes left, the third character holds the last four bits of the second byte; with
    // one left it carries no data and is padding.
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string modality_of(std::string_view mime_type) {
  // Without a slash, find returns npos and the whole text is the prefix, so "image" and
  // "image/png" get the same modality. An empty type matches no prefix and counts as a document.
  std::string_view prefix = mime_type.substr(0, mime_type.find('/'));
  for (const char* specific : SPECIFIC_MODALITY_PREFIXES)
    if (prefix == specific) return std::string(prefix);
  return OutputType::DOCUMENT;
}

std::string attachment_class_name(const schema::Attachment& attachment) {
  // Asks for the runtime type, since the content holds only a pointer to the base class.
  if (dynamic_cast<const schema::UploadedAttachment*>(&attachment)) return "UploadedAttachment";
  if (dynamic_cast<const schema::URLAttachment*>(&attachment)) return "URLAttachment";
  return "Attachment";
}

// Python's class name of a content item, as the skip warning shows it.
std::string content_class_name(const schema::MessageContent& item) {
  struct Visitor {
    std::string operator()(const std::string&) const { return "str"; }
    std::string operator()(const std::shared_ptr<schema::Attachment>& a) const {
      return a ? attachment_class_name(*a) : "NoneType";
    }
    std::string operator()(const schema::ToolCall&) const { return "ToolCall"; }
    std::string operator()(const schema::ToolResult&) const { return "ToolResult"; }
    std::string operator()(const schema::Thinking&) const { return "Thinking"; }
  };
  return std::visit(Visitor{}, item);
}

// The text of the error being handled, as Python's str(error) gives it.
std::string current_error_text() {
  // Must run inside a catch block, as there is no current exception elsewhere. A cancellation is
  // rethrown here, so it leaves the calling handler before a warning is logged and does not pass
  // for a bad part.
  std::exception_ptr error = std::current_exception();
  zintra_core::exceptions::rethrow_if_cancelled(error);
  return zintra_core::exceptions::describe(error).message;
}

// Visitor behind record_dump. For a text, a mapping or a shared pointer the exact non-template
// overload wins over the template, which is left with the records held by value and needs a
// to_json from them.
struct RecordDump {
  std::optional<Json> operator()(const std::string&) const { return std::nullopt; }
  std::optional<Json> operator()(const Json&) const { return std::nullopt; }
  std::optional<Json> operator()(const std::shared_ptr<const schema::ModelInstance>& m) const { return m->model_dump(); }
  std::optional<Json> operator()(const std::shared_ptr<schema::Attachment>& a) const { return a->to_json(); }
  template <class Record>
  std::optional<Json> operator()(const Record& record) const {
    return record.to_json();
  }
};

// A record payload's JSON-mode dump; nullopt for a text or a plain mapping, which are no record.
std::optional<Json> record_dump(const schema::LMOutputData& payload) { return std::visit(RecordDump{}, payload); }

// A payload written "unchanged" into a part: texts and mappings are JSON values; a record is not,
// and fails the JSON writer as it would in Python.
Json payload_value(const schema::LMOutputData& payload) {
  if (const auto* text = std::get_if<std::string>(&payload)) return *text;
  if (const auto* mapping = std::get_if<Json>(&payload)) return *mapping;
  // Indexed by the variant's position, so the order must follow the alternatives of LMOutputData;
  // a new or moved alternative needs the same change here.
  static constexpr const char* names[] = {"str",      "dict",     "BaseModel",     "Attachment", "ToolCall",
                                          "Thinking", "Chunk",    "CodeExecResult", "MCPCall"};
  std::string name = names[payload.index()];
  if (const auto* model = std::get_if<std::shared_ptr<const schema::ModelInstance>>(&payload))
    name = (*model)->class_name();
  throw zintra_core::TypeError("Object of type " + name + " is not JSON serializable");
}

// The content is any JSON value, not just a string, because a text output may carry a mapping as
// its payload.
Json text_part(Json content) { return Json{{Key::TYPE, OutputType::TEXT}, {Key::CONTENT, std::move(content)}}; }

}  // namespace

// --- attributes ----------------------------------------------------------------------------------

void LMSpanAttributeSetter::set_system_instructions(Span& span, const LMTraceContext& context,
                                                    const std::vector<schema::Message>& messages) const {
  // Needs the capture flag and a non-empty instruction in the context.
  if (!context.trace_config.system_instructions || !context.system_instruction ||
      context.system_instruction->empty())
    return;
  for (const auto& message : messages)
    if (message.role == MessageRole::SYSTEM) return;  // the input messages carry it then
  // Wrapped in an array of parts, the same part shape that the message attributes use.
  set_content_attribute(span, SpanAttribute::SYSTEM_INSTRUCTIONS, context.trace_config,
                        Json::array({text_part(*context.system_instruction)}));
}

void LMSpanAttributeSetter::set_tool_definitions(Span& span, const LMTraceContext& context,
                                                 const std::vector<schema::LMTool>& tools) const {
  const LMTraceContentConfig& config = context.trace_config;
  // Returning here also spares the formatting work and its warnings when the capture is off.
  if (!config.tool_definitions) return;
  Json definitions = Json::array();
  for (const auto& tool : tools) {
    try {
      Json definition = format_tool_definition(tool);
      // The text is thrown away; the call is made for its exceptions. A definition that cannot be
      // written as JSON or is too large by itself is dropped here, before it can spoil the whole
      // array.
      serialize_json(definition, config.max_attribute_bytes);
      definitions.push_back(std::move(definition));
    } catch (...) {
      // Fetched before the label is built, so that a cancellation leaves at once.
      std::string error = current_error_text();
      std::string label = zintra_core::pyfmt::repr(InputType::TOOL);
      // Finds the most telling label for the log: the function's name, else the native tool's
      // type. A nameless function, or a tool given as a string or mapping, keeps the generic
      // label.
      if (const auto* function = std::get_if<zintra_core::Tool>(&tool); function && !function->name().empty())
        label = zintra_core::pyfmt::repr(function->name());
      else if (const auto* native = std::get_if<schema::NativeTool>(&tool))
        label = zintra_core::enums::repr(native->type);
      logger_.warning("Skipping tool definition " + label + ": " + error);
    }
  }
  // Passing one by one does not mean passing together. With a limit of 100, three definitions of
  // 40 bytes are each accepted, but the array takes 3 * 40 + 2 commas + 2 brackets = 124 bytes, so
  // no attribute is written and the failure is logged.
  set_content_attribute(span, SpanAttribute::TOOL_DEFINITIONS, config, definitions);
}

void LMSpanAttributeSetter::set_input_content(Span& span, const LMTraceContext& context,
                                              const std::vector<schema::Message>& messages) const {
  const LMTraceContentConfig& config = context.trace_config;
  // True if at least one of the input flags is on; format_input_message then checks them kind by
  // kind.
  if (!config.has_input_capture_enabled()) return;
  // A call whose only message is the system text sent as a user message has no input of its own.
  if (context.system_instruction && !context.system_instruction->empty() && messages.size() == 1 &&
      messages[0] == schema::Message::user(*context.system_instruction))
    return;
  // One message may add no entry, one, or two, so positions in the document need not match those
  // in messages.
  Json document = Json::array();
  for (const auto& message : messages)
    for (auto& formatted : format_input_message(message, config)) document.push_back(std::move(formatted));
  set_content_attribute(span, SpanAttribute::INPUT_MESSAGES, config, document);
}

void LMSpanAttributeSetter::set_output_content(Span& span, const LMTraceContext& context,
                                               const schema::LMOutput& output) const {
  const LMTraceContentConfig& config = context.trace_config;
  if (!config.has_output_capture_enabled()) return;
  Json parts = Json::array();
  // Failures are caught inside the loop, so the parts already collected survive a bad item.
  for (const auto& item : output.outputs) {
    try {
      std::optional<Json> part = format_output_item(item, config);
      // No part means that the kind is switched off, is unknown, or has a payload of another type;
      // this is no error and is not logged.
      if (!part) continue;
      serialize_json(*part, config.max_attribute_bytes);
      parts.push_back(std::move(*part));
    } catch (...) {
      std::string error = current_error_text();
      logger_.warning("Skipping output part " + zintra_core::pyfmt::repr(item.type) + ": " + error);
    }
  }
  // Without a part there is no message at all, so the finish reason is not written by itself.
  if (parts.empty()) return;
  // All the parts go into a single assistant message in the order of the outputs.
  Json message{{Key::ROLE, zintra_core::enums::value(MessageRole::ASSISTANT)},
               {Key::PARTS, std::move(parts)},
               {Key::FINISH_REASON, resolve_finish_reason(output)}};
  set_content_attribute(span, SpanAttribute::OUTPUT_MESSAGES, config, Json::array({std::move(message)}));
}

void LMSpanAttributeSetter::set_usage(Span& span, const schema::LMOutput& output) const {
  // Metadata that marks the usage as invalid takes precedence over the token counts. The status is
  // then written, with a reason if there is a usable one.
  const Json& metadata = output.metadata;
  if (metadata.is_object()) {
    auto status = metadata.find(SpanAttribute::USAGE_STATUS);
    if (status != metadata.end() && *status == OutputType::INVALID) {
      span.set_attribute(SpanAttribute::USAGE_STATUS, OutputType::INVALID);
      auto reason = metadata.find(SpanAttribute::USAGE_INVALID_REASON);
      if (reason != metadata.end() && zintra_core::pyfmt::truthy(*reason)) {
        // A value no attribute can hold (a list or mapping) is left out.
        if (auto value = AttributeValue::from_json(*reason))
          span.set_attribute(SpanAttribute::USAGE_INVALID_REASON, std::move(*value));
      }
      // Leaves before the counts, so a span never gets both an invalid status and token numbers
      // from this method.
      return;
    }
  }
  // Absent usage leaves the attributes unset instead of reporting zero tokens.
  if (!output.token_usage) return;
  const schema::TokenUsage& usage = *output.token_usage;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, usage.input_tokens);
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, usage.output_tokens);
  // The cache and reasoning counts are written only when the output brings the matching details,
  // so a missing attribute differs from a zero.
  if (usage.input_token_details) {
    span.set_attribute(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS, usage.input_token_details->cached_tokens);
    span.set_attribute(SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS, usage.input_token_details->cache_write_tokens);
  }
  if (usage.output_token_details)
    span.set_attribute(SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS, usage.output_token_details->thinking_tokens);
}

void LMSpanAttributeSetter::set_response_metadata(Span& span, const schema::LMOutput& output) const {
  const Json& metadata = output.metadata;
  // Guards the lookups below, which are meant for a mapping with keys.
  if (!metadata.is_object()) return;
  auto provider = metadata.find(Key::PROVIDER);
  // An empty or null provider is passed over, and so is a list or mapping, which from_json turns
  // into nullopt.
  if (provider != metadata.end() && zintra_core::pyfmt::truthy(*provider)) {
    if (auto value = AttributeValue::from_json(*provider))
      span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, std::move(*value));
  }
  auto is_byok = metadata.find(Key::IS_BYOK);
  // Only a real boolean counts: false is written as false, while 1 or "true" is left out.
  if (is_byok != metadata.end() && is_byok->is_boolean())
    span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, is_byok->get<bool>());
}

void LMSpanAttributeSetter::set_content_attribute(Span& span, const char* attribute,
                                                  const LMTraceContentConfig& config, const Json& content) const {
  // An empty array leaves the attribute unset instead of writing "[]".
  if (content.empty()) return;
  // Trace content is optional, so a document that is too large or cannot be serialized is logged
  // and the caller goes on. A cancellation is the exception and is passed on. Content is never cut
  // to fit, which would leave broken JSON.
  try {
    span.set_attribute(attribute, serialize_json(content, config.max_attribute_bytes));
  } catch (...) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    logger_.exception(std::string("Failed to serialize optional LM trace content for ") + attribute + ".");
  }
}

// --- format ------------------------------------------------------------------------------------

std::vector<Json> LMSpanAttributeSetter::format_input_message(const schema::Message& message,
                                                              const LMTraceContentConfig& config) const {
  // To be called only from a catch block, because it reads the exception being handled; a
  // cancellation is rethrown out of it.
  auto warn = [&](const schema::MessageContent& item) {
    std::string error = current_error_text();
    logger_.warning("Skipping input part '" + content_class_name(item) + "': " + error);
  };
  // Tool results first, whatever their place among the contents.
  Json tool_parts = Json::array();
  for (const auto& item : message.contents) {
    if (!config.input_tool_results) continue;
    const auto* result = std::get_if<schema::ToolResult>(&item);
    if (!result) continue;
    try {
      Json part = format_tool_result(*result);
      // Run for its exceptions only, so that one oversized result is dropped alone.
      serialize_json(part, config.max_attribute_bytes);
      tool_parts.push_back(std::move(part));
    } catch (...) {
      warn(item);
    }
  }
  // The second pass sees the tool results again, but format_input_item gives nullopt for them, so
  // they are not written twice.
  Json own_parts = Json::array();
  for (const auto& item : message.contents) {
    try {
      std::optional<Json> part = format_input_item(item, config);
      if (!part) continue;
      serialize_json(*part, config.max_attribute_bytes);
      own_parts.push_back(std::move(*part));
    } catch (...) {
      warn(item);
    }
  }
  std::vector<Json> messages;
  // Results get a message of their own under the tool role, whatever role the source message has.
  // A user message with a text and two results gives two entries: a tool message with both
  // results, then a user message with the text. If nothing was captured the vector is empty.
  if (!tool_parts.empty()) messages.push_back(Json{{Key::ROLE, InputType::TOOL}, {Key::PARTS, std::move(tool_parts)}});
  if (!own_parts.empty())
    messages.push_back(
        Json{{Key::ROLE, zintra_core::enums::value(message.role)}, {Key::PARTS, std::move(own_parts)}});
  return messages;
}

std::optional<Json> LMSpanAttributeSetter::format_input_item(const schema::MessageContent& item,
                                                             const LMTraceContentConfig& config) {
  // Each flag is tested ahead of the type, so a kind that is switched off falls through to the
  // final nullopt. A null attachment ends there too and is not dereferenced.
  if (config.input_text)
    if (const auto* text = std::get_if<std::string>(&item)) return text_part(*text);
  if (config.input_tool_calls)
    if (const auto* call = std::get_if<schema::ToolCall>(&item)) return format_tool_call(*call);
  if (config.input_attachments)
    if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&item); attachment && *attachment)
      return format_attachment(**attachment);
  return std::nullopt;  // tool results have their own pass; input reasoning is never captured
}

std::optional<Json> LMSpanAttributeSetter::format_output_item(const schema::LMOutputItem& item,
                                                              const LMTraceContentConfig& config) {
  // The type text picks the case and the payload must then hold the matching alternative. A
  // thinking item with a plain string, for example, reaches the nullopt at the end. Text is
  // stricter: a record as its payload makes payload_value throw, and the caller logs and skips the
  // item.
  const std::string& type = item.type;
  const schema::LMOutputData& payload = item.output;
  auto is = [&](LMOutputType t) { return type == zintra_core::enums::value(t); };
  if (is(LMOutputType::TEXT) && config.output_text) return text_part(payload_value(payload));
  if (is(LMOutputType::STRUCTURED) && config.output_structured) {
    std::optional<Json> dump = record_dump(payload);
    // A record is stored as its dump; a text or mapping has none and is stored as it is.
    return Json{{Key::TYPE, OutputType::STRUCTURED}, {Key::CONTENT, dump ? std::move(*dump) : payload_value(payload)}};
  }
  if (is(LMOutputType::THINKING) && config.output_thinking)
    if (const auto* thinking = std::get_if<schema::Thinking>(&payload))
      return Json{{Key::TYPE, OutputType::REASONING}, {Key::CONTENT, thinking->thinking}};
  if (is(LMOutputType::TOOL_CALL) && config.output_tool_calls)
    if (const auto* call = std::get_if<schema::ToolCall>(&payload)) return format_tool_call(*call);
  if (is(LMOutputType::ATTACHMENT) && config.output_attachments)
    if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&payload); attachment && *attachment)
      return format_attachment(**attachment);
  // A citation given as a text or plain mapping has no record dump and is left out without a
  // warning.
  if (is(LMOutputType::CITATION) && config.output_citations)
    if (std::optional<Json> dump = record_dump(payload)) return format_generic_part(OutputType::CITATION, std::move(*dump));
  if (is(LMOutputType::CODE_EXEC_RESULT) && config.output_code_exec_results)
    if (const auto* result = std::get_if<schema::CodeExecResult>(&payload)) return format_code_exec_result(*result);
  if (is(LMOutputType::MCP_CALL) && config.output_mcp_calls)
    if (const auto* call = std::get_if<schema::MCPCall>(&payload))
      return format_generic_part(OutputType::MCP_CALL, call->to_json());
  return std::nullopt;
}

Json LMSpanAttributeSetter::format_tool_definition(const schema::LMTool& tool) {
  if (const auto* function = std::get_if<zintra_core::Tool>(&tool)) {
    Json definition{{Key::TYPE, InputType::FUNCTION},
                    {Key::NAME, function->name()},
                    {Key::PARAMETERS, function->input_schema()}};
    // The key is left out, not set to null, when the function has no description.
    if (function->description()) definition[Key::DESCRIPTION] = *function->description();
    return definition;
  }
  // The three remaining forms are a NativeTool, a type name and a mapping. The last two go through
  // from_str_or_dict, and an exception from it reaches the handler in set_tool_definitions, which
  // skips that tool.
  schema::NativeToolType type;
  if (const auto* native = std::get_if<schema::NativeTool>(&tool))
    type = native->type;
  else if (const auto* name = std::get_if<std::string>(&tool))
    type = schema::NativeTool::from_str_or_dict(Json(*name)).type;
  else
    type = schema::NativeTool::from_str_or_dict(std::get<Json>(tool)).type;
  // The tool's settings (credentials among them) are never written.
  std::string value(zintra_core::enums::value(type));
  // A native tool has no separate name here, so its type fills both keys.
  return Json{{Key::TYPE, value}, {Key::NAME, value}};
}

Json LMSpanAttributeSetter::format_tool_call(const schema::ToolCall& tool_call) {
  return Json{{Key::TYPE, OutputType::TOOL_CALL},
              {Key::ID, tool_call.id},
              {Key::NAME, tool_call.name},
              {Key::ARGUMENTS, tool_call.args}};
}

Json LMSpanAttributeSetter::format_tool_result(const schema::ToolResult& tool_result) {
  return Json{{Key::TYPE, OutputType::TOOL_CALL_RESPONSE}, {Key::ID, tool_result.id}, {Key::RESPONSE, tool_result.output}};
}

Json LMSpanAttributeSetter::format_attachment(const schema::Attachment& attachment) {
  Json part;
  // Uploaded files are noted by id and URL attachments by address; the bytes are embedded only for
  // what remains.
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&attachment)) {
    part = Json{{Key::TYPE, OutputType::FILE}, {Key::FILE_ID, uploaded->id}};
  } else if (dynamic_cast<const schema::URLAttachment*>(&attachment)) {
    // A missing URL is written as an empty string and bypasses the redaction.
    std::string url = attachment.url.value_or("");
    part = Json{{Key::TYPE, OutputType::URI},
                {Key::URI, url.empty() ? url : utils::redact_url(url, std::numeric_limits<std::size_t>::max())}};
  } else {
    // Base64 grows the data by a third, and the byte limit applies to the grown text: 3000 bytes
    // become 4000 characters plus the JSON around them.
    part = Json{{Key::TYPE, OutputType::BLOB}, {Key::CONTENT, base64(attachment.data)}};
  }
  // The modality is set for all three forms, even without a MIME type, when it is the document
  // one; the MIME type itself is written only if known.
  part[Key::MODALITY] = modality_of(attachment.mime_type);
  if (!attachment.mime_type.empty()) part[Key::MIME_TYPE] = attachment.mime_type;
  return part;
}

Json LMSpanAttributeSetter::format_code_exec_result(const schema::CodeExecResult& result) {
  Json output = Json::array();
  // An entry that is not text leaves a placeholder in its position, so the order and number of
  // outputs stay visible.
  for (const auto& item : result.output) {
    if (const auto* text = std::get_if<std::string>(&item))
      output.push_back(*text);
    else
      output.push_back(OutputType::ATTACHMENT_PLACEHOLDER);  // bytes go only into attachment parts
  }
  return Json{{Key::TYPE, OutputType::CODE_EXEC_RESULT},
              {Key::ID, result.id},
              {Key::CODE, result.code},
              {Key::OUTPUT, std::move(output)}};
}

Json LMSpanAttributeSetter::format_generic_part(const std::string& type, Json dump) {
  // A string key can only be set on an object, so any other dump is replaced by an empty one and
  // the part keeps just its type.
  if (!dump.is_object()) dump = Json::object();
  // Set last, so it overrides a type that the dump brought along.
  dump[Key::TYPE] = type;
  return dump;
}

std::string LMSpanAttributeSetter::resolve_finish_reason(const schema::LMOutput& output) {
  // Tries the three keys in order and takes the first non-empty string. With an empty text under
  // FINISH_REASON and "length" under STOP_REASON the answer is "length". If none fits, the reason
  // is derived from whether the output holds tool calls.
  if (output.finish_details.is_object()) {
    for (const char* key : {Key::FINISH_REASON, Key::STOP_REASON, Key::REASON}) {
      auto found = output.finish_details.find(key);
      if (found != output.finish_details.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
        return found->get<std::string>();  // provider vocabularies pass through untouched
    }
  }
  return output.tool_calls().empty() ? OutputType::STOP : OutputType::TOOL_CALL;
}

std::string LMSpanAttributeSetter::serialize_json(const Json& content, std::optional<std::int64_t> max_attribute_bytes) {
  zintra_core::pyfmt::DumpsOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  options.ensure_ascii = false;
  options.allow_nan = false;
  std::string text = zintra_core::pyfmt::json_dumps(content, options);
  // Counts bytes, not characters, and a text exactly at the limit passes: {"a":1} has 7 bytes, so
  // it fits a limit of 7 and throws at 6. Without a configured limit any size is accepted.
  if (max_attribute_bytes && static_cast<std::int64_t>(text.size()) > *max_attribute_bytes)
    throw exceptions::RidiziradValueError(
        "Serialized trace content exceeds the configured attribute size limit. Reduce the content size or raise "
        "the size limit, then retry.");
  return text;
}

}  // namespace zintra_ridizirad::observability
