/*
 * Generates 4000 ids with uuid4() on four threads at once, then checks on the main thread that
 * each one has the canonical version 4 form and that no two are equal.
 */
#include "zintra_core/utils/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace zintra_core::utils {
namespace {

bool is_canonical_uuid4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits are 10,
  // which leaves only 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Uuid4, CanonicalVersionFourAndDistinctAcrossThreads) {
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    // Each thread appends to its own inner list, so no lock is needed. The outer vector is sized
    // to 4 beforehand and never grows, which keeps the captured references valid.
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(uuid4());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      EXPECT_TRUE(is_canonical_uuid4(id)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 4000u);
}

}  // namespace
}  // namespace zintra_core::utils
