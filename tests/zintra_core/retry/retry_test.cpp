/*
 * Drives retry() with scripted failures and checks how often it calls the attempt, how long it
 * waits between calls and which error finally leaves it. Script stands for the attempt and
 * FakeTime replaces the sleep, so back-off is compared as numbers without real waiting. Along the
 * way a failure may pass through translators, a retryability decision, the caller's may_retry veto
 * and the delay computation. Timeouts and cancellations skip the translators, and the tests for
 * them use real timers.
 */
#include "zintra_core/retry/retry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"

namespace zc = zintra_core::concurrency;
using zintra_core::BaseError;
using zintra_core::CancelledError;
using zintra_core::ExternalError;
using zintra_core::Json;
using zintra_core::RetryConfig;
using zintra_core::Task;
using zintra_core::TimeoutError;
using zintra_core::ValidationError;
using zintra_core::ValueError;
using zintra_core::retry::retry;
using zintra_core::retry::RetryHooks;

namespace {

// A library error whose instance carries the recovery hint (as error translation sets it).
class HintedError : public BaseError {
 public:
  // Retryable by default; pass nullptr for an error without a hint, or a JSON object for a
  // specific one.
  explicit HintedError(std::string message, Json recovery = Json{{"retryable", true}})
      : BaseError(std::move(message)) {
    set_recovery(std::move(recovery));
  }
  ZINTRA_ERROR_CLASS_BODY(HintedError, "HintedError", BaseError)
};

// Records the waits instead of sleeping.
struct FakeTime {
  std::vector<double> waits;
  RetryHooks hooks() {
    // The lambda keeps a pointer to this FakeTime, so the object must outlive every retry that
    // uses the hooks.
    return {[this](double seconds) -> Task<void> {
              waits.push_back(seconds);
              co_return;
            },
            [] { return 0.0; }};
  }
};

// An attempt that fails with the next error of a list, then returns `result`.
struct Script {
  std::vector<std::exception_ptr> errors;
  int calls = 0;
  Task<int> operator()() {
    // The call number doubles as the index into errors, so with three errors calls 0 to 2 throw
    // and call 3 returns 42. As this is a coroutine, the error surfaces when the task is awaited,
    // and the Script must still exist then.
    int call = calls++;
    if (call < static_cast<int>(errors.size())) std::rethrow_exception(errors[call]);
    co_return 42;
  }
};

RetryConfig no_jitter(int max_retries) {
  RetryConfig config;
  config.max_retries = max_retries;
  config.jitter = false;
  return config;
}

TEST(Retry, RetriesRetryableErrorsWithExponentialBackOff) {
  FakeTime time;
  Script script{{std::make_exception_ptr(HintedError("1")), std::make_exception_ptr(TimeoutError("2")),
                 std::make_exception_ptr(HintedError("3"))}};
  auto config = no_jitter(3);
  config.base_delay = 1.5;
  EXPECT_EQ(zc::syncify(retry(config, [&] { return script(); }, time.hooks())), 42);
  EXPECT_EQ(script.calls, 4);
  // Each wait is base_delay times 2 to the power of the retry index: 1.5 * 1, 1.5 * 2, 1.5 * 4.
  // All stay below the default maximum of 10.
  EXPECT_EQ(time.waits, (std::vector<double>{1.5, 3.0, 6.0}));
}

TEST(Retry, EachRetryIsLoggedAtInfoWithItsAttemptClassAndDelay) {
  zintra_core::logging::LogCapture logs;
  FakeTime time;
  Script script{{std::make_exception_ptr(HintedError("secret-in-message")), std::make_exception_ptr(TimeoutError("2"))}};
  // max_retries does not count the first attempt, so the log lines speak of 3 + 1 = 4 attempts
  // although the third one already succeeds.
  auto config = no_jitter(3);
  config.base_delay = 1.5;
  EXPECT_EQ(zc::syncify(retry(config, [&] { return script(); }, time.hooks())), 42);
  // The class names the error; its message (outside text) is not quoted.
  EXPECT_EQ(logs.texts(zintra_core::logging::Level::info),
            (std::vector<std::string>{"Retrying in 1.50 s (attempt 2 of 4) after HintedError",
                                      "Retrying in 3.00 s (attempt 3 of 4) after TimeoutError"}));
}

TEST(Retry, RaisesNonRetryableAndExhaustedErrorsWithTheirType) {
  // An error that may not be retried gives one call; a retryable one gives max_retries + 1 calls
  // before it is raised.
  struct Case {
    std::exception_ptr error;
    int max_retries;
    int expected_calls;
  };
  const Case cases[] = {
      {std::make_exception_ptr(HintedError("no hint", nullptr)), 3, 1},
      {std::make_exception_ptr(HintedError("not retryable", Json{{"retryable", false}})), 3, 1},
      {std::make_exception_ptr(HintedError("retryable")), 2, 3},
  };
  for (const auto& c : cases) {
    FakeTime time;
    // Four errors cover the largest possible number of calls here, 3 + 1, so a wrongly retried
    // case cannot end in the script's success.
    Script script{{c.error, c.error, c.error, c.error}};
    EXPECT_THROW(zc::syncify(retry(no_jitter(c.max_retries), [&] { return script(); }, time.hooks())), HintedError);
    EXPECT_EQ(script.calls, c.expected_calls);
  }
  // A plain error is not retried unless its class is listed.
  FakeTime time;
  Script plain{{std::make_exception_ptr(ValueError("v")), std::make_exception_ptr(ValueError("v"))}};
  EXPECT_THROW(zc::syncify(retry(no_jitter(2), [&] { return plain(); }, time.hooks())), ValueError);
  EXPECT_EQ(plain.calls, 1);
  auto listed = no_jitter(2);
  // Classes are listed by name, as text, which lets the list come from JSON.
  listed.retry_on_exceptions = std::vector<std::string>{"ValueError"};
  // Rewinds the script so that both errors are thrown again; the second and last permitted retry
  // then returns 42.
  plain.calls = 0;
  EXPECT_EQ(zc::syncify(retry(listed, [&] { return plain(); }, time.hooks())), 42);
}

TEST(Retry, StopsWhenTheCallerForbidsFurtherAttempts) {
  // The caller's verdict comes after translation: the error raised is the translated one.
  auto config = no_jitter(3);
  // Turns the raw library error into one that carries a retryable hint and hands anything else
  // back unchanged.
  config.error_translators.push_back([](std::exception_ptr e) -> std::exception_ptr {
    try {
      std::rethrow_exception(e);
    } catch (const ExternalError& raw) {
      return std::make_exception_ptr(HintedError("translated " + raw.message()));
    } catch (...) {
      return e;
    }
  });
  auto raw = std::make_exception_ptr(ExternalError("openai.APIConnectionError", "reset"));
  for (int allowed_retries : {0, 1, 3}) {
    SCOPED_TRACE(allowed_retries);
    FakeTime time;
    Script script{{raw, raw, raw}};
    int asked = 0;
    auto hooks = time.hooks();
    // The counter grows with each question: with 1 allowed, the first answer is yes and the second
    // no, giving two calls. With 3 allowed, the script runs out of errors before a refusal is due.
    hooks.may_retry = [&] { return asked++ < allowed_retries; };
    if (allowed_retries < 3) {
      EXPECT_THROW(zc::syncify(retry(config, [&] { return script(); }, hooks)), HintedError);
      EXPECT_EQ(script.calls, allowed_retries + 1);
    } else {
      EXPECT_EQ(zc::syncify(retry(config, [&] { return script(); }, hooks)), 42);
      EXPECT_EQ(script.calls, 4);
    }
  }
}

TEST(Retry, TranslatesEveryFailureInOrderAndActsOnTheTranslation) {
  FakeTime time;
  std::vector<std::string> seen;
  auto config = no_jitter(2);
  // The first translator sees the raw error; the second sees the first one's result.
  config.error_translators.push_back([&](std::exception_ptr e) -> std::exception_ptr {
    // The reference to seen is held by the config, so seen must live as long as the config is in
    // use.
    seen.push_back("1:" + zintra_core::exceptions::class_name_of(e));
    try {
      std::rethrow_exception(e);
    } catch (const ExternalError& raw) {
      return std::make_exception_ptr(HintedError("translated " + raw.message()));
    } catch (...) {
      return e;
    }
  });
  config.error_translators.push_back([&](std::exception_ptr e) -> std::exception_ptr {
    seen.push_back("2:" + zintra_core::exceptions::class_name_of(e));
    return e;
  });
  auto raw = std::make_exception_ptr(ExternalError("openai.RateLimitError", "slow down"));
  Script script{{raw, raw, raw}};
  try {
    zc::syncify(retry(config, [&] { return script(); }, time.hooks()));
    FAIL() << "no error";
  } catch (const HintedError& e) {
    EXPECT_EQ(e.message(), "translated slow down");
  }
  EXPECT_EQ(script.calls, 3);
  // Three attempts times two translators make six entries: the last failure is translated too,
  // although no retry follows it. The class name appears without its module prefix.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:RateLimitError", "2:HintedError", "1:RateLimitError",
                                            "2:HintedError", "1:RateLimitError", "2:HintedError"}));
}

