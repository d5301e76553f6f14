/*
 * Defines the fixed sets of named choices that the schema records share, such as question kinds,
 * message roles and truncation sides. Each set is written once as a list macro of identifier and
 * text pairs, and `ZINTRA_STR_ENUM` turns that list into an enumeration inside `enums`. The
 * using-declarations at the end then bring the types into `schema` as the same types, not copies,
 * so a new enumeration needs its own line there to be reachable by the shorter name. The list
 * macros stay defined after the header and ignore namespaces, so each including file sees their
 * names.
 */
#pragma once
// The closed vocabularies of the library. Every member is also its text: it compares equal to its
// value (`MessageRole::USER == "user"`), prints as it, and members of two enumerations that share
// a value compare equal through `zintra_core::enums::same_value`.
//
// The enumerations live in `schema::enums`; all but `WebSearchKey` are also names of `schema`.
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::schema::enums {

// The list takes another macro, `X`, and applies it to each pair, so identifier and text are
// edited in one place and cannot drift apart. With an `X(name, text)` that yields `name,` it
// expands to AUDIO, DOCUMENT, IMAGE, VIDEO, each followed by a comma; the list itself puts no
// separator between entries. Each line except the last must end in a backslash, and a `//` comment
// inside the list would swallow the entries after it, because lines are joined before comments are
// removed.
#define ZINTRA_ATTACHMENT_TYPE_MEMBERS(X) \
  X(AUDIO, "audio")                       \
  X(DOCUMENT, "document")                 \
  X(IMAGE, "image")                       \
  X(VIDEO, "video")
// The list macro is passed by bare name: without parentheses after it the preprocessor leaves it
// unexpanded, so the generator can apply it with an `X` of its own. The list must therefore be
// defined before this line. Texts need to be unique only within one enumeration: "web_search"
// belongs to both `NativeToolType` and `ActivityType`, which remain separate types. A member's
// text is also data, as `DMQuestion` reads and writes its type that way, so changing one changes
// the mapping form.
ZINTRA_STR_ENUM(AttachmentType, ZINTRA_ATTACHMENT_TYPE_MEMBERS)

// UNKNOWN stands for a provider state that maps to no other member. "canceling" is deliberately
// not the provider spelling "cancelling".
#define ZINTRA_BATCH_STATUS_MEMBERS(X) \
  X(IN_PROGRESS, "in_progress")        \
  X(FINISHED, "finished")              \
  X(FAILED, "failed")                  \
  X(CANCELING, "canceling")            \
  X(EXPIRED, "expired")                \
  X(UNKNOWN, "unknown")
ZINTRA_STR_ENUM(BatchStatus, ZINTRA_BATCH_STATUS_MEMBERS)

#define ZINTRA_NATIVE_TOOL_TYPE_MEMBERS(X) \
  X(CODE_INTERPRETER, "code_interpreter")  \
  X(DATA_STORE, "data_store")              \
  X(IMAGE_GENERATION, "image_generation")  \
  X(MCP_CONNECTOR, "mcp_connector")        \
  X(MCP_SERVER, "mcp_server")              \
  X(SKILL, "skill")                        \
  X(WEB_SEARCH, "web_search")
ZINTRA_STR_ENUM(NativeToolType, ZINTRA_NATIVE_TOOL_TYPE_MEMBERS)

#define ZINTRA_LM_OUTPUT_TYPE_MEMBERS(X)  \
  X(TEXT, "text")                         \
  X(STRUCTURED, "structured")             \
  X(ATTACHMENT, "attachment")             \
  X(TOOL_CALL, "tool_call")               \
  X(THINKING, "thinking")                 \
  X(CITATION, "citation")                 \
  X(CODE_EXEC_RESULT, "code_exec_result") \
  X(MCP_CALL, "mcp_call")
ZINTRA_STR_ENUM(LMOutputType, ZINTRA_LM_OUTPUT_TYPE_MEMBERS)

#define ZINTRA_DM_QUESTION_TYPE_MEMBERS(X) \
  X(NOUL, "noul")                          \
  X(CHOICE, "choice")                      \
  X(SCORE, "score")
ZINTRA_STR_ENUM(DMQuestionType, ZINTRA_DM_QUESTION_TYPE_MEMBERS)

#define ZINTRA_INPUT_TRANSFORMER_TYPE_MEMBERS(X) \
  X(FILTER_EMPTY, "filter_empty")                \
  X(IDENTITY, "identity")
ZINTRA_STR_ENUM(InputTransformerType, ZINTRA_INPUT_TRANSFORMER_TYPE_MEMBERS)

#define ZINTRA_OUTPUT_TRANSFORMER_TYPE_MEMBERS(X) \
  X(EVENT_FILTER, "event_filter")                 \
  X(IDENTITY, "identity")                         \
  X(JSON, "json")                                 \
  X(THINK_TAG, "think_tag")                       \
  X(VALIDATION, "validation")
ZINTRA_STR_ENUM(OutputTransformerType, ZINTRA_OUTPUT_TRANSFORMER_TYPE_MEMBERS)

#define ZINTRA_VALIDATION_OUTPUT_MODE_MEMBERS(X) \
  X(ALL, "all")                                  \
  X(ANY, "any")
ZINTRA_STR_ENUM(ValidationOutputMode, ZINTRA_VALIDATION_OUTPUT_MODE_MEMBERS)

#define ZINTRA_OPERATION_TYPE_MEMBERS(X) \
  X(BATCH, "batch")                      \
  X(DATA_STORE, "data_store")            \
  X(FILE, "file")                        \
  X(SKILL, "skill")
ZINTRA_STR_ENUM(OperationType, ZINTRA_OPERATION_TYPE_MEMBERS)

#define ZINTRA_ACTIVITY_TYPE_MEMBERS(X) \
  X(FIND_IN_PAGE, "find_in_page")       \
  X(MCP_CALL, "mcp_call")               \
  X(MCP_LIST_TOOLS, "mcp_list_tools")   \
  X(OPEN_PAGE, "open_page")             \
  X(SEARCH, "search")                   \
  X(WEB_SEARCH, "web_search")
ZINTRA_STR_ENUM(ActivityType, ZINTRA_ACTIVITY_TYPE_MEMBERS)

#define ZINTRA_MESSAGE_ROLE_MEMBERS(X) \
  X(SYSTEM, "system")                  \
  X(USER, "user")                      \
  X(ASSISTANT, "assistant")
ZINTRA_STR_ENUM(MessageRole, ZINTRA_MESSAGE_ROLE_MEMBERS)

#define ZINTRA_VECTOR_FUSER_TYPE_MEMBERS(X) \
  X(AVERAGE, "average")                     \
  X(SUM, "sum")
ZINTRA_STR_ENUM(VectorFuserType, ZINTRA_VECTOR_FUSER_TYPE_MEMBERS)

// The only upper-case values of the library.
#define ZINTRA_TRUNCATE_SIDE_MEMBERS(X) \
  X(RIGHT, "RIGHT")                     \
  X(LEFT, "LEFT")
ZINTRA_STR_ENUM(TruncateSide, ZINTRA_TRUNCATE_SIDE_MEMBERS)

#define ZINTRA_JINJA_ENV_TYPE_MEMBERS(X) \
  X(JINJA_DEFAULT, "jinja_default")      \
  X(RESTRICTED, "restricted")
ZINTRA_STR_ENUM(JinjaEnvType, ZINTRA_JINJA_ENV_TYPE_MEMBERS)

#define ZINTRA_WEB_SEARCH_KEY_MEMBERS(X) \
  X(PATTERN, "pattern")                  \
  X(QUERY, "query")                      \
  X(SOURCES, "sources")                  \
  X(TYPE, "type")                        \
  X(URL, "url")
ZINTRA_STR_ENUM(WebSearchKey, ZINTRA_WEB_SEARCH_KEY_MEMBERS)

#define ZINTRA_CLIENT_LIFECYCLE_MEMBERS(X) \
  X(EPHEMERAL, "ephemeral")                \
  X(PERSISTENT, "persistent")
ZINTRA_STR_ENUM(ClientLifecycle, ZINTRA_CLIENT_LIFECYCLE_MEMBERS)

}  // namespace zintra_ridizirad::schema::enums

namespace zintra_ridizirad::schema {
using enums::ActivityType;
using enums::AttachmentType;
using enums::BatchStatus;
using enums::ClientLifecycle;
using enums::DMQuestionType;
using enums::InputTransformerType;
using enums::JinjaEnvType;
using enums::LMOutputType;
using enums::MessageRole;
using enums::NativeToolType;
using enums::OperationType;
using enums::OutputTransformerType;
using enums::TruncateSide;
using enums::ValidationOutputMode;
using enums::VectorFuserType;
}  // namespace zintra_ridizirad::schema
