// BedrockLMInvoker: construction, the built-in request configuration and message formatting
// (the calls are in calls.cpp).
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"

#include <algorithm>
#include <cstdint>

#include "zintra_clients/aws/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
#include "zintra_ridizirad/lm_invoker/schema/bedrock.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

#include "../invoker_checks.hpp"
#include "../lm_keywords.hpp"
#include "../tool_results.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
namespace br = bedrock_schema;
namespace pyfmt = zintra_core::pyfmt;

// ---------------------------------------------------------------------------------------------
// Module constants

namespace bedrock {

const std::vector<std::pair<utils::Regex, std::string>>& FILENAME_SANITIZATION_REGEX() {
  static const std::vector<std::pair<utils::Regex, std::string>> steps = [] {
    std::vector<std::pair<utils::Regex, std::string>> out;
    out.emplace_back(utils::Regex(R"([^a-zA-Z0-9\s-])"), "-");
    out.emplace_back(utils::Regex(R"(-+)"), "-");
    out.emplace_back(utils::Regex(R"(\s+)"), " ");
    return out;
  }();
  return steps;
}

std::string sanitize_document_name(std::string_view filename) {
  std::string name(filename);
  for (const auto& [pattern, replacement] : FILENAME_SANITIZATION_REGEX()) name = pattern.sub(replacement, name);
  return name;
}

std::string wire_format(std::string_view major_type, std::string_view extension) {
  // Bedrock's ImageFormat and VideoFormat enums spell these two differently from the file
  // extensions; sent unchanged, every JPEG and 3GP would be refused with a 400.
  if (major_type == zintra_core::enums::value(schema::AttachmentType::IMAGE) && extension == "jpg") return "jpeg";
  if (major_type == zintra_core::enums::value(schema::AttachmentType::VIDEO) && extension == "3gp") return "three_gp";
  return std::string(extension);
}

}  // namespace bedrock

// ---------------------------------------------------------------------------------------------
// Construction

const LMInvokerClassInfo& BedrockLMInvoker::info() {
  static const LMInvokerClassInfo record{
      .class_name = "BedrockLMInvoker",
      .supported_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE,
                                schema::AttachmentType::VIDEO}};
  return record;
}

namespace {

using detail::mime_major_type;
using detail::response_schema_set;

}  // namespace

BedrockLMInvoker::BedrockLMInvoker(Passkey key, Options options)
    : BaseLMInvoker(key, schema::ModelId{schema::ModelProvider::BEDROCK, options.model_name, std::nullopt},
                    std::move(options.common)),
      access_key_id_(std::move(options.access_key_id)),
      secret_access_key_(std::move(options.secret_access_key)),
      region_name_(std::move(options.region_name)),
      model_kwargs_(std::move(options.model_kwargs)) {}

BedrockLMInvoker::~BedrockLMInvoker() = default;

std::shared_ptr<BedrockLMInvoker> BedrockLMInvoker::from_kwargs(const Kwargs& kwargs) {
  const detail::LMKeywords read(kwargs, "BedrockLMInvoker",
                                {"model_name", "access_key_id", "secret_access_key", "region_name", "model_kwargs"},
                                {"thinking"});
  Options o;
  o.model_name = read.model_name();
  o.access_key_id = read.text("access_key_id");
  o.secret_access_key = read.secret("secret_access_key");
  if (auto region = read.text("region_name")) o.region_name = std::move(*region);
  if (auto model_kwargs = read.mapping("model_kwargs")) o.model_kwargs = std::move(*model_kwargs);
  o.common = read.common();
  return create(std::move(o));
}

void BedrockLMInvoker::initialize_provider() {
  // The AWS layer is part of every build, so this check passes; it stays for the order: a
  // configuration refused by build_config() has already ended construction before it.
  zintra_core::utils::check_optional_packages("aioboto3", {"bedrock"});
  auto session = std::make_shared<const zintra_clients::aws::Session>(access_key_id_, secret_access_key_);
  // A copy: two invokers built from one mapping must keep their own regions.
  Kwargs client_kwargs = model_kwargs_;
  client_kwargs.update("service_name", "bedrock-runtime");
  client_kwargs.update("region_name", region_name_);
  client_ = std::make_shared<const zintra_clients::aws::KeptRuntimeClient>(std::move(session), std::move(client_kwargs));
}

const zintra_clients::aws::Session& BedrockLMInvoker::session() const { return client_->session(); }

const Kwargs& BedrockLMInvoker::client_kwargs() const noexcept { return client_->kwargs(); }

Json BedrockLMInvoker::format_tool(const zintra_core::Tool& tool) {
  return {{br::Key::TOOL_SPEC,
           {{br::Key::NAME, tool.name()},
            {br::Key::DESCRIPTION, tool.description() ? Json(*tool.description()) : Json(nullptr)},
            {br::Key::INPUT_SCHEMA, {{br::Key::JSON, tool.input_schema()}}}}}};
}

