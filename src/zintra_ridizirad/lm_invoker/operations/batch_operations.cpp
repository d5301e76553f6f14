/*
 * Runs a batch job from submission to results and gives refusing defaults for the primitives it is
 * built on. invoke sets up the run and its time limit, and run creates the batch, polls its status
 * until it finishes and retrieves the results, going through the public primitives and their do_
 * counterparts. The batch id lives in invoke and is filled in by run as soon as it is known, so
 * the failure path can tell whether a batch exists. Errors then pass through raise_invoke_failure,
 * which classifies, annotates and logs them before rethrowing.
 */
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"

#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

using exceptions::InvokerErrorArgs;
using exceptions::InvokerRuntimeError;
using schema::BatchStatus;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

// What a batch run takes from its invoker: the retry configuration (whose translators end with the
// invoker's) and the error extractor.
const zintra_core::RetryConfig& retry_config_of(const BaseLMInvoker& invoker) { return invoker.retry_config(); }

std::exception_ptr resolve_error(const BaseLMInvoker& invoker, const std::exception_ptr& error) {
  return invoker.error_extractor().resolve(error, invoker.class_name());
}

Json batch_debug_info(const std::string& batch_id) { return Json{{"batch_id", batch_id}}; }

}  // namespace

// The batch id travels in the debug info, so a caller that catches the timeout still knows which
// batch to look up.
BatchTimeoutError::BatchTimeoutError(std::string message, const std::string& batch_id)
    : zintra_core::Exception(message), zintra_core::BaseError(message, batch_debug_info(batch_id)) {}

// ---- invoke -------------------------------------------------------------------------------------

Task<BatchResults> BatchOperations::invoke(BatchRequests requests, std::optional<Kwargs> hyperparameters,
                                           double status_check_interval, std::optional<std::int64_t> max_iterations) {
  // retry_config_of returns a reference, and this copy keeps the run on one configuration across
  // its suspensions. run takes config, requests, hyperparameters and batch_id by reference, so
  // they must stay in this coroutine's frame while it is awaited.
  const zintra_core::RetryConfig config = retry_config_of(invoker_);
  std::optional<std::string> batch_id;
  std::exception_ptr failure;
  try {
    auto whole = run(config, requests, hyperparameters, status_check_interval, max_iterations, batch_id);
    // The limit covers creation, status checks, pauses and retrieval together. With a timeout of
    // 60 seconds and an interval of 25, a batch still in progress is cut off during the third
    // pause, however quick each request was.
    if (config.timeout) {
      // The whole run stays bounded, as a single retried call of it would be.
      auto bounded = zintra_core::concurrency::with_timeout(std::move(whole), *config.timeout);
      co_return co_await std::move(bounded);
    }
    co_return co_await std::move(whole);
  } catch (...) {
    failure = std::current_exception();
  }
  // This call always leaves by throwing, so the coroutine does not run off its end without a
  // value.
  raise_invoke_failure(failure, batch_id);
}

Task<BatchResults> BatchOperations::run(const zintra_core::RetryConfig& config, const BatchRequests& requests,
                                        const std::optional<Kwargs>& hyperparameters, double status_check_interval,
                                        std::optional<std::int64_t> max_iterations,
                                        std::optional<std::string>& batch_id) {
  // The lambda passes requests and hyperparameters as copies, because create takes them by value.
  // Moving them would leave a second attempt with nothing to submit.
  auto created = zintra_core::retry::retry(config, [&] { return create(requests, hyperparameters); });
  // Stored through the caller's reference before polling starts, so that a failure from here on
  // can be tied to the batch.
  batch_id = co_await std::move(created);
  const std::string& id = *batch_id;

  // max_iterations counts status checks. With a limit of 3 there are checks 1, 2 and 3, each
  // followed by a pause while the batch is in progress, and the error comes at iteration 4. A
  // limit of 0 fails before the first check, but after the batch has been created. Without a
  // limit, only the timeout in invoke, if set, bounds the loop.
  for (std::int64_t iteration = 1;; ++iteration) {
    if (max_iterations && iteration > *max_iterations) {
      throw InvokerRuntimeError(InvokerErrorArgs{
          .message = "Batch " + zintra_core::pyfmt::repr(id) +
                     " reached the maximum number of iterations: " + std::to_string(*max_iterations) +
                     ". Increase the maximum iterations or check the batch status later.",
          .class_name = class_name(),
          .debug_info = batch_debug_info(id)});
    }
    // Retries happen inside one iteration, so a check that succeeds on its second attempt still
    // counts once against max_iterations.
    auto checked = zintra_core::retry::retry(config, [&] { return status(id); });
    const BatchStatus current = co_await std::move(checked);
    if (current == BatchStatus::FINISHED) break;
    // Anything other than FINISHED and IN_PROGRESS ends the run, UNKNOWN included, so a status
    // that map_batch_status does not recognise stops the polling instead of prolonging it.
    if (current != BatchStatus::IN_PROGRESS) {
      throw InvokerRuntimeError(InvokerErrorArgs{
          .message = "Batch " + zintra_core::pyfmt::repr(id) + " ended with status: " +
                     zintra_core::enums::repr(current) + ". Submit the batch again and retry.",
          .class_name = class_name(),
          .debug_info = batch_debug_info(id)});
    }
    auto paused = wait(status_check_interval);
    co_await std::move(paused);
  }

  auto retrieved = zintra_core::retry::retry(config, [&] { return retrieve(id); });
  co_return co_await std::move(retrieved);
}

