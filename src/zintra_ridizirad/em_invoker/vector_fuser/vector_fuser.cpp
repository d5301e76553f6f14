/*
 * Checks vectors on both sides of an embedding call: those to be fused and those a provider's
 * answer holds. fuse() validates its input, then hands it to the concrete fuser's do_fuse. For
 * answers, to_vector reads JSON numbers, while checked_vector and checked_float32_vector take
 * numbers in binary form; all three refuse empty or non-finite vectors through no_usable_vector,
 * which names the input. IndexPlacement reorders vectors by the indexes noted from the answer's
 * items, and check_vector_shapes requires one dimension throughout.
 */
#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zintra_clients/provider/packed_vectors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/base64.hpp"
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
  // Runs before the move, so a do_fuse override can count on at least one vector, a dimension
  // above zero and equal sizes.
  validate_input(vectors);
  auto fusing = do_fuse(std::move(vectors));
  co_return co_await std::move(fusing);
}

void BaseVectorFuser::validate_input(const std::vector<Vector>& vectors) {
  // Only the first vector is tested for emptiness; an empty one further on fails the dimension
  // check instead.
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
  // Never reached, but it makes this function a coroutine; without it the throw would happen in a
  // plain call, not inside the task.
  co_return Vector{};
}

namespace {

// Names what makes a value unusable as a vector, or gives nullptr for a non-empty list. Only the
// first element is looked at: [1, [2]] passes here and is refused by validate_element in
// to_vector.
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

constexpr const char* NON_FINITE = "a non-finite number";

}  // namespace

void no_usable_vector(std::size_t index, std::string_view kind) {
  throw exceptions::ProviderInternalError({.message = "The provider returned no usable embedding vector for input " +
                                                      std::to_string(index) + " (" + std::string(kind) +
                                                      "). Try again later."});
}

Vector to_vector(const Json& value, std::size_t index) {
  if (const char* kind = unusable_kind(value)) no_usable_vector(index, kind);
  Vector out;
  out.reserve(value.size());
  for (const Json& element : value) {
    BaseVectorFuser::validate_element(element);
    const double number = element.get<double>();
    // NaN and the infinities (JSON literals a lenient reader takes, or 1e400) are no coordinate.
    if (!std::isfinite(number)) no_usable_vector(index, NON_FINITE);
    out.push_back(number);
  }
  return out;
}

Vector provider_vector(const Json& value, std::size_t index, zintra_clients::provider::PackedReply& read) {
  // Numbers that came as doubles beside the JSON are moved out of `read`, so each value is to be
  // read once.
  if (std::vector<double>* numbers = read.numbers_of(value)) return checked_vector(std::move(*numbers), index);
  return to_vector(value, index);
}

namespace {

// Without a branch per number: a number is NaN or infinite where its exponent bits are all set,
// which carries into the top bit once one more is added. GCC's -O2 leaves such a loop scalar
// (seven instructions a number), so the SSE2 form checks two numbers with each three of its own.
constexpr std::uint64_t kExponent64 = 0x7FF0000000000000u;
// Infinity or NaN: 0x7FF0000000000000 + 0x0010000000000000 = 0x8000000000000000, top bit set. The
// largest finite exponent, 0x7FE0000000000000, gives 0x7FF0000000000000, top bit clear. The sign
// bit is masked off first, so negative numbers do not count.
constexpr std::uint64_t kCarry64 = std::uint64_t(1) << 52;

bool all_finite(const double* values, std::size_t count) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i exponent = _mm_set1_epi64x(static_cast<long long>(kExponent64));
  const __m128i carry = _mm_set1_epi64x(static_cast<long long>(kCarry64));
  __m128i a = _mm_setzero_si128();
  __m128i b = _mm_setzero_si128();
  // Four numbers a turn, two in each register; the sums are only OR-ed together, so one bad number
  // anywhere leaves its top bit set to the end.
  for (; i + 4 <= count; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 2));
    a = _mm_or_si128(a, _mm_add_epi64(_mm_and_si128(x, exponent), carry));
    b = _mm_or_si128(b, _mm_add_epi64(_mm_and_si128(y, exponent), carry));
  }
  // A lane's top bit is a double's sign bit: one set in either lane shows in the mask.
  if (_mm_movemask_pd(_mm_castsi128_pd(_mm_or_si128(a, b))) != 0) return false;