void BedrockLMInvoker::build_config() {
  const bool has_schema = response_schema_set(response_schema());
  if (has_schema && !tools().empty())
    throw exceptions::RidiziradValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or "
        "`tools` and retry.");
  Kwargs config;
  Json tools_json = Json::array();
  for (const auto& tool : tools()) tools_json.push_back(format_tool(tool));
  if (!tools_json.empty()) config.update(br::Key::TOOL_CONFIG, Json{{br::Key::TOOLS, std::move(tools_json)}});
  if (has_schema) {
    const zintra_core::Tool schema_tool = create_response_schema_tool(*response_schema());
    config.update(br::Key::TOOL_CONFIG,
                  Json{{br::Key::TOOLS, Json::array({format_tool(schema_tool)})},
                       {br::Key::TOOL_CHOICE, {{br::Key::TOOL, {{br::Key::NAME, schema_tool.name()}}}}}});
  }
  set_builtin_config(std::move(config));
}

// ---------------------------------------------------------------------------------------------
// Message formatting

std::pair<std::vector<schema::Message>, Kwargs> BedrockLMInvoker::handle_system_message(
    std::vector<schema::Message> messages) const {
  auto [rest, system] = separate_system_message(std::move(messages));
  Kwargs config;
  if (system && !system->empty()) config.set(br::Key::SYSTEM, Json::array({{{br::Key::TEXT, *system}}}));
  return {std::move(rest), std::move(config)};
}

Json BedrockLMInvoker::format_messages(const std::vector<schema::Message>& messages) const {
  // The messages are copied only when a run of tool results must be joined.
  std::vector<schema::Message> merged;
  const bool merging = detail::has_adjacent_tool_results(messages);
  if (merging) merged = merge_adjacent_tool_result_messages(messages);
  // Empty containers made by their kind: Json::array() and Json::object() go through the
  // initializer-list constructor and its checks.
  Json formatted(Json::value_t::array);
  formatted.get_ref<Json::array_t&>().reserve(merging ? merged.size() : messages.size());
  for (const auto& message : merging ? merged : messages) {
    Json blocks(Json::value_t::array);
    blocks.get_ref<Json::array_t&>().reserve(message.contents.size());
    for (const auto& content : message.contents) blocks.push_back(parse_content(content));
    Json entry(Json::value_t::object);
    entry.get_ref<Json::object_t&>().reserve(2);  // a growing ordered object copies its members
    entry[br::Key::ROLE] = std::string(zintra_core::enums::value(message.role));
    entry[br::Key::CONTENT] = std::move(blocks);
    formatted.push_back(std::move(entry));
  }
  return formatted;
}

Json BedrockLMInvoker::parse_text(const std::string& content, const Kwargs&) const {
  // One member set in place: an initializer list builds and checks a list of pairs first.
  Json block(Json::value_t::object);
  block[br::InputType::TEXT] = content;
  return block;
}

Json BedrockLMInvoker::parse_attachment(const schema::Attachment& content) const {
  const std::string major = mime_major_type(content.mime_type);
  // Raw bytes, copied once: the AWS layer writes them as base64 when it serialises the request.
  const auto* first = reinterpret_cast<const std::uint8_t*>(content.data.data());
  Json::binary_t::container_type bytes(first, first + content.data.size());
  Json source = Json::object();
  source[br::Key::BYTES] = Json::binary(std::move(bytes));
  Json file = Json::object();
  // Room for all three members up front: a growing ordered object copies its members (their keys
  // are const), and the bytes with them.
  file.get_ref<Json::object_t&>().reserve(3);
  file[br::Key::FORMAT] = bedrock::wire_format(major, content.extension);
  file[br::Key::SOURCE] = std::move(source);
  Json block = Json::object();
  if (major == zintra_core::enums::value(schema::AttachmentType::IMAGE) ||
      major == zintra_core::enums::value(schema::AttachmentType::VIDEO)) {
    block[major] = std::move(file);
    return block;
  }
  file[br::Key::NAME] = bedrock::sanitize_document_name(content.filename);
  block[std::string(zintra_core::enums::value(schema::AttachmentType::DOCUMENT))] = std::move(file);
  return block;
}

Json BedrockLMInvoker::parse_tool_call(const schema::ToolCall& content) const {
  return {{br::InputType::TOOL_USE,
           {{br::Key::TOOL_USE_ID, content.id}, {br::Key::NAME, content.name}, {br::Key::INPUT, content.args}}}};
}

Json BedrockLMInvoker::parse_tool_result(const schema::ToolResult& content) const {
  return {{br::InputType::TOOL_RESULT,
           {{br::Key::TOOL_USE_ID, content.id},
            {br::Key::CONTENT, Json::array({{{br::Key::TEXT, content.output}}})}}}};
}

}  // namespace zintra_ridizirad::lm_invoker

ZINTRA_REGISTER_LM_INVOKER(BedrockLMInvoker)
