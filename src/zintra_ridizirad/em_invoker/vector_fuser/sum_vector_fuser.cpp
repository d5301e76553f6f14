/*
 * Fuses vectors by adding them element by element into the first one, whose storage becomes the
 * result.
 */
#include "zintra_ridizirad/em_invoker/vector_fuser/sum_vector_fuser.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "row_arithmetic.hpp"

namespace zintra_ridizirad::em_invoker {

std::shared_ptr<SumVectorFuser> SumVectorFuser::from_kwargs(const zintra_core::Kwargs& kwargs) {
  kwargs.expect_only("SumVectorFuser.__init__", {});
  return std::make_shared<SumVectorFuser>();
}

zintra_core::Task<Vector> SumVectorFuser::do_fuse(std::vector<Vector> vectors) const {
  // front() needs one vector and add_row reads `dimension` elements from each;
  // BaseVectorFuser::fuse checks both before calling do_fuse.
  Vector out = std::move(vectors.front());
  const std::size_t dimension = out.size();
  for (std::size_t i = 1; i < vectors.size(); ++i) detail::add_row(out.data(), vectors[i].data(), dimension);
  co_return out;
}

}  // namespace zintra_ridizirad::em_invoker
