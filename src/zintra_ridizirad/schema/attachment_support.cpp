#include "attachment_support.hpp"

#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::schema::detail {

std::string attachment_repr(const std::shared_ptr<Attachment>& attachment) {
  return attachment ? attachment->repr() : std::string("None");
}

zintra_core::Json attachment_to_json(const std::shared_ptr<Attachment>& attachment) {
  return attachment ? attachment->to_json() : zintra_core::Json(nullptr);
}

std::shared_ptr<Attachment> attachment_from_json(const zintra_core::Json& value) {
  return std::make_shared<Attachment>(Attachment::from_json(value));
}

}  // namespace zintra_ridizirad::schema::detail
