#pragma once
// The data-store namespace of GoogleLMInvoker (`invoker->data_store()`): file-search stores of
// the Gemini API (Vertex AI has none: every operation raises ValueError there before any
// request). A store's id is its name ("fileSearchStores/abc"), which the invoker's data-store
// native tool names in its file-search request.
//
// `add_file` uploads the attachment's bytes with its MIME type (a "mime_type" option is refused
// as a duplicate argument) and waits for the indexing operation, polling it every
// UPLOAD_FILE_STATUS_CHECK_INTERVAL seconds under the invoker's retry configuration. An
// operation that ends with an error raises RidiziradRuntimeError naming the store, with the
// operation's error in its debug information ("operation_error").
#include <functional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

namespace zintra_clients::google {
class Client;
}

namespace zintra_ridizirad::lm_invoker {
class GoogleLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::data_store_operations {

class GoogleDataStoreOperations : public DataStoreOperations {
 public:
  explicit GoogleDataStoreOperations(GoogleLMInvoker& invoker);
  std::string class_name() const override { return "GoogleDataStoreOperations"; }
  // create, list, delete, add_file.
  const MethodSet& supported_methods() const override;

  // A file-search store record of the service as an attachment store.
  static schema::AttachmentStore create_attachment_store(const zintra_core::Json& file_search_store);

  // The pause between two reads of an indexing operation (tests replace it; unset: a sleep).
  std::function<zintra_core::Task<void>(double seconds)> poll_wait;

 private:
  zintra_core::Task<schema::AttachmentStore> do_create(zintra_core::Kwargs kwargs) override;
  zintra_core::Task<std::vector<schema::AttachmentStore>> do_list() override;
  zintra_core::Task<void> do_delete(schema::AttachmentStore data_store) override;
  zintra_core::Task<void> do_add_file(schema::AttachmentStore data_store, std::shared_ptr<schema::Attachment> file,
                                      zintra_core::Kwargs kwargs) override;

  // The operation once it is done, read again after each pause.
  zintra_core::Task<zintra_core::Json> await_add_file_operation(zintra_clients::google::Client& client,
                                                                zintra_core::Json operation);

  GoogleLMInvoker& google_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::data_store_operations
