#pragma once
// The file namespace of AnthropicLMInvoker (`invoker->file()`): the Anthropic Files API.
//
//   schema::UploadedAttachment stored = co_await invoker->file().upload(attachment);
//   // placed in a message, `stored` is sent as a reference to the stored file
//
// Stored files come back as UploadedAttachments of provider "anthropic" with the record's id and
// MIME type; every other field of the record (its filename, size, creation time, ...) is in their
// metadata. A download is an Attachment of the bytes, its type detected from them. Every failure
// reaches the caller as FileOperationError labelled with the operation ("file.upload", ...).
#include <string>

#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class AnthropicLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::file_operations {

class AnthropicFileOperations : public FileOperations {
 public:
  explicit AnthropicFileOperations(AnthropicLMInvoker& invoker);
  std::string class_name() const override { return "AnthropicFileOperations"; }
  // upload, list, retrieve, download, delete.
  const MethodSet& supported_methods() const override;

  // A file record ({"id", "mime_type", ...}) as an UploadedAttachment; KeyError when the record
  // lacks "id" or "mime_type".
  static schema::UploadedAttachment create_uploaded_attachment(const zintra_core::Json& file);

 private:
  zintra_core::Task<schema::UploadedAttachment> do_upload(std::shared_ptr<schema::Attachment> file) override;
  zintra_core::Task<std::vector<schema::UploadedAttachment>> do_list() override;
  zintra_core::Task<void> do_delete(schema::UploadedAttachment file) override;
  zintra_core::Task<schema::UploadedAttachment> do_retrieve(std::string file_id) override;
  zintra_core::Task<std::shared_ptr<schema::Attachment>> do_download(std::string file_id) override;

  AnthropicLMInvoker& anthropic_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::file_operations
