#pragma once
// BaseLMInvoker: the base of every language-model invoker.
//
// The road of a request (input processing, validation, retries, spans, the tool loop) is fixed
// here; a provider fills in protected virtual hooks. A provider class:
//
//   class MyLMInvoker final : public BaseLMInvoker {
//    public:
//     struct Options {
//       std::string model_name;
//       std::optional<zintra_core::SecretStr> api_key;
//       LMInvokerOptions common;  // the options every LM invoker takes
//     };
//     static std::shared_ptr<MyLMInvoker> create(Options options) { return make<MyLMInvoker>(std::move(options)); }
//     MyLMInvoker(Passkey key, Options options);  // only stores; make() then runs initialize()
//
//     static const LMInvokerClassInfo& info();  // a copy of the parent's record, changed
//     const LMInvokerClassInfo& class_info() const override { return info(); }
//
//    protected:
//     zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
//     zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
//                                                   output_transformer::OutputTransformerChain* streamer,
//                                                   bool stream) override;
//   };
//
// Construction has two phases so that no half-built invoker escapes and the base steps see the
// provider's overrides: constructors only store their arguments; `make` then calls initialize(),
// which runs the base steps with full virtual dispatch (build_config() included) and ends with the
// provider's initialize_provider(). docs/SUBSYSTEMS.md ("LM invoker framework") has the whole
// design and the provider checklist.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/run.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/observability/content_capture.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/out_of_line.hpp"
#include "zintra_ridizirad/input_transformer/input_transformer_config.hpp"
#include "zintra_ridizirad/lm_invoker/owned_once.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_config.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/context_window.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/lm_input.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::client_management {
class PersistentClientMixin;
}
namespace zintra_ridizirad::exceptions::error_extractor {
class BaseErrorExtractor;
}
namespace zintra_ridizirad::observability {
class LMSpanAttributeSetter;
}
namespace zintra_ridizirad::output_transformer {
class OutputTransformerChain;
}
namespace zintra_ridizirad::schema {
class URLAttachment;
}
namespace zintra_ridizirad::schema::content_policy {
struct ContentPolicy;
}
namespace zintra_core::event {
class EventEmitter;
}
namespace zintra_ridizirad::observability {
class LMStreamTraceState;
struct LMTraceContext;
class SpanScope;
}  // namespace zintra_ridizirad::observability
namespace zintra_ridizirad::lm_invoker::operations::batch_operations {
class BatchOperations;
}
namespace zintra_ridizirad::lm_invoker::operations::data_store_operations {
class DataStoreOperations;
}
namespace zintra_ridizirad::lm_invoker::operations::file_operations {
class FileOperations;
}
namespace zintra_ridizirad::lm_invoker::operations::prompt_operations {
class PromptOperations;
}
namespace zintra_ridizirad::lm_invoker::operations::skill_operations {
class SkillOperations;
}

namespace zintra_ridizirad::lm_invoker {

// ---- The framework's own vocabulary ---------------------------------------------------------

// Keys of a JSON schema as the framework reads and writes them.
struct Key {
  static constexpr const char* ADDITIONAL_PROPERTIES = "additionalProperties";
  static constexpr const char* ANY_OF = "anyOf";
  static constexpr const char* DATA_TYPE = "data_type";
  static constexpr const char* DATA_VALUE = "data_value";
  static constexpr const char* DEFAULT = "default";
  static constexpr const char* ID = "id";
  static constexpr const char* PROPERTIES = "properties";
  static constexpr const char* REQUIRED = "required";
  static constexpr const char* TITLE = "title";
  static constexpr const char* TYPE = "type";
};

// The JSON-schema name of the null type.
struct InputType {
  static constexpr const char* NULL_ = "null";
};

// The usage-status value (under SpanAttribute::USAGE_STATUS of an output's metadata) that marks
// an output's token usage as not valid.
struct OutputType {
  static constexpr const char* INVALID = "invalid";
};

// The kind of a content item, as the validation and the parse dispatch tell them apart.
enum class ContentKind { TEXT, ATTACHMENT, TOOL_CALL, TOOL_RESULT, THINKING };

// The kind of `content`; a null attachment pointer has no kind (nullopt).
std::optional<ContentKind> content_kind(const schema::MessageContent& content) noexcept;

// A set of message roles.
class RoleSet {
 public:
  constexpr RoleSet() = default;
  constexpr RoleSet(std::initializer_list<schema::MessageRole> roles) {
    for (auto role : roles) insert(role);
  }
  constexpr void insert(schema::MessageRole role) { bits_ |= bit(role); }
  constexpr bool contains(schema::MessageRole role) const { return (bits_ & bit(role)) != 0; }

