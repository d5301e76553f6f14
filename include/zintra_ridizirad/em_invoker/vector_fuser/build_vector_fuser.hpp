#pragma once
// build_vector_fuser: a fuser from its type (a VectorFuserType or its value) and its construction
// keywords.
//
//   auto sum = build_vector_fuser("sum");
//   auto weighted = build_vector_fuser(VectorFuserType::AVERAGE, {{"weights", {0.7, 0.3}}});
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

namespace zintra_ridizirad::em_invoker {

// A fuser class: its name and its keyword constructor.
struct VectorFuserClass {
  std::string_view class_name;
  std::shared_ptr<BaseVectorFuser> (*from_kwargs)(const zintra_core::Kwargs& kwargs);
};

// The fuser class of each type, in the order the invalid-type message lists them.
extern const std::array<std::pair<schema::VectorFuserType, VectorFuserClass>, 2> VECTOR_FUSER_TYPE_MAP;

// A new fuser of the type's class built from `kwargs`. Types match by value: "average" and "sum"
// (never "SUM"). RidiziradValueError "Invalid vector fuser type: 'SUM'. Valid options:
// {<VectorFuserType.AVERAGE: 'average'>, <VectorFuserType.SUM: 'sum'>}. Use one of the valid
// options and retry." for another text; the class's TypeError for a keyword it does not take.
std::shared_ptr<BaseVectorFuser> build_vector_fuser(schema::VectorFuserType type, const zintra_core::Kwargs& kwargs = {});
std::shared_ptr<BaseVectorFuser> build_vector_fuser(std::string_view type, const zintra_core::Kwargs& kwargs = {});
// The same for a type const char* (a literal picks the text form, not the enum).
inline std::shared_ptr<BaseVectorFuser> build_vector_fuser(const char* type, const zintra_core::Kwargs& kwargs = {}) {
  return build_vector_fuser(std::string_view(type), kwargs);
}

}  // namespace zintra_ridizirad::em_invoker