TEST(Retry, TimesOutEachAttemptWithoutTranslatingTheTimeout) {
  FakeTime time;
  int calls = 0, translated = 0;
  auto config = no_jitter(1);
  config.timeout = 0.02;
  config.error_translators.push_back([&](std::exception_ptr e) {
    ++translated;
    return e;
  });
  // Sleeps on the real clock, because the fake hook only replaces the wait between attempts; the
  // 0.02 s limit is what ends each call.
  auto slow = [&]() -> Task<int> {
    ++calls;
    co_await zc::sleep(std::chrono::hours(1));
    co_return 0;
  };
  try {
    zc::syncify(retry(config, slow, time.hooks()));
    FAIL() << "no timeout";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.message(), "The operation timed out after 0.02 seconds.");
  }
  // One retry makes two calls, so the limit applies to each attempt anew, and a timeout is retried
  // without being listed or hinted.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(translated, 0);
  EXPECT_EQ(time.waits.size(), 1u);
}

TEST(Retry, HonoursRetryAfterHintsUpToTheMaximumDelay) {
  FakeTime time;
  Script script{{std::make_exception_ptr(HintedError("a", Json{{"retryable", true}, {"retry_after_seconds", 7}})),
                 std::make_exception_ptr(HintedError("b", Json{{"retryable", true}, {"retry_after_seconds", 3600}})),
                 std::make_exception_ptr(HintedError("c", Json{{"retryable", true}, {"retry_after_seconds", 0}}))}};
  EXPECT_EQ(zc::syncify(retry(no_jitter(3), [&] { return script(); }, time.hooks())), 42);
  // The hint of 7 replaces the computed 1, the hint of 3600 is cut to the maximum of 10, and the
  // hint of 0 leaves the computed 1 * 2 * 2 = 4 in place.
  EXPECT_EQ(time.waits, (std::vector<double>{7.0, 10.0, 4.0}));
}

