#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

#include <limits>
#include <string_view>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/json_schema_check.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
using exceptions::RidiziradNotImplementedError;
using exceptions::RidiziradValueError;
using schema::Attachment;
using schema::AttachmentType;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

constexpr const char* INVALID_SCHEMA_KIND_MESSAGE =
    "Response schema must be a valid JSON schema or a valid Pydantic BaseModel class. Provide a valid response "
    "schema and retry.";
constexpr const char* UNSUPPORTED_CONTENT_MESSAGE =
    "Unsupported message content type. Use text, attachment, tool call, tool result, or thinking content and retry.";

// The printed form of a contents list, with every attachment URL in its redacted form: these
// texts end up in callers' logs, and a signed URL carries its credentials in the query.
std::string contents_text(const std::vector<MessageContent>& contents) {
  std::string out = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i) out += ", ";
    const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&contents[i]);
    if (attachment && *attachment && (*attachment)->url) {
      auto shown = (*attachment)->clone();
      shown->url = utils::redact_url(*shown->url, std::numeric_limits<std::size_t>::max());
      out += shown->repr();
    } else {
      out += schema::content_repr(contents[i]);
    }
  }
  return out + "]";
}

// The attachment type of a MIME type: its major type, with the document major types as
// "document". A MIME type that does not split in two at "/" fails as Python's unpacking does.
std::string attachment_type_of(std::string_view mime_type) {
  std::size_t parts = 1;
  for (char c : mime_type) parts += c == '/';
  if (parts < 2) throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  if (parts > 2)
    throw zintra_core::ValueError("too many values to unpack (expected 2, got " + std::to_string(parts) + ")");
  std::string major(mime_type.substr(0, mime_type.find('/')));
  if (constants::DOCUMENT_MIME_TYPES.count(major)) return std::string(zintra_core::enums::value(AttachmentType::DOCUMENT));
  return major;
}

std::string joined_types(const std::set<AttachmentType>& types) {
  if (types.empty()) return "None";
  std::string out;
  for (auto type : types) {
    if (!out.empty()) out += ", ";
    out += zintra_core::enums::value(type);
  }
  return out;
}

}  // namespace

std::optional<ContentKind> content_kind(const MessageContent& content) noexcept {
  switch (content.index()) {
    case 0:
      return ContentKind::TEXT;
    case 1:
      if (!std::get<1>(content)) return std::nullopt;
      return ContentKind::ATTACHMENT;
    case 2:
      return ContentKind::TOOL_CALL;
    case 3:
      return ContentKind::TOOL_RESULT;
    case 4:
      return ContentKind::THINKING;
    default:
      return std::nullopt;
  }
}

// ---- Construction -----------------------------------------------------------------------------

BaseLMInvoker::BaseLMInvoker(Passkey, schema::ModelId model_id, LMInvokerOptions options)
    : model_id_(std::move(model_id)), options_(std::move(options)) {}

BaseLMInvoker::~BaseLMInvoker() = default;

void BaseLMInvoker::initialize() {
  validate_response_schema(options_.response_schema);
  response_schema_ = options_.response_schema;
  build_config();
  initialize_provider();
}

void BaseLMInvoker::build_config() { builtin_config_ = Kwargs(); }

const LMInvokerClassInfo& BaseLMInvoker::base_class_info() {
  static const LMInvokerClassInfo info;
  return info;
}

const Kwargs& BaseLMInvoker::no_kwargs() {
  static const Kwargs empty;
  return empty;
}

// ---- Identity ---------------------------------------------------------------------------------

std::string BaseLMInvoker::model_id() const { return model_id_.to_string(); }

std::string BaseLMInvoker::model_provider() const { return std::string(zintra_core::enums::value(model_id_.provider)); }

std::string BaseLMInvoker::model_name() const { return model_id_.name.value_or(""); }

const zintra_core::Logger& BaseLMInvoker::logger() const {
  std::call_once(logger_once_, [this] { logger_.emplace(zintra_core::logging::LoggerManager().get_logger(class_name())); });
  return *logger_;
}

// ---- Model-call hooks -------------------------------------------------------------------------

Task<schema::LMOutput> BaseLMInvoker::do_invoke(Json, const Kwargs&, output_transformer::OutputTransformerChain*,
                                                bool) {
  throw RidiziradNotImplementedError();
}

Task<std::int64_t> BaseLMInvoker::do_count_input_tokens(Json, const Kwargs&) {
  co_await zintra_core::concurrency::sleep(0.0);
  throw RidiziradNotImplementedError("The model " + pyfmt::repr(model_id()) +
                                     " does not support counting input tokens. Use a model that supports it.");
}

