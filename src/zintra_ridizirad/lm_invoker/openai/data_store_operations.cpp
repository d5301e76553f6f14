// OpenAIDataStoreOperations: OpenAI vector stores through the invoker's client; adding a file is
// an upload, an attach and a wait until the service has processed it.
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"

#include <utility>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"

namespace zintra_ridizirad::lm_invoker::operations::data_store_operations {

namespace pyfmt = zintra_core::pyfmt;
namespace oai = openai_schema;
using client_management::ManagedClient;
using schema::AttachmentStore;
using zintra_clients::openai::AsyncOpenAI;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// Creates, lists and deletes OpenAI vector stores and adds files to them. Each operation puts its
// API calls in a coroutine lambda and hands it to get_client, which runs it with a managed client;
// returned store records are then turned into AttachmentStore values. Lambdas that take arguments
// capture them by reference from the operation's own coroutine frame, so the operation must await
// the task before it returns. Adding a file chains upload, attach and status polling, with only
// the polling under retry.
OpenAIDataStoreOperations::OpenAIDataStoreOperations(OpenAILMInvoker& invoker)
    : DataStoreOperations(invoker), openai_(invoker) {}

// The set is built on the first call and shared by all instances, so the returned reference stays
// valid. Each name stands for one do_ method below, and the two should change together.
const MethodSet& OpenAIDataStoreOperations::supported_methods() const {
  static const MethodSet methods = {"create", "list", "delete", "add_file"};
  return methods;
}

// Throws if the record has no ID. Every other field except the name goes into the metadata, and
// the ID is repeated there: a record with an ID, a name and a status gives metadata with the ID
// and the status.
AttachmentStore OpenAIDataStoreOperations::create_attachment_store(const Json& file_search_store) {
  AttachmentStore store;
  store.id = file_search_store.at(oai::Key::ID).get<std::string>();
  // Data stores stay "openai" for every OpenAI invoker: the data-store tool accepts only those.
  store.provider = std::string(zintra_core::enums::value(schema::ModelProvider::OPENAI));
  for (auto it = file_search_store.begin(); it != file_search_store.end(); ++it)
    if (it.key() != oai::Key::NAME) store.metadata[it.key()] = it.value();
  return store;
}

Task<AttachmentStore> OpenAIDataStoreOperations::do_create(Kwargs kwargs) {
  auto call = [&kwargs](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    // The options are moved into the request, so kwargs must not be read after this point.
    auto creating = OpenAILMInvoker::openai_client(managed).vector_stores().create(std::move(kwargs));
    co_return co_await std::move(creating);
  };
  auto creating = openai_.get_client(std::move(call));
  const Json created = co_await std::move(creating);
  AttachmentStore store = create_attachment_store(created);
  openai_.logger().info("Created vector store with ID: " + pyfmt::repr(store.id) + ".");
  co_return store;
}

Task<std::vector<AttachmentStore>> OpenAIDataStoreOperations::do_list() {
  auto call = [](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    auto reading = OpenAILMInvoker::openai_client(managed).vector_stores().list();
    zintra_clients::openai::Page page = co_await std::move(reading);
    co_return page.data();
  };
  auto reading = openai_.get_client(std::move(call));
  const Json records = co_await std::move(reading);
  std::vector<AttachmentStore> stores;
  stores.reserve(records.size());
  // A single record without an ID makes the whole listing throw; an empty result gives an empty
  // vector.
  for (const Json& record : records) stores.push_back(create_attachment_store(record));
  openai_.logger().info("Found " + std::to_string(stores.size()) + " vector stores.");
  co_return stores;
}

// The store is taken by value, so the reference held by the lambda stays valid while the request
// is suspended. Only its ID is sent.
Task<void> OpenAIDataStoreOperations::do_delete(AttachmentStore data_store) {
  auto call = [&data_store](std::shared_ptr<ManagedClient> managed) -> Task<void> {
    auto deleting = OpenAILMInvoker::openai_client(managed).vector_stores().del(data_store.id);
    co_await std::move(deleting);
  };
  auto deleting = openai_.get_client(std::move(call));
  co_await std::move(deleting);
  // Reached only when the request did not throw.
  openai_.logger().info("Deleted vector store with ID: " + pyfmt::repr(data_store.id) + ".");
}

namespace {

// Queries the processing status of an attached file until the service has processed it.
Task<void> await_add_file_operation(const OpenAILMInvoker& invoker, AsyncOpenAI& client, const Json& file,
                                    const zintra_core::retry::RetryHooks& hooks) {
  // Both IDs come from the attach response and are required: at() throws if either is missing.
  const std::string file_id = file.at(oai::Key::ID).get<std::string>();
  const std::string vector_store_id = file.at("vector_store_id").get<std::string>();
  // The loop has no attempt limit of its own. It ends when the service reports completion, failure
  // or cancellation, or when a query throws.
  while (true) {
    auto querying = client.vector_stores().files().retrieve(vector_store_id, file_id);
    const Json operation = co_await std::move(querying);
    // The conditional yields a temporary whose life the reference extends, so a missing status
    // reads as null instead of being looked up in a const object, which must not be done for an
    // absent key.
    const Json& status = operation.contains(oai::Key::STATUS) ? operation[oai::Key::STATUS] : Json();
    // A missing or unknown status becomes nullopt, which matches neither branch below, so it is
    // treated as still in progress and queried again.
    const auto known = status.is_string() ? zintra_core::enums::try_from_value<oai::FileUploadStatus>(status.get<std::string>())
                                          : std::nullopt;
    if (known == oai::FileUploadStatus::COMPLETED) {
      invoker.logger().info("Added file to data store with ID: " + pyfmt::repr(operation.value("vector_store_id", vector_store_id)) + ".");
      co_return;
    }
    if (known == oai::FileUploadStatus::FAILED || known == oai::FileUploadStatus::CANCELLED) {
      // last_error may be absent, null or incomplete, so each level is checked before it is read.
      // With a null last_error the report carries "unknown_error" and "Unknown error".
      const Json& last_error = operation.contains("last_error") ? operation["last_error"] : Json();
      const Json& code = last_error.is_object() && last_error.contains(oai::Key::CODE) ? last_error[oai::Key::CODE] : Json();
      const Json& message =
          last_error.is_object() && last_error.contains(oai::Key::MESSAGE) ? last_error[oai::Key::MESSAGE] : Json();
      Json debug_info = Json::object();
      debug_info["file_id"] = file_id;
      debug_info["vector_store_id"] = vector_store_id;
      debug_info["status"] = status;
      debug_info["error_code"] = code.is_null() ? Json("unknown_error") : code;
      debug_info["error_message"] = message.is_null() ? Json("Unknown error") : message;
      throw exceptions::FileOperationError(exceptions::InvokerErrorArgs{
          .message = "File processing " + std::string(zintra_core::enums::value(*known)) +
                     ". Check that the file is valid and supported, then add it again.",
          .class_name = invoker.class_name(),
          .debug_info = std::move(debug_info)});
    }
    // The first query goes out at once and the pause comes only between queries. A sleep hook,
    // when set, replaces the real timer.
    auto pausing = hooks.sleep ? hooks.sleep(constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL)
                               : zintra_core::concurrency::sleep(constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL);
    co_await std::move(pausing);
  }
}

}  // namespace

// The parameters are held by value in this frame and the lambda refers to them, so they last
// through the upload, the attach and the polling.
Task<void> OpenAIDataStoreOperations::do_add_file(AttachmentStore data_store, std::shared_ptr<schema::Attachment> file,
                                                  Kwargs kwargs) {
  auto call = [this, &data_store, &file, &kwargs](std::shared_ptr<ManagedClient> managed) -> Task<void> {
    AsyncOpenAI& client = OpenAILMInvoker::openai_client(managed);
    openai_.logger().info("Uploading file " + pyfmt::repr(file->filename) + " to OpenAI Files API.");
    zintra_clients::openai::FileUpload upload{.filename = file->filename, .data = file->data, .content_type = file->mime_type};
    auto uploading = client.files().create(std::move(upload), VECTOR_STORE_FILE_PURPOSE);
    const Json uploaded = co_await std::move(uploading);
    // The attach step refers to the uploaded file by this ID, so the upload has to finish first.
    const std::string file_id = uploaded.at(oai::Key::ID).get<std::string>();
    openai_.logger().info("Adding file " + pyfmt::repr(file_id) + " to vector store " + data_store.repr() + ".");
    // The caller's options go to the attach step only, and cannot stand in for its own arguments.
    for (const char* fixed : {"vector_store_id", "file_id"})
      if (kwargs.contains(fixed))
        throw zintra_core::TypeError("AsyncFiles.create() got multiple values for keyword argument " + pyfmt::repr(fixed));
    // The options are moved only here, after the check above has read them.
    auto attaching = client.vector_stores().files().create(data_store.id, file_id, std::move(kwargs));
    const Json attached = co_await std::move(attaching);
    // Only the polling is wrapped in retry. A new attempt starts again from the same attach
    // response, so the file is neither uploaded nor attached twice. The lambda borrows the client
    // and that response from this frame, which is why the task is awaited right below.
    auto waiting = zintra_core::retry::retry(
        openai_.retry_config(), [&] { return await_add_file_operation(openai_, client, attached, add_file_hooks); },
        add_file_hooks);
    co_await std::move(waiting);
  };
  auto adding = openai_.get_client(std::move(call));
  co_await std::move(adding);
}

}  // namespace zintra_ridizirad::lm_invoker::operations::data_store_operations
