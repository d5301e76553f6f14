#pragma once
// The batch namespace of AnthropicLMInvoker (`invoker->batch()`): many independent requests run as
// one Anthropic message batch.
//
//   std::string id = co_await invoker->batch().create({{"q1", "Hello"}, {"q2", "Bye"}});
//   BatchStatus status = co_await invoker->batch().status(id);   // until FINISHED
//   BatchResults results = co_await invoker->batch().retrieve(id);
//
// Each request is prepared exactly as a standard call of the invoker prepares it (input
// processing, message formatting, built-in configuration); the options the batch API takes once
// per batch (CREATE_BATCH_KEYS, the invoker's "betas" among them) are lifted out of the requests
// and sent with the create call. A succeeded result becomes the LMOutput a standard call gives
// for its message; an errored result an output whose finish details are the error object; any
// other result (canceled, expired) an output whose finish details are the whole result. Only the
// processing status decides the batch status. The operations translate no provider error; only
// the inherited invoke() runs under the invoker's retry configuration.
#include <set>
#include <string>

#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class AnthropicLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

// The configuration keys that belong to the batch-create call, never to a request.
const std::set<std::string, std::less<>>& CREATE_BATCH_KEYS();
// "in_progress", "canceling" and "ended"; any other processing status reads as unknown.
const BatchStatusMap& ANTHROPIC_BATCH_STATUS_MAP();

class AnthropicBatchOperations : public BatchOperations {
 public:
  explicit AnthropicBatchOperations(AnthropicLMInvoker& invoker);
  std::string class_name() const override { return "AnthropicBatchOperations"; }
  // create, status, retrieve, list, cancel, invoke.
  const MethodSet& supported_methods() const override;

 private:
  zintra_core::Task<std::string> do_create(BatchRequests requests,
                                           std::optional<zintra_core::Kwargs> hyperparameters) override;
  zintra_core::Task<schema::BatchStatus> do_status(std::string batch_id) override;
  zintra_core::Task<BatchResults> do_retrieve(std::string batch_id, zintra_core::Kwargs kwargs) override;
  zintra_core::Task<std::vector<zintra_core::Json>> do_list() override;
  zintra_core::Task<void> do_cancel(std::string batch_id) override;

  AnthropicLMInvoker& anthropic_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
