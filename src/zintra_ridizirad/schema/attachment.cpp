/*
 * Builds attachments from bytes, base64, data URLs and files, and turns them back into those
 * forms, JSON or context text. The builders all end in from_bytes, which settles the MIME type,
 * name and extension; from_json restores stored fields without any detection. configure_context
 * stores a checked configuration, which format_context renders and to_context_contents places
 * before or after the attachment. The configuration and store records at the end have their own
 * JSON forms.
 */
#include "zintra_ridizirad/schema/attachment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "attachment_support.hpp"
#include "mime_detection.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/out_of_line_impl.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/os_error.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_core/utils/value_repr.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {
namespace {

using exceptions::RidiziradOSError;
using exceptions::RidiziradValueError;
using zintra_core::Json;
namespace pyfmt = zintra_core::pyfmt;

const zintra_core::Logger& logger() {
  // Created on first use and then shared, which avoids depending on the initialisation order of
  // other globals.
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.schema.attachment.attachment");
  return instance;
}

std::string hex_prefix(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Stops as soon as enough digits exist, so a large payload is not encoded in full just to be
  // printed.
  for (std::size_t i = 0; i < data.size() && out.size() < HEX_REPR_LENGTH; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  // The cut matters when the limit is odd, as each byte adds two digits. The dots are added
  // whatever the length, so empty data prints as "...".
  return out.substr(0, HEX_REPR_LENGTH) + "...";
}

// The file that write_to_file writes when no path is given: the filename reduced to its base
// name, so a name that came from a URL or a provider ("../../x") cannot leave the directory.
std::string safe_target_from_filename(const std::string& filename) {
  auto refuse = [&] {
    throw RidiziradValueError("Attachment filename " + pyfmt::repr(filename) +
                              " cannot be used as a file name. Pass an explicit path and retry.");
  };
  // An absolute name is refused outright and not reduced to its last part.
  if (filename.empty() || filename.front() == '/') refuse();
  std::string base = Attachment::parse_filename(filename);
  // A name ending in a slash, such as "dir/", reduces to an empty base; "." and ".." would name
  // directories.
  if (base.empty() || base == "." || base == "..") refuse();
  return base;
}

}  // namespace

// --- Builders ---------------------------------------------------------------------------------

Attachment Attachment::from_bytes(std::string bytes, std::optional<std::string> filename, Json metadata) {
  std::string mime_type, extension;
  // Known signatures are tried first and bring their own extension. libmagic is asked only when
  // none matches, and the extension then has to be derived from the MIME type.
  if (auto sniffed = detail::sniff_signature(bytes)) {
    mime_type = std::move(sniffed->mime);
    extension = std::move(sniffed->extension);
  } else {
    mime_type = detail::libmagic_mime_type(bytes);
    if (auto registered = detail::guess_extension(mime_type)) {
      // The registered form starts with a dot, while the extension member is kept without one:
      // ".png" becomes "png".
      extension = registered->substr(1);
    } else {
      std::size_t slash = mime_type.find('/');
      if (slash == std::string::npos)
        throw zintra_core::IndexError("list index out of range");  // a type without a subtype
      std::string_view rest = std::string_view(mime_type).substr(slash + 1);
      // With no registered extension the subtype serves as one: "application/x-foo" gives "x-foo".
      // A further slash would end it; without one, find returns npos and the whole rest is taken.
      extension = std::string(rest.substr(0, rest.find('/')));
    }
  }
  std::string name;
  if (filename && !filename->empty()) {
    name = std::move(*filename);
    // The extension in a given name wins over the detected one, while the MIME type stays as
    // detected: "a.tar.gz" gives "gz". A name without a dot keeps the detected extension and is
    // not changed itself.
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos) extension = name.substr(dot + 1);
  } else {
    name = zintra_core::utils::uuid4() + "." + extension;
  }
  Attachment attachment;
  attachment.data = std::move(bytes);
  attachment.filename = std::move(name);
  attachment.mime_type = std::move(mime_type);
  attachment.extension = std::move(extension);
  // Metadata that is empty or not a mapping is dropped, and the member keeps its default.
  if (metadata.is_object() && !metadata.empty()) attachment.metadata = std::move(metadata);
  return attachment;
}

