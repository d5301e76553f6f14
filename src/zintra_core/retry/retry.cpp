/*
 * Runs an asynchronous attempt until it succeeds, fails for good or uses up its retries, waiting
 * in between. retry_void checks the configuration, awaits the attempt, under a time limit if one
 * is set, and passes a failure through the configured translators. is_retryable judges the
 * translated error, and retry_delay computes the wait from the attempt index and any hint that
 * retry_after_of finds in the error. The configuration also converts to and from JSON, with the
 * same field checks there as for a record built directly.
 */
#include "zintra_core/retry/retry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_core::retry {

namespace {

constexpr const char* kTitle = "RetryConfig";

void check_fields(types::RecordReader& r, const RetryConfig& c) {
  // Zero is allowed and means a single attempt with no retry.
  r.check(c.max_retries >= 0, "max_retries", "greater_than_equal", "Input should be greater than or equal to 0");
  r.check(!c.timeout || *c.timeout > 0, "timeout", "greater_than", "Input should be greater than 0");
}

double default_random() {
  // One engine per thread, so concurrent draws need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

const logging::Logger& retry_logger() {
  static const logging::Logger logger = logging::LoggerManager().get_logger("zintra_core.retry");
  return logger;
}

}  // namespace

void RetryConfig::validate() const {
  // Every retried call checks its record: the valid case must not cost a JSON round trip.
  if (max_retries >= 0 && (!timeout || *timeout > 0)) return;
  // Reached only with a bad value: going through JSON reports it by the same reader and checks as
  // from_json.
  const Json data = to_json();
  types::RecordReader r(data, kTitle);
  for (const auto& [key, value] : data.items()) r.mark(key);
  check_fields(r, *this);
  r.finish();
}

RetryConfig RetryConfig::from_json(const Json& data) {
  types::RecordReader r(data, kTitle);
  RetryConfig c;
  c.max_retries = r.optional<int>("max_retries", c.max_retries);
  c.timeout = r.optional<std::optional<double>>("timeout", c.timeout);
  c.base_delay = r.optional<double>("base_delay", c.base_delay);
  c.max_delay = r.optional<double>("max_delay", c.max_delay);
  c.jitter = r.optional<bool>("jitter", c.jitter);
  c.exponential_base = r.optional<double>("exponential_base", c.exponential_base);
  c.retry_on_exceptions =
      r.optional<std::optional<std::vector<std::string>>>("retry_on_exceptions", c.retry_on_exceptions);
  check_fields(r, c);
  r.finish();
  return c;
}

Json RetryConfig::to_json() const {
  Json out = Json::object();
  out["max_retries"] = max_retries;
  out["timeout"] = timeout ? Json(*timeout) : Json(nullptr);
  out["base_delay"] = base_delay;
  out["max_delay"] = max_delay;
  out["jitter"] = jitter;
  out["exponential_base"] = exponential_base;
  out["retry_on_exceptions"] = retry_on_exceptions ? Json(*retry_on_exceptions) : Json(nullptr);
  return out;
}

double retry_delay(const RetryConfig& config, int retry_index, std::optional<double> retry_after, double random) {
  // With base_delay 1, exponential_base 2 and max_delay 10, indexes 0 to 4 give 1, 2, 4, 8 and 16,
  // the last cut to 10.
  double delay = config.base_delay * std::pow(config.exponential_base, retry_index);
  // A large index can overflow to infinity, and zero times infinity is NaN, which std::min would
  // let through, so both become max_delay first.
  if (!std::isfinite(delay)) delay = config.max_delay;
  delay = std::min(delay, config.max_delay);
  // Jitter scales by 0.5 to 1 for a random number in 0 to 1: a delay of 8 with 0.5 becomes 6.
  if (config.jitter) delay *= 0.5 + 0.5 * random;
  // The hint can lengthen the wait but not shorten it, and comes after the jitter so that jitter
  // cannot cut below it. It is still capped: a hint of 20 with max_delay 10 counts as 10.
  if (retry_after) delay = std::max(delay, std::min(*retry_after, config.max_delay));
  return std::max(0.0, delay);
}

std::optional<double> retry_after_of(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    // Rethrowing is how the concrete type behind an exception_ptr is reached; whatever is not a
    // BaseError carries no hint.
    std::rethrow_exception(error);
  } catch (const BaseError& e) {
    const auto hint = e.recovery();
    if (!hint.is_object()) return std::nullopt;
    auto it = hint.find("retry_after_seconds");
    if (it == hint.end() || !it->is_number()) return std::nullopt;
    double seconds = it->get<double>();
    if (!std::isfinite(seconds)) return std::nullopt;
    return std::max(0.0, seconds);
  } catch (...) {
    return std::nullopt;
  }
}

