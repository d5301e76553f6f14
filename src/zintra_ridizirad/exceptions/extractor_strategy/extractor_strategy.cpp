/*
 * Turns a caught exception into one of the invoker's own error types. The exception is wrapped in
 * a RawError, then up to four stages run in order: response detail, message pattern, status code,
 * exception name. Each stage extracts a value and looks it up in its table, and the first hit
 * builds the result; a default factory, if there is one, serves when no stage hits. Strategies
 * change the outcome by overriding extractors and tables, while retry information is added in one
 * place after the build. Compiled patterns are shared between threads in a locked cache.
 */
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "zintra_clients/transport/certificate_error.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/utils/regex.hpp"
#include "zintra_ridizirad/utils/retry_after.hpp"

namespace zintra_ridizirad::exceptions::extractor_strategy {

using zintra_core::exceptions::rethrow_if_cancelled;

// --- RawError ------------------------------------------------------------------------------------

RawError::RawError(std::exception_ptr error) : error_(std::move(error)) {
  // Rethrowing a null exception_ptr is undefined behaviour, so the absent error is described as
  // Python's None before the try block.
  if (!error_) {
    text_ = "None";
    qualified_name_ = "builtins.NoneType";
    return;
  }
  try {
    std::rethrow_exception(error_);
  } catch (const zintra_core::Exception& e) {
    // The caught reference is the object the exception_ptr owns, so the pointers stay valid as
    // long as `error_` lives.
    exception_ = &e;
    // Stays null unless the error is an ExternalError; the attribute and method accessors below
    // depend on this pointer.
    external_ = dynamic_cast<const zintra_core::ExternalError*>(&e);
    text_ = e.str();
    if (external_ != nullptr) {
      qualified_name_ = external_->qualified_name();
    } else if (e.is_instance("BaseRidiziradError")) {
      qualified_name_ = "zintra_ridizirad.exceptions.exceptions." + e.class_name();
    } else {
      qualified_name_ = "builtins." + e.class_name();
    }
  } catch (const zintra_core::CancelledError&) {
    text_ = "";
    qualified_name_ = "asyncio.exceptions.CancelledError";
  } catch (const std::exception& e) {
    text_ = e.what();
    qualified_name_ = "builtins.Exception";
  } catch (...) {
    text_ = "";
    qualified_name_ = "builtins.BaseException";
  }
}

bool RawError::has_attribute(std::string_view name) const {
  return external_ != nullptr && external_->has_attribute(name);
}

Json RawError::getattr(std::string_view name) const {
  return external_ != nullptr ? external_->attribute(name) : Json(nullptr);
}

// Unlike getattr, this tells an absent attribute (nullopt) from one that is present but holds
// null.
std::optional<Json> RawError::attribute(std::string_view name) const {
  if (!has_attribute(name)) return std::nullopt;
  return external_->attribute(name);
}

// Throws AttributeError when the error is not external or lacks the method. Inside an extractor
// that merely skips the stage.
Json RawError::call_method(std::string_view name) const {
  if (external_ == nullptr || !external_->has_method(name)) {
    std::string type = exception_ != nullptr ? exception_->class_name() : "Exception";
    throw zintra_core::AttributeError("'" + type + "' object has no attribute '" + std::string(name) + "'");
  }
  return external_->call_method(name);
}

// Returns null for a non-object as well as for a missing key, so lookups can be chained, as in
// member(error.getattr("response"), "headers"), without checking each step.
Json member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? Json(nullptr) : *it;
}

// --- tables ----------------------------------------------------------------------------------------

namespace {

struct Number {
  bool integral = false;
  std::int64_t integer = 0;
  double real = 0.0;
  bool big_unsigned = false;  // beyond int64: compared as a real
};

// Python's numbers as == compares them: bools are the integers 0 and 1.
std::optional<Number> as_number(const Json& value) {
  Number n;
  if (value.is_boolean()) {
    n.integral = true;
    n.integer = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    n.real = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    n.integral = true;
    n.integer = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    n.real = value.get<double>();
  } else {
    return std::nullopt;
  }
  // Integers carry their real value too, so a mixed comparison such as 404 with 404.0 can use the
  // real field.
  if (n.integral) n.real = static_cast<double>(n.integer);
  return n;
}

}  // namespace

// Text is compared exactly, including case. Numbers compare by value across types: 429 equals
// 429.0 and true equals 1, but the text "429" does not equal 429.
bool python_key_equal(const Json& key, const Json& value) {
  if (key.is_string() && value.is_string())
    return key.get_ref<const std::string&>() == value.get_ref<const std::string&>();
  auto a = as_number(key);
  auto b = as_number(value);
  // Null, containers and text against a number match nothing: a list or a mapping finds no entry
  // instead of failing the lookup.
  if (!a || !b) return false;
  if (a->integral && b->integral) return a->integer == b->integer;
  return a->real == b->real;
}

// Rows go through set(), so of two equal keys the later factory wins while the earlier position is
// kept.
ErrorTable::ErrorTable(std::initializer_list<Entry> entries) {
  for (const auto& [key, factory] : entries) set(key, factory);
}

