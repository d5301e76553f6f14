#pragma once
// How build_dm_invoker reaches the provider invoker classes without including them.
//
// A provider registers its class with two small entries, both local to it:
// 1. in one of its own .cpp files, at namespace scope outside any namespace:
//        ZINTRA_REGISTER_DM_INVOKER(PerplexityDMInvoker)
//    which defines the class's factory (its from_kwargs) under a fixed name;
// 2. its line in the class list, src/zintra_ridizirad/dm_invoker/dm_invoker_classes.def:
//        ZINTRA_DM_INVOKER_CLASS(PERPLEXITY, PerplexityDMInvoker)
//    from which the builder's unit gets the provider's row of PROVIDER_TO_DM_INVOKER_MAP (its
//    place in the list is its place in the invalid-provider message) and its reference to the
//    factory (which links the provider in, also from a static library).
// A class of PROVIDER_TO_DM_INVOKER_MAP with no factory (the test seam's empty one) is "not part
// of this build".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::dm_invoker {

class BaseDMInvoker;

// Builds an invoker from constructor keywords (a class's from_kwargs).
using DMInvokerFactory = std::function<std::shared_ptr<BaseDMInvoker>(const zintra_core::Kwargs&)>;

// Test seam: while the instance lives, build_dm_invoker builds `provider` with `factory` under
// `class_name` (in the builder's log line); an empty factory makes the class "not part of this
// build". A provider outside the table joins it at the end.
// Process-wide; instances nest, the latest winning, and each restores what it replaced.
class ScopedDMInvokerClass {
 public:
  ScopedDMInvokerClass(schema::ModelProvider provider, std::string class_name, DMInvokerFactory factory);
  ~ScopedDMInvokerClass();
  ScopedDMInvokerClass(const ScopedDMInvokerClass&) = delete;
  ScopedDMInvokerClass& operator=(const ScopedDMInvokerClass&) = delete;

 private:
  schema::ModelProvider provider_;
  struct Entry {
    std::string class_name;
    DMInvokerFactory factory;
  };
  std::optional<Entry> previous_;
};

}  // namespace zintra_ridizirad::dm_invoker

// Defines the factory build_dm_invoker calls for `Class` (a class of zintra_ridizirad::dm_invoker
// with a static from_kwargs). Write it once, at namespace scope outside any namespace, in a .cpp
// of the provider that includes the class's header.
#define ZINTRA_REGISTER_DM_INVOKER(Class)                                                             \
  namespace zintra_ridizirad::dm_invoker::registry {                                                  \
  std::shared_ptr<::zintra_ridizirad::dm_invoker::BaseDMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs); \
  std::shared_ptr<::zintra_ridizirad::dm_invoker::BaseDMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs) { \
    return ::zintra_ridizirad::dm_invoker::Class::from_kwargs(kwargs);                                \
  }                                                                                                   \
  }
