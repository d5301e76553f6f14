#pragma once
// The few operations the data model needs of attachments, in one place.
#include <memory>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_core::types {
class RecordReader;
}

namespace zintra_ridizirad::schema {
class Attachment;
}

namespace zintra_ridizirad::schema::detail {

std::string attachment_repr(const std::shared_ptr<Attachment>& attachment);
zintra_core::Json attachment_to_json(const std::shared_ptr<Attachment>& attachment);
// The attachment of a mapping form: an UploadedAttachment when it has an "id", a URLAttachment
// when it has a URL and no "data", else an Attachment. Raises ValidationError (or ValueError)
// when `value` is no such mapping form.
std::shared_ptr<Attachment> attachment_from_json(const zintra_core::Json& value);
// Reads the fields every attachment record has after its own: url, metadata, provider_config
// (keys must name a provider) and context_config.
void read_attachment_common_fields(zintra_core::types::RecordReader& reader, Attachment& a);

}  // namespace zintra_ridizirad::schema::detail
