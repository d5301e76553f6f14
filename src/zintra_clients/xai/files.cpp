// The file service: uploads by client streaming, downloads by server streaming, with a cap.
#include "zintra_core/build_config.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"

#if ZINTRA_HAVE_XAI
#include <google/protobuf/util/time_util.h>

#include "client_internal.hpp"
#include "zintra_clients/transport/errors.hpp"
#endif

namespace zintra_clients::xai {

#if ZINTRA_HAVE_XAI

namespace {

File file_of(const xai_api::File& f) {
  return File{.id = f.id(),
              .filename = f.filename(),
              .size = f.size(),
              .created_at = google::protobuf::util::TimeUtil::ToString(f.created_at())};
}

using Chunk = xai_api::UploadFileChunk;
using ImplPtr = std::shared_ptr<AsyncClient::Impl>;

// The calls are free coroutines taking the client's state by value: the frame owns it, so the
// task outlives the `files()` handle (and the client) that made it.

Task<File> files_upload(ImplPtr self, std::shared_ptr<const std::string> payload, std::string filename) {
  auto& impl = *self;
  auto call = std::make_shared<detail::WriteReactor<Chunk, xai_api::File>>();
  // The producer shares the data and copies one chunk at a time into the message, on gRPC's
  // threads: the upload holds the data once and at most a chunk of it twice (message, wire).
  call->produce = [payload, filename = std::move(filename), offset = std::size_t(0),
                   init = true](Chunk& chunk) mutable {
    if (init) {
      chunk.mutable_init()->set_name(filename);
      init = false;
      return true;
    }
    if (offset >= payload->size()) return false;
    std::size_t n = std::min(kUploadChunkBytes, payload->size() - offset);
    chunk.set_data(payload->data() + offset, n);
    offset += n;
    return true;
  };
  impl.prepare(call->context);
  auto rpc = detail::grpc_client_stream(call, [stub = impl.files.get()](auto* context, auto* response, auto* reactor) {
    stub->async()->UploadFile(context, response, reactor);
  });
  co_await std::move(rpc);
  if (!call->status.ok()) throw impl.rpc_error(call->status, call->context);
  co_return file_of(call->response);
}

Task<FilePage> files_list(ImplPtr self, std::optional<int> limit, std::optional<std::string> order,
                           std::optional<std::string> pagination_token) {
  auto& impl = *self;
  auto call = std::make_shared<detail::UnaryCall<xai_api::ListFilesRequest, xai_api::ListFilesResponse>>();
  if (limit) call->request.set_limit(*limit);
  if (order) {
    if (*order == "asc") call->request.set_order(xai_api::ASCENDING);
    else if (*order == "desc") call->request.set_order(xai_api::DESCENDING);
    else throw zintra_core::ValueError("Invalid order: " + *order + ". Must be one of: asc, desc");
  }
  if (pagination_token) call->request.set_pagination_token(*pagination_token);
  auto rpc = impl.unary(call, [stub = impl.files.get()](auto* context, auto* request, auto* response, auto done) {
    stub->async()->ListFiles(context, request, response, std::move(done));
  });
  co_await std::move(rpc);
  FilePage page;
  for (const auto& f : call->response.data()) page.data.push_back(file_of(f));
  if (call->response.has_pagination_token()) page.pagination_token = call->response.pagination_token();
  co_return page;
}

Task<File> files_get(ImplPtr self, std::string file_id) {
  auto& impl = *self;
  auto call = std::make_shared<detail::UnaryCall<xai_api::RetrieveFileRequest, xai_api::File>>();
  call->request.set_file_id(std::move(file_id));
  auto rpc = impl.unary(call, [stub = impl.files.get()](auto* context, auto* request, auto* response, auto done) {
    stub->async()->RetrieveFile(context, request, response, std::move(done));
  });
  co_await std::move(rpc);
  co_return file_of(call->response);
}

Task<DeletedFile> files_delete_(ImplPtr self, std::string file_id) {
  auto& impl = *self;
  auto call = std::make_shared<detail::UnaryCall<xai_api::DeleteFileRequest, xai_api::DeleteFileResponse>>();
  call->request.set_file_id(std::move(file_id));
  auto rpc = impl.unary(call, [stub = impl.files.get()](auto* context, auto* request, auto* response, auto done) {
    stub->async()->DeleteFile(context, request, response, std::move(done));
  });
  co_await std::move(rpc);
  co_return DeletedFile{.id = call->response.id(), .deleted = call->response.deleted()};
}

Task<std::string> files_content(ImplPtr self, std::string file_id) {
  auto& impl = *self;
  using Reactor = detail::ReadReactor<xai_api::RetrieveFileContentRequest, xai_api::FileContentChunk>;
  auto reactor = std::make_shared<Reactor>();
  reactor->request.set_file_id(std::move(file_id));
  impl.prepare(reactor->context);
  auto stream = detail::grpc_server_stream<xai_api::RetrieveFileContentRequest, xai_api::FileContentChunk, std::string>(
      reactor,
      [stub = impl.files.get()](auto* context, auto* request, auto* r) {
        stub->async()->RetrieveFileContent(context, request, r);
      },
      [](xai_api::FileContentChunk& chunk) { return std::move(*chunk.mutable_data()); },
      [self](const grpc::Status& status, grpc::ClientContext& context) { throw self->rpc_error(status, context); });
  // The pieces are kept as they come and joined once at the end: growing one text by appending
  // would hold up to three times the content while it reallocates, joining holds twice at most.
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (;;) {
    auto read = stream->next();
    std::optional<std::string> piece = co_await std::move(read);
    if (!piece) break;
    if (piece->size() > impl.options.max_download_bytes - total)
      // Dropping the stream cancels the call.
      throw transport::ResponseTooLarge("Response body exceeds the configured limit", "POST",
                                        "grpc://" + impl.target + "/xai_api.Files/RetrieveFileContent");
    total += piece->size();
    if (!piece->empty()) pieces.push_back(std::move(*piece));
  }
  if (pieces.size() == 1) co_return std::move(pieces.front());
  std::string out;
  out.reserve(total);
  for (auto& piece : pieces) {
    out += piece;
    std::string().swap(piece);  // each piece is freed once copied
  }
  co_return out;
}

}  // namespace

namespace {
Task<File> refuse_nameless_upload() {
  throw zintra_core::ValueError("filename is required when uploading a file-like object without a .name attribute");
  co_return File{};
}
}  // namespace

Task<File> Files::upload(std::string data, std::string filename) {
  return upload(std::make_shared<const std::string>(std::move(data)), std::move(filename));
}
Task<File> Files::upload(std::shared_ptr<const std::string> data, std::string filename) {
  if (filename.empty()) return refuse_nameless_upload();
  return files_upload(impl_, std::move(data), std::move(filename));
}
Task<FilePage> Files::list(std::optional<int> limit, std::optional<std::string> order,
                           std::optional<std::string> pagination_token) {
  return files_list(impl_, limit, std::move(order), std::move(pagination_token));
}
Task<File> Files::get(std::string file_id) { return files_get(impl_, std::move(file_id)); }
Task<std::string> Files::content(std::string file_id) { return files_content(impl_, std::move(file_id)); }
Task<DeletedFile> Files::delete_(std::string file_id) { return files_delete_(impl_, std::move(file_id)); }

#else

namespace {
[[noreturn]] void missing() {
  zintra_core::utils::check_optional_packages("xai_sdk", zintra_core::utils::Extras("xai"));
  throw zintra_core::ImportError("xai_sdk");
}
}  // namespace

Task<File> Files::upload(std::string, std::string) {
  missing();
  co_return File{};
}
Task<File> Files::upload(std::shared_ptr<const std::string>, std::string) {
  missing();
  co_return File{};
}
Task<FilePage> Files::list(std::optional<int>, std::optional<std::string>, std::optional<std::string>) {
  missing();
  co_return FilePage{};
}
Task<File> Files::get(std::string) {
  missing();
  co_return File{};
}
Task<std::string> Files::content(std::string) {
  missing();
  co_return std::string();
}
Task<DeletedFile> Files::delete_(std::string) {
  missing();
  co_return DeletedFile{};
}

#endif

}  // namespace zintra_clients::xai
