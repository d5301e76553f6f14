// The four-stage resolution, the retry-after step and the table lookups shared by every strategy.
#include <gtest/gtest.h>

#include "extraction_test_support.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace {

using namespace zintra_ridizirad::exceptions;
using namespace zintra_ridizirad::exceptions::extractor_strategy;
using namespace extraction_test;

// A strategy whose hooks read plain attributes: "detail", "status" and "headers".
class ProbeStrategy : public BaseExtractionStrategy {
 public:
  // The tables start empty, and an empty table matches nothing, so a test switches on just the
  // stages it fills. The status stage is the exception, as it has the default table.
  ErrorTable details;
  ErrorTable patterns;
  // Unset means the base class's table; set but empty means that no status resolves. The two must
  // stay distinct, as DefaultFactoryBuildsUnresolvedErrors depends on the second.
  std::optional<ErrorTable> statuses;
  ErrorTable names;
  ErrorFactory fallback;
  // These make the detail hook fail on demand. Cancellation is tested first in the hook, so it
  // wins when both flags are set.
  bool throw_in_detail = false;
  bool cancel_in_detail = false;

  const ErrorTable& response_detail_mapping() const override { return details; }
  const ErrorTable& message_pattern_mapping() const override { return patterns; }
  const ErrorTable& status_code_mapping() const override {
    return statuses ? *statuses : BaseExtractionStrategy::status_code_mapping();
  }
  const ErrorTable& exception_mapping() const override { return names; }
  // An unset factory is reported as null, which leaves an unresolved error unresolved. The pointer
  // refers to a member, so it is good only as long as the strategy lives.
  const ErrorFactory* default_error_factory() const override { return fallback ? &fallback : nullptr; }

  Json extract_response_detail(const RawError& error) const override {
    if (cancel_in_detail) throw zintra_core::CancelledError();
    if (throw_in_detail) throw zintra_core::ValueError("unreadable");
    return error.getattr("detail");
  }
  Json extract_status_code(const RawError& error) const override { return error.getattr("status"); }
  Json extract_headers(const RawError& error) const override {
    // An error without headers yields an empty object, so the retry-after step has something to
    // search.
    auto headers = error.attribute("headers");
    return headers ? *headers : Json::object();
  }
};

TEST(ExtractionFramework, BaseStrategyResolvesNothing) {
  BaseExtractionStrategy base;
  // The error has a telling name, message and status, yet the result is null: the base class's
  // hooks draw nothing from it, even though its status table has ten entries.
  EXPECT_EQ(base.parse(provider_error("openai.RateLimitError", "rate limit", {{"status_code", 429}}), "X"), nullptr);
  EXPECT_EQ(base.status_code_mapping().size(), 10u);
  // Different addresses show that the base strategy does not hand out the shared map itself.
  EXPECT_NE(&base.status_code_mapping(), &HTTP_STATUS_TO_EXCEPTION_MAP());
}

TEST(ExtractionFramework, DefaultStatusTable) {
  const std::pair<int, const char*> rows[] = {
      {404, "ModelNotFoundError"},       {400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"},
      {402, "ProviderAuthError"},        {403, "ProviderAuthError"},        {429, "ProviderRateLimitError"},
      {500, "ProviderInternalError"},    {503, "ProviderOverloadedError"},  {422, "ProviderInvalidArgsError"},
      {529, "ProviderOverloadedError"},
  };
  const auto& entries = HTTP_STATUS_TO_EXCEPTION_MAP().entries();
  ASSERT_EQ(entries.size(), std::size(rows));
  // Order is compared as well as content, because the entries are kept in a fixed sequence.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, rows[i].first);
    EXPECT_EQ(entries[i].second.name(), rows[i].second);
  }
  for (int status : {408, 409, 502, 504}) EXPECT_EQ(HTTP_STATUS_TO_EXCEPTION_MAP().find(status), nullptr) << status;
}

TEST(ExtractionFramework, StatusWithRetryAfterGetsHint) {
  ProbeStrategy strategy;
  // The header is written "Retry-After" here and in lower case in other tests; both are found. Its
  // text "7" becomes the number 7 next to the class's `retryable` hint.
  auto built = strategy.parse(provider_error("x.E", "slow down", {{"status", 429}, {"headers", {{"Retry-After", "7"}}}}),
                              "OpenAILMInvoker");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->class_name(), "ProviderRateLimitError");
  EXPECT_EQ(built->debug_info()["status_code"], 429);
  EXPECT_EQ(built->recovery(), (Json{{"retryable", true}, {"retry_after_seconds", 7}}));
  EXPECT_EQ(built->message(), "[OpenAILMInvoker] The request was rate limited. Please try again later.");
  // The class's own hint is untouched.
  auto plain = strategy.parse(provider_error("x.E", "slow down", {{"status", 429}}), "X");
  EXPECT_EQ(plain->recovery(), (Json{{"retryable", true}}));
}

