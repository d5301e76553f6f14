/*
 * Checks the arithmetic and the consistency rules of token counts. A usage has two totals, each
 * with an optional breakdown that must add up to it; the constructor checks breakdowns it is
 * given, while from_token_details works out the remaining part itself. The two paths fail
 * differently: the constructor reports a ValidationError with the library error as its cause, and
 * the factory throws the library error directly when its parts exceed a total. Addition and the
 * text forms build on usages made in either way.
 */
#include "zintra_ridizirad/schema/token_usage.hpp"

#include <gtest/gtest.h>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::ValidationError;
using zintra_ridizirad::exceptions::RidiziradValueError;

// The library's own text, without the "Value error, " prefix that the validation error puts in
// front of it.
constexpr const char* kInputMessage =
    "Input token details must sum to input tokens. Make the input token details add up to the input tokens "
    "and retry.";

// Returns the message of the single validation error that f must raise, after checking that it is
// the library error's text with a prefix. For a failure inside the constructor; value_error_text
// below is for library errors that arrive unwrapped.
std::string validation_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.error_count(), 1u);
    EXPECT_EQ(e.errors()[0].type, "value_error");
    // The original library error travels as the cause.
    try {
      // Rethrowing is the way to look inside an exception_ptr, and it needs a non-null one. A
      // cause of another type escapes this handler and fails the test.
      std::rethrow_exception(e.cause());
    } catch (const RidiziradValueError& cause) {
      EXPECT_EQ("Value error, " + cause.str(), e.errors()[0].msg);
    }
    return e.errors()[0].msg;
  }
  ADD_FAILURE() << "no ValidationError";
  return {};
}

std::string value_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const RidiziradValueError& e) {
    return e.str();
  }
  ADD_FAILURE() << "no RidiziradValueError";
  return {};
}

TEST(TokenUsageTest, ReconciliationOfDetailsWithTotals) {
  TokenUsage empty;
  EXPECT_EQ(empty.input_tokens, 0);
  EXPECT_FALSE(empty.input_token_details);
  // A total without a breakdown has nothing to be compared with, so any non-negative number
  // passes.
  EXPECT_NO_THROW(TokenUsage(5));

  // The sum has to match exactly, not just stay within the total: 3 + 6 = 9 is too few for 10, 3 +
  // 8 = 11 is too many, and 3 + 7 = 10 passes.
  EXPECT_EQ(validation_message([] { TokenUsage(10, 0, InputTokenDetails{.cached_tokens = 3, .uncached_tokens = 6}); }),
            std::string("Value error, ") + kInputMessage);
  EXPECT_EQ(validation_message([] { TokenUsage(10, 0, InputTokenDetails{.cached_tokens = 3, .uncached_tokens = 8}); }),
            std::string("Value error, ") + kInputMessage);
  EXPECT_NO_THROW(TokenUsage(10, 0, InputTokenDetails{.cached_tokens = 3, .uncached_tokens = 7}));
  // Both wrong: the input check comes first.
  EXPECT_EQ(validation_message([] {
              TokenUsage(10, 4, InputTokenDetails{.uncached_tokens = 1}, OutputTokenDetails{.response_tokens = 1});
            }),
            std::string("Value error, ") + kInputMessage);
  EXPECT_EQ(validation_message([] { TokenUsage(0, 4, std::nullopt, OutputTokenDetails{.response_tokens = 1}); }),
            "Value error, Output token details must sum to output tokens. Make the output token details add up to "
            "the output tokens and retry.");
  EXPECT_THROW(TokenUsage(-1), ValidationError);
  EXPECT_THROW(TokenUsage::from_json(Json{{"input_tokens", "x"}}), ValidationError);
}

