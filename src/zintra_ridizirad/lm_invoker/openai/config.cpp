// OpenAILMInvoker: the built-in request configuration ("tools", "text", "reasoning", "include")
// and the deprecated image-generation and data-store settings.
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/schema/tool.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
namespace oai = openai_schema;
using NativeKey = schema::native_tool::Key;

namespace {

// Turns the invoker's tools, response schema and thinking settings into the request arguments kept
// through set_builtin_config. build_config runs the steps in a fixed order: deprecated settings
// are folded into the native tool list, that list is validated, and then the tools are formatted
// and the other keys added. The result is a stored snapshot, so a change to the tools or data
// stores takes effect only once build_config runs again. set_data_stores does that itself and puts
// the former state back if the rebuild throws.
constexpr const char* DATA_STORE_PROVIDER_MESSAGE =
    "Data stores must have provider type `openai` for this model. Use an OpenAI data store and retry.";

// Native tool keyword → entry key of an MCP tool, in the order they are written.
struct McpKey {
  const char* source;
  const char* target;
};
// CONNECTOR_ID and ALLOWED_TOOLS keep their names, while AUTH is written as AUTHORIZATION and URL
// as SERVER_URL. Apart from the name and the extra parameters, these are the only keywords
// format_native_tool reads for an MCP tool, so a new option needs a row here or has to be passed
// as an extra parameter.
constexpr McpKey MCP_TOOL_KEY_MAP[] = {
    {oai::Key::CONNECTOR_ID, oai::Key::CONNECTOR_ID},
    {oai::Key::AUTH, oai::Key::AUTHORIZATION},
    {oai::Key::URL, oai::Key::SERVER_URL},
    {oai::Key::ALLOWED_TOOLS, oai::Key::ALLOWED_TOOLS},
};

// Every JSON keyword of a native tool over `entry`, in the keywords' order.
void merge_keywords(Json& entry, const Kwargs& kwargs) {
  // A keyword replaces an entry key of the same name, so anything the caller wrote before this
  // call is only a default.
  for (const auto& [key, value] : kwargs.values().items()) entry[key] = value;
}

// An absent mapping, or one that is not an object, is ignored without an error. Keys already in
// the entry are overwritten, so whether this runs before or after the fixed keys decides which
// side wins.
void merge_mapping(Json& entry, const std::optional<Json>& mapping) {
  if (!mapping || !mapping->is_object()) return;
  for (const auto& [key, value] : mapping->items()) entry[key] = value;
}

bool has_type(const std::vector<schema::NativeTool>& tools, schema::NativeToolType type) {
  for (const auto& tool : tools)
    if (tool.type == type) return true;
  return false;
}

// An unset value, an empty token, a null credentials pointer and an empty function all count as no
// authorization. The last line assumes that only McpAuthFunction is left: another alternative in
// the variant needs its own branch, or std::get throws.
bool truthy_auth(const schema::McpAuth& auth) {
  if (std::holds_alternative<std::monostate>(auth)) return false;
  if (const auto* token = std::get_if<std::string>(&auth)) return !token->empty();
  if (const auto* credentials = std::get_if<std::shared_ptr<schema::OAuthCredentials>>(&auth)) return *credentials != nullptr;
  return static_cast<bool>(std::get<schema::McpAuthFunction>(auth));
}

}  // namespace

// Works on a copy of the native tools and writes it back only if something was added. A tool of
// the same type that is already listed wins over the deprecated setting, so a second run logs the
// warning again but adds no duplicate.
void OpenAILMInvoker::handle_deprecated_features() {
  auto tools = native_tools();
  bool changed = false;
  if (image_generation_) {
    logger().warning(
        "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
        "`NativeTool.image_generation()` to the `tools` parameter instead.");
    if (!has_type(tools, schema::NativeToolType::IMAGE_GENERATION)) {
      tools.push_back(schema::NativeTool::image_generation());
      changed = true;
    }
  }
  if (!data_stores_.empty()) {
    logger().warning(
        "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
        "Please pass the `NativeTool.data_store()` to the `tools` parameter instead.");
    if (!has_type(tools, schema::NativeToolType::DATA_STORE)) {
      tools.push_back(schema::NativeTool::data_store(data_stores_));
      changed = true;
    }
  }
  if (changed) mutable_native_tools() = std::move(tools);
}

