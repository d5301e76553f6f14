#pragma once
#include <cstddef>
// BaseVectorFuser: turns the vectors of one multimodal input (a text and an image embedded one by
// one, the segments of a video) into one vector of the same length.
//
//   auto fuser = std::make_shared<AverageVectorFuser>(std::vector<double>{0.7, 0.3});
//   Vector fused = co_await fuser->fuse({text_vector, image_vector});
//
// fuse() checks the list, then awaits the concrete class's do_fuse(). A fuser keeps no state
// after construction, so one instance serves any number of concurrent fusions.
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::em_invoker {

using schema::Vector;

class BaseVectorFuser {
 public:
  virtual ~BaseVectorFuser() = default;

  // One vector from `vectors`: validate_input(), then do_fuse() on the same list. Every failure
  // reaches the awaiting caller; no partial result.
  zintra_core::Task<Vector> fuse(std::vector<Vector> vectors) const;

  // The class name, as errors and logs show it.
  virtual const char* class_name() const noexcept { return "BaseVectorFuser"; }

 protected:
  // RidiziradValueError "Vectors cannot be empty. ..." for no vector or an empty first vector;
  // "All vectors must have the same dimension. ..." for a vector of another length than the
  // first. Elements are doubles, so none can fail here (the JSON reader of provider vectors,
  // to_vector(), applies validate_element()).
  static void validate_input(const std::vector<Vector>& vectors);
  // RidiziradTypeError "Vector contains non-numeric element: <repr>. Provide numeric vectors and
  // retry." for anything but a JSON number (a bool is not a number here).
  static void validate_element(const zintra_core::Json& element);

  // The fused vector of a validated list, which is the fusion's own (a fuser may move from it).
  // The base raises RidiziradNotImplementedError.
  virtual zintra_core::Task<Vector> do_fuse(std::vector<Vector> vectors) const;

  friend Vector to_vector(const zintra_core::Json& value, std::size_t index);
};

// A provider's vector (a JSON list of numbers) for the input at position `index` as a Vector: the
// one reader every EM provider uses. Integers become doubles (exact up to 2^53). A value that
// cannot be one vector (not a list, an empty list, a list of lists: a provider's multi-vector
// answer) is ProviderInternalError "The provider returned no usable embedding vector for input
// <index> (<kind>). Try again later." (kind: null, a number, a boolean, a string, an object, an
// empty list, a list of lists), since a provider that answered with it would otherwise hand out
// a wrong vector as if it were one; an element that is not a number, or a bool, raises
// validate_element()'s RidiziradTypeError.
Vector to_vector(const zintra_core::Json& value, std::size_t index);

}  // namespace zintra_ridizirad::em_invoker
