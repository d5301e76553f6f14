#pragma once
// Writes what one LM call was given and returned onto its span: the system instruction, tool
// definitions, input messages and output message as compact GenAI JSON (each only when the
// invocation's LMTraceContentConfig enables it), and always the token usage (or its invalid
// verdict) and the answering provider's name and bring-your-own-key flag.
//
// Content capture never fails the call: an item that cannot be written is skipped with a
// warning; a whole document that cannot be serialised or exceeds `max_attribute_bytes` is left
// off the span with an error record.
//
// Per model call, inside its span:
//   setter.set_system_instructions(span, context, messages);
//   setter.set_tool_definitions(span, context, tools);
//   setter.set_input_content(span, context, messages);
//   ... provider call succeeded ...
//   setter.set_output_content(span, context, output);
//   setter.set_usage(span, output);
//   setter.set_response_metadata(span, output);
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/observability/lm_trace_content_config.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"
#include "zintra_ridizirad/observability/trace_schema.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::observability {

class LMSpanAttributeSetter {
 public:
  // `logger` is the owning invoker's; the setter keeps no other state, so one instance serves
  // every invocation of its invoker, concurrent ones included.
  explicit LMSpanAttributeSetter(zintra_core::Logger logger) : logger_(std::move(logger)) {}

  // Only when the system text is no longer among the messages (no system-role message left).
  void set_system_instructions(Span& span, const LMTraceContext& context,
                               const std::vector<schema::Message>& messages) const;
  // Function tools give their name, parameters and description; native tools only their type.
  void set_tool_definitions(Span& span, const LMTraceContext& context, const std::vector<schema::LMTool>& tools) const;
  void set_input_content(Span& span, const LMTraceContext& context, const std::vector<schema::Message>& messages) const;
  void set_output_content(Span& span, const LMTraceContext& context, const schema::LMOutput& output) const;
  void set_usage(Span& span, const schema::LMOutput& output) const;
  void set_response_metadata(Span& span, const schema::LMOutput& output) const;

  // --- The trace message format ------------------------------------------------------------
  // Zero, one or two message objects: the tool-result message (role "tool") first, then the
  // message with its own role; a part that fails is skipped with a warning.
  std::vector<zintra_core::Json> format_input_message(const schema::Message& message,
                                                      const LMTraceContentConfig& config) const;
  // One part, or nullopt when the item is not captured.
  static std::optional<zintra_core::Json> format_input_item(const schema::MessageContent& item,
                                                            const LMTraceContentConfig& config);
  static std::optional<zintra_core::Json> format_output_item(const schema::LMOutputItem& item,
                                                             const LMTraceContentConfig& config);
  static zintra_core::Json format_tool_definition(const schema::LMTool& tool);
  static zintra_core::Json format_tool_call(const schema::ToolCall& tool_call);
  static zintra_core::Json format_tool_result(const schema::ToolResult& tool_result);
  // A URL attachment's URL is written in its redacted form: query strings and user information
  // (pre-signed URLs, "?key=" tokens) never reach a trace.
  static zintra_core::Json format_attachment(const schema::Attachment& attachment);
  static zintra_core::Json format_code_exec_result(const schema::CodeExecResult& result);
  // The record's dump with "type" set to `type` (in place when the dump has one, else last).
  static zintra_core::Json format_generic_part(const std::string& type, zintra_core::Json dump);
  // "finish_reason", "stop_reason", "reason" of the finish details (the first non-empty text),
  // else "tool_call" when the output has tool calls, else "stop".
  static std::string resolve_finish_reason(const schema::LMOutput& output);
  // Compact JSON (no blanks), keys in insertion order, non-ASCII as itself. NaN and infinities
  // are refused (ValueError) so the attribute is always valid JSON. RidiziradValueError when the
  // UTF-8 text is longer than `max_attribute_bytes`.
  static std::string serialize_json(const zintra_core::Json& content,
                                    std::optional<std::int64_t> max_attribute_bytes = std::nullopt);

 private:
  void set_content_attribute(Span& span, const char* attribute, const LMTraceContentConfig& config,
                             const zintra_core::Json& content) const;

  zintra_core::Logger logger_;
};

}  // namespace zintra_ridizirad::observability
