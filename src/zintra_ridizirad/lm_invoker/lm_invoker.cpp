/*
 * Holds the behaviour LM invokers have in common: reading options, checking and storing
 * configuration, validating messages, dispatching their contents to parsers, and shaping
 * structured output and usage records. The constructor only stores the options; initialize() has
 * to run next and splits them into a fixed configuration, which copies of an invoker share, and a
 * state of tools, response schema and built-in configuration, which each copy owns. Later changes
 * of tools or schema go through one rebuild step that puts the old state back if anything throws.
 * The defaults for calling a model and for parsing content only throw, so a provider class has to
 * supply the ones it supports.
 */
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/out_of_line_impl.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "zintra_ridizirad/observability/lm_trace_content.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/json_schema_check.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

#include "invoker_checks.hpp"
#include "../utils/invoker_base.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
using exceptions::RidiziradNotImplementedError;
using exceptions::RidiziradTypeError;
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
// Used by validate_message_content and again by parse_content, since both can meet an attachment
// content whose pointer is null.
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
      // The contents hold shared pointers to the attachments, so the redaction is done on a clone.
      // Writing to the attachment itself would change the URL in the caller's own message.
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
  // The result is plain text and need not name an AttachmentType: a major type outside the
  // document set comes back as it is. validate_attachment converts it with try_from_value and
  // refuses the names that do not fit.
  std::string major = detail::mime_major_type(mime_type);
  if (constants::DOCUMENT_MIME_TYPES.count(major)) return std::string(zintra_core::enums::value(AttachmentType::DOCUMENT));
  return major;
}

// How Python prints the type of the value a JSON value stands for: "<class 'list'>".
std::string python_type_repr(const Json& value) {
  // An object reaches the default case and keeps this start value. Signed and unsigned numbers are
  // separate JSON types but one Python type, so 5 and -5 both print as "<class 'int'>".
  const char* name = "dict";
  switch (value.type()) {
    case Json::value_t::null: name = "NoneType"; break;
    case Json::value_t::boolean: name = "bool"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: name = "int"; break;
    case Json::value_t::number_float: name = "float"; break;
    case Json::value_t::string: name = "str"; break;
    case Json::value_t::array: name = "list"; break;
    case Json::value_t::binary: name = "bytes"; break;
    default: break;
  }
  return std::string("<class '") + name + "'>";
}

}  // namespace

// The case numbers are positions in the MessageContent variant, so reordering or inserting an
// alternative means changing this switch and the one in parse_content together. nullopt means the
// content cannot be used: a null attachment pointer, or a variant left valueless by an exception,
// whose index matches no case.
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

// ---- Options -----------------------------------------------------------------------------------

ThinkingOption::ThinkingOption() noexcept = default;
ThinkingOption::ThinkingOption(std::variant<bool, schema::ThinkingConfig, Json> thinking) : variant(std::move(thinking)) {}
ThinkingOption::ThinkingOption(const ThinkingOption& other) = default;
ThinkingOption::ThinkingOption(ThinkingOption&& other) noexcept = default;
ThinkingOption& ThinkingOption::operator=(const ThinkingOption& other) = default;
ThinkingOption& ThinkingOption::operator=(ThinkingOption&& other) noexcept = default;
ThinkingOption::~ThinkingOption() = default;

namespace {

// A JSON null stands for no schema (Python's None): stored as none, so that no reader takes it for
// a schema to send.
std::optional<schema::ResponseSchema> without_null(std::optional<schema::ResponseSchema> response_schema) {
  if (response_schema) {
    const auto* json = std::get_if<Json>(&*response_schema);
    if (json && json->is_null()) return std::nullopt;
  }
  return response_schema;
}

// A JSON list read item by item; nullopt (refused) when it is not a list.
template <class Item, class ReadItem>
std::optional<std::vector<Item>> read_list(const Json& value, ReadItem&& read_item) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Item> items;
  // An empty JSON list passes and gives an empty vector; only a value that is not a list gives
  // nullopt, so the two cases stay distinct for the caller.
  items.reserve(value.size());
  for (const Json& item : value) items.push_back(read_item(item));
  return items;
}

}  // namespace

void LMInvokerOptions::check_keywords(const Kwargs& kwargs, std::string_view class_name,
                                      std::vector<std::string_view> own,
                                      std::initializer_list<std::string_view> lacking) {
  // The lacking names are taken out of the shared KEYWORDS only. A name that stands in both own
  // and lacking stays allowed, because own is copied in whole before the filter runs.
  std::vector<std::string_view> allowed = std::move(own);
  for (auto keyword : KEYWORDS)
    if (std::find(lacking.begin(), lacking.end(), keyword) == lacking.end()) allowed.push_back(keyword);
  kwargs.expect_only(std::string(class_name) + ".__init__", allowed);
}

