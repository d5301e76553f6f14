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
#include "zintra_ridizirad/utils/validation.hpp"
#include "../utils/invocation_road.hpp"

namespace zintra_ridizirad::em_invoker {

using observability::SpanAttribute;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

constexpr const char* OPERATION_NAME = "embeddings";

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

// Not a coroutine: the road's task is the call's own (no frame of this function between).
Task<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<EMContent> content, EMInvokeOptions options) {
  return invoke_road(std::move(content), true, std::move(options));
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
  // Formatted as it is made: the set is not moved into the hook and assigned back.
  Kwargs hyperparameters = format_hyperparameters(
      options.hyperparameters ? std::move(*options.hyperparameters) : default_hyperparameters(), is_list_input);

  // Everything up to the provider call runs outside the span, and its errors leave as they are.
  validate_content(content);
  content = enforce_content_policy(std::move(content));
  auto [flattened, blueprint] = prepare_vector_fusion(std::move(content));
  flattened = truncate_input(std::move(flattened));
  EMBatch batch = format_content(std::move(flattened));

  auto call = invoke_with_span(std::move(batch), std::move(hyperparameters), trace_attributes);
  std::vector<Vector> vectors = co_await std::move(call);
  // Without a fuser the vectors are the answer: no fusion task to start and wait for.
  if (!vector_fuser()) co_return vectors;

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
  if (!utils::call_spans_record()) return utils::untraced_call_span();
  return utils::start_call_span(OPERATION_NAME, get_otel_provider_name(), model_name(),
                                utils::span_attributes(trace_attributes));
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
  struct Call {
    using Output = std::vector<Vector>;
    // The flag that mark_attempt_unrepeatable() sets, made the running call's while it lives.
    struct State {
      std::shared_ptr<std::atomic<bool>> unrepeatable;
      zintra_core::concurrency::ContextVar<std::shared_ptr<std::atomic<bool>>>::Scope marking;
    };
    BaseEMInvoker* invoker;
    // Each attempt's task owns its batch: an attempt that may be followed by another gets a copy,
    // the last possible one the batch itself.
    EMBatch batch;
    Kwargs hyperparameters;
    const utils::TraceAttributes& trace_attributes;

    observability::SpanScope start_span() const { return invoker->build_invoke_span(trace_attributes); }
    State open(const observability::SpanScope&) const {
      auto unrepeatable = std::make_shared<std::atomic<bool>>(false);
      return State{unrepeatable, unrepeatable_attempt().scoped(unrepeatable)};
    }
    const zintra_core::RetryConfig& retry_config() const { return invoker->retry_config(); }
    zintra_core::retry::RetryHooks retry_hooks(State& state) const {
      zintra_core::retry::RetryHooks hooks;
      // The flag itself, not its owner: the state outlives the attempts, and a hook of one
      // reference is kept in the std::function without an allocation.
      hooks.may_retry = [&unrepeatable = *state.unrepeatable] { return !unrepeatable.load(); };
      return hooks;
    }
    Task<Output> attempt(State&, bool last) {
      return last ? invoker->invoke_attempt(std::move(batch), std::move(hyperparameters))
                  : invoker->invoke_attempt(batch, hyperparameters);
    }
    std::exception_ptr translate(std::exception_ptr error) const {
      return passes_unchanged(error) ? error : invoker->translator()(error);
    }
    void succeeded(observability::Span&, const Output&) const {}
  };
  return utils::call_model(Call{this, std::move(batch), std::move(hyperparameters), trace_attributes});
}

}  // namespace zintra_ridizirad::em_invoker
