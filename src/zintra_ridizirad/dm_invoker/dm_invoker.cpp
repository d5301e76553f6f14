// BaseDMInvoker: construction, the request record and its attachment checks, the output of a
// provider response. The invocation road is in invoke.cpp.
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"

#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/error_extractor_registry.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/otel.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "../utils/invoker_base.hpp"

namespace zintra_ridizirad::dm_invoker {

namespace pyfmt = zintra_core::pyfmt;
using exceptions::RidiziradNotImplementedError;
using exceptions::RidiziradValueError;
using schema::AttachmentType;
using schema::DMValue;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

constexpr const char* BETA_NOTICE =
    "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the future.\n"
    "Please exercise caution when using it in production environments.";
constexpr const char* UNPARSABLE_OUTPUT_MESSAGE =
    "The decision model returned output that could not be parsed. Retry the request.";

// The values of a set of kinds in the enum's order, or "None".
bool contains_kind(const std::set<AttachmentType>& types, std::string_view kind) {
  // Compares text because the kind comes from a MIME type and need not match an enum value; an
  // unknown kind just gives false.
  for (auto type : types)
    if (zintra_core::enums::value(type) == kind) return true;
  return false;
}

// Reads an option that may arrive as a typed handle or as JSON. The handle wins; a missing or null
// value gives monostate, so the caller's default applies; a JSON object is passed on unparsed for
// initialize() to convert; anything else raises the wrong-type error.
template <class T, class Read>
std::variant<std::monostate, T, Json> read_record_option(const Kwargs& kwargs, std::string_view key,
                                                         std::string_view class_name, Read read_handle) {
  if (auto handle = read_handle(kwargs, key)) return std::move(*handle);
  auto value = kwargs.find(key);
  if (!value || value->is_null()) return std::monostate{};
  if (!value->is_object()) utils::raise_wrong_option_type(class_name, key);
  return *value;
}

}  // namespace

// ---- Options -----------------------------------------------------------------------------------

DMInvokerOptions DMInvokerOptions::from_kwargs(const Kwargs& kwargs, std::string_view class_name) {
  DMInvokerOptions options;
  // A null counts as not given, while an empty object counts as given and later replaces the class
  // defaults.
  if (auto value = kwargs.find("default_hyperparameters"); value && !value->is_null()) {
    if (!value->is_object()) utils::raise_wrong_option_type(class_name, "default_hyperparameters");
    options.default_hyperparameters = *value;
  }
  options.retry_config = read_record_option<zintra_core::RetryConfig>(
      kwargs, "retry_config", class_name, [](const Kwargs& k, std::string_view key) -> std::optional<zintra_core::RetryConfig> {
        if (const auto* record = k.handle<zintra_core::RetryConfig>(key)) return *record;
        return std::nullopt;
      });
  options.client_config = read_record_option<schema::ClientConfigPtr>(
      kwargs, "client_config", class_name, [](const Kwargs& k, std::string_view key) -> std::optional<schema::ClientConfigPtr> {
        // A handle that holds an empty pointer is not accepted here, so the lookup goes on to the
        // JSON reading.
        if (const auto* config = k.handle<schema::ClientConfigPtr>(key); config && *config) return *config;
        return std::nullopt;
      });
  return options;
}

// ---- Construction ------------------------------------------------------------------------------

BaseDMInvoker::BaseDMInvoker(Passkey, schema::ModelId model_id, DMInvokerOptions options)
    : model_id_(std::move(model_id)), options_(std::move(options)) {}

BaseDMInvoker::~BaseDMInvoker() = default;

// Fallback description, default-constructed once; the returned reference stays valid between
// calls.
const DMInvokerClassInfo& BaseDMInvoker::base_class_info() {
  static const DMInvokerClassInfo info;
  return info;
}

