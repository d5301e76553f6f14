/*
 * Gives an invoker its file operations, each run through run_wrapped_operation with
 * FileOperationError as the error type and a label such as "file.upload". The wrapper receives a
 * lambda that calls the matching do_ method, and the defaults of those methods throw
 * detail::DefaultOperation, which carries no details of its own.
 */
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"

#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::operations::file_operations {

using exceptions::FileOperationError;
using schema::Attachment;
using schema::UploadedAttachment;
using zintra_core::Task;

// The lambda moves the parameter out, so it has something to upload only the first time it is
// called; repeating the operation inside the wrapper would need a copy instead.
Task<UploadedAttachment> FileOperations::upload(std::shared_ptr<Attachment> file) {
  auto run = run_wrapped_operation<FileOperationError, UploadedAttachment>(
      invoker_.class_name(), class_name(), "file.upload", [&] { return do_upload(std::move(file)); });
  // The task has to be awaited here, not returned: the lambda refers to this coroutine's parameter
  // by reference, and the frame must stay alive until the wrapped run is done. The other
  // operations that take an argument depend on this too.
  co_return co_await std::move(run);
}

Task<std::vector<UploadedAttachment>> FileOperations::list() {
  auto run = run_wrapped_operation<FileOperationError, std::vector<UploadedAttachment>>(
      invoker_.class_name(), class_name(), "file.list", [&] { return do_list(); });
  co_return co_await std::move(run);
}

Task<void> FileOperations::delete_(UploadedAttachment file) {
  auto run = run_wrapped_operation<FileOperationError, void>(invoker_.class_name(), class_name(), "file.delete",
                                                             [&] { return do_delete(std::move(file)); });
  // With a void result there is nothing to return; the co_await alone makes this a coroutine and
  // lets a failure through.
  co_await std::move(run);
}

Task<UploadedAttachment> FileOperations::retrieve(std::string file_id) {
  auto run = run_wrapped_operation<FileOperationError, UploadedAttachment>(
      invoker_.class_name(), class_name(), "file.retrieve", [&] { return do_retrieve(std::move(file_id)); });
  co_return co_await std::move(run);
}

Task<std::shared_ptr<Attachment>> FileOperations::download(std::string file_id) {
  auto run = run_wrapped_operation<FileOperationError, std::shared_ptr<Attachment>>(
      invoker_.class_name(), class_name(), "file.download", [&] { return do_download(std::move(file_id)); });
  co_return co_await std::move(run);
}

// The defaults are coroutines, so they refuse when awaited, not when called.
Task<UploadedAttachment> FileOperations::do_upload(std::shared_ptr<Attachment>) {
  throw detail::DefaultOperation{};
  // Not reached after the throw, but it makes the function a coroutine, as do the closing
  // co_returns in the defaults below.
  co_return UploadedAttachment{};
}

Task<std::vector<UploadedAttachment>> FileOperations::do_list() {
  throw detail::DefaultOperation{};
  co_return std::vector<UploadedAttachment>{};
}

Task<void> FileOperations::do_delete(UploadedAttachment) {
  throw detail::DefaultOperation{};
  co_return;
}

Task<UploadedAttachment> FileOperations::do_retrieve(std::string) {
  throw detail::DefaultOperation{};
  co_return UploadedAttachment{};
}

Task<std::shared_ptr<Attachment>> FileOperations::do_download(std::string) {
  throw detail::DefaultOperation{};
  co_return std::shared_ptr<Attachment>{};
}

}  // namespace zintra_ridizirad::lm_invoker::operations::file_operations