 private:
  static constexpr std::uint8_t bit(schema::MessageRole role) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(role));
  }
  std::uint8_t bits_ = 0;
};

// The one role in whose messages each structured content kind may stand, in lookup order. Text
// and attachments have no entry: text stands in any message, attachments in user messages (and
// in assistant messages where the class allows it).
struct ContentRole {
  ContentKind kind;
  schema::MessageRole role;
};
inline constexpr std::array<ContentRole, 3> CONTENT_ROLES = {{
    {ContentKind::THINKING, schema::MessageRole::ASSISTANT},
    {ContentKind::TOOL_CALL, schema::MessageRole::ASSISTANT},
    {ContentKind::TOOL_RESULT, schema::MessageRole::USER},
}};

// ---- Class-level declarations ----------------------------------------------------------------

// What an invoker class declares about itself. Each class returns one record from class_info();
// a subclass starts from a copy of its parent's record and changes what differs, so the most
// derived declaration is the one read.
struct LMInvokerClassInfo {
  // The class's name: its logger, its error translator and its errors' "[Name]" prefix.
  std::string class_name = "BaseLMInvoker";
  // Attachment types accepted inline, and as URL attachments.
  std::set<schema::AttachmentType> supported_attachments;
  std::set<schema::AttachmentType> supported_url_attachments;
  // Native tool types accepted in the tools.
  std::set<schema::NativeToolType> supported_native_tools;
  // Whether attachments may also stand in assistant messages.
  bool supports_assistant_attachments = false;
  // Entries every call's runtime configuration carries unless the call's hyperparameters (or the
  // invoker's default configuration) set the same key.
  zintra_core::Kwargs required_config;
  // The class's default hyperparameters: copied into an invoker built without any.
  zintra_core::Kwargs default_config;
};

// ---- Options ---------------------------------------------------------------------------------

// The types of the options that are standard variants, optionals and vectors: classes deriving
// from them (every standard function takes them as such) with their copy, move and destruction
// defined in lm_invoker.cpp: a program that builds the options (`create({.model_name = ...})`)
// compiles their destructor, and through these members it would compile the destruction of a
// JSON value, of a union or of a vector of functions.
// A flag, a record, or the record's mapping form; a flag by default (off).
struct ThinkingOption : std::variant<bool, schema::ThinkingConfig, zintra_core::Json> {
  using variant::variant;
  ThinkingOption() noexcept;
  ThinkingOption(std::variant<bool, schema::ThinkingConfig, zintra_core::Json> thinking);
  ThinkingOption(const ThinkingOption& other);
  ThinkingOption(ThinkingOption&& other) noexcept;
  ThinkingOption& operator=(const ThinkingOption& other);
  ThinkingOption& operator=(ThinkingOption&& other) noexcept;
  ~ThinkingOption();
};

// A response schema that may be unset; this one and the lists below through the templates of
// zintra_core/types/out_of_line.hpp, instantiated in lm_invoker.cpp.
using OptionalResponseSchema = zintra_core::OutOfLineOptional<schema::ResponseSchema>;

using LMToolList = zintra_core::OutOfLineVector<schema::LMTool>;
using InputTransformerList = zintra_core::OutOfLineVector<input_transformer::InputTransformer>;
using OutputTransformerList = zintra_core::OutOfLineVector<output_transformer::OutputTransformer>;
// The retry record's translators and hooks are vectors of functions.
using OptionalRetryConfig = zintra_core::OutOfLineOptional<zintra_core::RetryConfig>;

// The options every LM invoker takes, in the order of the keyword form. A provider's Options
// hold these as their `common` member beside the provider's own fields.
struct LMInvokerOptions {
  // The invoker's default hyperparameters; unset: the class's default configuration.
  std::optional<zintra_core::Kwargs> default_hyperparameters;
  LMToolList tools;
  OptionalResponseSchema response_schema;
  // Deprecated and ignored (with a warning when set).
  std::optional<bool> output_analytics;
  // Unset: no retry and the default invoker timeout.
  OptionalRetryConfig retry_config;
  InputTransformerList input_transformers;
  OutputTransformerList output_transformers;
  // Deprecated single-transformer forms.
  std::optional<schema::InputTransformerType> input_transformer;
  std::optional<schema::OutputTransformerType> output_transformer;
  // A flag, a record, or the record's mapping form; off by default.
  ThinkingOption thinking;
  // Null: the default configuration (ephemeral clients).
  schema::ClientConfigPtr client_config;
  // Null: no content constraints.
  std::shared_ptr<const schema::content_policy::ContentPolicy> content_policy;

