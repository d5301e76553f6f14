/*
 * Models an attachment reached by URL and fills in its MIME type and extension when they are not
 * given. The constructor packs its arguments into JSON and calls model_validate, which edits that
 * JSON in place and then calls from_json. Filling in may probe the URL over the network, with HEAD
 * first and GET when HEAD yields no content type. Calling from_json directly skips the URL check
 * and the detection, so mime_type and extension must already be there.
 */
#include "zintra_ridizirad/schema/url_attachment.hpp"

#include "attachment_support.hpp"
#include "mime_detection.hpp"
#include "url_fetch.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/value_repr.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
namespace pyfmt = zintra_core::pyfmt;
using attachment::Key;

const zintra_core::Logger& logger() {
  // A function-local static is built on first use, so it does not depend on initialisation order
  // across files.
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.schema.attachment.url_attachment");
  return instance;
}

// A null, a number or an empty string counts as missing here, so the caller replaces it with a
// detected value.
bool non_empty_text(const Json& data, std::string_view key) {
  auto it = data.find(std::string(key));
  return it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The validation step on the raw input: metadata default, URL check, MIME type and extension.
void populate_defaults(Json& data) {
  if (!data.is_object()) return;
  if (!data.contains(std::string(Key::METADATA))) data[std::string(Key::METADATA)] = Json::object();
  auto url = data.find(std::string(Key::URL));
  // Without a URL nothing can be detected, and from_json then needs mime_type and extension from
  // the input.
  if (url == data.end()) return;
  std::string url_text = url->is_string() ? url->get<std::string>() : url->dump();
  // The check comes before detection so that a refused URL gets no request.
  detail::check_fetchable_url(url_text);
  if (!non_empty_text(data, Key::MIME_TYPE)) data[std::string(Key::MIME_TYPE)] = URLAttachment::detect_mime_type(url_text);
  if (!non_empty_text(data, Key::EXTENSION)) {
    const Json& mime = data[std::string(Key::MIME_TYPE)];
    std::optional<std::string> extension = mime.is_string() ? detail::guess_extension(mime.get<std::string>()) : std::nullopt;
    // An unknown type still writes the key, as an empty text, because from_json requires it.
    data[std::string(Key::EXTENSION)] = extension.value_or("");
  }
}

}  // namespace

URLAttachment::URLAttachment(URLAttachmentArgs args) {
  Json data = Json::object();
  if (args.url) data["url"] = *args.url;
  if (args.mime_type) data["mime_type"] = *args.mime_type;
  if (args.extension) data["extension"] = *args.extension;
  data["filename"] = args.filename;
  // A null metadata is left out, because populate_defaults supplies {} only when the key is
  // missing.
  if (!args.metadata.is_null()) data["metadata"] = args.metadata;
  if (!args.provider_config.is_null()) data["provider_config"] = args.provider_config;
  URLAttachment built = model_validate(data);
  // The context config bypasses JSON and is attached to the finished record.
  if (args.context_config) built.context_config = std::move(args.context_config);
  *this = std::move(built);
}

URLAttachment URLAttachment::model_validate(Json& data) {
  try {
    populate_defaults(data);
  } catch (const exceptions::RidiziradValueError& e) {
    // A refused URL is a field error of the record, as the record's validators report it.
    zintra_core::types::ErrorDetail detail{Json::array(), "value_error", "Value error, " + e.message(),
                                           data, true};
    zintra_core::ValidationError failure("URLAttachment", {std::move(detail)});
    failure.set_cause(e.to_exception_ptr());
    throw failure;
  }
  return from_json(data);
}

URLAttachment URLAttachment::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "URLAttachment", zintra_core::RecordReader::Extra::ignore);
  URLAttachment a;
  a.data = detail::base64_decode(reader.optional<std::string>("data", ""));
  a.filename = reader.optional<std::string>("filename", "");
  a.mime_type = reader.required<std::string>("mime_type");
  a.extension = reader.required<std::string>("extension");
  detail::read_attachment_common_fields(reader, a);
  reader.finish();
  return a;
}

std::string URLAttachment::parse_content_type(std::optional<std::string_view> content_type) {
  std::string_view text = content_type.value_or("");
  // Without a separator, find returns npos and substr keeps the whole text. With ';' as separator,
  // "text/html; charset=utf-8" gives "text/html"; a missing or blank value gives the default type.
  std::string media = pyfmt::strip(text.substr(0, text.find(CONTENT_TYPE_PARAM_SEPARATOR)));
  return media.empty() ? std::string(DEFAULT_MIME_TYPE) : media;
}

std::string URLAttachment::detect_mime_type(std::string_view url) {
  auto [head_type, head_ok] = fetch_content_type(url, true);
  std::string get_type;
  bool get_ok = false;
  // GET is tried whenever HEAD gave no type, even if HEAD succeeded. If HEAD succeeded and GET
  // brings no type either, the default type is used and no error is thrown.
  if (head_type.empty()) std::tie(get_type, get_ok) = fetch_content_type(url, false);
  std::string content_type = head_type.empty() ? get_type : head_type;
  if (!head_ok && !get_ok)
    throw exceptions::RidiziradRuntimeError("Failed to detect MIME type for URL: " + utils::redact_url(url) +
                                            ". Both HEAD and GET requests failed. Check that the URL is reachable, "
                                            "then retry.");
  std::string mime = parse_content_type(content_type);
  if (mime == DEFAULT_MIME_TYPE)
    logger().error("Invalid MIME type detected for URL: " + utils::redact_url(url) +
                   ". Using default MIME type: " + std::string(DEFAULT_MIME_TYPE));
  return mime;
}

std::pair<std::string, bool> URLAttachment::fetch_content_type(std::string_view url, bool head) {
  auto probe = detail::probe_content_type_blocking(url, head);
  return {std::move(probe.content_type), probe.succeeded};
}

std::string URLAttachment::repr() const {
  return "URLAttachment(url=" + (url ? pyfmt::repr(zintra_core::text::mask_url(*url)) : std::string("None")) +
         ", mime_type=" + pyfmt::repr(mime_type) +
         ", metadata=" + pyfmt::repr(zintra_core::utils::get_value_repr(metadata)) + ")";
}

Json URLAttachment::to_json() const {
  Json out = Attachment::to_json();
  // A filename passed to the constructor is therefore kept in memory but not written.
  out.erase("data");
  out.erase("filename");
  return out;
}

}  // namespace zintra_ridizirad::schema
