#pragma once
// Retry with per-attempt timeout, error translation and exponential back-off.
//
//   RetryConfig config;
//   config.max_retries = 3;
//   config.timeout = 30.0;
//   config.error_translators.push_back(translator);
//   Response r = co_await retry(config, [&] { return client.send(request); });
//
// Each attempt is a fresh call of `fn` (a callable returning Task<T>). An attempt that fails is
// handled so:
// - cancellation passes through at once, untranslated and never retried;
// - otherwise the error goes through every translator of `error_translators`, in order, and the
//   translated error takes its place;
// - the attempt is retried (while retries remain) when the translated error is a BaseError whose
//   recovery hint marks it retryable, a TimeoutError, or an instance of a class named in
//   `retry_on_exceptions`; otherwise it is raised at once, with its dynamic type.
// An attempt that outlives `timeout` is cancelled and counts as a TimeoutError("The operation timed
// out after <timeout> seconds."); that error is the loop's own and is not translated.
//
// Wait before retry n (n = 0 for the first retry): min(max_delay, base_delay * exponential_base^n),
// with jitter scaled by a uniform factor in [0.5, 1.0]. A translated BaseError may carry a
// retry-after hint: a number of seconds under "retry_after_seconds" in its recovery() mapping (where
// the provider error translation records the Retry-After header). The wait is then at least the
// hint, but never more than max_delay, so the configured limit on waiting holds.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"

namespace zintra_core::retry {

// Maps the error of an attempt to the error the loop works with (may return it unchanged).
using ErrorTranslator = std::function<std::exception_ptr(std::exception_ptr)>;

struct RetryConfig {
  int max_retries = 0;                // retries after the first attempt (>= 0)
  std::optional<double> timeout;      // seconds per attempt; none means no limit (> 0 when set)
  double base_delay = 1.0;
  double max_delay = 10.0;
  bool jitter = true;
  double exponential_base = 2.0;
  std::optional<std::vector<std::string>> retry_on_exceptions;  // class names, as is_instance takes
  std::vector<ErrorTranslator> error_translators;

  // ValidationError "RetryConfig" on a negative max_retries or a timeout <= 0.
  void validate() const;
  // The fields above except error_translators (callables are not data).
  static RetryConfig from_json(const Json& data);
  Json to_json() const;
};

// Seams: where the loop sleeps and draws its jitter (defaults: real sleep, a random uniform), and
// whether it may retry at all.
struct RetryHooks {
  std::function<Task<void>(double seconds)> sleep;
  std::function<double()> random;  // uniform in [0, 1)
  // Asked after a failed attempt that could be retried; false raises its (translated) error at
  // once. For callers that know an attempt had effects a repetition would duplicate.
  std::function<bool()> may_retry;
};

// The wait before retry `retry_index` (0-based) for an error with an optional retry-after hint;
// `random` is the jitter draw in [0, 1).
double retry_delay(const RetryConfig& config, int retry_index, std::optional<double> retry_after, double random);
// The retry-after hint of an error, when it carries one.
std::optional<double> retry_after_of(const std::exception_ptr& error);
// Whether the loop retries `translated` under `config`.
bool is_retryable(const RetryConfig& config, const std::exception_ptr& translated);

namespace detail {
Task<void> retry_void(const RetryConfig& config, std::function<Task<void>()> attempt, RetryHooks hooks);

template <class F, class R>
Task<void> attempt_into(F& fn, std::optional<R>& out) {
  out.emplace(co_await fn());
}
}  // namespace detail

// retry() under a configuration that is read where it is, not copied: for a caller whose
// configuration outlives the returned task (an invoker's own, read on every call).
template <class F>
auto retry_with(const RetryConfig& config, F fn, RetryHooks hooks = {})
    -> std::invoke_result_t<F&> {
  using TaskType = std::invoke_result_t<F&>;
  using R = typename TaskType::value_type;
  if constexpr (std::is_void_v<R>) {
    auto running = detail::retry_void(config, [&fn] { return fn(); }, std::move(hooks));
    co_await std::move(running);
  } else {
    std::optional<R> out;
    auto running = detail::retry_void(config, [&fn, &out] { return detail::attempt_into(fn, out); }, std::move(hooks));
    co_await std::move(running);
    co_return std::move(*out);
  }
}

template <class F>
auto retry(RetryConfig config, F fn, RetryHooks hooks = {})
    -> std::invoke_result_t<F&> {
  auto running = retry_with(config, std::move(fn), std::move(hooks));
  co_return co_await std::move(running);
}

}  // namespace zintra_core::retry

namespace zintra_core {
using retry::RetryConfig;
}  // namespace zintra_core
