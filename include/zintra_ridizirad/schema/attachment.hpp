#pragma once
// Attachments: a file's contents (images, audio, video, documents) with its filename, MIME type
// and extension, an optional source URL, metadata, per-provider options and an optional
// context-rendering configuration. Provider invokers turn it into wire formats with to_base64 and
// to_data_url and build it from replies with from_bytes, from_base64 and from_data_url.
//
// Attachments are values; contents and outputs hold them by std::shared_ptr. The subclasses
// URLAttachment (a remote file passed by URL) and UploadedAttachment (a file at a provider) have
// headers of their own; this header also brings AttachmentStore.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/attachment_constants.hpp"
#include "zintra_ridizirad/schema/attachment_context.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::schema {

class Attachment;
class URLAttachment;

// One item of Attachment::to_context_contents: the context text or the attachment itself.
using AttachmentContextContent = std::variant<std::string, std::shared_ptr<Attachment>>;

// The asynchronous builders of Attachment (Attachment::aio()).
class AttachmentAIO {
 public:
  // Downloads `url` without blocking the event loop; a status outside 200..299 raises. The URL
  // and every redirect hop must pass the URL check; the body size is capped.
  zintra_core::Task<Attachment> from_url(std::string url, std::optional<std::string> filename = std::nullopt,
                                         zintra_core::Json metadata = nullptr) const;
  // Reads the local file at `path` off the event loop.
  zintra_core::Task<Attachment> from_path(std::string path, std::optional<std::string> filename = std::nullopt,
                                          zintra_core::Json metadata = nullptr) const;
};

// The asynchronous builders of URLAttachment (URLAttachment::aio()). Its downloading builders
// build URLAttachments too: with the content in `data` (which the mapping form leaves out) and,
// from a URL, that URL.
class URLAttachmentAIO : public AttachmentAIO {
 public:
  // Builds a URLAttachment; when `mime_type` is empty, detects it off the event loop.
  // RidiziradValueError for a URL the check refuses (no request is sent).
  zintra_core::Task<URLAttachment> create(std::string url, std::optional<std::string> filename = std::nullopt,
                                          std::optional<std::string> mime_type = std::nullopt,
                                          std::optional<std::string> extension = std::nullopt,
                                          zintra_core::Json metadata = nullptr) const;
  zintra_core::Task<URLAttachment> from_url(std::string url, std::optional<std::string> filename = std::nullopt,
                                            zintra_core::Json metadata = nullptr) const;
  zintra_core::Task<URLAttachment> from_path(std::string path, std::optional<std::string> filename = std::nullopt,
                                             zintra_core::Json metadata = nullptr) const;
};

class Attachment : public std::enable_shared_from_this<Attachment> {
 public:
  std::string data;  // the content; may be empty
  std::string filename;
  std::string mime_type;
  std::string extension;  // without a leading dot
  std::optional<std::string> url;
  zintra_core::Json metadata = zintra_core::json_object();
  // Per-provider options: provider value -> mapping of option names to values.
  zintra_core::Json provider_config = zintra_core::json_object();
  std::optional<AttachmentContextConfig> context_config;

  Attachment() = default;
  Attachment(const Attachment&) = default;
  Attachment& operator=(const Attachment&) = default;
  Attachment(Attachment&&) = default;
  Attachment& operator=(Attachment&&) = default;
  virtual ~Attachment() = default;

  // --- Builders ---------------------------------------------------------------------------
  // Detects MIME type and extension from the content; a non-empty `filename` is kept and its
  // text after the last "." becomes the extension; otherwise the name is a UUID, "." and the
  // extension. `metadata` null or empty gives an empty mapping. Bytes libmagic gives up on
  // without a reason are "application/octet-stream" ("bin"), as any bytes it cannot type;
  // RidiziradRuntimeError when libmagic fails with a reason.
  static Attachment from_bytes(std::string bytes, std::optional<std::string> filename = std::nullopt,
                               zintra_core::Json metadata = nullptr);
  // Standard base64 (characters outside the alphabet skipped); ValueError for bad padding.
  static Attachment from_base64(std::string_view base64_data, std::optional<std::string> filename = std::nullopt,
                                zintra_core::Json metadata = nullptr);
  // "data:<type>;base64,<payload>"; the declared type is not used. ValueError without ";base64,".
  static Attachment from_data_url(std::string_view data_url, std::optional<std::string> filename = std::nullopt,
                                  zintra_core::Json metadata = nullptr);
  // Downloads `url` (blocking). A status outside 200..299 raises RidiziradRuntimeError; URLs the
  // URL check refuses raise RidiziradValueError, before any request and on every redirect hop.
  static Attachment from_url(std::string_view url, std::optional<std::string> filename = std::nullopt,
                             zintra_core::Json metadata = nullptr);
  // Reads the local file at `path` (blocking); the file errors of the platform pass through as
  // RidiziradFileNotFoundError / RidiziradOSError.
  static Attachment from_path(const std::string& path, std::optional<std::string> filename = std::nullopt,
                              zintra_core::Json metadata = nullptr);
  static AttachmentAIO aio() { return {}; }

  // --- Conversions ------------------------------------------------------------------------
  // RidiziradValueError when the data is empty.
  std::string to_base64() const;
  // RidiziradValueError when the MIME type (checked first) or the data is empty.
  std::string to_data_url() const;
  // Writes `data` to `path`, or to the base name of `filename` in the working directory.
  // Raises RidiziradOSError (after logging the failure) when the file cannot be written, and
  // RidiziradValueError for a filename that is empty, ".", ".." or absolute once reduced.
  void write_to_file(std::optional<std::string> path = std::nullopt) const;

  // --- Provider options and context text --------------------------------------------------
  // Merges `options` into the entry of `provider`; ValueError for a text that is no provider.
  Attachment& with_kwargs(std::string_view provider, const zintra_core::Json& options = zintra_core::json_object());
  Attachment& with_kwargs(ModelProvider provider, const zintra_core::Json& options = zintra_core::json_object());
  // Replaces the context configuration. ValueError for a placement other than "before"/"after";
  // ValidationError for a field outside CONTEXT_FIELDS; the old configuration stays on failure.
  Attachment& configure_context(const ConfigureContextArgs& args = {});
  // The attachment and, when there is context text, that text before or after it. The
  // attachment item is this very object when it is owned by a std::shared_ptr, else a copy.
  std::vector<AttachmentContextContent> to_context_contents();
  // The context text, or nullopt when none is to be rendered.
  std::optional<std::string> format_context() const;

  // The text after the last "/" (the whole text without one).
  static std::string parse_filename(std::string_view text);

  // --- Forms ------------------------------------------------------------------------------
  // "Attachment(data='89504e470d...', filename='a.png', mime_type='image/png', extension='png',
  // url=None, metadata={})"; str() gives the same. A URL is masked as in URLAttachment's repr.
  virtual std::string repr() const;
  std::string str() const { return repr(); }
  // The mapping form; `data` is written as base64 text.
  virtual zintra_core::Json to_json() const;
  static Attachment from_json(const zintra_core::Json& data);
  virtual std::shared_ptr<Attachment> clone() const { return std::make_shared<Attachment>(*this); }
};

}  // namespace zintra_ridizirad::schema
