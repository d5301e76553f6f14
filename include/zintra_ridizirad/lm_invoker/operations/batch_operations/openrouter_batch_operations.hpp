#pragma once
// The batch namespace of OpenRouterLMInvoker (`invoker->batch()`): chat-completion requests run as
// one OpenRouter batch job. Each request is prepared as a single call of the invoker prepares it
// (input processing, built-in configuration, message formatting); each result body becomes an
// LMOutput through the invoker's standard output processing. Cancelling is not offered.
#include <string>

#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class OpenRouterLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

inline constexpr const char* OPENROUTER_BATCHES_ENDPOINT = "/batches";
inline constexpr const char* OPENROUTER_CHAT_COMPLETIONS_ENDPOINT = "/v1/chat/completions";
inline constexpr const char* DEFAULT_BATCH_COMPLETION_WINDOW = "24h";
// The status read retries a job the service does not find yet (a fresh job takes a moment).
inline constexpr int STATUS_RETRY_MAX_RETRIES = 3;
inline constexpr double STATUS_RETRY_BASE_DELAY = 1.0;
inline constexpr double STATUS_RETRY_MAX_DELAY = 4.0;

// OpenRouter's job states; "cancelled" has no status of its own and reads as failed.
const BatchStatusMap& OPENROUTER_BATCH_STATUS_MAP();

class OpenRouterBatchOperations : public BatchOperations {
 public:
  explicit OpenRouterBatchOperations(OpenRouterLMInvoker& invoker);
  std::string class_name() const override { return "OpenRouterBatchOperations"; }
  // create, status, retrieve, list, invoke.
  const MethodSet& supported_methods() const override;

  // One result item as an output: a provider error, an HTTP error, a missing or unreadable body
  // each give an output whose finish details say so (logged at warning); a chat completion gives
  // what the invoker's standard output processing makes of it.
  schema::LMOutput process_batch_result(const zintra_core::Json& data) const;

  // The waits of the status read's retry (a test replaces the sleep).
  zintra_core::retry::RetryHooks status_retry_hooks;

 private:
  zintra_core::Task<std::string> do_create(BatchRequests requests,
                                           std::optional<zintra_core::Kwargs> hyperparameters) override;
  zintra_core::Task<schema::BatchStatus> do_status(std::string batch_id) override;
  zintra_core::Task<BatchResults> do_retrieve(std::string batch_id, zintra_core::Kwargs kwargs) override;
  zintra_core::Task<std::vector<zintra_core::Json>> do_list() override;

  OpenRouterLMInvoker& openrouter_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
