#pragma once
// The file namespace of GoogleLMInvoker (`invoker->file()`): files of the Gemini API's file
// service, through the invoker's one client.
//
//   UploadedAttachment uploaded = co_await invoker->file().upload(attachment);   // waits until ACTIVE
//   ... Message::user({"Describe it.", std::make_shared<UploadedAttachment>(uploaded)}) ...
//
// `upload` sends the bytes with their MIME type (no display name), then polls the file every
// UPLOAD_FILE_STATUS_CHECK_INTERVAL seconds under the invoker's retry configuration (its timeout
// bounds the wait) until it is ACTIVE or FAILED; FAILED raises FileOperationError "Failed to
// upload file with ID: '<name>'. ..." with "file_id" and "error_message" in its debug
// information. An uploaded attachment's id is the file's name ("files/abc"), its URL the file's
// URI, its metadata the file record's other fields (snake_case, absent ones as null). Vertex AI
// has no file service: there every operation raises FileOperationError before any request, and
// supported_methods() is empty. `download` is not offered.
#include <functional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"

namespace zintra_clients::google {
class Client;
}

namespace zintra_ridizirad::lm_invoker {
class GoogleLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::file_operations {

class GoogleFileOperations : public FileOperations {
 public:
  explicit GoogleFileOperations(GoogleLMInvoker& invoker);
  std::string class_name() const override { return "GoogleFileOperations"; }
  // upload, list, retrieve, delete; none with Vertex AI authentication (read at every call).
  const MethodSet& supported_methods() const override;

  // A file record of the service as an uploaded attachment.
  static schema::UploadedAttachment create_uploaded_attachment(const zintra_core::Json& file);

  // The pause between two reads of a processing file (tests replace it; unset: a sleep).
  std::function<zintra_core::Task<void>(double seconds)> poll_wait;

 private:
  zintra_core::Task<schema::UploadedAttachment> do_upload(std::shared_ptr<schema::Attachment> file) override;
  zintra_core::Task<std::vector<schema::UploadedAttachment>> do_list() override;
  zintra_core::Task<void> do_delete(schema::UploadedAttachment file) override;
  zintra_core::Task<schema::UploadedAttachment> do_retrieve(std::string file_id) override;

  void validate_auth() const;
  // The record once its state is ACTIVE or FAILED, read again after each pause.
  zintra_core::Task<zintra_core::Json> await_upload_file_operation(zintra_clients::google::Client& client,
                                                                   zintra_core::Json file);

  GoogleLMInvoker& google_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::file_operations
