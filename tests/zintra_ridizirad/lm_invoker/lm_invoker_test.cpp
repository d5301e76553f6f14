#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/client_management/fakes.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/json_schema_check.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using exceptions::RidiziradNotImplementedError;
using exceptions::RidiziradValueError;
using schema::Attachment;
using schema::AttachmentType;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using schema::ModelId;
using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// A provider with nothing of its own: the base hooks and the declarations it is given.
class BareLMInvoker : public BaseLMInvoker {
 public:
  struct Options {
    ModelId model_id{ModelProvider::OPENAI, "gpt-test", std::nullopt};
    LMInvokerClassInfo info = base_class_info();
    LMInvokerOptions common;
  };
  static std::shared_ptr<BareLMInvoker> create(Options options) { return make<BareLMInvoker>(std::move(options)); }
  BareLMInvoker(Passkey key, Options options)
      : BaseLMInvoker(key, options.model_id, std::move(options.common)), info_(std::move(options.info)) {}

  const LMInvokerClassInfo& class_info() const override { return info_; }

  using BaseLMInvoker::do_count_input_tokens;
  using BaseLMInvoker::do_get_context_window;
  using BaseLMInvoker::handle_system_message;
  using BaseLMInvoker::parse_attachment;
  using BaseLMInvoker::parse_text;
  using BaseLMInvoker::parse_thinking;
  using BaseLMInvoker::parse_tool_call;
  using BaseLMInvoker::parse_tool_result;
  using BaseLMInvoker::parse_url_attachment;
  using BaseLMInvoker::prepare_messages;
  using BaseLMInvoker::parse_content;
  using BaseLMInvoker::record_token_usage;
  using BaseLMInvoker::separate_system_message;
  using BaseLMInvoker::validate_messages;

  // The base definitions of the two abstract hooks.
  Json base_format_messages(const std::vector<Message>& messages) const {
    return BaseLMInvoker::format_messages(messages);
  }
  Task<schema::LMOutput> base_do_invoke() { return BaseLMInvoker::do_invoke(Json::array(), Kwargs(), nullptr, false); }

 protected:
  Json format_messages(const std::vector<Message>&) const override { return Json::array(); }
  Task<schema::LMOutput> do_invoke(Json, const Kwargs&, output_transformer::OutputTransformerChain*, bool) override {
    co_return schema::LMOutput();
  }

 private:
  LMInvokerClassInfo info_;
};

// An invoker whose parse hooks answer with their own names.
class ParsingLMInvoker final : public BareLMInvoker {
 public:
  static std::shared_ptr<ParsingLMInvoker> create() { return make<ParsingLMInvoker>(Options{}); }
  using BareLMInvoker::BareLMInvoker;

 protected:
  Json parse_attachment(const Attachment&) const override { return {{"hook", "attachment"}}; }
  Json parse_url_attachment(const schema::URLAttachment&) const override { return {{"hook", "url_attachment"}}; }
  Json parse_tool_call(const schema::ToolCall&) const override { return {{"hook", "tool_call"}}; }
  Json parse_tool_result(const schema::ToolResult&) const override { return {{"hook", "tool_result"}}; }
  Json parse_thinking(const schema::Thinking&) const override { return {{"hook", "thinking"}}; }
  Json parse_text(const std::string& content, const Kwargs& kwargs) const override {
    return {{"hook", "text"}, {"content", content}, {"kwargs", kwargs.values()}};
  }
};

// Records the order of the construction steps and what they saw.
class RecordingLMInvoker final : public BareLMInvoker {
 public:
  static std::shared_ptr<RecordingLMInvoker> create(Options options, std::vector<std::string>* steps) {
    return make<RecordingLMInvoker>(std::move(options), steps);
  }
  RecordingLMInvoker(Passkey key, Options options, std::vector<std::string>* steps)
      : BareLMInvoker(key, std::move(options)), steps_(steps) {
    steps_->push_back("constructor");
  }

 protected:
  void build_config() override {
    steps_->push_back("build_config as " + class_name());
    set_builtin_config(Kwargs{{"tools", Json::array({"from_build_config"})}});
  }
  void initialize_provider() override {
    steps_->push_back("initialize_provider, builtin " + builtin_config().values().dump());
  }

 private:
  std::vector<std::string>* steps_;
};

