/*
 * Turns tabular records into named model invokers. For each record the columns are checked, the
 * model id and credentials are filled from the environment, "obj:" references in the configuration
 * are replaced by registered objects, and the result is bound into keywords for the invoker
 * builder. Inline templates then give the invoker its prompt, while a prompt builder name is kept
 * for a later selection step. Expanded environment values join a process-wide list of known
 * secrets guarded by a mutex. The helpers in the detail namespace turn cells and objects into JSON
 * or keywords for the other catalogs as well.
 */
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "binding.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::catalog {

namespace {

using exceptions::RidiziradTypeError;
using exceptions::RidiziradValueError;
using zintra_core::Json;
using zintra_core::Kwargs;
namespace pyfmt = zintra_core::pyfmt;
using PolicyPtr = std::shared_ptr<const schema::content_policy::ContentPolicy>;

const zintra_core::Logger& logger() {
  // A function-local static is built on first use, and the language makes that initialisation
  // happen once even when threads race for it.
  static const zintra_core::Logger instance = zintra_core::LoggerManager().get_logger("LMInvokerCatalog");
  return instance;
}

// The substr call stops at the end of the text, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether a name may be shown in an error: a variable's name looks like one (upper-case words
// joined by "_", none longer than 16 characters: "OPENAI_API_KEY"), while anything else that names
// no set variable is most likely the secret itself, pasted where its name belongs ("gsk_...", a
// run of 40 letters and digits).
std::string shown_variable(const std::string& name) {
  if (name.empty()) return name;
  bool looks_like_name = name.size() <= 64 && !std::isdigit(static_cast<unsigned char>(name[0]));
  // Counts the characters since the last "_". OPENAI_API_KEY reaches 6, 3 and 3 and is shown,
  // while a run of 17 capitals passes the limit and is hidden.
  std::size_t word = 0;
  for (char c : name) {
    // Plain ASCII ranges keep the answer independent of the locale; a lower-case letter or a byte
    // of a multi-byte character is enough to hide the name.
    const bool upper_or_digit = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    looks_like_name = looks_like_name && (upper_or_digit || c == '_');
    word = c == '_' ? 0 : word + 1;
    looks_like_name = looks_like_name && word <= 16;
  }
  return looks_like_name ? name : "<credential value>";
}

// The value of a variable a catalog expands: a secret from the moment it is read, known (blanked out
// of every error, log record and span) for the rest of the process, as the environment keeps it too.
std::string expanded_variable(const std::string& name) {
  // Checked a moment ago, but the environment is the process's: another thread may have unset it.
  const char* raw = std::getenv(name.c_str());
  if (!raw)
    throw RidiziradValueError("Missing environment variable(s): " + shown_variable(name) +
                              ". Set them in the environment and retry.");
  // Copied at once, because the pointer from getenv may stop being valid when the environment
  // changes.
  std::string value = raw;
  static std::mutex mutex;
  static auto* known = new std::vector<zintra_core::SecretStr>();  // never destroyed, as the environment
  std::lock_guard lock(mutex);
  // Texts below the minimum length are left out, and so are those already listed, so building
  // catalogs repeatedly with the same variables does not make the list grow. The caller must hold
  // the lock, as the lambda reads and extends the shared list.
  auto remember = [&](const std::string& text) {
    if (text.size() >= zintra_core::text::MIN_BLANKED_SECRET_LENGTH &&
        std::none_of(known->begin(), known->end(), [&](const auto& s) { return s.get_secret_value() == text; }))
      known->emplace_back(text);
  };
  remember(value);
  // A model id made from the value is split at '/' and ':' and its parts may be quoted alone
  // ("'<provider>' is not a valid ModelProvider"): each part is known too.
  for (std::size_t from = 0; from < value.size();) {
    // With no separator left, the end of the value closes the last part. "acme/base:v2" yields the
    // parts "acme", "base" and "v2", each still subject to the minimum length; a value without
    // separators was remembered whole above and is skipped here.
    const std::size_t to = std::min(value.find_first_of("/:", from), value.size());
    if (from != 0 || to != value.size()) remember(value.substr(from, to - from));
    from = to + 1;
  }
  return value;
}

std::string record_name(const Record& data) {
  return record_rules::name_of(record_rules::extract_string_data(data, "name"));
}

// A model-id or credentials cell holding neither text nor a mapping (a CSV column of digits reads
// as numbers) names its column and record, never its value.
[[noreturn]] void raise_cell_type(const Record& data, std::string_view column, const Value& cell, bool mapping_too) {
  throw RidiziradTypeError("Column " + pyfmt::repr(std::string(column)) + " of record " + pyfmt::repr(record_name(data)) +
                           " must hold text" + (mapping_too ? " or a mapping" : "") + ", not " + type_name(cell) +
                           ". Write the cell as text and retry.");
}

// ---- Configuration sections -------------------------------------------------------------------

zintra_core::RetryConfig retry_config_of(const Mapping& section) {
  // Error translators have no JSON form, so they are set aside while the other fields go through
  // the JSON reader, and are attached to the finished config at the end.
  Mapping fields;
  std::vector<zintra_core::retry::ErrorTranslator> translators;
  for (const auto& entry : section) {
    if (entry.key != "error_translators") {
      fields.set(entry.key, entry.value);
      continue;
    }
    const std::string path = "retry_config.error_translators";
    if (!entry.value.is_list()) {
      fields.set(entry.key, entry.value);  // the record's own check refuses it
      continue;
    }
    for (std::size_t i = 0; i < entry.value.list().size(); ++i) {
      const Value& item = entry.value.list()[i];
      // An item that is no handle, or a handle of another type, both end as a null pointer and so
      // in the same error with the item's index.
      const auto* translator = item.is_handle() ? item.as_handle().get<zintra_core::retry::ErrorTranslator>() : nullptr;
      if (!translator)
        throw RidiziradTypeError("The error translator at 'config." + path + "[" + std::to_string(i) +
                                 "]' is not one. Register an error translator object and reference it with \"obj:\".");
      translators.push_back(*translator);
    }
  }
  // Has to come before the translators are assigned, since it creates the config they are stored
  // in.
  auto config = zintra_core::RetryConfig::from_json(detail::json_only(Value(fields), "retry_config"));
  config.error_translators = std::move(translators);
  return config;
}

schema::ClientConfigPtr client_config_of(const Mapping& section) {
  Kwargs kwargs;
  for (const auto& entry : section) {
    // An object is passed on as it is, even if it could be written as JSON; other entries must
    // convert, and an error then carries the path "client_config.<key>".
    if (entry.value.is_handle()) kwargs.set_handle(entry.key, *entry.value.as_handle().object);
    else kwargs.set(entry.key, detail::json_only(entry.value, "client_config." + entry.key));
  }
  return schema::ClientConfig::from_kwargs(kwargs);
}

// A handle may hold a tool in any of four types, tried in turn, and a null shared pointer is
// treated as no match. The function either returns a tool or throws, which is why bind_config
// dereferences the result without a check.
std::optional<schema::LMTool> tool_of(const Value& item, const std::string& path) {
  if (item.is_handle()) {
    const Handle& handle = item.as_handle();
    if (const auto* tool = handle.get<zintra_core::Tool>()) return schema::LMTool(*tool);
    if (const auto* shared = handle.get<std::shared_ptr<zintra_core::Tool>>(); shared && *shared)
      return schema::LMTool(**shared);
    if (const auto* native = handle.get<schema::NativeTool>()) return schema::LMTool(*native);
    if (const auto* any_tool = handle.get<schema::LMTool>()) return *any_tool;
    throw RidiziradTypeError("The object at 'config." + path + "' is not a tool. Reference a Tool object and retry.");
  }
  Json json = detail::json_only(item, path);
  // Text becomes a tool given by its string; any other JSON is handed over whole.
  if (json.is_string()) return schema::LMTool(json.get<std::string>());
  return schema::LMTool(json);
}

// Whether an entry of `section` is an object without a JSON form.
bool holds_whole_object(const Mapping& section) {
  // Looks at the direct entries only. An object nested deeper is left to json_only, which converts
  // it or raises with its path.
  return std::any_of(section.begin(), section.end(), [](const MappingEntry& entry) {
    return entry.value.is_handle() && !detail::json_form(entry.value.as_handle());
  });
}

// Default hyperparameters holding objects: an object with a JSON form as that JSON, any other
// object given as a whole entry as a handle (the invoker's keyword), JSON as JSON.
Kwargs hyperparameters_of(const Mapping& section) {
  Kwargs kwargs;
  for (const auto& entry : section) {
    if (entry.value.is_handle() && !detail::json_form(entry.value.as_handle()))
      kwargs.set_handle(entry.key, *entry.value.as_handle().object);
    else
      kwargs.set(entry.key, detail::json_only(entry.value, "default_hyperparameters." + entry.key));
  }
  return kwargs;
}

// The configuration as keywords: the converted sections and whole objects as handles, a "tools"
// list holding objects as the invoker's tool list, everything else as JSON.
Kwargs bind_config(const Mapping& config) {
  Kwargs kwargs;
  for (const auto& entry : config) {
    const std::string& key = entry.key;
    const Value& value = entry.value;
    // These sections are converted only when written as mappings. A registered object under the
    // same key skips this block and is passed on by the handle case below.
    if (value.is_mapping()) {
      const Mapping& section = value.mapping();
      if (key == "retry_config") {
        kwargs.set_handle(key, retry_config_of(section));
        continue;
      }
      if (key == "thinking") {
        kwargs.set_handle(key, schema::ThinkingConfig::from_json(detail::json_only(value, key)));
        continue;
      }
      if (key == "client_config") {
        kwargs.set_handle(key, client_config_of(section));
        continue;
      }
      if (key == "content_policy") {
        // The explicit pointer type makes the handle hold a pointer to a const policy instead of
        // the non-const one that make_shared returns.
        kwargs.set_handle(key, PolicyPtr(std::make_shared<schema::content_policy::ContentPolicy>(
                                   schema::content_policy::ContentPolicy::from_json(detail::json_only(value, key)))));
        continue;
      }
    }
    if (value.is_handle()) {
      kwargs.set_handle(key, *value.as_handle().object);
      continue;
    }
    // One object without a JSON form turns the whole section into a keyword set of its own, with
    // its plain entries beside it. Without such an object the section goes on to the last line and
    // stays JSON.
    if (key == "default_hyperparameters" && value.is_mapping() && holds_whole_object(value.mapping())) {
      kwargs.set_handle(key, hyperparameters_of(value.mapping()));
      continue;
    }
    // A single object anywhere in the list sends all items through tool_of, so text and JSON items
    // are converted along with it. A list of plain values stays JSON.
    if (key == "tools" && value.is_list() && value.holds_handle()) {
      std::vector<schema::LMTool> tools;
      for (std::size_t i = 0; i < value.list().size(); ++i)
        tools.push_back(*tool_of(value.list()[i], "tools[" + std::to_string(i) + "]"));
      kwargs.set_handle(key, std::move(tools));
      continue;
    }
    // Reached by whatever no case above took; an object without a JSON form inside the value
    // raises here, with a path that begins at this key.
    kwargs.set(key, detail::json_only(value, key));
  }
  return kwargs;
}

}  // namespace

