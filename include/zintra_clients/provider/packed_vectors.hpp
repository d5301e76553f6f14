#pragma once
// Vectors of numbers read out of a reply without a JSON value per number: the lists at a known
// place of the reply (each input's vector) are read straight into doubles, kept beside the reply,
// and a small marker stands in each list's place, which an embedder exchanges for its numbers. A
// reply of a thousand 1,024-number vectors is otherwise a million JSON values built, moved and
// destroyed, then read again.
//
//   PackedReply read = read_with_packed_numbers(response.body, {{"data"}, text::kAnyItem, {"embedding"}});
//   if (auto* numbers = read.numbers_of(read.reply["data"][0]["embedding"])) vector = std::move(*numbers);
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/text/json_loads_taking.hpp"

namespace zintra_clients::provider {

using zintra_core::Json;

// A reply whose lists of numbers at a path were kept as doubles: each such list is, in `reply`,
// an empty binary value whose subtype is its position in `lists` (a JSON text makes no binary
// value, so no other value of the reply is one).
struct PackedReply {
  Json reply;
  std::vector<std::vector<double>> lists;

  // The numbers `value` (a value of `reply`) stands for, or null when it is no marker of this
  // reply; the caller may take them (move them out).
  std::vector<double>* numbers_of(const Json& value) noexcept;
};

// json_loads(body), with every non-empty list of numbers at `path` kept as its doubles (see
// zintra_core::text::TakenValues: the same values, checks and errors; a list with anything but
// numbers stays JSON). Each list's doubles are held at their count, not at the reader's room:
// `room` (TakenValues::numbers_room), the count the lists are expected to hold, lets the reader
// read them into vectors of that count, which are kept as they are instead of copied. With
// `kept_only`, the reply holds the path and the members it names alone (TakenValues::only_path).
PackedReply read_with_packed_numbers(std::string_view body, std::vector<zintra_core::text::JsonPathStep> path,
                                     std::size_t room = 0, const std::vector<std::string_view>* kept_only = nullptr);

// A client's reading of its replies' vectors: each reply's first list is given room for the count
// the last reply's first list held (a model's vectors keep their length from call to call), so
// that its lists are read straight into vectors of their count. The reply holds the path and the
// members named in `kept` (say an item's "index") alone: the rest is checked, with the same
// errors, but not built. Safe to share between calls.
class PackedReader {
 public:
  PackedReader(std::vector<zintra_core::text::JsonPathStep> path, std::vector<std::string_view> kept)
      : path_(std::move(path)), kept_(std::move(kept)) {}
  PackedReply read(std::string_view body) const;

 private:
  std::vector<zintra_core::text::JsonPathStep> path_;
  std::vector<std::string_view> kept_;
  mutable std::atomic<std::size_t> room_{0};
};

}  // namespace zintra_clients::provider
