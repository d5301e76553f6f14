#include "zintra_clients/provider/packed_vectors.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

namespace zintra_clients::provider {

namespace {

// The doubles of packed bytes as a range, each read through memcpy (to the language the bytes are
// no doubles): a vector is made of it in one pass, with no zero-fill before the copy.
class PackedDoubles {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;

  explicit PackedDoubles(const std::uint8_t* at) : at_(at) {}
  double operator*() const {
    double value;
    std::memcpy(&value, at_, sizeof(double));
    return value;
  }
  PackedDoubles& operator++() {
    at_ += sizeof(double);
    return *this;
  }
  PackedDoubles operator++(int) {
    PackedDoubles before = *this;
    ++*this;
    return before;
  }
  difference_type operator-(const PackedDoubles& other) const {
    return (at_ - other.at_) / static_cast<difference_type>(sizeof(double));
  }
  bool operator==(const PackedDoubles& other) const { return at_ == other.at_; }

 private:
  const std::uint8_t* at_;
};

}  // namespace

Json read_with_packed_numbers(std::string_view body, std::vector<zintra_core::text::JsonPathStep> path) {
  const zintra_core::text::TakenValues taken{
      .path = std::move(path), .take = {}, .take_numbers = [](std::vector<double>& numbers) {
        // From the bytes as bytes (one copy, no zero-fill first).
        const auto* first = reinterpret_cast<const std::uint8_t*>(numbers.data());
        return Json::binary(Json::binary_t::container_type(first, first + numbers.size() * sizeof(double)),
                            kPackedNumbersSubtype);
      }};
  return zintra_core::text::json_loads(body, taken);
}

bool is_packed_numbers(const Json& value) noexcept {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kPackedNumbersSubtype;
}

std::vector<double> unpack_numbers(const Json& value) {
  const auto& bytes = value.get_binary();
  const std::uint8_t* first = bytes.data();
  return std::vector<double>(PackedDoubles(first), PackedDoubles(first + bytes.size() / sizeof(double) * sizeof(double)));
}

}  // namespace zintra_clients::provider