TEST(TokenUsageTest, FromTokenDetails) {
  auto zero = TokenUsage::from_token_details();
  // The factory gives breakdowns full of zeros even without arguments, whereas a default-built
  // usage has none. The difference matters for addition.
  EXPECT_EQ(zero.input_token_details, InputTokenDetails{});
  EXPECT_EQ(zero.output_token_details, OutputTokenDetails{});

  auto plain = TokenUsage::from_token_details(100, 50);
  // What is not cached or written to the cache counts as uncached: 100 - 0 - 0 = 100. Output minus
  // thinking is likewise the response: 50 - 0 = 50.
  EXPECT_EQ(plain.input_token_details->uncached_tokens, 100);
  EXPECT_EQ(plain.output_token_details->response_tokens, 50);
  EXPECT_EQ(TokenUsage::from_token_details(100, 50, 0, 0, 0), plain);

  auto full_cache = TokenUsage::from_token_details(100, std::nullopt, 60, 40);
  // The limit is inclusive: 100 - 60 - 40 = 0 is accepted, while 41 in place of 40 fails in the
  // first case below.
  EXPECT_EQ(full_cache.input_token_details->uncached_tokens, 0);

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Omitted counts enter the checks and the messages as 0, which is why 10 thinking tokens exceed
  // an output of 0. A total of -5 is caught by the same comparison, since 0 is greater than -5.
  const Case cases[] = {
      {[] { TokenUsage::from_token_details(100, std::nullopt, 60, 41); },
       "Cached tokens (60) plus cache write tokens (41) cannot be greater than input tokens (100). Lower the "
       "cached tokens and retry."},
      {[] { TokenUsage::from_token_details(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10); },
       "Thinking tokens (10) cannot be greater than output tokens (0). Lower the thinking tokens and retry."},
      {[] { TokenUsage::from_token_details(-5); },
       "Cached tokens (0) plus cache write tokens (0) cannot be greater than input tokens (-5). Lower the cached "
       "tokens and retry."},
      // Both checks would fail: the cached-tokens one wins.
      {[] { TokenUsage::from_token_details(1, 0, 2, 0, 3); },
       "Cached tokens (2) plus cache write tokens (0) cannot be greater than input tokens (1). Lower the cached "
       "tokens and retry."},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error_text(c.call), c.message);
  // A negative detail count that passes the checks fails at the detail record.
  EXPECT_THROW(TokenUsage::from_token_details(0, 0, -3), ValidationError);
}

TEST(TokenUsageTest, AdditionKeepsOnlyBreakdownsPresentOnBothSides) {
  auto both = TokenUsage::from_token_details(10, 5, 4, 0, 2);
  TokenUsage output_only(3, 2, std::nullopt, OutputTokenDetails{.thinking_tokens = 1, .response_tokens = 1});
  // Output parts are added one by one: thinking 2 + 1 = 3, response 3 + 1 = 4. The input breakdown
  // is dropped because one side has none, and a partial one would not add up to 13.
  auto sum = both + output_only;
  EXPECT_EQ(sum.input_tokens, 13);
  EXPECT_EQ(sum.output_tokens, 7);
  EXPECT_FALSE(sum.input_token_details);
  EXPECT_EQ(sum.output_token_details, (OutputTokenDetails{.thinking_tokens = 3, .response_tokens = 4}));
  EXPECT_EQ(both.output_token_details->thinking_tokens, 2);  // operands unchanged

  auto twice = both + TokenUsage::from_token_details(1, 1, 1, 0, 1);
  // The derived uncached counts are 10 - 4 = 6 and 1 - 1 = 0, so the sum is 6, and with 5 cached
  // tokens it matches the total of 11.
  EXPECT_EQ(twice.input_token_details, (InputTokenDetails{.cache_write_tokens = 0, .cached_tokens = 5, .uncached_tokens = 6}));
  EXPECT_EQ(twice.output_token_details, (OutputTokenDetails{.thinking_tokens = 3, .response_tokens = 3}));

  // A running sum that starts from a default usage loses the breakdowns at the first addition.
  // Starting from from_token_details() keeps them, as its zeros count as present.
  TokenUsage running;
  running = running + both;
  EXPECT_EQ(running.input_tokens, 10);
  EXPECT_FALSE(running.input_token_details);
}

TEST(TokenUsageTest, TextForms) {
  TokenUsage usage(100, 30, InputTokenDetails{.cached_tokens = 60, .uncached_tokens = 40});
  const char* expected =
      "TokenUsage(input_tokens=100, output_tokens=30, input_token_details=InputTokenDetails(cache_write_tokens=0, "
      "cached_tokens=60, uncached_tokens=40), output_token_details=None)";
  EXPECT_EQ(usage.repr(), expected);
  // Here str() gives the same text as repr(), type name included.
  EXPECT_EQ(usage.str(), expected);
  EXPECT_EQ(TokenUsage().repr(),
            "TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, output_token_details=None)");
  EXPECT_EQ(TokenUsage::from_json(usage.to_json()), usage);
}

}  // namespace
}  // namespace zintra_ridizirad::schema
