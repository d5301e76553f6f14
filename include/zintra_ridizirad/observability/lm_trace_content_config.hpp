#pragma once
// What message content the spans of LM calls may carry. Everything is off by default; the host
// switches kinds of content on process-wide (`configure_lm_trace_content`) or for a scope of code
// (`override_lm_trace_content`, or zintra_core's `capture_content` with "lm_trace_content").
// Scopes are task-local: an override in one coroutine is never seen by another.
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/observability/content_capture.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_ridizirad::observability {

using zintra_core::observability::DEFAULT_MAX_ATTRIBUTE_BYTES;

struct LMTraceContentConfig : zintra_core::observability::ContentCaptureConfig {
  bool system_instructions = false;
  bool tool_definitions = false;
  bool input_text = false;
  bool input_tool_calls = false;
  bool input_tool_results = false;
  bool input_attachments = false;
  bool output_text = false;
  bool output_structured = false;
  bool output_thinking = false;
  bool output_tool_calls = false;
  bool output_attachments = false;
  bool output_citations = false;
  bool output_code_exec_results = false;
  bool output_mcp_calls = false;

  // Any of the four input flags / the eight output flags. The system-instruction and
  // tool-definition flags count for neither.
  bool has_input_capture_enabled() const noexcept;
  bool has_output_capture_enabled() const noexcept;

  // Reads the fifteen fields by name (missing ones keep their defaults; extras are ignored);
  // ValidationError on a value that is not of the field's type.
  static LMTraceContentConfig from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
};

// The per-invocation snapshot of the policy, read once when an invocation starts and shared by
// all its model calls. Immutable.
struct LMTraceContext {
  const Attributes trace_attributes;      // the caller's extra span attributes, already filtered
  const LMTraceContentConfig trace_config;
  // The system text of the caller's own messages, kept because provider handling may remove the
  // system message from what is sent.
  const std::optional<std::string> system_instruction = std::nullopt;
};

// Sets the process-wide policy; nullopt goes back to the default (all off).
void configure_lm_trace_content(std::optional<LMTraceContentConfig> config);
// The policy of the innermost open scope of this task, else the process-wide one, else the
// default.
LMTraceContentConfig get_lm_trace_content_config();
// Within the returned scope, `get_lm_trace_content_config` returns `config` in this task.
[[nodiscard]] zintra_core::observability::CaptureScope override_lm_trace_content(LMTraceContentConfig config);

}  // namespace zintra_ridizirad::observability
