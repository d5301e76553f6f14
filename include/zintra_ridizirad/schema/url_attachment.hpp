#pragma once
// An attachment for a file that stays at a remote URL: the URL itself goes to the provider, the
// library never downloads the file. The MIME type is the caller's or, when none is given, the
// one the server names (a HEAD request, then a one-byte ranged GET); the extension follows from
// it. Code on the event loop builds it with URLAttachment::aio().create(...), which detects off
// the loop; built directly inside a running task, the detection runs on a private thread while
// the task's thread waits for it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::schema {

// The values a URLAttachment is built from; unset ones are derived or defaulted.
struct URLAttachmentArgs {
  std::optional<std::string> url;
  std::optional<std::string> mime_type;
  std::optional<std::string> extension;
  std::string filename;
  // Null (a default-constructed Json, with no initializer to compile in every unit): an empty
  // mapping.
  zintra_core::Json metadata;
  zintra_core::Json provider_config;
  std::optional<AttachmentContextConfig> context_config;
};

class URLAttachment : public Attachment {
 public:
  URLAttachment() = default;
  // Runs the validation step: the URL must pass the URL check (ValidationError wrapping a
  // RidiziradValueError otherwise, before any request); an empty MIME type is detected (blocking,
  // up to two requests; RidiziradRuntimeError when both fail); an empty extension is derived from
  // the MIME type with its leading dot ("" when unknown).
  explicit URLAttachment(URLAttachmentArgs args);
  // The validation step on a raw mapping, which receives the added keys ("metadata",
  // "mime_type", "extension"), then the record's checks.
  static URLAttachment model_validate(zintra_core::Json& data);
  static URLAttachment from_json(const zintra_core::Json& data);

  // The media type of a Content-Type value: the part before ";" without surrounding white space,
  // or "application/octet-stream" when that is empty.
  static std::string parse_content_type(std::optional<std::string_view> content_type);
  // The server's MIME type for `url`: HEAD first, the one-byte ranged GET only when the HEAD gave
  // no Content-Type. RidiziradRuntimeError when both requests failed.
  static std::string detect_mime_type(std::string_view url);
  // One probe: (lower-case Content-Type or "", success). Failures are logged, never raised.
  static std::pair<std::string, bool> fetch_content_type(std::string_view url, bool head = true);

  static URLAttachmentAIO aio() { return {}; }

  // "URLAttachment(url='https://***@host/a.jpg?***', mime_type='image/jpeg', metadata={})";
  // str() gives the same. Printed forms end up in logs, so the URL's user information, query
  // (a signed URL's token) and fragment are masked (`zintra_core::text::mask_url`); the JSON form
  // keeps the URL whole.
  std::string repr() const override;
  // The mapping form without data and filename.
  zintra_core::Json to_json() const override;
  std::shared_ptr<Attachment> clone() const override { return std::make_shared<URLAttachment>(*this); }
};

}  // namespace zintra_ridizirad::schema
