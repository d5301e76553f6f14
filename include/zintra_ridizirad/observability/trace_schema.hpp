/*
 * Fixes the spelling of the trace JSON in one place, split into object keys, input-side values and
 * output-side values. Everything is a constexpr pointer to a literal, so using it needs no object
 * or set-up. Comparing two of these with == compares addresses, not text; wrap one side in a
 * std::string_view first.
 */
#pragma once
// The keys and type values of the trace content JSON (OpenTelemetry GenAI message and part
// shapes, plus the library's own parts for structured output, citations, code execution and MCP
// calls).
namespace zintra_ridizirad::observability::trace_schema {

// Names that stand left of the colon in a JSON object. FINISH_REASON, STOP_REASON and REASON are
// separate keys, matching the three that resolve_finish_reason is documented to try in that order.
struct Key {
  static constexpr const char* ARGUMENTS = "arguments";
  static constexpr const char* CODE = "code";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* FILE_ID = "file_id";
  static constexpr const char* FINISH_REASON = "finish_reason";
  static constexpr const char* ID = "id";
  static constexpr const char* IS_BYOK = "is_byok";
  static constexpr const char* MIME_TYPE = "mime_type";
  static constexpr const char* MODALITY = "modality";
  static constexpr const char* NAME = "name";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* PARTS = "parts";
  static constexpr const char* PROVIDER = "provider";
  static constexpr const char* REASON = "reason";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* ROLE = "role";
  static constexpr const char* STOP_REASON = "stop_reason";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URI = "uri";
};

// TOOL has the text of the role documented for a tool-result message.
struct InputType {
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* TOOL = "tool";
};

struct OutputType {
  // Unlike its neighbours, this is a bracketed marker and not a plain type word.
  static constexpr const char* ATTACHMENT_PLACEHOLDER = "<attachment>";
  static constexpr const char* AUDIO = "audio";
  static constexpr const char* BLOB = "blob";
  static constexpr const char* CITATION = "citation";
  static constexpr const char* CODE_EXEC_RESULT = "code_exec_result";
  static constexpr const char* DOCUMENT = "document";
  static constexpr const char* FILE = "file";
  static constexpr const char* IMAGE = "image";
  static constexpr const char* INVALID = "invalid";
  static constexpr const char* MCP_CALL = "mcp_call";
  static constexpr const char* REASONING = "reasoning";
  static constexpr const char* STOP = "stop";
  static constexpr const char* STRUCTURED = "structured";
  static constexpr const char* TEXT = "text";
  // The same text is also the documented finish reason when an output has tool calls, with "stop"
  // as the fallback.
  static constexpr const char* TOOL_CALL = "tool_call";
  static constexpr const char* TOOL_CALL_RESPONSE = "tool_call_response";
  // Same text as Key::URI, but meant as a value and not as a key.
  static constexpr const char* URI = "uri";
  static constexpr const char* VIDEO = "video";
};

}  // namespace zintra_ridizirad::observability::trace_schema