// ---- Shared with the other catalogs -------------------------------------------------------------

namespace detail {

namespace {

// The JSON built from `value`, each object taken by its JSON form; RidiziradTypeError naming the
// path of the first object without one.
Json json_with_objects(const Value& value, const std::string& path) {
  // The path grows with each level, as in "tools[1].schema", so the error points at the exact
  // place of the object.
  if (value.is_handle()) {
    if (auto json = json_form(value.as_handle())) return *json;
    throw RidiziradTypeError("The object at " + pyfmt::repr(path) +
                             " cannot be used there: only JSON values are accepted at that place. Move the object or "
                             "its reference and retry.");
  }
  if (value.is_mapping()) {
    Json out = Json::object();
    for (const auto& entry : value.mapping()) out[entry.key] = json_with_objects(entry.value, path + "." + entry.key);
    return out;
  }
  if (value.is_list()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < value.list().size(); ++i)
      out.push_back(json_with_objects(value.list()[i], path + "[" + std::to_string(i) + "]"));
    return out;
  }
  // Handles, mappings and lists have returned or thrown above, so a plain scalar is left, and the
  // dereference relies on such a value having a JSON form.
  return *value.to_json();
}

}  // namespace

// Tries the supported types one after another and gives nothing for any other, which callers take
// as an object that must stay whole. A stored value, mapping or list can also give nothing, since
// its own conversion may fail.
std::optional<Json> json_form(const Handle& handle) {
  if (const auto* json = handle.get<Json>()) return *json;
  if (const auto* value = handle.get<Value>()) return value->to_json();
  if (const auto* mapping = handle.get<Mapping>()) return Value(*mapping).to_json();
  if (const auto* list = handle.get<List>()) return Value(*list).to_json();
  if (const auto* text = handle.get<std::string>()) return Json(*text);
  // A null character pointer becomes JSON null, as a string must not be built from it.
  if (const auto* text = handle.get<const char*>()) return *text ? Json(*text) : Json(nullptr);
  if (const auto* flag = handle.get<bool>()) return Json(*flag);
  if (const auto* number = handle.get<int>()) return Json(*number);
  if (const auto* number = handle.get<std::int64_t>()) return Json(*number);
  if (const auto* number = handle.get<std::uint64_t>()) return Json(*number);
  if (const auto* number = handle.get<double>()) return Json(*number);
  if (handle.get<std::nullptr_t>()) return Json(nullptr);
  return std::nullopt;
}

