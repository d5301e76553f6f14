#pragma once
// OwnedOnce: the slot behind an invoker's (or a namespace's) accessor of an object it makes on
// first use.
#include <memory>
#include <mutex>

namespace zintra_ridizirad::lm_invoker::detail {

// The untyped part of a slot. The object is held by an untyped pointer and its deleter rather
// than a std::unique_ptr<T>: every invoker holds five slots, and each unique_ptr of its own type
// made every unit that includes the invoker header instantiate a unique_ptr and its tuple.
class OwnedOnceSlot {
 public:
  OwnedOnceSlot() = default;
  OwnedOnceSlot(const OwnedOnceSlot&) = delete;
  OwnedOnceSlot& operator=(const OwnedOnceSlot&) = delete;
  ~OwnedOnceSlot() {
    if (value_ != nullptr) delete_(value_);
  }

 protected:
  mutable std::once_flag flag_;
  mutable void* value_ = nullptr;
  mutable void (*delete_)(void*) = nullptr;  // set with value_, for its type
};

// An object made on first use (through a virtual factory), owned, and handed out by reference
// from then on. A failed make leaves the slot empty for the next use. Not copyable: a copy of
// the owner starts with an empty slot.
template <class T>
class OwnedOnce : private OwnedOnceSlot {
 public:
  template <class Make>
  T& get(Make&& make) const {
    std::call_once(flag_, [&] {
      std::unique_ptr<T> made = make();
      delete_ = [](void* value) { delete static_cast<T*>(value); };
      value_ = made.release();
    });
    return *static_cast<T*>(value_);
  }
};

}  // namespace zintra_ridizirad::lm_invoker::detail
