/*
 * Creates chat model objects from a dotted class path through a process-wide registry of
 * factories, and derives an identifying name and path from an existing model. A class has to be
 * registered before it can be loaded; a lookup that fails throws errors in the style of Python's
 * import and attribute errors. The other functions read and check the arguments that say where a
 * model comes from, and prepare the keyword arguments for building it.
 */
#include "zintra_ridizirad/utils/langchain.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {

namespace {

struct Registry {
  // Guards classes; the functions that touch the map hold it while they do.
  std::mutex mutex;
  // (module path, class name) -> factory
  std::map<std::pair<std::string, std::string>, LangChainFactory, std::less<>> classes;
};

Registry& registry() {
  // Created on first use, so registering from another file's static initialiser works whatever the
  // initialisation order.
  static Registry instance;
  return instance;
}

std::string top_level(std::string_view module_path) {
  // "pkg.chat.models" gives "pkg"; without a dot find returns npos and the whole path is kept.
  return std::string(module_path.substr(0, module_path.find('.')));
}

// Follows Python's truth test: null, false, zero and empty strings or containers are false. NaN is
// true, since it differs from 0.0.
bool truthy(const zintra_core::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  if (value.is_binary()) return !value.get_binary().empty();
  return true;
}

}  // namespace

void register_langchain_class(std::string module_path, std::string class_name, LangChainFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Registering the same pair again replaces the earlier factory.
  r.classes[{std::move(module_path), std::move(class_name)}] = std::move(factory);
}

void unregister_langchain_class(std::string_view module_path, std::string_view class_name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.classes.erase({std::string(module_path), std::string(class_name)});
}

std::shared_ptr<LangChainModel> load_langchain_model(std::string_view model_class_path, std::string_view model_name,
                                                     const zintra_core::Kwargs& model_kwargs) {
  // Splits at the last dot: "pkg.chat.Model" becomes module "pkg.chat" and class "Model".
  const auto dot = model_class_path.rfind('.');
  if (dot == std::string_view::npos)
    throw exceptions::RidiziradValueError("Invalid format: " + zintra_core::pyfmt::repr(model_class_path) +
                                          ". Expected '<package>.<class>'. Use the format '<package>.<class>' and retry.");
  const std::string module_path(model_class_path.substr(0, dot));
  const std::string class_name(model_class_path.substr(dot + 1));
  zintra_core::utils::check_optional_packages(module_path);

  // Copied out under the lock and called after it is released, so a factory may use the registry
  // itself without deadlocking, and unregistering the class meanwhile does not affect this call.
  LangChainFactory factory;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const std::string package = top_level(module_path);
    bool package_known = false;
    bool module_known = false;
    for (const auto& [key, f] : r.classes) {
      if (top_level(key.first) == package) package_known = true;
      // A parent of a registered module counts as known: with "pkg.chat.models" registered,
      // "pkg.chat" leads to the missing-attribute error and not the import error. The added dot
      // keeps "pkg.ch" from matching.
      if (key.first == module_path || key.first.starts_with(module_path + ".")) module_known = true;
    }
    // The message names the top-level package if nothing is registered under it, and the full
    // module path otherwise.
    if (!package_known || !module_known)
      throw zintra_core::ImportError("No module named " + zintra_core::pyfmt::repr(package_known ? module_path : package));
    auto it = r.classes.find(std::pair{module_path, class_name});
    if (it == r.classes.end())
      throw zintra_core::AttributeError("module " + zintra_core::pyfmt::repr(module_path) + " has no attribute " +
                                        zintra_core::pyfmt::repr(class_name));
    factory = it->second;
  }
  zintra_core::Kwargs kwargs{{"model", std::string(model_name)}};
  kwargs.set_function_name(class_name);
  for (const auto& [key, value] : model_kwargs.values().items()) kwargs.set(key, value);
  // A "model" given as a non-JSON handle is the same duplicate keyword.
  if (model_kwargs.contains("model") && !model_kwargs.values().contains("model")) kwargs.set("model", nullptr);
  auto merged = kwargs.merged(model_kwargs);
  merged.set_function_name(class_name);
  return factory(merged);
}

