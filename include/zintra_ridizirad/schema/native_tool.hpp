#pragma once
// A tool the provider hosts and runs itself (code interpreter, data-store search, image
// generation, MCP server or connector, stored skill, web search), described provider-neutrally
// as its type and its settings. Provider invokers read the settings by the keys of `Key`.
//
//   NativeTool::web_search();
//   NativeTool::mcp_server("https://mcp.example/sse", "docs", std::vector<std::string>{"search"});
//   NativeTool::mcp_connector("connector_gmail", "gmail", std::make_shared<OAuthCredentials>(...));
//   NativeTool::from_str_or_dict(Json{{"type", "mcp_server"}, {"url", "..."}});
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/skill.hpp"

namespace zintra_ridizirad::schema {

struct AttachmentStore;
class OAuthCredentials;

namespace native_tool {
// The keys of a native tool's settings: the contract with every provider invoker.
struct Key {
  static constexpr const char* ALLOWED_TOOLS = "allowed_tools";
  static constexpr const char* AUTH = "auth";
  static constexpr const char* CONNECTOR_ID = "connector_id";
  static constexpr const char* DATA_STORES = "data_stores";
  static constexpr const char* EXTRA_PARAMS = "extra_params";
  static constexpr const char* NAME = "name";
  static constexpr const char* SKILL_ID = "skill_id";
  static constexpr const char* TYPE = "type";
  static constexpr const char* URL = "url";
  static constexpr const char* VERSION = "version";
};
}  // namespace native_tool

// The authentication of an MCP connector: none, a static access token, OAuth credentials, or an
// asynchronous function that yields the token. Held unchanged, never called or read here. The
// function gets the keyword arguments of the request's "mcp_connector_auth_kwargs" (empty when
// the request has none), so one function can fetch the token of the principal the caller names.
using McpAuthFunction = std::function<zintra_core::Task<std::string>(const zintra_core::Kwargs& kwargs)>;
using McpAuth =
    std::variant<std::monostate, std::string, std::shared_ptr<OAuthCredentials>, McpAuthFunction>;

struct NativeTool {
  NativeToolType type;
  // The settings. JSON values for plain settings; the non-JSON ones are typed handles:
  // "data_stores" is a std::vector<AttachmentStore>, "auth" an McpAuth.
  zintra_core::Kwargs kwargs;

  NativeTool(NativeToolType type);  // no settings
  NativeTool(NativeToolType type, zintra_core::Kwargs kwargs);
  NativeTool(const NativeTool& other);
  NativeTool(NativeTool&& other) noexcept;
  NativeTool& operator=(const NativeTool& other);
  NativeTool& operator=(NativeTool&& other) noexcept;
  ~NativeTool();

  // Factories. `extra` holds the further keyword arguments: flat in `kwargs` for the code
  // interpreter, image generation and web search; under "extra_params" (JSON values only)
  // otherwise.
  static NativeTool code_interpreter(zintra_core::Kwargs extra = {});
  // Raises RidiziradValueError when `data_stores` is empty.
  static NativeTool data_store(std::vector<AttachmentStore> data_stores, zintra_core::Kwargs extra = {});
  static NativeTool image_generation(zintra_core::Kwargs extra = {});
  static NativeTool mcp_server(std::string url, std::string name,
                               std::optional<std::vector<std::string>> allowed_tools = std::nullopt,
                               zintra_core::Kwargs extra = {});
  static NativeTool mcp_connector(std::string connector_id, std::string name, McpAuth auth = {},
                                  zintra_core::Kwargs extra = {});
  // Identifier, type and version come from `skill` when given (the others are then ignored),
  // otherwise from `skill_id` and `type` (both non-empty; RidiziradValueError otherwise).
  struct SkillOptions {
    std::optional<std::string> skill_id;
    std::optional<std::string> type;
    std::optional<std::string> version;
  };
  static NativeTool skill(const std::optional<Skill>& skill, SkillOptions options = {},
                          zintra_core::Kwargs extra = {});
  static NativeTool web_search(zintra_core::Kwargs extra = {});
  // A type name, or a mapping with a "type" entry whose other entries become the settings as
  // they are. RidiziradValueError without "type"; ValueError for an unknown type name.
  static NativeTool from_str_or_dict(const zintra_core::Json& data);

  // The typed handles, when present.
  const std::vector<AttachmentStore>* data_stores() const;
  const McpAuth* auth() const;

  // {"type": ..., "kwargs": {...}}; handles are written in their JSON forms (secrets masked).
  zintra_core::Json to_json() const;
  std::string repr() const;
};

}  // namespace zintra_ridizirad::schema