TEST(Retry, DelayTable) {
  using zintra_core::retry::retry_delay;
  RetryConfig config;  // jitter on, base 1, factor 2, max 10
  // Jitter scales the back-off by 0.5 + 0.5 * draw, so a draw of 0 halves the base delay of 1 and
  // a draw of 1 keeps the full delay.
  EXPECT_DOUBLE_EQ(retry_delay(config, 0, std::nullopt, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(retry_delay(config, 2, std::nullopt, 0.999999), 4.0 * (0.5 + 0.5 * 0.999999));
  // 2 to the power of 10 is 1024, far above the maximum, so the result is the cap.
  EXPECT_DOUBLE_EQ(retry_delay(config, 10, std::nullopt, 1.0), 10.0);
  EXPECT_DOUBLE_EQ(retry_delay(config, 5000, std::nullopt, 1.0), 10.0);  // no overflow
  // The hint is not scaled by jitter: a draw of 0 would otherwise halve it to 1.
  EXPECT_DOUBLE_EQ(retry_delay(config, 0, 2.0, 0.0), 2.0);
}

TEST(Retry, PassesCancellationThroughUntouched) {
  // Raised by the attempt: neither translated nor retried.
  FakeTime time;
  int translated = 0;
  auto config = no_jitter(3);
  // Even a list as broad as this must not make a cancellation retryable.
  config.retry_on_exceptions = std::vector<std::string>{"Exception"};
  config.error_translators.push_back([&](std::exception_ptr e) {
    ++translated;
    return e;
  });
  Script script{{std::make_exception_ptr(CancelledError())}};
  EXPECT_THROW(zc::syncify(retry(config, [&] { return script(); }, time.hooks())), CancelledError);
  EXPECT_EQ(script.calls, 1);
  EXPECT_EQ(translated, 0);

  // Also under a timeout, where the attempt runs beside the timer: the caller gets the
  // cancellation, never a result the attempt did not make.
  config.timeout = 5.0;
  Script timed{{std::make_exception_ptr(CancelledError())}};
  EXPECT_THROW(zc::syncify(retry(config, [&] { return timed(); }, time.hooks())), CancelledError);
  EXPECT_EQ(timed.calls, 1);
  EXPECT_EQ(translated, 0);
  config.timeout.reset();

  // The retrying coroutine itself cancelled while an attempt runs.
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::exception_ptr outcome;
  int calls = 0;
  // Far longer than the 5 ms before the signal fires, so the outcome can only come from the
  // cancellation and not from the timeout.
  config.timeout = 60.0;
  zc::spawn(io.get_executor(),
            retry(config,
                  [&]() -> Task<int> {
                    ++calls;
                    co_await zc::sleep(std::chrono::hours(1));
                    co_return 0;
                  }),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) { outcome = e; }));
  // The signal is passed as an argument instead of being captured, because the temporary lambda is
  // gone before io.run() resumes the coroutine.
  zc::spawn(io.get_executor(), [](boost::asio::cancellation_signal& s) -> Task<void> {
    co_await zc::sleep(std::chrono::milliseconds(5));
    s.emit(boost::asio::cancellation_type::terminal);
  }(signal));
  io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(translated, 0);
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(outcome));
}

