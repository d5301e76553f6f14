// Catalog values: the mapping's key index, and integers past int64's range.
#include "zintra_ridizirad/catalog/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zintra_ridizirad::catalog {
namespace {

using zintra_core::Json;

// Runs one set of checks at eight sizes, from an empty mapping to 20000 entries, so that lookups
// give the same answers on either side of the index threshold.
TEST(CatalogMapping, LookupsAcrossTheIndexThresholdTable) {
  // Sizes around the point where the hash index starts and where it grows.
  for (std::size_t n : {0u, 1u, 16u, 17u, 32u, 33u, 1000u, 20000u}) {
    SCOPED_TRACE(n);
    Mapping mapping;
    for (std::size_t i = 0; i < n; ++i) mapping.set("k" + std::to_string(i), Value(static_cast<std::int64_t>(i)));
    // A replaced key keeps its first place; a copy and a moved-to mapping find the same.
    if (n > 0) mapping.set("k0", Value("replaced"));
    // The copy is taken after k0 was replaced, and the move goes through a second copy so that the
    // original stays intact for the comparisons below.
    const Mapping copy = mapping;
    Mapping moved_from = mapping;
    const Mapping moved = std::move(moved_from);
    ASSERT_EQ(mapping.size(), n);
    for (const Mapping* m : std::vector<const Mapping*>{&mapping, &copy, &moved}) {
      std::size_t i = 0;
      // Walking the entries must give k0, k1, k2 and so on, so iteration follows insertion order
      // at each size.
      for (const auto& entry : *m) EXPECT_EQ(entry.key, "k" + std::to_string(i++));
      // Starts at 1 because k0 now holds a string, which as_int would not match; k0 gets its own
      // check below.
      for (std::size_t k = 1; k < n; ++k) {
        const Value* found = m->find("k" + std::to_string(k));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->as_int(), static_cast<std::int64_t>(k));
      }
      if (n > 0) {
        EXPECT_EQ(*m->find("k0"), Value("replaced"));
      }
      EXPECT_EQ(m->find("absent"), nullptr);
      // The first key past the end was never set: with n = 16 that is k16, and with n = 0 it is k0
      // in an empty mapping.
      EXPECT_EQ(m->find("k" + std::to_string(n)), nullptr);
    }
    EXPECT_EQ(copy, mapping);
  }
}

TEST(CatalogMapping, AnObjectOfManyKeysIsReadWhole) {
  Json object = Json::object();
  for (int i = 0; i < 5000; ++i) object["key" + std::to_string(i)] = i;
  const Value value = Value::from_json(object);
  ASSERT_EQ(value.mapping().size(), 5000u);
  EXPECT_EQ(value.mapping().find("key4999")->as_int(), 4999);
  EXPECT_EQ(*value.to_json(), object);
}

TEST(CatalogValue, UnsignedIntegersTable) {
  const std::uint64_t big = 18446744073709551615u;
  struct Case {
    const char* name;
    Value left;
    Value right;
    bool equal;
  };
  // Equality goes by exact value, not by converting both sides to double. As a double,
  // 18446744073709551615 rounds up to 18446744073709551616, which would make the third row equal,
  // and its neighbour ending in 614 rounds to the same double. 9223372036854775808 is 2^63, which
  // a double holds exactly, so that row is equal.
  const std::vector<Case> cases = {
      {"the same unsigned value", Value(big), Value(big), true},
      {"unsigned and signed of one value", Value(std::uint64_t{5}), Value(5), true},
      {"unsigned and the float rounded from it", Value(big), Value(18446744073709551616.0), false},
      {"unsigned and an exact float", Value(std::uint64_t{9223372036854775808u}), Value(9223372036854775808.0), true},
      {"int64's minimum and its float", Value(std::numeric_limits<std::int64_t>::min()), Value(-9223372036854775808.0),
       true},
      {"neighbours past 2^53", Value(std::uint64_t{18446744073709551614u}), Value(big), false},
      {"an integer and a fraction", Value(1), Value(1.5), false},
      {"true and one", Value(true), Value(std::uint64_t{1}), true},
      {"an integer and NaN", Value(1), Value::nan(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
    // Each row is compared both ways, since the mixed kinds must give a symmetric answer.
    EXPECT_EQ(c.right == c.left, c.equal);
  }
  // Python's int, in every form.
  const Value value = Value::from_json(Json::parse("18446744073709551615"));
  // The number is above int64's maximum of 9223372036854775807, so parsing must land in the
  // unsigned form; the assert stops the test before as_uint reads anything else.
  ASSERT_TRUE(value.is_uint());
  EXPECT_EQ(value.as_uint(), big);
  EXPECT_EQ(str(value), "18446744073709551615");
  EXPECT_EQ(type_name(value), "int");
  EXPECT_TRUE(truthy(value));
  EXPECT_EQ(*value.to_json(), Json(big));
}

}  // namespace
}  // namespace zintra_ridizirad::catalog
