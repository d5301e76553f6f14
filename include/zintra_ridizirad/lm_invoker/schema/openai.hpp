/*
 * Gives the code that talks to OpenAI one set of names for building requests and for sorting what
 * comes back. Key names fields, InputType fills "type" and option values on the way out, and
 * OutputType classifies output items and stream events on the way in. The remaining groups
 * describe the progress of three different objects: a response, a batch and a vector store file.
 * Their texts overlap, with "completed" and "failed" in all three, so the constant has to be
 * picked by the object being examined. Nothing here holds state or needs a call order.
 */
#pragma once
// The wire vocabulary of the OpenAI invokers and their operation namespaces: request and response
// keys, item and tool types, stream event types and status values of the Responses, Files,
// Batches and Vector Stores APIs, plus a few keys of the library's own (`DATA_STORES`).
//
// The constant classes are namespaces of plain texts, so a member compares with a text received
// from the service by plain equality. `FileUploadStatus` is a string enumeration. The namespace
// is `lm_invoker::openai_schema`: a `lm_invoker::schema` would hide the data model's `schema`
// inside `lm_invoker`.
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::lm_invoker::openai_schema {

// Request, response and option keys.
struct Key {
  static constexpr const char* ALLOWED_TOOLS = "allowed_tools";
  static constexpr const char* ANNOTATIONS = "annotations";
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* ARGUMENTS = "arguments";
  static constexpr const char* AUTH = "auth";
  static constexpr const char* AUTHORIZATION = "authorization";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* BODY = "body";
  // Links a function_call item to its function_call_output. A function_call item also has an "id"
  // of its own, which names the item; answering with that one leaves the call without its output.
  static constexpr const char* CALL_ID = "call_id";
  static constexpr const char* CODE = "code";
  static constexpr const char* CONNECTOR_ID = "connector_id";
  static constexpr const char* CONTAINER = "container";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* CUSTOM_ID = "custom_id";
  static constexpr const char* DATA_STORES = "data_stores";
  static constexpr const char* DEFAULT = "default";
  static constexpr const char* DEFS = "$defs";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* DETAIL = "detail";
  static constexpr const char* ERROR = "error";
  static constexpr const char* EXTRA_PARAMS = "extra_params";
  static constexpr const char* FILE_DATA = "file_data";
  static constexpr const char* FILE_ID = "file_id";
  static constexpr const char* FILE_URL = "file_url";
  static constexpr const char* FILENAME = "filename";
  // In the Responses API the output schema sits under "text" and then "format", with name and
  // schema directly beside the type: {"text": {"format": {"type": "json_schema", "name": ...,
  // "schema": ...}}}. Chat completions nest it differently.
  static constexpr const char* FORMAT = "format";
  static constexpr const char* ID = "id";
  static constexpr const char* IMAGE_URL = "image_url";
  static constexpr const char* INCLUDE = "include";
  // An object that explains an "incomplete" response through its "reason" field, such as an
  // exhausted output token limit.
  static constexpr const char* INCOMPLETE_DETAILS = "incomplete_details";
  static constexpr const char* INPUT = "input";
  static constexpr const char* INSTRUCTIONS = "instructions";
  static constexpr const char* JSON_SCHEMA = "json_schema";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* MCP_CONNECTOR_AUTH_KWARGS = "mcp_connector_auth_kwargs";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* METHOD = "method";
  // A value for "method" rather than a field name, which is why it is in capitals; batch request
  // lines carry it next to "custom_id", "url" and "body".
  static constexpr const char* METHOD_POST = "POST";
  static constexpr const char* MODEL = "model";
  static constexpr const char* NAME = "name";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* OUTPUTS = "outputs";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* REASON = "reason";
  static constexpr const char* REASONING = "reasoning";
  static constexpr const char* EFFORT = "effort";
  static constexpr const char* REFUSAL = "refusal";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* ROLE = "role";
  static constexpr const char* SCHEMA = "schema";
  static constexpr const char* REQUIRE_APPROVAL = "require_approval";
  static constexpr const char* SERVER_LABEL = "server_label";
  static constexpr const char* SERVER_URL = "server_url";
  static constexpr const char* STATUS = "status";
  static constexpr const char* STATUS_CODE = "status_code";
  static constexpr const char* STRICT = "strict";
  static constexpr const char* SUMMARY = "summary";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* TITLE = "title";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* USAGE = "usage";
  static constexpr const char* VECTOR_STORE_IDS = "vector_store_ids";
};

// Type names and option values sent to the Responses and Files APIs.
struct InputType {
  static constexpr const char* AUTO = "auto";
  static constexpr const char* CODE_INTERPRETER = "code_interpreter";
  // An entry for the "include" list, not an item type: it asks the service to return the outputs
  // of code interpreter calls, which are otherwise left out of the reply.
  static constexpr const char* CODE_INTERPRETER_CALL_OUTPUTS = "code_interpreter_call.outputs";
  static constexpr const char* DETAILED = "detailed";
  static constexpr const char* FILE_SEARCH = "file_search";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* FUNCTION_CALL = "function_call";
  static constexpr const char* FUNCTION_CALL_OUTPUT = "function_call_output";
  static constexpr const char* IMAGE_GENERATION = "image_generation";
  static constexpr const char* INPUT_FILE = "input_file";
  static constexpr const char* INPUT_IMAGE = "input_image";
  static constexpr const char* INPUT_TEXT = "input_text";
  static constexpr const char* JSON_SCHEMA = "json_schema";
  static constexpr const char* MCP = "mcp";
  // The value for "require_approval" that lets MCP tool calls run without an approval request in
  // between.
  static constexpr const char* NEVER = "never";
  // Although it names model output, it is also an input type: assistant messages replayed as
  // history hold "output_text" parts, while user messages hold "input_text".
  static constexpr const char* OUTPUT_TEXT = "output_text";
  static constexpr const char* REASONING = "reasoning";
  static constexpr const char* SUMMARY_TEXT = "summary_text";
  static constexpr const char* USER_DATA = "user_data";
  static constexpr const char* WEB_SEARCH = "web_search";
};

// Output item types and stream event types received from the Responses API.
struct OutputType {
  // Two kinds of text share this group. Item types such as this one are bare, while most stream
  // events begin with "response."; an item's type and an event's type are therefore matched
  // against different members.
  static constexpr const char* CODE_INTERPRETER_CALL = "code_interpreter_call";
  // The code text streams under "..._call_code", with an extra "_code", whereas the progress event
  // two lines down uses "..._call". Deriving one name from the other by swapping the ending would
  // fail.
  static constexpr const char* CODE_INTERPRETER_CALL_DELTA = "response.code_interpreter_call_code.delta";
  static constexpr const char* CODE_INTERPRETER_CALL_DONE = "response.code_interpreter_call_code.done";
  static constexpr const char* CODE_INTERPRETER_CALL_IN_PROGRESS = "response.code_interpreter_call.in_progress";
  static constexpr const char* COMPLETED = "response.completed";
  // A stream event without the "response." prefix, so a filter on that prefix would miss it.
  static constexpr const char* ERROR = "error";
  static constexpr const char* FAILED = "response.failed";
  static constexpr const char* FUNCTION_CALL = "function_call";
  static constexpr const char* IMAGE = "image";
  static constexpr const char* IMAGE_GENERATION_CALL = "image_generation_call";
  static constexpr const char* INCOMPLETE = "response.incomplete";
  // Closes one output item and carries it in finished form; other items may still follow, and the
  // end of the response is a separate event.
  static constexpr const char* ITEM_DONE = "response.output_item.done";
  static constexpr const char* MCP_CALL = "mcp_call";
  static constexpr const char* MCP_LIST_TOOLS = "mcp_list_tools";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* REASONING = "reasoning";
  // The added and done events concern a summary part, while the delta between them concerns its
  // text, hence "part" in two names and "text" in the third.
  static constexpr const char* REASONING_ADDED = "response.reasoning_summary_part.added";
  static constexpr const char* REASONING_DELTA = "response.reasoning_summary_text.delta";
  static constexpr const char* REASONING_DONE = "response.reasoning_summary_part.done";
  static constexpr const char* REFUSAL = "refusal";
  // Announces a content part, which may be a refusal instead of text; the two members below speak
  // of "output_text" specifically.
  static constexpr const char* TEXT_ADDED = "response.content_part.added";
  static constexpr const char* TEXT_DELTA = "response.output_text.delta";
  static constexpr const char* TEXT_DONE = "response.output_text.done";
  static constexpr const char* WEB_SEARCH_CALL = "web_search_call";
};

// The terminal statuses of a Responses API response object (not the stream event types of the
// same names in OutputType).
struct ResponseStatus {
  // The bare status in the response object: "completed" here, against "response.completed" for the
  // event in OutputType. Swapping the two makes the comparison fail without an error.
  static constexpr const char* COMPLETED = "completed";
  static constexpr const char* FAILED = "failed";
  static constexpr const char* INCOMPLETE = "incomplete";
};

// The statuses of an OpenAI batch.
struct OpenAIBatchStatus {
  // Cancelled, completed, expired and failed are final; cancelling, finalizing, in_progress and
  // validating are passing states, so a polling loop must not stop on them.
  static constexpr const char* CANCELLED = "cancelled";
  static constexpr const char* CANCELLING = "cancelling";
  static constexpr const char* COMPLETED = "completed";
  static constexpr const char* EXPIRED = "expired";
  static constexpr const char* FAILED = "failed";
  static constexpr const char* FINALIZING = "finalizing";
  static constexpr const char* IN_PROGRESS = "in_progress";
  static constexpr const char* VALIDATING = "validating";
};

// The processing status of a file added to a vector store.
#define ZINTRA_OPENAI_FILE_UPLOAD_STATUS_MEMBERS(X) \
  X(IN_PROGRESS, "in_progress")                     \
  X(COMPLETED, "completed")                         \
  X(FAILED, "failed")                               \
  X(CANCELLED, "cancelled")
// The member list is a macro that takes another macro, so each name and its text are written once.
// A new status is one more X(...) line, and every line but the last needs its trailing backslash.
ZINTRA_STR_ENUM(FileUploadStatus, ZINTRA_OPENAI_FILE_UPLOAD_STATUS_MEMBERS)

}  // namespace zintra_ridizirad::lm_invoker::openai_schema
