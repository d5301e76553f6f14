/*
 * Supplies compile-time text constants for writing request JSON and for matching replies and
 * stream events, so a misspelt member name fails to build instead of silently missing a field.
 * There is no state and no call order; the groups differ in where a text stands: as a field name,
 * as a value sent or as a value received. The same text may stand in several groups, as "text" and
 * "thinking" do in all three, so the group chosen at a use records its role. The members are raw
 * character pointers: == between two of them compares addresses, so one side must be a std::string
 * or std::string_view.
 */
#pragma once
// The wire vocabulary of the Anthropic invoker and its operation namespaces: field names of
// requests, replies and content blocks and the client's keywords (`Key`), type values written
// into requests (`InputType`) and type values read from replies and streams (`OutputType`).
//
// Each class is a namespace of plain texts, compared with what the service sends by plain
// equality. Every value is its member's name in lower case, except the five dated provider names
// (the beta feature names with hyphens, the tool types with an eight-digit date). The namespace is
// `lm_invoker::anthropic_schema`: a `lm_invoker::schema` would hide the data model's `schema`
// inside `lm_invoker`.

namespace zintra_ridizirad::lm_invoker::anthropic_schema {

// Static constexpr members are implicitly inline, so many source files can include the header
// without a separate definition of any constant.
struct Key {
  static constexpr const char* ALLOWED_CALLERS = "allowed_callers";
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* BETAS = "betas";
  static constexpr const char* BUDGET_TOKENS = "budget_tokens";
  static constexpr const char* CACHE_CONTROL = "cache_control";
  static constexpr const char* CITED_TEXT = "cited_text";
  static constexpr const char* CONTAINER = "container";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* DATA = "data";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* DISPLAY = "display";
  static constexpr const char* ENCRYPTED = "encrypted";
  static constexpr const char* EXTRA_BODY = "extra_body";
  static constexpr const char* EXTRA_HEADERS = "extra_headers";
  static constexpr const char* EXTRA_PARAMS = "extra_params";
  static constexpr const char* EXTRA_QUERY = "extra_query";
  static constexpr const char* FILE_ID = "file_id";
  static constexpr const char* FILENAME = "filename";
  static constexpr const char* ID = "id";
  static constexpr const char* INPUT = "input";
  // Anthropic tool definitions carry the argument schema under this key, whereas "input" holds the
  // arguments of one actual call.
  static constexpr const char* INPUT_SCHEMA = "input_schema";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* MEDIA_TYPE = "media_type";
  static constexpr const char* MAX_TOKENS = "max_tokens";
  static constexpr const char* MIME_TYPE = "mime_type";
  static constexpr const char* NAME = "name";
  static constexpr const char* OUTPUT_TEXT = "output_text";
  static constexpr const char* OUTPUT_CONFIG = "output_config";
  static constexpr const char* EFFORT = "effort";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* PROVIDER = "provider";
  static constexpr const char* REQUESTS = "requests";
  static constexpr const char* ROLE = "role";
  // Accompanies a thinking block's text. The service checks it when the block is sent back in a
  // later turn, so text and signature have to be replayed together and unchanged.
  static constexpr const char* SIGNATURE = "signature";
  static constexpr const char* SKILLS = "skills";
  static constexpr const char* SKILL_ID = "skill_id";
  static constexpr const char* SKILL_TYPE = "skill_type";
  static constexpr const char* SOURCE = "source";
  static constexpr const char* STATUS = "status";
  static constexpr const char* STOP_REASON = "stop_reason";
  static constexpr const char* SYSTEM = "system";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TOOL_CHOICE = "tool_choice";
  // Written in a tool_result block and equal to the "id" of the tool_use block it answers; with a
  // different value the service cannot pair result and call.
  static constexpr const char* TOOL_USE_ID = "tool_use_id";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* VERSION = "version";
};

// Type values also appear here under names that Key uses for fields: a text block is {"type":
// "text", "text": "..."}, where the first "text" is InputType::TEXT and the second is Key::TEXT.
struct InputType {
  static constexpr const char* ADAPTIVE = "adaptive";
  static constexpr const char* BASE64 = "base64";
  static constexpr const char* CODE_EXECUTION = "code_execution";
  static constexpr const char* CODE_EXECUTION_BETA_HEADER = "code-execution-2025-08-25";
  // Goes into the tool's "type", while CODE_EXECUTION is its plain "name" and the hyphenated text
  // above belongs in the beta list. The three are not interchangeable, and the two dated texts
  // carry the same version stamp, so a version change has to touch both.
  static constexpr const char* CODE_EXECUTION_TOOL_TYPE = "code_execution_20250825";
  static constexpr const char* ENABLED = "enabled";
  static constexpr const char* EPHEMERAL = "ephemeral";
  static constexpr const char* FILE = "file";
  static constexpr const char* FILES_API_BETA_HEADER = "files-api-2025-04-14";
  // Present here and in OutputType because such a block is read from a reply and sent back with
  // the conversation; both members must keep the same text.
  static constexpr const char* REDACTED_THINKING = "redacted_thinking";
  static constexpr const char* SKILLS_BETA_HEADER = "skills-2025-10-02";
  static constexpr const char* SUMMARIZED = "summarized";
  static constexpr const char* TEXT = "text";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* TOOL = "tool";
  static constexpr const char* TOOL_RESULT = "tool_result";
  static constexpr const char* TOOL_USE = "tool_use";
  static constexpr const char* URL = "url";
  static constexpr const char* WEB_SEARCH = "web_search";
  static constexpr const char* WEB_SEARCH_TOOL_TYPE = "web_search_20260209";
};

struct OutputType {
  static constexpr const char* BASH_CODE_EXECUTION_TOOL_RESULT = "bash_code_execution_tool_result";
  // Spelled with one "l", as this service writes it; the "cancelling" of the OpenAI batch statuses
  // would not match.
  static constexpr const char* CANCELING = "canceling";
  static constexpr const char* CONTENT_BLOCK_DELTA = "content_block_delta";
  static constexpr const char* CONTENT_BLOCK_START = "content_block_start";
  static constexpr const char* CONTENT_BLOCK_STOP = "content_block_stop";
  static constexpr const char* ENDED = "ended";
  static constexpr const char* ERRORED = "errored";
  static constexpr const char* IN_PROGRESS = "in_progress";
  // Carries a fragment of a tool call's arguments as JSON text. One fragment need not parse alone:
  // {"a": and 1} form valid JSON once joined, so parsing has to wait for the block's stop event.
  static constexpr const char* INPUT_JSON_DELTA = "input_json_delta";
  static constexpr const char* MESSAGE_STOP = "message_stop";
  static constexpr const char* REDACTED_THINKING = "redacted_thinking";
  static constexpr const char* SERVER_TOOL_USE = "server_tool_use";
  static constexpr const char* SUCCEEDED = "succeeded";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TEXT_DELTA = "text_delta";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* THINKING_DELTA = "thinking_delta";
  static constexpr const char* TOOL_USE = "tool_use";
};

}  // namespace zintra_ridizirad::lm_invoker::anthropic_schema
