#pragma once
// The file namespace of an LM invoker (`invoker.file()`): files in the provider's own file store.
//
//   schema::UploadedAttachment uploaded = co_await invoker->file().upload(attachment);
//   std::shared_ptr<schema::Attachment> content = co_await invoker->file().download(uploaded.id);
//
// The base refuses every operation with OperationUnsupportedError naming the invoker's class. A
// provider subclass overrides the private `do_<operation>` hooks it implements, declares them in
// supported_methods() and its own class_name(), and is made by its invoker's
// make_file_operations(). Every override runs wrapped: an unexpected failure reaches the caller
// as FileOperationError naming the provider namespace class, with the failure as cause (a
// FileOperationError passes unchanged; a cancellation passes untouched). A further public
// operation of a subclass wraps itself the same way, through run_wrapped_operation with the
// label "file.<name>".
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_ridizirad/lm_invoker/operations/utils.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {
class BaseLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::file_operations {

class FileOperations : public SupportedMethodsMixin {
 public:
  // Keeps `invoker`, which owns the namespace and outlives it.
  explicit FileOperations(BaseLMInvoker& invoker) : invoker_(invoker) {}

  std::string class_name() const override { return "FileOperations"; }

  // Uploads a file to the provider.
  zintra_core::Task<schema::UploadedAttachment> upload(std::shared_ptr<schema::Attachment> file);
  // The provider's files.
  zintra_core::Task<std::vector<schema::UploadedAttachment>> list();
  // Deletes a file from the provider (`delete` in the labels).
  zintra_core::Task<void> delete_(schema::UploadedAttachment file);
  // The details of an uploaded file.
  zintra_core::Task<schema::UploadedAttachment> retrieve(std::string file_id);
  // The content of an uploaded file, its bytes in `data`.
  zintra_core::Task<std::shared_ptr<schema::Attachment>> download(std::string file_id);

 protected:
  BaseLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  // The provider's operations; each base form refuses.
  virtual zintra_core::Task<schema::UploadedAttachment> do_upload(std::shared_ptr<schema::Attachment> file);
  virtual zintra_core::Task<std::vector<schema::UploadedAttachment>> do_list();
  virtual zintra_core::Task<void> do_delete(schema::UploadedAttachment file);
  virtual zintra_core::Task<schema::UploadedAttachment> do_retrieve(std::string file_id);
  virtual zintra_core::Task<std::shared_ptr<schema::Attachment>> do_download(std::string file_id);

  BaseLMInvoker& invoker_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::file_operations
