/*
 * Defines each special member with `= default` outside the class, which makes it user-provided, so
 * an explicit instantiation compiles the element handling and users of the class need only call
 * it.
 */
#pragma once
// The members of OutOfLineVector and OutOfLineOptional, for the library unit that instantiates one
// (`template struct zintra_core::OutOfLineVector<T>;`). Programs include out_of_line.hpp only.
#include <utility>

#include "zintra_core/types/out_of_line.hpp"

namespace zintra_core {

template <class T>
OutOfLineVector<T>::OutOfLineVector() noexcept = default;
// Taking `values` by value puts an lvalue's copy, which may throw, in the caller; only the
// non-throwing buffer move runs under `noexcept`.
template <class T>
OutOfLineVector<T>::OutOfLineVector(std::vector<T> values) noexcept : std::vector<T>(std::move(values)) {}
template <class T>
OutOfLineVector<T>::OutOfLineVector(const OutOfLineVector& other) = default;
template <class T>
OutOfLineVector<T>::OutOfLineVector(OutOfLineVector&& other) noexcept = default;
template <class T>
OutOfLineVector<T>& OutOfLineVector<T>::operator=(const OutOfLineVector& other) = default;
template <class T>
OutOfLineVector<T>& OutOfLineVector<T>::operator=(OutOfLineVector&& other) noexcept = default;
template <class T>
OutOfLineVector<T>::~OutOfLineVector() = default;

template <class T>
OutOfLineOptional<T>::OutOfLineOptional() noexcept = default;
// Not `noexcept`, unlike the vector's: moving an engaged optional moves the T inside it, which may
// throw.
template <class T>
OutOfLineOptional<T>::OutOfLineOptional(std::optional<T> value) : std::optional<T>(std::move(value)) {}
template <class T>
OutOfLineOptional<T>::OutOfLineOptional(const OutOfLineOptional& other) = default;
// The source stays engaged, holding a moved-from T; if T's move throws here, `noexcept` ends the
// program.
template <class T>
OutOfLineOptional<T>::OutOfLineOptional(OutOfLineOptional&& other) noexcept = default;
template <class T>
OutOfLineOptional<T>& OutOfLineOptional<T>::operator=(const OutOfLineOptional& other) = default;
template <class T>
OutOfLineOptional<T>& OutOfLineOptional<T>::operator=(OutOfLineOptional&& other) noexcept = default;
template <class T>
OutOfLineOptional<T>::~OutOfLineOptional() = default;

}  // namespace zintra_core
