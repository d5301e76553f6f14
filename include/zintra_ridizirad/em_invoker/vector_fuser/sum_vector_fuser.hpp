#pragma once
// SumVectorFuser: the element-wise sum of the vectors, added in vector order.
#include <memory>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"

namespace zintra_ridizirad::em_invoker {

class SumVectorFuser : public BaseVectorFuser {
 public:
  SumVectorFuser() = default;

  // The keyword form takes no keyword: TypeError "SumVectorFuser.__init__() got an unexpected
  // keyword argument 'x'" for any.
  static std::shared_ptr<SumVectorFuser> from_kwargs(const zintra_core::Kwargs& kwargs);

  const char* class_name() const noexcept override { return "SumVectorFuser"; }

 protected:
  zintra_core::Task<Vector> do_fuse(std::vector<Vector> vectors) const override;
};

}  // namespace zintra_ridizirad::em_invoker
