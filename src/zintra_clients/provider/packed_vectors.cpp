#include "zintra_clients/provider/packed_vectors.hpp"

#include <cstring>
#include <utility>

namespace zintra_clients::provider {

Json read_with_packed_numbers(std::string_view body, std::vector<zintra_core::text::JsonPathStep> path) {
  const zintra_core::text::TakenValues taken{
      .path = std::move(path), .take = {}, .take_numbers = [](std::vector<double>& numbers) {
        Json::binary_t::container_type bytes(numbers.size() * sizeof(double));
        std::memcpy(bytes.data(), numbers.data(), bytes.size());
        return Json::binary(std::move(bytes), kPackedNumbersSubtype);
      }};
  return zintra_core::text::json_loads(body, taken);
}

bool is_packed_numbers(const Json& value) noexcept {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kPackedNumbersSubtype;
}

std::vector<double> unpack_numbers(const Json& value) {
  const auto& bytes = value.get_binary();
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

}  // namespace zintra_clients::provider
