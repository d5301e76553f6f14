#pragma once
// The classes one invoker kind's builder may construct: the kind's table of (provider, class
// name), the factories of the classes that are part of this build (the light core's, listed in
// the builder's unit, and those a component library registers when it is loaded), and what the
// test seam (Scoped{LM,EM,DM}InvokerClass) put in place. Internal: one instance per kind, in that
// kind's builder unit.
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/utils/build_invoker.hpp"

namespace zintra_ridizirad::utils {

template <class Invoker>
class InvokerClassTable {
 public:
  // A class that is part of this build: its name and its keyword constructor.
  struct Built {
    std::string_view class_name;
    std::shared_ptr<Invoker> (*factory)(const zintra_core::Kwargs&);
  };

  // A class that lives in a component library (XAILMInvoker in "xai"): until the component
  // registers it, building its provider names the component to link.
  struct InComponent {
    std::string_view class_name;
    std::string_view component;
  };

  explicit InvokerClassTable(std::vector<Built> built, std::vector<InComponent> in_components = {})
      : built_(std::move(built)), in_components_(std::move(in_components)) {}

  // A component's class, registered at the component's static initialisation.
  void add(Built built) {
    std::lock_guard lock(mutex_);
    registered_.push_back(built);
  }

  // The provider table for `names` (pairs of provider and class name, in the order the
  // invalid-provider message lists them), with the test seam's classes in place; a provider the
  // seam adds joins at the end.
  template <class Names>
  ProviderToInvokerMap<Invoker> map(const Names& names) {
    ProviderToInvokerMap<Invoker> map;
    map.reserve(std::size(names));
    for (const auto& [provider, class_name] : names) map.emplace_back(provider, table_class(provider, class_name));
    std::lock_guard lock(mutex_);
    for (auto [provider, cls] : overrides_) {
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

  // Puts `cls` in place for `provider` (an empty constructor: "not part of this build") and
  // returns what it replaced.
  std::optional<InvokerClass<Invoker>> override_class(schema::ModelProvider provider, InvokerClass<Invoker> cls) {
    std::lock_guard lock(mutex_);
    std::optional<InvokerClass<Invoker>> previous;
    if (auto it = find(provider); it != overrides_.end()) {
      previous = std::move(it->second);
      overrides_.erase(it);
    }
    overrides_.emplace_back(provider, std::move(cls));
    return previous;
  }

  // Undoes override_class: drops the provider's class and puts back what it replaced.
  void restore(schema::ModelProvider provider, std::optional<InvokerClass<Invoker>> previous) {
    std::lock_guard lock(mutex_);
    if (auto it = find(provider); it != overrides_.end()) overrides_.erase(it);
    if (previous) overrides_.emplace_back(provider, std::move(*previous));
  }

 private:
  using Overrides = std::vector<std::pair<schema::ModelProvider, InvokerClass<Invoker>>>;

  typename Overrides::iterator find(schema::ModelProvider provider) {
    auto it = overrides_.begin();
    while (it != overrides_.end() && it->first != provider) ++it;
    return it;
  }

  InvokerClass<Invoker> table_class(schema::ModelProvider provider, std::string_view class_name) {
    for (const auto& built : built_)
      if (built.class_name == class_name) return InvokerClass<Invoker>{std::string(class_name), built.factory};
    {
      std::lock_guard lock(mutex_);
      for (const auto& built : registered_)
        if (built.class_name == class_name) return InvokerClass<Invoker>{std::string(class_name), built.factory};
    }
    for (const auto& entry : in_components_)
      if (entry.class_name == class_name) return unlinked_class(provider, std::string(class_name), entry.component);
    return unavailable_class(provider, std::string(class_name));
  }

  // A class of a component the program does not link: refused when it is built, naming the
  // component.
  static InvokerClass<Invoker> unlinked_class(schema::ModelProvider provider, std::string class_name,
                                              std::string_view component) {
    const std::string name(component);
    std::string message = class_name + " is in the " + zintra_core::pyfmt::repr(name) +
                          " component of zintra_ridizirad, which this program does not link, so " +
                          zintra_core::pyfmt::repr(zintra_core::enums::value(provider)) +
                          " models cannot be used. Link zintra_ridizirad::" + name +
                          " (find_package(zintra_ridizirad COMPONENTS " + name + ")) or pkg-config's zintra_ridizirad-" +
                          name + " and retry.";
    return InvokerClass<Invoker>{
        std::move(class_name),
        [message = std::move(message)](const zintra_core::Kwargs&) -> std::shared_ptr<Invoker> {
          throw zintra_core::ImportError(message);
        }};
  }

  // A class of the table that is not part of this build: refused when it is built, as a provider
  // whose optional package is missing.
  static InvokerClass<Invoker> unavailable_class(schema::ModelProvider provider, std::string class_name) {
    std::string message = class_name + " is not part of this build of zintra_ridizirad, so " +
                          zintra_core::pyfmt::repr(zintra_core::enums::value(provider)) +
                          " models cannot be used. Build the library with that provider's invoker and retry.";
    return InvokerClass<Invoker>{
        std::move(class_name),
        [message = std::move(message)](const zintra_core::Kwargs&) -> std::shared_ptr<Invoker> {
          throw zintra_core::ImportError(message);
        }};
  }

  const std::vector<Built> built_;
  const std::vector<InComponent> in_components_;
  std::mutex mutex_;
  std::vector<Built> registered_;
  Overrides overrides_;
};

}  // namespace zintra_ridizirad::utils
