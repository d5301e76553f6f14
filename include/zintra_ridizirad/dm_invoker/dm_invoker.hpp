#pragma once
// BaseDMInvoker: the base of every decision-model invoker.
//
// A decision model is asked typed, named questions about a state and answers each in one request.
// The road of a request (question check, configuration merge, attachment checks, the "decisions"
// span, the retried provider call, the duration) is fixed here; a provider fills in protected
// virtual hooks:
//
//   class MyDMInvoker final : public PersistentClientDMInvoker {
//    public:
//     struct Options {
//       std::string model_name;
//       std::optional<zintra_core::SecretStr> api_key;
//       DMInvokerOptions common;  // the options every DM invoker takes
//     };
//     static std::shared_ptr<MyDMInvoker> create(Options options);   // key checks, then make<>
//     static std::shared_ptr<MyDMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
//     MyDMInvoker(Passkey key, Options options);  // only stores; make() then runs the steps
//
//     static const DMInvokerClassInfo& info();  // a copy of the parent's record, changed
//     const DMInvokerClassInfo& class_info() const override { return info(); }
//
//    protected:
//     zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) override;
//     schema::DMAnswers process_answers(const zintra_core::Json& response) const override;
//   };
//
// Construction has two phases, as for the LM invokers: constructors only store their arguments;
// make<T>() then runs the base steps with full virtual dispatch (so the logger and the error
// translator name the concrete class), build_config(), then initialize_provider(). Steps a
// provider runs before the base ones (a missing key, an optional package) belong in its static
// create()/from_kwargs(), before make(). Provider responses cross the hooks as JSON.
// docs/SUBSYSTEMS.md ("DM invoker framework") has the design.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/dm_input.hpp"
#include "zintra_ridizirad/schema/dm_output.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/utils/invoker_kit.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::client_management {
class PersistentClientMixin;
}
namespace zintra_ridizirad::exceptions::error_extractor {
class BaseErrorExtractor;
}
namespace zintra_ridizirad::observability {
class Span;
class SpanScope;
}  // namespace zintra_ridizirad::observability
namespace zintra_ridizirad::schema {
class Attachment;
}

namespace zintra_ridizirad::dm_invoker {

// Keys of an output's metadata that the "decisions" span records: the upstream provider that
// answered (text) and whether the caller's own provider key was used (bool).
struct Key {
  static constexpr const char* IS_BYOK = "is_byok";
  static constexpr const char* PROVIDER = "provider";
};

// What an invoker class declares about itself; a subclass starts from a copy of its parent's
// record and changes what differs, so the most derived declaration is the one read.
struct DMInvokerClassInfo {
  // Names the logger, the error translator and the class in error texts.
  std::string class_name = "BaseDMInvoker";
  // Attachment kinds accepted inline and as URL attachments, in the state and in question
  // instructions and criteria. An empty set accepts none; uploaded attachments are never accepted.
  std::set<schema::AttachmentType> supported_state_attachments;
  std::set<schema::AttachmentType> supported_state_url_attachments;
  std::set<schema::AttachmentType> supported_question_attachments;
  std::set<schema::AttachmentType> supported_question_url_attachments;
  // The class's default hyperparameters (a mapping), copied into an invoker built without any.
  zintra_core::Json default_config = zintra_core::json_object();
};

// The options every DM invoker takes, in the order of the keyword form. A provider's Options hold
// these as their `common` member after the provider's own fields.
struct DMInvokerOptions {
  // The default hyperparameters of every call (a mapping, copied); unset: the class's default.
  std::optional<zintra_core::Json> default_hyperparameters;
  // A record (copied), its mapping form (validated at construction), or none: no retry and the
  // default invoker timeout.
  std::variant<std::monostate, zintra_core::RetryConfig, zintra_core::Json> retry_config;
  // A configuration, its mapping form (validated at construction; an empty mapping gives the
  // default configuration but still counts as given), or none.
  std::variant<std::monostate, schema::ClientConfigPtr, zintra_core::Json> client_config;

  // The keyword form: the three keywords by name, as JSON values or handles of the options' C++
  // types (a JSON null is none). Other keywords are left to the provider's own check; a value of
  // another type is a TypeError naming `class_name`.
  static DMInvokerOptions from_kwargs(const zintra_core::Kwargs& kwargs, std::string_view class_name);
  static constexpr std::array<std::string_view, 3> KEYWORDS = {"default_hyperparameters", "retry_config",
                                                               "client_config"};
};

// The keyword reader of a provider's from_kwargs: its own keywords, then the common ones above
// (the construction kit, utils/invoker_kit.hpp).
using DMInitKeywords = utils::InitKeywords<DMInvokerOptions>;

class BaseDMInvoker {
 protected:
  // Only make() can produce one, so an invoker exists only fully initialised.
  class Passkey {
    friend class BaseDMInvoker;
    Passkey() = default;
  };

