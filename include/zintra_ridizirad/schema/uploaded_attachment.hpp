#pragma once
// A file already uploaded to a provider's file management, referred to by its id instead of its
// content.
#include <string>

#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::schema {

class UploadedAttachment : public Attachment {
 public:
  std::string id;        // identifier of the file at the provider
  std::string provider;  // any text, not only a ModelProvider value

  UploadedAttachment() = default;
  UploadedAttachment(std::string id, std::string provider, zintra_core::Json metadata = zintra_core::json_object());

  // Adds an empty "metadata" entry to `data` when it has none (the caller's mapping is changed),
  // then validates; a "metadata" given as null fails. ValidationError for a missing id or provider.
  static UploadedAttachment model_validate(zintra_core::Json& data);
  static UploadedAttachment from_json(const zintra_core::Json& data);

  // "UploadedAttachment(id='file-1', provider='openai', url=None, metadata={})"; str() gives the
  // same. The content fields are not shown; a URL is masked as in URLAttachment's repr.
  std::string repr() const override;
  // The mapping form without data, filename, mime_type and extension.
  zintra_core::Json to_json() const override;
  std::shared_ptr<Attachment> clone() const override { return std::make_shared<UploadedAttachment>(*this); }
};

}  // namespace zintra_ridizirad::schema
