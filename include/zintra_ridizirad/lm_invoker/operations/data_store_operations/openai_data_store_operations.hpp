#pragma once
// The data-store namespace of OpenAILMInvoker and AzureOpenAILMInvoker (`invoker->data_store()`):
// OpenAI vector stores, the stores the data-store native tool searches.
//
//   AttachmentStore store = co_await invoker->data_store().create(Kwargs{{"name", "docs"}});
//   co_await invoker->data_store().add_file(store, attachment);  // returns once processed
//
// A store is an AttachmentStore of provider "openai" whose metadata is the vector store record
// without "name". add_file uploads the attachment with purpose "assistants", attaches it with the
// caller's options and queries its processing status every second until the service reports it
// processed, under the invoker's retry configuration (whose timeout bounds the wait). A file whose
// processing failed or was cancelled raises FileOperationError with the service's error in its
// debug information. Nothing else is wrapped: the client layer's errors reach the caller as raised.
#include <functional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class OpenAILMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::data_store_operations {

// The purpose of a file uploaded into a vector store.
inline constexpr const char* VECTOR_STORE_FILE_PURPOSE = "assistants";

class OpenAIDataStoreOperations : public DataStoreOperations {
 public:
  explicit OpenAIDataStoreOperations(OpenAILMInvoker& invoker);
  std::string class_name() const override { return "OpenAIDataStoreOperations"; }
  // create, list, delete, add_file.
  const MethodSet& supported_methods() const override;

  // A vector store record as an attachment store.
  static schema::AttachmentStore create_attachment_store(const zintra_core::Json& file_search_store);

  // The waits of add_file: between two status queries and between the retries of the wait (a
  // test replaces the sleep).
  zintra_core::retry::RetryHooks add_file_hooks;

 private:
  zintra_core::Task<schema::AttachmentStore> do_create(zintra_core::Kwargs kwargs) override;
  // The first page only.
  zintra_core::Task<std::vector<schema::AttachmentStore>> do_list() override;
  zintra_core::Task<void> do_delete(schema::AttachmentStore data_store) override;
  zintra_core::Task<void> do_add_file(schema::AttachmentStore data_store, std::shared_ptr<schema::Attachment> file,
                                      zintra_core::Kwargs kwargs) override;

  OpenAILMInvoker& openai_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::data_store_operations
