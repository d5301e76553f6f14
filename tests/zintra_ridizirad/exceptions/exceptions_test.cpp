/*
 * Checks the error classes themselves: codes, default texts, retry hints, the text forms and the
 * class relations. A table with one row per catalogue class drives the broad checks, and single
 * tests then cover debug info, the invoker name in the message, the deprecated positional form and
 * classes defined by a caller. The text form mode, its warning flag and the missing-code warnings
 * are state that outlives one error object, so tests that touch the mode put it back, and log
 * captures are opened before the errors under test are built.
 */
#include "zintra_ridizirad/exceptions/exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/package.hpp"

namespace zintra_ridizirad::exceptions {
namespace {

using zintra_core::Json;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Every name the package hands out now must exist; the translator and the extractor registry
// join when their package lands.
namespace exported {
using zintra_ridizirad::exceptions::APIConnectionError;
using zintra_ridizirad::exceptions::APITimeoutError;
using zintra_ridizirad::exceptions::BaseInvokerError;
using zintra_ridizirad::exceptions::BaseRidiziradError;
using zintra_ridizirad::exceptions::ContextOverflowError;
using zintra_ridizirad::exceptions::ErrorStrMode;
using zintra_ridizirad::exceptions::FileOperationError;
using zintra_ridizirad::exceptions::InvokerRuntimeError;
using zintra_ridizirad::exceptions::MissingOutputItemError;
using zintra_ridizirad::exceptions::ModelNotFoundError;
using zintra_ridizirad::exceptions::OperationUnsupportedError;
using zintra_ridizirad::exceptions::ProviderAuthError;
using zintra_ridizirad::exceptions::ProviderBillingError;
using zintra_ridizirad::exceptions::ProviderConflictError;
using zintra_ridizirad::exceptions::ProviderInternalError;
using zintra_ridizirad::exceptions::ProviderInvalidArgsError;
using zintra_ridizirad::exceptions::ProviderOverloadedError;
using zintra_ridizirad::exceptions::ProviderRateLimitError;
using zintra_ridizirad::exceptions::RidiziradAttributeError;
using zintra_ridizirad::exceptions::RidiziradFileNotFoundError;
using zintra_ridizirad::exceptions::RidiziradNotImplementedError;
using zintra_ridizirad::exceptions::RidiziradOSError;
using zintra_ridizirad::exceptions::RidiziradRuntimeError;
using zintra_ridizirad::exceptions::RidiziradTypeError;
using zintra_ridizirad::exceptions::RidiziradValueError;
using zintra_ridizirad::exceptions::SkillOperationError;
// Checked at compile time: a handler for BaseRidiziradError also receives invoker errors, and one
// for the core BaseError receives both.
static_assert(std::is_base_of_v<BaseRidiziradError, BaseInvokerError>);
static_assert(std::is_base_of_v<zintra_core::BaseError, BaseRidiziradError>);
}  // namespace exported

// One expected catalogue entry. The factory hides the concrete type behind the common base, so a
// single loop can check classes whose constructors differ.
struct CatalogueRow {
  std::function<std::shared_ptr<BaseRidiziradError>()> make;
  const char* name;
  const char* code;
  const char* default_message;
  // Also decides what recovery() must give: an object with `retryable` set to true, or null.
  bool retryable;
  // True where the class derives from BaseInvokerError; the remaining rows are general library
  // errors.
  bool invoker;
};

// Picks the constructor call by base class at compile time; the branch not taken is not
// instantiated, so E need not support it. Invoker errors get an explicit empty class name, which
// switches off the lookup of the current invoker and keeps the "[Name] " prefix away. That is why
// message() can be compared with the bare default text.
template <class E>
std::function<std::shared_ptr<BaseRidiziradError>()> maker() {
  if constexpr (std::is_base_of_v<BaseInvokerError, E>)
    return [] { return std::make_shared<E>(InvokerErrorArgs{.class_name = ""}); };
  else
    return [] { return std::make_shared<E>(); };
}

// Built on the first call and then shared by reference. A new catalogue class needs a row here and
// a higher count in CodesMessagesAndHints.
const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows = {
      {maker<APIConnectionError>(), "APIConnectionError", "ZINTRA-INF-API-CONNECTION",
       "Unable to connect to the provider due to network issues or service downtime. Please try again later.", true, true},
      {maker<APITimeoutError>(), "APITimeoutError", "ZINTRA-INF-API-TIMEOUT",
       "The request to the model provider timed out. Try again or adjust the timeout setting.", true, true},
      {maker<ContextOverflowError>(), "ContextOverflowError", "ZINTRA-INF-CONTEXT-OVERFLOW",
       "The input size is too large. Please reduce the input size and try again.", false, true},
      {maker<FileOperationError>(), "FileOperationError", "ZINTRA-INF-FILE-OPERATION",
       "File operation failed. Check the file and its status, then try again.", false, true},
      {maker<RidiziradAttributeError>(), "RidiziradAttributeError", "ZINTRA-INF-ATTRIBUTE",
       "A required attribute is not available. Initialize the component before use and retry.", false, false},
      {maker<RidiziradFileNotFoundError>(), "RidiziradFileNotFoundError", "ZINTRA-INF-FILE-NOT-FOUND",
       "The file was not found. Check the file path and retry.", false, false},
      {maker<RidiziradNotImplementedError>(), "RidiziradNotImplementedError", "ZINTRA-INF-NOT-IMPLEMENTED",
       "This functionality is not implemented. Override it in a subclass.", false, false},
      {maker<RidiziradOSError>(), "RidiziradOSError", "ZINTRA-INF-OS",
       "An operating system or environment error occurred. Check the environment and resources, then retry.", false, false},
      {maker<RidiziradRuntimeError>(), "RidiziradRuntimeError", "ZINTRA-INF-RUNTIME-ERR",
       "The operation failed unexpectedly. Retry, and if it keeps failing, report the issue with the error code.", false, false},
      {maker<RidiziradTypeError>(), "RidiziradTypeError", "ZINTRA-INF-TYPE",
       "The value has an unsupported type. Provide a supported type and try again.", false, false},
      {maker<RidiziradValueError>(), "RidiziradValueError", "ZINTRA-INF-VALIDATION",
       "The value or configuration is invalid. Check the provided values and try again.", false, false},
      {maker<InvokerRuntimeError>(), "InvokerRuntimeError", "ZINTRA-INF-RUNTIME",
       "An unexpected error occurred during model invocation. Please try again or contact support if the problem persists.", false, true},
      {maker<MissingOutputItemError>(), "MissingOutputItemError", "ZINTRA-INF-MISSING-OUTPUT-ITEM",
       "The model output is missing required output item types. Please try again or adjust the requested output types.", false, true},
      {maker<ModelNotFoundError>(), "ModelNotFoundError", "ZINTRA-INF-MODEL-NOT-FOUND",
       "Model not found. Please check your model configuration and try again.", false, true},
      {maker<OperationUnsupportedError>(), "OperationUnsupportedError", "ZINTRA-INF-UNSUPPORTED-OPERATION",
       "Operation is unsupported. Please use a supported operation or provider and try again.", false, true},
      {maker<ProviderAuthError>(), "ProviderAuthError", "ZINTRA-INF-AUTH",
       "Authorization failed due to issue with API Key. Check your API key and try again.", false, true},
      {maker<ProviderBillingError>(), "ProviderBillingError", "ZINTRA-INF-BILLING",
       "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit has been reached. Update the account billing details and try again.", false, true},
      {maker<ProviderConflictError>(), "ProviderConflictError", "ZINTRA-INF-CONFLICT",
       "The request could not be completed due to a conflict with the current state of the resource. Please refresh the resource state and try again.", false, true},
      {maker<ProviderInternalError>(), "ProviderInternalError", "ZINTRA-INF-PROVIDER-INTERNAL",
       "Internal server error from the model provider. Please try again later.", true, true},
      {maker<ProviderInvalidArgsError>(), "ProviderInvalidArgsError", "ZINTRA-INF-INVALID-ARGS",
       "Invalid model parameters format or structure. Check your request and try again.", false, true},
      {maker<ProviderOverloadedError>(), "ProviderOverloadedError", "ZINTRA-INF-OVERLOADED",
       "The model provider engine is currently overloaded. Please try again later.", true, true},
      {maker<ProviderRateLimitError>(), "ProviderRateLimitError", "ZINTRA-INF-RATE-LIMIT",
       "The request was rate limited. Please try again later.", true, true},
      {maker<SkillOperationError>(), "SkillOperationError", "ZINTRA-INF-SKILL-OPERATION",
       "Skill operation failed. Please check the skill and operation status and try again.", false, true},
  };
  return rows;
}

TEST(ErrorCatalogue, CodesMessagesAndHints) {
  // Opened before the first error is made, because the missing-code warning appears when an error
  // of such a class is used, and the last check relies on having seen them all.
  LogCapture capture;
  std::set<std::string> codes;
  for (const auto& row : catalogue()) {
    // Adds the class name to a failure report, since each row fails on the same source lines.
    SCOPED_TRACE(row.name);
    auto error = row.make();
    EXPECT_EQ(error->class_name(), row.name);
    EXPECT_EQ(error->code(), row.code);
    EXPECT_EQ(error->default_message(), row.default_message);
    // No message was passed to the factory, so the default text must come through without prefix
    // or change.
    EXPECT_EQ(error->message(), row.default_message);
    EXPECT_EQ(error->retryable(), row.retryable);
    if (row.retryable)
      EXPECT_EQ(error->recovery(), (Json{{"retryable", true}}));
    else
      EXPECT_TRUE(error->recovery().is_null());
    // is_instance() works on class names as text, so this tests the recorded ancestry rather than
    // the C++ one.
    EXPECT_EQ(error->is_instance("BaseInvokerError"), row.invoker);
    EXPECT_TRUE(error->is_instance("BaseRidiziradError"));
    // insert() reports false for a value already present, so two classes that share a code fail
    // here, at the second one's row.
    EXPECT_TRUE(codes.insert(row.code).second);
  }
  EXPECT_EQ(codes.size(), 23u);
  // The unknown code is what a class gets when neither it nor a parent defines one. A catalogue
  // class that carried it could not be told from such an error.
  EXPECT_FALSE(codes.contains(std::string(UNKNOWN_ERROR_CODE)));
  EXPECT_TRUE(capture.texts(Level::warning).empty());  // no missing-code warning for the catalogue
}

// Callers may catch either by the library's hierarchy or by the built-in kind, so the general
// errors must be reachable through both. OperationUnsupportedError is an invoker error that has a
// built-in kind as well.
TEST(ErrorCatalogue, GeneralErrorsAreAlsoBuiltInKinds) {
  auto raise = [] { throw RidiziradValueError("bad value"); };
  EXPECT_THROW(raise(), zintra_core::ValueError);
  EXPECT_THROW(raise(), BaseRidiziradError);
  EXPECT_THROW(raise(), zintra_core::BaseError);
  try {
    // Handlers are tried from top to bottom. With the invoker handler first, a value error that
    // wrongly derived from it would land there and fail the test.
    raise();
  } catch (const BaseInvokerError&) {
    FAIL() << "a value error is no invoker error";
  } catch (const zintra_core::ValueError& e) {
    EXPECT_EQ(e.str(), "bad value");
  }
  EXPECT_THROW(throw OperationUnsupportedError(), zintra_core::NotImplementedError);
  EXPECT_THROW(throw OperationUnsupportedError(), BaseInvokerError);
  // File-not-found is caught as the wider OS error, so code that handles OSError need not know the
  // narrower class.
  EXPECT_THROW(throw RidiziradFileNotFoundError(), zintra_core::OSError);
  EXPECT_TRUE(RidiziradNotImplementedError().is_instance("NotImplementedError"));
}

TEST(BaseRidiziradError, WrappedErrorGoesIntoDebugInfoInOrder) {
  std::exception_ptr wrapped;
  // Throwing and catching gives the pointer an exception that has really been raised, not one
  // merely constructed.
  try {
    throw zintra_core::ValueError("inner");
  } catch (...) {
    wrapped = std::current_exception();
  }
  // The caller's debug info already holds `error_type`. The wrapped error overwrites that value
  // but not its position: "old" becomes "ValueError" and stays at index 0, `step` stays at index
  // 1, and `class_name` and `original_message` are added after them.
  RidiziradRuntimeError error("outer", {.debug_info = {{"error_type", "old"}, {"step", 3}}, .error = wrapped});
  const Json& info = error.debug_info();
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  // Four keys are certain, the caller's two and the two added ones; this also guards the indexing
  // below.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0], "error_type");
  EXPECT_EQ(keys[1], "step");
  EXPECT_EQ(keys[2], "class_name");
  EXPECT_EQ(keys[3], "original_message");
  EXPECT_EQ(info["error_type"], "ValueError");
  EXPECT_EQ(info["original_message"], "inner");
  EXPECT_EQ(info["class_name"], "RidiziradRuntimeError");
  // The traceback is optional, so its absence is no failure. When present it comes fifth, directly
  // after the original message.
  if (info.contains("traceback")) {
    EXPECT_EQ(keys[4], "traceback");
    std::string tb = info["traceback"];
    EXPECT_TRUE(tb.starts_with("Traceback (most recent call last):\n"));
    EXPECT_TRUE(tb.ends_with("ValueError: inner\n"));
  }
}

TEST(BaseInvokerError, VerboseDumpAndMessageMode) {
  LogCapture capture;
  // The warning is given once and remembered in a static flag. An earlier test in the same process
  // may have set it, so it is cleared to make the count below hold in any test order.
  BaseInvokerError::reset_verbose_warned_for_testing();
  InvokerRuntimeError error({.class_name = "OpenAILMInvoker", .debug_info = {{"status_code", 500}}});
  const std::string message =
      "[OpenAILMInvoker] An unexpected error occurred during model invocation. Please try again or contact "
      "support if the problem persists.";
  // The layout is the class name, the message, then one line indented by two spaces for each debug
  // entry. `class_name` follows `status_code` because the constructor adds it after the caller's
  // entries.
  EXPECT_EQ(error.verbose(),
            "InvokerRuntimeError: " + message + "\nDebug Info:\n  status_code: 500\n  class_name: OpenAILMInvoker");
  EXPECT_FALSE(BaseInvokerError::verbose_warned());  // verbose() never warns
  // Nor do the library's own descriptions of the error (spans, logs, wrapping errors): nobody
  // took the text form.
  const auto described = zintra_core::exceptions::describe(std::make_exception_ptr(error));
  EXPECT_EQ(described.message, error.verbose());
  EXPECT_EQ(zintra_core::exceptions::class_name_of(std::make_exception_ptr(error)), "InvokerRuntimeError");
  EXPECT_FALSE(BaseInvokerError::verbose_warned());
  // The first str() triggers the warning; the repr() after it gives the same dump but stays quiet.
  EXPECT_EQ(error.str(), error.verbose());
  EXPECT_EQ(error.repr(), error.verbose());
  auto warnings = capture.texts(Level::warning);
  ASSERT_EQ(warnings.size(), 1u);  // once, for the first text form only
  EXPECT_EQ(warnings[0],
            "`str()` and `repr()` of invoker errors currently return the verbose debug dump and will return only "
            "the clean message in v0.7. Use `.verbose()` to get the debug dump explicitly.");

  // Changes this one object. In message mode str() and what() give the prefixed message without
  // debug info, while repr() puts it in quotes after the class name.
  error.set_str_mode(ErrorStrMode::MESSAGE);
  EXPECT_EQ(error.str(), message);
  EXPECT_EQ(error.repr(), "InvokerRuntimeError('" + message + "')");
  EXPECT_EQ(std::string(error.what()), message);

  // Sets the mode for a class: new InvokerRuntimeError objects follow it, while
  // ModelNotFoundError, a sibling, keeps the verbose default.
  InvokerRuntimeError::set_class_str_mode(ErrorStrMode::MESSAGE);
  EXPECT_EQ(InvokerRuntimeError({.class_name = ""}).str(), InvokerRuntimeError().default_message());
  EXPECT_EQ(ModelNotFoundError({.class_name = ""}).str_mode(), ErrorStrMode::VERBOSE);
  // Removes the class's own mode, so that only the base setting is left in force for what follows.
  InvokerRuntimeError::reset_class_str_mode();
  // The base setting reaches every class without a mode of its own, here ModelNotFoundError. It
  // accepts the mode as text as well as the enum value.
  BaseInvokerError::set_base_str_mode("message");
  EXPECT_EQ(ModelNotFoundError({.class_name = ""}).str_mode(), ErrorStrMode::MESSAGE);
  ModelNotFoundError one({.class_name = ""});
  // A mode set on the object wins over the base setting.
  one.set_str_mode("verbose");
  EXPECT_EQ(one.str_mode(), ErrorStrMode::VERBOSE);
  // The base mode is shared by the whole process; left at MESSAGE it would break the verbose
  // expectations of tests that run later.
  BaseInvokerError::set_base_str_mode(ErrorStrMode::VERBOSE);
}

TEST(BaseInvokerError, DebugValuesIndentContinuationLines) {
  // Each line break in a value is followed by four spaces, so continuation lines cannot be
  // mistaken for a new entry at two spaces. The trailing break is kept too, which yields a line of
  // four spaces before `class_name`.
  ProviderInternalError error({.class_name = "X", .debug_info = {{"body", "line one\nline two\n"}}});
  EXPECT_EQ(error.verbose(),
            "ProviderInternalError: [X] Internal server error from the model provider. Please try again later.\n"
            "Debug Info:\n  body: line one\n    line two\n    \n  class_name: X");
  // With no entries left, the "Debug Info:" heading goes as well and the dump shrinks to its first
  // line.
  error.mutable_debug_info() = Json::object();
  EXPECT_EQ(error.verbose(),
            "ProviderInternalError: [X] Internal server error from the model provider. Please try again later.");
}

TEST(BaseInvokerError, ClassNameComesFromArgumentThenCurrentInvoker) {
  // Outside any invoker scope the name is empty and the message has no prefix. Debug info then
  // falls back to the error's own class name, so the key is still filled.
  EXPECT_EQ(ModelNotFoundError().invoker_class_name(), "");
  EXPECT_EQ(ModelNotFoundError().message(), "Model not found. Please check your model configuration and try again.");
  EXPECT_EQ(ModelNotFoundError().debug_info()["class_name"], "ModelNotFoundError");
  {
    // The guard sets the current invoker name until the end of the block. An error built inside
    // without a name takes it up at construction.
    auto scope = zintra_core::concurrency::current_invoker_name().scoped("AnthropicLMInvoker");
    ModelNotFoundError inferred;
    EXPECT_EQ(inferred.invoker_class_name(), "AnthropicLMInvoker");
    EXPECT_EQ(inferred.message(),
              "[AnthropicLMInvoker] Model not found. Please check your model configuration and try again.");
    ModelNotFoundError given_empty({.class_name = ""});  // no inference for an explicit empty name
    EXPECT_EQ(given_empty.invoker_class_name(), "");
    EXPECT_EQ(given_empty.debug_info()["class_name"], "ModelNotFoundError");
  }
  // A null `class_name` from the caller counts as not given: it is filled with "Inv" in place,
  // ahead of `k`, so the dump keeps the caller's key order.
  ProviderAuthError nulled({.class_name = "Inv", .debug_info = {{"class_name", nullptr}, {"k", 1}}});
  EXPECT_EQ(nulled.debug_info().dump(), R"({"class_name":"Inv","k":1})");
}

TEST(BaseInvokerError, DeprecatedPositionalForm) {
  LogCapture capture;
  const std::string warning =
      "Passing class_name as first positional argument will be removed in v0.7. Use keyword arguments instead.";
  // The positional name wins over the keyword one: "Pos" goes into the prefix and "Kw" is dropped.
  ProviderAuthError one(PositionalArgs{{"Pos"}}, {.message = "m", .class_name = "Kw"});
  EXPECT_EQ(one.message(), "[Pos] m");
  // An empty second position leaves the keyword message alone, whereas a filled one, as in the
  // next case, replaces it.
  ProviderAuthError two(PositionalArgs{{"Pos", std::nullopt}}, {.message = "kept"});
  EXPECT_EQ(two.message(), "[Pos] kept");
  ProviderAuthError both(PositionalArgs{{"Pos", "second"}}, {.message = "kept"});
  EXPECT_EQ(both.message(), "[Pos] second");
  try {
    // The limit is checked at run time and reported as a type error from the constructor, so no
    // object comes into being.
    ProviderAuthError three(PositionalArgs{{"a", "b", "c"}});
    FAIL();
  } catch (const RidiziradTypeError& e) {
    EXPECT_EQ(e.message(),
              "BaseInvokerError() takes at most 2 positional arguments but 3 were given. Pass at most one "
              "positional argument and retry.");
  }
  // Four constructions give four warnings. Unlike the text form warning this one is repeated on
  // each use, and the call with three arguments warns too, although it throws.
  EXPECT_EQ(capture.texts(Level::warning), std::vector<std::string>(4, warning));
}

// The factories change the wording and may add the invoker prefix, but code and retry hint stay
// those of the class. A caller can therefore go on handling insufficient quota as a rate limit
// error.
TEST(ErrorCatalogue, FactoriesSetOnlyTheMessage) {
  auto auth = ProviderAuthError::no_organization();
  EXPECT_EQ(auth.code(), "ZINTRA-INF-AUTH");
  EXPECT_TRUE(auth.message().ends_with("Ensure the API key belongs to a valid organization."));
  auto quota = ProviderRateLimitError::insufficient_quota("OpenAILMInvoker");
  EXPECT_EQ(quota.message(),
            "[OpenAILMInvoker] The account has insufficient quota. Check your plan and billing details.");
  EXPECT_EQ(quota.code(), "ZINTRA-INF-RATE-LIMIT");
  EXPECT_TRUE(quota.retryable());
}

// A caller's error classes: one without a code of its own under a catalogue class, one directly
// under the invoker base.
ZINTRA_RIDIZIRAD_INVOKER_ERROR(CustomAuthError, ProviderAuthError, std::nullopt, std::nullopt, false);
// Its parent has no code to hand down, so this class ends at the unknown code even though it has a
// default message of its own.
ZINTRA_RIDIZIRAD_INVOKER_ERROR(CustomInvokerError, BaseInvokerError, std::nullopt, "Custom.", false);
// The reverse case: its own code, with the default message left to the parent.
ZINTRA_RIDIZIRAD_GENERAL_ERROR(CustomValueError, RidiziradValueError, "X-CUSTOM", std::nullopt);

TEST(ErrorCatalogue, SubclassesWithoutCode) {
  LogCapture capture;
  // Two objects of the same class are built on purpose: the list below holds one warning for
  // CustomAuthError, so the warning is given once per class, not per object.
  CustomAuthError first({.class_name = ""});
  CustomAuthError second({.class_name = ""});
  // A missing code is taken from the parent class, and so is a missing default message. The
  // warning names the code actually used.
  EXPECT_EQ(first.code(), "ZINTRA-INF-AUTH");
  EXPECT_EQ(first.message(), ProviderAuthError().default_message());
  EXPECT_TRUE(first.is_instance("ProviderAuthError"));
  EXPECT_EQ(CustomInvokerError({.class_name = ""}).code(), "ZINTRA-INF-UNKNOWN");
  EXPECT_EQ(capture.texts(Level::warning),
            (std::vector<std::string>{
                "CustomAuthError does not define a `code`. Using ZINTRA-INF-AUTH. Define a `code` such as "
                "`ZINTRA-INF-<NAME>` to make this error identifiable.",
                "CustomInvokerError does not define a `code`. Using ZINTRA-INF-UNKNOWN. Define a `code` such as "
                "`ZINTRA-INF-<NAME>` to make this error identifiable."}));
  // The template argument states which class the factory builds; here it is spelled out with the
  // class itself.
  auto quota = ProviderRateLimitError::insufficient_quota<ProviderRateLimitError>();
  EXPECT_EQ(quota.class_name(), "ProviderRateLimitError");
  CustomValueError custom;
  EXPECT_EQ(custom.code(), "X-CUSTOM");
  EXPECT_EQ(custom.message(), RidiziradValueError().default_message());
  // raise() throws with the type intact, so a handler for the built-in kind still matches two
  // levels down from it.
  EXPECT_THROW(custom.raise(), zintra_core::ValueError);
}

}  // namespace
}  // namespace zintra_ridizirad::exceptions