// Converts keywords to typed options and does not judge them against each other or the model;
// initialize() does that. Since values are looked up by name, a misspelt keyword goes unnoticed
// here, and check_keywords is what refuses it.
LMInvokerOptions LMInvokerOptions::from_kwargs(const Kwargs& kwargs, std::string_view class_name) {
  using zintra_core::enums::from_value;
  LMInvokerOptions options;
  using utils::object_option;
  using utils::read_option;
  options.default_hyperparameters = read_option<Kwargs>(kwargs, "default_hyperparameters", class_name,
                                                        object_option([](const Json& v) { return Kwargs::from_json(v); }));
  options.tools = read_option<std::vector<schema::LMTool>>(kwargs, "tools", class_name, [](const Json& v) {
                    // A string item names a native tool, and another JSON value is kept as it is.
                    // Neither is resolved yet: build_tools turns both into a NativeTool and checks
                    // the type against what the model class supports.
                    return read_list<schema::LMTool>(v, [](const Json& item) {
                      return item.is_string() ? schema::LMTool(item.get<std::string>()) : schema::LMTool(item);
                    });
                  }).value_or(std::vector<schema::LMTool>{});
  // A model class travels as a handle and not as JSON, so it is looked for first. A JSON null
  // counts as not given and leaves the option empty.
  if (const auto* model = kwargs.handle<schema::ModelClass>("response_schema")) {
    options.response_schema = schema::ResponseSchema(*model);
  } else if (auto schema = kwargs.find("response_schema"); schema && !schema->is_null()) {
    options.response_schema = schema::ResponseSchema(*schema);
  }
  options.output_analytics = read_option<bool>(kwargs, "output_analytics", class_name, [](const Json& v) {
    return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
  });
  options.retry_config = read_option<zintra_core::RetryConfig>(
      kwargs, "retry_config", class_name, object_option([](const Json& v) { return zintra_core::RetryConfig::from_json(v); }));
  options.input_transformers =
      read_option<std::vector<input_transformer::InputTransformer>>(kwargs, "input_transformers", class_name,
                                                                    [](const Json& v) {
                                                                      return read_list<input_transformer::InputTransformer>(
                                                                          v, [](const Json& item) {
                                                                            return input_transformer::InputTransformer(item);
                                                                          });
                                                                    })
          .value_or(std::vector<input_transformer::InputTransformer>{});
  options.output_transformers =
      read_option<std::vector<output_transformer::OutputTransformer>>(
          kwargs, "output_transformers", class_name,
          [](const Json& v) {
            return read_list<output_transformer::OutputTransformer>(
                v, [](const Json& item) { return output_transformer::OutputTransformer(item); });
          })
          .value_or(std::vector<output_transformer::OutputTransformer>{});
  options.input_transformer =
      read_option<schema::InputTransformerType>(kwargs, "input_transformer", class_name, [](const Json& v) {
        return v.is_string() ? std::optional(from_value<schema::InputTransformerType>(v.get<std::string>()))
                             : std::nullopt;
      });
  options.output_transformer =
      read_option<schema::OutputTransformerType>(kwargs, "output_transformer", class_name, [](const Json& v) {
        return v.is_string() ? std::optional(from_value<schema::OutputTransformerType>(v.get<std::string>()))
                             : std::nullopt;
      });
  // Any JSON value is kept: the normalisation refuses the kinds that are not a setting.
  if (const auto* record = kwargs.handle<schema::ThinkingConfig>("thinking")) {
    options.thinking = *record;
  } else if (auto thinking = kwargs.find("thinking")) {
    // A boolean is stored as the variant's own bool alternative, the rest as Json. A number such
    // as 3 therefore gets through here and ends in the RidiziradTypeError of
    // normalize_thinking_config.
    if (thinking->is_boolean()) options.thinking = thinking->get<bool>();
    else options.thinking = *thinking;
  }
  // A null pointer stands for "not given"; initialize() then puts ClientConfig::create() in its
  // place.
  options.client_config =
      read_option<schema::ClientConfigPtr>(kwargs, "client_config", class_name, object_option([](const Json& v) {
                                             return schema::ClientConfig::from_kwargs(Kwargs::from_json(v));
                                           }))
          .value_or(nullptr);
  using PolicyPtr = std::shared_ptr<const schema::content_policy::ContentPolicy>;
  // Null when not given, and unlike the client configuration it gets no default in initialize().
  // Users of content_policy() have to expect a null pointer.
  options.content_policy = read_option<PolicyPtr>(kwargs, "content_policy", class_name, object_option([](const Json& v) {
                                                    return PolicyPtr(std::make_shared<schema::content_policy::ContentPolicy>(
                                                        schema::content_policy::ContentPolicy::from_json(v)));
                                                  }))
                               .value_or(nullptr);
  return options;
}

// ---- Construction -----------------------------------------------------------------------------

struct BaseLMInvoker::FixedConfig {
  // An invoker and its copies point to the same FixedConfig, so a write after initialize() would
  // show in all of them. Whatever may differ from copy to copy belongs in State instead.
  schema::ClientConfigPtr client_config;
  std::shared_ptr<const schema::content_policy::ContentPolicy> content_policy;
  zintra_core::Kwargs default_config;
  schema::ThinkingConfig thinking;
  zintra_core::RetryConfig retry_config;
  // Has to be set by the end of initialize(), like span_setter below: their accessors return
  // references to the objects and have no way to report a missing one.
  std::shared_ptr<const exceptions::error_extractor::BaseErrorExtractor> error_extractor;
  std::shared_ptr<const observability::LMSpanAttributeSetter> span_setter;
  std::vector<input_transformer::InputTransformerConfig> input_transformers;
  std::vector<output_transformer::OutputTransformerConfig> output_transformers;
};