  // The keyword form: the keywords above by their names, in that order. Values are JSON where
  // the option has a JSON form (tools as type names or mappings, schemas, transformer names or
  // mappings, retry/client/content-policy/thinking mappings) or handles of the option's C++ type.
  // Keywords outside KEYWORDS are left for the provider's own check. A value of another type is a
  // TypeError naming `class_name`.
  static LMInvokerOptions from_kwargs(const zintra_core::Kwargs& kwargs, std::string_view class_name);
  // Refuses a keyword outside `own` and KEYWORDS, and a common keyword the class's constructor
  // lacks (`lacking`), with Python's TypeError "<class_name>.__init__() got an unexpected keyword
  // argument 'x'".
  static void check_keywords(const zintra_core::Kwargs& kwargs, std::string_view class_name,
                             std::vector<std::string_view> own,
                             std::initializer_list<std::string_view> lacking = {});
  static constexpr std::array<std::string_view, 12> KEYWORDS = {
      "default_hyperparameters", "tools", "response_schema", "output_analytics", "retry_config",
      "input_transformers", "output_transformers", "input_transformer", "output_transformer", "thinking",
      "client_config", "content_policy"};
};

// ---- Invocation options ----------------------------------------------------------------------

// The options of one invocation; every field may be left at its default.
// Keyword arguments that may be unset, and that a braced list of pairs sets:
// `{.hyperparameters = {{"temperature", 0.2}}}`.
struct OptionalKwargs : std::optional<zintra_core::Kwargs> {
  using optional::optional;
  OptionalKwargs() = default;
  OptionalKwargs(std::optional<zintra_core::Kwargs> kwargs) : optional(std::move(kwargs)) {}
  OptionalKwargs(std::initializer_list<std::pair<std::string, zintra_core::Json>> items)
      : optional(zintra_core::Kwargs(items)) {}
};

struct InvokeOptions {
  // The call's hyperparameters. Unset: the invoker's default configuration; an empty set
  // replaces the defaults entirely.
  OptionalKwargs hyperparameters;
  // Receives the stream events; null: the call does not stream. Invokers with a response schema
  // or an image-generation tool never stream.
  std::shared_ptr<zintra_core::event::EventEmitter> event_emitter;
  // Model calls allowed, the first included: 1 never runs a tool; n runs at most n - 1 rounds.
  int max_calls = 1;
  // Extra span attributes: a mapping of scalars (other values are dropped with a warning), or
  // null (the default; left without an initializer, since `= nullptr` would make every unit that
  // includes this header compile Json's construction from a value type).
  zintra_core::Json trace_attributes;
  // Content capture for this invocation only, by capture domain ("lm_trace_content").
  zintra_core::observability::CaptureMapping trace_config;
};

// ---- The base class --------------------------------------------------------------------------

class BaseLMInvoker {
 protected:
  // Only make() can produce one, so an invoker exists only fully initialised.
  class Passkey {
    friend class BaseLMInvoker;
    Passkey() = default;
  };

 public:
  virtual ~BaseLMInvoker();
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

  // A copy of this invoker, of its own class (request processors hand out copies that carry a
  // prompt builder). The copy shares what construction fixed and, for an invoker with a
  // persistent client, the client itself (one client for both, closed once by whichever releases
  // it first); it has its own tools, response schema and built-in configuration, which start as
  // this invoker's, and its own operation namespaces, made on first use. Not safe against a
  // concurrent set_tools() or set_response_schema() of this invoker.
  std::shared_ptr<BaseLMInvoker> copy() const { return copier_(*this); }

  // ---- Class declarations and identity ----
  // The class's declarations; every concrete class returns its own record.
  virtual const LMInvokerClassInfo& class_info() const = 0;
  // The base record: a provider's info() starts from a copy of its parent's.
  static const LMInvokerClassInfo& base_class_info();
  const std::string& class_name() const { return class_info().class_name; }

  // The full text form of the model id: provider/path:name, or provider/name without a path.
  std::string model_id() const;
  // The provider's value ("azure-openai"), not the member's name.
  std::string model_provider() const;
  // The model name ("" when the model id has none).
  std::string model_name() const;
  const schema::ModelId& parsed_model_id() const noexcept { return model_id_; }

