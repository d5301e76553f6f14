#pragma once
// The data-store namespace of an LM invoker (`invoker.data_store()`): provider-side stores of files
// that a model searches during a call through the data-store native tool.
//
//   schema::AttachmentStore store = co_await invoker->data_store().create(Kwargs{{"name", "docs"}});
//   co_await invoker->data_store().add_file(store, attachment);
//
// The base refuses every operation with OperationUnsupportedError naming the invoker's class. A
// provider subclass overrides the private `do_<operation>` hooks it implements, declares them in
// supported_methods() and its own class_name(), and is made by its invoker's
// make_data_store_operations(). Nothing is wrapped: a provider's failure reaches the caller as
// the provider raised it.
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/operations/utils.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"

namespace zintra_ridizirad::lm_invoker {
class BaseLMInvoker;
}

namespace zintra_ridizirad::lm_invoker::operations::data_store_operations {

class DataStoreOperations : public SupportedMethodsMixin {
 public:
  // Keeps `invoker`, which owns the namespace and outlives it.
  explicit DataStoreOperations(BaseLMInvoker& invoker) : invoker_(invoker) {}

  std::string class_name() const override { return "DataStoreOperations"; }

  // A new store; `kwargs` are the provider's options for it.
  zintra_core::Task<schema::AttachmentStore> create(zintra_core::Kwargs kwargs = {});
  // The provider's stores.
  zintra_core::Task<std::vector<schema::AttachmentStore>> list();
  // Deletes a store (`delete` in the labels).
  zintra_core::Task<void> delete_(schema::AttachmentStore data_store);
  // Adds a file to a store; `kwargs` are the provider's options for the addition.
  zintra_core::Task<void> add_file(schema::AttachmentStore data_store, std::shared_ptr<schema::Attachment> file,
                                   zintra_core::Kwargs kwargs = {});

 protected:
  BaseLMInvoker& invoker() const noexcept { return invoker_; }

 private:
  // The provider's operations; each base form refuses, whatever it is given.
  virtual zintra_core::Task<schema::AttachmentStore> do_create(zintra_core::Kwargs kwargs);
  virtual zintra_core::Task<std::vector<schema::AttachmentStore>> do_list();
  virtual zintra_core::Task<void> do_delete(schema::AttachmentStore data_store);
  virtual zintra_core::Task<void> do_add_file(schema::AttachmentStore data_store,
                                              std::shared_ptr<schema::Attachment> file, zintra_core::Kwargs kwargs);

  BaseLMInvoker& invoker_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::data_store_operations
