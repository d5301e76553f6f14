#pragma once
// The chat message, content and tool builders of our xAI client layer, as xai_sdk's `chat` and
// `tools` modules offer them. They return JSON in the API's field names (enums by name, bytes as
// `Json::binary`), which `client.chat().create` turns into the request; no protobuf type appears.
//
//   using namespace zintra_clients::xai;
//   Json messages = Json::array({chat::system("Be brief."),
//                                chat::user("Describe:", chat::image("https://x/cat.png"))});
//   Json tools = Json::array({chat::tool("get_weather", "Weather of a city", schema),
//                             tools::web_search(Kwargs{{"allowed_domains", {"example.com"}}})});
#include <concepts>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"

namespace zintra_clients::xai::chat {

using zintra_core::Json;
using zintra_core::types::Kwargs;

// A message of `role` ("ROLE_USER", ...) from content items: a text becomes {"text": s}; a
// content ({"text"}, {"image_url"}, {"file"}) is taken as it is; the "input_file" mapping
// {"type": "input_file", "file_id": id} becomes a file content of that id; a tool call
// {"id", "function": {"name", "arguments"}} goes to the message's "tool_calls". Anything else:
// TypeError.
Json message(std::string_view role, const std::vector<Json>& items);

template <class... Items>
Json user(const Items&... items) {
  return message("ROLE_USER", std::vector<Json>{Json(items)...});
}
template <class... Items>
Json assistant(const Items&... items) {
  return message("ROLE_ASSISTANT", std::vector<Json>{Json(items)...});
}
template <class... Items>
Json system(const Items&... items) {
  return message("ROLE_SYSTEM", std::vector<Json>{Json(items)...});
}

// A ROLE_TOOL message with the result text, answering `tool_call_id` when given.
Json tool_result(std::string result, std::optional<std::string> tool_call_id = std::nullopt);

// {"text": s}.
Json text(std::string s);
// An image by address or data URL; `detail` "auto", "low" or "high" (else ValueError).
Json image(std::string url, std::string_view detail = "auto");

// A file content: exactly one of `file_id`, `data` (bytes) and `url`; `filename` and `mime_type`
// go with data or an address.
struct FileArgs {
  std::optional<std::string> file_id;
  std::optional<std::string> data;
  std::optional<std::string> url;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
};
// ValueError "Exactly one of `file_id`, `data`, or `url` must be set." otherwise.
Json file(const FileArgs& args);
// A file already uploaded, by its id.
template <class Id>
  requires std::convertible_to<const Id&, std::string_view>
Json file(const Id& file_id) {
  return file(FileArgs{.file_id = std::string(std::string_view(file_id))});
}

// A function tool; `parameters` (a JSON schema) is sent as its JSON text.
Json tool(std::string name, std::string description, const Json& parameters);
// The tool choice that forces the named function.
Json required_tool(std::string name);
// The response format of a JSON schema: FORMAT_TYPE_JSON_SCHEMA with the schema as JSON text.
Json response_format(const Json& schema);

}  // namespace zintra_clients::xai::chat

namespace zintra_clients::xai::tools {

using zintra_core::Json;
using zintra_core::types::Kwargs;

// Server-side web search. Keywords: "excluded_domains", "allowed_domains",
// "enable_image_understanding", "user_location_country", "user_location_city",
// "user_location_region", "user_location_timezone". Another: TypeError.
Json web_search(const Kwargs& kwargs = {});
// Search of X. Keywords: "from_date", "to_date" (ISO-8601 text: a date, or a date and time with
// or without an offset, UTC when none), "allowed_x_handles", "excluded_x_handles",
// "enable_image_understanding", "enable_video_understanding". Another: TypeError.
Json x_search(const Kwargs& kwargs = {});
// Server-side code execution; takes no keyword.
Json code_execution(const Kwargs& kwargs = {});

}  // namespace zintra_clients::xai::tools
