#pragma once
// The batch namespace of an LM invoker (`invoker.batch()`): a set of independent model requests
// that the provider runs at its own pace.
//
//   BatchResults results = co_await invoker->batch().invoke({{"q1", "Hello"}, {"q2", "Bye"}});
//
// or step by step: create(), status(), retrieve(), list(), cancel(). The base refuses those five
// with OperationUnsupportedError naming the invoker's class; a provider subclass overrides the
// private `do_<operation>` hooks it implements, declares them (and "invoke") in
// supported_methods() and its own class_name(), and is made by its invoker's
// make_batch_operations(). Nothing is wrapped: a provider's failure reaches the caller of a
// primitive as the provider raised it.
//
// invoke() creates the batch once, then checks its status every `status_check_interval` seconds
// until it is finished and retrieves the results. Each provider call (the create, every status
// check, the retrieve) runs under the invoker's retry configuration on its own, so a transient
// failure repeats that call and never submits the requests again; the configuration's timeout
// also bounds the whole run. Once the batch exists, the limit, status and timeout errors carry its
// id in their debug information ("batch_id"), so the caller can still reach it: no error cancels
// or deletes the batch at the provider.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/operations/utils.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/lm_input.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"

namespace zintra_ridizirad::lm_invoker {
class BaseLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

// Seconds between two status checks of invoke().
inline constexpr double DEFAULT_STATUS_CHECK_INTERVAL = 2.0;

// The requests of a batch: request id (the caller's choice) and input, in submission order.
using BatchRequests = std::vector<std::pair<std::string, schema::LMInput>>;
// The results of a batch: the output of each request, by request id.
using BatchResults = std::map<std::string, schema::LMOutput, std::less<>>;
// A provider's status words and what they mean; an entry without a status counts as unknown.
using BatchStatusMap = std::map<std::string, std::optional<schema::BatchStatus>, std::less<>>;

// The timeout of invoke() once its batch exists: a TimeoutError with the loop's own message whose
// debug information holds the batch id. Caught as zintra_core::TimeoutError like any other.
class BatchTimeoutError : public virtual zintra_core::TimeoutError, public virtual zintra_core::BaseError {
 public:
  BatchTimeoutError(std::string message, const std::string& batch_id);
  ZINTRA_ERROR_CLASS_BODY(BatchTimeoutError, "TimeoutError", zintra_core::TimeoutError, zintra_core::BaseError)
};

class BatchOperations : public SupportedMethodsMixin {
 public:
  // Keeps `invoker`, which owns the namespace and outlives it.
  explicit BatchOperations(BaseLMInvoker& invoker) : invoker_(invoker) {}

  std::string class_name() const override { return "BatchOperations"; }

  // Runs the whole batch: creates it with the requests and the hyperparameters (none: the
  // invoker's defaults apply), checks its status until it is finished, at most `max_iterations`
  // times (none: no limit; 0 or less: not at all), and returns its results. Errors:
  // - InvokerRuntimeError "Batch '<id>' reached the maximum number of iterations: <n>. ..." when
  //   the limit is reached, "Batch '<id>' ended with status: <BatchStatus.X: 'x'>. ..." for a
  //   status other than in progress or finished; both name this namespace's class;
  // - TimeoutError when the retry configuration's timeout expires (BatchTimeoutError once the
  //   batch exists), and cancellation, unchanged and unlogged;
  // - a library error unchanged, anything else resolved by the invoker's error extractor, with
  //   the failure as cause.
  // Every failure but a timeout or a cancellation is logged on the invoker's logger at error level.
  zintra_core::Task<BatchResults> invoke(BatchRequests requests,
                                         std::optional<zintra_core::Kwargs> hyperparameters = std::nullopt,
                                         double status_check_interval = DEFAULT_STATUS_CHECK_INTERVAL,
                                         std::optional<std::int64_t> max_iterations = std::nullopt);

  // Submits the requests as one batch; returns the batch id the provider assigns.
  zintra_core::Task<std::string> create(BatchRequests requests,
                                        std::optional<zintra_core::Kwargs> hyperparameters = std::nullopt);
  zintra_core::Task<schema::BatchStatus> status(std::string batch_id);
  // The results of a finished batch; `kwargs` are further provider arguments.
  zintra_core::Task<BatchResults> retrieve(std::string batch_id, zintra_core::Kwargs kwargs = {});
  // The provider's batch jobs, one mapping each with the provider's keys.
  zintra_core::Task<std::vector<zintra_core::Json>> list();
  zintra_core::Task<void> cancel(std::string batch_id);

 protected:
  BaseLMInvoker& invoker() const noexcept { return invoker_; }

  // The status that `processing_status` stands for in `batch_status_map`; UNKNOWN, with a warning
  // on the invoker's logger, for a word the map lacks or maps to no status.
  schema::BatchStatus map_batch_status(std::string_view processing_status,
                                       const BatchStatusMap& batch_status_map) const;

  // The pause between two status checks of invoke(): a sleep that yields to the loop, also for 0.
  virtual zintra_core::Task<void> wait(double seconds);

 private:
  // The provider's operations; each base form refuses.
  virtual zintra_core::Task<std::string> do_create(BatchRequests requests,
                                                   std::optional<zintra_core::Kwargs> hyperparameters);
  virtual zintra_core::Task<schema::BatchStatus> do_status(std::string batch_id);
  virtual zintra_core::Task<BatchResults> do_retrieve(std::string batch_id, zintra_core::Kwargs kwargs);
  virtual zintra_core::Task<std::vector<zintra_core::Json>> do_list();
  virtual zintra_core::Task<void> do_cancel(std::string batch_id);

  // The create, poll and retrieve run of invoke(); sets `batch_id` as soon as the batch exists.
  zintra_core::Task<BatchResults> run(const zintra_core::RetryConfig& config, const BatchRequests& requests,
                                      const std::optional<zintra_core::Kwargs>& hyperparameters,
                                      double status_check_interval, std::optional<std::int64_t> max_iterations,
                                      std::optional<std::string>& batch_id);
  // Raises what the caller of invoke() receives for `failure`.
  [[noreturn]] void raise_invoke_failure(const std::exception_ptr& failure,
                                         const std::optional<std::string>& batch_id) const;

  BaseLMInvoker& invoker_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
