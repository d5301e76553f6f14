#pragma once
// The data model in one include: every public schema name of the library, in namespace
// zintra_ridizirad::schema. Names that are internal to one module (WebSearchKey,
// BlockBasedEvent, the native-tool Key, the credential constants) stay in that module's own
// namespace (schema::enums, schema::events, schema::native_tool, schema::credentials).
//
// Headers of other packages that keep their schema types here add themselves to this list.
#include "zintra_core/schema/context_config.hpp"
#include "zintra_ridizirad/schema/activity.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"
#include "zintra_ridizirad/schema/code_exec_result.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/content_policy/package.hpp"
#include "zintra_ridizirad/schema/context_window.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"
#include "zintra_ridizirad/schema/dm_input.hpp"
#include "zintra_ridizirad/schema/dm_output.hpp"
#include "zintra_ridizirad/schema/dm_value.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/schema/history_formatter.hpp"
#include "zintra_ridizirad/schema/lm_input.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/mcp_call.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "zintra_ridizirad/schema/skill.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"
#include "zintra_ridizirad/schema/thinking.hpp"
#include "zintra_ridizirad/schema/token_usage.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"
#include "zintra_ridizirad/schema/tool_result.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::schema {
// The core layer's context configuration, under its own name.
using zintra_core::schema::ContextConfig;
}  // namespace zintra_ridizirad::schema
