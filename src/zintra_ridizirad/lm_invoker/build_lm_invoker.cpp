#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/utils/build_invoker.hpp"

// The factories of the classes that are part of this build (defined in each provider's unit by
// ZINTRA_REGISTER_LM_INVOKER).
#define ZINTRA_LM_INVOKER_CLASS(Class) \
  std::shared_ptr<BaseLMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs);
namespace zintra_ridizirad::lm_invoker::registry {
#include "lm_invoker_classes.def"
}  // namespace zintra_ridizirad::lm_invoker::registry
#undef ZINTRA_LM_INVOKER_CLASS

namespace zintra_ridizirad::lm_invoker {

using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

struct BuiltClass {
  std::string_view class_name;
  std::shared_ptr<BaseLMInvoker> (*factory)(const Kwargs&);
};

#define ZINTRA_LM_INVOKER_CLASS(Class) BuiltClass{#Class, &registry::make_##Class},
const std::vector<BuiltClass>& built_classes() {
  static const std::vector<BuiltClass> classes = {
#include "lm_invoker_classes.def"
  };
  return classes;
}
#undef ZINTRA_LM_INVOKER_CLASS

using InvokerClass = utils::InvokerClass<BaseLMInvoker>;

// The classes the test seam put in place, by provider.
struct Overrides {
  std::mutex mutex;
  std::vector<std::pair<ModelProvider, InvokerClass>> entries;
};
Overrides& overrides() {
  static Overrides instance;
  return instance;
}

// A class of the table that is not part of this build: refused when it is built, as a provider
// whose optional package is missing.
InvokerClass unavailable_class(ModelProvider provider, std::string class_name) {
  std::string message = class_name + " is not part of this build of zintra_ridizirad, so " +
                        zintra_core::pyfmt::repr(zintra_core::enums::value(provider)) +
                        " models cannot be used. Build the library with that provider's invoker and retry.";
  return InvokerClass{std::move(class_name), [message = std::move(message)](const Kwargs&) -> std::shared_ptr<BaseLMInvoker> {
                        throw zintra_core::ImportError(message);
                      }};
}

InvokerClass table_class(ModelProvider provider, std::string_view class_name) {
  for (const auto& built : built_classes())
    if (built.class_name == class_name) return InvokerClass{std::string(class_name), built.factory};
  return unavailable_class(provider, std::string(class_name));
}

utils::ProviderToInvokerMap<BaseLMInvoker> provider_to_invoker_map() {
  utils::ProviderToInvokerMap<BaseLMInvoker> map;
  map.reserve(PROVIDER_TO_LM_INVOKER_MAP.size());
  for (const auto& [provider, class_name] : PROVIDER_TO_LM_INVOKER_MAP)
    map.emplace_back(provider, table_class(provider, class_name));
  auto& seam = overrides();
  std::lock_guard lock(seam.mutex);
  for (auto [provider, cls] : seam.entries) {
    if (!cls.construct) cls = unavailable_class(provider, cls.name);
    bool replaced = false;
    for (auto& [member, entry] : map)
      if (member == provider) {
        entry = cls;
        replaced = true;
      }
    if (!replaced) map.emplace_back(provider, cls);
  }
  return map;
}

bool is_falsy(const Json& credentials) {
  return credentials.is_null() || (credentials.is_string() && credentials.get_ref<const std::string&>().empty()) ||
         (credentials.is_object() && credentials.empty());
}

}  // namespace

ScopedLMInvokerClass::ScopedLMInvokerClass(ModelProvider provider, std::string class_name, LMInvokerFactory factory)
    : provider_(provider) {
  auto& seam = overrides();
  std::lock_guard lock(seam.mutex);
  for (auto it = seam.entries.begin(); it != seam.entries.end(); ++it)
    if (it->first == provider) {
      previous_ = Entry{it->second.name, it->second.construct};
      seam.entries.erase(it);
      break;
    }
  seam.entries.emplace_back(provider, InvokerClass{std::move(class_name), std::move(factory)});
}

ScopedLMInvokerClass::~ScopedLMInvokerClass() {
  auto& seam = overrides();
  std::lock_guard lock(seam.mutex);
  for (auto it = seam.entries.begin(); it != seam.entries.end(); ++it)
    if (it->first == provider_) {
      seam.entries.erase(it);
      break;
    }
  if (previous_) seam.entries.emplace_back(provider_, InvokerClass{previous_->class_name, previous_->factory});
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const schema::ModelId& model_id, const Json& credentials,
                                                const Kwargs& config) {
  const CompatibleProvider* compatible = find_compatible_provider(model_id.provider);
  if (!compatible) return utils::build_invoker<BaseLMInvoker>(model_id, credentials, config, provider_to_invoker_map());

  // The caller's configuration with the provider's endpoint; the caller's mapping stays as it was.
  Kwargs with_base_url = config;
  with_base_url.update(utils::Key::BASE_URL, std::string(compatible->base_url));
  Json key = credentials;
  const std::string env_name(compatible->api_key_env);
  if (key.is_null())
    if (const char* value = std::getenv(env_name.c_str())) key = std::string(value);
  if (is_falsy(key))
    throw exceptions::RidiziradValueError("The credentials are missing. Provide credentials or set the " +
                                          zintra_core::pyfmt::repr(env_name) + " environment variable and retry.");
  return utils::build_invoker<BaseLMInvoker>(model_id, key, with_base_url, provider_to_invoker_map());
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id, const Json& credentials,
                                                const Kwargs& config) {
  return build_lm_invoker(schema::ModelId::from_string(model_id), credentials, config);
}

}  // namespace zintra_ridizirad::lm_invoker
