#pragma once
// The wire vocabulary of the Bedrock invoker: field names of Converse and ConverseStream requests,
// replies and stream events (`Key`), block kinds written into requests (`InputType`) and event and
// block kinds read from replies and streams (`OutputType`).
//
// Each class is a namespace of plain texts, compared with what the service sends by plain
// equality. Some `Key` members are declared for completeness and read by nothing: ERROR, CODE,
// FUNCTION, HTTP_STATUS_CODE, RESPONSE, PARAMETERS, RESPONSE_METADATA (the last two spelled as
// botocore's response metadata spells them, with capitals). The media block keys ("image",
// "video", "document") are the AttachmentType values, not members here.

namespace zintra_ridizirad::lm_invoker::bedrock_schema {

struct Key {
  static constexpr const char* BYTES = "bytes";
  static constexpr const char* CACHE_READ_INPUT_TOKENS = "cacheReadInputTokens";
  static constexpr const char* CACHE_WRITE_INPUT_TOKENS = "cacheWriteInputTokens";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* DELTA = "delta";
  static constexpr const char* DESCRIPTION = "description";
  static constexpr const char* ERROR = "error";
  static constexpr const char* CODE = "code";
  static constexpr const char* FORMAT = "format";
  static constexpr const char* FUNCTION = "function";
  static constexpr const char* HTTP_STATUS_CODE = "HTTPStatusCode";
  static constexpr const char* INPUT = "input";
  static constexpr const char* INPUT_SCHEMA = "inputSchema";
  static constexpr const char* INPUT_TOKENS = "inputTokens";
  static constexpr const char* JSON = "json";
  static constexpr const char* MESSAGE = "message";
  static constexpr const char* NAME = "name";
  static constexpr const char* RESPONSE = "response";
  static constexpr const char* OUTPUT = "output";
  static constexpr const char* OUTPUT_TOKENS = "outputTokens";
  static constexpr const char* PARAMETERS = "parameters";
  static constexpr const char* RESPONSE_METADATA = "ResponseMetadata";
  static constexpr const char* ROLE = "role";
  static constexpr const char* SOURCE = "source";
  static constexpr const char* START = "start";
  static constexpr const char* STOP_REASON = "stopReason";
  static constexpr const char* STREAM = "stream";
  static constexpr const char* SYSTEM = "system";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TOOL = "tool";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TOOL_CHOICE = "toolChoice";
  static constexpr const char* TOOL_CONFIG = "toolConfig";
  static constexpr const char* TOOL_SPEC = "toolSpec";
  static constexpr const char* TOOL_USE_ID = "toolUseId";
  static constexpr const char* USAGE = "usage";
};

struct InputType {
  static constexpr const char* TEXT = "text";
  static constexpr const char* TOOL_RESULT = "toolResult";
  static constexpr const char* TOOL_USE = "toolUse";
};

struct OutputType {
  static constexpr const char* CONTENT_BLOCK_START = "contentBlockStart";
  static constexpr const char* CONTENT_BLOCK_DELTA = "contentBlockDelta";
  static constexpr const char* CONTENT_BLOCK_STOP = "contentBlockStop";
  static constexpr const char* MESSAGE_STOP = "messageStop";
  static constexpr const char* METADATA = "metadata";
  static constexpr const char* TEXT = "text";
  static constexpr const char* TOOL_USE = "toolUse";
};

}  // namespace zintra_ridizirad::lm_invoker::bedrock_schema
