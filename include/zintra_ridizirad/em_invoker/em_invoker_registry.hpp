#pragma once
// How build_em_invoker reaches the provider invoker classes without including them.
//
// A provider registers its class with two small entries, both local to it:
// 1. in one of its own .cpp files, at namespace scope outside any namespace:
//        ZINTRA_REGISTER_EM_INVOKER(OpenAIEMInvoker)
//    which defines the class's factory (its from_kwargs) under a fixed name;
// 2. its line in the class list, internal_em_invoker_classes.def (beside this header):
//        ZINTRA_EM_INVOKER_CLASS(OPENAI, OpenAIEMInvoker)
//    from which EM_INVOKER_CLASS_NAMES gets the provider's row (its place in the list is its
//    place in the invalid-provider message) and the builder's unit its reference to the factory
//    (which links the provider in, also from a static library).
// A class of PROVIDER_TO_EM_INVOKER_MAP() with no factory (the test seam's empty one) is "not
// part of this build".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::em_invoker {

class BaseEMInvoker;

// Builds an invoker from constructor keywords (a class's from_kwargs).
using EMInvokerFactory = std::function<std::shared_ptr<BaseEMInvoker>(const zintra_core::Kwargs&)>;

// Test seam: while the instance lives, build_em_invoker builds `provider` with `factory` under
// `class_name` (in the builder's log line); an empty factory makes the class "not part of this
// build". A provider outside the table joins it at the end.
// Process-wide; instances nest, the latest winning, and each restores what it replaced.
class ScopedEMInvokerClass {
 public:
  ScopedEMInvokerClass(schema::ModelProvider provider, std::string class_name, EMInvokerFactory factory);
  ~ScopedEMInvokerClass();
  ScopedEMInvokerClass(const ScopedEMInvokerClass&) = delete;
  ScopedEMInvokerClass& operator=(const ScopedEMInvokerClass&) = delete;

 private:
  schema::ModelProvider provider_;
  struct Entry {
    std::string class_name;
    EMInvokerFactory factory;
  };
  std::optional<Entry> previous_;
};

}  // namespace zintra_ridizirad::em_invoker

// Defines the factory build_em_invoker calls for `Class` (a class of zintra_ridizirad::em_invoker
// with a static from_kwargs). Write it once, at namespace scope outside any namespace, in a .cpp
// of the provider that includes the class's header.
#define ZINTRA_REGISTER_EM_INVOKER(Class)                                                             \
  namespace zintra_ridizirad::em_invoker::registry {                                                  \
  std::shared_ptr<::zintra_ridizirad::em_invoker::BaseEMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs); \
  std::shared_ptr<::zintra_ridizirad::em_invoker::BaseEMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs) { \
    return ::zintra_ridizirad::em_invoker::Class::from_kwargs(kwargs);                                \
  }                                                                                                   \
  }
