/*
 * Builds a decision invoker from a model id by finding the factory of its provider's class. One
 * .def list is expanded under three macro definitions, giving the factory declarations, the
 * provider-to-class-name pairs and the class-name-to-factory entries, so a line added there feeds
 * all three. Both build functions end in utils::build_invoker with a map requested from the shared
 * table for that call, and a ScopedDMInvokerClass changes that table for as long as it lives.
 */
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"
#include "zintra_ridizirad/utils/invoker_class_table.hpp"

// The factories of the classes of the class list (defined in each provider's unit by
// ZINTRA_REGISTER_DM_INVOKER). Referring to them here is what links a provider's unit in, also
// from a static library.
#define ZINTRA_DM_INVOKER_CLASS(Provider, Class) \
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
#define ZINTRA_DM_INVOKER_CLASS(Provider, Class) {ModelProvider::Provider, #Class},
constexpr auto PROVIDER_CLASSES = std::to_array<std::pair<ModelProvider, std::string_view>>({
#include "dm_invoker_classes.def"
});
#undef ZINTRA_DM_INVOKER_CLASS

#define ZINTRA_DM_INVOKER_CLASS(Provider, Class) {#Class, &registry::make_##Class},
// Built on the first call, then shared: overrides and builds must work on the same object to see
// each other's entries.
utils::InvokerClassTable<BaseDMInvoker>& classes() {
  static utils::InvokerClassTable<BaseDMInvoker> table(std::vector<utils::InvokerClassTable<BaseDMInvoker>::Built>{
#include "dm_invoker_classes.def"
  });
  return table;
}
#undef ZINTRA_DM_INVOKER_CLASS

}  // namespace

utils::ProviderToInvokerMap<BaseDMInvoker> PROVIDER_TO_DM_INVOKER_MAP() {
  return classes().map(PROVIDER_CLASSES);
}

// Keeps what override_class returns so the destructor can put it back. If nothing came back,
// previous_ stays empty and restore receives an empty optional.
ScopedDMInvokerClass::ScopedDMInvokerClass(ModelProvider provider, std::string class_name, DMInvokerFactory factory)
    : provider_(provider) {
  auto previous = classes().override_class(provider, {std::move(class_name), std::move(factory)});
  if (previous) previous_ = Entry{std::move(previous->name), std::move(previous->construct)};
}

// Nested scopes must end in reverse order. If B was set over A and A ends first, B's destructor
// puts A's class back after A is gone.
ScopedDMInvokerClass::~ScopedDMInvokerClass() {
  std::optional<utils::InvokerClass<BaseDMInvoker>> previous;
  if (previous_) previous = utils::InvokerClass<BaseDMInvoker>{previous_->class_name, previous_->factory};
  classes().restore(provider_, std::move(previous));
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