// Throws at the first store whose provider is not OpenAI. Stores given through the deprecated
// setting are covered too, because they have become a DATA_STORE tool by the time this runs.
void OpenAILMInvoker::validate_config() const {
  for (const auto& tool : native_tools()) {
    if (tool.type != schema::NativeToolType::DATA_STORE) continue;
    const auto* stores = tool.data_stores();
    if (!stores) continue;
    for (const auto& store : *stores)
      if (!(schema::ModelProvider::OPENAI == store.provider))
        throw exceptions::RidiziradValueError(DATA_STORE_PROVIDER_MESSAGE);
  }
}

void OpenAILMInvoker::build_config() {
  // Has to come first, since the tools it adds must still be validated and formatted below. If a
  // later step throws, the stored configuration is untouched, but the native tool list may already
  // have grown.
  handle_deprecated_features();
  validate_config();
  Kwargs config;
  ResponsesTools entries;
  // Function tools come before native ones, and their second member stays empty because they carry
  // no authorization to resolve.
  for (const auto& tool : tools()) entries.push_back({format_tool(tool), {}});
  for (const auto& tool : native_tools()) entries.push_back(format_native_tool(tool));
  // With no tools at all the key is left out rather than sent as an empty list.
  if (!entries.empty()) config.set_handle(oai::Key::TOOLS, std::move(entries));
  const auto& response_schema = this->response_schema();
  // A model class counts as a schema as it stands, while a raw JSON schema must also pass
  // truthy(), so one that fails it adds no TEXT key.
  const bool schema_set =
      response_schema && (std::holds_alternative<schema::ModelClass>(*response_schema) ||
                          zintra_core::pyfmt::truthy(std::get<Json>(*response_schema)));
  if (schema_set) config.set(oai::Key::TEXT, format_response_schema(*response_schema));
  if (thinking().enabled) {
    // The order sets the precedence: the detailed summary is a default that the thinking kwargs
    // may replace, and an explicit effort is written last so that it beats one in the kwargs.
    Json reasoning = {{oai::Key::SUMMARY, oai::InputType::DETAILED}};
    merge_mapping(reasoning, thinking().kwargs);
    if (thinking().effort) reasoning[oai::Key::EFFORT] = *thinking().effort;
    config.set(oai::Key::REASONING, std::move(reasoning));
  }
  // The Responses API leaves the outputs of code interpreter calls out of its answer unless they
  // are asked for here.
  if (has_native_tool(schema::NativeToolType::CODE_INTERPRETER))
    config.set(oai::Key::INCLUDE, Json::array({oai::InputType::CODE_INTERPRETER_CALL_OUTPUTS}));
  set_builtin_config(std::move(config));
}

Json OpenAILMInvoker::format_tool(const zintra_core::Tool& tool) const {
  return {{oai::Key::TYPE, oai::InputType::FUNCTION},
          {oai::Key::NAME, tool.name()},
          {oai::Key::DESCRIPTION, tool.description() ? Json(*tool.description()) : Json(nullptr)},
          {oai::Key::PARAMETERS, tool.input_schema()}};
}

