#pragma once
// The request configuration of generate content, as the Python SDK's `GenerateContentConfig`
// record takes it (snake_case keys; camelCase aliases accepted) and as the REST API wants it:
// split between the request's top level ("systemInstruction", "tools", "toolConfig",
// "safetySettings", "cachedContent", "labels") and "generationConfig" (sampling, output and
// thinking settings), keys in camelCase, enum values upper-cased ("thinking_level": "low" →
// "thinkingLevel": "LOW"). JSON Schema values (a response schema, function parameters) pass
// unchanged; a response schema goes out as "generationConfig.responseJsonSchema", which takes
// full JSON Schema.
//
// Client-side settings ("automatic_function_calling", "http_options",
// "should_return_http_response") are never sent. A key the record does not define raises the
// record's ValidationError ("1 validation error for GenerateContentConfig\nx\n  Extra inputs are
// not permitted [...]"); a Vertex-only setting on the Gemini API raises ValueError "<key>
// parameter is not supported in Gemini API.". Null values are left out, as the SDK leaves out
// unset fields. The records inside "thinking_config", "tools", "tool_config" and
// "safety_settings" are checked as the SDK's records check them (`validate_record`), their
// errors located under the field ("tools.0.google_search.x").
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"

namespace zintra_clients::google {

// The request body of generate content: {"contents": ..., top-level settings...,
// "generationConfig": {...}}.
zintra_core::Json build_generate_content_body(zintra_core::Json contents, const zintra_core::types::Kwargs& config,
                                              bool vertexai);

// `value` validated as the SDK's record `record` ("ThinkingConfig", "ToolCodeExecution",
// "GoogleSearch", "FileSearch", "Tool", "ToolConfig", "SafetySetting", ...): the same mapping,
// lax conversions applied ("true" → true), or that record's ValidationError for a key it does
// not define, a value of the wrong type or an unknown thinking level.
zintra_core::Json validate_record(std::string_view record, const zintra_core::Json& value);

// The SDK's `EmbedContentConfig` record (task_type, title, output_dimensionality, mime_type,
// auto_truncate, document_ocr, audio_track_extraction, http_options; camelCase accepted) checked
// through validate_record and written with the service's camelCase names ("outputDimensionality"),
// null values and the client-side "http_options" left out. Where each field goes depends on the
// route (AsyncModels::embed_content).
zintra_core::Json encode_embed_content_config(const zintra_core::types::Kwargs& config);

// The top-level settings and "generationConfig" of `config` merged into `body`.
void encode_generate_content_config(const zintra_core::types::Kwargs& config, bool vertexai, zintra_core::Json& body);

}  // namespace zintra_clients::google