  // The invoker's logger, named after its class; made on first use.
  const zintra_core::Logger& logger() const;

  // ---- Configuration ----
  // Set at construction; only the tools and the response schema change afterwards (setters below).
  // The validated client configuration (the default one when none was given).
  const schema::ClientConfigPtr& client_config() const noexcept;
  // Null: no content constraints.
  const std::shared_ptr<const schema::content_policy::ContentPolicy>& content_policy() const noexcept;
  // The caller's default hyperparameters, or the class's default configuration.
  const zintra_core::Kwargs& default_config() const noexcept;
  // The schema as given; none when none was given (a JSON null given counts as none).
  const std::optional<schema::ResponseSchema>& response_schema() const noexcept;
  // The invoker's own normalised copy.
  const schema::ThinkingConfig& thinking() const noexcept;
  // A copy of the caller's (or the default) record whose translators end with this invoker's.
  const zintra_core::RetryConfig& retry_config() const noexcept;
  // The provider's error extractor, for errors resolved outside the retry loop.
  const exceptions::error_extractor::BaseErrorExtractor& error_extractor() const noexcept;
  const observability::LMSpanAttributeSetter& span_setter() const noexcept;
  const std::vector<input_transformer::InputTransformerConfig>& input_transformers() const noexcept;
  const std::vector<output_transformer::OutputTransformerConfig>& output_transformers() const noexcept;
  // The function tools and the native tools, each in the caller's order.
  const std::vector<zintra_core::Tool>& tools() const noexcept;
  const std::vector<schema::NativeTool>& native_tools() const noexcept;
  // Every function tool under its name; of two with one name, the later.
  const std::map<std::string, zintra_core::Tool, std::less<>>& tool_dict() const noexcept;
  // Request settings derived from the configuration by build_config().
  const zintra_core::Kwargs& builtin_config() const noexcept;