// The hint needs three things at once: status 429 or 503, a retryable error and a readable delay.
// So 529 gets none although its error is retryable, "soon" is ignored without harming the error,
// and 404 fails on the first two counts.
TEST(ExtractionFramework, RetryAfterOnlyForRetryable429And503) {
  ProbeStrategy strategy;
  struct Case {
    Json status;
    Json headers;
    const char* expected;
    bool hint;
  };
  const Case cases[] = {
      {529, {{"retry-after", "5"}}, "ProviderOverloadedError", false},
      {503, {{"retry-after", "soon"}}, "ProviderOverloadedError", false},
      {503, {{"retry-after", "5"}}, "ProviderOverloadedError", true},
      {404, {{"retry-after", "5"}}, "ModelNotFoundError", false},
      {"429", {{"retry-after", "5"}}, "None", false},  // text is no status
  };
  for (const auto& c : cases) {
    auto built = strategy.parse(provider_error("x.E", "m", {{"status", c.status}, {"headers", c.headers}}), "X");
    EXPECT_EQ(class_of(built), c.expected) << c.status;
    // The row with the text "429" resolves to null, so there is no recovery to inspect.
    if (built) {
      EXPECT_EQ(built->recovery().contains("retry_after_seconds"), c.hint) << c.status;
    }
  }
  auto not_found = strategy.parse(provider_error("x.E", "m", {{"status", 404}}), "X");
  EXPECT_TRUE(not_found->recovery().is_null());
}

TEST(ExtractionFramework, StagesRunInOrder) {
  ProbeStrategy strategy;
  // "Bad THINGS happened" fits both patterns; the first in table order decides, hence invalid
  // arguments and not context overflow.
  strategy.patterns = {{".*bad things.*", error_class<ProviderInvalidArgsError>()},
                       {".*things.*", error_class<ContextOverflowError>()}};
  strategy.details = {{"overloaded", error_class<ProviderOverloadedError>()}};
  strategy.names = {{"x.Special", error_class<ProviderAuthError>()}};

  // The message stage settles this before the status 429 is consulted. Debug info records the
  // pattern that matched, not the message text, and the header adds no hint because
  // ProviderInvalidArgsError is not retryable.
  auto by_message = strategy.parse(
      provider_error("x.Special", "Bad THINGS happened", {{"status", 429}, {"headers", {{"retry-after", "3"}}}}), "X");
  EXPECT_EQ(by_message->class_name(), "ProviderInvalidArgsError");
  EXPECT_EQ(by_message->debug_info()["message"], ".*bad things.*");
  EXPECT_FALSE(by_message->recovery().contains("retry_after_seconds"));

  // The message would match a pattern too, so this proves that the response detail is looked at
  // first.
  auto by_detail = strategy.parse(provider_error("x.Special", "bad things", {{"detail", "overloaded"}}), "X");
  EXPECT_EQ(by_detail->class_name(), "ProviderOverloadedError");
  EXPECT_EQ(by_detail->debug_info()["response_detail"], "overloaded");

  // A value its table lacks lets the next stage run.
  auto by_name = strategy.parse(provider_error("x.Special", "nothing", {{"detail", "unknown"}, {"status", 418}}), "X");
  // Detail "unknown", message "nothing" and status 418 each miss their table, which leaves the
  // exception name to decide.
  EXPECT_EQ(by_name->class_name(), "ProviderAuthError");
  EXPECT_EQ(by_name->debug_info()["exception_name"], "x.Special");
}

TEST(ExtractionFramework, MessagePatternRules) {
  ProbeStrategy strategy;
  // Matching starts at the beginning of the message but need not reach its end. "too long"
  // therefore misses "input too long", while ".*later.*" accepts "try later" and ignores the line
  // after it.
  strategy.patterns = {{"too long", error_class<ContextOverflowError>()}, {".*later.*", error_class<ProviderInternalError>()}};
  struct Case {
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"TOO LONG input", "ContextOverflowError"},       // case ignored
      {"input too long", "None"},                       // anchored at the start
      {"fine\nlater", "None"},                          // "." does not cross a line break
      {"try later\nagain", "ProviderInternalError"},
  };
  for (const auto& c : cases) EXPECT_EQ(class_of(strategy.parse(provider_error("x.E", c.message), "X")), c.expected) << c.message;
}

TEST(ExtractionFramework, InvalidPatternEndsOnlyTheMessageStage) {
  ProbeStrategy strategy;
  // The second pattern would match any message, but the broken one before it ends the stage. The
  // status 500 then decides.
  strategy.patterns = {{"(unclosed", error_class<ProviderAuthError>()}, {".*", error_class<ContextOverflowError>()}};
  EXPECT_EQ(class_of(strategy.parse(provider_error("x.E", "anything", {{"status", 500}}), "X")), "ProviderInternalError");
}

