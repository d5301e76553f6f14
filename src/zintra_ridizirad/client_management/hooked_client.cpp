/*
 * Wraps a client whose enter, exit, close check and teardown are supplied as callables in a
 * binding, and keeps a completed shutdown from running twice. close() and the exit hook share one
 * async lock and the closed_ flag, so whichever finishes first turns the other into a no-op. The
 * plain ManagedClient defaults do nothing on entry and close on exit.
 */
#include "zintra_ridizirad/client_management/hooked_client.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::client_management {

using zintra_core::Task;

Task<void> ManagedClient::aenter() { co_return; }

Task<std::optional<bool>> ManagedClient::aexit(std::exception_ptr) {
  auto closing = close();
  co_await std::move(closing);
  co_return std::nullopt;
}

namespace detail {

Task<void> run_blocking(std::function<void()> work) {
  auto running = zintra_core::concurrency::asyncify(std::move(work))();
  co_await std::move(running);
}

void throw_no_close_method() { throw exceptions::RidiziradValueError(NO_CLOSE_METHOD_MESSAGE); }

}  // namespace detail

HookedClientBase::HookedClientBase(Binding binding)
    : binding_(std::move(binding)), close_lock_(std::make_unique<zintra_core::concurrency::AsyncMutex>()) {}

HookedClientBase::~HookedClientBase() = default;

Task<void> HookedClientBase::close() {
  if (closed_) co_return;
  auto locking = close_lock_->lock();
  auto guard = co_await std::move(locking);
  // Checked again because another task may have finished the teardown while this one waited for
  // the lock.
  if (closed_) co_return;
  auto teardown = binding_.teardown();
  co_await std::move(teardown);
  // Set only after the teardown succeeds: if it throws, a later close() tries again.
  closed_ = true;
}

bool HookedClientBase::is_closed() {
  if (closed_) return true;
  if (!binding_.raw_is_closed) return false;
  return binding_.raw_is_closed();
}

Task<void> HookedClientBase::aenter() {
  if (binding_.raw_enter) {
    auto entering = binding_.raw_enter();
    co_await std::move(entering);
  }
}

Task<std::optional<bool>> HookedClientBase::aexit(std::exception_ptr error) {
  // The raw exit hook stands in for the teardown unless the binding marks its teardown as
  // explicit; then close() does the work and the error isn't passed on.
  if (binding_.raw_exit && !binding_.explicit_teardown) {
    auto locking = close_lock_->lock();
    auto guard = co_await std::move(locking);
    if (closed_) co_return std::nullopt;
    auto exiting = binding_.raw_exit(std::move(error));
    auto answer = co_await std::move(exiting);
    closed_ = true;
    co_return answer;
  }
  auto closing = close();
  co_await std::move(closing);
  co_return std::nullopt;
}

}  // namespace zintra_ridizirad::client_management