// A provider that keeps a persistent client: registered among its own construction steps and
// released through the invoker.
class PersistentLMInvoker final : public BareLMInvoker, public client_management::PersistentClientMixin {
 public:
  static std::shared_ptr<PersistentLMInvoker> create(schema::ClientConfigPtr config) {
    return make<PersistentLMInvoker>(Options{}, std::move(config));
  }
  PersistentLMInvoker(Passkey key, Options options, schema::ClientConfigPtr config)
      : BareLMInvoker(key, std::move(options)), config_(std::move(config)) {}
  using BaseLMInvoker::release_resources;

  std::vector<std::shared_ptr<client_management::testing::FakeClient>> clients;

 protected:
  void initialize_provider() override { register_client(); }
  client_management::PersistentClientMixin* persistent_client() noexcept override { return this; }
  schema::ClientConfigPtr client_config() const override { return config_; }
  const Json& client_kwargs() const override { return kwargs_; }
  const ModelId& client_model_id() const override { return parsed_model_id(); }
  std::shared_ptr<client_management::ManagedClient> create_client() override {
    clients.push_back(std::make_shared<client_management::testing::FakeClient>("c" + std::to_string(clients.size())));
    return clients.back();
  }

 private:
  schema::ClientConfigPtr config_;
  Json kwargs_ = Json{{"api_key", "k"}};
};

std::shared_ptr<Attachment> inline_attachment(std::string mime_type) {
  auto attachment = std::make_shared<Attachment>();
  attachment->data = "bytes";
  attachment->filename = "file";
  attachment->mime_type = std::move(mime_type);
  return attachment;
}

std::shared_ptr<Attachment> url_attachment(std::string url, std::string mime_type) {
  return std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = std::move(url), .mime_type = std::move(mime_type), .extension = "bin"});
}

std::shared_ptr<Attachment> uploaded_attachment(std::string provider, std::string mime_type) {
  auto attachment = std::make_shared<schema::UploadedAttachment>("file-1", std::move(provider));
  attachment->mime_type = std::move(mime_type);
  return attachment;
}

Message message(MessageRole role, std::vector<MessageContent> contents) {
  Message m;
  m.role = role;
  m.contents = std::move(contents);
  return m;
}

LMInvokerClassInfo info_with(std::function<void(LMInvokerClassInfo&)> change) {
  LMInvokerClassInfo info = BaseLMInvoker::base_class_info();
  change(info);
  return info;
}

// The message of the error `f` raises, or "" when it raises none; `kind` is the error's class.
template <class F>
std::pair<std::string, std::string> failure_of(F&& f) {
  try {
    f();
  } catch (const zintra_core::exceptions::Exception& e) {
    return {e.class_name(), e.message()};
  }
  return {"", ""};
}

TEST(LMInvokerDeclarations, VocabularyAndBaseDeclarations) {
  EXPECT_STREQ(Key::ADDITIONAL_PROPERTIES, "additionalProperties");
  EXPECT_STREQ(Key::ANY_OF, "anyOf");
  EXPECT_STREQ(Key::DATA_TYPE, "data_type");
  EXPECT_STREQ(Key::DATA_VALUE, "data_value");
  EXPECT_STREQ(InputType::NULL_, "null");
  EXPECT_STREQ(OutputType::INVALID, "invalid");

  const auto& base = BaseLMInvoker::base_class_info();
  EXPECT_EQ(base.class_name, "BaseLMInvoker");
  EXPECT_TRUE(base.supported_attachments.empty());
  EXPECT_TRUE(base.supported_url_attachments.empty());
  EXPECT_TRUE(base.supported_native_tools.empty());
  EXPECT_FALSE(base.supports_assistant_attachments);
  EXPECT_TRUE(base.required_config.empty());
  EXPECT_TRUE(base.default_config.empty());

  // Both model hooks are abstract: a provider must define them.
  EXPECT_TRUE(std::is_abstract_v<BaseLMInvoker>);
  EXPECT_FALSE(std::is_abstract_v<BareLMInvoker>);
}