// These accessors read through config_, which is null until initialize() assigns it. A step that
// initialize() runs before that assignment must work on its local config object instead.
const schema::ClientConfigPtr& BaseLMInvoker::client_config() const noexcept { return config_->client_config; }
const std::shared_ptr<const schema::content_policy::ContentPolicy>& BaseLMInvoker::content_policy() const noexcept {
  return config_->content_policy;
}
const zintra_core::Kwargs& BaseLMInvoker::default_config() const noexcept { return config_->default_config; }
const schema::ThinkingConfig& BaseLMInvoker::thinking() const noexcept { return config_->thinking; }
const zintra_core::RetryConfig& BaseLMInvoker::retry_config() const noexcept { return config_->retry_config; }
const exceptions::error_extractor::BaseErrorExtractor& BaseLMInvoker::error_extractor() const noexcept {
  return *config_->error_extractor;
}
const observability::LMSpanAttributeSetter& BaseLMInvoker::span_setter() const noexcept { return *config_->span_setter; }
const std::vector<input_transformer::InputTransformerConfig>& BaseLMInvoker::input_transformers() const noexcept {
  return config_->input_transformers;
}
const std::vector<output_transformer::OutputTransformerConfig>& BaseLMInvoker::output_transformers() const noexcept {
  return config_->output_transformers;
}

struct BaseLMInvoker::State {
  // The copy constructor below is written by hand because std::once_flag cannot be copied. A field
  // added to this struct must also be added to its initialiser list, or copies silently start with
  // the default value. The same field may need saving in rebuild_all_or_nothing.
  State() = default;
  // A copy starts with its own logger, made on first use.
  State(const State& other)
      : response_schema(other.response_schema),
        tools(other.tools),
        native_tools(other.native_tools),
        tool_dict(other.tool_dict),
        builtin_config(other.builtin_config) {}

  std::optional<schema::ResponseSchema> response_schema;
  // Keeps the function tools in the order given, including tools that share a name; tool_dict
  // holds one entry per name.
  std::vector<zintra_core::Tool> tools;
  std::vector<schema::NativeTool> native_tools;
  // std::less<> makes the lookup transparent, so a tool can be found by a string_view without
  // building a std::string first.
  std::map<std::string, zintra_core::Tool, std::less<>> tool_dict;
  // Derived data: build_config() sets it again after each change made through set_tools or
  // set_response_schema, so it has to match the tools and schema stored above.
  zintra_core::Kwargs builtin_config;

  std::once_flag logger_once;
  std::optional<zintra_core::Logger> logger;
};

const std::optional<schema::ResponseSchema>& BaseLMInvoker::response_schema() const noexcept {
  return state_->response_schema;
}
const std::vector<zintra_core::Tool>& BaseLMInvoker::tools() const noexcept { return state_->tools; }
const std::vector<schema::NativeTool>& BaseLMInvoker::native_tools() const noexcept { return state_->native_tools; }
// Gives out the live list. A change made through this reference passes neither the supported-type
// check of build_tools nor the rebuild of the built-in configuration, so the caller has to keep
// both in step.
std::vector<schema::NativeTool>& BaseLMInvoker::mutable_native_tools() noexcept { return state_->native_tools; }
const std::map<std::string, zintra_core::Tool, std::less<>>& BaseLMInvoker::tool_dict() const noexcept {
  return state_->tool_dict;
}
const zintra_core::Kwargs& BaseLMInvoker::builtin_config() const noexcept { return state_->builtin_config; }
void BaseLMInvoker::set_builtin_config(zintra_core::Kwargs config) { state_->builtin_config = std::move(config); }

// Creates an empty State but leaves config_ null. Until initialize() has run, the tool and schema
// accessors return empty values, while those of the fixed configuration have nothing to read.
BaseLMInvoker::BaseLMInvoker(Passkey, schema::ModelId model_id, LMInvokerOptions options)
    : model_id_(std::move(model_id)), options_(std::move(options)), state_(std::make_unique<State>()) {}

// The copy shares the fixed configuration (never changed after construction); the tool lists,
// schema and built-in configuration are copied; the logger and the operation namespaces start
// empty, so the copy's namespaces hold the copy.
BaseLMInvoker::BaseLMInvoker(const BaseLMInvoker& other)
    : copier_(other.copier_),
      model_id_(other.model_id_),
      config_(other.config_),
      state_(std::make_unique<State>(*other.state_)) {}

// Defaulted at this point because State is complete here: the unique_ptr that owns it needs the
// full type to delete it.
BaseLMInvoker::~BaseLMInvoker() = default;

// The order of steps matters. The schema is validated before it is stored, config_ is assigned
// before the steps that read or extend it, and build_tools runs before build_config so that an
// override can derive its configuration from the final tools and schema. initialize_provider comes
// last and finds all of it in place.
void BaseLMInvoker::initialize() {
  // The options are consumed here; what a step keeps is moved out of them.
  LMInvokerOptions options = std::move(options_);
  // A moved-from object holds unspecified values, so options_ is set back to a plain default and
  // no leftovers can be read from it.
  options_ = LMInvokerOptions();
  auto config = std::make_shared<FixedConfig>();

  validate_response_schema(options.response_schema);
  if (options.client_config && !persistent_client())
    logger().warning("client_config is not supported by " + pyfmt::repr(class_name()) + ". Ignoring client_config.");
  config->client_config = options.client_config ? std::move(options.client_config) : schema::ClientConfig::create();
  config->content_policy = std::move(options.content_policy);
  // Given hyperparameters replace the class defaults as a whole and are not merged with them. With
  // class defaults {a: 1, b: 2} and a given {a: 5}, the result is {a: 5} and b is gone.
  config->default_config =
      options.default_hyperparameters ? std::move(*options.default_hyperparameters) : class_info().default_config;
  state_->response_schema = without_null(std::move(options.response_schema));
  config->thinking = normalize_thinking_config(options.thinking);
  // Tests whether the option was given and not its value, so passing false brings the warning as
  // well.
  if (options.output_analytics)
    logger().warning(
        "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM invocation output metadata "
        "is always included.");
  // build_retry_config returns a copy, so the error translation added on the next line goes into
  // this invoker's policy and leaves the caller's RetryConfig as it was.
  config->retry_config = build_retry_config(options.retry_config);
  utils::add_invoker_error_translation(config->retry_config, model_id_.provider, class_name());
  config->error_extractor = exceptions::error_extractor::get_error_extractor(model_id_.provider)->instantiate();
  config->span_setter = std::make_shared<observability::LMSpanAttributeSetter>(logger());
  config->input_transformers.reserve(options.input_transformers.size());
  for (const auto& item : options.input_transformers)
    config->input_transformers.push_back(input_transformer::InputTransformerConfig::from_config(item));
  config->output_transformers.reserve(options.output_transformers.size());
  for (const auto& item : options.output_transformers)
    config->output_transformers.push_back(output_transformer::OutputTransformerConfig::from_config(item));
  // From here on the accessors work. The remaining steps depend on it, first of all the handling
  // of the deprecated transformers, which appends to the lists inside config_.
  config_ = std::move(config);
  handle_deprecated_io_transformers(options.input_transformer, options.output_transformer);
  build_tools(options.tools);
  build_config();
  initialize_provider();
}

