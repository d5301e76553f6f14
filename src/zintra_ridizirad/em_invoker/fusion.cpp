// BaseEMInvoker's fusion blueprint, vector fusion and text truncation.
#include <cstring>
#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/utf8_sequence.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::em_invoker {

using zintra_core::Task;

std::pair<std::vector<EMContent>, FusionBlueprint> BaseEMInvoker::prepare_vector_fusion(
    std::vector<EMContent> content) const {
  if (!vector_fuser()) return {std::move(content), FusionBlueprint{}};
  std::size_t total = 0;
  for (const EMContent& item : content)
    total += item.index() == 2 ? std::get<2>(item).size() : 1;
  std::vector<EMContent> flattened;
  flattened.reserve(total);
  FusionBlueprint blueprint;
  blueprint.reserve(content.size());
  for (EMContent& item : content) {
    if (auto* group = std::get_if<std::vector<EMContentItem>>(&item)) {
      std::vector<std::size_t> positions;
      positions.reserve(group->size());
      for (EMContentItem& member : *group) {
        positions.push_back(flattened.size());
        if (auto* text = std::get_if<std::string>(&member)) flattened.emplace_back(std::move(*text));
        else flattened.emplace_back(std::move(std::get<std::shared_ptr<schema::Attachment>>(member)));
      }
      blueprint.emplace_back(std::move(positions));
    } else {
      blueprint.emplace_back(flattened.size());
      flattened.push_back(std::move(item));
    }
  }
  return {std::move(flattened), std::move(blueprint)};
}

void BaseEMInvoker::check_vector_count(std::size_t vectors, std::size_t inputs) const {
  if (vectors == inputs) return;
  throw exceptions::InvokerRuntimeError(exceptions::InvokerErrorArgs{
      .message = "The provider returned " + std::to_string(vectors) + " embedding vectors for " +
                 std::to_string(inputs) + " inputs.",
      .class_name = class_name()});
}

Task<std::vector<Vector>> BaseEMInvoker::fuse_vectors(std::vector<Vector> vectors,
                                                      FusionBlueprint blueprint) const {
  const auto& fuser = vector_fuser();
  if (!fuser) co_return vectors;
  std::size_t positions = 0;
  for (const auto& entry : blueprint)
    positions += entry.index() == 0 ? 1 : std::get<1>(entry).size();
  // Never read past the provider's list, nor drop what it returned beyond the blueprint.
  check_vector_count(vectors.size(), positions);

  // Every pick is made before any fusion starts; each position belongs to one entry, so its
  // vector moves to where it is used.
  std::vector<Task<Vector>> fusions;
  for (const auto& entry : blueprint) {
    const auto* group = std::get_if<std::vector<std::size_t>>(&entry);
    if (!group) continue;
    std::vector<Vector> members;
    members.reserve(group->size());
    for (std::size_t position : *group) members.push_back(std::move(vectors[position]));
    fusions.push_back(fuser->fuse(std::move(members)));
  }
  std::vector<Vector> fused;
  if (!fusions.empty()) {
    auto gathered = zintra_core::concurrency::parallel_gather(std::move(fusions));
    fused = co_await std::move(gathered);
  }
  std::vector<Vector> out;
  out.reserve(blueprint.size());
  std::size_t next = 0;
  for (const auto& entry : blueprint) {
    if (const auto* position = std::get_if<std::size_t>(&entry)) out.push_back(std::move(vectors[*position]));
    else out.push_back(std::move(fused[next++]));
  }
  co_return out;
}

std::vector<EMContent> BaseEMInvoker::truncate_input(std::vector<EMContent> content) const {
  if (!truncation_config()) return content;
  for (EMContent& item : content) {
    if (auto* text = std::get_if<std::string>(&item)) {
      *text = truncate_string(std::move(*text));
    } else if (auto* group = std::get_if<std::vector<EMContentItem>>(&item)) {
      for (EMContentItem& member : *group)
        if (auto* member_text = std::get_if<std::string>(&member)) *member_text = truncate_string(std::move(*member_text));
    }
  }
  return content;
}

namespace {

[[noreturn]] void refuse_invalid_utf8() {
  throw exceptions::RidiziradValueError("The text is not valid UTF-8. Provide UTF-8 encoded text and retry.");
}

// Walks at most `limit` code points from `begin`, validating them; returns the end offset and
// the number walked.
std::pair<std::size_t, std::size_t> walk(const unsigned char* s, std::size_t begin, std::size_t n, std::size_t limit) {
  std::size_t i = begin;
  std::size_t count = 0;
  while (i < n && count < limit) {
    // Runs of ASCII eight bytes at a time.
    while (limit - count >= 8 && i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
      count += 8;
    }
    if (i >= n || count >= limit) break;
    const std::size_t len = zintra_core::text::strict_utf8_length(s, i, n);
    if (len == 0) refuse_invalid_utf8();
    i += len;
    ++count;
  }
  return {i, count};
}

// The code points of a text that may hold invalid UTF-8 beyond what was validated: its lead
// bytes (for the log line only).
std::size_t lead_bytes(const unsigned char* s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += (s[i] & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::string BaseEMInvoker::truncate_string(std::string text) const {
  const schema::TruncationConfig& config = *truncation_config();
  const auto max_length = static_cast<std::size_t>(config.max_length);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Only as far as needed to know whether the text is longer than the limit: a long text is not
  // decoded past what is kept.
  const std::size_t prefix_end = walk(s, 0, n, max_length).first;
  if (prefix_end == n) return text;
  const bool left = config.truncate_side == schema::TruncateSide::LEFT;
  std::size_t cut_begin = 0;
  if (left) {
    // The start of the last `max_length` code points, then those validated.
    std::size_t begin = n;
    for (std::size_t k = 0; k < max_length && begin > 0; ++k) {
      --begin;
      for (int back = 0; back < 3 && begin > 0 && (s[begin] & 0xC0) == 0x80; ++back) --begin;
    }
    const auto [end, kept] = walk(s, begin, n, max_length);
    if (end != n || kept != max_length) refuse_invalid_utf8();
    cut_begin = begin;
  }
  if (logger().enabled(zintra_core::logging::Level::info)) {
    const std::size_t length = lead_bytes(s, n);
    logger().info("Truncating " + std::to_string(length) + " characters, keeping the " + (left ? "last " : "first ") +
                  std::to_string(max_length) + " characters.");
  }
  if (!left) {
    text.resize(prefix_end);
    return text;
  }
  return text.substr(cut_begin);
}

}  // namespace zintra_ridizirad::em_invoker