TEST(RetryConfig, DefaultsJsonAndValidation) {
  RetryConfig defaults;
  EXPECT_EQ(defaults.to_json().dump(),
            R"({"max_retries":0,"timeout":null,"base_delay":1.0,"max_delay":10.0,"jitter":true,)"
            R"("exponential_base":2.0,"retry_on_exceptions":null})");
  // The integer 30 is accepted for the timeout and stored as the double 30.0.
  auto parsed = RetryConfig::from_json(Json{{"max_retries", 2}, {"timeout", 30}, {"retry_on_exceptions", {"ValueError"}}});
  EXPECT_EQ(parsed.max_retries, 2);
  EXPECT_EQ(parsed.timeout, 30.0);
  EXPECT_EQ(parsed.retry_on_exceptions, std::vector<std::string>{"ValueError"});
  EXPECT_EQ(RetryConfig::from_json(parsed.to_json()).to_json(), parsed.to_json());

  // Zero is refused for the timeout just like a negative value; having no limit is expressed by
  // null. An unknown key is an error too.
  for (const Json& bad : {Json{{"max_retries", -1}}, Json{{"timeout", 0}}, Json{{"timeout", -2.5}}, Json{{"extra", 1}}})
    EXPECT_THROW(RetryConfig::from_json(bad), ValidationError) << bad.dump();
  RetryConfig negative;
  // Setting the field directly bypasses the checks of from_json, so validate() and retry() each
  // have to catch it.
  negative.max_retries = -1;
  EXPECT_THROW(negative.validate(), ValidationError);
  // Invalid configurations are refused before any attempt.
  int calls = 0;
  EXPECT_THROW(zc::syncify(retry(negative, [&]() -> Task<int> {
                 ++calls;
                 co_return 1;
               })),
               ValidationError);
  EXPECT_EQ(calls, 0);
}

}  // namespace