schema::ThinkingConfig BaseLMInvoker::normalize_thinking_config(
    const std::variant<bool, schema::ThinkingConfig, Json>& thinking) {
  // Each accepted form ends as a ThinkingConfig: a record is returned as it is, a flag sets only
  // enabled and leaves the other fields at their defaults, and a JSON object is read by from_json.
  if (const auto* record = std::get_if<schema::ThinkingConfig>(&thinking)) return *record;
  if (const auto* flag = std::get_if<bool>(&thinking)) {
    schema::ThinkingConfig config;
    config.enabled = *flag;
    return config;
  }
  const Json& value = std::get<Json>(thinking);
  if (value.is_object()) return schema::ThinkingConfig::from_json(value);
  // from_kwargs already unpacks JSON booleans, but an option built directly from a Json can still
  // hold one. The call comes back in through the bool branch, so it goes one level deep and no
  // further.
  if (value.is_boolean()) return normalize_thinking_config(value.get<bool>());
  throw RidiziradTypeError(
      "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]. Pass one of these types and retry.");
}

zintra_core::RetryConfig BaseLMInvoker::build_retry_config(const std::optional<zintra_core::RetryConfig>& retry_config) {
  // A given policy is used whole; no single field is filled in from the default one.
  return retry_config ? *retry_config : utils::default_invoker_retry_config();
}

void BaseLMInvoker::handle_deprecated_io_transformers(
    const std::optional<schema::InputTransformerType>& input_transformer,
    const std::optional<schema::OutputTransformerType>& output_transformer) {
  if (input_transformer) {
    // The clash is detected by the new list having entries, not by whether it was given. An
    // explicitly empty input_transformers list together with the old parameter is accepted, and
    // the old value becomes its only entry. The output side below follows the same rule.
    if (!config_->input_transformers.empty())
      throw RidiziradValueError(
          "The `input_transformers` parameter cannot be used together with the deprecated `input_transformer` "
          "parameter. Please remove the `input_transformer` parameter.");
    logger().warning(
        "The `input_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
        "`input_transformers` parameter instead.");
    config_->input_transformers.push_back(input_transformer::InputTransformerConfig::from_config(*input_transformer));
  }
  if (output_transformer) {
    if (!config_->output_transformers.empty())
      throw RidiziradValueError(
          "The `output_transformers` parameter cannot be used together with the deprecated `output_transformer` "
          "parameter. Please remove the `output_transformer` parameter.");
    logger().warning(
        "The `output_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
        "`output_transformers` parameter instead.");
    config_->output_transformers.push_back(
        output_transformer::OutputTransformerConfig::from_config(*output_transformer));
  }
}

void BaseLMInvoker::build_tools(const std::vector<schema::LMTool>& tools) {
  // Everything is collected in locals and moved into state_ at the end, so an unsupported or
  // malformed tool throws while the stored tools are still the old ones.
  std::vector<zintra_core::Tool> function_tools;
  std::vector<schema::NativeTool> native_tools;
  const auto& supported = class_info().supported_native_tools;
  for (const schema::LMTool& item : tools) {
    if (const auto* tool = std::get_if<zintra_core::Tool>(&item)) {
      function_tools.push_back(*tool);
      continue;
    }
    // Checked before the mapping is converted, because work on nested JSON recurses as deep as the
    // value goes. A depth of exactly MAX_JSON_DEPTH is still accepted.
    if (const auto* mapping = std::get_if<Json>(&item); mapping && zintra_core::json_depth(*mapping) > zintra_core::MAX_JSON_DEPTH)
      throw RidiziradValueError("Invalid tool: nested deeper than " + std::to_string(zintra_core::MAX_JSON_DEPTH) +
                                " levels. Fix the tool and retry.");
    schema::NativeTool native = std::visit(
        [](const auto& value) -> schema::NativeTool {
          using V = std::decay_t<decltype(value)>;
          // std::visit instantiates this lambda for each alternative of LMTool, so the
          // function-tool case must compile too, although the continue above keeps such items from
          // getting here. The exception marks that rule.
          if constexpr (std::is_same_v<V, schema::NativeTool>) return value;
          else if constexpr (std::is_same_v<V, std::string>) return schema::NativeTool::from_str_or_dict(Json(value));
          else if constexpr (std::is_same_v<V, Json>) return schema::NativeTool::from_str_or_dict(value);
          else throw std::logic_error("function tools are handled above");
        },
        item);
    if (!supported.count(native.type))
      throw RidiziradValueError("Unsupported native tool type: " +
                                pyfmt::repr(std::string(zintra_core::enums::value(native.type))) +
                                ". Remove the native tool or use a model that supports it.");
    native_tools.push_back(std::move(native));
  }
  std::map<std::string, zintra_core::Tool, std::less<>> dict;
  // The last tool of a name wins in the dictionary. Two tools called "search" leave two entries in
  // state_->tools but one in tool_dict, the second.
  for (const auto& tool : function_tools) dict.insert_or_assign(tool.name(), tool);
  state_->tools = std::move(function_tools);
  state_->native_tools = std::move(native_tools);
  state_->tool_dict = std::move(dict);
}

