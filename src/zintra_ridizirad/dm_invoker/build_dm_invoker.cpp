#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"

// The factories of the classes that are part of this build (defined in each provider's unit by
// ZINTRA_REGISTER_DM_INVOKER).
#define ZINTRA_DM_INVOKER_CLASS(Class) \
  std::shared_ptr<BaseDMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs);
namespace zintra_ridizirad::dm_invoker::registry {
#include "dm_invoker_classes.def"
}  // namespace zintra_ridizirad::dm_invoker::registry
#undef ZINTRA_DM_INVOKER_CLASS

namespace zintra_ridizirad::dm_invoker {

using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

// The table of the decision providers, in the order the invalid-provider message lists them.
constexpr std::array<std::pair<ModelProvider, std::string_view>, 5> PROVIDER_CLASSES = {{
    {ModelProvider::VODIZO, "VodIzoDMInvoker"},
    {ModelProvider::OPENAI, "OpenAIDMInvoker"},
    {ModelProvider::OPENROUTER, "OpenRouterDMInvoker"},
    {ModelProvider::PERPLEXITY, "PerplexityDMInvoker"},
    {ModelProvider::VOZADURU, "VozaDuruDMInvoker"},
}};

struct BuiltClass {
  std::string_view class_name;
  std::shared_ptr<BaseDMInvoker> (*factory)(const Kwargs&);
};

#define ZINTRA_DM_INVOKER_CLASS(Class) BuiltClass{#Class, &registry::make_##Class},
const std::vector<BuiltClass>& built_classes() {
  static const std::vector<BuiltClass> classes = {
#include "dm_invoker_classes.def"
  };
  return classes;
}
#undef ZINTRA_DM_INVOKER_CLASS

using InvokerClass = utils::InvokerClass<BaseDMInvoker>;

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
  return InvokerClass{std::move(class_name), [message = std::move(message)](const Kwargs&) -> std::shared_ptr<BaseDMInvoker> {
                        throw zintra_core::ImportError(message);
                      }};
}

InvokerClass table_class(ModelProvider provider, std::string_view class_name) {
  for (const auto& built : built_classes())
    if (built.class_name == class_name) return InvokerClass{std::string(class_name), built.factory};
  return unavailable_class(provider, std::string(class_name));
}

}  // namespace

utils::ProviderToInvokerMap<BaseDMInvoker> PROVIDER_TO_DM_INVOKER_MAP() {
  utils::ProviderToInvokerMap<BaseDMInvoker> map;
  map.reserve(PROVIDER_CLASSES.size());
  for (const auto& [provider, class_name] : PROVIDER_CLASSES) map.emplace_back(provider, table_class(provider, class_name));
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

ScopedDMInvokerClass::ScopedDMInvokerClass(ModelProvider provider, std::string class_name, DMInvokerFactory factory)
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

ScopedDMInvokerClass::~ScopedDMInvokerClass() {
  auto& seam = overrides();
  std::lock_guard lock(seam.mutex);
  for (auto it = seam.entries.begin(); it != seam.entries.end(); ++it)
    if (it->first == provider_) {
      seam.entries.erase(it);
      break;
    }
  if (previous_) seam.entries.emplace_back(provider_, InvokerClass{previous_->class_name, previous_->factory});
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(const schema::ModelId& model_id, const Json& credentials,
                                                const Kwargs& config) {
  return utils::build_invoker<BaseDMInvoker>(model_id, credentials, config, PROVIDER_TO_DM_INVOKER_MAP());
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(std::string_view model_id, const Json& credentials,
                                                const Kwargs& config) {
  return build_dm_invoker(schema::ModelId::from_string(model_id), credentials, config);
}

}  // namespace zintra_ridizirad::dm_invoker