// Works in two stages: the first rethrow sorts the failure by type and settles which exception
// goes out, the second amends that exception and gathers the log text. Cancellations and timeouts
// leave during the first stage and are not logged here.
void BatchOperations::raise_invoke_failure(const std::exception_ptr& failure,
                                           const std::optional<std::string>& batch_id) const {
  // Cancellation is tested first so that it is neither translated into an invoker error nor logged
  // as a failure.
  if (zintra_core::exceptions::is_cancellation(failure)) std::rethrow_exception(failure);
  std::exception_ptr resolved;
  std::string details;
  try {
    std::rethrow_exception(failure);
  } catch (const BatchTimeoutError&) {
    throw;
  } catch (const zintra_core::TimeoutError& error) {
    // Without an id, creation had not returned yet and there is no batch to name, so the plain
    // timeout goes on.
    if (!batch_id) throw;
    throw BatchTimeoutError(error.message(), *batch_id);
  } catch (const exceptions::BaseInvokerError&) {
    // Nothing to translate; the details stay empty here because the second stage takes them from
    // verbose(), after the batch id has been added.
    resolved = failure;
  } catch (const exceptions::BaseRidiziradError& error) {
    // The library's own errors (a request refused by validation, ...) pass unchanged, as the
    // error translator passes them.
    resolved = failure;
    details = error.class_name() + ": " + error.message();
  } catch (...) {
    resolved = resolve_error(invoker_, failure);
  }
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr by its type. An exception
    // that is not a zintra_core::Exception falls through to the empty handler and goes out
    // unamended.
    std::rethrow_exception(resolved);
  } catch (zintra_core::Exception& error) {
    // The pointers differ only when resolve_error produced a new exception. Without the test, an
    // error passed through unchanged would become its own cause.
    if (resolved != failure) error.set_cause(failure);
    // Once the batch exists, every failure names it (a failed status check, retrieve or results
    // read), as the limit, status and timeout errors do: the caller can still fetch or cancel it.
    if (auto* base_error = dynamic_cast<zintra_core::BaseError*>(&error); base_error && batch_id) {
      zintra_core::Json& info = base_error->mutable_debug_info();
      // An id that is already present is kept, and debug info that is not a JSON object is left
      // alone because it cannot take a key.
      if (info.is_object() && !info.contains("batch_id")) info["batch_id"] = *batch_id;
    }
    if (const auto* invoker_error = dynamic_cast<const exceptions::BaseInvokerError*>(&error)) {
      details = invoker_error->verbose();
    }
  } catch (...) {
  }
  invoker_.logger().error("LM batch invocation failed:\n" + details);
  std::rethrow_exception(resolved);
}

// ---- Primitives ---------------------------------------------------------------------------------

// The public primitives only forward: this namespace wraps nothing, so a provider's failure, and
// the base refusal, reach the caller unchanged.
Task<std::string> BatchOperations::create(BatchRequests requests, std::optional<Kwargs> hyperparameters) {
  return do_create(std::move(requests), std::move(hyperparameters));
}

Task<BatchStatus> BatchOperations::status(std::string batch_id) { return do_status(std::move(batch_id)); }

Task<BatchResults> BatchOperations::retrieve(std::string batch_id, Kwargs kwargs) {
  return do_retrieve(std::move(batch_id), std::move(kwargs));
}

Task<std::vector<Json>> BatchOperations::list() { return do_list(); }

Task<void> BatchOperations::cancel(std::string batch_id) { return do_cancel(std::move(batch_id)); }

// Coroutines, so that they refuse when awaited, not when called.
Task<std::string> BatchOperations::do_create(BatchRequests, std::optional<Kwargs>) {
  throw operation_unsupported_error(invoker_.class_name(), "batch.create()");
  // Never reached, but needed: the co_return is what makes this function a coroutine. Without it
  // the throw would happen at the call itself. The same holds for the other defaults below.
  co_return std::string();
}

Task<BatchStatus> BatchOperations::do_status(std::string) {
  throw operation_unsupported_error(invoker_.class_name(), "batch.status()");
  co_return BatchStatus::UNKNOWN;
}

Task<BatchResults> BatchOperations::do_retrieve(std::string, Kwargs) {
  throw operation_unsupported_error(invoker_.class_name(), "batch.retrieve()");
  co_return BatchResults{};
}

Task<std::vector<Json>> BatchOperations::do_list() {
  throw operation_unsupported_error(invoker_.class_name(), "batch.list()");
  co_return std::vector<Json>{};
}

Task<void> BatchOperations::do_cancel(std::string) {
  throw operation_unsupported_error(invoker_.class_name(), "batch.cancel()");
  co_return;
}

// ---- Helpers ------------------------------------------------------------------------------------

BatchStatus BatchOperations::map_batch_status(std::string_view processing_status,
                                              const BatchStatusMap& batch_status_map) const {
  // An entry whose value is empty counts as unknown, just like a missing one, so both end in the
  // warning and UNKNOWN.
  if (const auto found = batch_status_map.find(processing_status);
      found != batch_status_map.end() && found->second) {
    return *found->second;
  }
  invoker_.logger().warning("Found unknown processing status: " + zintra_core::pyfmt::repr(processing_status) +
                            ". Assigning 'BatchStatus.UNKNOWN'.");
  return BatchStatus::UNKNOWN;
}

Task<void> BatchOperations::wait(double seconds) { return zintra_core::concurrency::sleep(seconds); }

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
