// The EM invocation road: one public coroutine from the caller's contents to the vectors, with
// one span around the retried provider call and the fusion after it.
#include <atomic>
#include <memory>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "../observability/provider_state.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::em_invoker {

using observability::SpanAttribute;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

constexpr const char* OPERATION_NAME = "embeddings";

void set_or_replace(observability::Attributes& attributes, std::string_view key, observability::AttributeValue value) {
  for (auto& entry : attributes)
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  attributes.emplace_back(std::string(key), std::move(value));
}

// Errors that leave the provider call as they are: the library's invoker errors, the retry's
// timeout, and missing functionality (a provider that defers to the base hook).
bool passes_unchanged(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::BaseInvokerError&) {
    return true;
  } catch (const zintra_core::TimeoutError&) {
    return true;
  } catch (const zintra_core::NotImplementedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Raises `translated`, with `cause` as its cause when the translation made a new error.
[[noreturn]] void raise_with_cause(const std::exception_ptr& translated, const std::exception_ptr& cause) {
  if (translated != cause) {
    try {
      std::rethrow_exception(translated);
    } catch (zintra_core::Exception& error) {
      error.set_cause(cause);
      throw;
    } catch (...) {
    }
  }
  std::rethrow_exception(translated);
}

}  // namespace

Task<Vector> BaseEMInvoker::invoke(EMContent content, EMInvokeOptions options) {
  std::vector<EMContent> batch;
  batch.push_back(std::move(content));
  auto road = invoke_road(std::move(batch), false, std::move(options));
  std::vector<Vector> vectors = co_await std::move(road);
  // One caller item gives one vector: the count check and the blueprint guarantee it.
  co_return std::move(vectors.front());
}

Task<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<EMContent> content, EMInvokeOptions options) {
  auto road = invoke_road(std::move(content), true, std::move(options));
  co_return co_await std::move(road);
}

// Not a coroutine: the list's elements live only until the caller's full expression ends, which
// may come before the task first runs, so they are copied into the task's own list here.
Task<std::vector<Vector>> BaseEMInvoker::invoke(std::initializer_list<EMContent> content, EMInvokeOptions options) {
  return invoke(std::vector<EMContent>(content), std::move(options));
}

Task<std::vector<Vector>> BaseEMInvoker::invoke_road(std::vector<EMContent> content, bool is_list_input,
                                                     EMInvokeOptions options) {
  const auto invoker_scope = current_invoker_scope();
  if (logger().enabled(zintra_core::logging::Level::info))
    logger().info("Invoking " + zintra_core::pyfmt::repr(parsed_model_id().to_log_string()));
  const utils::TraceAttributes trace_attributes = utils::validate_trace_attributes(options.trace_attributes, logger());
  // A given mapping replaces the defaults whole; none gives a copy of them, so a hook that adds
  // keys never reaches the invoker's own.
  Kwargs hyperparameters =
      options.hyperparameters ? std::move(*options.hyperparameters) : default_hyperparameters();
  hyperparameters = format_hyperparameters(std::move(hyperparameters), is_list_input);

  // Everything up to the provider call runs outside the span, and its errors leave as they are.
  validate_content(content);
  content = enforce_content_policy(std::move(content));
  auto [flattened, blueprint] = prepare_vector_fusion(std::move(content));
  flattened = truncate_input(std::move(flattened));
  EMBatch batch = format_content(std::move(flattened));

  auto call = invoke_with_span(std::move(batch), std::move(hyperparameters), trace_attributes);
  std::vector<Vector> vectors = co_await std::move(call);

  std::exception_ptr error;
  std::vector<Vector> fused;
  try {
    auto fusing = fuse_vectors(std::move(vectors), std::move(blueprint));
    fused = co_await std::move(fusing);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (zintra_core::exceptions::is_cancellation(error)) std::rethrow_exception(error);
    raise_with_cause(translator()(error), error);
  }
  co_return fused;
}