 public:
  virtual ~BaseDMInvoker();
  BaseDMInvoker(const BaseDMInvoker&) = delete;
  BaseDMInvoker& operator=(const BaseDMInvoker&) = delete;

  // ---- Class declarations and identity ----
  virtual const DMInvokerClassInfo& class_info() const = 0;
  // The root record: a provider's info() starts from a copy of its parent's.
  static const DMInvokerClassInfo& base_class_info();
  const std::string& class_name() const { return class_info().class_name; }

  // The full text form of the model id (provider/path:name).
  std::string model_id() const;
  // The provider's value ("openai"); a class that answers for another provider says so here.
  virtual std::string model_provider() const;
  // The model name; "" when the model id has none.
  std::string model_name() const;
  const schema::ModelId& parsed_model_id() const noexcept { return model_id_; }

  // The invoker's logger, named after its class; made by the construction's beta notice.
  const zintra_core::Logger& logger() const;

  // ---- Configuration (fixed at construction) ----
  // The caller's default hyperparameters, or a copy of the class's.
  const zintra_core::Json& default_config() const noexcept { return default_config_; }
  // A copy of the caller's (or the default) record whose translators end with this invoker's.
  const zintra_core::RetryConfig& retry_config() const noexcept { return retry_config_; }
  // The validated client configuration (the default one when none was given).
  const schema::ClientConfigPtr& client_config() const noexcept { return client_config_; }
  // The provider's fixed request options, built by build_config().
  const zintra_core::Json& builtin_config() const noexcept { return builtin_config_; }
  // The provider's error extractor (the translator in the retry configuration holds its own).
  const exceptions::error_extractor::BaseErrorExtractor& error_extractor() const noexcept { return *error_extractor_; }

  // ---- Operations ----
  // Asks every question about the state in one provider request (one per attempt of the retry)
  // and returns the answers by question name. Before anything is logged or traced: an empty set
  // of questions is refused (RidiziradValueError), trace attributes that are not scalars are
  // dropped with a warning, the request record is built (hyperparameters, when given, replace
  // the default configuration for this call and are laid over the built-in configuration) and
  // every attachment in it is checked against the class's capability sets. Then "Invoking" is
  // logged, one "decisions" client span is opened and do_invoke() runs under the retry
  // configuration with the one request record. A failure is recorded on the span ("error.type",
  // "CancelledError" for a cancellation) and rethrown unchanged. The duration (steady clock,
  // covering every attempt) is filled in unless the provider set it.
  zintra_core::Task<schema::DMOutput> invoke(schema::DMContent state, schema::DMQuestions questions,
                                             std::optional<zintra_core::Json> hyperparameters = std::nullopt,
                                             std::optional<zintra_core::Json> trace_attributes = std::nullopt);

  // Releases the persistent client when the invoker keeps one; nothing otherwise.
  virtual zintra_core::Task<void> release_resources();

  // Builds an invoker of type T (whose public constructor takes a Passkey first) and runs its
  // construction steps; a step that throws destroys it.
  template <class T, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    auto invoker = std::make_shared<T>(Passkey{}, std::forward<Args>(args)...);
    static_cast<BaseDMInvoker&>(*invoker).initialize();
    return invoker;
  }

 protected:
  // Stores the arguments; nothing runs until make() calls initialize().
  BaseDMInvoker(Passkey key, schema::ModelId model_id, DMInvokerOptions options);

  // ---- Construction ----
  // The record given (copied), a mapping validated into one, or none: the default invoker
  // timeout and no retry.
  static zintra_core::RetryConfig build_retry_config(
      const std::variant<std::monostate, zintra_core::RetryConfig, zintra_core::Json>& retry_config);
  // Sets builtin_config(); the base sets an empty mapping. Runs last among the base steps.
  virtual void build_config();
  void set_builtin_config(zintra_core::Json config) { builtin_config_ = std::move(config); }
  // The provider's own steps after the base ones (client registration, ...).
  virtual void initialize_provider() {}
  // The persistent-client part of the invoker, when it keeps one (null otherwise).
  virtual client_management::PersistentClientMixin* persistent_client() noexcept { return nullptr; }