  // ---- Replacing the tools and the response schema ----
  // Each rebuilds the built-in configuration. All or nothing: when a tool is refused or
  // build_config() fails, the tools, the tool dictionary, the response schema and the built-in
  // configuration are what they were before the call. Not safe against a concurrent invocation.
  virtual void set_tools(std::vector<schema::LMTool> tools);
  void clear_tools();
  // Validated first (RidiziradValueError, nothing changes).
  virtual void set_response_schema(std::optional<schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // ---- Operations ----
  // One model request: the input is processed once, then every model call (the first and each
  // of the tool loop) runs in its own span under the invoker's retry, streaming to the emitter
  // through a fresh output transformer chain per attempt. An attempt that has delivered an event
  // to the emitter is not retried. The tools of one round run concurrently; when one fails the
  // others are cancelled and the error leaves invoke. The returned duration (steady clock)
  // covers the whole invocation.
  // Each form without options is an overload of its own rather than a default argument, so that
  // a caller that passes none does not build (and compile the destruction of) an InvokeOptions.
  zintra_core::Task<schema::LMOutput> invoke(schema::LMInput messages, InvokeOptions options);
  zintra_core::Task<schema::LMOutput> invoke(schema::LMInput messages);
  // A text is one user message, as an LMInput holding it; an overload of its own so that the
  // caller's unit does not build (and destroy) the LMInput variant.
  zintra_core::Task<schema::LMOutput> invoke(const char* text);
  zintra_core::Task<schema::LMOutput> invoke(std::string text);
  // The same input spelled as written: one message, a braced list of messages
  // (invoke({Message::system("Be brief."), Message::user("Hi")})) or of one message's contents
  // (invoke({"Describe this image:", image})).
  zintra_core::Task<schema::LMOutput> invoke(schema::Message message, InvokeOptions options);
  zintra_core::Task<schema::LMOutput> invoke(schema::Message message);
  zintra_core::Task<schema::LMOutput> invoke(std::initializer_list<schema::Message> messages, InvokeOptions options);
  zintra_core::Task<schema::LMOutput> invoke(std::initializer_list<schema::Message> messages);
  zintra_core::Task<schema::LMOutput> invoke(std::initializer_list<schema::MessageContent> contents,
                                             InvokeOptions options);
  zintra_core::Task<schema::LMOutput> invoke(std::initializer_list<schema::MessageContent> contents);

  // The model's context window, asked of the provider (do_get_context_window()) under the
  // invoker's retry configuration. RidiziradNotImplementedError "The model '<model id>' does not
  // support getting the context window. Use a model that supports it." where the class cannot.
  zintra_core::Task<schema::ContextWindow> get_context_window();
  // The input tokens a request with `messages` would use. The input is processed as invoke()
  // processes it, but with an empty set of hyperparameters (the default configuration takes no
  // part), then prepared and formatted, once; only the provider's count
  // (do_count_input_tokens()) runs under the retry. No span, no tool loop, no streaming.
  zintra_core::Task<std::int64_t> count_input_tokens(schema::LMInput messages);
  zintra_core::Task<std::int64_t> count_input_tokens(schema::Message message);
  zintra_core::Task<std::int64_t> count_input_tokens(std::initializer_list<schema::Message> messages);
  zintra_core::Task<std::int64_t> count_input_tokens(std::initializer_list<schema::MessageContent> contents);

  // Frees what the invoker holds: closes a persistent client the invoker owns; nothing else on
  // the base class. May be awaited any number of times.
  virtual zintra_core::Task<void> release_resources();

  // ---- System message (static helpers) ----
  // The first content of the first message when the input is a non-empty list whose first
  // message is a system message whose first content is text; nullopt otherwise, never an error.
  static std::optional<std::string> get_system_message(const schema::LMInput& messages);
  static std::optional<std::string> get_system_message(const std::vector<schema::Message>& messages);

  // ---- Validation ----
  // Nullopt, a JSON null and a model class pass; a JSON object must pass the JSON Schema Draft
  // 2020-12 meta-schema (RidiziradValueError "Invalid response schema: ..." wrapping the schema
  // error otherwise); anything else is refused with RidiziradValueError.
  static void validate_response_schema(const std::optional<schema::ResponseSchema>& response_schema);

  // The empty keyword arguments (the default of parse_content).
  static const zintra_core::Kwargs& no_kwargs();

 protected:
  // Stores the arguments; nothing runs until initialize().
  BaseLMInvoker(Passkey key, schema::ModelId model_id, LMInvokerOptions options);
  // What copy() runs, through the class's implicit copy constructor: see copy().
  BaseLMInvoker(const BaseLMInvoker& other);

  // Builds an invoker of type T (whose public constructor takes a Passkey first), runs its
  // initialisation and hands it out. T must be copy-constructible, since copy() copies it as a T:
  // state that cannot be copied (a mutex, a cache) belongs behind a shared_ptr, shared by copies.
  template <class T, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    static_assert(std::is_copy_constructible_v<T>,
                  "an invoker class must be copy-constructible: keep state that cannot be copied behind a shared_ptr");
    auto invoker = std::make_shared<T>(Passkey{}, std::forward<Args>(args)...);
    BaseLMInvoker& base = *invoker;
    base.copier_ = [](const BaseLMInvoker& self) -> std::shared_ptr<BaseLMInvoker> {
      return std::make_shared<T>(static_cast<const T&>(self));
    };
    base.initialize();
    return invoker;
  }

  // ---- Validation (each step through the instance, so an override changes only its step) ----
  // Each message in order; the first fault raises (RidiziradValueError, except a MIME type that
  // does not split in two, which raises the plain ValueError of an unpacking).
  virtual void validate_messages(const std::vector<schema::Message>& messages) const;
  virtual void validate_message(const schema::Message& message) const;
  virtual void validate_message_content(schema::MessageRole role, const schema::MessageContent& content) const;
  // `content_type` is not read by the base check; it is there for overrides.
  virtual void validate_content_role(schema::MessageRole role, ContentKind content_type, RoleSet allowed_roles) const;
  virtual void validate_attachment(const schema::Attachment& content) const;

  // ---- Content parsing (for format_messages) ----
  // Sends `content` to the parse hook of its kind: URL attachment, attachment (uploaded ones
  // included), tool call, tool result, thinking, and text with `kwargs` (only the text hook gets
  // them). A null attachment is refused as an unsupported content type.
  zintra_core::Json parse_content(const schema::MessageContent& content,
                                  const zintra_core::Kwargs& kwargs = no_kwargs()) const;

