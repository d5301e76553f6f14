// The file service: uploads by client streaming, downloads by server streaming, with a cap.
#include "zintra_core/build_config.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"

#if ZINTRA_HAVE_XAI
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <thread>

#include <grpcpp/support/sync_stream.h>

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

// `chunk` holding `n` bytes of `data` from `offset`, its buffer reused.
Chunk& chunk_of(Chunk& chunk, const std::string& data, std::size_t offset, std::size_t n) {
  chunk.mutable_data()->assign(data, offset, n);
  return chunk;
}

// The calls are free coroutines taking the client's state by value: the frame owns it, so the
// task outlives the `files()` handle (and the client) that made it.

// An upload is gRPC's blocking writer on a thread of its own, which sends one chunk at a time
// from the shared data (held once; a chunk at most twice, as message and on the wire): the
// writer moves the data about twice as fast as the callback API's, whose every write completes
// on one of gRPC's threads before the next is handed over. The task waits for the thread; a
// cancelled wait cancels the call, and the thread, whose writes then fail, ends at once.
struct UploadCall : detail::CallBase {
  xai_api::File response;
  grpc::ByteBuffer reply;  // parsed into `response` once the call is over
};

Task<File> files_upload(ImplPtr self, std::shared_ptr<const std::string> payload, std::string filename) {
  auto call = std::make_shared<UploadCall>();
  self->prepare(call->context);
  auto arm = [call, self, payload, filename = std::move(filename)](detail::Wake wake) mutable {
    std::thread([call, self = std::move(self), payload = std::move(payload), filename = std::move(filename),
                 wake = std::move(wake)]() mutable {
      {
        std::unique_ptr<grpc::ClientWriter<Chunk>> writer(grpc::internal::ClientWriterFactory<Chunk>::Create(
            self->transport->channel.get(), self->methods.upload_file, &call->context, &call->reply));
        Chunk chunk;
        chunk.mutable_init()->set_name(filename);
        bool open = writer->Write(chunk);
        for (std::size_t offset = 0; open && offset < payload->size(); offset += kUploadChunkBytes)
          open = !call->cancelled.load() &&
                 writer->Write(chunk_of(chunk, *payload, offset, std::min(kUploadChunkBytes, payload->size() - offset)));
        if (open) writer->WritesDone();
        call->status = writer->Finish();
        if (call->status.ok()) call->status = detail::parse_reply(call->reply, call->response);
      }
      wake(nullptr);
      // What the thread holds (the data, the call, the client's state) is dropped here, on this
      // thread, after the task was woken.
    }).detach();
  };
  auto wait = detail::await_wake(std::move(arm), [call] { call->cancel(); });
  co_await std::move(wait);
  if (call->cancelled.load()) throw zintra_core::CancelledError();
  if (!call->status.ok()) throw self->rpc_error(call->status, call->context);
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
  auto rpc = impl.unary(call, impl.unary_start<xai_api::ListFilesRequest>(impl.methods.list_files));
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
  auto rpc = impl.unary(call, impl.unary_start<xai_api::RetrieveFileRequest>(impl.methods.retrieve_file));
  co_await std::move(rpc);
  co_return file_of(call->response);
}

Task<DeletedFile> files_delete_(ImplPtr self, std::string file_id) {
  auto& impl = *self;
  auto call = std::make_shared<detail::UnaryCall<xai_api::DeleteFileRequest, xai_api::DeleteFileResponse>>();
  call->request.set_file_id(std::move(file_id));
  auto rpc = impl.unary(call, impl.unary_start<xai_api::DeleteFileRequest>(impl.methods.delete_file));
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
      impl.stream_start<xai_api::RetrieveFileContentRequest>(impl.methods.retrieve_file_content),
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