TEST(ExtractionFramework, FailingExtractorSkipsItsStageButCancellationLeaves) {
  ProbeStrategy strategy;
  // The detail "d" would give ProviderAuthError if it could be read. Since the hook throws, that
  // stage counts as having found nothing and the status 400 gives invalid arguments.
  strategy.details = {{"d", error_class<ProviderAuthError>()}};
  strategy.throw_in_detail = true;
  EXPECT_EQ(class_of(strategy.parse(provider_error("x.E", "m", {{"detail", "d"}, {"status", 400}}), "X")),
            "ProviderInvalidArgsError");
  // Swallowing this like an ordinary failure would let a cancelled task carry on, so it has to
  // leave parse().
  strategy.cancel_in_detail = true;
  EXPECT_THROW(strategy.parse(provider_error("x.E", "m", {{"detail", "d"}}), "X"), zintra_core::CancelledError);
}

TEST(ExtractionFramework, DefaultFactoryBuildsUnresolvedErrors) {
  ProbeStrategy strategy;
  // An empty table, not an unset one, so that 503 finds no entry and the default factory gets its
  // turn.
  strategy.statuses = ErrorTable{};
  strategy.fallback = error_class<ProviderOverloadedError>();
  auto built = strategy.parse(provider_error("x.E", "m", {{"status", 503}, {"headers", {{"retry-after-ms", "1500"}}}}), "X");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->class_name(), "ProviderOverloadedError");
  // The status stage did not resolve the error, so it left no `status_code` behind. The
  // retry-after step still reads the raw status 503 and turns 1500 milliseconds into 2 seconds.
  EXPECT_FALSE(built->debug_info().contains("status_code"));
  EXPECT_EQ(built->recovery()["retry_after_seconds"], 2);
}

// Values of another type than the keys match nothing, instead of failing the lookup (and losing
// the provider's error inside the retry loop).
TEST(ExtractionFramework, LookupsFollowPythonEquality) {
  // Arrays and objects cannot equal a key, and neither can 429.5, but 429.0 equals the integer
  // 429. An empty detail, "" or an empty array, likewise matches nothing and lets the status
  // decide.
  ProbeStrategy strategy;
  strategy.details = {{"code", error_class<ProviderAuthError>()}};
  struct Case {
    Json detail;
    Json status;
    const char* expected;
  };
  const Case cases[] = {
      {Json::array({"code"}), nullptr, "None"},
      {Json{{"code", 1}}, nullptr, "None"},
      {nullptr, Json::array({429}), "None"},
      {nullptr, Json{{"status", 429}}, "None"},
      {nullptr, 429.0, "ProviderRateLimitError"},
      {nullptr, 429.5, "None"},
      {nullptr, 0, "None"},
      {"", 404, "ModelNotFoundError"},
      {Json::array(), 400, "ProviderInvalidArgsError"},
  };
  for (const auto& c : cases) {
    Json attributes = Json::object();
    // Null in a row means that the attribute is left out altogether, not that it is present with a
    // null value.
    if (!c.detail.is_null()) attributes["detail"] = c.detail;
    if (!c.status.is_null()) attributes["status"] = c.status;
    std::exception_ptr error = provider_error("x.E", "m", attributes);
    BuiltError built;
    ASSERT_NO_THROW(built = strategy.parse(error, "X")) << attributes.dump();
    EXPECT_EQ(class_of(built), c.expected) << attributes.dump();
  }
  // As in Python, true equals 1, while text never equals a number.
  EXPECT_TRUE(python_key_equal(Json(true), Json(1)));
  EXPECT_FALSE(python_key_equal(Json("1"), Json(1)));
}

TEST(ExtractionFramework, ExceptionNames) {
  struct Case {
    std::exception_ptr error;
    const char* name;
  };
  // Core errors that mirror Python's are named under "builtins", the library's own carry their
  // module path, and a plain C++ exception becomes the general "builtins.Exception". The names
  // matter because the exception table is keyed by them.
  const Case cases[] = {
      {provider_error("openai.BadRequestError"), "openai.BadRequestError"},
      {std::make_exception_ptr(zintra_core::ValueError("v")), "builtins.ValueError"},
      {std::make_exception_ptr(RidiziradValueError("v")), "zintra_ridizirad.exceptions.exceptions.RidiziradValueError"},
      {std::make_exception_ptr(std::runtime_error("r")), "builtins.Exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawError(c.error).qualified_name(), c.name);
}

TEST(ExtractionFramework, TablesKeepPythonDictOrderAndUpdates) {
  ErrorTable table{{1, error_class<ProviderAuthError>()}, {2, error_class<ProviderAuthError>()}};
  // Setting a key that exists replaces its factory but keeps its place, so key 1 is still first
  // and the size ends at 3, not 4. A new key goes to the end. Place matters where the first match
  // wins, as with message patterns.
  table.set(1, error_class<ProviderBillingError>());
  table.set(3, error_class<ProviderInternalError>());
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.entries()[0].second.name(), "ProviderBillingError");
  EXPECT_EQ(table.entries()[2].first, 3);
}

}  // namespace
