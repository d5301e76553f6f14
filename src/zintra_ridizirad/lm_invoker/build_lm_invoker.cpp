#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
#include "zintra_ridizirad/utils/invoker_class_table.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/utils/build_invoker.hpp"

// The factories of the light core's classes of the class list (defined in each provider's unit
// by ZINTRA_REGISTER_LM_INVOKER; a class serving several providers is declared once per line).
// Referring to them here is what links a provider's unit in, also from a static library; a
// component's class is not referred to, so that the builder does not pull the component in.
#define ZINTRA_LM_INVOKER_CLASS(Provider, Class) \
  std::shared_ptr<BaseLMInvoker> make_##Class(const ::zintra_core::Kwargs& kwargs);
#define ZINTRA_LM_INVOKER_COMPONENT_CLASS(Provider, Class, component)
namespace zintra_ridizirad::lm_invoker::registry {
#include "zintra_ridizirad/lm_invoker/internal_lm_invoker_classes.def"
}  // namespace zintra_ridizirad::lm_invoker::registry
#undef ZINTRA_LM_INVOKER_COMPONENT_CLASS
#undef ZINTRA_LM_INVOKER_CLASS

namespace zintra_ridizirad::lm_invoker {

using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

// The classes of component libraries, each with its component: the component registers the class
// when the program links it (register_lm_invoker_class).
#define ZINTRA_LM_INVOKER_CLASS(Provider, Class)
#define ZINTRA_LM_INVOKER_COMPONENT_CLASS(Provider, Class, component) {#Class, #component},
std::vector<utils::InvokerClassTable<BaseLMInvoker>::InComponent> component_classes() {
  return {
#include "zintra_ridizirad/lm_invoker/internal_lm_invoker_classes.def"
  };
}
#undef ZINTRA_LM_INVOKER_COMPONENT_CLASS
#undef ZINTRA_LM_INVOKER_CLASS

// The light core's classes (a class serving several providers is in the table once per line, the
// first found being used).
#define ZINTRA_LM_INVOKER_CLASS(Provider, Class) {#Class, &registry::make_##Class},
#define ZINTRA_LM_INVOKER_COMPONENT_CLASS(Provider, Class, component)
utils::InvokerClassTable<BaseLMInvoker>& classes() {
  static utils::InvokerClassTable<BaseLMInvoker> table(
      std::vector<utils::InvokerClassTable<BaseLMInvoker>::Built>{
#include "zintra_ridizirad/lm_invoker/internal_lm_invoker_classes.def"
      },
      component_classes());
  return table;
}
#undef ZINTRA_LM_INVOKER_COMPONENT_CLASS
#undef ZINTRA_LM_INVOKER_CLASS

utils::ProviderToInvokerMap<BaseLMInvoker> provider_to_invoker_map() {
  return classes().map(PROVIDER_TO_LM_INVOKER_MAP);
}

bool is_falsy(const Json& credentials) {
  return credentials.is_null() || (credentials.is_string() && credentials.get_ref<const std::string&>().empty()) ||
         (credentials.is_object() && credentials.empty());
}

}  // namespace

void register_lm_invoker_class(std::string_view class_name,
                               std::shared_ptr<BaseLMInvoker> (*factory)(const zintra_core::Kwargs&)) {
  classes().add({class_name, factory});
}

ScopedLMInvokerClass::ScopedLMInvokerClass(ModelProvider provider, std::string class_name, LMInvokerFactory factory)
    : provider_(provider) {
  auto previous = classes().override_class(provider, {std::move(class_name), std::move(factory)});
  if (previous) previous_ = Entry{std::move(previous->name), std::move(previous->construct)};
}

ScopedLMInvokerClass::~ScopedLMInvokerClass() {
  std::optional<utils::InvokerClass<BaseLMInvoker>> previous;
  if (previous_) previous = utils::InvokerClass<BaseLMInvoker>{previous_->class_name, previous_->factory};
  classes().restore(provider_, std::move(previous));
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

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const schema::ModelId& model_id, const Json& credentials) {
  return build_lm_invoker(model_id, credentials, Kwargs{});
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const schema::ModelId& model_id) {
  return build_lm_invoker(model_id, nullptr, Kwargs{});
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id, const Json& credentials) {
  return build_lm_invoker(model_id, credentials, Kwargs{});
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(std::string_view model_id) {
  return build_lm_invoker(model_id, nullptr, Kwargs{});
}

}  // namespace zintra_ridizirad::lm_invoker
