/*
 * Applies per-modality lists of constraints to message content. The enforce overloads unwrap the
 * content variants down to a string or an attachment, choose the text, image or audio list, and
 * pass both to apply_modality, which runs the constraints. Content that matches no list is
 * returned as it came. A policy can also be read from JSON, written back and shown as text, with
 * an unset list kept distinct from an empty one.
 */
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"

#include <variant>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::schema::content_policy {

namespace {

using zintra_core::Json;

const zintra_core::Logger& policy_logger() {
  static const zintra_core::Logger logger =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.schema.content_policy.content_policy");
  return logger;
}

// Works in two passes so that raising constraints judge the original item and not one that has
// been cut down. With a transforming maximum of 100 listed before a raising maximum of 200, an
// item of 250 still raises, although the first constraint could have shortened it.
template <class Constraint>
typename Constraint::ItemType apply_modality(const typename Constraint::ItemType& item,
                                             const std::optional<std::vector<Constraint>>& constraints) {
  if (!constraints || constraints->empty()) return item;
  // The result can be dropped because a raising constraint either throws or returns the item it
  // was given.
  for (const auto& c : *constraints)
    if (c.on_violation == OnViolation::RAISE) (void)c.enforce(item);
  typename Constraint::ItemType current = item;
  // Transformations chain in list order, each receiving the previous result. A later one can push
  // the item back outside an earlier bound, since earlier constraints are not run again.
  for (const auto& c : *constraints)
    if (c.on_violation != OnViolation::RAISE) current = c.enforce(current);
  return current;
}

template <class Constraint>
Json list_json(const std::optional<std::vector<Constraint>>& list) {
  // An unset list becomes null, while an empty one becomes an empty array.
  if (!list) return nullptr;
  Json out = Json::array();
  for (const auto& c : *list) out.push_back(c.to_json());
  return out;
}

template <class Constraint>
std::string list_repr(const std::optional<std::vector<Constraint>>& list) {
  if (!list) return "None";
  std::string out = "[";
  for (std::size_t i = 0; i < list->size(); ++i) out += (i ? ", " : "") + (*list)[i].repr();
  return out + "]";
}

}  // namespace

ContentPolicy ContentPolicy::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "ContentPolicy", zintra_core::RecordReader::Extra::ignore);
  ContentPolicy policy;
  policy.text = reader.optional<std::optional<std::vector<TextConstraint>>>("text", std::nullopt);
  policy.image = reader.optional<std::optional<std::vector<ImageConstraint>>>("image", std::nullopt);
  policy.audio = reader.optional<std::optional<std::vector<AudioConstraint>>>("audio", std::nullopt);
  reader.finish();
  return policy;
}

Json ContentPolicy::to_json() const {
  return Json{{"text", list_json(text)}, {"image", list_json(image)}, {"audio", list_json(audio)}};
}

std::string ContentPolicy::repr() const {
  return zintra_core::types::record_repr(
      "ContentPolicy", {{"text", list_repr(text)}, {"image", list_repr(image)}, {"audio", list_repr(audio)}});
}

std::string ContentPolicy::enforce(const std::string& item) const { return apply_modality(item, text); }

// A null pointer is returned before anything dereferences it. URLAttachment and UploadedAttachment
// are tested ahead of the MIME type, so they skip enforcement even when they hold images or audio.
std::shared_ptr<Attachment> ContentPolicy::enforce(const std::shared_ptr<Attachment>& item) const {
  if (!item) return item;
  const Attachment* raw = item.get();
  const char* provider_held = dynamic_cast<const URLAttachment*>(raw)        ? "URLAttachment"
                              : dynamic_cast<const UploadedAttachment*>(raw) ? "UploadedAttachment"
                                                                             : nullptr;
  if (provider_held != nullptr) {
    policy_logger().debug("Skipping constraint enforcement for " + std::string(provider_held) + " " +
                          zintra_core::pyfmt::repr(item->filename) + ".");
    return item;
  }
  // The MIME type is matched by prefix and with regard to case; a type matching neither prefix
  // leaves the attachment unconstrained.
  if (item->mime_type.starts_with(zintra_core::enums::value(enums::AttachmentType::IMAGE)))
    return apply_modality(item, image);
  if (item->mime_type.starts_with(zintra_core::enums::value(enums::AttachmentType::AUDIO)))
    return apply_modality(item, audio);
  return item;
}

EMContentItem ContentPolicy::enforce(const EMContentItem& item) const {
  return std::visit([this](const auto& value) -> EMContentItem { return enforce(value); }, item);
}

EMContent ContentPolicy::enforce(const EMContent& item) const {
  return std::visit(
      [this](const auto& value) -> EMContent {
        // List elements are enforced one at a time and keep their order, so limits apply to each
        // element and not to the total: two texts of size 80 both pass a maximum of 100.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::vector<EMContentItem>>) {
          std::vector<EMContentItem> out;
          out.reserve(value.size());
          for (const auto& element : value) out.push_back(enforce(element));
          return out;
        } else {
          return enforce(value);
        }
      },
      item);
}

MessageContent ContentPolicy::enforce(const MessageContent& item) const {
  if (const auto* s = std::get_if<std::string>(&item)) return enforce(*s);
  if (const auto* a = std::get_if<std::shared_ptr<Attachment>>(&item)) return enforce(*a);
  return item;  // tool calls, tool results, thinking: never constrained
}

}  // namespace zintra_ridizirad::schema::content_policy