#endif
  // Takes what the SSE2 loop left, at most three numbers (of 10, the last 2), or all of them where
  // SSE2 is not compiled in.
  for (; i < count; ++i) seen |= (std::bit_cast<std::uint64_t>(values[i]) & kExponent64) + kCarry64;
  return (seen >> 63) == 0;
}

}  // namespace

Vector checked_vector(Vector values, std::size_t index) {
  if (values.empty()) no_usable_vector(index, "an empty list");
  if (!all_finite(values.data(), values.size())) no_usable_vector(index, NON_FINITE);
  return values;
}

Vector checked_float32_vector(const unsigned char* bytes, std::size_t count, std::size_t index) {
  if (count == 0) no_usable_vector(index, "an empty list");
  // Sized before the call because widen_float32 gets only a raw pointer; `count` is in numbers,
  // not bytes.
  Vector out(count);
  if (!zintra_core::text::widen_float32(bytes, count, out.data())) no_usable_vector(index, NON_FINITE);
  return out;
}

namespace {

[[noreturn]] void unusable_positions(const std::string& what) {
  throw exceptions::ProviderInternalError(
      {.message = "The provider returned embedding vectors at unusable positions (" + what + "). Try again later."});
}

}  // namespace

// To be called for the items in the order of their vectors, since place() pairs the two by
// position.
void IndexPlacement::note(const Json& item) {
  const auto found = item.is_object() ? item.find("index") : item.end();
  if (item.is_object() && found != item.end()) {
    indexes_.push_back(*found);
    any_ = true;
  } else {
    // A placeholder keeps the later indexes aligned with their vectors; place() reports it if any
    // other item did carry an index.
    indexes_.emplace_back(Json::value_t::discarded);
  }
}

std::vector<Vector> IndexPlacement::place(std::vector<Vector> vectors) const {
  // No item gave an index, so the answer's own order stands.
  if (!any_) return vectors;
  const std::size_t count = vectors.size();
  // The usual answer lists its items in order: every index its own position, nothing to move.
  if (indexes_.size() >= count) {
    std::size_t position = 0;
    for (; position < count; ++position) {
      const Json& index = indexes_[position];
      if (!index.is_number_integer() || index.get<long long>() != static_cast<long long>(position)) break;
    }
    if (position == count) return vectors;
  }
  std::vector<Vector> placed(count);
  std::vector<bool> taken(count, false);
  for (std::size_t position = 0; position < count && position < indexes_.size(); ++position) {
    const Json& index = indexes_[position];
    if (index.is_discarded()) unusable_positions("item " + std::to_string(position) + " has no index");
    // The JSON parser stores non-negative integers as unsigned; a value built in code may be
    // signed, hence the second test. Negative numbers, floats, texts and null are refused.
    if (!index.is_number_unsigned() && !(index.is_number_integer() && index.get<long long>() >= 0))
      unusable_positions("item " + std::to_string(position) + " has an index that is not a non-negative integer");
    const auto target = index.get<unsigned long long>();
    if (target >= count)
      unusable_positions("index " + std::to_string(target) + " in a list of " + std::to_string(count));
    // The range test above must come first, or taken[target] would read past the end.
    if (taken[target]) unusable_positions("index " + std::to_string(target) + " given twice");
    taken[target] = true;
    // With indexes 2, 0, 1 the first vector goes to slot 2, the second to slot 0 and the third to
    // slot 1.
    placed[target] = std::move(vectors[position]);
  }
  return placed;
}

void check_vector_shapes(const std::vector<Vector>& vectors) {
  if (vectors.empty()) return;
  const std::size_t dimension = vectors.front().size();
  for (std::size_t index = 0; index < vectors.size(); ++index) {
    const std::size_t size = vectors[index].size();
    // Tested before the dimension: an empty first vector sets `dimension` to 0 and would otherwise
    // match itself.
    if (size == 0) no_usable_vector(index, "an empty list");
    if (size != dimension)
      throw exceptions::ProviderInternalError(
          {.message = "The provider returned embedding vectors of different dimensions in one answer (" +
                      std::to_string(dimension) + " for input 0, " + std::to_string(size) + " for input " +
                      std::to_string(index) + "). Try again later."});
  }
}

}  // namespace zintra_ridizirad::em_invoker
