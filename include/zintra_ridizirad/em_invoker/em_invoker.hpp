#pragma once
// BaseEMInvoker: the base of every embedding-model invoker.
//
// The road of a request (validation, content policy, fusion blueprint, truncation, one retried
// provider call inside an "embeddings" span, fusion) is fixed here; a provider fills in protected
// virtual hooks. A provider class:
//
//   class MyEMInvoker final : public BaseEMInvoker {
//    public:
//     struct Options {
//       std::string model_name;
//       std::optional<zintra_core::SecretStr> api_key;
//       EMInvokerOptions common;  // the options every EM invoker takes
//     };
//     static std::shared_ptr<MyEMInvoker> create(Options options) { return make<MyEMInvoker>(std::move(options)); }
//     static std::shared_ptr<MyEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
//     MyEMInvoker(Passkey key, Options options);  // only stores; make() then runs initialize()
//
//     static const EMInvokerClassInfo& info();  // a copy of the parent's record, changed
//     const EMInvokerClassInfo& class_info() const override { return info(); }
//
//    protected:
//     zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
//                                                      zintra_core::Kwargs hyperparameters) override;
//   };
//
// Construction has two phases so that no half-built invoker escapes and the base steps see the
// provider's overrides: constructors only store their arguments; `make` then calls initialize(),
// which runs the base steps with full virtual dispatch and ends with the provider's
// initialize_provider(). docs/SUBSYSTEMS.md ("EM invoker framework") has the design and the
// provider checklist.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"
#include "zintra_ridizirad/utils/invoker_kit.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::client_management {
class PersistentClientMixin;
}
namespace zintra_ridizirad::exceptions {
class InvokerErrorTranslator;
}
namespace zintra_ridizirad::exceptions::error_extractor {
class BaseErrorExtractor;
}
namespace zintra_ridizirad::observability {
class SpanScope;
}
namespace zintra_ridizirad::schema {
class URLAttachment;
}
namespace zintra_ridizirad::schema::content_policy {
struct ContentPolicy;
}

namespace zintra_ridizirad::em_invoker {

using schema::EMContent;
using schema::EMContentItem;
using schema::Vector;

// ---- Class-level declarations ----------------------------------------------------------------

// What an invoker class declares about itself. Each class returns one record from class_info();
// a subclass starts from a copy of its parent's record and changes what differs.
struct EMInvokerClassInfo {
  // The class's name: its logger, its error translator and its errors' "[Name]" prefix.
  std::string class_name = "BaseEMInvoker";
  // Attachment kinds the provider embeds; empty: attachments are refused.
  std::set<schema::AttachmentType> supported_attachments;
  // Whether the provider embeds a tuple of mixed contents natively as one input; when false,
  // tuples need a vector fuser.
  bool mix_modalities = false;
};

// ---- Options ---------------------------------------------------------------------------------

// The forms a vector fuser option takes: none, a fuser, a type (the enum or its text), or a
// mapping with "type" and the fuser's construction keywords ({"type": "average", "weights": [...]}).
// A type's text may be a literal: `options.common.vector_fuser = "sum"`.
struct VectorFuserArg
    : std::variant<std::monostate, std::shared_ptr<BaseVectorFuser>, schema::VectorFuserType, std::string, zintra_core::Json> {
  using variant::variant;
  VectorFuserArg() = default;
  // A literal would convert to the text and to the JSON alike; it is the text.
  VectorFuserArg(const char* type) : variant(std::string(type)) {}
};

// The options every EM invoker takes, in the order of the keyword form. A provider's Options hold
// these as their `common` member beside the provider's own fields.
struct EMInvokerOptions {
  // Provider request options used when a call passes none; unset: none. Copied: later edits of
  // the caller's mapping never reach the invoker.
  std::optional<zintra_core::Kwargs> default_hyperparameters;
  // Unset: no retry and the default invoker timeout. A record read from a mapping without a
  // timeout has no limit.
  std::optional<zintra_core::RetryConfig> retry_config;
  // Unset: texts are not truncated.
  std::optional<schema::TruncationConfig> truncation_config;
  VectorFuserArg vector_fuser;
  // Null: the default configuration. Kept also by invokers that keep no client (with a warning).
  schema::ClientConfigPtr client_config;
  // Null: no content constraints.
  std::shared_ptr<const schema::content_policy::ContentPolicy> content_policy;

