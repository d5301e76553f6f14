#pragma once
// Loading LangChain-style chat-model and embeddings classes by their "package.Class" path.
//
// Python imports a class from its dotted path; here the classes that can be loaded are registered
// by their module path and class name, with a factory that builds an instance from keyword
// arguments. A package counts as installed when a class of it is registered.
//
//   register_langchain_class("langchain_openai.chat_models", "ChatOpenAI", [](const Kwargs& kw) { ... });
//   auto model = load_langchain_model("langchain_openai.chat_models.ChatOpenAI", "gpt-4o-mini", {});
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"

namespace zintra_ridizirad::utils {

// A loaded LangChain model (chat model or embeddings).
class LangChainModel {
 public:
  virtual ~LangChainModel() = default;
  // The model's fields by name.
  virtual zintra_core::Json model_dump() const = 0;
  // The dotted name of the module that defines the class ("langchain_openai.chat_models").
  virtual std::string module_name() const = 0;
  // The class's own name ("ChatOpenAI").
  virtual std::string class_name() const = 0;
};

// Builds an instance from keyword arguments; raises the class's own errors (a keyword it does not
// take: zintra_core::TypeError).
using LangChainFactory = std::function<std::shared_ptr<LangChainModel>(const zintra_core::Kwargs&)>;

// Makes `class_name` of `module_path` loadable (replacing an earlier registration of it).
void register_langchain_class(std::string module_path, std::string class_name, LangChainFactory factory);
// Removes a registration (tests).
void unregister_langchain_class(std::string_view module_path, std::string_view class_name);

// The dump keys that may hold a model's name.
inline const std::set<std::string> MODEL_NAME_KEYS = {"model", "model_name", "model_id"};

// A new instance of the class named by `model_class_path` ("<package>.<class>", split at its last
// "."), built with `model` = `model_name` followed by `model_kwargs`. RidiziradValueError for a
// path without "."; ImportError when no class of its package or module is registered;
// AttributeError when the module has no such class; TypeError when `model_kwargs` also holds
// "model"; the factory's own errors unchanged.
std::shared_ptr<LangChainModel> load_langchain_model(std::string_view model_class_path, std::string_view model_name,
                                                     const zintra_core::Kwargs& model_kwargs);

// {"name": the first truthy dump value under MODEL_NAME_KEYS, "path": top-level package "." class
// name}. RidiziradValueError when no key gives a value.
zintra_core::Json parse_model_data(const LangChainModel& model);

}  // namespace zintra_ridizirad::utils
