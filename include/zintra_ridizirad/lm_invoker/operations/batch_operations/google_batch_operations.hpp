#pragma once
// The batch namespace of GoogleLMInvoker (`invoker->batch()`): requests run as one batch job of
// the Gemini API with inlined requests and responses (Vertex AI has no inlined batches: every
// operation raises ValueError there before any request).
//
// Each inlined request is what a standard call of the same input would send: the messages of the
// invoker's input processing, formatted, with the whole runtime configuration (system
// instruction, tools, response schema, thinking, the hyperparameters) through the request
// configuration encoder; its metadata carries the request's key ({"key": "<request id>"}). Only
// the job's own settings ("display_name") go to the job. `retrieve` keys each output by the key
// its response carries back, else by the `custom_request_ids` given, else "1", "2", ... in
// response order; a response with an error gives an output without items whose finish details
// are the error. Job states read as the service writes them ("BATCH_STATE_..." or
// "JOB_STATE_..."); a cancelled job reads as failed.
#include <string>

#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class GoogleLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

// The job settings of a batch (the client library's CreateBatchJobConfig); every other
// hyperparameter configures each request.
inline constexpr const char* GOOGLE_BATCH_JOB_CONFIG_KEYS[] = {"display_name"};

// The service's job states under both prefixes ("JOB_STATE_PENDING", "BATCH_STATE_PENDING", ...).
const BatchStatusMap& GOOGLE_BATCH_STATUS_MAP();

class GoogleBatchOperations : public BatchOperations {
 public:
  explicit GoogleBatchOperations(GoogleLMInvoker& invoker);
  std::string class_name() const override { return "GoogleBatchOperations"; }
  // create, status, retrieve, list, cancel, invoke.
  const MethodSet& supported_methods() const override;

 private:
  zintra_core::Task<std::string> do_create(BatchRequests requests,
                                           std::optional<zintra_core::Kwargs> hyperparameters) override;
  zintra_core::Task<schema::BatchStatus> do_status(std::string batch_id) override;
  zintra_core::Task<BatchResults> do_retrieve(std::string batch_id, zintra_core::Kwargs kwargs) override;
  zintra_core::Task<std::vector<zintra_core::Json>> do_list() override;
  zintra_core::Task<void> do_cancel(std::string batch_id) override;

  GoogleLMInvoker& google_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