  // ---- Structured output ----
  // The strict form of a JSON schema's top level: every property required, no other property
  // allowed, "null" members left out of each property's "anyOf" (a single remaining member merged
  // into the property) and "default" values removed. A schema without "properties" comes back as
  // it is. Works on its own value: providers rewrite a copy of the invoker's schema at each build,
  // so the schema sent never depends on how often the configuration was built. TypeError for a
  // "properties" that is not a mapping of mappings or an "anyOf" member that is not a mapping.
  static zintra_core::Json handle_json_schema_optional_field(zintra_core::Json schema);
  // A definition-only tool whose input schema is the response schema (a model class's JSON
  // schema, or the mapping) and whose name and description are its "title", or "response_schema"
  // when the schema has no text title.
  static zintra_core::Tool create_response_schema_tool(const schema::ResponseSchema& response_schema);
  // The value a provider parsed from the answer as the caller wants it: an instance of the
  // response-schema model class (its validation error propagates), else the mapping itself.
  // RidiziradTypeError when the value is not a mapping.
  schema::StructuredOutput extract_structured_output(zintra_core::Json structured_output) const;
  // extract_structured_output for a provider's answer: a model class's refusal becomes
  // InvokerRuntimeError (what the error translation would make of it) whose text names the schema
  // and gives the validator's reason; the RidiziradTypeError of a value that is no mapping passes.
  schema::StructuredOutput parse_structured_output(zintra_core::Json structured_output) const;
  // Whether a native tool of that type is configured.
  bool has_native_tool(schema::NativeToolType tool_type) const noexcept;

  // ---- Token usage ----
  // Sets the output's token usage to what `build` makes of a reply's counts. Counts the usage
  // record refuses (a value error: cached above input, details above totals, a negative count)
  // never cost the caller a delivered answer: the output is left without usage, its usage status
  // is "invalid" with the reason, and one warning names the model id, redacted (it may carry a
  // base URL with credentials). Nothing once the output's usage was marked invalid, so a stream
  // whose chunks repeat the counts warns once.
  void record_token_usage(schema::LMOutput& output, const std::function<schema::TokenUsage()>& build) const;

  // ---- Construction helpers (each also usable on its own) ----
  // A copy of the record; a mapping through the record's validation; a flag as `enabled`.
  // RidiziradTypeError for a JSON value that is neither a mapping nor a flag.
  static schema::ThinkingConfig normalize_thinking_config(
      const std::variant<bool, schema::ThinkingConfig, zintra_core::Json>& thinking);
  // The record given, else one with the default invoker timeout and no retry.
  static zintra_core::RetryConfig build_retry_config(const std::optional<zintra_core::RetryConfig>& retry_config);

  // ---- Input processing ----
  // The runtime messages and configuration of a request: coercion (a text or a list of contents
  // becomes one user message; an empty list is no message), the input transformers, validation,
  // the content policy, attachment context, handle_system_message(), then the configuration
  // merge: system-message, built-in, required and caller settings, later ones winning key by
  // key, with a warning when a required or caller key overwrites a system-message or built-in
  // one. `config` unset: the invoker's default configuration.
  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> process_input(
      const schema::LMInput& messages, const std::optional<zintra_core::Kwargs>& config) const;
  // The same, the input's messages and texts taken rather than copied.
  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> process_input(
      schema::LMInput&& messages, const std::optional<zintra_core::Kwargs>& config) const;
  // process_input() of an input whose nesting is already checked.
  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> process_checked_input(
      schema::LMInput&& messages, const std::optional<zintra_core::Kwargs>& config) const;
  // Every item through the content policy, each message copied; the messages unchanged when the
  // invoker has no policy.
  std::vector<schema::Message> apply_content_policy(std::vector<schema::Message> messages) const;
  // Each user message that holds an attachment is replaced by a copy in which every attachment
  // stands with its context text (Attachment::to_context_contents: the attachment alone, or the
  // text before or after it); other messages pass unchanged.
  std::vector<schema::Message> apply_attachment_context(std::vector<schema::Message> messages) const;

  // ---- Tool rounds ----
  // The assistant message that repeats the model's turn: the thinking, text and tool-call items
  // of `lm_output` in output order (other kinds are never sent back to the model).
  virtual schema::Message build_tool_call_message(const schema::LMOutput& lm_output) const;
  // Runs of adjacent tool-result messages (every content a ToolResult; an empty message counts)
  // joined into one: the run's first message with the contents of the whole run. For providers
  // whose API wants one round's results in one message; the input is not changed, so each
  // formatting starts again from the unmerged conversation.
  static std::vector<schema::Message> merge_adjacent_tool_result_messages(const std::vector<schema::Message>& messages);
  // Runs one tool call when awaited: a user message with one ToolResult holding the text form
  // of the tool's result. RidiziradValueError (on await) for a tool the invoker does not have;
  // the tool's own errors pass unchanged.
  zintra_core::Task<schema::Message> invoke_tool(schema::ToolCall tool_call);
  // The provider name on the invoker's spans: the provider's OpenTelemetry name where it has
  // one, else its value.
  virtual std::string get_otel_provider_name() const;