Task<schema::ContextWindow> BaseLMInvoker::do_get_context_window() {
  co_await zintra_core::concurrency::sleep(0.0);
  throw RidiziradNotImplementedError("The model " + pyfmt::repr(model_id()) +
                                     " does not support getting the context window. Use a model that supports it.");
}

Task<void> BaseLMInvoker::release_resources() {
  if (auto* client = persistent_client()) co_await client->release_resources();
}

// ---- Message hooks ----------------------------------------------------------------------------

std::pair<std::vector<Message>, Kwargs> BaseLMInvoker::handle_system_message(std::vector<Message> messages) const {
  return {std::move(messages), Kwargs()};
}

Task<std::vector<Message>> BaseLMInvoker::prepare_messages(std::vector<Message> messages) { co_return messages; }

Json BaseLMInvoker::format_messages(const std::vector<Message>&) const { throw RidiziradNotImplementedError(); }

std::optional<std::string> BaseLMInvoker::get_system_message(const schema::LMInput& messages) {
  if (const auto* list = std::get_if<std::vector<Message>>(&messages)) return get_system_message(*list);
  return std::nullopt;
}

std::optional<std::string> BaseLMInvoker::get_system_message(const std::vector<Message>& messages) {
  if (messages.empty()) return std::nullopt;
  const Message& first = messages.front();
  if (first.role != MessageRole::SYSTEM || first.contents.empty()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&first.contents.front())) return *text;
  return std::nullopt;
}

std::pair<std::vector<Message>, std::optional<std::string>> BaseLMInvoker::separate_system_message(
    std::vector<Message> messages) const {
  auto system = get_system_message(messages);
  if (!system) return {std::move(messages), std::nullopt};
  if (messages.size() > 1) {
    messages.erase(messages.begin());
    return {std::move(messages), std::move(system)};
  }
  // A request cannot go out without a message: the system text is sent as the user's.
  std::vector<Message> alone;
  alone.push_back(Message::user(MessageContent(std::move(*system))));
  return {std::move(alone), std::nullopt};
}

// ---- Validation -------------------------------------------------------------------------------

void BaseLMInvoker::validate_response_schema(const std::optional<schema::ResponseSchema>& response_schema) {
  if (!response_schema || std::holds_alternative<schema::ModelClass>(*response_schema)) return;
  const Json& schema = std::get<Json>(*response_schema);
  if (schema.is_null()) return;
  if (!schema.is_object()) throw RidiziradValueError(INVALID_SCHEMA_KIND_MESSAGE);
  try {
    utils::check_draft202012_schema(schema);
  } catch (const utils::SchemaError& error) {
    RidiziradValueError invalid("Invalid response schema: " + error.message() + ". Fix the response schema and retry.",
                                {.error = std::current_exception()});
    invalid.set_cause(std::current_exception());
    throw invalid;
  }
}

void BaseLMInvoker::validate_messages(const std::vector<Message>& messages) const {
  if (messages.empty())
    throw RidiziradValueError("Messages cannot be empty. Invalid messages: []. Provide at least one message and retry.");
  for (const Message& message : messages) validate_message(message);
}

void BaseLMInvoker::validate_message(const Message& message) const {
  if (message.contents.empty())
    throw RidiziradValueError("Message contents cannot be empty. Invalid message: " + message.str() +
                              ". Add content to the message and retry.");
  if (message.role == MessageRole::SYSTEM &&
      (message.contents.size() != 1 || !std::holds_alternative<std::string>(message.contents.front())))
    throw RidiziradValueError("System message must be a single string. Invalid system message: " +
                              contents_text(message.contents) +
                              ". Provide a single string as the system message and retry.");
  for (const MessageContent& content : message.contents) validate_message_content(message.role, content);
}

void BaseLMInvoker::validate_message_content(MessageRole role, const MessageContent& content) const {
  auto kind = content_kind(content);
  if (!kind) throw RidiziradValueError(UNSUPPORTED_CONTENT_MESSAGE);
  if (*kind == ContentKind::TEXT) return;
  RoleSet allowed;
  if (*kind == ContentKind::ATTACHMENT) {
    allowed.insert(MessageRole::USER);
    if (class_info().supports_assistant_attachments) allowed.insert(MessageRole::ASSISTANT);
  } else {
    for (const ContentRole& entry : CONTENT_ROLES)
      if (entry.kind == *kind) {
        allowed.insert(entry.role);
        break;
      }
  }
  validate_content_role(role, *kind, allowed);
  if (*kind == ContentKind::ATTACHMENT) validate_attachment(*std::get<std::shared_ptr<Attachment>>(content));
}