template <class Change>
void BaseLMInvoker::rebuild_all_or_nothing(Change&& change) {
  // Copies of all the state that change() and build_config() may write. When either throws, the
  // copies are moved back and the same exception goes on to the caller. A new State field that
  // takes part in a rebuild has to be saved here and restored in the handler.
  auto tools = state_->tools;
  auto native_tools = state_->native_tools;
  auto tool_dict = state_->tool_dict;
  auto response_schema = state_->response_schema;
  auto builtin_config = state_->builtin_config;
  try {
    change();
    // Stays inside the try: a provider's build_config() may throw after change() has already
    // stored the new tools or schema, and those must then be undone too.
    build_config();
  } catch (...) {
    // A half-applied change would send tools or a schema that no built-in configuration matches.
    state_->tools = std::move(tools);
    state_->native_tools = std::move(native_tools);
    state_->tool_dict = std::move(tool_dict);
    state_->response_schema = std::move(response_schema);
    state_->builtin_config = std::move(builtin_config);
    throw;
  }
}

// Replaces the tools instead of adding to them. An empty vector runs through build_tools without
// an item and so empties both tool lists and the dictionary, which is all that clear_tools relies
// on.
void BaseLMInvoker::set_tools(std::vector<schema::LMTool> tools) {
  rebuild_all_or_nothing([&] { build_tools(tools); });
}

void BaseLMInvoker::clear_tools() { set_tools({}); }

void BaseLMInvoker::set_response_schema(std::optional<schema::ResponseSchema> response_schema) {
  // Runs before the snapshot is taken, so a refused schema leaves the state untouched without any
  // copying. The lambda below may move the parameter because rebuild_all_or_nothing calls it once.
  validate_response_schema(response_schema);
  rebuild_all_or_nothing([&] { state_->response_schema = without_null(std::move(response_schema)); });
}

void BaseLMInvoker::clear_response_schema() { set_response_schema(std::nullopt); }

// ---- Structured output ------------------------------------------------------------------------

Json BaseLMInvoker::handle_json_schema_optional_field(Json schema) {
  // Rewrites the schema so that each top-level property is required and none may be null. A
  // property "age" with anyOf [{type: integer}, {type: null}] and default null becomes {type:
  // integer}; required becomes ["age"] and additional properties are forbidden. Nested object
  // schemas are not descended into, and a schema without properties is returned unchanged. The
  // parameter is a copy, so the caller's schema keeps its form.
  if (!schema.is_object()) return schema;
  auto found = schema.find(Key::PROPERTIES);
  if (found == schema.end()) return schema;
  Json& properties = *found;
  if (!properties.is_object())
    throw zintra_core::TypeError("JSON schema \"properties\" must be a mapping, got " + std::string(properties.type_name()));
  Json required = Json::array();
  for (auto& [name, property] : properties.items()) {
    if (!property.is_object())
      throw zintra_core::TypeError("JSON schema property " + pyfmt::repr(name) + " must be a mapping, got " +
                                   std::string(property.type_name()));
    auto any_of = property.find(Key::ANY_OF);
    if (any_of != property.end()) {
      if (!any_of->is_array())
        throw zintra_core::TypeError("JSON schema \"anyOf\" of " + pyfmt::repr(name) + " must be a list");
      Json kept = Json::array();
      for (const Json& member : *any_of) {
        if (!member.is_object())
          throw zintra_core::TypeError("JSON schema \"anyOf\" members of " + pyfmt::repr(name) + " must be mappings");
        auto type = member.find(Key::TYPE);
        // Only a type written as a plain string is compared. A member whose type is a list, such
        // as ["string", "null"], is kept whole, null included.
        if (type != member.end() && type->is_string() && type->get_ref<const std::string&>() == InputType::NULL_)
          continue;
        kept.push_back(member);
      }
      // A single remaining alternative needs no anyOf, so its keys move up into the property, and
      // a key present in both takes the member's value. With [string, integer, null] two members
      // remain, and anyOf stays with just those two.
      if (kept.size() == 1) {
        // The erase invalidates any_of, so the loop after it reads from kept, whose members are
        // copies.
        property.erase(Key::ANY_OF);
        for (auto& [key, value] : kept.front().items()) property[key] = value;
      } else {
        *any_of = std::move(kept);
      }
    }
    // Done for each property, with or without anyOf: once a property is required, its value has to
    // be supplied and a default has no role left.
    property.erase(Key::DEFAULT);
    required.push_back(name);
  }
  // Overwrites a required list the schema already had; the new one names every top-level property.
  schema[Key::REQUIRED] = std::move(required);
  schema[Key::ADDITIONAL_PROPERTIES] = false;
  return schema;
}