Attachment Attachment::from_base64(std::string_view base64_data, std::optional<std::string> filename, Json metadata) {
  return from_bytes(detail::base64_decode(base64_data), std::move(filename), std::move(metadata));
}

Attachment Attachment::from_data_url(std::string_view data_url, std::optional<std::string> filename, Json metadata) {
  // Only the text after the first separator is used. The MIME type declared before it is not read,
  // since from_bytes detects the type from the content.
  std::size_t separator = data_url.find(DATA_URL_SEPARATOR);
  if (separator == std::string_view::npos)
    throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  return from_base64(data_url.substr(separator + DATA_URL_SEPARATOR.size()), std::move(filename),
                     std::move(metadata));
}

std::string detail::read_file(const std::string& path) {
  std::error_code ignored;
  // On Linux a directory can be opened as a file and fails only on reading, so it is caught here
  // first. The error_code overload keeps a failed lookup from throwing, which leaves the open
  // below to report it.
  if (std::filesystem::is_directory(path, ignored)) throw zintra_core::OSError(zintra_core::text::os_error_text(EISDIR, path));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before a later call can overwrite errno. If the stream failed without setting
    // it, EIO is reported instead.
    int error = errno;
    if (error == ENOENT) throw zintra_core::FileNotFoundError(zintra_core::text::os_error_text(error, path));
    throw zintra_core::OSError(zintra_core::text::os_error_text(error ? error : EIO, path));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw zintra_core::OSError(zintra_core::text::os_error_text(EISDIR, path));
  return bytes;
}

Attachment Attachment::from_path(const std::string& path, std::optional<std::string> filename, Json metadata) {
  std::string bytes = detail::read_file(path);
  // Naming the attachment after the path keeps from_bytes from generating a name: "dir/report.pdf"
  // gives "report.pdf", and so the extension "pdf".
  std::string name = filename && !filename->empty() ? *filename : parse_filename(path);
  return from_bytes(std::move(bytes), std::move(name), std::move(metadata));
}