Json json_only(const Value& value, const std::string& path) {
  // The direct conversion covers values made of plain data. If it fails, the slower walk converts
  // the objects it can and names the first one it cannot.
  if (auto json = value.to_json()) return *json;
  return json_with_objects(value, path);
}

Kwargs prompt_builder_kwargs_of(const Value& value, const std::string& path) {
  // An empty mapping passes and yields no keywords; any other kind of value is refused here,
  // before a builder is created.
  if (!value.is_mapping())
    throw zintra_core::TypeError("PromptBuilder() argument after ** must be a mapping, not " + type_name(value));
  Kwargs kwargs;
  kwargs.set_function_name("PromptBuilder");
  for (const auto& entry : value.mapping()) {
    // Objects stay handles even when they have a JSON form, so the prompt builder receives the
    // registered object itself.
    if (entry.value.is_handle()) kwargs.set_handle(entry.key, *entry.value.as_handle().object);
    else kwargs.set(entry.key, json_only(entry.value, path + "." + entry.key));
  }
  return kwargs;
}

// Text is kept unchanged, and a cell that was read as a number still gives usable template text.
std::string template_text(const Value& cell) { return cell.is_text() ? cell.text() : str(cell); }

}  // namespace detail

// ---- Building -------------------------------------------------------------------------------------

