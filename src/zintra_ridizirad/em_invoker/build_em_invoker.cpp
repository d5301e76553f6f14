/*
 * Builds an embedding invoker from a model id, credentials and config through one process-wide
 * table of factories. The text overload parses its id and joins the other, which hands
 * utils::build_invoker a provider map asked of the table on each call, not a kept one.
 * ScopedEMInvokerClass works on the same table: it replaces one provider's entry while it lives
 * and puts the displaced one back when it ends.
 */
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"

#include <optional>
#include <string>
#include <vector>

#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
#include "zintra_ridizirad/utils/invoker_class_table.hpp"

// The factories of the classes of the class list (defined in each provider's unit by
// ZINTRA_REGISTER_EM_INVOKER). Referring to them here is what links a provider's unit in, also
// from a static library.
#define ZINTRA_EM_INVOKER_CLASS(Provider, Class) \
  std::shared_ptr<BaseEMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs);
namespace zintra_ridizirad::em_invoker::registry {
#include "zintra_ridizirad/em_invoker/internal_em_invoker_classes.def"
}  // namespace zintra_ridizirad::em_invoker::registry
#undef ZINTRA_EM_INVOKER_CLASS

namespace zintra_ridizirad::em_invoker {

using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

// The second expansion of the class list: the first declared the factories, this one turns each
// entry into a table row, so Class = CohereEMInvoker gives {"CohereEMInvoker",
// &registry::make_CohereEMInvoker}.
#define ZINTRA_EM_INVOKER_CLASS(Provider, Class) {#Class, &registry::make_##Class},
utils::InvokerClassTable<BaseEMInvoker>& classes() {
  // A function-local static is built on first use, so static initializers in other units can reach
  // it too.
  static utils::InvokerClassTable<BaseEMInvoker> table(std::vector<utils::InvokerClassTable<BaseEMInvoker>::Built>{
#include "zintra_ridizirad/em_invoker/internal_em_invoker_classes.def"
  });
  return table;
}
#undef ZINTRA_EM_INVOKER_CLASS

}  // namespace

utils::ProviderToInvokerMap<BaseEMInvoker> PROVIDER_TO_EM_INVOKER_MAP() {
  return classes().map(EM_INVOKER_CLASS_NAMES);
}

// Overrides of one provider must end in reverse order. If A starts, then B, and A ends first, B's
// end puts A's factory back.
ScopedEMInvokerClass::ScopedEMInvokerClass(ModelProvider provider, std::string class_name, EMInvokerFactory factory)
    : provider_(provider) {
  auto previous = classes().override_class(provider, {std::move(class_name), std::move(factory)});
  if (previous) previous_ = Entry{std::move(previous->name), std::move(previous->construct)};
}

ScopedEMInvokerClass::~ScopedEMInvokerClass() {
  std::optional<utils::InvokerClass<BaseEMInvoker>> previous;
  // Stays empty if nothing was displaced, and restore() is told so.
  if (previous_) previous = utils::InvokerClass<BaseEMInvoker>{previous_->class_name, previous_->factory};
  classes().restore(provider_, std::move(previous));
}

std::shared_ptr<BaseEMInvoker> build_em_invoker(const schema::ModelId& model_id, const Json& credentials,
                                                const Kwargs& config) {
  return utils::build_invoker<BaseEMInvoker>(model_id, credentials, config, PROVIDER_TO_EM_INVOKER_MAP());
}

std::shared_ptr<BaseEMInvoker> build_em_invoker(std::string_view model_id, const Json& credentials,
                                                const Kwargs& config) {
  return build_em_invoker(schema::ModelId::from_string(model_id), credentials, config);
}

}  // namespace zintra_ridizirad::em_invoker
