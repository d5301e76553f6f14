// The package header brings every public schema name into zintra_ridizirad::schema.
#include "zintra_ridizirad/schema/schema.hpp"

#include <gtest/gtest.h>

#include <type_traits>

// Stand-ins for the module-internal names: a name lookup below that meets both one of these and a
// name of the package is ambiguous and does not compile, so the package must not publish them.
namespace internal_names {
struct WebSearchKey {};
struct BlockBasedEvent {};
struct Key {};
struct EXPIRES_IN_BUFFER {};
struct Probability {};
}  // namespace internal_names

namespace {

namespace s = zintra_ridizirad::schema;

// Every name the package publishes, in the order of its export list.
namespace exported {
using s::OTEL_PROVIDER_MAPPING;
using s::Activity;
using s::ActivityEvent;
using s::ActivityType;
using s::Attachment;
using s::AttachmentContextConfig;
using s::AttachmentStore;
using s::AttachmentType;
using s::AudioConstraint;
using s::AudioUnit;
using s::AutoUploadConfig;
using s::BatchStatus;
using s::ChoiceAnswer;
using s::ClientConfig;
using s::ClientLifecycle;
using s::CodeEvent;
using s::CodeExecResult;
using s::ContentPolicy;
using s::ContextConfig;
using s::ContextField;
using s::ContextPlacement;
using s::ContextWindow;
using s::DMAnswer;
using s::DMContent;
using s::DMInput;
using s::DMOutput;
using s::DMQuestion;
using s::DMQuestionType;
using s::DMValue;
using s::EMContent;
using s::HistoryFormatter;
using s::ImageConstraint;
using s::ImageUnit;
using s::InputTokenDetails;
using s::InputTransformerType;
using s::JinjaEnvType;
using s::LMInput;
using s::LMOutput;
using s::LMOutputItem;
using s::LMOutputData;
using s::LMOutputType;
using s::LMTool;
using s::MCPCall;
using s::Message;
using s::MessageContent;
using s::MessageRole;
using s::ModelId;
using s::ModelProvider;
using s::NativeTool;
using s::NativeToolType;
using s::NoulAnswer;
using s::OAuthCredentials;
using s::OnViolation;
using s::OperationType;
using s::OTelProvider;
using s::OutputTokenDetails;
using s::OutputTransformerType;
using s::PromptSelectionConfig;
using s::RefusalAnswer;
using s::ResponseEvent;
using s::ResponseSchema;
using s::ScoreAnswer;
using s::Skill;
using s::StreamBuffer;
using s::StreamBufferType;
using s::TextConstraint;
using s::TextUnit;
using s::Thinking;
using s::ThinkingConfig;
using s::ThinkingEvent;
using s::TokenUsage;
using s::ToolCall;
using s::ToolResult;
using s::TruncateSide;
using s::TruncationConfig;
using s::UploadedAttachment;
using s::URLAttachment;
using s::ValidationOutputMode;
using s::Vector;
using s::VectorFuserType;
}  // namespace exported

namespace lookup {
using namespace internal_names;
using namespace zintra_ridizirad::schema;
static_assert(std::is_same_v<WebSearchKey, internal_names::WebSearchKey>);
static_assert(std::is_same_v<BlockBasedEvent, internal_names::BlockBasedEvent>);
static_assert(std::is_same_v<Key, internal_names::Key>);
static_assert(std::is_same_v<EXPIRES_IN_BUFFER, internal_names::EXPIRES_IN_BUFFER>);
static_assert(std::is_same_v<Probability, internal_names::Probability>);
}  // namespace lookup

TEST(SchemaPackageTest, NamesAreTheModulesOwn) {
  // Re-exported names are the very types of the modules that define them.
  static_assert(std::is_same_v<s::ContextConfig, zintra_core::schema::ContextConfig>);
  static_assert(std::is_same_v<s::MessageRole, s::enums::MessageRole>);
  static_assert(std::is_same_v<s::NativeToolType, s::enums::NativeToolType>);
  static_assert(std::is_base_of_v<zintra_core::schema::Event, s::ResponseEvent>);
  static_assert(std::is_base_of_v<s::Attachment, s::URLAttachment>);
  static_assert(std::is_base_of_v<s::Attachment, s::UploadedAttachment>);
  // Module-internal names stay in their modules' namespaces.
  static_assert(std::is_enum_v<s::enums::WebSearchKey>);
  static_assert(std::is_class_v<s::events::BlockBasedEvent>);
  static_assert(std::is_class_v<s::native_tool::Key>);
  EXPECT_EQ(s::credentials::EXPIRES_IN_BUFFER, 300);
  static_assert(std::is_same_v<s::dm_output::Probability, double>);
  static_assert(std::is_same_v<s::DMContent, s::DMValue>);
}

}  // namespace
