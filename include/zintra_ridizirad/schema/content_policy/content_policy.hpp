#pragma once
// Which size constraints apply to the content items of a model request: one ordered list per
// modality. `enforce` routes an item by its kind: plain texts to `text`, attachments whose MIME
// type begins with "image" or "audio" to `image` or `audio`; URL and uploaded attachments (the
// provider already holds the file), other attachments and every other item pass unchanged, and a
// multimodal tuple is rebuilt from its enforced elements.
//
// Within one list the RAISE constraints judge the incoming item first, so they fire only on
// content the caller gave; then the TRANSFORM constraints run in list order, each on the previous
// one's result (a pixel cap followed by a byte cap composes).
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/content_policy/audio_constraint.hpp"
#include "zintra_ridizirad/schema/content_policy/image_constraint.hpp"
#include "zintra_ridizirad/schema/content_policy/text_constraint.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::schema::content_policy {

struct ContentPolicy {
  // Unset and empty both mean: no constraints for that modality.
  std::optional<std::vector<TextConstraint>> text;
  std::optional<std::vector<ImageConstraint>> image;
  std::optional<std::vector<AudioConstraint>> audio;

  // From a mapping of the three lists of constraint mappings; unknown keys are ignored.
  static ContentPolicy from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;

  // The item to use in place of `item`: the same value when nothing applied, the transformed
  // one otherwise. Raises whatever a constraint raises; a tuple fails whole.
  std::string enforce(const std::string& item) const;
  std::shared_ptr<Attachment> enforce(const std::shared_ptr<Attachment>& item) const;
  template <std::derived_from<Attachment> T>
  std::shared_ptr<Attachment> enforce(const std::shared_ptr<T>& item) const {
    return enforce(std::static_pointer_cast<Attachment>(item));
  }
  EMContentItem enforce(const EMContentItem& item) const;
  EMContent enforce(const EMContent& item) const;
  MessageContent enforce(const MessageContent& item) const;
};

}  // namespace zintra_ridizirad::schema::content_policy
