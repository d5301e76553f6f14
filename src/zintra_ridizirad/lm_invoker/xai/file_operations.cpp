// The file namespace of XAILMInvoker: each operation a client of its own from the invoker's client
// parameters, one call on its file service (the listing follows the pages), the info line, then
// the result.
#include "zintra_ridizirad/lm_invoker/operations/file_operations/xai_file_operations.hpp"

#include <set>

#include "zintra_clients/xai/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/lm_invoker/schema/xai.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

std::unique_ptr<operations::file_operations::FileOperations> XAILMInvoker::make_file_operations() {
  return std::make_unique<operations::file_operations::XAIFileOperations>(*this);
}

namespace operations::file_operations {

using zintra_clients::xai::AsyncClient;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace xs = xai_schema;

namespace {

// What an operation needs of its invoker, copied into its frame before the first suspension.
struct Context {
  Kwargs client_params;
  zintra_core::Logger logger;
};

Context context_of(const XAILMInvoker& invoker) { return Context{invoker.client_params(), invoker.logger()}; }

std::string in_quotes(const std::string& id) { return "'" + id + "'"; }

}  // namespace

XAIFileOperations::XAIFileOperations(XAILMInvoker& invoker) : FileOperations(invoker), xai_(invoker) {}

const MethodSet& XAIFileOperations::supported_methods() const {
  static const MethodSet methods = {"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

schema::UploadedAttachment XAIFileOperations::create_uploaded_attachment(const zintra_clients::xai::File& file) {
  Json metadata = Json::object();
  metadata[xs::Key::FILENAME] = file.filename;
  metadata[xs::Key::SIZE] = file.size;
  metadata[xs::Key::CREATED_AT] = file.created_at;
  return schema::UploadedAttachment(file.id, std::string(zintra_core::enums::value(schema::ModelProvider::XAI)),
                                    std::move(metadata));
}

Task<schema::UploadedAttachment> XAIFileOperations::do_upload(std::shared_ptr<schema::Attachment> file) {
  Context context = context_of(xai_);
  auto client = AsyncClient::from_kwargs(context.client_params);
  // The bytes are shared with the attachment, not copied: the pointer keeps the attachment alive.
  std::shared_ptr<const std::string> data(file, &file->data);
  auto uploading = client->files().upload(std::move(data), file->filename);
  zintra_clients::xai::File stored = co_await std::move(uploading);
  context.logger.info("Uploaded file with ID: " + in_quotes(stored.id) + ".");
  co_return create_uploaded_attachment(stored);
}

Task<std::vector<schema::UploadedAttachment>> XAIFileOperations::do_list() {
  Context context = context_of(xai_);
  auto client = AsyncClient::from_kwargs(context.client_params);
  std::vector<schema::UploadedAttachment> files;
  // The service pages its answer: the first request asks for nothing in particular, each further
  // one for the page the previous named, until a page names none, comes back empty or names a
  // page already asked for.
  std::optional<std::string> token;
  std::set<std::string> asked;
  for (;;) {
    auto listing = client->files().list(std::nullopt, std::nullopt, token);
    zintra_clients::xai::FilePage page = co_await std::move(listing);
    for (const auto& file : page.data) files.push_back(create_uploaded_attachment(file));
    if (page.data.empty() || !page.pagination_token || !asked.insert(*page.pagination_token).second) break;
    token = std::move(page.pagination_token);
  }
  context.logger.info("Found " + std::to_string(files.size()) + " files.");
  co_return files;
}

Task<schema::UploadedAttachment> XAIFileOperations::do_retrieve(std::string file_id) {
  Context context = context_of(xai_);
  auto client = AsyncClient::from_kwargs(context.client_params);
  auto retrieving = client->files().get(file_id);
  zintra_clients::xai::File stored = co_await std::move(retrieving);
  context.logger.info("Retrieved file with ID: " + in_quotes(file_id) + ".");
  co_return create_uploaded_attachment(stored);
}

Task<std::shared_ptr<schema::Attachment>> XAIFileOperations::do_download(std::string file_id) {
  Context context = context_of(xai_);
  auto client = AsyncClient::from_kwargs(context.client_params);
  auto downloading = client->files().content(file_id);
  std::string bytes = co_await std::move(downloading);
  context.logger.info("Downloaded content for file with ID: " + in_quotes(file_id) + ".");
  co_return std::make_shared<schema::Attachment>(schema::Attachment::from_bytes(std::move(bytes)));
}

Task<void> XAIFileOperations::do_delete(schema::UploadedAttachment file) {
  Context context = context_of(xai_);
  auto client = AsyncClient::from_kwargs(context.client_params);
  auto deleting = client->files().delete_(file.id);
  co_await std::move(deleting);  // the service's answer is not needed
  context.logger.info("Deleted file with ID: " + in_quotes(file.id) + ".");
}

}  // namespace operations::file_operations
}  // namespace zintra_ridizirad::lm_invoker
