/*
 * Models an attachment known by an id and a provider. model_validate adds an empty metadata object
 * when that key is missing and hands over to from_json, which requires id and provider and lets a
 * helper read the fields common to attachments. to_json leaves out data, filename, mime_type and
 * extension, so these do not survive a round trip.
 */
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"

#include "attachment_support.hpp"
#include "mime_detection.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/value_repr.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;
namespace pyfmt = zintra_core::pyfmt;

UploadedAttachment::UploadedAttachment(std::string id_, std::string provider_, Json metadata_)
    : id(std::move(id_)), provider(std::move(provider_)) {
  // Anything but an object, null included, is replaced by an empty object, so metadata starts out
  // as a mapping.
  metadata = metadata_.is_object() ? std::move(metadata_) : Json::object();
}

UploadedAttachment UploadedAttachment::model_validate(Json& data) {
  // This changes the caller's JSON. Only a missing key is filled; a metadata key that is present
  // with null stays as it is.
  if (data.is_object() && !data.contains(std::string(attachment::Key::METADATA))) data[std::string(attachment::Key::METADATA)] = Json::object();
  return from_json(data);
}

UploadedAttachment UploadedAttachment::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "UploadedAttachment", zintra_core::RecordReader::Extra::ignore);
  UploadedAttachment a;
  a.id = reader.required<std::string>("id");
  a.provider = reader.required<std::string>("provider");
  std::string encoded = reader.optional<std::string>("data", "");
  a.data = detail::base64_decode(encoded);
  a.filename = reader.optional<std::string>("filename", "");
  a.mime_type = reader.optional<std::string>("mime_type", "");
  a.extension = reader.optional<std::string>("extension", "");
  detail::read_attachment_common_fields(reader, a);
  reader.finish();
  return a;
}

std::string UploadedAttachment::repr() const {
  return "UploadedAttachment(id=" + pyfmt::repr(id) + ", provider=" + pyfmt::repr(provider) +
         ", url=" + (url ? pyfmt::repr(zintra_core::text::mask_url(*url)) : std::string("None")) +
         ", metadata=" + pyfmt::repr(zintra_core::utils::get_value_repr(metadata)) + ")";
}

Json UploadedAttachment::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["provider"] = provider;
  out["url"] = url ? Json(*url) : Json(nullptr);
  out["metadata"] = metadata;
  out["provider_config"] = provider_config;
  out["context_config"] = context_config ? context_config->to_json() : Json(nullptr);
  return out;
}

}  // namespace zintra_ridizirad::schema
