// OpenAIFileOperations: the OpenAI Files API through the invoker's client, one call per operation.
#include "zintra_ridizirad/lm_invoker/operations/file_operations/openai_file_operations.hpp"

#include <utility>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"

namespace zintra_ridizirad::lm_invoker::operations::file_operations {

namespace pyfmt = zintra_core::pyfmt;
namespace oai = openai_schema;
using client_management::ManagedClient;
using schema::Attachment;
using schema::UploadedAttachment;
using zintra_clients::openai::AsyncOpenAI;
using zintra_core::Json;
using zintra_core::Task;

// Uploads, lists, retrieves, downloads and deletes files through the OpenAI Files API. Each
// operation wraps its request in a coroutine lambda, passes it to get_client and awaits the
// result, logging once the request has succeeded. File records are converted by
// create_uploaded_attachment, while a download yields a plain Attachment made from the bytes.
// Lambdas that use an argument hold a reference to it in the operation's frame, so the task must
// be awaited before the operation ends.
OpenAIFileOperations::OpenAIFileOperations(OpenAILMInvoker& invoker) : FileOperations(invoker), openai_(invoker) {}

// Built once on first use and shared by all instances. A name listed here needs its matching do_
// method below.
const MethodSet& OpenAIFileOperations::supported_methods() const {
  static const MethodSet methods = {"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

// Splits a file record into the ID, which gets its own field, and the metadata, which holds all
// the rest: a record with an ID and a filename gives metadata with the filename alone. The object
// check guards only the loop; a record without an ID still throws at the return.
UploadedAttachment OpenAIFileOperations::create_uploaded_attachment(const Json& file) const {
  Json metadata = Json::object();
  if (file.is_object())
    for (auto it = file.begin(); it != file.end(); ++it)
      if (it.key() != oai::Key::ID) metadata[it.key()] = it.value();
  // The invoker's own provider: an Azure invoker accepts what it uploaded.
  return UploadedAttachment(file.at(oai::Key::ID).get<std::string>(), openai_.model_provider(), std::move(metadata));
}

// The shared pointer is taken by value, which keeps the attachment alive until the upload has
// finished.
Task<UploadedAttachment> OpenAIFileOperations::do_upload(std::shared_ptr<Attachment> file) {
  auto call = [&file](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    zintra_clients::openai::FileUpload upload{.filename = file->filename, .data = file->data, .content_type = file->mime_type};
    auto uploading = OpenAILMInvoker::openai_client(managed).files().create(std::move(upload), oai::InputType::USER_DATA);
    co_return co_await std::move(uploading);
  };
  auto uploading = openai_.get_client(std::move(call));
  const Json record = co_await std::move(uploading);
  // The ID logged below is read from the converted record, so a response without one throws before
  // anything is logged.
  UploadedAttachment uploaded = create_uploaded_attachment(record);
  openai_.logger().info("Uploaded file with ID: " + pyfmt::repr(uploaded.id) + ".");
  co_return uploaded;
}

Task<std::vector<UploadedAttachment>> OpenAIFileOperations::do_list() {
  auto call = [](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    auto pager = OpenAILMInvoker::openai_client(managed).files().list();
    Json records = Json::array();
    // The pager hands out one record at a time and an empty optional at the end. Collecting them
    // inside the lambda keeps the whole walk on the one managed client. No files at all gives an
    // empty array, and so an empty vector.
    while (true) {
      auto reading = pager->next();
      std::optional<Json> record = co_await std::move(reading);
      if (!record) break;
      records.push_back(std::move(*record));
    }
    co_return records;
  };
  auto listing = openai_.get_client(std::move(call));
  const Json records = co_await std::move(listing);
  openai_.logger().info("Found " + std::to_string(records.size()) + " files.");
  std::vector<UploadedAttachment> files;
  files.reserve(records.size());
  // Conversion stops at the first record without an ID, and the listing then fails as a whole.
  for (const Json& record : records) files.push_back(create_uploaded_attachment(record));
  co_return files;
}

// The ID is taken by value because the lambda refers to it while the request is suspended.
Task<UploadedAttachment> OpenAIFileOperations::do_retrieve(std::string file_id) {
  auto call = [&file_id](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    auto reading = OpenAILMInvoker::openai_client(managed).files().retrieve(file_id);
    co_return co_await std::move(reading);
  };
  auto reading = openai_.get_client(std::move(call));
  const Json record = co_await std::move(reading);
  openai_.logger().info("Retrieved file with ID: " + pyfmt::repr(file_id) + ".");
  // The result is built from the service's record, so its ID is the one returned there and not the
  // argument.
  co_return create_uploaded_attachment(record);
}

Task<std::shared_ptr<Attachment>> OpenAIFileOperations::do_download(std::string file_id) {
  auto call = [&file_id](std::shared_ptr<ManagedClient> managed) -> Task<std::string> {
    auto reading = OpenAILMInvoker::openai_client(managed).files().content(file_id);
    co_return co_await std::move(reading);
  };
  auto reading = openai_.get_client(std::move(call));
  std::string content = co_await std::move(reading);
  openai_.logger().info("Downloaded content for file with ID: " + pyfmt::repr(file_id) + ".");
  // Only the content is fetched, so the attachment is built from the bytes alone; the file's
  // record, with its stored name, is not requested. A caller who needs that calls do_retrieve as
  // well.
  co_return std::make_shared<Attachment>(Attachment::from_bytes(std::move(content)));
}

// Only the ID of the attachment is sent; its provider is not compared with the invoker's here.
Task<void> OpenAIFileOperations::do_delete(UploadedAttachment file) {
  auto call = [&file](std::shared_ptr<ManagedClient> managed) -> Task<void> {
    // The answer ("deleted": true or false) is not looked at: only a failure fails.
    auto deleting = OpenAILMInvoker::openai_client(managed).files().del(file.id);
    co_await std::move(deleting);
  };
  auto deleting = openai_.get_client(std::move(call));
  // A failed request throws here, so the message below is not logged for it.
  co_await std::move(deleting);
  openai_.logger().info("Deleted file with ID: " + pyfmt::repr(file.id) + ".");
}

}  // namespace zintra_ridizirad::lm_invoker::operations::file_operations
