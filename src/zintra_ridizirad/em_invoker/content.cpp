// BaseEMInvoker's content steps: validation against the invoker's capabilities, the content
// policy, the formatting hooks and the parse dispatch.
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker {

namespace pyfmt = zintra_core::pyfmt;
using exceptions::RidiziradValueError;
using schema::Attachment;
using schema::AttachmentType;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

// A content given as a null attachment pointer: the only form of "neither a string nor an
// Attachment" that typed C++ can hold, printed as Python prints None.
[[noreturn]] void refuse_no_content() {
  throw RidiziradValueError(
      "Content must be a string or Attachment. Invalid content: None. Pass a string or an Attachment and retry.");
}

// The kind of a MIME type: its major type, with the document major types as "document". A MIME
// type that does not split in two at "/" fails as Python's unpacking does.
std::string attachment_kind(std::string_view mime_type) {
  std::size_t parts = 1;
  for (char c : mime_type) parts += c == '/';
  if (parts < 2) throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  if (parts > 2)
    throw zintra_core::ValueError("too many values to unpack (expected 2, got " + std::to_string(parts) + ")");
  std::string major(mime_type.substr(0, mime_type.find('/')));
  if (constants::DOCUMENT_MIME_TYPES.count(major)) return std::string(zintra_core::enums::value(AttachmentType::DOCUMENT));
  return major;
}

}  // namespace

void BaseEMInvoker::validate_content(const std::vector<EMContent>& content) const {
  std::vector<const Attachment*> attachments;
  bool mixed_content = false;
  for (const EMContent& item : content) {
    if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&item)) {
      if (*attachment) attachments.push_back(attachment->get());
    } else if (std::holds_alternative<std::vector<EMContentItem>>(item)) {
      mixed_content = true;  // an empty tuple counts
    }
  }
  if (supported_attachments().empty() && !attachments.empty()) {
    // Each attachment's debug form; a URL attachment's masks what may carry credentials.
    std::string rendered = "[";
    for (std::size_t i = 0; i < attachments.size(); ++i) rendered += (i ? ", " : "") + attachments[i]->repr();
    throw RidiziradValueError("The " + pyfmt::repr(class_name()) + " does not support attachments: " + rendered +
                              "]. Remove the attachments or use an invoker that supports them.");
  }
  if (mixed_content && !mix_modalities() && !vector_fuser())
    throw RidiziradValueError("The " + pyfmt::repr(class_name()) +
                              " does not support mixed modalities. Provide a vector fuser to embed mixed modality "
                              "contents and retry.");
  for (const EMContent& item : content) {
    switch (item.index()) {
      case 0:
        break;
      case 1:
        validate_content_type(std::get<1>(item));
        break;
      default:
        for (const EMContentItem& member : std::get<2>(item)) validate_content_type(member);
    }
  }
}

void BaseEMInvoker::validate_content_type(const EMContentItem& content) const {
  if (std::holds_alternative<std::string>(content)) return;
  const auto& attachment = std::get<std::shared_ptr<Attachment>>(content);
  if (!attachment) refuse_no_content();
  const std::string kind = attachment_kind(attachment->mime_type);
  const auto& supported = supported_attachments();
  const auto member = zintra_core::enums::try_from_value<AttachmentType>(kind);
  if (member && supported.count(*member)) return;
  std::string names;
  for (AttachmentType type : supported) {
    if (!names.empty()) names += ", ";
    names += zintra_core::enums::value(type);
  }
  throw RidiziradValueError("Unsupported attachment type: " + kind +
                            ". Supported types: " + (names.empty() ? std::string("None") : names) +
                            ". Use a supported attachment type and retry.");
}

std::vector<EMContent> BaseEMInvoker::enforce_content_policy(std::vector<EMContent> content) const {
  const auto& policy = content_policy();
  if (!policy) return content;
  // The policy gives a new item wherever it changes one, so the caller's attachments stay as given.
  for (EMContent& item : content) item = policy->enforce(item);
  return content;
}

Kwargs BaseEMInvoker::format_hyperparameters(Kwargs hyperparameters, bool) const { return hyperparameters; }

EMBatch BaseEMInvoker::format_content(std::vector<EMContent> content) const {
  EMBatch batch;
  batch.reserve(content.size());
  for (EMContent& item : content) batch.emplace_back(std::in_place_index<0>, std::move(item));
  return batch;
}

Json BaseEMInvoker::parse_content(const EMContentItem& content) const {
  if (const auto* text = std::get_if<std::string>(&content)) return parse_text(*text);
  const auto& attachment = std::get<std::shared_ptr<Attachment>>(content);
  if (!attachment) refuse_no_content();
  if (const auto* url = dynamic_cast<const schema::URLAttachment*>(attachment.get())) return parse_url_attachment(*url);
  return parse_attachment(*attachment);
}

Json BaseEMInvoker::parse_url_attachment(const schema::URLAttachment&) const {
  throw RidiziradValueError("URL attachments are not supported. Use a supported content type and retry.");
}

Json BaseEMInvoker::parse_attachment(const Attachment&) const {
  throw RidiziradValueError("Attachments are not supported here. Use a supported content type and retry.");
}

Json BaseEMInvoker::parse_text(const std::string&) const {
  throw RidiziradValueError("Text is not supported here. Use a supported content type and retry.");
}

}  // namespace zintra_ridizirad::em_invoker