TEST(LMInvokerDeclarations, IdentityFollowsTheModelId) {
  struct Case {
    ModelId id;
    std::string model_id, provider, name;
  };
  const std::vector<Case> cases = {
      {{ModelProvider::OPENAI, "gpt-5-nano", std::nullopt}, "openai/gpt-5-nano", "openai", "gpt-5-nano"},
      {{ModelProvider::OPENAI, "gpt-4o", "https://proxy.example.com/v1"},
       "openai/https://proxy.example.com/v1:gpt-4o",
       "openai",
       "gpt-4o"},
      {{ModelProvider::AZURE_OPENAI, "dep", "https://x.openai.azure.com"},
       "azure-openai/https://x.openai.azure.com:dep",
       "azure-openai",
       "dep"},
      {{ModelProvider::DATASAUR, std::nullopt, "https://datasaur.example.com/api"},
       "datasaur/https://datasaur.example.com/api",
       "datasaur",
       ""},
  };
  for (const auto& c : cases) {
    auto invoker = BareLMInvoker::create({.model_id = c.id});
    EXPECT_EQ(invoker->model_id(), c.model_id);
    EXPECT_EQ(invoker->model_provider(), c.provider);
    EXPECT_EQ(invoker->model_name(), c.name);
    EXPECT_EQ(invoker->parsed_model_id(), c.id);
  }
}

