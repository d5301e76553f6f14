#pragma once
#include <cstddef>
#include <string_view>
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

namespace zintra_clients::provider {
struct PackedReply;
}  // namespace zintra_clients::provider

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
// a wrong vector as if it were one; so is an element that is NaN or infinite (kind: a non-finite
// number); an element that is not a number, or a bool, raises validate_element()'s
// RidiziradTypeError.
Vector to_vector(const zintra_core::Json& value, std::size_t index);

// to_vector() of a value of a reply whose lists of numbers a provider layer kept as doubles
// (zintra_clients::provider::PackedReply: read without a JSON value per number): the same vector
// and the same errors, without the JSON values. A kept list's numbers are moved out of `read`.
Vector provider_vector(const zintra_core::Json& value, std::size_t index, zintra_clients::provider::PackedReply& read);

// to_vector's ProviderInternalError "The provider returned no usable embedding vector for input
// <index> (<kind>). Try again later.", for a reader that finds another unusable value.
[[noreturn]] void no_usable_vector(std::size_t index, std::string_view kind);

// `values` (the vector of input `index`, decoded by other means than to_vector(), e.g. from base64
// float32) as they are, or to_vector's error for an empty vector or a NaN or infinite element.
Vector checked_vector(Vector values, std::size_t index);
// checked_vector() of the `count` little-endian float32 values at `bytes` (a base64 embedding's
// bytes), widened and checked in one pass.
Vector checked_float32_vector(const unsigned char* bytes, std::size_t count, std::size_t index);

// The vectors of one answer, checked together: an empty vector is to_vector's error, and a vector
// of another length than the first is ProviderInternalError "The provider returned embedding
// vectors of different dimensions in one answer (<d> for input 0, <e> for input <i>). Try again
// later.".
void check_vector_shapes(const std::vector<Vector>& vectors);

// The positions an OpenAI-shaped `data` list names in its items' `index` members. A reply may
// list its items in any order; the vector of item i belongs to input `index`, not to input i.
// note() each item (before its members are dropped), then place() the vectors read in list order.
class IndexPlacement {
 public:
  // The `index` member of the item at list position `position` (absent when the item has none).
  void note(const zintra_core::Json& item);
  // `vectors` in input order: as they are when no item had an index, else moved to the position
  // each names. An index that is not a non-negative integer, one past the list, one named twice
  // (hence a gap) or an item without one beside items with one is ProviderInternalError "The
  // provider returned embedding vectors at unusable positions (<what>). Try again later.".
  std::vector<Vector> place(std::vector<Vector> vectors) const;

 private:
  std::vector<zintra_core::Json> indexes_;
  bool any_ = false;
};

}  // namespace zintra_ridizirad::em_invoker
