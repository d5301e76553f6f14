#pragma once
// How build_lm_invoker reaches the provider invoker classes without including them.
//
// A provider registers its class with two small entries, both local to it:
// 1. in one of its own .cpp files, at namespace scope outside any namespace:
//        ZINTRA_REGISTER_LM_INVOKER(AnthropicLMInvoker)
//    which defines the class's factory (its from_kwargs) under a fixed name;
// 2. its line in the class list, internal_lm_invoker_classes.def (beside this header), one per
//    provider the class serves:
//        ZINTRA_LM_INVOKER_CLASS(ANTHROPIC, AnthropicLMInvoker)
//    from which PROVIDER_TO_LM_INVOKER_MAP gets the provider's row (its place in the list is its
//    place in the invalid-provider message) and the builder's unit its reference to the factory
//    (which links the provider in, also from a static library).
// A class of PROVIDER_TO_LM_INVOKER_MAP with no factory (the test seam's empty one) is "not part
// of this build".
//
// A class of a component library (XAILMInvoker, in the xAI component) is listed with its
// component instead, ZINTRA_LM_INVOKER_COMPONENT_CLASS(XAI, XAILMInvoker, xai): the builder must
// not pull the component into every program, so it refers to nothing of the class. Its component
// registers the factory when it is loaded (register_lm_invoker_class, from the component's
// anchor, zintra_core/utils/component.hpp); in a program that does not link the component,
// building the provider raises ImportError naming the component to link.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::lm_invoker {

class BaseLMInvoker;

// Builds an invoker from constructor keywords (a class's from_kwargs).
using LMInvokerFactory = std::function<std::shared_ptr<BaseLMInvoker>(const zintra_core::Kwargs&)>;

// Puts a component's class in build_lm_invoker's table (its name as PROVIDER_TO_LM_INVOKER_MAP
// gives it); called once, at the component's static initialisation.
void register_lm_invoker_class(std::string_view class_name,
                               std::shared_ptr<BaseLMInvoker> (*factory)(const zintra_core::Kwargs&));

// Test seam: while the instance lives, build_lm_invoker builds `provider` with `factory` under
// `class_name` (in the builder's log line); an empty factory makes the class "not part of this
// build". A provider outside the table joins it at the end.
// Process-wide; instances nest, the latest winning, and each restores what it replaced.
class ScopedLMInvokerClass {
 public:
  ScopedLMInvokerClass(schema::ModelProvider provider, std::string class_name, LMInvokerFactory factory);
  ~ScopedLMInvokerClass();
  ScopedLMInvokerClass(const ScopedLMInvokerClass&) = delete;
  ScopedLMInvokerClass& operator=(const ScopedLMInvokerClass&) = delete;

 private:
  schema::ModelProvider provider_;
  struct Entry {
    std::string class_name;
    LMInvokerFactory factory;
  };
  std::optional<Entry> previous_;
};

}  // namespace zintra_ridizirad::lm_invoker

// Defines the factory build_lm_invoker calls for `Class` (a class of zintra_ridizirad::lm_invoker
// with a static from_kwargs). Write it once, at namespace scope outside any namespace, in a .cpp
// of the provider that includes the class's header.
#define ZINTRA_REGISTER_LM_INVOKER(Class)                                                             \
  namespace zintra_ridizirad::lm_invoker::registry {                                                  \
  std::shared_ptr<::zintra_ridizirad::lm_invoker::BaseLMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs); \
  std::shared_ptr<::zintra_ridizirad::lm_invoker::BaseLMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs) { \
    return ::zintra_ridizirad::lm_invoker::Class::from_kwargs(kwargs);                                \
  }                                                                                                   \
  }