// model_id() is the id's serialisation; the invoker's log lines and error texts show it redacted,
// a URL's host as written (IPv6 brackets and all) and its credentials masked.
TEST(LMInvokerDeclarations, LogsAndErrorsShowTheModelIdRedacted) {
  struct Case {
    ModelId id;
    std::string serialised, shown;
  };
  const std::vector<Case> cases = {
      {ModelId::from_string("vllm/http://[::1]:8000/v1:m"), "vllm/http://[::1]:8000/v1:m", "vllm/http://[::1]:8000/v1:m"},
      {ModelId::from_string("vllm/http://h.example/v1;x:m"), "vllm/http://h.example/v1;x:m",
       "vllm/http://h.example/v1;***:m"},
      {{ModelProvider::OPENAI, "gpt-4o", "http://u:SECRET@[::1]:8000/v1?key=KEY"},
       "openai/http://u:SECRET@[::1]:8000/v1?key=KEY:gpt-4o", "openai/http://***@[::1]:8000/v1?***:gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serialised);
    auto invoker = BareLMInvoker::create({.model_id = c.id});
    EXPECT_EQ(invoker->model_id(), c.serialised);
    zintra_core::logging::LogCapture logs;
    schema::LMOutput output;
    invoker->record_token_usage(output, []() -> schema::TokenUsage { throw zintra_core::ValueError("counts differ"); });
    EXPECT_EQ(logs.texts(zintra_core::logging::Level::warning),
              std::vector<std::string>{"Invalid token usage from '" + c.shown +
                                       "': counts differ; returning the response without usage analytics."});
    auto [kind, text] = failure_of(
        [&] { zintra_core::concurrency::syncify(invoker->do_count_input_tokens(Json::array(), Kwargs())); });
    EXPECT_EQ(text, "The model '" + c.shown + "' does not support counting input tokens. Use a model that supports it.");
  }
}

TEST(LMInvokerConstruction, InitialisationDispatchesToTheProviderInOrder) {
  std::vector<std::string> steps;
  auto invoker = RecordingLMInvoker::create(
      {.info = info_with([](auto& i) { i.class_name = "RecordingLMInvoker"; })}, &steps);
  const std::vector<std::string> expected = {"constructor", "build_config as RecordingLMInvoker",
                                             R"(initialize_provider, builtin {"tools":["from_build_config"]})"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(invoker->builtin_config().values(), (Json{{"tools", {"from_build_config"}}}));
  EXPECT_EQ(invoker->logger().name(), "RecordingLMInvoker");
}

TEST(LMInvokerConstruction, AnInvalidResponseSchemaLeavesNoInvoker) {
  std::vector<std::string> steps;
  LMInvokerOptions common;
  common.response_schema = schema::ResponseSchema(Json::array({1}));
  EXPECT_THROW(RecordingLMInvoker::create({.common = std::move(common)}, &steps), RidiziradValueError);
  EXPECT_EQ(steps, std::vector<std::string>{"constructor"});

  LMInvokerOptions with_schema;
  with_schema.response_schema = schema::ResponseSchema(Json{{"type", "object"}});
  auto invoker = BareLMInvoker::create({.common = std::move(with_schema)});
  ASSERT_TRUE(invoker->response_schema().has_value());
  EXPECT_EQ(std::get<Json>(*invoker->response_schema()), (Json{{"type", "object"}}));
}

TEST(LMInvokerValidation, ResponseSchemaKinds) {
  const std::string kind_message =
      "Response schema must be a valid JSON schema or a valid Pydantic BaseModel class. Provide a valid response "
      "schema and retry.";
  struct Case {
    std::optional<schema::ResponseSchema> schema;
    std::string message;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {schema::ResponseSchema(Json(nullptr)), ""},
      {schema::ResponseSchema(Json{{"type", "object"}}), ""},
      {schema::ResponseSchema(Json::object()), ""},
      {schema::ResponseSchema(schema::ModelClass::of<schema::ToolResult>("Answer", Json{{"type", "object"}})), ""},
      {schema::ResponseSchema(Json::array()), kind_message},
      {schema::ResponseSchema(Json("object")), kind_message},
      {schema::ResponseSchema(Json(true)), kind_message},
      {schema::ResponseSchema(Json(3)), kind_message},
  };
  for (const auto& c : cases) {
    auto [kind, message] = failure_of([&] { BaseLMInvoker::validate_response_schema(c.schema); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(kind, c.message.empty() ? "" : "RidiziradValueError");
  }
}

TEST(LMInvokerValidation, ResponseSchemaFailingTheMetaSchemaWrapsTheSchemaError) {
  struct Case {
    Json schema;
    std::string reason;  // the meta-schema check's own text
  };
  const std::vector<Case> cases = {
      {{{"type", 5}}, "5 is not valid under any of the given schemas"},
      {{{"minLength", -1}}, "-1 is less than the minimum of 0"},
      {{{"minLength", 1.5}}, "1.5 is not of type 'integer'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema.dump());
    try {
      BaseLMInvoker::validate_response_schema(schema::ResponseSchema(c.schema));
      ADD_FAILURE() << "accepted";
    } catch (const RidiziradValueError& e) {
      EXPECT_EQ(e.message(), "Invalid response schema: " + c.reason + ". Fix the response schema and retry.");
      EXPECT_EQ(e.debug_info().value("error_type", ""), "SchemaError");
      EXPECT_EQ(e.debug_info().value("original_message", ""), c.reason);
      ASSERT_TRUE(e.cause());
      EXPECT_THROW(std::rethrow_exception(e.cause()), utils::SchemaError);
    }
  }
}

TEST(LMInvokerValidation, RefusalsNameTheFirstFault) {
  const auto image = inline_attachment("image/png");
  const auto thinking = MessageContent(schema::Thinking{.thinking = "hmm"});
  const auto call = MessageContent(schema::ToolCall{.id = "c1", .name = "f"});
  const auto result = MessageContent(schema::ToolResult{.id = "c1", .output = "42"});
  const auto audio_url = url_attachment("https://files.example.com/a.mp3", "audio/mpeg");
  const LMInvokerClassInfo urls = info_with([](auto& i) {
    i.supported_url_attachments = {AttachmentType::DOCUMENT, AttachmentType::IMAGE};
  });
  const LMInvokerClassInfo images = info_with([](auto& i) { i.supported_attachments = {AttachmentType::IMAGE}; });
  const LMInvokerClassInfo assistant_attachments = info_with([](auto& i) {
    i.supported_attachments = {AttachmentType::IMAGE};
    i.supports_assistant_attachments = true;
  });

  struct Case {
    std::string name;
    std::vector<Message> messages;
    LMInvokerClassInfo info;
    std::string error_class;  // "" when the messages pass
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, BaseLMInvoker::base_class_info(), "RidiziradValueError",
       "Messages cannot be empty. Invalid messages: []. Provide at least one message and retry."},
      {"empty contents", {message(MessageRole::USER, {})}, BaseLMInvoker::base_class_info(), "RidiziradValueError",
       "Message contents cannot be empty. Invalid message: role=<MessageRole.USER: 'user'> contents=[] metadata={}. "
       "Add content to the message and retry."},
      {"system message with two texts", {message(MessageRole::SYSTEM, {"a", "b"})}, BaseLMInvoker::base_class_info(),
       "RidiziradValueError",
       "System message must be a single string. Invalid system message: ['a', 'b']. Provide a single string as the "
       "system message and retry."},
      {"system message with a tool result", {message(MessageRole::SYSTEM, {result})},
       BaseLMInvoker::base_class_info(), "RidiziradValueError",
       "System message must be a single string. Invalid system message: [ToolResult(id='c1', output='42')]. Provide "
       "a single string as the system message and retry."},
      {"text in every role",
       {message(MessageRole::SYSTEM, {"s"}), message(MessageRole::USER, {"u"}),
        message(MessageRole::ASSISTANT, {"a"})},
       BaseLMInvoker::base_class_info(), "", ""},
      {"tool result from the assistant", {message(MessageRole::ASSISTANT, {"x", result})},
       BaseLMInvoker::base_class_info(), "RidiziradValueError",
       "This content type is not supported in 'assistant' messages. Move the content to a message with a supported "
       "role."},
      {"tool call from the user", {message(MessageRole::USER, {call})}, BaseLMInvoker::base_class_info(),
       "RidiziradValueError",
       "This content type is not supported in 'user' messages. Move the content to a message with a supported "
       "role."},
      {"thinking from the user", {message(MessageRole::USER, {thinking})}, BaseLMInvoker::base_class_info(),
       "RidiziradValueError",
       "This content type is not supported in 'user' messages. Move the content to a message with a supported "
       "role."},
      {"structured items in their roles",
       {message(MessageRole::ASSISTANT, {thinking, call}), message(MessageRole::USER, {result})},
       BaseLMInvoker::base_class_info(), "", ""},
      {"null attachment", {message(MessageRole::USER, {std::shared_ptr<Attachment>()})},
       BaseLMInvoker::base_class_info(), "RidiziradValueError",
       "Unsupported message content type. Use text, attachment, tool call, tool result, or thinking content and "
       "retry."},
      {"role checked before the attachment type", {message(MessageRole::ASSISTANT, {inline_attachment("font/ttf")})},
       BaseLMInvoker::base_class_info(), "RidiziradValueError",
       "This content type is not supported in 'assistant' messages. Move the content to a message with a supported "
       "role."},
      {"assistant attachments where declared", {message(MessageRole::ASSISTANT, {image})}, assistant_attachments, "",
       ""},
      {"inline image with no inline set", {message(MessageRole::USER, {image})}, BaseLMInvoker::base_class_info(),
       "RidiziradValueError",
       "Unsupported attachment type: image. Supported types: None. Use a supported attachment type and retry."},
      {"inline image where declared", {message(MessageRole::USER, {image})}, images, "", ""},
      {"the URL set is not the inline set", {message(MessageRole::USER, {url_attachment("https://e.example.com/i.png", "image/png")})},
       images, "RidiziradValueError",
       "Unsupported URL attachment type: image. Supported types: None. Use a supported URL attachment type and "
       "retry."},
      {"documents by URL",
       {message(MessageRole::USER, {url_attachment("https://e.example.com/a.pdf", "application/pdf"),
                                    url_attachment("https://e.example.com/a.txt", "text/plain")})},
       urls, "", ""},
      {"audio by URL", {message(MessageRole::USER, {audio_url})}, urls, "RidiziradValueError",
       "Unsupported URL attachment type: audio. Supported types: document, image. Use a supported URL attachment type "
       "and retry."},
      {"inline document shows its type", {message(MessageRole::USER, {inline_attachment("text/csv")})}, images,
       "RidiziradValueError",
       "Unsupported attachment type: document. Supported types: image. Use a supported attachment type and retry."},
      {"uploaded to this provider, whatever its type", {message(MessageRole::USER, {uploaded_attachment("openai", "audio/mpeg")})},
       BaseLMInvoker::base_class_info(), "", ""},
      {"uploaded to another provider", {message(MessageRole::USER, {uploaded_attachment("google", "image/png")})},
       images, "RidiziradValueError",
       "Uploaded attachment with provider type 'google' is not supported by this model. Upload the attachment with "
       "the same provider as the model and retry."},
      {"MIME type without a slash", {message(MessageRole::USER, {inline_attachment("png")})}, images, "ValueError",
       "not enough values to unpack (expected 2, got 1)"},
      {"MIME type with two slashes", {message(MessageRole::USER, {inline_attachment("image/png/x")})}, images,
       "ValueError", "too many values to unpack (expected 2, got 3)"},
      {"first message's fault wins",
       {message(MessageRole::USER, {call}), message(MessageRole::SYSTEM, {"a", "b"}), message(MessageRole::USER, {})},
       BaseLMInvoker::base_class_info(), "RidiziradValueError",
       "This content type is not supported in 'user' messages. Move the content to a message with a supported "
       "role."},
      {"first item's fault wins", {message(MessageRole::USER, {"ok", image, call})}, BaseLMInvoker::base_class_info(),
       "RidiziradValueError",
       "Unsupported attachment type: image. Supported types: None. Use a supported attachment type and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = BareLMInvoker::create({.info = c.info});
    auto [kind, text] = failure_of([&] { invoker->validate_messages(c.messages); });
    EXPECT_EQ(kind, c.error_class);
    EXPECT_EQ(text, c.message);
  }
}

TEST(LMInvokerValidation, SystemMessageTextShowsAttachmentUrlsRedacted) {
  auto invoker = BareLMInvoker::create({});
  const auto signed_url =
      url_attachment("https://bucket.example.com/report.pdf?X-Amz-Signature=SECRETSIG&X-Amz-Credential=AKIA", "application/pdf");
  auto fetched = inline_attachment("image/png");
  fetched->url = "https://user:PASSWORD@cdn.example.com/i.png?token=SECRETTOKEN";

  auto [kind, text] = failure_of([&] {
    invoker->validate_messages({message(MessageRole::SYSTEM, {"be brief", signed_url, fetched})});
  });
  EXPECT_EQ(kind, "RidiziradValueError");
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
  EXPECT_EQ(text.find("AKIA"), std::string::npos) << text;
  EXPECT_NE(text.find("URLAttachment(url='https://bucket.example.com/report.pdf', mime_type='application/pdf'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("url='https://***@cdn.example.com/i.png'"), std::string::npos) << text;
  // The caller's attachments keep their URLs.
  EXPECT_NE(signed_url->url->find("SECRETSIG"), std::string::npos);
  EXPECT_NE(fetched->url->find("SECRETTOKEN"), std::string::npos);
}

TEST(LMInvokerValidation, OverridesChangeOnlyTheirStep) {
  // A provider that also lets tool results stand in assistant messages.
  class LenientLMInvoker final : public BareLMInvoker {
   public:
    static std::shared_ptr<LenientLMInvoker> create() { return make<LenientLMInvoker>(Options{}); }
    using BareLMInvoker::BareLMInvoker;

   protected:
    void validate_content_role(MessageRole role, ContentKind kind, RoleSet allowed) const override {
      if (kind == ContentKind::TOOL_RESULT) allowed.insert(MessageRole::ASSISTANT);
      BareLMInvoker::validate_content_role(role, kind, allowed);
    }
  };
  auto invoker = LenientLMInvoker::create();
  EXPECT_NO_THROW(invoker->validate_messages({message(MessageRole::ASSISTANT, {schema::ToolResult{.id = "1"}})}));
  EXPECT_THROW(invoker->validate_messages({message(MessageRole::USER, {schema::ToolCall{.id = "1"}})}),
               RidiziradValueError);
  EXPECT_THROW(invoker->validate_messages({message(MessageRole::USER, {inline_attachment("image/png")})}),
               RidiziradValueError);
}

TEST(LMInvokerHooks, DefaultsRefuseWithTheirTexts) {
  auto invoker = BareLMInvoker::create({.model_id = {ModelProvider::OPENAI, "gpt-4o", "https://proxy.example.com/v1"}});
  const auto image = inline_attachment("image/png");
  const auto url = url_attachment("https://e.example.com/i.png", "image/png");
  const std::string not_implemented = "This functionality is not implemented. Override it in a subclass.";
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string error_class;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"attachment", [&] { invoker->parse_attachment(*image); }, "RidiziradValueError",
       "Attachments are not supported here. Use a supported content type and retry."},
      {"url attachment", [&] { invoker->parse_url_attachment(static_cast<const schema::URLAttachment&>(*url)); },
       "RidiziradValueError", "URL attachments are not supported. Use a supported content type and retry."},
      {"tool call", [&] { invoker->parse_tool_call({}); }, "RidiziradValueError",
       "Tool calls are not supported here. Use a supported content type and retry."},
      {"tool result", [&] { invoker->parse_tool_result({}); }, "RidiziradValueError",
       "Tool results are not supported here. Use a supported content type and retry."},
      {"thinking", [&] { invoker->parse_thinking({}); }, "RidiziradValueError",
       "Thinking content is not supported here. Use a supported content type and retry."},
      {"text", [&] { invoker->parse_text("hi", Kwargs{{"role", "user"}}); }, "RidiziradValueError",
       "Text is not supported here. Use a supported content type and retry."},
      {"format_messages", [&] { invoker->base_format_messages({}); }, "RidiziradNotImplementedError",
       not_implemented},
      {"do_invoke", [&] { zintra_core::concurrency::syncify(invoker->base_do_invoke()); },
       "RidiziradNotImplementedError", not_implemented},
      {"count input tokens",
       [&] { zintra_core::concurrency::syncify(invoker->do_count_input_tokens(Json::array(), Kwargs())); },
       "RidiziradNotImplementedError",
       "The model 'openai/https://proxy.example.com/v1:gpt-4o' does not support counting input tokens. Use a model "
       "that supports it."},
      {"context window", [&] { zintra_core::concurrency::syncify(invoker->do_get_context_window()); },
       "RidiziradNotImplementedError",
       "The model 'openai/https://proxy.example.com/v1:gpt-4o' does not support getting the context window. Use a "
       "model that supports it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kind, text] = failure_of(c.call);
    EXPECT_EQ(kind, c.error_class);
    EXPECT_EQ(text, c.message);
  }
}

TEST(LMInvokerHooks, MessageHookDefaultsPassTheMessagesOn) {
  auto invoker = BareLMInvoker::create({});
  const auto image = inline_attachment("image/png");
  const std::vector<Message> messages = {message(MessageRole::SYSTEM, {"rules"}), message(MessageRole::USER, {image})};

  auto [handled, config] = invoker->handle_system_message(messages);
  EXPECT_EQ(handled, messages);  // the leading system message stays
  EXPECT_TRUE(config.empty());

  auto prepared = zintra_core::concurrency::syncify(invoker->prepare_messages(messages));
  EXPECT_EQ(prepared, messages);
  EXPECT_EQ(std::get<std::shared_ptr<Attachment>>(prepared[1].contents[0]), image);

  // Nothing to release without a persistent client; twice is fine.
  zintra_core::concurrency::syncify(invoker->release_resources());
  zintra_core::concurrency::syncify(invoker->release_resources());
}

TEST(LMInvokerHooks, ReleaseResourcesClosesAPersistentClientTheInvokerOwns) {
  auto invoker = PersistentLMInvoker::create(
      schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT}));
  ASSERT_EQ(invoker->clients.size(), 1u);  // built during initialisation
  zintra_core::concurrency::syncify(invoker->release_resources());
  zintra_core::concurrency::syncify(invoker->release_resources());
  EXPECT_EQ(invoker->clients[0]->close_calls, 1);
  EXPECT_TRUE(invoker->clients[0]->is_closed());

  auto ephemeral = PersistentLMInvoker::create(schema::ClientConfig::create());
  EXPECT_TRUE(ephemeral->clients.empty());
  zintra_core::concurrency::syncify(ephemeral->release_resources());
}

TEST(LMInvokerAccessors, OwnedOnceMakesOneObjectAndRetriesAFailedMake) {
  detail::OwnedOnce<std::string> slot;
  int makes = 0;
  EXPECT_THROW(slot.get([&]() -> std::unique_ptr<std::string> {
    ++makes;
    throw RidiziradValueError("not now");
  }),
               RidiziradValueError);
  std::string& first = slot.get([&] {
    ++makes;
    return std::make_unique<std::string>("made");
  });
  std::string& again = slot.get([&] {
    ++makes;
    return std::make_unique<std::string>("remade");
  });
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first, "made");
  EXPECT_EQ(makes, 2);
}

TEST(LMInvokerAccessors, OwnedOnceDestroysWhatItMadeOnce) {
  struct Counted {
    int* destroyed;
    ~Counted() { ++*destroyed; }
  };
  int destroyed = 0;
  {
    detail::OwnedOnce<Counted> slot;
    slot.get([&] { return std::unique_ptr<Counted>(new Counted{&destroyed}); });
    slot.get([&] { return std::unique_ptr<Counted>(new Counted{&destroyed}); });
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
  { detail::OwnedOnce<Counted> never_used; }
  EXPECT_EQ(destroyed, 1);
}

TEST(LMInvokerHooks, SystemMessageIsFoundOnlyInFirstPlace) {
  const auto image = inline_attachment("image/png");
  struct Case {
    std::string name;
    schema::LMInput input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain text", std::string("be brief"), std::nullopt},
      {"list of contents", std::vector<MessageContent>{"a", "b"}, std::nullopt},
      {"empty list", std::vector<Message>{}, std::nullopt},
      {"user first, system later",
       std::vector<Message>{message(MessageRole::USER, {"hi"}), message(MessageRole::SYSTEM, {"rules"})},
       std::nullopt},
      {"system message with no contents", std::vector<Message>{message(MessageRole::SYSTEM, {})}, std::nullopt},
      {"system message opening with an attachment", std::vector<Message>{message(MessageRole::SYSTEM, {image, "x"})},
       std::nullopt},
      {"system message first", std::vector<Message>{message(MessageRole::SYSTEM, {"rules", "more"})},
       std::string("rules")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BaseLMInvoker::get_system_message(c.input), c.expected);
  }
}

TEST(LMInvokerHooks, SeparateSystemMessage) {
  auto invoker = BareLMInvoker::create({});
  const Message system = message(MessageRole::SYSTEM, {"rules"});
  const Message user = message(MessageRole::USER, {"hi"});
  const Message assistant = message(MessageRole::ASSISTANT, {"hello"});

  auto [rest, text] = invoker->separate_system_message({system, user, assistant});
  EXPECT_EQ(rest, (std::vector<Message>{user, assistant}));
  EXPECT_EQ(text, "rules");

  // Alone, the system text is sent as the user's message.
  auto [alone, none] = invoker->separate_system_message({system});
  EXPECT_EQ(alone, std::vector<Message>{message(MessageRole::USER, {"rules"})});
  EXPECT_EQ(none, std::nullopt);

  auto [unchanged, no_text] = invoker->separate_system_message({user, system});
  EXPECT_EQ(unchanged, (std::vector<Message>{user, system}));
  EXPECT_EQ(no_text, std::nullopt);
}

TEST(LMInvokerHooks, ParseContentDispatchesByKind) {
  auto invoker = ParsingLMInvoker::create();
  const Kwargs role{{"role", "assistant"}};
  struct Case {
    std::string name;
    MessageContent content;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"url attachment", url_attachment("https://e.example.com/i.png", "image/png"), {{"hook", "url_attachment"}}},
      {"uploaded attachment", uploaded_attachment("openai", "image/png"), {{"hook", "attachment"}}},
      {"inline attachment", inline_attachment("image/png"), {{"hook", "attachment"}}},
      {"tool call", schema::ToolCall{.id = "1"}, {{"hook", "tool_call"}}},
      {"tool result", schema::ToolResult{.id = "1"}, {{"hook", "tool_result"}}},
      {"thinking", schema::Thinking{}, {{"hook", "thinking"}}},
      {"text, with the keyword arguments", std::string("hi"),
       {{"hook", "text"}, {"content", "hi"}, {"kwargs", {{"role", "assistant"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoker->parse_content(c.content, role), c.expected);
  }
  EXPECT_EQ(invoker->parse_content(std::string("hi")),
            (Json{{"hook", "text"}, {"content", "hi"}, {"kwargs", Json::object()}}));
  auto [kind, text] = failure_of([&] { invoker->parse_content(std::shared_ptr<Attachment>()); });
  EXPECT_EQ(kind, "RidiziradValueError");
}

TEST(LMInvokerWrapping, CurrentInvokerScopeNamesErrorsBuiltBelowIt) {
  class ScopedLMInvoker final : public BareLMInvoker {
   public:
    static std::shared_ptr<ScopedLMInvoker> create() {
      return make<ScopedLMInvoker>(Options{.info = info_with([](auto& i) { i.class_name = "ScopedLMInvoker"; })});
    }
    using BareLMInvoker::BareLMInvoker;
    std::string error_text() const {
      auto scope = current_invoker_scope();
      return exceptions::InvokerRuntimeError({.message = "boom"}).message();
    }
  };
  auto invoker = ScopedLMInvoker::create();
  EXPECT_EQ(invoker->error_text(), "[ScopedLMInvoker] boom");
  EXPECT_EQ(zintra_core::concurrency::current_invoker_name().get(), "");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