  // ---- Construction hooks ----
  // Derives builtin_config() from the configuration; runs at the end of the base initialisation
  // and after every change of the tools or the response schema. The base clears it.
  virtual void build_config();
  // The provider's own construction steps after the base ones (client keyword arguments, client
  // registration, ...). Nothing on the base class.
  virtual void initialize_provider() {}
  // The persistent-client part of the invoker, when it keeps one (null otherwise).
  virtual client_management::PersistentClientMixin* persistent_client() noexcept { return nullptr; }
  void set_builtin_config(zintra_core::Kwargs config);
  // For a build_config() that adds native tools of its own (deprecated provider settings); the
  // setters restore them with the rest when the rebuild fails.
  std::vector<schema::NativeTool>& mutable_native_tools() noexcept;

  // ---- Model-call hooks ----
  // One model call: the formatted messages, the runtime configuration (one object for every
  // attempt of a request), the output transformer chain when the call streams (else null) and
  // the stream flag; returns the complete output, untransformed. The base definition raises
  // RidiziradNotImplementedError with its default message.
  virtual zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                        output_transformer::OutputTransformerChain* streamer,
                                                        bool stream) = 0;
  // One model call from an attempt's prepared messages, called where they are formatted (the
  // returned task awaited at once): the base hands format_messages() of them to do_invoke. A
  // provider may send them in a form of its own instead.
  virtual zintra_core::Task<schema::LMOutput> invoke_prepared(const std::vector<schema::Message>& messages,
                                                              const zintra_core::Kwargs& config,
                                                              output_transformer::OutputTransformerChain* streamer,
                                                              bool stream);
  // The input tokens of the formatted messages; the base yields once, then refuses.
  virtual zintra_core::Task<std::int64_t> do_count_input_tokens(zintra_core::Json messages,
                                                                const zintra_core::Kwargs& config);
  // The model's context window; the base yields once, then refuses.
  virtual zintra_core::Task<schema::ContextWindow> do_get_context_window();

  // ---- Message hooks ----
  // The messages to send and the system-message configuration (lowest precedence in the merge).
  // The base returns the messages unchanged and an empty configuration.
  virtual std::pair<std::vector<schema::Message>, zintra_core::Kwargs> handle_system_message(
      std::vector<schema::Message> messages) const;
  // Awaited work before formatting, on every attempt (uploads, ...). The base returns its input.
  virtual zintra_core::Task<std::vector<schema::Message>> prepare_messages(std::vector<schema::Message> messages);
  // Whether an attempt awaits prepare_messages(): false only for a class that knows its
  // prepare_messages() is the base's, whose attempts then format the call's messages where they
  // lie (no copy of them, no coroutine). The base answers true, as a subclass may override
  // prepare_messages() without saying so here.
  virtual bool prepares_messages() const noexcept { return true; }
  // The provider's request form of the messages. The base definition raises
  // RidiziradNotImplementedError with its default message.
  virtual zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const = 0;
  // For providers that send the system text apart: without a leading system message, the input
  // unchanged and nullopt; with one and further messages, the rest and the system text; with a
  // system message alone, one user message holding its text and nullopt (a request needs a
  // message).
  std::pair<std::vector<schema::Message>, std::optional<std::string>> separate_system_message(
      std::vector<schema::Message> messages) const;

  // ---- Content hooks (each refuses its kind until a provider overrides it) ----
  virtual zintra_core::Json parse_attachment(const schema::Attachment& content) const;
  virtual zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const;
  virtual zintra_core::Json parse_tool_call(const schema::ToolCall& content) const;
  virtual zintra_core::Json parse_tool_result(const schema::ToolResult& content) const;
  virtual zintra_core::Json parse_thinking(const schema::Thinking& content) const;
  virtual zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const;

  // ---- Wrapping of provider calls ----
  // Makes this invoker the task's current invoker while the scope lives, so that invoker errors
  // built below it without a class name name this class. Public coroutines hold one for their
  // whole run.
  // Out of line, so that a unit that includes this header does not build the scope.
  [[nodiscard]] zintra_core::concurrency::ContextVar<std::string>::Scope current_invoker_scope() const;

 private:
  // The base construction steps, then initialize_provider(). Runs once, from make().
  void initialize();

  // ---- The road (invoke.cpp) ----
  // The span of one model call, started and made current.
  observability::SpanScope build_invoke_span(bool stream, const observability::LMTraceContext& trace_context) const;
  // One model call: its span, the retried attempts, the span's content and usage. `takeable`
  // (the messages themselves, when nothing reads them after the call) may be taken by the last attempt.
  zintra_core::Task<schema::LMOutput> invoke_with_span(
      const std::vector<schema::Message>& messages, const zintra_core::Kwargs& config,
      const std::shared_ptr<zintra_core::event::EventEmitter>& event_emitter,
      const observability::LMTraceContext& trace_context, std::vector<schema::Message>* takeable = nullptr);
  // One attempt, its output placed in `out`; sets `delivered` when it failed after an event
  // reached the emitter. Takes the messages from `takeable` when given, else copies them.
  zintra_core::Task<void> invoke_single(
      const std::vector<schema::Message>& messages, std::vector<schema::Message>* takeable,
      const zintra_core::Kwargs& config, const std::shared_ptr<zintra_core::event::EventEmitter>& event_emitter,
      observability::LMStreamTraceState* stream_trace, bool& delivered, std::optional<schema::LMOutput>& out);

  // Refills the tool lists and the dictionary; refuses a native tool the class does not support.
  void build_tools(const std::vector<schema::LMTool>& tools);
  // Appends the deprecated single transformers to the lists (with their warnings), or refuses
  // them beside a non-empty list.
  void handle_deprecated_io_transformers(const std::optional<schema::InputTransformerType>& input_transformer,
                                         const std::optional<schema::OutputTransformerType>& output_transformer);
  // Runs `change` then build_config(); restores the tools, the schema and the built-in
  // configuration when either throws.
  template <class Change>
  void rebuild_all_or_nothing(Change&& change);

  // Copies an invoker as the class make() built it as.
  std::shared_ptr<BaseLMInvoker> (*copier_)(const BaseLMInvoker&) = nullptr;
  schema::ModelId model_id_;
  // The options given at construction; initialize() consumes them.
  LMInvokerOptions options_;

  // What construction fixes; no setter changes it after initialize(). Defined in lm_invoker.cpp
  // (its accessors too): laid out here, its members' containers and variants would be laid out in
  // every unit that includes this header.
  struct FixedConfig;

  std::shared_ptr<FixedConfig> config_;

  // What the setters change (the tools, the tool dictionary, the response schema, the built-in
  // configuration) and the logger made on first use: the invoker's own, copied by copy(). Defined
  // in lm_invoker.cpp for the same reason as FixedConfig.
  struct State;
  std::unique_ptr<State> state_;

  // ---- Operation namespaces ----
  // Each made on first use by its factory, then owned by the invoker and handed out by reference;
  // a provider with its own namespace class overrides the factory.
 public:
  operations::batch_operations::BatchOperations& batch();
  operations::data_store_operations::DataStoreOperations& data_store();
  operations::file_operations::FileOperations& file();
  // Joins a stored prompt builder to invoke(); the same for every class (no factory).
  operations::prompt_operations::PromptOperations& prompt();
  operations::skill_operations::SkillOperations& skill();

 protected:
  virtual std::unique_ptr<operations::batch_operations::BatchOperations> make_batch_operations();
  virtual std::unique_ptr<operations::data_store_operations::DataStoreOperations> make_data_store_operations();
  virtual std::unique_ptr<operations::file_operations::FileOperations> make_file_operations();
  virtual std::unique_ptr<operations::skill_operations::SkillOperations> make_skill_operations();

 private:
  detail::OwnedOnce<operations::batch_operations::BatchOperations> batch_;
  detail::OwnedOnce<operations::data_store_operations::DataStoreOperations> data_store_;
  detail::OwnedOnce<operations::file_operations::FileOperations> file_;
  detail::OwnedOnce<operations::prompt_operations::PromptOperations> prompt_;
  detail::OwnedOnce<operations::skill_operations::SkillOperations> skill_;
};

}  // namespace zintra_ridizirad::lm_invoker

// Running an invoke from plain code, `syncify(invoker->invoke(...))` and `with_timeout`, is
// instantiated once in the library (run_instantiations.cpp): a program that calls a model does not
// compile the coroutine that stores the output.
extern template zintra_ridizirad::schema::LMOutput zintra_core::concurrency::syncify<zintra_ridizirad::schema::LMOutput>(
    zintra_core::Task<zintra_ridizirad::schema::LMOutput> task);
extern template zintra_core::Task<zintra_ridizirad::schema::LMOutput>
zintra_core::concurrency::with_timeout<zintra_ridizirad::schema::LMOutput>(
    zintra_core::Task<zintra_ridizirad::schema::LMOutput> task, double seconds);