// Second stage of construction. It is separate from the constructor because a virtual call made
// there would stop at the base class and miss a provider's overrides. It must run before the
// invoker is used, since it fills the default config, retry config, client config and error
// extractor that the other methods rely on.
void BaseDMInvoker::initialize() {
  // Takes the options out and leaves a fresh default record, as the pieces are moved from below. A
  // second call would therefore find no options and fall back to the defaults.
  DMInvokerOptions options = std::move(options_);
  options_ = DMInvokerOptions();

  logger().info_once(BETA_NOTICE);
  // Given hyperparameters replace the class defaults as a whole and are not merged with them:
  // defaults {a: 1, b: 2} with {b: 3} given leave only {b: 3}.
  default_config_ = options.default_hyperparameters ? std::move(*options.default_hyperparameters)
                                                    : class_info().default_config;
  retry_config_ = build_retry_config(options.retry_config);

  // Tracks whether the caller passed a config, because client_config_ is filled in either case and
  // could not tell the warning below. An empty mapping counts as given, although it yields the
  // same config as create().
  bool client_config_given = false;
  if (auto* config = std::get_if<schema::ClientConfigPtr>(&options.client_config)) {
    client_config_ = std::move(*config);
    client_config_given = true;
  } else if (auto* mapping = std::get_if<Json>(&options.client_config); mapping && !mapping->is_null()) {
    client_config_given = true;
    client_config_ = mapping->empty() ? schema::ClientConfig::create()
                                      : schema::ClientConfig::from_kwargs(Kwargs::from_json(*mapping));
  }
  // Covers both no config and an empty pointer in the options, so client_config_ is set from here
  // on.
  if (!client_config_) client_config_ = schema::ClientConfig::create();
  // Only a warning: the config is still kept, and construction goes on.
  if (client_config_given && !persistent_client())
    logger().warning("client_config lifecycle settings are not applied by " + pyfmt::repr(class_name()) +
                     " because it does not use PersistentClientMixin.");

  // Works on retry_config_, so it has to come after build_retry_config(); assigning retry_config_
  // again later would lose what is added here.
  utils::add_invoker_error_translation(retry_config_, model_id_.provider, class_name());
  error_extractor_ = exceptions::error_extractor::get_error_extractor(model_id_.provider)->instantiate();
  // Runs before initialize_provider() so that the provider's own setup finds builtin_config_
  // already filled.
  build_config();
  initialize_provider();
}

// A ready record is copied as it is and a JSON mapping is parsed; monostate and JSON null both
// lead to the shared default.
zintra_core::RetryConfig BaseDMInvoker::build_retry_config(
    const std::variant<std::monostate, zintra_core::RetryConfig, Json>& retry_config) {
  if (const auto* record = std::get_if<zintra_core::RetryConfig>(&retry_config)) return *record;
  if (const auto* mapping = std::get_if<Json>(&retry_config); mapping && !mapping->is_null())
    return zintra_core::RetryConfig::from_json(*mapping);
  return utils::default_invoker_retry_config();
}

// The base has no builtin keys, so prepare_dm_input() then passes the options through without an
// overlap warning.
void BaseDMInvoker::build_config() { builtin_config_ = Json::object(); }

// ---- Identity ----------------------------------------------------------------------------------

std::string BaseDMInvoker::model_id() const { return model_id_.to_string(); }

std::string BaseDMInvoker::model_provider() const { return utils::provider_text(model_id_); }

// A model id without a name gives an empty string, so callers cannot tell a missing name from an
// empty one.
std::string BaseDMInvoker::model_name() const { return model_id_.name.value_or(""); }

// The class name is passed as a lambda, so it is not worked out here on each log call.
const zintra_core::Logger& BaseDMInvoker::logger() const {
  return utils::lazy_logger(logger_once_, logger_, [this] { return class_name(); });
}

std::string BaseDMInvoker::get_otel_provider_name() const { return schema::otel_provider_name(model_provider()); }

// Without a persistent client there is nothing to release and the task simply finishes.
Task<void> BaseDMInvoker::release_resources() {
  if (auto* mixin = persistent_client()) {
    auto release = mixin->release_resources();
    co_await std::move(release);
  }
}

// ---- The request record ------------------------------------------------------------------------

