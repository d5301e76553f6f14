#pragma once
// Vectors of numbers read out of a reply without a JSON value per number: the lists at a known
// place of the reply (each input's vector) come as their doubles packed into a binary value, which
// an embedder unpacks straight into its vectors. A reply of a thousand 1,024-number vectors is
// otherwise a million JSON values built, moved and destroyed, then read again.
//
//   Json reply = read_with_packed_numbers(response.body, {{"data"}, text::kAnyItem, {"embedding"}});
//   if (is_packed_numbers(item["embedding"])) vector = unpack_numbers(item["embedding"]);
#include <cstdint>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/text/json_loads_taking.hpp"

namespace zintra_clients::provider {

using zintra_core::Json;

// The binary subtype of packed doubles (in the machine's byte order).
inline constexpr std::uint64_t kPackedNumbersSubtype = 0x64'6f75'626c;

// json_loads(body), with every non-empty list of numbers at `path` packed (see
// zintra_core::text::TakenValues: the same values, checks and errors; a list with anything but
// numbers stays JSON).
Json read_with_packed_numbers(std::string_view body, std::vector<zintra_core::text::JsonPathStep> path);

bool is_packed_numbers(const Json& value) noexcept;
// The doubles of a packed list.
std::vector<double> unpack_numbers(const Json& value);

}  // namespace zintra_clients::provider
