#include "attachment_support.hpp"

#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::schema::detail {

std::string attachment_repr(const std::shared_ptr<Attachment>& attachment) {
  return attachment ? attachment->repr() : std::string("None");
}

zintra_core::Json attachment_to_json(const std::shared_ptr<Attachment>& attachment) {
  return attachment ? attachment->to_json() : zintra_core::Json(nullptr);
}

std::shared_ptr<Attachment> attachment_from_json(const zintra_core::Json& value) {
  // The mapping form does not name its class; the subclasses leave out "data" and carry fields
  // of their own. Reading back never runs a builder (no request, no detection).
  if (value.is_object()) {
    if (value.contains("id")) return std::make_shared<UploadedAttachment>(UploadedAttachment::from_json(value));
    auto url = value.find("url");
    if (!value.contains("data") && url != value.end() && !url->is_null())
      return std::make_shared<URLAttachment>(URLAttachment::from_json(value));
  }
  return std::make_shared<Attachment>(Attachment::from_json(value));
}

}  // namespace zintra_ridizirad::schema::detail