void BaseLMInvoker::validate_content_role(MessageRole role, ContentKind, RoleSet allowed_roles) const {
  if (!allowed_roles.contains(role))
    throw RidiziradValueError("This content type is not supported in " +
                              pyfmt::repr(std::string(zintra_core::enums::value(role))) +
                              " messages. Move the content to a message with a supported role.");
}

void BaseLMInvoker::validate_attachment(const Attachment& content) const {
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&content)) {
    if (uploaded->provider != model_provider())
      throw RidiziradValueError("Uploaded attachment with provider type " + pyfmt::repr(uploaded->provider) +
                                " is not supported by this model. Upload the attachment with the same provider as "
                                "the model and retry.");
    return;
  }
  const std::string type = attachment_type_of(content.mime_type);
  const auto parsed = zintra_core::enums::try_from_value<AttachmentType>(type);
  const LMInvokerClassInfo& info = class_info();
  if (dynamic_cast<const schema::URLAttachment*>(&content)) {
    if (!parsed || !info.supported_url_attachments.count(*parsed))
      throw RidiziradValueError("Unsupported URL attachment type: " + type +
                                ". Supported types: " + joined_types(info.supported_url_attachments) +
                                ". Use a supported URL attachment type and retry.");
    return;
  }
  if (!parsed || !info.supported_attachments.count(*parsed))
    throw RidiziradValueError("Unsupported attachment type: " + type + ". Supported types: " +
                              joined_types(info.supported_attachments) +
                              ". Use a supported attachment type and retry.");
}

// ---- Content parsing --------------------------------------------------------------------------

Json BaseLMInvoker::parse_content(const MessageContent& content, const Kwargs& kwargs) const {
  switch (content.index()) {
    case 1: {
      const auto& attachment = std::get<1>(content);
      if (!attachment) throw RidiziradValueError(UNSUPPORTED_CONTENT_MESSAGE);
      if (const auto* url = dynamic_cast<const schema::URLAttachment*>(attachment.get()))
        return parse_url_attachment(*url);
      return parse_attachment(*attachment);
    }
    case 2:
      return parse_tool_call(std::get<2>(content));
    case 3:
      return parse_tool_result(std::get<3>(content));
    case 4:
      return parse_thinking(std::get<4>(content));
    default:
      return parse_text(std::get<0>(content), kwargs);
  }
}

Json BaseLMInvoker::parse_attachment(const Attachment&) const {
  throw RidiziradValueError("Attachments are not supported here. Use a supported content type and retry.");
}

Json BaseLMInvoker::parse_url_attachment(const schema::URLAttachment&) const {
  throw RidiziradValueError("URL attachments are not supported. Use a supported content type and retry.");
}

Json BaseLMInvoker::parse_tool_call(const schema::ToolCall&) const {
  throw RidiziradValueError("Tool calls are not supported here. Use a supported content type and retry.");
}

Json BaseLMInvoker::parse_tool_result(const schema::ToolResult&) const {
  throw RidiziradValueError("Tool results are not supported here. Use a supported content type and retry.");
}

Json BaseLMInvoker::parse_thinking(const schema::Thinking&) const {
  throw RidiziradValueError("Thinking content is not supported here. Use a supported content type and retry.");
}

Json BaseLMInvoker::parse_text(const std::string&, const Kwargs&) const {
  throw RidiziradValueError("Text is not supported here. Use a supported content type and retry.");
}

// ---- Operation namespaces -------------------------------------------------------------------

operations::batch_operations::BatchOperations& BaseLMInvoker::batch() {
  return batch_.get([this] { return make_batch_operations(); });
}

operations::data_store_operations::DataStoreOperations& BaseLMInvoker::data_store() {
  return data_store_.get([this] { return make_data_store_operations(); });
}

operations::file_operations::FileOperations& BaseLMInvoker::file() {
  return file_.get([this] { return make_file_operations(); });
}

std::unique_ptr<operations::batch_operations::BatchOperations> BaseLMInvoker::make_batch_operations() {
  return std::make_unique<operations::batch_operations::BatchOperations>(*this);
}

std::unique_ptr<operations::data_store_operations::DataStoreOperations> BaseLMInvoker::make_data_store_operations() {
  return std::make_unique<operations::data_store_operations::DataStoreOperations>(*this);
}

std::unique_ptr<operations::file_operations::FileOperations> BaseLMInvoker::make_file_operations() {
  return std::make_unique<operations::file_operations::FileOperations>(*this);
}

}  // namespace zintra_ridizirad::lm_invoker