LMInvokerCatalog LMInvokerCatalog::build_catalog(const std::vector<Record>& data_list, const ObjectRegistry* objects) {
  // Filled locally and returned after the last record, so an exception from any record leaves the
  // caller without a half-built catalog.
  LMInvokerCatalog catalog;
  for (const auto& data : data_list) {
    auto [name, invoker] = init_component(data, objects);
    // A later record with the same name replaces the earlier invoker.
    catalog.components_.insert_or_assign(name, std::move(invoker));
    Value prompt_builder_name = extract_string_data(data, "prompt_builder_name");
    if (truthy(prompt_builder_name))
      catalog.prompt_builder_names_.insert_or_assign(name, detail::template_text(prompt_builder_name));
  }
  return catalog;
}

std::pair<std::string, LMInvokerPtr> LMInvokerCatalog::init_component(const Record& data, const ObjectRegistry* objects) {
  // The columns are checked before any cell is read, and the steps after it run in a fixed order:
  // with several faults in one record, the first step to fail decides which error is reported.
  validate_columns(data, LM_INVOKER_REQUIRED_COLUMNS, LM_INVOKER_OPTIONAL_COLUMNS);
  std::string name = record_rules::name_of(extract_string_data(data, "name"));
  std::string model_id = load_model_id(data);
  Json credentials = load_credentials(data);
  Kwargs config = load_config(data, objects);
  LMInvokerPtr invoker = lm_invoker::build_lm_invoker(model_id, credentials, config);

  const std::string system_template = detail::template_text(extract_string_data(data, "system_template"));
  const std::string user_template = detail::template_text(extract_string_data(data, "user_template"));
  const Value prompt_builder_kwargs = extract_dict_data(data, "prompt_builder_kwargs");
  const Value prompt_builder_name = extract_string_data(data, "prompt_builder_name");
  // Any one of the three inputs counts as an inline prompt, so keywords alone, without a template,
  // are enough.
  const bool inline_prompt = !system_template.empty() || !user_template.empty() || truthy(prompt_builder_kwargs);
  if (truthy(prompt_builder_name) && inline_prompt)
    throw RidiziradValueError("Invoker record " + pyfmt::repr(name) +
                              " cannot combine prompt_builder_name with inline prompt input. Use only one of them and "
                              "retry.");
  // Without inline input no prompt is built here, which leaves room for apply_prompt_selection to
  // attach a builder by name.
  if (inline_prompt)
    invoker->prompt().build({.system_template = system_template,
                             .user_template = user_template,
                             .prompt_builder_kwargs =
                                 detail::prompt_builder_kwargs_of(prompt_builder_kwargs, "prompt_builder_kwargs")});
  return {std::move(name), std::move(invoker)};
}