zintra_core::Tool BaseLMInvoker::create_response_schema_tool(const schema::ResponseSchema& response_schema) {
  // A model class is asked for its JSON schema, while a plain schema is copied. A title "Weather"
  // then gives a tool whose name and description are both "Weather"; without a usable title both
  // are "response_schema".
  Json input_schema = std::holds_alternative<schema::ModelClass>(response_schema)
                          ? std::get<schema::ModelClass>(response_schema).model_json_schema()
                          : std::get<Json>(response_schema);
  std::string name = "response_schema";
  if (input_schema.is_object()) {
    auto title = input_schema.find(Key::TITLE);
    // Providers refuse a tool without a name, so an untitled schema gets a fixed one.
    if (title != input_schema.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
      name = title->get<std::string>();
  }
  // Copied before the next line moves name away.
  std::string description = name;
  return zintra_core::Tool(std::move(name), std::move(description), std::move(input_schema));
}

schema::StructuredOutput BaseLMInvoker::extract_structured_output(Json structured_output) const {
  if (!structured_output.is_object())
    throw RidiziradTypeError("Expected structured_output to be a dictionary, got " +
                             python_type_repr(structured_output) +
                             ". Return a dictionary as the structured output and retry.");
  if (state_->response_schema) {
    // Only a model class checks the answer and turns it into an instance. With a plain JSON
    // schema, or with none, the mapping is returned without being compared to any schema.
    if (const auto* model = std::get_if<schema::ModelClass>(&*state_->response_schema))
      return model->model_validate(structured_output);
  }
  return structured_output;
}

schema::StructuredOutput BaseLMInvoker::parse_structured_output(Json structured_output) const {
  try {
    return extract_structured_output(std::move(structured_output));
  } catch (const exceptions::BaseRidiziradError&) {
    // This handler has to come before the catch-all, which would otherwise wrap the library's own
    // error a second time and then look for a model class that may not be there.
    throw;  // the library's own (a value that is no mapping): its text says what is wrong
  } catch (...) {
    // The model class refused the answer. Still the unexpected-failure class, as the error
    // translation would make it, but with the reason in its text: the default message's "try
    // again" cannot help an answer that does not fit the schema, and the reason would otherwise
    // be only in the debug information.
    auto cause = std::current_exception();
    // A cancellation has to leave as itself. Wrapped in an InvokerRuntimeError it would look like
    // a failed answer, and the task would not end as cancelled.
    zintra_core::exceptions::rethrow_if_cancelled(cause);
    // Relies on the failure having come from model_validate, which runs only when the schema is a
    // ModelClass. A new step in extract_structured_output that throws a foreign exception for
    // plain JSON schemas would make this std::get throw instead.
    const auto& model = std::get<schema::ModelClass>(*state_->response_schema);
    std::string reason = "no reason given";
    try {
      // Rethrown only to get at its text. An exception that is not a std::exception, or one with
      // an empty text, leaves the reason at "no reason given".
      std::rethrow_exception(cause);
    } catch (const std::exception& e) {
      if (*e.what() != '\0') reason = e.what();
    } catch (...) {
    }
    zintra_core::text::cut_error_text(reason);
    exceptions::InvokerRuntimeError failure(exceptions::InvokerErrorArgs{
        .message = "The structured output does not fit the response schema '" + model.name() + "': " + reason +
                   ". Adjust the response schema or the prompt; the same request is likely to fail again.",
        .class_name = class_name(),
        .error = cause});
    failure.set_cause(cause);
    throw failure;
  }
}

bool BaseLMInvoker::has_native_tool(schema::NativeToolType tool_type) const noexcept {
  for (const auto& tool : state_->native_tools)
    if (tool.type == tool_type) return true;
  return false;
}

void BaseLMInvoker::record_token_usage(schema::LMOutput& output,
                                       const std::function<schema::TokenUsage()>& build) const {
  using observability::SpanAttribute;
  // The keyed writes in the handler below need a JSON object; an array or a string in its place
  // would make them throw.
  if (!output.metadata.is_object()) output.metadata = Json::object();
  // Once usage is marked invalid, later calls for the same output do nothing: the first reason
  // stays and no later count brings the usage back.
  if (auto status = output.metadata.find(SpanAttribute::USAGE_STATUS);
      status != output.metadata.end() && *status == OutputType::INVALID)
    return;
  try {
    // Runs inside the try, so the caller has to do its count arithmetic within build and not
    // before the call. Only ValueError is turned into a note in the metadata; other exceptions go
    // on to the caller.
    output.token_usage = build();
  } catch (const zintra_core::ValueError& error) {
    // Bookkeeping that does not add up never costs the caller a valid answer: no usage, and why.
    const std::string reason = error.what();
    // An earlier call may already have stored a usage for this output, so it is removed and cannot
    // stand next to the invalid mark.
    output.token_usage.reset();
    output.metadata[SpanAttribute::USAGE_STATUS] = OutputType::INVALID;
    output.metadata[SpanAttribute::USAGE_INVALID_REASON] = reason;
    logger().warning("Invalid token usage from " + pyfmt::repr(model_id_.to_redacted_string()) + ": " +
                     reason + "; returning the response without usage analytics.");
  }
}

// Assigns a fresh Kwargs and adds nothing to the old one, so a rebuild after set_tools keeps no
// entry that belonged to the previous tools.
void BaseLMInvoker::build_config() { state_->builtin_config = Kwargs(); }

const LMInvokerClassInfo& BaseLMInvoker::base_class_info() {
  // A function-local static is built on first use, also when several threads arrive together, and
  // the returned reference stays valid for later callers.
  static const LMInvokerClassInfo info;
  return info;
}

const Kwargs& BaseLMInvoker::no_kwargs() {
  static const Kwargs empty;
  return empty;
}

// ---- Identity ---------------------------------------------------------------------------------

zintra_core::concurrency::ContextVar<std::string>::Scope BaseLMInvoker::current_invoker_scope() const {
  return zintra_core::concurrency::current_invoker_name().scoped(class_name());
}

// The unredacted text. The log and error messages in this code use to_redacted_string() instead,
// and new ones should do the same.
std::string BaseLMInvoker::model_id() const { return model_id_.to_string(); }

std::string BaseLMInvoker::model_provider() const { return utils::provider_text(model_id_); }

// A model id without a name gives an empty string, so callers cannot tell a missing name from an
// empty one here.
std::string BaseLMInvoker::model_name() const { return model_id_.name.value_or(""); }

const zintra_core::Logger& BaseLMInvoker::logger() const {
  // A const method can fill in the logger because constness does not reach through the pointer to
  // State. The class name is passed as a callable and not as a finished string.
  return utils::lazy_logger(state_->logger_once, state_->logger, [this] { return class_name(); });
}

// ---- Model-call hooks -------------------------------------------------------------------------

Task<schema::LMOutput> BaseLMInvoker::do_invoke(Json, const Kwargs&, output_transformer::OutputTransformerChain*,
                                                bool) {
  // Not a coroutine, so it throws at the call itself and no Task is ever returned. The two hooks
  // below are coroutines, and their exception travels in the Task; a caller has to guard the call
  // as well as the await.
  throw RidiziradNotImplementedError();
}

Task<std::int64_t> BaseLMInvoker::do_count_input_tokens(Json, const Kwargs&) {
  // The co_await is also what makes this function a coroutine: with the throw alone it would be an
  // ordinary function that fails before returning a Task. do_get_context_window does the same.
  co_await zintra_core::concurrency::sleep(0.0);
  throw RidiziradNotImplementedError("The model " + pyfmt::repr(model_id_.to_redacted_string()) +
                                     " does not support counting input tokens. Use a model that supports it.");
}

Task<schema::ContextWindow> BaseLMInvoker::do_get_context_window() {
  co_await zintra_core::concurrency::sleep(0.0);
  throw RidiziradNotImplementedError("The model " + pyfmt::repr(model_id_.to_redacted_string()) +
                                     " does not support getting the context window. Use a model that supports it.");
}

Task<void> BaseLMInvoker::release_resources() {
  // An invoker without a persistent client has nothing to release, and the task then simply
  // completes.
  if (auto* client = persistent_client()) co_await client->release_resources();
}

// ---- Message hooks ----------------------------------------------------------------------------

std::pair<std::vector<Message>, Kwargs> BaseLMInvoker::handle_system_message(std::vector<Message> messages) const {
  // By default the system message stays in the list and adds no request arguments. An override can
  // take it out and return it as arguments in the second part.
  return {std::move(messages), Kwargs()};
}

Task<std::vector<Message>> BaseLMInvoker::prepare_messages(std::vector<Message> messages) { co_return messages; }

Json BaseLMInvoker::format_messages(const std::vector<Message>&) const { throw RidiziradNotImplementedError(); }

std::optional<std::string> BaseLMInvoker::get_system_message(const schema::LMInput& messages) {
  if (const auto* list = std::get_if<std::vector<Message>>(&messages)) return get_system_message(*list);
  return std::nullopt;
}

std::optional<std::string> BaseLMInvoker::get_system_message(const std::vector<Message>& messages) {
  // Only the first content of the first message is looked at, so a system message further down is
  // not found. An empty system text still counts as found: the result is then an empty string and
  // not nullopt.
  if (messages.empty()) return std::nullopt;
  const Message& first = messages.front();
  if (first.role != MessageRole::SYSTEM || first.contents.empty()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&first.contents.front())) return *text;
  return std::nullopt;
}

