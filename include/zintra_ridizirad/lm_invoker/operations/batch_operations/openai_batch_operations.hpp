#pragma once
// The batch namespace of OpenAILMInvoker and AzureOpenAILMInvoker (`invoker->batch()`): Responses
// requests run as one job of the OpenAI Batch API.
//
//   BatchResults results = co_await invoker->batch().invoke({{"q1", "Hello"}, {"q2", "Bye"}});
//
// create() prepares every request as a direct call prepares it (input processing, the request
// configuration, message formatting), writes one JSON line per request ("custom_id", "method",
// "url", "body"), uploads the lines with purpose "batch" and creates the job over them. retrieve()
// reads the job's output file and its error file, so every submitted request gets an entry: a
// parsed response, or an output whose finish details carry that request's failure. The five
// primitives let the client layer's errors through unchanged; invoke() translates them.
#include <string>

#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class OpenAILMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

inline constexpr const char* OPENAI_RESPONSES_API_ENDPOINT = "/v1/responses";
inline constexpr const char* OPENAI_DEFAULT_BATCH_COMPLETION_WINDOW = "24h";

// OpenAI's job statuses; "cancelled" has no status of its own and reads as failed.
const BatchStatusMap& OPENAI_BATCH_STATUS_MAP();

class OpenAIBatchOperations : public BatchOperations {
 public:
  explicit OpenAIBatchOperations(OpenAILMInvoker& invoker);
  std::string class_name() const override { return "OpenAIBatchOperations"; }
  // create, status, retrieve, list, cancel, invoke.
  const MethodSet& supported_methods() const override;

  // The input file of `requests`: one JSON line per request, in order, joined by "\n" (no newline
  // after the last), as Python's json.dumps writes them. Refuses with RidiziradValueError an MCP
  // connector whose authorization is OAuth credentials or a token function: a token written into
  // an uploaded file would outlive its validity. "mcp_connector_auth_kwargs" is never written.
  std::string build_input_file(const BatchRequests& requests,
                               const std::optional<zintra_core::Kwargs>& hyperparameters) const;

  // One line of an output or error file as an output: a provider error, an HTTP error, a missing
  // or unreadable body and a failed response each give an output whose finish details say so
  // (logged at warning); a response gives what a direct call of the same response gives.
  schema::LMOutput process_batch_result(const zintra_core::Json& data) const;

 private:
  zintra_core::Task<std::string> do_create(BatchRequests requests,
                                           std::optional<zintra_core::Kwargs> hyperparameters) override;
  zintra_core::Task<schema::BatchStatus> do_status(std::string batch_id) override;
  zintra_core::Task<BatchResults> do_retrieve(std::string batch_id, zintra_core::Kwargs kwargs) override;
  zintra_core::Task<std::vector<zintra_core::Json>> do_list() override;
  zintra_core::Task<void> do_cancel(std::string batch_id) override;

  OpenAILMInvoker& openai_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