schema::DMInput BaseDMInvoker::prepare_dm_input(schema::DMContent state, schema::DMQuestions questions,
                                                const std::optional<Json>& hyperparameters,
                                                const utils::TraceAttributes& trace_attributes) const {
  // Null hyperparameters mean the default config, but an empty object is a real choice: it drops
  // the defaults and leaves only the builtin keys.
  const Json& options = hyperparameters && !hyperparameters->is_null() ? *hyperparameters : default_config();
  Json merged;
  // Merging needs two objects. If either side is something else, the options are used alone and
  // the builtin config is left out.
  if (!options.is_object() || !builtin_config_.is_object()) {
    merged = options;
  } else {
    // Collects the builtin keys that the options also set, for one warning that names them all.
    std::string overlap;
    for (const auto& [key, value] : builtin_config_.items())
      if (options.contains(key)) overlap += (overlap.empty() ? "" : ", ") + pyfmt::repr(key);
    if (!overlap.empty())
      logger().warning("The following config keys will overwrite the builtin config: {" + overlap +
                       "}. Please note that this may alter the behavior defined during init time.");
    // Starts from the builtin config and lets the options win: builtin {a: 1, b: 2} with options
    // {b: 3} gives {a: 1, b: 3} and a warning about b.
    merged = builtin_config_;
    // The sum of both sizes is an upper bound, since shared keys are counted twice: 2 + 1 reserves
    // 3 places for 2 keys in that example.
    merged.get_ref<Json::object_t&>().reserve(builtin_config_.size() + options.size());
    for (const auto& [key, value] : options.items()) merged[key] = value;
  }
  Json attributes = Json::object();
  // Visiting the variant stores each attribute under the JSON type of the alternative it holds.
  for (const auto& [key, value] : trace_attributes)
    std::visit([&, &key = key](const auto& v) { attributes[key] = v; }, value);

  schema::DMInput input =
      schema::DMInput::create(std::move(state), std::move(questions), std::move(merged), std::move(attributes));
  // The record's contents are checked, not the caller's arguments.
  validate_content(input.state);
  // The state is checked before the questions, and the first unsupported attachment throws, so no
  // record is returned. The true flag selects the attachment sets for questions instead of those
  // for the state.
  for (const auto& [name, question] : input.questions) {
    validate_content(question.instructions, true);
    if (question.criteria) validate_content(*question.criteria, true);
  }
  return input;
}

void BaseDMInvoker::validate_content(const DMValue& content, bool is_question) const {
  // Depth-first in document order without recursion: a state may nest deeper than the stack.
  std::vector<const DMValue*> pending{&content};
  // The stack holds pointers into content, which must stay unchanged during the walk. Values that
  // are neither attachment, mapping nor sequence need no check and are just popped.
  while (!pending.empty()) {
    const DMValue* value = pending.back();
    pending.pop_back();
    const auto& storage = value->value();
    if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&storage)) {
      // An empty attachment pointer is skipped instead of being dereferenced.
      if (*attachment) validate_attachment(**attachment, is_question);
    } else if (const auto* mapping = std::get_if<DMValue::Mapping>(&storage)) {
      // Children are pushed last to first because the stack pops the newest entry: [x, y, z] is
      // pushed as z, y, x and visited as x, y, z. This decides which bad attachment is reported
      // first.
      for (auto it = mapping->rbegin(); it != mapping->rend(); ++it) pending.push_back(&it->second);
    } else if (const auto* sequence = std::get_if<DMValue::Sequence>(&storage)) {
      for (auto it = sequence->rbegin(); it != sequence->rend(); ++it) pending.push_back(&*it);
    }
  }
}