std::string Attachment::parse_filename(std::string_view text) {
  // Text without a slash is returned whole, and text ending in one gives an empty name.
  std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// --- Conversions ------------------------------------------------------------------------------

std::string Attachment::to_base64() const {
  // to_data_url ends in this call, so it refuses empty data too.
  if (data.empty()) throw RidiziradValueError("Attachment data is empty. Provide non-empty attachment data and retry.");
  return zintra_core::text::base64_encode(data);
}

std::string Attachment::to_data_url() const {
  if (mime_type.empty()) throw RidiziradValueError("Attachment mime type is empty. Provide a MIME type and retry.");
  return "data:" + mime_type + std::string(DATA_URL_SEPARATOR) + to_base64();
}

void Attachment::write_to_file(std::optional<std::string> path) const {
  // An explicit path is used as given; the reduction to a base name applies only to the
  // attachment's own filename. An empty path counts as none.
  std::string target = path && !path->empty() ? *path : safe_target_from_filename(filename);
  // An existing file is overwritten. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile, and 0644 is still narrowed by the process umask.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so the loop continues from the new offset. Empty
    // data skips it and leaves an empty file.
    while (written < data.size()) {
      ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0) {
        // A signal interrupted the call before any byte was written, so the same range is tried
        // again.
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    // close can be the first to report a failed write. An earlier error is kept, as it is nearer
    // the cause.
    if (::close(fd) != 0 && !error) error = errno;
  }
  if (error) {
    // A failed write is reported to the caller, not only logged.
    std::string text = zintra_core::text::os_error_text(error, target);
    logger().error("Failed to write attachment to file: " + text);
    auto cause = std::make_exception_ptr(zintra_core::OSError(text));
    // The underlying OS error is attached both as the error field and as the cause, so handlers
    // can reach it either way.
    RidiziradOSError failure("Failed to write attachment to file: " + text, {.error = cause});
    failure.set_cause(cause);
    throw failure;
  }
  logger().info("Attachment written to file: " + pyfmt::repr(target));
}

// --- Provider options and context text --------------------------------------------------------

Attachment& Attachment::with_kwargs(std::string_view provider, const Json& options) {
  // Going through the enum makes both overloads store under the same key.
  return with_kwargs(zintra_core::enums::from_value<ModelProvider>(provider), options);
}

Attachment& Attachment::with_kwargs(ModelProvider provider, const Json& options) {
  std::string key(zintra_core::enums::value(provider));
  Json merged = Json::object();
  // Repeated calls add up, with later values winning: {"a": 1} followed by {"a": 2, "b": 3} gives
  // {"a": 2, "b": 3}. Options that are not a mapping change no value, but a provider without an
  // entry still gets an empty one.
  if (auto it = provider_config.find(key); it != provider_config.end() && it->is_object()) merged = *it;
  if (options.is_object())
    for (const auto& [name, value] : options.items()) merged[name] = value;
  provider_config[key] = std::move(merged);
  return *this;
}

Attachment& Attachment::configure_context(const ConfigureContextArgs& args) {
  // A given template wins even when empty. Otherwise the default is used if a field list was
  // passed, even an empty one, and with neither the template is empty.
  std::string template_text =
      args.template_ ? *args.template_ : (args.fields ? std::string(DEFAULT_CONTEXT_TEMPLATE) : std::string());
  ContextPlacement placement = zintra_core::enums::from_value<ContextPlacement>(args.placement);
  AttachmentContextConfig config;
  config.context_placement = placement;
  config.fields = args.fields && !args.fields->empty() ? *args.fields : std::vector<std::string>{};
  config.metadata_keys = args.metadata_keys;
  config.template_ = std::move(template_text);
  // Runs before the assignment, so a rejected field name leaves the previous configuration in
  // place.
  config.validate();
  context_config = std::move(config);
  return *this;
}

std::optional<std::string> Attachment::format_context() const {
  if (!context_config) return std::nullopt;
  Json values = Json::object();
  for (const auto& field : context_config->fields) {
    Json value;
    if (field == "filename") value = filename;
    else if (field == "mime_type") value = mime_type;
    else if (field == "url") value = url ? Json(*url) : Json(nullptr);
    else if (field == "metadata") value = metadata;
    // Leaves out unset values, and also field names not matched above, whose value is still null.
    // An empty metadata mapping is neither null nor a string and is passed on.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    values[field] = std::move(value);
  }
  return context_config->render(values);
}

std::vector<AttachmentContextContent> Attachment::to_context_contents() {
  // Gives the owning pointer if a shared_ptr manages this object. For one on the stack, for
  // example, it is null, and a clone provides something the result can own.
  std::shared_ptr<Attachment> self = weak_from_this().lock();
  if (!self) self = clone();
  auto text = format_context();
  if (!text) return {self};
  // The dereference is valid because format_context returns no text unless context_config is set.
  if (context_config->context_placement == ContextPlacement::BEFORE) return {*text, self};
  return {self, *text};
}

// --- Forms ------------------------------------------------------------------------------------

std::string Attachment::repr() const {
  // The data appears only as a short hex prefix and the URL in masked form. Provider options and
  // the context configuration are left out.
  return "Attachment(data=" + pyfmt::repr(hex_prefix(data)) + ", filename=" + pyfmt::repr(filename) +
         ", mime_type=" + pyfmt::repr(mime_type) + ", extension=" + pyfmt::repr(extension) +
         ", url=" + (url ? pyfmt::repr(zintra_core::text::mask_url(*url)) : std::string("None")) +
         ", metadata=" + pyfmt::repr(zintra_core::utils::get_value_repr(metadata)) + ")";
}

Json Attachment::to_json() const {
  Json out = Json::object();
  // Encodes directly and not through to_base64, which throws on empty data; an attachment without
  // content can still be serialised.
  out["data"] = zintra_core::text::base64_encode(data);
  out["filename"] = filename;
  out["mime_type"] = mime_type;
  out["extension"] = extension;
  out["url"] = url ? Json(*url) : Json(nullptr);
  out["metadata"] = metadata;
  out["provider_config"] = provider_config;
  out["context_config"] = context_config ? context_config->to_json() : Json(nullptr);
  return out;
}

void detail::read_attachment_common_fields(zintra_core::RecordReader& reader, Attachment& a) {
  a.url = reader.optional<std::optional<std::string>>("url", std::nullopt);
  Json metadata = reader.optional<Json>("metadata", Json::object());
  reader.check(metadata.is_object(), "metadata", "dict_type", "Input should be a valid dictionary");
  // Tested again after the check, so a value of the wrong kind never reaches the member.
  if (metadata.is_object()) a.metadata = std::move(metadata);
  Json config = reader.optional<Json>("provider_config", Json::object());
  reader.check(config.is_object(), "provider_config", "dict_type", "Input should be a valid dictionary");
  if (config.is_object()) {
    for (const auto& [key, options] : config.items()) {
      // The non-throwing lookup lets an unknown provider be reported through the reader, under the
      // field's name.
      bool known = zintra_core::enums::try_from_value<ModelProvider>(key).has_value();
      reader.check(known, "provider_config", "enum", "Input should be a valid ModelProvider value: " + pyfmt::repr(key));
      reader.check(options.is_object(), "provider_config", "dict_type", "Input should be a valid dictionary");
    }
    a.provider_config = std::move(config);
  }
  a.context_config = reader.optional<std::optional<AttachmentContextConfig>>("context_config", std::nullopt);
}

Attachment Attachment::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "Attachment", zintra_core::RecordReader::Extra::ignore);
  Attachment a;
  // The reverse of to_json, which stores the bytes as base64 text.
  a.data = detail::base64_decode(reader.required<std::string>("data"));
  a.filename = reader.required<std::string>("filename");
  a.mime_type = reader.required<std::string>("mime_type");
  a.extension = reader.required<std::string>("extension");
  detail::read_attachment_common_fields(reader, a);
  reader.finish();
  return a;
}

