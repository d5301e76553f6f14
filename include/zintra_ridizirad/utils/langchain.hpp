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
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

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

// What the LangChain invokers take beside a model object: the class path, the model name and the
// model's keyword arguments.
struct LangChainModelSource {
  std::optional<std::string> model_class_path;
  std::optional<std::string> model_name;
  std::optional<zintra_core::Kwargs> model_kwargs;
};

// TypeError "<class_name>.__init__() argument '<key>' has the wrong type: <type>".
[[noreturn]] void raise_wrong_argument_type(std::string_view class_name, std::string_view key,
                                            const zintra_core::Json& value);

// The model source among an invoker's keywords: texts (or null) under model_class_path and
// model_name, a mapping or a Kwargs handle under model_kwargs; raise_wrong_argument_type otherwise.
LangChainModelSource read_langchain_model_source(const zintra_core::Kwargs& kwargs, std::string_view class_name);

// RidiziradValueError unless a model object, or a class path with a model name, is given.
void check_langchain_model_source(bool has_model, const std::optional<std::string>& model_class_path,
                                  const std::optional<std::string>& model_name);

// The keyword arguments a model is built from: a copy of the caller's (which keeps its own) with
// the invoker's per-attempt timeout and the retry count invokers propagate to their clients.
zintra_core::Kwargs langchain_model_kwargs(const std::optional<zintra_core::Kwargs>& given,
                                           std::optional<double> timeout);

// The invoker's model id: the langchain provider with the name and path of parse_model_data.
schema::ModelId langchain_model_id(const LangChainModel& model);

}  // namespace zintra_ridizirad::utils
