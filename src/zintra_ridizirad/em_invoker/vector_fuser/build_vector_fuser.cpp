/*
 * Turns a fuser type, given as an enum member or as its text value, into a fuser built from
 * keyword arguments. Both overloads scan one constant table that pairs a type with a class name
 * and a factory, and pass the kwargs to the factory of the matching entry. A text that matches no
 * entry raises an error naming the valid members.
 */
#include "zintra_ridizirad/em_invoker/vector_fuser/build_vector_fuser.hpp"

#include <string>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/sum_vector_fuser.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::em_invoker {

using schema::VectorFuserType;
using zintra_core::Kwargs;

// The lambdas widen each concrete shared_ptr to the base type, so one entry type fits both
// classes.
const std::array<std::pair<VectorFuserType, VectorFuserClass>, 2> VECTOR_FUSER_TYPE_MAP = {{
    {VectorFuserType::AVERAGE,
     {"AverageVectorFuser",
      [](const Kwargs& kwargs) -> std::shared_ptr<BaseVectorFuser> { return AverageVectorFuser::from_kwargs(kwargs); }}},
    {VectorFuserType::SUM,
     {"SumVectorFuser",
      [](const Kwargs& kwargs) -> std::shared_ptr<BaseVectorFuser> { return SumVectorFuser::from_kwargs(kwargs); }}},
}};

std::shared_ptr<BaseVectorFuser> build_vector_fuser(VectorFuserType type, const Kwargs& kwargs) {
  for (const auto& [key, cls] : VECTOR_FUSER_TYPE_MAP)
    if (key == type) return cls.from_kwargs(kwargs);
  return build_vector_fuser(zintra_core::enums::value(type), kwargs);  // not reached: every member has a class
}

std::shared_ptr<BaseVectorFuser> build_vector_fuser(std::string_view type, const Kwargs& kwargs) {
  for (const auto& [key, cls] : VECTOR_FUSER_TYPE_MAP)
    if (zintra_core::enums::value(key) == type) return cls.from_kwargs(kwargs);
  std::string options;
  for (const auto& [key, cls] : VECTOR_FUSER_TYPE_MAP) {
    // The closing brace is added in the message below, so two entries read "{A, B}".
    options += options.empty() ? "{" : ", ";
    options += zintra_core::enums::repr(key);
  }
  throw exceptions::RidiziradValueError("Invalid vector fuser type: " + zintra_core::pyfmt::repr(std::string(type)) +
                                        ". Valid options: " + options + "}. Use one of the valid options and retry.");
}

}  // namespace zintra_ridizirad::em_invoker
