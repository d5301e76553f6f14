#pragma once
// AverageVectorFuser: the element-wise mean of the vectors, optionally weighted (the i-th weight
// belongs to the i-th vector, the i-th member of the fused tuple).
//
//   AverageVectorFuser plain;                               // (v1 + ... + vn) / n
//   AverageVectorFuser weighted({{0.7, 0.3}});              // (0.7 v1 + 0.3 v2) / (0.7 + 0.3)
//
// The rows are added in vector order (times their weights) and the sum divided once by the number
// of vectors or by the weights' sum (added in NumPy's pairwise order), as NumPy's average along
// the first axis computes it, so results agree with it to the last bit for vectors of two or more
// dimensions. Weights need not sum to one and may be negative; they are stored as given and
// checked only when fusing.
#include <memory>
#include <optional>
#include <vector>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"

namespace zintra_ridizirad::em_invoker {

class AverageVectorFuser : public BaseVectorFuser {
 public:
  explicit AverageVectorFuser(std::optional<std::vector<double>> weights = std::nullopt)
      : weights_(std::move(weights)) {}

  // The keyword form: "weights", a list of numbers or null. TypeError
  // "AverageVectorFuser.__init__() got an unexpected keyword argument 'x'" for any other keyword.
  static std::shared_ptr<AverageVectorFuser> from_kwargs(const zintra_core::Kwargs& kwargs);

  const std::optional<std::vector<double>>& weights() const noexcept { return weights_; }
  const char* class_name() const noexcept override { return "AverageVectorFuser"; }

 protected:
  // After validation: RidiziradValueError "Number of weights (k) must match number of vectors
  // (n). ..." for a non-empty list of another length; ValueError "Length of weights not
  // compatible with specified axis." for an empty one; ZeroDivisionError "Weights sum to zero,
  // can't be normalized" when they do (a bare division would return inf or NaN as a result).
  zintra_core::Task<Vector> do_fuse(std::vector<Vector> vectors) const override;

 private:
  std::optional<std::vector<double>> weights_;
};

}  // namespace zintra_ridizirad::em_invoker
