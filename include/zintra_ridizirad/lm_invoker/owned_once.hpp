#pragma once
// OwnedOnce: the slot behind an invoker's (or a namespace's) accessor of an object it makes on
// first use.
#include <memory>
#include <mutex>

namespace zintra_ridizirad::lm_invoker::detail {

// An object made on first use (through a virtual factory), owned, and handed out by reference
// from then on. A failed make leaves the slot empty for the next use. Not copyable: a copy of
// the owner starts with an empty slot.
template <class T>
class OwnedOnce {
 public:
  template <class Make>
  T& get(Make&& make) const {
    std::call_once(flag_, [&] { value_ = make(); });
    return *value_;
  }

 private:
  mutable std::once_flag flag_;
  mutable std::unique_ptr<T> value_;
};

}  // namespace zintra_ridizirad::lm_invoker::detail