// Returns the JSON entry together with an authorization that only the MCP cases can fill. How far
// a caller may override the fixed keys depends on the case: keywords and extra parameters are
// merged after them for the built-in tools, but before them for MCP.
ResponsesTool OpenAILMInvoker::format_native_tool(const schema::NativeTool& tool) const {
  const auto& kwargs = tool.kwargs;
  Json entry = Json::object();
  switch (tool.type) {
    case schema::NativeToolType::CODE_INTERPRETER:
      entry[oai::Key::TYPE] = oai::InputType::CODE_INTERPRETER;
      merge_keywords(entry, kwargs);
      // Checked after the merge, so the automatic container is used only when the keywords brought
      // none.
      if (!entry.contains(oai::Key::CONTAINER)) entry[oai::Key::CONTAINER] = {{oai::Key::TYPE, oai::InputType::AUTO}};
      return {std::move(entry), {}};
    case schema::NativeToolType::DATA_STORE: {
      entry[oai::Key::TYPE] = oai::InputType::FILE_SEARCH;
      Json ids = Json::array();
      if (const auto* stores = tool.data_stores())
        for (const auto& store : *stores) ids.push_back(store.id);
      entry[oai::Key::VECTOR_STORE_IDS] = std::move(ids);
      // Merged last, so an extra parameter can replace even the type or the store IDs set above.
      merge_mapping(entry, kwargs.find(NativeKey::EXTRA_PARAMS));
      return {std::move(entry), {}};
    }
    case schema::NativeToolType::IMAGE_GENERATION:
      entry[oai::Key::TYPE] = oai::InputType::IMAGE_GENERATION;
      merge_keywords(entry, kwargs);
      return {std::move(entry), {}};
    case schema::NativeToolType::MCP_CONNECTOR:
    case schema::NativeToolType::MCP_SERVER: {
      // Merged first, so the type and server label written next always win over extra parameters
      // of the same name.
      merge_mapping(entry, kwargs.find(NativeKey::EXTRA_PARAMS));
      entry[oai::Key::TYPE] = oai::InputType::MCP;
      entry[oai::Key::SERVER_LABEL] = kwargs.find(NativeKey::NAME).value_or(Json(nullptr));
      schema::McpAuth authorization;
      for (const auto& [source, target] : MCP_TOOL_KEY_MAP) {
        // A keyword held as an McpAuth handle is settled in this block and never reaches the plain
        // JSON lookup below. A non-empty token is written straight into the entry, whereas an
        // empty one is skipped and leaves whatever the extra parameters put under the target key.
        if (const auto* auth = kwargs.handle<schema::McpAuth>(source)) {
          if (!truthy_auth(*auth)) continue;
          if (const auto* token = std::get_if<std::string>(auth)) {
            entry[target] = *token;
          } else {
            // Resolved per request; the entry keeps its place in the key order.
            entry[target] = nullptr;
            // Credentials objects and functions have no JSON form, so they leave beside the entry,
            // whose null marks the place to fill.
            authorization = *auth;
          }
          continue;
        }
        auto value = kwargs.find(source);
        if (value && zintra_core::pyfmt::truthy(*value)) entry[target] = *value;
      }
      if (!entry.contains(oai::Key::REQUIRE_APPROVAL)) entry[oai::Key::REQUIRE_APPROVAL] = oai::InputType::NEVER;
      return {std::move(entry), std::move(authorization)};
    }
    case schema::NativeToolType::WEB_SEARCH:
      entry[oai::Key::TYPE] = oai::InputType::WEB_SEARCH;
      merge_keywords(entry, kwargs);
      return {std::move(entry), {}};
    default:
      // The class's supported types are checked when the tools are built.
      throw exceptions::RidiziradValueError("Unsupported native tool type: " + zintra_core::pyfmt::repr(std::string(zintra_core::enums::value(tool.type))) +
                                            ". Remove the native tool or use a model that supports it.");
  }
}

// Works on its own copy of the schema, so the caller's stays unchanged. The name comes from the
// title: "Answer" gives "Answer", while a missing, empty or non-string title gives
// "response_schema". The title is copied out before the schema is moved into the result.
Json OpenAILMInvoker::format_response_schema(const schema::ResponseSchema& response_schema) const {
  Json schema = std::holds_alternative<schema::ModelClass>(response_schema)
                    ? std::get<schema::ModelClass>(response_schema).model_json_schema()
                    : std::get<Json>(response_schema);
  if (auto defs = schema.find(oai::Key::DEFS); defs != schema.end() && defs->is_object())
    for (auto& [name, definition] : defs->items()) definition = handle_json_schema_optional_field(definition);
  schema = handle_json_schema_optional_field(std::move(schema));
  // The Responses API refuses a format without a name: an untitled schema gets a fixed one.
  Json name = "response_schema";
  if (schema.is_object())
    if (auto title = schema.find(oai::Key::TITLE);
        title != schema.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
      name = *title;
  return {{oai::Key::FORMAT,
           {{oai::Key::TYPE, oai::InputType::JSON_SCHEMA}, {oai::Key::NAME, std::move(name)}, {oai::Key::STRICT, true}, {oai::Key::SCHEMA, std::move(schema)}}}};
}

// Replaces every DATA_STORE tool, including those passed directly as native tools. The old ones
// must go first, because handle_deprecated_features adds a tool only when none of that type is
// listed. Going from store A to store B drops the tool for A and adds one for B; an empty list
// leaves no data store tool.
void OpenAILMInvoker::set_data_stores(std::vector<schema::AttachmentStore> data_stores) {
  auto previous_stores = data_stores_;
  auto previous_tools = native_tools();
  auto previous_config = builtin_config();
  try {
    data_stores_ = std::move(data_stores);
    std::vector<schema::NativeTool> kept;
    for (const auto& tool : previous_tools)
      if (tool.type != schema::NativeToolType::DATA_STORE) kept.push_back(tool);
    mutable_native_tools() = std::move(kept);
    build_config();
  } catch (...) {
    // The members have already changed when validation rejects a store, so all three are restored
    // together before the exception goes on to the caller.
    data_stores_ = std::move(previous_stores);
    mutable_native_tools() = std::move(previous_tools);
    set_builtin_config(std::move(previous_config));
    throw;
  }
}

}  // namespace zintra_ridizirad::lm_invoker