zintra_core::Json parse_model_data(const LangChainModel& model) {
  const zintra_core::Json dump = model.model_dump();
  zintra_core::Json name;
  // The order of the keys is their priority. An empty or null value under an earlier key is passed
  // over in favour of a later one.
  for (const auto& key : MODEL_NAME_KEYS) {
    auto it = dump.find(key);
    if (it != dump.end() && truthy(*it)) {
      name = *it;
      break;
    }
  }
  if (name.is_null())
    throw exceptions::RidiziradValueError("The model name is not found in the model data. Use a model name that exists and retry.");
  // Submodules are dropped from the path: class "Model" in "pkg.chat.base" gives "pkg.Model".
  return zintra_core::Json{{"name", name}, {"path", top_level(model.module_name()) + "." + model.class_name()}};
}

// Does not return, and read_langchain_model_source relies on that when it converts the value right
// after the check.
void raise_wrong_argument_type(std::string_view class_name, std::string_view key, const zintra_core::Json& value) {
  throw zintra_core::TypeError(std::string(class_name) + ".__init__() argument '" + std::string(key) +
                               "' has the wrong type: " + std::string(value.type_name()));
}

LangChainModelSource read_langchain_model_source(const zintra_core::Kwargs& kwargs, std::string_view class_name) {
  // A missing argument and an explicit null both give nullopt; any other value that is not a
  // string is a type error.
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    auto value = kwargs.find(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) raise_wrong_argument_type(class_name, key, *value);
    return value->get<std::string>();
  };
  LangChainModelSource source{optional_text("model_class_path"), optional_text("model_name"), std::nullopt};
  // The arguments may arrive as a Kwargs handle or as a JSON object. The handle is tried first,
  // and null counts as not given.
  if (const auto* given = kwargs.handle<zintra_core::Kwargs>("model_kwargs")) {
    source.model_kwargs = *given;
  } else if (auto given = kwargs.find("model_kwargs"); given && !given->is_null()) {
    if (!given->is_object()) raise_wrong_argument_type(class_name, "model_kwargs", *given);
    source.model_kwargs = zintra_core::Kwargs::from_json(*given);
  }
  return source;
}

void check_langchain_model_source(bool has_model, const std::optional<std::string>& model_class_path,
                                  const std::optional<std::string>& model_name) {
  // An empty string counts as missing, and both parts are needed. If a model is given, the path
  // and name are not considered.
  const bool from_path = model_class_path && !model_class_path->empty() && model_name && !model_name->empty();
  if (!has_model && !from_path)
    throw exceptions::RidiziradValueError(
        "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.");
}

zintra_core::Kwargs langchain_model_kwargs(const std::optional<zintra_core::Kwargs>& given,
                                           std::optional<double> timeout) {
  zintra_core::Kwargs kwargs = given.value_or(zintra_core::Kwargs{});
  // Works on a copy, so the caller's arguments stay unchanged. A missing timeout is passed on as
  // an explicit null and not left out.
  kwargs.update("timeout", timeout ? zintra_core::Json(*timeout) : zintra_core::Json(nullptr));
  kwargs.update("max_retries", constants::INVOKER_PROPAGATED_MAX_RETRIES);
  return kwargs;
}

schema::ModelId langchain_model_id(const LangChainModel& model) {
  const zintra_core::Json data = parse_model_data(model);
  // Reading a const Json by key requires the key to exist; parse_model_data either returns both
  // "name" and "path" or throws.
  const zintra_core::Json& name = data["name"];
  // A name that is not a string is stored as its JSON text, so the number 42 becomes "42".
  return schema::ModelId{schema::ModelProvider::LANGCHAIN, name.is_string() ? name.get<std::string>() : name.dump(),
                         data["path"].get<std::string>()};
}

}  // namespace zintra_ridizirad::utils
