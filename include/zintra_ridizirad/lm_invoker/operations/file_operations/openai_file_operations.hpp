#pragma once
// The file namespace of OpenAILMInvoker and AzureOpenAILMInvoker (`invoker->file()`): files in the
// OpenAI Files API, uploaded with purpose "user_data".
//
//   UploadedAttachment uploaded = co_await invoker->file().upload(attachment);
//   LMOutput out = co_await invoker->invoke(std::vector<MessageContent>{"Summarize.", uploaded_ptr});
//
// An uploaded file is tagged with the invoker's own provider ("openai", or "azure-openai" for an
// Azure invoker), so the invoker that uploaded it accepts it in a request; its metadata is the
// file record without "id". Every operation is wrapped (FileOperationError naming this class).
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
class OpenAILMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::file_operations {

class OpenAIFileOperations : public FileOperations {
 public:
  explicit OpenAIFileOperations(OpenAILMInvoker& invoker);
  std::string class_name() const override { return "OpenAIFileOperations"; }
  // upload, list, retrieve, download, delete.
  const MethodSet& supported_methods() const override;

  // A file record of the Files API as an uploaded attachment of the invoker's provider.
  schema::UploadedAttachment create_uploaded_attachment(const zintra_core::Json& file) const;

 private:
  zintra_core::Task<schema::UploadedAttachment> do_upload(std::shared_ptr<schema::Attachment> file) override;
  // Every page of the listing.
  zintra_core::Task<std::vector<schema::UploadedAttachment>> do_list() override;
  zintra_core::Task<void> do_delete(schema::UploadedAttachment file) override;
  zintra_core::Task<schema::UploadedAttachment> do_retrieve(std::string file_id) override;
  // The content as a new attachment: MIME type and extension from the bytes, a generated name.
  zintra_core::Task<std::shared_ptr<schema::Attachment>> do_download(std::string file_id) override;

  OpenAILMInvoker& openai_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::file_operations