// ---- Model ids and credentials --------------------------------------------------------------------

std::string LMInvokerCatalog::load_model_id(const Record& data) {
  Value cell = extract_string_data(data, "model_id");
  if (!cell.is_text()) raise_cell_type(data, "model_id", cell, false);
  std::string model_id = cell.text();
  // Static, so the pattern is compiled once and not for each record.
  static const utils::Regex pattern(MODEL_ID_ENV_VAR_REGEX_PATTERN);
  // Checked and replaced in order of first appearance.
  std::vector<std::string> names;
  for (const auto& match : pattern.finditer(model_id)) {
    std::string name = match.group_or_empty(1);
    // "${A}/${B}:${A}" lists A and then B, once each, although A occurs twice.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // Checks all names before the first replacement, so one error lists every missing variable.
  validate_env_vars(names);
  for (const auto& name : names) {
    const std::string placeholder = "${" + name + "}";
    const std::string value = expanded_variable(name);
    std::string replaced;
    // The result is collected in a second string and the search moves past each placeholder, so a
    // value that contains its own placeholder is not expanded again and cannot loop. With A set to
    // "x", "${A}/m-${A}" becomes "x/m-x".
    std::size_t from = 0;
    for (std::size_t at; (at = model_id.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
      replaced.append(model_id, from, at - from).append(value);
    replaced.append(model_id, from, std::string::npos);
    model_id = std::move(replaced);
  }
  return model_id;
}

Json LMInvokerCatalog::load_credentials(const Record& data) {
  // A mapping is taken from the raw cell first, because the text extraction below is meant for
  // cells holding text.
  if (const Value* raw = data.find("credentials"); raw && raw->is_mapping()) return resolve_credentials_dict(raw->mapping());
  Value cell = extract_string_data(data, "credentials");
  if (!cell.is_text()) raise_cell_type(data, "credentials", cell, true);
  const std::string& text = cell.text();
  // An empty cell means no credentials and is passed on as JSON null, without a lookup or a
  // warning.
  if (text.empty()) return nullptr;
  Json parsed;
  try {
    // Text that does not look like JSON, or fails to parse as JSON below, is taken as one
    // credential and resolved by its prefix.
    if (!detail::may_be_json(text)) return resolve_credential_value(text);
    parsed = zintra_core::text::json_loads(text);
  } catch (const zintra_core::text::JSONDecodeError&) {
    return resolve_credential_value(text);
  }
  // Text that parses but is no object, such as a list, is refused instead of being looked up as a
  // variable name.
  if (!parsed.is_object())
    throw RidiziradValueError("Invalid credentials format. Provide credentials as a string or a dictionary and retry.");
  return resolve_credentials_dict(Value::from_json(parsed).mapping());
}

Json LMInvokerCatalog::resolve_credentials_dict(const Mapping& credentials) {
  Json out = Json::object();
  for (const auto& entry : credentials) {
    // The error names the key and the type of the entry but leaves its value out.
    if (!entry.value.is_text())
      throw RidiziradTypeError("The credential " + pyfmt::repr(entry.key) + " must be text, not " +
                               type_name(entry.value) + ". Write it as text and retry.");
    out[entry.key] = resolve_credential_value(entry.value.text());
  }
  return out;
}

std::string LMInvokerCatalog::resolve_credential_value(const std::string& raw_value) {
  // The rest after the four-character prefix is the credential itself, with no environment lookup.
  if (starts_with(raw_value, KeywordPrefix::RAW)) return raw_value.substr(4);
  std::string value = raw_value;
  if (!starts_with(value, KeywordPrefix::ENV)) {
    logger().warning("Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required.");
    // A value without a prefix is still accepted, as the name of a variable: "MY_KEY" is handled
    // just like "env:MY_KEY".
    value = KeywordPrefix::ENV + value;
  }
  // Relies on the prefix being four characters long, so "env:MY_KEY" leaves "MY_KEY".
  std::string name = value.substr(4);
  // The check gives an empty or malformed name its proper error before expanded_variable passes
  // the name to getenv.
  validate_env_vars({name});
  return expanded_variable(name);
}

void LMInvokerCatalog::validate_env_vars(const std::vector<std::string>& env_var_keys) {
  // Missing names are gathered over the whole loop and raised together. A variable set to empty
  // text counts as present, because getenv then returns a pointer, while an empty name counts as
  // missing. Looking for NUL matters since getenv would stop there and test a shorter name.
  std::string missing;
  bool any = false;
  for (const auto& name : env_var_keys) {
    // A name holding "=" or a NUL can never be set.
    if (name.find('\0') == std::string::npos && name.find('=') == std::string::npos && !name.empty() &&
        std::getenv(name.c_str()))
      continue;
    missing += (any ? ", " : "") + shown_variable(name);
    any = true;
  }
  if (any)
    throw RidiziradValueError("Missing environment variable(s): " + missing + ". Set them in the environment and retry.");
}

// ---- Configuration --------------------------------------------------------------------------------

Kwargs LMInvokerCatalog::load_config(const Record& data, const ObjectRegistry* objects) {
  Value cell = extract_dict_data(data, "config");
  if (!cell.is_mapping())
    throw RidiziradValueError("Invalid config format. Provide config as a JSON object or a dictionary and retry.");
  // References are replaced before binding, because bind_config chooses its cases by whether a
  // value is an object.
  Value resolved = resolve_object_references(cell, objects);
  return bind_config(resolved.mapping());
}

Value LMInvokerCatalog::resolve_object_references(const Value& value, const ObjectRegistry* objects) {
  // Collected across the entire tree, so a single error reports every unresolved reference. A key
  // used twice is listed twice.
  std::vector<std::string> missing_keys;
  Value resolved = resolve_object_references_recursive(value, objects, missing_keys);
  if (!missing_keys.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing_keys.size(); ++i) names += (i ? ", " : "") + missing_keys[i];
    throw RidiziradValueError("Missing object reference(s): " + names +
                              ". Define the missing objects in the catalog and retry.");
  }
  return resolved;
}

Value LMInvokerCatalog::resolve_object_references_recursive(const Value& value, const ObjectRegistry* objects,
                                                            std::vector<std::string>& missing_keys) {
  // Applies to text at any depth in mapping values and list items; mapping keys are not examined.
  // The input stays untouched, as mappings and lists are rebuilt on the way back.
  if (value.is_text() && starts_with(value.text(), KeywordPrefix::OBJECT)) {
    std::string key = value.text().substr(4);
    // Without a registry each reference counts as missing.
    if (!key.empty() && objects)
      if (const Value* found = objects->find(key)) return *found;  // inserted as it is, not traversed
    missing_keys.push_back(key.empty() ? "<empty>" : key);
    // Returned only so that the walk can go on; resolve_object_references throws before this text
    // could reach a configuration.
    return value;
  }
  if (value.is_mapping()) {
    Mapping out;
    for (const auto& entry : value.mapping())
      out.set(entry.key, resolve_object_references_recursive(entry.value, objects, missing_keys));
    return Value(std::move(out));
  }
  if (value.is_list()) {
    List out;
    out.reserve(value.list().size());
    for (const auto& item : value.list()) out.push_back(resolve_object_references_recursive(item, objects, missing_keys));
    return Value(std::move(out));
  }
  return value;
}

}  // namespace zintra_ridizirad::catalog