std::pair<std::vector<Message>, std::optional<std::string>> BaseLMInvoker::separate_system_message(
    std::vector<Message> messages) const {
  // The text is a copy, so the message it came from can be erased below. [system "S", user "U"]
  // gives [user "U"] and "S", while [system "S"] alone gives [user "S"] and nullopt.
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
  // A model class is accepted without a look at its schema. A JSON null also passes, because
  // without_null later stores it as no schema; anything else has to be an object.
  if (!response_schema || std::holds_alternative<schema::ModelClass>(*response_schema)) return;
  const Json& schema = std::get<Json>(*response_schema);
  if (schema.is_null()) return;
  if (!schema.is_object()) throw RidiziradValueError(INVALID_SCHEMA_KIND_MESSAGE);
  // The schema is copied and written with the requests, each a recursion as deep as the schema.
  if (zintra_core::json_depth(schema) > zintra_core::MAX_JSON_DEPTH)
    throw RidiziradValueError("Invalid response schema: nested deeper than " + std::to_string(zintra_core::MAX_JSON_DEPTH) +
                              " levels. Fix the response schema and retry.");
  try {
    // Only SchemaError is translated into the library's value error, with the original kept as its
    // cause. Any other exception from the check passes through unchanged.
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
  // The message is printed without the redaction of contents_text: with no contents there is no
  // attachment whose URL would need it.
  if (message.contents.empty())
    throw RidiziradValueError("Message contents cannot be empty. Invalid message: " + message.str() +
                              ". Add content to the message and retry.");
  // The size is tested before front() is read. Two text parts are refused as well, even though
  // each of them is a string, and an empty string passes.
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
  // Whether assistants may carry attachments depends on the model class, so attachment roles are
  // put together here. The other kinds take their role from the first matching entry in
  // CONTENT_ROLES; a kind without an entry leaves the set empty and is refused in every role.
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
  // The dereference holds because content_kind reports ATTACHMENT only for a non-null pointer. It
  // runs after the role check, so a wrong role is reported before an unsupported type.
  if (*kind == ContentKind::ATTACHMENT) validate_attachment(*std::get<std::shared_ptr<Attachment>>(content));
}

void BaseLMInvoker::validate_content_role(MessageRole role, ContentKind, RoleSet allowed_roles) const {
  if (!allowed_roles.contains(role))
    throw RidiziradValueError("This content type is not supported in " +
                              pyfmt::repr(std::string(zintra_core::enums::value(role))) +
                              " messages. Move the content to a message with a supported role.");
}

void BaseLMInvoker::validate_attachment(const Attachment& content) const {
  // Tested first, since an uploaded file is bound to the provider that holds it. When the provider
  // matches, its MIME type is not compared with the supported types at all.
  if (const auto* uploaded = dynamic_cast<const schema::UploadedAttachment*>(&content)) {
    if (uploaded->provider != model_provider())
      throw RidiziradValueError("Uploaded attachment with provider type " + pyfmt::repr(uploaded->provider) +
                                " is not supported by this model. Upload the attachment with the same provider as "
                                "the model and retry.");
    return;
  }
  const std::string type = attachment_type_of(content.mime_type);
  // A name that is no AttachmentType gives an empty result and not an exception, so unknown types
  // end in the same error as known but unsupported ones, with the list of supported types in the
  // text.
  const auto parsed = zintra_core::enums::try_from_value<AttachmentType>(type);
  const LMInvokerClassInfo& info = class_info();
  // URL attachments are checked against a set of their own, so a model class can accept a type as
  // data and still refuse it as a URL, or the other way round.
  if (dynamic_cast<const schema::URLAttachment*>(&content)) {
    if (!parsed || !info.supported_url_attachments.count(*parsed))
      throw RidiziradValueError("Unsupported URL attachment type: " + type +
                                ". Supported types: " + utils::joined_attachment_types(info.supported_url_attachments) +
                                ". Use a supported URL attachment type and retry.");
    return;
  }
  if (!parsed || !info.supported_attachments.count(*parsed))
    throw RidiziradValueError("Unsupported attachment type: " + type + ". Supported types: " +
                              utils::joined_attachment_types(info.supported_attachments) +
                              ". Use a supported attachment type and retry.");
}

// ---- Content parsing --------------------------------------------------------------------------

Json BaseLMInvoker::parse_content(const MessageContent& content, const Kwargs& kwargs) const {
  // Uses the same variant positions as content_kind. The default case covers text at position 0,
  // and only the text parser receives kwargs.
  switch (content.index()) {
    case 1: {
      const auto& attachment = std::get<1>(content);
      // Checked again here, so that a content which never went through validate_messages is still
      // refused before the pointer is dereferenced.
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

// This and the five parsers after it refuse their kind of content. A provider class overrides the
// ones it can send; a kind it leaves out fails with a clear text when parse_content reaches it.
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
  // Made through the make_ method, which gives the namespace this invoker to work on. The invoker
  // owns the result, so the returned reference must not be used after the invoker is gone.
  return batch_.get([this] { return make_batch_operations(); });
}

operations::data_store_operations::DataStoreOperations& BaseLMInvoker::data_store() {
  return data_store_.get([this] { return make_data_store_operations(); });
}

operations::file_operations::FileOperations& BaseLMInvoker::file() {
  return file_.get([this] { return make_file_operations(); });
}

operations::prompt_operations::PromptOperations& BaseLMInvoker::prompt() {
  // Built directly, without a make_ method as the other four namespaces have, so a provider class
  // has no such method to override for prompts.
  return prompt_.get([this] { return std::make_unique<operations::prompt_operations::PromptOperations>(*this); });
}

operations::skill_operations::SkillOperations& BaseLMInvoker::skill() {
  return skill_.get([this] { return make_skill_operations(); });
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

std::unique_ptr<operations::skill_operations::SkillOperations> BaseLMInvoker::make_skill_operations() {
  return std::make_unique<operations::skill_operations::SkillOperations>(*this);
}

}  // namespace zintra_ridizirad::lm_invoker

// Explicit instantiations emit the member definitions here, where the element types are complete.
// They stand outside the namespace above because a template can only be instantiated explicitly
// from a namespace that encloses it. A further option of such a type needs its own line, or its
// members may be missing at link time.
template struct zintra_core::OutOfLineVector<zintra_ridizirad::schema::LMTool>;
template struct zintra_core::OutOfLineVector<zintra_ridizirad::input_transformer::InputTransformer>;
template struct zintra_core::OutOfLineVector<zintra_ridizirad::output_transformer::OutputTransformer>;
template struct zintra_core::OutOfLineOptional<zintra_core::RetryConfig>;
template struct zintra_core::OutOfLineOptional<zintra_ridizirad::schema::ResponseSchema>;
