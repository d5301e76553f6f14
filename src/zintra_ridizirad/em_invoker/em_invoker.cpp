// BaseEMInvoker's construction, configuration and identity.
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "../utils/invoker_base.hpp"

namespace zintra_ridizirad::em_invoker {

namespace pyfmt = zintra_core::pyfmt;
using schema::content_policy::ContentPolicy;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// ---- Options -----------------------------------------------------------------------------------

using utils::object_option;
using utils::read_option;

// Only converts the keywords. A vector fuser keeps the form it was given in, and initialize()
// resolves it later.
EMInvokerOptions EMInvokerOptions::from_kwargs(const Kwargs& kwargs, std::string_view class_name) {
  EMInvokerOptions options;
  options.default_hyperparameters = read_option<Kwargs>(kwargs, "default_hyperparameters", class_name,
                                                        object_option([](const Json& v) { return Kwargs::from_json(v); }));
  options.retry_config = read_option<zintra_core::RetryConfig>(
      kwargs, "retry_config", class_name,
      object_option([](const Json& v) { return zintra_core::RetryConfig::from_json(v); }));
  options.truncation_config = read_option<schema::TruncationConfig>(
      kwargs, "truncation_config", class_name,
      object_option([](const Json& v) { return schema::TruncationConfig::from_json(v); }));
  // Handles are tried before plain JSON: first a finished fuser, then an enum type. A null value
  // counts as an absent key and leaves the option at its default.
  if (const auto* fuser = kwargs.handle<std::shared_ptr<BaseVectorFuser>>("vector_fuser")) {
    options.vector_fuser = *fuser;
  } else if (const auto* type = kwargs.handle<schema::VectorFuserType>("vector_fuser")) {
    options.vector_fuser = *type;
  } else if (auto value = kwargs.find("vector_fuser"); value && !value->is_null()) {
    // Texts and mappings as they come; the builder refuses any other value as a type.
    if (value->is_string()) options.vector_fuser = value->get<std::string>();
    else options.vector_fuser = *value;
  }
  // An absent key gives a null pointer here, which initialize() replaces with
  // ClientConfig::create().
  options.client_config = read_option<schema::ClientConfigPtr>(kwargs, "client_config", class_name,
                                                               object_option([](const Json& v) {
                                                                 return schema::ClientConfig::from_kwargs(Kwargs::from_json(v));
                                                               }))
                               .value_or(nullptr);
  using PolicyPtr = std::shared_ptr<const ContentPolicy>;
  // A null policy means no policy: enforce_content_policy() then returns the content unchanged.
  options.content_policy =
      read_option<PolicyPtr>(kwargs, "content_policy", class_name, object_option([](const Json& v) {
        return PolicyPtr(std::make_shared<ContentPolicy>(ContentPolicy::from_json(v)));
      })).value_or(nullptr);
  return options;
}

// ---- Construction -----------------------------------------------------------------------------

BaseEMInvoker::BaseEMInvoker(Passkey, schema::ModelId model_id, EMInvokerOptions options)
    : model_id_(std::move(model_id)), options_(std::move(options)) {}

BaseEMInvoker::~BaseEMInvoker() = default;

// Separate from the constructor because initialize_provider() belongs to the derived class, and a
// virtual call made while the base is being constructed would not reach it. Run it once: a second
// run would find empty options and reset the retry, truncation, fuser and policy settings to their
// defaults.
void BaseEMInvoker::initialize() {
  // The options are consumed here; what a step keeps is moved out of them.
  EMInvokerOptions options = std::move(options_);
  // A moved-from object has unspecified contents, so the member is set back to a known empty
  // state.
  options_ = EMInvokerOptions();

  // A copy, never the caller's object: a caller's later edit must not change every request.
  if (options.default_hyperparameters) default_hyperparameters_ = std::move(*options.default_hyperparameters);
  retry_config_ = build_retry_config(options.retry_config);
  truncation_config_ = std::move(options.truncation_config);
  // Resolved before the provider step, so an invalid fuser type throws before any provider client
  // is created.
  vector_fuser_ = build_vector_fuser(options.vector_fuser);
  content_policy_ = std::move(options.content_policy);
  // This only warns. The given config is still stored in client_config_ below.
  if (options.client_config && !persistent_client())
    logger().warning("client_config is not supported by " + pyfmt::repr(class_name()) + ". Ignoring client_config.");
  client_config_ = options.client_config ? std::move(options.client_config) : schema::ClientConfig::create();
  // One translator serves two places: the retry config gets a copy at the end of its list, and
  // translator_ keeps the shared object.
  auto translator = std::make_shared<const exceptions::InvokerErrorTranslator>(model_id_.provider, class_name());
  // The translator goes on the invoker's own copy; the caller's record keeps its list.
  retry_config_.error_translators.push_back(*translator);
  error_extractor_ = exceptions::error_extractor::get_error_extractor(model_id_.provider)->instantiate();
  // Moved only now, since the push above still reads through the pointer.
  translator_ = std::move(translator);
  // Must come last, as the provider step reads the settings made above: CohereEMInvoker, for one,
  // takes its client timeout from retry_config().
  initialize_provider();
}

// A given config is taken whole, not merged with the invoker defaults. The result is a copy, which
// is why initialize() can append to its translators without touching the caller's.
zintra_core::RetryConfig BaseEMInvoker::build_retry_config(const std::optional<zintra_core::RetryConfig>& retry_config) {
  return retry_config ? *retry_config : utils::default_invoker_retry_config();
}

std::optional<schema::TruncationConfig> BaseEMInvoker::build_truncation_config(const Json& truncation_config) {
  // JSON null means no truncation, and truncate_input() then passes the content through as it is.
  if (truncation_config.is_null()) return std::nullopt;
  return schema::TruncationConfig::from_json(truncation_config);
}

std::shared_ptr<const ContentPolicy> BaseEMInvoker::build_content_policy(const Json& content_policy) {
  if (content_policy.is_null()) return nullptr;
  return std::make_shared<ContentPolicy>(ContentPolicy::from_json(content_policy));
}

namespace {

// A fuser of the type a JSON value names: a text is looked up as build_vector_fuser() looks it
// up; any other value is no type, refused with the same text.
std::shared_ptr<BaseVectorFuser> fuser_of_type(const Json& type, const Kwargs& kwargs) {
  // The remaining keywords go along with the name, so a mapping can configure the fuser it names.
  if (type.is_string()) return build_vector_fuser(type.get_ref<const std::string&>(), kwargs);
  // The valid options are written out by hand, so a change to VectorFuserType must be repeated in
  // this text.
  throw exceptions::RidiziradValueError("Invalid vector fuser type: " + pyfmt::repr(type) +
                                        ". Valid options: {<VectorFuserType.AVERAGE: 'average'>, "
                                        "<VectorFuserType.SUM: 'sum'>}. Use one of the valid options and retry.");
}

}  // namespace

// Accepts every form the option can hold and returns null for "no fuser", in which case
// prepare_vector_fusion() leaves tuples unflattened and fuse_vectors() returns its vectors as they
// came.
std::shared_ptr<BaseVectorFuser> BaseEMInvoker::build_vector_fuser(const VectorFuserArg& vector_fuser) {
  // The caller's fuser is shared, not copied, and a null one counts as no fuser.
  if (const auto* fuser = std::get_if<std::shared_ptr<BaseVectorFuser>>(&vector_fuser)) return *fuser;
  // The em_invoker:: qualifier is needed: inside this class the bare name finds this member
  // function, not the free builder.
  if (const auto* type = std::get_if<schema::VectorFuserType>(&vector_fuser))
    return em_invoker::build_vector_fuser(*type);
  if (const auto* text = std::get_if<std::string>(&vector_fuser)) return em_invoker::build_vector_fuser(*text);
  const auto* value = std::get_if<Json>(&vector_fuser);
  // Covers both a variant holding none of the forms above and an explicit JSON null.
  if (!value || value->is_null()) return nullptr;
  // A bare JSON value is taken as the type itself: "sum" is looked up, while 3 is refused as an
  // invalid type.
  if (!value->is_object()) return fuser_of_type(*value, {});
  // A copy: the caller's mapping keeps its "type".
  Kwargs kwargs = Kwargs::from_json(*value);
  // Taking "type" out leaves only the fuser's own keywords: {"type": "sum", "x": 1} looks up "sum"
  // with {"x": 1}.
  auto type = kwargs.pop("type");
  if (!type)
    throw exceptions::RidiziradValueError(
        "Missing the 'type' key in the vector fuser configuration. Add the 'type' key and retry.");
  return fuser_of_type(*type, kwargs);
}

// ---- Identity -----------------------------------------------------------------------------------

const EMInvokerClassInfo& BaseEMInvoker::base_class_info() {
  // Static because callers receive a reference, which must outlive the call.
  static const EMInvokerClassInfo info;
  return info;
}

std::string BaseEMInvoker::model_id() const { return model_id_.to_string(); }

std::string BaseEMInvoker::model_provider() const { return utils::provider_text(model_id_); }

// A model id without a name yields an empty text, so callers cannot tell a missing name from an
// empty one.
std::string BaseEMInvoker::model_name() const { return model_id_.name.value_or(""); }

const zintra_core::Logger& BaseEMInvoker::logger() const {
  // The logger is made on first use, under logger_once_, and the lambda puts off asking for
  // class_name() until then.
  return utils::lazy_logger(logger_once_, logger_, [this] { return class_name(); });
}

std::string BaseEMInvoker::get_otel_provider_name() const { return schema::otel_provider_name(model_provider()); }

Task<void> BaseEMInvoker::release_resources() {
  // Without a persistent client there is nothing to release and the task simply completes.
  if (auto* client = persistent_client()) co_await client->release_resources();
}

// The fallback for a class that does not supply its own embed call, as CohereEMInvoker does.
Task<std::vector<Vector>> BaseEMInvoker::do_invoke(EMBatch, Kwargs) {
  throw exceptions::RidiziradNotImplementedError();
  // Never reached, but the co_return makes this a coroutine. Without it the exception would leave
  // at the call itself, before a Task exists, instead of through the Task.
  co_return std::vector<Vector>{};
}

}  // namespace zintra_ridizirad::em_invoker
