#include "zintra_clients/provider/packed_vectors.hpp"

#include <utility>

namespace zintra_clients::provider {

std::vector<double>* PackedReply::numbers_of(const Json& value) noexcept {
  if (!value.is_binary()) return nullptr;
  const auto& marker = value.get_binary();
  if (!marker.empty() || !marker.has_subtype() || marker.subtype() >= lists.size()) return nullptr;
  return &lists[static_cast<std::size_t>(marker.subtype())];
}

PackedReply read_with_packed_numbers(std::string_view body, std::vector<zintra_core::text::JsonPathStep> path) {
  PackedReply out;
  const zintra_core::text::TakenValues taken{
      .path = std::move(path), .take = {}, .take_numbers = [&out](std::vector<double>& numbers) {
        // A copy at the list's count (one pass, no zero-fill): the reader's own room is sized for
        // the text of the numbers, more than twice their doubles, and serves the next list.
        out.lists.emplace_back(numbers.begin(), numbers.end());
        return Json::binary({}, out.lists.size() - 1);
      }};
  out.reply = zintra_core::text::json_loads(body, taken);
  return out;
}

}  // namespace zintra_clients::provider