void ErrorTable::set(Json key, ErrorFactory factory) {
  for (auto& entry : entries_) {
    if (python_key_equal(entry.first, key)) {
      entry.second = std::move(factory);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(factory));
}

// Rows of the other table win on equal keys; neither source table changes.
ErrorTable ErrorTable::merged(const ErrorTable& other) const {
  ErrorTable out = *this;
  for (const auto& [key, factory] : other.entries_) out.set(key, factory);
  return out;
}

// The pointer refers into this table's own storage, so it must not be kept across a later set(),
// which may move the rows.
const ErrorFactory* ErrorTable::find(const Json& value) const {
  for (const auto& entry : entries_)
    if (python_key_equal(entry.first, value)) return &entry.second;
  return nullptr;
}

// A status with no row here ends the status stage without a result, and the exception name is
// tried next.
const ErrorTable& HTTP_STATUS_TO_EXCEPTION_MAP() {
  static const ErrorTable table{
      {404, error_class<ModelNotFoundError>()},
      {400, error_class<ProviderInvalidArgsError>()},
      {401, error_class<ProviderAuthError>()},
      {402, error_class<ProviderAuthError>()},
      {403, error_class<ProviderAuthError>()},
      {429, error_class<ProviderRateLimitError>()},
      {500, error_class<ProviderInternalError>()},
      {503, error_class<ProviderOverloadedError>()},
      {422, error_class<ProviderInvalidArgsError>()},
      {ExtendedHTTPStatus::SERVICE_OVERLOADED, error_class<ProviderOverloadedError>()},
  };
  return table;
}

// --- patterns --------------------------------------------------------------------------------------

bool pattern_matches(const std::string& pattern, std::string_view text) {
  using utils::Regex;
  // One cache serves all strategies. Hits need only the shared lock, and entries are never
  // removed.
  static std::shared_mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const Regex>> cache;
  std::shared_ptr<const Regex> regex;
  {
    std::shared_lock lock(mutex);
    if (auto it = cache.find(pattern); it != cache.end()) regex = it->second;
  }
  if (!regex) {
    // Compiling happens outside the lock, so two threads may compile the same pattern. emplace
    // keeps whichever came first, and both then use that object.
    auto compiled = std::make_shared<const Regex>(pattern, Regex::IGNORECASE);  // ValueError when invalid
    std::unique_lock lock(mutex);
    regex = cache.emplace(pattern, std::move(compiled)).first->second;
  }
  return regex->match(text).has_value();
}

// --- BaseExtractionStrategy ------------------------------------------------------------------------

const ErrorTable& BaseExtractionStrategy::response_detail_mapping() const {
  // An empty table finds nothing, so a strategy that does not override this gets no result from
  // the stage.
  static const ErrorTable table;
  return table;
}

const ErrorTable& BaseExtractionStrategy::message_pattern_mapping() const {
  static const ErrorTable table;
  return table;
}

const ErrorTable& BaseExtractionStrategy::status_code_mapping() const {
  // The base's own copy, separate from the module table.
  static const ErrorTable table = HTTP_STATUS_TO_EXCEPTION_MAP();
  return table;
}

const ErrorTable& BaseExtractionStrategy::exception_mapping() const {
  static const ErrorTable table;
  return table;
}

BuiltError BaseExtractionStrategy::parse(const std::exception_ptr& error, const std::string& class_name) const {
  return parse(RawError(error), class_name);
}

BuiltError BaseExtractionStrategy::parse(const RawError& error, const std::string& class_name) const {
  return run_resolution_stages(error, class_name);
}

// The order here is the precedence between stages. The entries hold pointers to the tables and
// capture this, so an override must return a table that outlives the call, and the list must not
// outlive the strategy.
std::vector<ResolutionStage> BaseExtractionStrategy::get_resolution_stages() const {
  return {
      {ErrorResolverType::RESPONSE_DETAIL, [this](const RawError& e) { return extract_response_detail(e); },
       &response_detail_mapping()},
      {ErrorResolverType::MESSAGE_PATTERN, [this](const RawError& e) { return match_message_pattern(e); },
       &message_pattern_mapping()},
      {ErrorResolverType::STATUS_CODE, [this](const RawError& e) { return extract_status_code(e); },
       &status_code_mapping()},
      {ErrorResolverType::EXCEPTION_NAME, [this](const RawError& e) { return Json(extract_exception_name(e)); },
       &exception_mapping()},
  };
}

// A stage gives way to the next if its extractor throws, yields null, or yields a value without a
// row. With the shared status table, a 404 that no earlier stage resolved becomes
// ModelNotFoundError before the class name is looked at.
BuiltError BaseExtractionStrategy::run_resolution_stages(const RawError& error, const std::string& class_name) const {
  for (const auto& stage : get_resolution_stages()) {
    Json value;
    try {
      value = stage.extractor(error);
    } catch (...) {
      // Cancellation must reach the caller; swallowing it here would turn a cancelled call into an
      // ordinary provider error.
      rethrow_if_cancelled(std::current_exception());
      continue;  // an extractor that fails only skips its stage
    }
    if (value.is_null()) continue;
    Json extras = Json::object();
    // The value is filed under the stage's name because map_error reads it back by that same key.
    extras[std::string(zintra_core::enums::value(stage.resolver_type))] = std::move(value);
    if (auto built = map_error(error, class_name, stage.resolver_type, *stage.mapping, extras)) return built;
  }
  // The fallback carries empty debug info, since nothing matched. Without a default factory the
  // caller receives null and must handle it.
  if (const ErrorFactory* factory = default_error_factory(); factory != nullptr && *factory)
    return build_error(*factory, error, class_name, DebugInfo::object());
  return nullptr;
}

// Returns the pattern itself, not the matched text: map_error then finds the row by comparing that
// key with the same table. The first matching row wins, so specific patterns belong before general
// ones.
Json BaseExtractionStrategy::match_message_pattern(const RawError& error) const {
  try {
    const std::string message = extract_message(error);
    for (const auto& [key, factory] : message_pattern_mapping().entries()) {
      const std::string& pattern = key.get_ref<const std::string&>();  // a non-text key ends the stage
      if (pattern_matches(pattern, message)) return key;
    }
  } catch (...) {
    // An invalid pattern also lands here, which ends the stage without trying the rows after it.
    rethrow_if_cancelled(std::current_exception());
  }
  return nullptr;
}

Json BaseExtractionStrategy::extract_response_detail(const RawError&) const { return nullptr; }

std::string BaseExtractionStrategy::extract_message(const RawError& error) const { return error.str(); }

Json BaseExtractionStrategy::extract_status_code(const RawError&) const { return nullptr; }

Json BaseExtractionStrategy::extract_headers(const RawError&) const { return Json::object(); }

std::string BaseExtractionStrategy::extract_exception_name(const RawError& error) const {
  return error.qualified_name();
}

BuiltError BaseExtractionStrategy::map_error(const RawError& error, const std::string& class_name,
                                             ErrorResolverType resolver_type, const ErrorTable& mapping,
                                             const Json& extras) const {
  const std::string key(zintra_core::enums::value(resolver_type));
  Json value = member(extras, key);
  // Falsy values count as no value, so a status of 0 or an empty code is never looked up.
  if (!zintra_core::pyfmt::truthy(value)) return nullptr;
  const ErrorFactory* factory = mapping.find(value);
  if (factory == nullptr || !*factory) return nullptr;
  DebugInfo debug_info = Json::object();
  // Records what decided the mapping, for example 429 under the status stage's key.
  debug_info[key] = std::move(value);
  return build_error(*factory, error, class_name, std::move(debug_info));
}

BuiltError BaseExtractionStrategy::build_error(const ErrorFactory& factory, const RawError& error,
                                               const std::string& class_name, DebugInfo debug_info) const {
  BuiltError built = factory(class_name, error.ptr(), std::move(debug_info));
  // A factory may return null; run_resolution_stages then carries on with the next stage.
  if (!built) return built;
  // A server whose certificate failed verification presents the same certificate again.
  if (zintra_clients::transport::is_certificate_failure(error.ptr())) {
    // Replaces the whole recovery info and returns early, so no retry delay is attached either.
    built->set_recovery(RecoveryInfo{{"retryable", false}});
    return built;
  }
  apply_retry_after(*built, error);
  return built;
}

std::optional<std::int64_t> BaseExtractionStrategy::extract_retry_after(const RawError& error) const {
  return utils::parse_retry_after(extract_headers(error));
}

// Adds a delay only if the built error is already marked retryable and the raw status is listed in
// RETRY_AFTER_STATUS_CODES. In every other case the error is left as it was.
void BaseExtractionStrategy::apply_retry_after(BaseInvokerError& built, const RawError& error) const {
  const RecoveryInfo recovery = built.recovery();
  if (!recovery.is_object() || recovery.empty()) return;
  auto retryable = recovery.find("retryable");
  if (retryable == recovery.end() || !zintra_core::pyfmt::truthy(*retryable)) return;
  std::optional<std::int64_t> seconds;
  try {
    // The status is extracted afresh, because the error may have been resolved by its message or
    // class name instead.
    const Json status = extract_status_code(error);
    bool listed = false;
    for (int code : RETRY_AFTER_STATUS_CODES) listed = listed || python_key_equal(Json(code), status);
    if (!listed) return;
    seconds = extract_retry_after(error);
  } catch (...) {
    // A failure while reading the status or headers costs only the delay; the error already built
    // is still returned.
    rethrow_if_cancelled(std::current_exception());
    return;
  }
  if (!seconds) return;
  // Starting from a copy keeps the other recovery fields, since set_recovery receives the complete
  // object.
  RecoveryInfo updated = recovery;
  updated["retry_after_seconds"] = *seconds;
  built.set_recovery(std::move(updated));
}

}  // namespace zintra_ridizirad::exceptions::extractor_strategy