  // The keyword form: the keywords above by their names, as JSON (mappings where the option is a
  // record, a fuser type's text) or handles of the option's C++ type. Keywords outside KEYWORDS
  // are left for the provider's own check. A value of another type is a TypeError naming
  // `class_name`; a mapping that its record refuses raises the record's ValidationError.
  static EMInvokerOptions from_kwargs(const zintra_core::Kwargs& kwargs, std::string_view class_name);
  static constexpr std::array<std::string_view, 6> KEYWORDS = {
      "default_hyperparameters", "retry_config", "truncation_config", "vector_fuser", "client_config", "content_policy"};
};

// The keyword reader of a provider's from_kwargs: its own keywords, then the common ones above
// (the construction kit, utils/invoker_kit.hpp).
using EMInitKeywords = utils::InitKeywords<EMInvokerOptions>;

// ---- Requests --------------------------------------------------------------------------------

// What the provider call receives: one entry per item it embeds, in order. format_content() puts
// either the content itself (the base) or the provider's JSON form of it in each entry.
using EMBatch = std::vector<std::variant<EMContent, zintra_core::Json>>;

// Where each caller item went in the flattened batch: a position, or the positions of a tuple's
// members (consecutive, in member order; an empty tuple takes none). Empty without a fuser.
using FusionBlueprint = std::vector<std::variant<std::size_t, std::vector<std::size_t>>>;

// The options of one invocation; every field may be left at its default.
struct EMInvokeOptions {
  // The call's hyperparameters. Unset: a copy of the invoker's default hyperparameters; a given
  // mapping (an empty one too) replaces them whole.
  std::optional<zintra_core::Kwargs> hyperparameters;
  // Extra span attributes: a mapping of scalars (other values are dropped with a warning), or
  // null.
  zintra_core::Json trace_attributes = nullptr;
};

// ---- The base class --------------------------------------------------------------------------

class BaseEMInvoker {
 protected:
  // Only make() can produce one, so an invoker exists only fully initialised.
  class Passkey {
    friend class BaseEMInvoker;
    Passkey() = default;
  };

 public:
  virtual ~BaseEMInvoker();
  BaseEMInvoker(const BaseEMInvoker&) = delete;
  BaseEMInvoker& operator=(const BaseEMInvoker&) = delete;

  // ---- Class declarations and identity ----
  // The class's declarations; every concrete class returns its own record.
  virtual const EMInvokerClassInfo& class_info() const = 0;
  // The base record: a provider's info() starts from a copy of its parent's.
  static const EMInvokerClassInfo& base_class_info();
  const std::string& class_name() const { return class_info().class_name; }

  // This invoker's capabilities: the class's, unless the provider set its own for this instance
  // (some decide them from the model name).
  const std::set<schema::AttachmentType>& supported_attachments() const noexcept {
    return supported_attachments_ ? *supported_attachments_ : class_info().supported_attachments;
  }
  bool mix_modalities() const noexcept { return mix_modalities_ ? *mix_modalities_ : class_info().mix_modalities; }

  // The full text form of the model id: provider/path:name, or provider/name without a path.
  std::string model_id() const;
  // The provider's value ("azure-openai"), not the member's name.
  std::string model_provider() const;
  // The model name ("" when the model id has none).
  std::string model_name() const;
  const schema::ModelId& parsed_model_id() const noexcept { return model_id_; }

  // The invoker's logger, named after its class; made on first use.
  const zintra_core::Logger& logger() const;

