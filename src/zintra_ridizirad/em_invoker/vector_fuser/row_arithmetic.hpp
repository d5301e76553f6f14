#pragma once
// The fusers' arithmetic on rows of doubles, element by element (each element's operations in the
// same order as one scalar loop, so that results agree with NumPy to the last bit).
//
// Written for GCC's vectoriser at -O2 as well as -O3: at -O2 it vectorises only loops whose trip
// count it knows to be a multiple of the vector width and that need no run-time aliasing check.
// So the rows are taken eight elements at a time through restrict-qualified pointers (a block of a
// known count, which both levels turn into vector instructions), and the few elements past the
// last whole block one by one. Check with -fopt-info-vec.
#include <cstddef>

namespace zintra_ridizirad::em_invoker::detail {

inline constexpr std::size_t kRowBlock = 8;

// out[j] += row[j]
inline void add_row(double* __restrict out, const double* __restrict row, std::size_t n) {
  std::size_t j = 0;
  for (; j + kRowBlock <= n; j += kRowBlock) {
    double* __restrict o = out + j;
    const double* __restrict r = row + j;
    for (std::size_t k = 0; k < kRowBlock; ++k) o[k] += r[k];
  }
  for (; j < n; ++j) out[j] += row[j];
}

// out[j] += row[j] * weight
inline void add_weighted_row(double* __restrict out, const double* __restrict row, double weight, std::size_t n) {
  std::size_t j = 0;
  for (; j + kRowBlock <= n; j += kRowBlock) {
    double* __restrict o = out + j;
    const double* __restrict r = row + j;
    for (std::size_t k = 0; k < kRowBlock; ++k) o[k] += r[k] * weight;
  }
  for (; j < n; ++j) out[j] += row[j] * weight;
}

// out[j] *= factor
inline void multiply_row(double* __restrict out, double factor, std::size_t n) {
  std::size_t j = 0;
  for (; j + kRowBlock <= n; j += kRowBlock) {
    double* __restrict o = out + j;
    for (std::size_t k = 0; k < kRowBlock; ++k) o[k] *= factor;
  }
  for (; j < n; ++j) out[j] *= factor;
}

// out[j] /= divisor (a division, not a multiplication by the reciprocal: NumPy divides)
inline void divide_row(double* __restrict out, double divisor, std::size_t n) {
  std::size_t j = 0;
  for (; j + kRowBlock <= n; j += kRowBlock) {
    double* __restrict o = out + j;
    for (std::size_t k = 0; k < kRowBlock; ++k) o[k] /= divisor;
  }
  for (; j < n; ++j) out[j] /= divisor;
}

}  // namespace zintra_ridizirad::em_invoker::detail
