// The builders of attachments that reach the network or the disk asynchronously.
#include "mime_detection.hpp"
#include "url_fetch.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
using zintra_core::Task;

// Downloads on the calling thread and returns only once the body is there; AttachmentAIO::from_url
// is the awaitable counterpart.
Attachment Attachment::from_url(std::string_view url, std::optional<std::string> filename, Json metadata) {
  std::string body = detail::download_blocking(url);
  std::string name = filename && !filename->empty() ? *filename : parse_filename(url);
  Attachment attachment = from_bytes(std::move(body), std::move(name), std::move(metadata));
  // Set afterwards because from_bytes builds a new attachment and knows nothing of the URL.
  attachment.url = std::string(url);
  return attachment;
}

// The arguments are taken by value so that they live in the coroutine frame and stay valid across
// the suspension, even if the caller's strings are gone by then.
Task<Attachment> AttachmentAIO::from_url(std::string url, std::optional<std::string> filename, Json metadata) const {
  std::string body = co_await detail::download(url);
  std::string name = filename && !filename->empty() ? *filename : Attachment::parse_filename(url);
  Attachment attachment = Attachment::from_bytes(std::move(body), std::move(name), std::move(metadata));
  // The URL may be moved only here, after the download and the file name have used it.
  attachment.url = std::move(url);
  co_return attachment;
}

Task<Attachment> AttachmentAIO::from_path(std::string path, std::optional<std::string> filename, Json metadata) const {
  // The read runs on the blocking pool; content detection runs here, as for the other builders.
  std::string bytes = co_await zintra_core::concurrency::asyncify(&detail::read_file)(path);
  std::string name = filename && !filename->empty() ? *filename : Attachment::parse_filename(path);
  co_return Attachment::from_bytes(std::move(bytes), std::move(name), std::move(metadata));
}

namespace {

// What `from_bytes` of URLAttachment gives: the same fields, in a URLAttachment.
URLAttachment as_url_attachment(Attachment built) {
  URLAttachment out;
  // Assigning through the base reference fills the Attachment part only; members that
  // URLAttachment adds keep their defaults.
  static_cast<Attachment&>(out) = std::move(built);
  return out;
}

}  // namespace

Task<URLAttachment> URLAttachmentAIO::from_url(std::string url, std::optional<std::string> filename,
                                               Json metadata) const {
  auto built = AttachmentAIO::from_url(std::move(url), std::move(filename), std::move(metadata));
  // The task is awaited as an rvalue, so it is used up here, and its result is rewrapped as a
  // URLAttachment.
  co_return as_url_attachment(co_await std::move(built));
}

Task<URLAttachment> URLAttachmentAIO::from_path(std::string path, std::optional<std::string> filename,
                                                Json metadata) const {
  auto built = AttachmentAIO::from_path(std::move(path), std::move(filename), std::move(metadata));
  co_return as_url_attachment(co_await std::move(built));
}

Task<URLAttachment> URLAttachmentAIO::create(std::string url, std::optional<std::string> filename,
                                             std::optional<std::string> mime_type, std::optional<std::string> extension,
                                             Json metadata) const {
  // Comes before detection, so a URL that this check throws on is never passed to
  // detect_mime_type.
  detail::check_fetchable_url(url);
  std::string mime = mime_type.value_or("");
  // A caller who supplies a MIME type avoids detection altogether. Otherwise the synchronous
  // detector goes through asyncify, so that this coroutine does not block while it runs.
  if (mime.empty()) mime = co_await zintra_core::concurrency::asyncify(&URLAttachment::detect_mime_type)(url);
  URLAttachmentArgs args;
  args.url = url;
  args.mime_type = mime;
  // An absent name or extension is handed over as an empty string, and metadata that is not a
  // mapping as an empty one.
  args.filename = filename.value_or("");
  args.metadata = metadata.is_object() && !metadata.empty() ? std::move(metadata) : Json::object();
  args.extension = extension.value_or("");
  co_return URLAttachment(std::move(args));
}

}  // namespace zintra_ridizirad::schema