observability::SpanScope BaseEMInvoker::build_invoke_span(const utils::TraceAttributes& trace_attributes) const {
  // With no provider set the span records nothing, whatever its name and attributes: the no-op
  // tracer's span is made without building them.
  if (!observability::detail::tracer_provider_installed())
    return observability::SpanScope(
        std::make_shared<observability::NonRecordingSpan>(observability::get_current_span()->context()));
  observability::Attributes attributes;
  attributes.reserve(trace_attributes.size() + 3);
  for (const auto& [key, value] : trace_attributes)
    std::visit([&, &key = key](const auto& v) { attributes.emplace_back(key, observability::AttributeValue(v)); },
               value);
  set_or_replace(attributes, SpanAttribute::OPERATION_NAME, OPERATION_NAME);
  set_or_replace(attributes, SpanAttribute::PROVIDER_NAME, get_otel_provider_name());
  const std::string name = model_name();
  if (!name.empty()) set_or_replace(attributes, SpanAttribute::REQUEST_MODEL, name);
  const std::string span_name = name.empty() ? std::string(OPERATION_NAME) : std::string(OPERATION_NAME) + " " + name;
  return observability::get_tracer()->start_as_current_span(span_name, observability::SpanKind::CLIENT,
                                                            std::move(attributes));
}

namespace {

// The flag of the running call that mark_attempt_unrepeatable() sets; a context variable, so that
// the provider's own tasks (gathered items) reach their call's flag, and concurrent calls on one
// invoker each have theirs.
const zintra_core::concurrency::ContextVar<std::shared_ptr<std::atomic<bool>>>& unrepeatable_attempt() {
  static const zintra_core::concurrency::ContextVar<std::shared_ptr<std::atomic<bool>>> var("em_unrepeatable_attempt",
                                                                                          nullptr);
  return var;
}

}  // namespace

void BaseEMInvoker::mark_attempt_unrepeatable() const {
  if (auto flag = unrepeatable_attempt().get()) flag->store(true);
}

Task<std::vector<Vector>> BaseEMInvoker::invoke_attempt(EMBatch batch, Kwargs hyperparameters) {
  const std::size_t inputs = batch.size();
  auto call = do_invoke(std::move(batch), std::move(hyperparameters));
  std::vector<Vector> vectors = co_await std::move(call);
  // Inside the attempt, so the span names the error; not retryable, since a provider that
  // answers with the wrong count would be billed again for the same answer.
  check_vector_count(vectors.size(), inputs);
  // Every provider's road ends here: an empty vector or one of another dimension is refused
  // whichever reader made it.
  check_vector_shapes(vectors);
  co_return vectors;
}

Task<std::vector<Vector>> BaseEMInvoker::invoke_with_span(EMBatch batch, Kwargs hyperparameters,
                                                          const utils::TraceAttributes& trace_attributes) {
  const auto scope = build_invoke_span(trace_attributes);
  observability::Span& span = scope.span();
  std::exception_ptr error;
  std::vector<Vector> vectors;
  auto unrepeatable = std::make_shared<std::atomic<bool>>(false);
  const auto marking = unrepeatable_attempt().scoped(unrepeatable);
  zintra_core::retry::RetryHooks hooks;
  hooks.may_retry = [unrepeatable] { return !unrepeatable->load(); };
  try {
    // Each attempt's task owns its batch: an attempt that may be followed by another gets a copy,
    // the last possible one (the only one without retries) the batch itself.
    zintra_core::RetryConfig retrying = retry_config();
    int copies = retrying.max_retries;
    auto attempt = [&] {
      return copies-- > 0 ? invoke_attempt(batch, hyperparameters)
                          : invoke_attempt(std::move(batch), std::move(hyperparameters));
    };
    auto call = zintra_core::retry::retry(std::move(retrying), std::move(attempt), std::move(hooks));
    vectors = co_await std::move(call);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const bool cancelled = zintra_core::exceptions::is_cancellation(error);
    std::exception_ptr raised = cancelled || passes_unchanged(error) ? error : translator()(error);
    // The scope cannot see the error (a destructor cannot tell it from unwinding): record it here.
    span.set_attribute(SpanAttribute::ERROR_TYPE,
                       cancelled ? std::string("CancelledError") : zintra_core::exceptions::class_name_of(raised));
    span.record_exception(raised);
    span.set_status(observability::StatusCode::ERROR, zintra_core::exceptions::describe(raised).message);
    std::rethrow_exception(raised);
  }
  co_return vectors;
}

}  // namespace zintra_ridizirad::em_invoker