// --- Context configuration --------------------------------------------------------------------

void AttachmentContextConfig::validate() const {
  // Bad names are collected before throwing, so one exception lists them all with their positions:
  // {"url", "size"} gives a single error at ["fields", 1].
  std::vector<zintra_core::types::ErrorDetail> errors;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool known = false;
    for (auto name : CONTEXT_FIELDS) known = known || fields[i] == name;
    if (!known)
      errors.push_back({Json::array({"fields", i}), "literal_error",
                        "Input should be 'filename', 'mime_type', 'url' or 'metadata'", fields[i], true});
  }
  if (!errors.empty()) throw zintra_core::ValidationError("AttachmentContextConfig", std::move(errors));
}

AttachmentContextConfig AttachmentContextConfig::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "AttachmentContextConfig", zintra_core::RecordReader::Extra::ignore);
  AttachmentContextConfig config;
  // An absent list means metadata here, whereas configure_context turns an absent list into an
  // empty one.
  config.fields = reader.optional<std::vector<std::string>>("fields", {"metadata"});
  config.metadata_keys =
      reader.optional<std::optional<std::vector<std::string>>>("metadata_keys", std::nullopt);
  config.template_ = reader.optional<std::string>("template", std::string(zintra_core::schema::DEFAULT_CONTEXT_TEMPLATE));
  config.context_placement = reader.optional<ContextPlacement>("context_placement", ContextPlacement::AFTER);
  reader.finish();
  // The reader only establishes that fields holds strings; which names are allowed is checked
  // here.
  config.validate();
  return config;
}

Json AttachmentContextConfig::to_json() const {
  // The base class writes the shared keys, and only the placement is added to them.
  Json out = ContextConfig::to_json();
  out["context_placement"] = std::string(zintra_core::enums::value(context_placement));
  return out;
}

// --- AttachmentStore --------------------------------------------------------------------------

AttachmentStore AttachmentStore::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "AttachmentStore", zintra_core::RecordReader::Extra::ignore);
  AttachmentStore store;
  store.id = reader.required<std::string>("id");
  store.provider = reader.required<std::string>("provider");
  Json metadata = reader.optional<Json>("metadata", Json::object());
  reader.check(metadata.is_object(), "metadata", "dict_type", "Input should be a valid dictionary");
  if (metadata.is_object()) store.metadata = std::move(metadata);
  reader.finish();
  return store;
}

Json AttachmentStore::to_json() const { return Json{{"id", id}, {"provider", provider}, {"metadata", metadata}}; }

std::string AttachmentStore::repr() const {
  return "AttachmentStore(id=" + pyfmt::repr(id) + ", provider=" + pyfmt::repr(provider) +
         ", metadata=" + pyfmt::repr(zintra_core::utils::get_value_repr(metadata)) + ")";
}

}  // namespace zintra_ridizirad::schema

// Explicit instantiation emits the template's members in this source file. It stands at global
// scope because it names a template of another namespace.
template struct zintra_core::OutOfLineVector<zintra_ridizirad::schema::AttachmentStore>;
