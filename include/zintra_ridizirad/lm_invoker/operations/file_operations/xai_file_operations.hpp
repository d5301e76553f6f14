#pragma once
// The file namespace of XAILMInvoker (`invoker->file()`): xAI's file store.
//
//   schema::UploadedAttachment stored = co_await invoker->file().upload(attachment);
//   // placed in a user message, `stored` is sent as a file content of its id
//
// Every operation opens its own client from the invoker's `client_params()` and makes one call on
// its file service (`list` follows the service's pages); nothing is kept between operations.
// Stored files come back as UploadedAttachments of provider "xai" carrying the service's id and,
// in their metadata, its "filename", "size" (an integer) and "created_at" (RFC 3339 text); their
// own filename, MIME type and data stay empty. An upload sends only the bytes and the filename; a
// download is an Attachment of the bytes, its type detected from them and its name generated; a
// delete sends only the attachment's id, whatever its provider. Every failure reaches the caller
// as FileOperationError labelled with the operation ("file.upload", ...), the client's error as
// its cause; no translation or retry of the invoker applies.
#include <string>

#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"

namespace zintra_clients::xai {
struct File;
}

namespace zintra_ridizirad::lm_invoker {
class XAILMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::file_operations {

class XAIFileOperations : public FileOperations {
 public:
  explicit XAIFileOperations(XAILMInvoker& invoker);
  std::string class_name() const override { return "XAIFileOperations"; }
  // upload, list, retrieve, download, delete.
  const MethodSet& supported_methods() const override;

  // A file of the service as an UploadedAttachment.
  static schema::UploadedAttachment create_uploaded_attachment(const zintra_clients::xai::File& file);

 private:
  zintra_core::Task<schema::UploadedAttachment> do_upload(std::shared_ptr<schema::Attachment> file) override;
  zintra_core::Task<std::vector<schema::UploadedAttachment>> do_list() override;
  zintra_core::Task<schema::UploadedAttachment> do_retrieve(std::string file_id) override;
  zintra_core::Task<std::shared_ptr<schema::Attachment>> do_download(std::string file_id) override;
  zintra_core::Task<void> do_delete(schema::UploadedAttachment file) override;

  XAILMInvoker& xai_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::file_operations
