#pragma once
// Cosine similarity of embedding vectors.
#include <span>
#include <vector>

namespace zintra_core::utils {

// Cosine similarity of two vectors of the same length: dot(a, b) / (|a| |b|). 0.0 when either
// vector is all zeros (the angle is undefined; no similarity is claimed). ValueError when the
// lengths differ or a vector is empty.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

// One cosine similarity per candidate, in candidate order (empty for no candidates).
std::vector<double> cosine(std::span<const double> reference, const std::vector<std::vector<double>>& candidates);

}  // namespace zintra_core::utils
