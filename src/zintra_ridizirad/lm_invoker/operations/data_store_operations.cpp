/*
 * Gives an invoker its data store operations as thin forwarders over do_ methods, whose defaults
 * here refuse with an error naming the invoker's class and the operation. The forwarders are plain
 * functions that return the do_ method's task directly, so no extra coroutine stands between
 * caller and provider.
 */
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/data_store_operations.hpp"

#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::operations::data_store_operations {

using schema::Attachment;
using schema::AttachmentStore;
using zintra_core::Kwargs;
using zintra_core::Task;

// The public operations only forward: this namespace wraps nothing, so a provider's failure, and
// the base refusal, reach the caller unchanged.
Task<AttachmentStore> DataStoreOperations::create(Kwargs kwargs) { return do_create(std::move(kwargs)); }

Task<std::vector<AttachmentStore>> DataStoreOperations::list() { return do_list(); }

Task<void> DataStoreOperations::delete_(AttachmentStore data_store) { return do_delete(std::move(data_store)); }

Task<void> DataStoreOperations::add_file(AttachmentStore data_store, std::shared_ptr<Attachment> file,
                                         Kwargs kwargs) {
  // The arguments are moved into the by-value parameters of do_add_file. As a coroutine it keeps
  // them in its own frame, so the returned task does not refer back to this function's parameters,
  // which are gone once it returns.
  return do_add_file(std::move(data_store), std::move(file), std::move(kwargs));
}

// Coroutines, so that they refuse when awaited, not when called.
Task<AttachmentStore> DataStoreOperations::do_create(Kwargs) {
  throw operation_unsupported_error(invoker_.class_name(), "data_store.create()");
  // Unreachable, yet it must stay: this keyword turns the function into a coroutine.
  co_return AttachmentStore{};
}

Task<std::vector<AttachmentStore>> DataStoreOperations::do_list() {
  throw operation_unsupported_error(invoker_.class_name(), "data_store.list()");
  co_return std::vector<AttachmentStore>{};
}

Task<void> DataStoreOperations::do_delete(AttachmentStore) {
  throw operation_unsupported_error(invoker_.class_name(), "data_store.delete()");
  co_return;
}

Task<void> DataStoreOperations::do_add_file(AttachmentStore, std::shared_ptr<Attachment>, Kwargs) {
  throw operation_unsupported_error(invoker_.class_name(), "data_store.add_file()");
  co_return;
}

}  // namespace zintra_ridizirad::lm_invoker::operations::data_store_operations
