/*
 * Checks which placeholders the key extractor regex finds and pins a few shared constants, with a
 * helper that collects group 1 of each match for comparison against a case table.
 */
#include "zintra_ridizirad/constants.hpp"

#include <gtest/gtest.h>

#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::constants {
namespace {

std::vector<std::string> keys(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : KEY_EXTRACTOR_REGEX().finditer(text)) out.emplace_back(*m.group(1));
  return out;
}

TEST(KeyExtractorRegex, FindsSingleBracePlaceholders) {
  // Pins the pattern's length, so a character added or dropped shows up even when the cases below
  // still pass.
  EXPECT_EQ(KEY_EXTRACTOR_PATTERN.size(), 35u);
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // In "x{y{z}w}" the match opens at the first brace and ends at the first closing one, so the
  // captured key keeps the inner brace: "y{z".
  const std::vector<Case> cases = {
      {"Hello {name}!", {"name"}},
      {"{a}{b}", {"a", "b"}},
      {"{{escaped}}", {}},
      {"{{x}", {}},
      {"{x}}", {}},
      {"{}", {""}},
      {"{ spaced }", {" spaced "}},
      {"{line\nbreak}", {}},
      {"x{y{z}w}", {"y{z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.text), c.expected) << c.text;
}

TEST(Constants, Values) {
  EXPECT_EQ(INVOKER_DEFAULT_TIMEOUT, 30.0);
  EXPECT_EQ(REALTIME_SESSION_DEFAULT_TIMEOUT, 3600);
  EXPECT_FALSE(OPENAI_DEFAULT_URL.ends_with("/"));
  EXPECT_TRUE(OPENAI_DEFAULT_URL.ends_with("/v1"));
  EXPECT_TRUE(JINA_DEFAULT_URL.ends_with("/v1"));
  EXPECT_EQ(GOOGLE_SCOPES.size(), 1u);
  EXPECT_TRUE(DOCUMENT_MIME_TYPES.contains("application"));
}

}  // namespace
}  // namespace zintra_ridizirad::constants
