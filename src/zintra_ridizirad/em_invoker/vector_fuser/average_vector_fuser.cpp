#include "zintra_ridizirad/em_invoker/vector_fuser/average_vector_fuser.hpp"

#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/arithmetic.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "row_arithmetic.hpp"

namespace zintra_ridizirad::em_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

namespace {

// The sum of the weights in NumPy's order (its pairwise summation of a contiguous run: eight
// running sums for up to 128 values, halves beyond), so that a weighted mean agrees with
// np.average to the last bit. The rows themselves are added one after another, as NumPy reduces
// along the first axis of a two-dimensional array.
double weight_sum(const double* w, std::size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += w[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = w[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += w[i + j];
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += w[i];
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return weight_sum(w, half) + weight_sum(w + half, n - half);
}

}  // namespace

std::shared_ptr<AverageVectorFuser> AverageVectorFuser::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AverageVectorFuser.__init__", {"weights"});
  std::optional<std::vector<double>> weights;
  if (const auto* handle = kwargs.handle<std::vector<double>>("weights")) {
    weights = *handle;
  } else if (auto value = kwargs.find("weights"); value && !value->is_null()) {
    const auto wrong_type = [] {
      return zintra_core::TypeError("AverageVectorFuser.__init__() got a value of the wrong type for 'weights'");
    };
    if (!value->is_array()) throw wrong_type();
    weights.emplace();
    for (const Json& weight : *value) {
      if (!weight.is_number()) throw wrong_type();
      weights->push_back(weight.get<double>());
    }
  }
  return std::make_shared<AverageVectorFuser>(std::move(weights));
}

Task<Vector> AverageVectorFuser::do_fuse(std::vector<Vector> vectors) const {
  const std::size_t count = vectors.size();
  const std::size_t dimension = vectors.front().size();
  Vector out;
  if (!weights_) {
    // Rows added in order, then one division: NumPy's mean along the first axis.
    out = std::move(vectors.front());
    for (std::size_t i = 1; i < count; ++i) detail::add_row(out.data(), vectors[i].data(), dimension);
    detail::divide_row(out.data(), static_cast<double>(count), dimension);
    co_return out;
  }
  const std::vector<double>& weights = *weights_;
  if (!weights.empty() && weights.size() != count)
    throw exceptions::RidiziradValueError("Number of weights (" + std::to_string(weights.size()) +
                                          ") must match number of vectors (" + std::to_string(count) +
                                          "). Provide one weight per vector and retry.");
  // Explicit checks: a division by an empty or zero sum would return inf or NaN as if it had
  // succeeded.
  if (weights.empty()) throw zintra_core::ValueError("Length of weights not compatible with specified axis.");
  const double scale = weight_sum(weights.data(), weights.size());
  if (scale == 0.0) throw zintra_core::ZeroDivisionError("Weights sum to zero, can't be normalized");
  out = std::move(vectors.front());
  detail::multiply_row(out.data(), weights[0], dimension);
  for (std::size_t i = 1; i < count; ++i) detail::add_weighted_row(out.data(), vectors[i].data(), weights[i], dimension);
  detail::divide_row(out.data(), scale, dimension);
  co_return out;
}

}  // namespace zintra_ridizirad::em_invoker
