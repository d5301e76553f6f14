// OpenAIDMInvoker's state formatting: one user message of text and image parts.
#include <string>
#include <utility>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/openai_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::dm_invoker {

using zintra_core::Json;
namespace oai = openai_schema;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// A scalar of the state as JSON (never an attachment, mapping or sequence here).
Json scalar_json(const schema::DMValue& value) {
  // The visitor has to compile for each alternative of the variant, so the non-scalar ones get a
  // null branch. The callers handle those kinds first, which keeps that branch from silently
  // turning content into null.
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return Json(v);
        } else {
          return Json(nullptr);
        }
      },
      value.value());
}

// Takes the image parts appended since `mark` out of the list: the list only numbers the images
// and is dropped with the formatting, so the parts (data URLs of whole images) move, not copy.
void take_images(Json& images, std::size_t mark, Json& parts) {
  // The emptied slots stay in the list, so its size still counts every image met so far. With mark
  // 1 and size 3, entries 1 and 2 are moved out, the size remains 3 and the next image becomes
  // number 4.
  for (std::size_t i = mark; i < images.size(); ++i) parts.push_back(std::move(images[i]));
}

}  // namespace

// One image list serves the whole state, so numbering runs on across nested parts. An empty
// sequence yields no parts and is refused, while an empty string still yields one text part and
// passes.
Json OpenAIDMInvoker::format_state(const schema::DMContent& state) const {
  Json images = Json::array();
  Json parts = format_state_parts(state, images);
  if (parts.empty())
    throw exceptions::RidiziradValueError(
        "State must contain at least one input part. Provide at least one input part and retry.");
  Json message = Json::object();
  message[oai::Key::ROLE] = oai::InputType::USER;
  message[oai::Key::CONTENT] = std::move(parts);
  return Json::array({std::move(message)});
}

// Flattens the value into a list of parts in reading order. The sequence ["Look", image A,
// {"photo": image B}] gives four parts: the text, image A, the mapping's text naming image #2, and
// image B.
Json OpenAIDMInvoker::format_state_parts(const schema::DMValue& value, Json& images) const {
  Json parts = Json::array();
  if (const auto* text = std::get_if<std::string>(&value.value())) {
    parts.push_back(format_text(*text));
  } else if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.value())) {
    // A bare attachment passes through the shared list although it gets no placeholder, because it
    // must take up a number; otherwise a later mapping would number its images too low.
    const std::size_t mark = images.size();
    images.push_back(format_attachment(**attachment));
    take_images(images, mark, parts);
  } else if (const auto* mapping = std::get_if<schema::DMValue::Mapping>(&value.value())) {
    parts = format_mapping(*mapping, images);
  } else if (const auto* sequence = std::get_if<schema::DMValue::Sequence>(&value.value())) {
    // Nested sequences are spliced into the same flat list, so their depth leaves no trace in the
    // message.
    for (const auto& item : *sequence)
      for (auto& part : format_state_parts(item, images)) parts.push_back(std::move(part));
  } else {
    // Other scalars are sent as their JSON text, for example 3 as "3" and null as "null".
    parts.push_back(format_text(pyfmt::json_dumps(scalar_json(value))));
  }
  return parts;
}

Json OpenAIDMInvoker::format_mapping(const schema::DMValue::Mapping& mapping, Json& images) const {
  // The mark is taken before serializing, so that only the images this mapping adds are moved
  // behind its text, and not those of earlier parts.
  const std::size_t mark = images.size();
  Json converted = serialize_mapping_value(schema::DMValue(mapping), images);
  Json parts = Json::array();
  parts.push_back(format_text(pyfmt::json_dumps(converted, {.indent = 2, .ensure_ascii = false})));
  take_images(images, mark, parts);
  return parts;
}

// Copies the structure recursively into JSON and swaps each attachment for a placeholder string,
// while the formatted image goes to the list. Callers that want the images must collect them from
// there.
Json OpenAIDMInvoker::serialize_mapping_value(const schema::DMValue& value, Json& images) const {
  if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&value.value())) {
    images.push_back(format_attachment(**attachment));
    // The size is read after the push, so numbering starts at 1: the first image pushed into an
    // empty list is #1.
    return image_placeholder(images.size(), **attachment);
  }
  if (const auto* mapping = std::get_if<schema::DMValue::Mapping>(&value.value())) {
    Json out = Json::object();
    for (const auto& [key, item] : *mapping) out[key] = serialize_mapping_value(item, images);
    return out;
  }
  if (const auto* sequence = std::get_if<schema::DMValue::Sequence>(&value.value())) {
    Json out = Json::array();
    for (const auto& item : *sequence) out.push_back(serialize_mapping_value(item, images));
    return out;
  }
  return scalar_json(value);
}

std::string OpenAIDMInvoker::image_placeholder(std::size_t index, const schema::Attachment& attachment) {
  return "<image #" + std::to_string(index) + ": " + attachment.filename + ">";
}

Json OpenAIDMInvoker::format_text(std::string content) {
  Json part = Json::object();
  part[oai::Key::TYPE] = oai::InputType::TEXT;
  part[oai::Key::TEXT] = std::move(content);
  return part;
}

// Only the part of the MIME type before the slash is compared, so "image/png" is judged by
// "image". A type without a slash is compared whole, since find then returns npos.
Json OpenAIDMInvoker::format_attachment(const schema::Attachment& content) {
  const std::string& mime_type = content.mime_type;
  if (mime_type.substr(0, mime_type.find('/')) != schema::AttachmentType::IMAGE)
    throw exceptions::RidiziradValueError("OpenAIDMInvoker only supports image attachments, got " +
                                          pyfmt::repr(mime_type) + ". Use image attachments only and retry.");
  Json part = Json::object();
  const std::string provider = to_string(schema::ModelProvider::OPENAI);
  // The attachment's own options for this provider form the base of the part; an entry that is not
  // an object is ignored. Type and image URL are assigned afterwards, so options of the same name
  // cannot replace them, while others are kept.
  if (auto options = content.provider_config.find(provider);
      options != content.provider_config.end() && options->is_object())
    part = *options;
  part[oai::Key::TYPE] = oai::InputType::IMAGE;
  part[oai::Key::IMAGE_URL] = content.to_data_url();
  return part;
}

}  // namespace zintra_ridizirad::dm_invoker