  // ---- Configuration (fixed at construction) ----
  // The caller's default hyperparameters (a copy), or an empty mapping.
  const zintra_core::Kwargs& default_hyperparameters() const noexcept { return default_hyperparameters_; }
  // A copy of the caller's (or the default) record whose translators end with this invoker's.
  const zintra_core::RetryConfig& retry_config() const noexcept { return retry_config_; }
  // Unset: texts are not truncated.
  const std::optional<schema::TruncationConfig>& truncation_config() const noexcept { return truncation_config_; }
  // Null: tuples are left to the provider's own capability.
  const std::shared_ptr<BaseVectorFuser>& vector_fuser() const noexcept { return vector_fuser_; }
  // Null: no content constraints.
  const std::shared_ptr<const schema::content_policy::ContentPolicy>& content_policy() const noexcept {
    return content_policy_;
  }
  // The validated client configuration (the default one when none was given).
  const schema::ClientConfigPtr& client_config() const noexcept { return client_config_; }
  // The translator of this invoker's provider and class (also the last of retry_config()'s).
  const exceptions::InvokerErrorTranslator& translator() const noexcept { return *translator_; }
  // The provider's error extractor, for errors resolved outside the retry loop.
  const exceptions::error_extractor::BaseErrorExtractor& error_extractor() const noexcept {
    return *error_extractor_;
  }

  // The provider name on the invoker's spans: the provider's OpenTelemetry name where it has
  // one ("aws.bedrock"), else its value. A provider whose one API serves two tracing providers
  // overrides it.
  virtual std::string get_otel_provider_name() const;

  // ---- Operations ----
  // Embeds one content (a text, an attachment, or a tuple of them written
  // EMContent{std::vector<EMContentItem>{...}}): one vector. The road: the "Invoking" line,
  // format_hyperparameters(), validation, the content policy, the fusion blueprint, truncation,
  // format_content(), then one provider call for the whole batch under the retry configuration
  // inside a client span "embeddings <model name>", then the fusion of each tuple's vectors.
  // Errors before the provider call leave unchanged and open no span; the provider call's errors
  // are typed by the translator (invoker errors, the timeout, cancellation and missing
  // functionality pass as they are); a provider that returns another number of vectors than
  // entries raises InvokerRuntimeError (never retried); fusion errors are translated, the original
  // as their cause.
  zintra_core::Task<Vector> invoke(EMContent content, EMInvokeOptions options = {});
  // Embeds each content of a list: one vector per content, in order.
  zintra_core::Task<std::vector<Vector>> invoke(std::vector<EMContent> content, EMInvokeOptions options = {});
  // A braced list is a list: invoke({"a", "b"}).
  zintra_core::Task<std::vector<Vector>> invoke(std::initializer_list<EMContent> content, EMInvokeOptions options = {});

  // Frees what the invoker holds: closes a persistent client the invoker owns; nothing else on
  // the base class. May be awaited any number of times.
  virtual zintra_core::Task<void> release_resources();

  // ---- Configuration builders (each also usable on its own) ----
  // The record given, else one with the default invoker timeout and no retry.
  static zintra_core::RetryConfig build_retry_config(const std::optional<zintra_core::RetryConfig>& retry_config);
  // Null: none; a mapping: the record it validates into (ValidationError otherwise).
  static std::optional<schema::TruncationConfig> build_truncation_config(const zintra_core::Json& truncation_config);
  // None: null; a fuser: itself; a type or its text: build_vector_fuser(type); a mapping: a copy
  // without "type" as the keywords of that type (RidiziradValueError "Missing the 'type' key in
  // the vector fuser configuration. Add the 'type' key and retry." without one; the caller's
  // mapping keeps it). Unknown types and keywords raise build_vector_fuser's errors.
  static std::shared_ptr<BaseVectorFuser> build_vector_fuser(const VectorFuserArg& vector_fuser);
  // Null: none; a mapping: the policy it validates into.
  static std::shared_ptr<const schema::content_policy::ContentPolicy> build_content_policy(
      const zintra_core::Json& content_policy);