bool is_retryable(const RetryConfig& config, const std::exception_ptr& translated) {
  // Tested first, so a cancellation is refused even if retry_on_exceptions would match it.
  if (!translated || exceptions::is_cancellation(translated)) return false;
  try {
    std::rethrow_exception(translated);
  } catch (const TimeoutError&) {
    return true;
  } catch (const Exception& e) {
    if (const auto* base = dynamic_cast<const BaseError*>(&e); base && base->retryable()) return true;
    if (e.is_instance("TimeoutError")) return true;
    if (config.retry_on_exceptions)
      for (const auto& name : *config.retry_on_exceptions)
        if (e.is_instance(name)) return true;
    return false;
  } catch (...) {
    // An exception outside the Exception hierarchy has no is_instance to ask, so the entry
    // "Exception" is the one name that covers it.
    if (config.retry_on_exceptions)
      for (const auto& name : *config.retry_on_exceptions)
        if (name == "Exception") return true;
    return false;
  }
}

namespace detail {

// The configuration is held by reference across suspensions, so the caller must keep it alive
// until the task ends; attempt and hooks are owned by the coroutine.
Task<void> retry_void(const RetryConfig& config, std::function<Task<void>()> attempt, RetryHooks hooks) {
  config.validate();

  for (int index = 0;; ++index) {
    // Handled after the catch block, since C++ forbids co_await inside a handler. Still null after
    // the try means the time limit ran out.
    std::exception_ptr error;
    try {
      if (!config.timeout) {
        co_await attempt();
        co_return;
      }
      if (co_await concurrency::detail::run_within(attempt(), *config.timeout)) co_return;
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // Cancellation of this coroutine is never translated nor retried.
      exceptions::rethrow_if_cancelled(error);
      for (const auto& translate : config.error_translators) {
        if (!translate) continue;
        // Translators chain: each sees the result of the one before, and a null result leaves the
        // error as it is.
        if (auto translated = translate(error)) error = std::move(translated);
      }
    } else {
      // The loop's own timeout: not an error of the attempt, so it is not translated.
      error = std::make_exception_ptr(TimeoutError(concurrency::detail::timeout_message(*config.timeout)));
    }

    // With max_retries 2 the attempts are indexes 0, 1 and 2, and a failure at 2 is rethrown.
    // may_retry is asked last, only when a retry is otherwise due.
    if (index >= config.max_retries || !is_retryable(config, error) || (hooks.may_retry && !hooks.may_retry()))
      std::rethrow_exception(error);
    // The default seams are set at the first retry: a call that succeeds at once needs neither.
    if (!hooks.sleep) hooks.sleep = [](double seconds) { return concurrency::sleep(seconds); };
    if (!hooks.random) hooks.random = default_random;
    const double delay = retry_delay(config, index, retry_after_of(error), hooks.random());
    // The error's class only: its message is outside text and may quote what it was sent.
    if (const auto& log = retry_logger(); log.enabled(logging::Level::info)) {
      char line[160];
      // The number shown is that of the coming attempt, counted from 1: after index 0 with
      // max_retries 2 it reads "attempt 2 of 3". A long class name is cut to fit the buffer.
      std::snprintf(line, sizeof line, "Retrying in %.2f s (attempt %d of %d) after %s", delay, index + 2,
                    config.max_retries + 1, exceptions::class_name_of(error).c_str());
      log.info(line);
    }
    co_await hooks.sleep(delay);
  }
}

}  // namespace detail

}  // namespace zintra_core::retry
