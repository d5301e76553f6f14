// zintra_core/json.hpp includes nlohmann without its path conversions and without <ranges>; what
// a unit that includes it first (as this one does) may still rely on.
#include "zintra_core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ranges>
#include <string>

namespace json_test {

using zintra_core::Json;

// items() stays a borrowed range: an algorithm given a temporary proxy returns an iterator into
// the value, not std::ranges::dangling, as with nlohmann's own header.
static_assert(std::ranges::borrowed_range<decltype(std::declval<Json&>().items())>);
static_assert(std::ranges::borrowed_range<decltype(std::declval<const Json&>().items())>);

TEST(JsonHeaderTest, ItemsOfATemporaryProxyWorkWithRangesAlgorithms) {
  Json value = {{"a", 1}, {"b", 2}, {"c", 3}};
  auto it = std::ranges::find_if(value.items(), [](const auto& item) { return item.key() == "b"; });
  ASSERT_NE(it, value.items().end());
  EXPECT_EQ(it.value(), 2);
  // An algorithm rather than a view adaptor: clang 14 cannot compile libstdc++ 12's views.
  EXPECT_EQ(std::ranges::count_if(value.items(), [](const auto& item) { return item.value().template get<int>() > 1; }), 2);
}

// A path converts to and from JSON as its text, and a value that is not a text is refused with
// nlohmann's type error, as with its own path conversions.
TEST(JsonHeaderTest, PathConvertsThroughItsText) {
  const std::filesystem::path path = "/tmp/some dir/file.json";
  Json value = path;
  EXPECT_EQ(value, Json("/tmp/some dir/file.json"));
  EXPECT_EQ(value.get<std::filesystem::path>(), path);
  Json in_object = {{"path", path}};
  EXPECT_EQ(in_object.dump(), R"({"path":"/tmp/some dir/file.json"})");
  try {
    (void)Json(3).get<std::filesystem::path>();
    FAIL() << "a number converted to a path";
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_STREQ(error.what(), "[json.exception.type_error.302] type must be string, but is number");
  }
}

}  // namespace json_test
