#include "zintra_ridizirad/utils/regex.hpp"

#include <gtest/gtest.h>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

TEST(Regex, PythonSemantics) {
  Regex url(R"(^(https?://[^:\s/]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$)");
  auto m = url.match("https://api.example.com:8443/v1:my-model-name");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "https://api.example.com:8443/v1");
  EXPECT_EQ(m->group(2), "my-model-name");
  EXPECT_TRUE(url.match("https://h:m\n"));                 // $ before one final line feed
  EXPECT_FALSE(url.match("https://h:m\n\n"));
  EXPECT_FALSE(url.match("https://h\x1c:m"));              // \s holds what str.isspace holds
  EXPECT_FALSE(url.match("https://h\u3000x:m"));
  EXPECT_EQ(url.match("http://h:\u0661\u0662")->group(2), "\u0661\u0662");  // Unicode \d
  EXPECT_FALSE(Regex(R"(a\Z)").search("a\n"));             // \Z is the very end
  EXPECT_TRUE(Regex("A", Regex::IGNORECASE).fullmatch("a"));
  EXPECT_FALSE(Regex("ab").fullmatch("abc"));
  EXPECT_TRUE(Regex("a|ab").fullmatch("ab"));
  EXPECT_FALSE(Regex("b").match("ab"));
  EXPECT_TRUE(Regex("b").search("ab"));
  EXPECT_EQ(Regex(R"((?P<word>\w+))").search("  héllo")->group("word"), "héllo");
  EXPECT_TRUE(Regex("a").search("\xff" "a"));  // invalid UTF-8 in the subject is no error
  EXPECT_THROW(Regex("("), zintra_core::ValueError);
}

TEST(Regex, IterationSubstitutionAndSplit) {
  EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
  EXPECT_EQ(Regex(R"(\b|a)").findall("ab a"), (std::vector<std::string>{"", "a", "", "", "a", ""}));
  EXPECT_EQ(Regex(R"((,)\s*)").split("a, b,c"), (std::vector<std::string>{"a", ",", "b", ",", "c"}));
  EXPECT_EQ(Regex(R"((\w+)@(\w+))").sub(R"(\2 at \g<1>\n)", "me@host"), "host at me\n");
  EXPECT_EQ(Regex("a").sub("b", "aaa", 2), "bba");
  EXPECT_EQ(Regex(R"(\d)").sub([](const Match& m) { return "<" + std::string(*m.group()) + ">"; }, "a1b2"),
            "a<1>b<2>");
  EXPECT_EQ(regex_escape("a.b*c"), R"(a\.b\*c)");
}

}  // namespace
}  // namespace zintra_ridizirad::utils