  // ---- The request record ----
  // The call's options are `hyperparameters` when given (a JSON null counts as none), else the
  // default configuration; never both. Keys they share with the built-in configuration are
  // logged in a warning on every such call; the record's hyperparameters are the built-in
  // configuration overlaid by the call's options. The record's own validation runs, then
  // validate_content() on its state and on each question's instructions and criteria.
  schema::DMInput prepare_dm_input(schema::DMContent state, schema::DMQuestions questions,
                                   const std::optional<zintra_core::Json>& hyperparameters,
                                   const utils::TraceAttributes& trace_attributes) const;
  // Walks a value to any depth (mapping values, sequence items; never keys or characters of a
  // text) and checks every attachment with validate_attachment(); the first failure raises.
  void validate_content(const schema::DMValue& content, bool is_question = false) const;
  // RidiziradValueError for an uploaded attachment, a MIME type without "/" (the unpacking's
  // ValueError as cause), a URL attachment of a kind outside the place's URL set, and an inline
  // attachment while the place's inline set is empty or of a kind outside it. The kind is
  // "document" for the application and text families, else the family itself.
  void validate_attachment(const schema::Attachment& content, bool is_question) const;

  // ---- Tracing ----
  // The OpenTelemetry provider name: the provider's entry in the mapping, else its value.
  virtual std::string get_otel_provider_name() const;
  // The "decisions" client span ("decisions <model name>" when the name is not empty) with the
  // trace attributes, the operation and provider names and the request model, made current.
  observability::SpanScope build_invoke_span(const utils::TraceAttributes& trace_attributes) const;
  // The answering provider (a text under Key::PROVIDER), the key flag (a bool under
  // Key::IS_BYOK) and the token counts of the output.
  void set_response_span_attributes(observability::Span& span, const schema::DMOutput& output) const;

  // ---- Provider hooks ----
  // One provider request for the record; runs under the retry, so one invoke may enter it several
  // times with the same record (a copy for an attempt that may be followed by another). The base
  // definition raises RidiziradNotImplementedError.
  virtual zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) = 0;
  // The provider's form of the state; the base gives the state's JSON form.
  virtual zintra_core::Json format_state(const schema::DMContent& state) const;
  // A mapping from each question name, in order, to format_question() of that question.
  virtual zintra_core::Json format_questions(const schema::DMQuestions& questions) const;
  // The provider's form of one question; the base gives the question's JSON form.
  virtual zintra_core::Json format_question(const std::string& name, const schema::DMQuestion& question) const;
  // The output of a provider response: process_answers(), process_usage(), process_metadata() in
  // that order; any failure among them or in the record's validation becomes InvokerRuntimeError
  // "The decision model returned output that could not be parsed. Retry the request." with the
  // failure as its wrapped error and cause. The duration is left unset.
  schema::DMOutput process_output(const zintra_core::Json& response) const;
  // The answers of a response by question name. The base definition raises
  // RidiziradNotImplementedError.
  virtual schema::DMAnswers process_answers(const zintra_core::Json& response) const = 0;
  // The token usage of a response; the base gives none.
  virtual std::optional<schema::TokenUsage> process_usage(const zintra_core::Json& response) const;
  // Non-sensitive response metadata; the base gives an empty mapping.
  virtual zintra_core::Json process_metadata(const zintra_core::Json& response) const;

  // Makes this invoker the task's current invoker while the scope lives, so that invoker errors
  // built below it without a class name name this class.
  [[nodiscard]] zintra_core::concurrency::ContextVar<std::string>::Scope current_invoker_scope() const {
    return zintra_core::concurrency::current_invoker_name().scoped(class_name());
  }

 private:
  // The base construction steps, build_config(), then initialize_provider(). Runs once.
  void initialize();

  schema::ModelId model_id_;
  // The options given at construction; initialize() consumes them.
  DMInvokerOptions options_;

  zintra_core::Json default_config_ = zintra_core::json_object();
  zintra_core::RetryConfig retry_config_;
  schema::ClientConfigPtr client_config_;
  std::shared_ptr<const exceptions::error_extractor::BaseErrorExtractor> error_extractor_;
  zintra_core::Json builtin_config_ = zintra_core::json_object();

  mutable std::once_flag logger_once_;
  mutable std::optional<zintra_core::Logger> logger_;
};

}  // namespace zintra_ridizirad::dm_invoker
