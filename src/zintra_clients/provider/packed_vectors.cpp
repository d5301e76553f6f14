#include "zintra_clients/provider/packed_vectors.hpp"

#include <utility>

namespace zintra_clients::provider {

std::vector<double>* PackedReply::numbers_of(const Json& value) noexcept {
  if (!value.is_binary()) return nullptr;
  const auto& marker = value.get_binary();
  if (!marker.empty() || !marker.has_subtype() || marker.subtype() >= lists.size()) return nullptr;
  return &lists[static_cast<std::size_t>(marker.subtype())];
}

PackedReply read_with_packed_numbers(std::string_view body, std::vector<zintra_core::text::JsonPathStep> path,
                                     std::size_t room, const std::vector<std::string_view>* kept_only) {
  PackedReply out;
  const zintra_core::text::TakenValues taken{
      .path = std::move(path),
      .take = {},
      .take_numbers =
          [&out](std::vector<double>& numbers) {
            // Numbers that fill the reader's room exactly (room given for their count) are kept
            // as they are. Other room is sized for the text of the numbers, more than twice their
            // doubles, or for a count the list did not reach: a copy at the list's count (one
            // pass, no zero-fill), and the room serves the next list.
            if (numbers.size() == numbers.capacity()) out.lists.push_back(std::move(numbers));
            else out.lists.emplace_back(numbers.begin(), numbers.end());
            return Json::binary({}, out.lists.size() - 1);
          },
      .numbers_room = room,
      .only_path = kept_only != nullptr,
      .kept = kept_only ? *kept_only : std::vector<std::string_view>{}};
  out.reply = zintra_core::text::json_loads_bytes(body, taken);
  return out;
}

PackedReply PackedReader::read(std::string_view body) const {
  PackedReply out = read_with_packed_numbers(body, path_, room_.load(std::memory_order_relaxed), &kept_);
  if (!out.lists.empty()) room_.store(out.lists.front().size(), std::memory_order_relaxed);
  return out;
}

}  // namespace zintra_clients::provider