// Accepts by returning and refuses by throwing. The order matters: uploaded attachments are
// refused whatever their MIME type, then the type is split, then URL attachments are judged by
// their own sets, and only what remains is held against the inline sets.
void BaseDMInvoker::validate_attachment(const schema::Attachment& content, bool is_question) const {
  const DMInvokerClassInfo& info = class_info();
  const std::string location = is_question ? "question content" : "state content";
  const auto& inline_types = is_question ? info.supported_question_attachments : info.supported_state_attachments;
  const auto& url_types = is_question ? info.supported_question_url_attachments : info.supported_state_url_attachments;

  if (dynamic_cast<const schema::UploadedAttachment*>(&content))
    throw RidiziradValueError("The " + pyfmt::repr(class_name()) + " does not support uploaded attachments in " +
                              location + ". Remove the uploaded attachments or use an invoker that supports them.");
  // Only the part before the first slash decides the kind: in "image/png" the slash is at index 5,
  // which gives "image".
  const std::size_t slash = content.mime_type.find('/');
  if (slash == std::string::npos) {
    // Created without being thrown, to serve both as the error field and as the cause of the error
    // below.
    auto failure = std::make_exception_ptr(zintra_core::ValueError("not enough values to unpack (expected 2, got 1)"));
    RidiziradValueError error("Attachment MIME type must have a valid type/subtype: " + pyfmt::repr(content.mime_type) +
                                  ". Provide a valid MIME type such as 'image/png' and retry.",
                              {.error = failure});
    error.set_cause(failure);
    throw error;
  }
  std::string kind = content.mime_type.substr(0, slash);
  // The supported sets hold attachment types, so a MIME prefix that stands for documents is mapped
  // to that type's text before any comparison.
  if (constants::DOCUMENT_MIME_TYPES.count(kind)) kind = zintra_core::enums::value(AttachmentType::DOCUMENT);

  // Settled entirely in this branch, so a class that takes images by URL but none inline still
  // accepts an image URL.
  if (dynamic_cast<const schema::URLAttachment*>(&content)) {
    if (contains_kind(url_types, kind)) return;
    throw RidiziradValueError("Unsupported URL attachment type in " + location + ": " + kind +
                              ". Supported types: " + utils::joined_attachment_types(url_types) +
                              ". Use a supported URL attachment type and retry.");
  }
  // An empty set gets its own message, as a list of supported types would have nothing to offer
  // the caller.
  if (inline_types.empty())
    throw RidiziradValueError("The " + pyfmt::repr(class_name()) + " does not support attachments in " + location +
                              ": " + content.repr() + ". Remove the attachments or use an invoker that supports them.");
  if (contains_kind(inline_types, kind)) return;
  throw RidiziradValueError("Unsupported attachment type in " + location + ": " + kind + ". Supported types: " +
                            utils::joined_attachment_types(inline_types) + ". Use a supported attachment type and retry.");
}

// ---- Provider hooks ----------------------------------------------------------------------------

Task<schema::DMOutput> BaseDMInvoker::do_invoke(schema::DMInput) {
  // The co_return after the throw is never reached, but it makes this function a coroutine, so the
  // throw happens inside the Task's body and not in a plain call.
  throw RidiziradNotImplementedError();
  co_return schema::DMOutput{};
}

Json BaseDMInvoker::format_state(const schema::DMContent& state) const { return state.to_json(); }

Json BaseDMInvoker::format_questions(const schema::DMQuestions& questions) const {
  Json out = Json::object();
  // Room for every question up front: a growing ordered object copies the questions already in it.
  out.get_ref<Json::object_t&>().reserve(questions.size());
  // Each question goes through format_question() with its name, so a provider can change the form
  // of one question and keep this loop.
  for (const auto& [name, question] : questions) out[name] = format_question(name, question);
  return out;
}

Json BaseDMInvoker::format_question(const std::string&, const schema::DMQuestion& question) const {
  return question.to_json();
}

// Turns a provider response into the output record. A failure in any of the three parsing steps
// becomes one InvokerRuntimeError with a fixed message and the original as its cause; that
// includes the not-implemented error of the default process_answers().
schema::DMOutput BaseDMInvoker::process_output(const Json& response) const {
  try {
    schema::DMAnswers answers = process_answers(response);
    std::optional<schema::TokenUsage> usage = process_usage(response);
    Json metadata = process_metadata(response);
    return schema::DMOutput::create(std::move(answers), std::move(usage), std::nullopt, std::move(metadata));
  } catch (...) {
    auto failure = std::current_exception();
    // Cancellation is not a parsing failure, so it is rethrown unchanged; wrapping it would hide
    // from callers that the work was cancelled.
    if (zintra_core::exceptions::is_cancellation(failure)) throw;
    exceptions::InvokerRuntimeError error(
        {.message = UNPARSABLE_OUTPUT_MESSAGE, .class_name = class_name(), .error = failure});
    error.set_cause(failure);
    throw error;
  }
}

// Has no usable default, so a provider that relies on process_output() must override it. Usage and
// metadata may be left alone: they default to no usage and an empty object.
schema::DMAnswers BaseDMInvoker::process_answers(const Json&) const { throw RidiziradNotImplementedError(); }

std::optional<schema::TokenUsage> BaseDMInvoker::process_usage(const Json&) const { return std::nullopt; }

Json BaseDMInvoker::process_metadata(const Json&) const { return Json::object(); }

}  // namespace zintra_ridizirad::dm_invoker
