/*
 * Holds the settings that say which model content may be written to traces, and gives the process
 * access to them. The configure, get and override functions share one accessor object, built from
 * a default config and registered under the LM trace domain. JSON reading and writing expand the
 * same macro list of flags, so both use the same keys.
 */
#include "zintra_ridizirad/observability/lm_trace_content_config.hpp"

#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::observability {

namespace {

namespace capture = zintra_core::observability;

const capture::ContentCaptureAccessors<LMTraceContentConfig>& accessors() {
  // A function-local static is built once, on first use, so the load-time registration below
  // cannot meet it unconstructed.
  static const auto instance = capture::build_content_capture_accessors(
      LMTraceContentConfig{}, capture::CaptureDomain::LM_TRACE_CONTENT);
  return instance;
}

// Registers the domain when the library is loaded, so that `capture_content` knows it before
// any accessor of this file has been called.
[[maybe_unused]] const bool registered_at_load = (accessors(), true);

// The field name is also the JSON key, through #name. A new flag must be added here to be read and
// written, and to one of the two checks below if it concerns messages.
#define ZINTRA_LM_TRACE_FLAGS(X)                                                             \
  X(system_instructions) X(tool_definitions) X(input_text) X(input_tool_calls)               \
  X(input_tool_results) X(input_attachments) X(output_text) X(output_structured)             \
  X(output_thinking) X(output_tool_calls) X(output_attachments) X(output_citations)          \
  X(output_code_exec_results) X(output_mcp_calls)

}  // namespace

// The flags for system instructions and tool definitions are in neither check; their setters test
// them directly.
bool LMTraceContentConfig::has_input_capture_enabled() const noexcept {
  return input_text || input_tool_calls || input_tool_results || input_attachments;
}

bool LMTraceContentConfig::has_output_capture_enabled() const noexcept {
  return output_text || output_structured || output_thinking || output_tool_calls ||
         output_attachments || output_citations || output_code_exec_results || output_mcp_calls;
}

LMTraceContentConfig LMTraceContentConfig::from_json(const zintra_core::Json& data) {
  zintra_core::RecordReader reader(data, "LMTraceContentConfig", zintra_core::RecordReader::Extra::ignore);
  LMTraceContentConfig config;
  // A missing limit falls back to the default, whereas a missing flag reads as false, so content
  // is captured only when asked for.
  config.max_attribute_bytes = reader.optional<std::int64_t>("max_attribute_bytes", DEFAULT_MAX_ATTRIBUTE_BYTES);
#define ZINTRA_READ_FLAG(name) config.name = reader.optional<bool>(#name, false);
  ZINTRA_LM_TRACE_FLAGS(ZINTRA_READ_FLAG)
#undef ZINTRA_READ_FLAG
  reader.finish();
  return config;
}

zintra_core::Json LMTraceContentConfig::to_json() const {
  zintra_core::Json out = zintra_core::Json::object();
  out["max_attribute_bytes"] = max_attribute_bytes;
#define ZINTRA_WRITE_FLAG(name) out[#name] = name;
  ZINTRA_LM_TRACE_FLAGS(ZINTRA_WRITE_FLAG)
#undef ZINTRA_WRITE_FLAG
  return out;
}

void configure_lm_trace_content(std::optional<LMTraceContentConfig> config) {
  accessors().configure(std::move(config));
}

LMTraceContentConfig get_lm_trace_content_config() { return accessors().get(); }

zintra_core::observability::CaptureScope override_lm_trace_content(LMTraceContentConfig config) {
  return accessors().get.override(std::move(config));
}

}  // namespace zintra_ridizirad::observability