 protected:
  // Stores the arguments; nothing runs until initialize().
  BaseEMInvoker(Passkey key, schema::ModelId model_id, EMInvokerOptions options);

  // Builds an invoker of type T (whose public constructor takes a Passkey first), runs its
  // initialisation and hands it out; a step that throws leaves nothing behind.
  template <class T, class... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    auto invoker = std::make_shared<T>(Passkey{}, std::forward<Args>(args)...);
    static_cast<BaseEMInvoker&>(*invoker).initialize();
    return invoker;
  }

  // ---- Construction hooks ----
  // The provider's own construction steps after the base ones (client keyword arguments, client
  // registration, capabilities decided from the configuration). Nothing on the base class.
  virtual void initialize_provider() {}
  // The persistent-client part of the invoker, when it keeps one (null otherwise).
  virtual client_management::PersistentClientMixin* persistent_client() noexcept { return nullptr; }
  // This instance's capabilities, in place of the class's; from the constructor or
  // initialize_provider().
  void set_supported_attachments(std::set<schema::AttachmentType> types) { supported_attachments_ = std::move(types); }
  void set_mix_modalities(bool mix_modalities) { mix_modalities_ = mix_modalities; }

  // ---- The provider call ----
  // One provider call for the whole batch: one vector per entry, in order. Awaited once per
  // attempt with the same batch and hyperparameters, which the task owns (an attempt that may be
  // retried gets a copy). The base definition raises RidiziradNotImplementedError with its
  // default message.
  virtual zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                           zintra_core::Kwargs hyperparameters) = 0;

  // ---- Content validation and policy ----
  // The batch against the invoker's capabilities, before any provider call: top-level attachments
  // without supported kinds (A), then tuples without mixed modalities or a fuser (B), then every
  // item and every tuple member through validate_content_type(). RidiziradValueError naming this
  // class; a MIME type that does not split in two raises the plain ValueError of an unpacking.
  void validate_content(const std::vector<EMContent>& content) const;
  // One text or attachment: a null attachment is refused as no content (C), an attachment of a
  // kind the invoker does not embed as unsupported (D, kinds in the enum's order, "None" for none).
  void validate_content_type(const EMContentItem& content) const;
  // Every item through the content policy, a tuple member by member; the list moved through
  // unchanged without a policy. The caller's items are never changed.
  std::vector<EMContent> enforce_content_policy(std::vector<EMContent> content) const;

  // ---- Formatting hooks ----
  // The call's hyperparameters in the provider's form; gets and returns the call's own copy (never
  // the caller's mapping). `is_list_input`: whether the caller passed a list. The base returns
  // them unchanged.
  virtual zintra_core::Kwargs format_hyperparameters(zintra_core::Kwargs hyperparameters, bool is_list_input) const;
  // The prepared contents as the provider call receives them, one entry per item to embed; runs
  // once per call, before the retry. The base wraps each content unchanged; providers that format
  // put their JSON form (built with parse_content()) in each entry.
  virtual EMBatch format_content(std::vector<EMContent> content) const;

  // ---- Content parsing (for format_content and do_invoke) ----
  // Sends one item to its hook: a URL attachment to parse_url_attachment(), any other attachment
  // (uploaded ones included) to parse_attachment(), a text to parse_text(). A null attachment is
  // refused as validate_content_type() refuses it.
  zintra_core::Json parse_content(const EMContentItem& content) const;
  // Each refuses its kind until a provider overrides it (Json::binary is fine for raw bytes).
  virtual zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const;
  virtual zintra_core::Json parse_attachment(const schema::Attachment& content) const;
  virtual zintra_core::Json parse_text(const std::string& content) const;

  // ---- Fusion and truncation ----
  // With a fuser, every tuple replaced by its members and the blueprint of where each caller item
  // went; without one, the list moved through unchanged and an empty blueprint.
  std::pair<std::vector<EMContent>, FusionBlueprint> prepare_vector_fusion(std::vector<EMContent> content) const;
  // One vector per caller item: a position's vector, or the fusion of a tuple's members' vectors,
  // the fusions run together (parallel_gather). Without a fuser the vectors as they came. Refuses,
  // with the road's count error, a list that is not one vector per flattened position.
  zintra_core::Task<std::vector<Vector>> fuse_vectors(std::vector<Vector> vectors, FusionBlueprint blueprint) const;
  // Every text, tuple members included, through truncate_string(); attachments untouched. The list
  // moved through unchanged without a truncation configuration.
  std::vector<EMContent> truncate_input(std::vector<EMContent> content) const;
  // The text cut to `max_length` code points on the configured side (RIGHT, or none: keep the
  // beginning; LEFT: keep the end), with one info line "Truncating N characters, keeping the
  // first M characters." ("last" for LEFT). A text no longer than that comes back unchanged and
  // nothing is logged. Only what is kept (and scanned) is decoded: invalid UTF-8 there is refused
  // with RidiziradValueError; a dropped part is never decoded.
  std::string truncate_string(std::string text) const;

  // ---- Attempts ----
  // From inside do_invoke: the running attempt has had an effect that a repetition would
  // duplicate (a task created and billed at the provider), so its failure is raised without a
  // retry. Failures before the call are retried as usual. Only the current call is affected.
  void mark_attempt_unrepeatable() const;

  // ---- Wrapping of provider calls ----
  // Makes this invoker the task's current invoker while the scope lives, so that invoker errors
  // built below it without a class name name this class.
  [[nodiscard]] zintra_core::concurrency::ContextVar<std::string>::Scope current_invoker_scope() const {
    return zintra_core::concurrency::current_invoker_name().scoped(class_name());
  }

 private:
  // The base construction steps, then initialize_provider(). Runs once, from make().
  void initialize();
  // InvokerRuntimeError "The provider returned N embedding vectors for M inputs." unless they match.
  void check_vector_count(std::size_t vectors, std::size_t inputs) const;

  // ---- The road (invoke.cpp) ----
  zintra_core::Task<std::vector<Vector>> invoke_road(std::vector<EMContent> content, bool is_list_input,
                                                     EMInvokeOptions options);
  // The span of one call, started and made current.
  observability::SpanScope build_invoke_span(const utils::TraceAttributes& trace_attributes) const;
  // The retried provider call inside its span; errors recorded on the span and typed.
  zintra_core::Task<std::vector<Vector>> invoke_with_span(EMBatch batch, zintra_core::Kwargs hyperparameters,
                                                          const utils::TraceAttributes& trace_attributes);
  // One attempt: the provider call and the count check.
  zintra_core::Task<std::vector<Vector>> invoke_attempt(EMBatch batch, zintra_core::Kwargs hyperparameters);

  schema::ModelId model_id_;
  // The options given at construction; initialize() consumes them.
  EMInvokerOptions options_;

  std::optional<std::set<schema::AttachmentType>> supported_attachments_;
  std::optional<bool> mix_modalities_;

  zintra_core::Kwargs default_hyperparameters_;
  zintra_core::RetryConfig retry_config_;
  std::optional<schema::TruncationConfig> truncation_config_;
  std::shared_ptr<BaseVectorFuser> vector_fuser_;
  std::shared_ptr<const schema::content_policy::ContentPolicy> content_policy_;
  schema::ClientConfigPtr client_config_;
  std::shared_ptr<const exceptions::InvokerErrorTranslator> translator_;
  std::shared_ptr<const exceptions::error_extractor::BaseErrorExtractor> error_extractor_;

  mutable std::once_flag logger_once_;
  mutable std::optional<zintra_core::Logger> logger_;
};

}  // namespace zintra_ridizirad::em_invoker
