#pragma once
// A standard vector or optional whose construction, copy, move and destruction are compiled once,
// in the library unit that instantiates it, for the members of aggregates that programs build
// with designated initializers (an invoker's options). Such an aggregate's implicit destructor is
// compiled in every program that builds one; through these members it calls the library's
// instead of compiling the destruction of each element (a union, a vector of functions).
//
// Each is its standard base to every standard function, reads and writes as it, and converts from
// it; a unit that defines the members includes out_of_line_impl.hpp and instantiates the class:
//   template struct zintra_core::OutOfLineVector<zintra_ridizirad::schema::LMTool>;
// There is no `extern template` here: the members are declared only, so a program calls the
// library's, and an explicit instantiation declaration would make every unit lay the class out.
#include <optional>
#include <vector>

namespace zintra_core {

template <class T>
struct OutOfLineVector : std::vector<T> {
  using std::vector<T>::vector;
  OutOfLineVector() noexcept;
  // Besides the inherited constructors, which never copy or move the base.
  OutOfLineVector(std::vector<T> values) noexcept;
  OutOfLineVector(const OutOfLineVector& other);
  OutOfLineVector(OutOfLineVector&& other) noexcept;
  OutOfLineVector& operator=(const OutOfLineVector& other);
  OutOfLineVector& operator=(OutOfLineVector&& other) noexcept;
  ~OutOfLineVector();
};

template <class T>
struct OutOfLineOptional : std::optional<T> {
  using std::optional<T>::optional;
  OutOfLineOptional() noexcept;
  OutOfLineOptional(std::optional<T> value);
  OutOfLineOptional(const OutOfLineOptional& other);
  OutOfLineOptional(OutOfLineOptional&& other) noexcept;
  OutOfLineOptional& operator=(const OutOfLineOptional& other);
  OutOfLineOptional& operator=(OutOfLineOptional&& other) noexcept;
  ~OutOfLineOptional();
};

}  // namespace zintra_core
