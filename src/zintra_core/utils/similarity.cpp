/*
 * Computes cosine similarity between vectors of doubles, for one pair or for one reference against
 * a list, with results in the order of the candidates.
 */
#include "zintra_core/utils/similarity.hpp"

#include <cmath>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::utils {

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty()) throw ValueError("Cosine similarity needs non-empty vectors");
  if (a.size() != b.size())
    throw ValueError("Cosine similarity needs vectors of the same length, got " + std::to_string(a.size()) +
                     " and " + std::to_string(b.size()));
  double dot = 0.0;
  double norm_a = 0.0;
  double norm_b = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    norm_a += a[i] * a[i];
    norm_b += b[i] * b[i];
  }
  // A vector of zeros has no direction; returning 0 avoids dividing zero by zero.
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  // The roots are taken separately because the product of the squared norms can overflow: 1e200
  // times 1e200 is infinite, while their roots multiply to 1e200.
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// One candidate that is empty or of another length throws, and no partial result is returned.
std::vector<double> cosine(std::span<const double> reference, const std::vector<std::vector<double>>& candidates) {
  std::vector<double> out;
  out.reserve(candidates.size());
  for (const auto& candidate : candidates) out.push_back(cosine_similarity(reference, candidate));
  return out;
}

}  // namespace zintra_core::utils
