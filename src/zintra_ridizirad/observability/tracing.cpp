#include "zintra_ridizirad/observability/tracing.hpp"

#include "zintra_ridizirad/version.hpp"

namespace zintra_ridizirad::observability {

namespace detail {

std::shared_ptr<Tracer> OnceTracer::get() {
  if (ready_.load(std::memory_order_acquire)) return tracer_;
  std::lock_guard lock(mutex_);
  if (!ready_.load(std::memory_order_relaxed)) {
    tracer_ = factory_();  // a throw leaves the cell empty; the next call tries again
    ready_.store(true, std::memory_order_release);
  }
  return tracer_;
}

}  // namespace detail

std::shared_ptr<Tracer> get_tracer() {
  // The version is the one the library was built with, so there is no lookup that can miss.
  static detail::OnceTracer cell(
      [] { return get_tracer_provider()->get_tracer(TRACER_NAME, zintra_ridizirad::version()); });
  return cell.get();
}

}  // namespace zintra_ridizirad::observability
