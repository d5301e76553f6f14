#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::em_invoker {

using exceptions::RidiziradValueError;
using zintra_core::Json;
using zintra_core::Task;

namespace {

constexpr const char* EMPTY_MESSAGE = "Vectors cannot be empty. Provide at least one vector and retry.";
constexpr const char* DIMENSION_MESSAGE =
    "All vectors must have the same dimension. Provide vectors with equal dimensions and retry.";

}  // namespace

Task<Vector> BaseVectorFuser::fuse(std::vector<Vector> vectors) const {
  validate_input(vectors);
  auto fusing = do_fuse(std::move(vectors));
  co_return co_await std::move(fusing);
}

void BaseVectorFuser::validate_input(const std::vector<Vector>& vectors) {
  if (vectors.empty() || vectors.front().empty()) throw RidiziradValueError(EMPTY_MESSAGE);
  const std::size_t dimension = vectors.front().size();
  for (const Vector& vector : vectors)
    if (vector.size() != dimension) throw RidiziradValueError(DIMENSION_MESSAGE);
}

void BaseVectorFuser::validate_element(const Json& element) {
  if (element.is_number()) return;
  throw exceptions::RidiziradTypeError("Vector contains non-numeric element: " + zintra_core::text::quoted_outside_repr(element) +
                                       ". Provide numeric vectors and retry.");
}

Task<Vector> BaseVectorFuser::do_fuse(std::vector<Vector>) const {
  throw exceptions::RidiziradNotImplementedError();
  co_return Vector{};
}

namespace {

const char* unusable_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::object: return "an object";
    case Json::value_t::array:
      if (value.empty()) return "an empty list";
      if (value.front().is_array()) return "a list of lists";
      return nullptr;
    case Json::value_t::binary: return "bytes";
    default: return "a number";
  }
}

}  // namespace

Vector to_vector(const Json& value, std::size_t index) {
  if (const char* kind = unusable_kind(value))
    throw exceptions::ProviderInternalError({.message = "The provider returned no usable embedding vector for input " +
                                                        std::to_string(index) + " (" + kind + "). Try again later."});
  Vector out;
  out.reserve(value.size());
  for (const Json& element : value) {
    BaseVectorFuser::validate_element(element);
    out.push_back(element.get<double>());
  }
  return out;
}

}  // namespace zintra_ridizirad::em_invoker
