#pragma once
// The second half of every invoke, shared by the LM, EM and DM families: one span around the
// retried provider attempt (each attempt under the retry configuration's time limit), the error
// translation and the failure recorded on the span. A family states only what is its own, as the
// steps of a call record handed to call_model():
//
//   struct Call {
//     using Output = ...;
//     observability::SpanScope start_span();              // the family's span, name and attributes
//     State open(const observability::SpanScope& scope);  // what lives while the attempts run
//     const zintra_core::RetryConfig& retry_config();      // the invoker's own: read, never copied
//     zintra_core::retry::RetryHooks retry_hooks(State&);  // may_retry: whether an attempt may repeat
//     Task<Output> attempt(State&, bool last);             // last: no attempt follows, so it may
//                                                          // take the call's own data
//     // or, instead of attempt, an attempt that places its output in the call's slot itself:
//     Task<void> attempt_into(State&, bool last, std::optional<Output>& out);
//     std::exception_ptr translate(std::exception_ptr);     // what the caller gets for a failure
//     void succeeded(observability::Span&, const Output&);  // the reply's span attributes
//   };
//
// Private to the library: the families' bases build their call records in their invoke.cpp.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::utils {

// The caller's validated trace attributes as span attributes, in their order.
observability::Attributes span_attributes(const TraceAttributes& trace_attributes);

// Whether a call's span records anything: not while no tracer provider is installed. A family
// then takes untraced_call_span() and builds none of its span's name and attributes.
bool call_spans_record();
// The span of a call that records nothing: the current span's identity, as the no-op tracer's.
observability::SpanScope untraced_call_span();

// Starts the CLIENT span of one model call as the current span: "<operation> <model>" ("<operation>"
// with no model name), with the operation, the provider and (when given) whether the call streams
// set over the caller's attributes, and the model name when there is one.
observability::SpanScope start_call_span(std::string_view operation, const std::string& provider_name,
                                         const std::string& model_name, observability::Attributes attributes,
                                         std::optional<bool> stream = std::nullopt);

// Records a failed call on its span: the error's type ("CancelledError" for a cancellation), the
// exception and the error status with the error's message. The scope cannot see the error (a
// destructor cannot tell it from unwinding), so the road records it.
void record_call_failure(observability::Span& span, const std::exception_ptr& raised, bool cancelled);

namespace detail {

// The retried attempts of a call, the successful one's output placed in `out` (no frame of its
// own between): `config`, `attempt` and `out` are read where they are, so the caller awaits the
// task before any of them goes.
template <class Attempt, class Output>
zintra_core::Task<void> retry_into(const zintra_core::RetryConfig& config, Attempt& attempt, std::optional<Output>& out,
                                   zintra_core::retry::RetryHooks hooks) {
  return zintra_core::retry::detail::retry_void(
      config, [&attempt, &out] { return zintra_core::retry::detail::attempt_into(attempt, out); }, std::move(hooks));
}

}  // namespace detail

template <class Call>
zintra_core::Task<typename Call::Output> call_model(Call call) {
  using Output = typename Call::Output;
  const auto scope = call.start_span();
  observability::Span& span = scope.span();
  auto state = call.open(scope);
  std::exception_ptr error;
  // Empty until an attempt succeeds: a default output would build its members only to drop them.
  std::optional<Output> output;
  try {
    // An attempt that may be followed by another keeps the call's data for it; the last possible
    // one (the only one when there are no retries) may take it.
    int repeats = call.retry_config().max_retries;
    zintra_core::retry::RetryHooks hooks = call.retry_hooks(state);
    if constexpr (requires { call.attempt_into(state, true, output); }) {
      // The attempt fills `output` itself: no frame between the retries and the attempt. What it
      // reads is reached through one reference, so the retry loop's std::function holds the
      // lambda in place instead of allocating it.
      using State = decltype(state);
      struct Parts {
        Call& call;
        State& attempt_state;
        int& repeats;
        std::optional<Output>& output;
      } parts{call, state, repeats, output};
      auto attempt = [&parts] {
        return parts.call.attempt_into(parts.attempt_state, parts.repeats-- <= 0, parts.output);
      };
      auto running = zintra_core::retry::detail::retry_void(call.retry_config(), attempt, std::move(hooks));
      co_await std::move(running);
    } else {
      auto attempt = [&] { return call.attempt(state, repeats-- <= 0); };
      // The successful attempt's output goes straight into `output`, not through a retry frame.
      auto running = detail::retry_into(call.retry_config(), attempt, output, std::move(hooks));
      co_await std::move(running);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const bool cancelled = zintra_core::exceptions::is_cancellation(error);
    std::exception_ptr raised = cancelled ? error : call.translate(error);
    record_call_failure(span, raised, cancelled);
    std::rethrow_exception(raised);
  }
  call.succeeded(span, *output);
  co_return std::move(*output);
}

}  // namespace zintra_ridizirad::utils
