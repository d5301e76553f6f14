/*
 * Builds the configuration of a native tool as a type plus a bag of keyword arguments, and turns
 * it back into JSON or debug text. Plain settings go into the bag as JSON values, while data
 * stores and authentication go in as handles to C++ objects, which data_stores and auth fetch
 * again by key and exact type. The dump renders each handle by its type, and repr is built on that
 * dump, so both show a token in the same masked form.
 */
#include "zintra_ridizirad/schema/native_tool.hpp"

#include "record_support.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_ridizirad::exceptions::RidiziradValueError;
using Key = native_tool::Key;

namespace {

// The further keyword arguments nested under "extra_params" are plain settings.
Json extra_params(const Kwargs& extra) {
  // values() holds the JSON settings alone, so a difference in size means a handle was passed:
  // three arguments with one handle compare 3 with 2 and throw.
  if (extra.size() != extra.values().size())
    throw zintra_core::TypeError("extra_params of a native tool take JSON values only");
  return extra.values();
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// An empty string counts as absent, so skill refuses an empty identifier or type just like a
// missing one.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

Json auth_json(const McpAuth& auth) {
  return std::visit(
      [](const auto& a) -> Json {
        using T = std::decay_t<decltype(a)>;
        // The mask has a fixed length and so does not reveal that of the token. The last branch
        // takes whatever the others do not name: a new alternative of McpAuth would be shown as a
        // token function until it gets its own branch.
        if constexpr (std::is_same_v<T, std::monostate>)
          return nullptr;
        else if constexpr (std::is_same_v<T, std::string>)
          return "**********";  // a static token is a secret too
        else if constexpr (std::is_same_v<T, std::shared_ptr<OAuthCredentials>>)
          return a ? a->to_json() : Json(nullptr);
        else
          return "<token function>";
      },
      auth);
}

}  // namespace

NativeTool::NativeTool(const NativeTool& other) = default;
NativeTool::NativeTool(NativeTool&& other) noexcept = default;
NativeTool& NativeTool::operator=(const NativeTool& other) = default;
NativeTool& NativeTool::operator=(NativeTool&& other) noexcept = default;
NativeTool::~NativeTool() = default;

NativeTool::NativeTool(NativeToolType type_) : type(type_) {}
NativeTool::NativeTool(NativeToolType type_, Kwargs kwargs_) : type(type_), kwargs(std::move(kwargs_)) {}

// The arguments become the tool's settings directly, not nested under "extra_params" as in
// data_store, so handles are accepted here too.
NativeTool NativeTool::code_interpreter(Kwargs extra) { return NativeTool(NativeToolType::CODE_INTERPRETER, std::move(extra)); }

NativeTool NativeTool::data_store(std::vector<AttachmentStore> data_stores, Kwargs extra) {
  if (data_stores.empty())
    throw RidiziradValueError(
        "The `data_store` native tool must have at least one data store. Provide at least one data store and "
        "retry.");
  Kwargs settings;
  // The type stored here must stay the one that data_stores and to_json ask for, or the handle is
  // no longer found.
  settings.set_handle(Key::DATA_STORES, std::move(data_stores));
  settings.set(Key::EXTRA_PARAMS, extra_params(extra));
  return NativeTool(NativeToolType::DATA_STORE, std::move(settings));
}

NativeTool NativeTool::image_generation(Kwargs extra) { return NativeTool(NativeToolType::IMAGE_GENERATION, std::move(extra)); }

NativeTool NativeTool::mcp_server(std::string url, std::string name, std::optional<std::vector<std::string>> allowed_tools,
                                  Kwargs extra) {
  Kwargs settings;
  settings.set(Key::URL, std::move(url));
  settings.set(Key::NAME, std::move(name));
  // No list and an empty list stay distinct: the first is stored as null, the second as [].
  settings.set(Key::ALLOWED_TOOLS, allowed_tools ? Json(*allowed_tools) : Json(nullptr));
  settings.set(Key::EXTRA_PARAMS, extra_params(extra));
  return NativeTool(NativeToolType::MCP_SERVER, std::move(settings));
}

NativeTool NativeTool::mcp_connector(std::string connector_id, std::string name, McpAuth auth, Kwargs extra) {
  Kwargs settings;
  settings.set(Key::CONNECTOR_ID, std::move(connector_id));
  settings.set(Key::NAME, std::move(name));
  settings.set_handle(Key::AUTH, std::move(auth));
  settings.set(Key::EXTRA_PARAMS, extra_params(extra));
  return NativeTool(NativeToolType::MCP_CONNECTOR, std::move(settings));
}

// A given skill wins and the options are then ignored, their version included. Without one, both
// identifier and type are required, while a missing version is stored as null.
NativeTool NativeTool::skill(const std::optional<Skill>& skill, SkillOptions options, Kwargs extra) {
  std::string skill_id, skill_type;
  std::optional<std::string> version;
  if (skill) {
    skill_id = skill->id;
    skill_type = skill->skill_type;
    version = skill->version;
  } else if (present(options.skill_id) && present(options.type)) {
    skill_id = *options.skill_id;
    skill_type = *options.type;
    version = options.version;
  } else {
    throw RidiziradValueError(
        "Either a `skill` or both `skill_id` and `type_` must be provided for the `skill` native tool. Provide a "
        "skill or its identifier and type and retry.");
  }
  Kwargs settings;
  settings.set(Key::SKILL_ID, skill_id);
  settings.set(Key::TYPE, skill_type);
  settings.set(Key::VERSION, optional_text(version));
  settings.set(Key::EXTRA_PARAMS, extra_params(extra));
  return NativeTool(NativeToolType::SKILL, std::move(settings));
}

NativeTool NativeTool::web_search(Kwargs extra) { return NativeTool(NativeToolType::WEB_SEARCH, std::move(extra)); }

// The input is flat: {"type": T, "a": 1} gives type T and the settings {"a": 1}, and the bare text
// T gives T with no settings. This differs from to_json, which nests the settings under "kwargs".
NativeTool NativeTool::from_str_or_dict(const Json& data) {
  Json mapping;
  if (data.is_string())
    mapping = Json{{Key::TYPE, data}};
  else if (data.is_object())
    mapping = data;  // a copy: the caller's mapping is never changed
  else
    throw zintra_core::TypeError("A native tool must be given as a type name or a mapping");
  if (!mapping.contains(Key::TYPE))
    throw RidiziradValueError(std::string("Missing the ") + zintra_core::pyfmt::repr(std::string(Key::TYPE)) +
                              " key in the native tool configuration. Add the 'type' key and retry.");
  // Copied out before the erase, which destroys the element in the mapping.
  Json type_name = mapping[Key::TYPE];
  mapping.erase(Key::TYPE);
  if (!type_name.is_string())
    zintra_core::enums::raise_invalid_value(zintra_core::pyfmt::str(type_name), "NativeToolType");
  zintra_core::utils::validate_enum<NativeToolType>(std::string_view(type_name.get_ref<const std::string&>()));
  return NativeTool(zintra_core::enums::from_value<NativeToolType>(type_name.get<std::string>()),
                    Kwargs::from_json(mapping));
}

// Null when the tool holds no such handle. The pointer is borrowed and should not be kept beyond
// the tool's lifetime.
const std::vector<AttachmentStore>* NativeTool::data_stores() const {
  return kwargs.handle<std::vector<AttachmentStore>>(Key::DATA_STORES);
}

const McpAuth* NativeTool::auth() const { return kwargs.handle<McpAuth>(Key::AUTH); }

Json NativeTool::to_json() const {
  Json settings = Json::object();
  for (const auto& key : kwargs.keys()) {
    // Handles have no JSON value, so they fall through to the typed lookups, where the stored type
    // decides and not the key. A handle of another type appears as "<object>" until a branch is
    // added for it.
    if (auto value = kwargs.find(key)) {
      settings[key] = *value;
    } else if (const auto* stores = kwargs.handle<std::vector<AttachmentStore>>(key)) {
      Json list = Json::array();
      for (const auto& store : *stores) list.push_back(store.to_json());
      settings[key] = std::move(list);
    } else if (const auto* auth = kwargs.handle<McpAuth>(key)) {
      settings[key] = auth_json(*auth);
    } else {
      settings[key] = "<object>";
    }
  }
  return Json{{"type", type}, {"kwargs", settings}};
}

std::string NativeTool::repr() const {
  Json dumped = to_json();
  return detail::FieldTexts()
      .raw("type", zintra_core::enums::repr(type))
      .json("kwargs", dumped["kwargs"])
      .repr("NativeTool");
}

}  // namespace zintra_ridizirad::schema
