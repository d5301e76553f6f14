#pragma once
// The few operations the data model needs of attachments, in one place.
#include <memory>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {
class Attachment;
}

namespace zintra_ridizirad::schema::detail {

std::string attachment_repr(const std::shared_ptr<Attachment>& attachment);
zintra_core::Json attachment_to_json(const std::shared_ptr<Attachment>& attachment);
// Raises ValidationError (or ValueError) when `value` is no attachment's mapping form.
std::shared_ptr<Attachment> attachment_from_json(const zintra_core::Json& value);

}  // namespace zintra_ridizirad::schema::detail
