// Retry-after hints from response headers, and the OpenAI status coercion.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/openai.hpp"
#include "zintra_ridizirad/utils/retry_after.hpp"

namespace {

using zintra_core::Json;
using zintra_ridizirad::utils::coerce_openai_status_code;
using zintra_ridizirad::utils::parse_retry_after;

// An HTTP date `offset` seconds from now (whole seconds, so the result is within one second).
std::string http_date(std::chrono::seconds offset) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

TEST(ParseRetryAfter, Table) {
  struct Case {
    Json headers;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {Json::object(), std::nullopt},
      {{{"x-other", "3"}}, std::nullopt},
      {{{"Retry-After", "120"}}, 120},
      {{{"rEtRy-AfTeR", "1.2"}}, 2},
      {{{"retry-after", "0"}}, 0},
      {{{"retry-after", "-5"}}, 0},
      {{{"retry-after", " 7 "}}, 7},
      {{{"retry-after", "1_000"}}, 1000},
      {{{"retry-after", 3}}, 3},
      {{{"RETRY-AFTER-MS", "1500"}}, 2},
      {{{"retry-after-ms", "1"}}, 1},
      {{{"retry-after-ms", "0"}}, 0},
      {{{"retry-after-ms", "-100"}}, 0},
      {{{"retry-after-ms", " 2000 "}, {"retry-after", "60"}}, 2},
      {{{"retry-after-ms", ""}, {"retry-after", "60"}}, std::nullopt},
      {{{"retry-after-ms", "soon"}, {"retry-after", "60"}}, std::nullopt},
      {{{"retry-after", "5s"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "nan"}}, std::nullopt},
      {{{"retry-after", "1e300"}}, std::nullopt},
      {{{"retry-after", Json::array({1})}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0},
      {{{"retry-after", "wed,   21 oct 2015 7:28:00 gmt"}}, 0},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 +0000"}}, std::nullopt},
      {{{"retry-after", " Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "Thu, 31 Apr 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 24:00:00 GMT"}}, std::nullopt},
      {{{"Retry-After", "10"}, {"retry-after", "20"}}, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.headers), c.expected) << c.headers.dump();
  EXPECT_THROW(parse_retry_after(Json::array()), zintra_core::TypeError);
}

TEST(ParseRetryAfter, FutureDateCountsFromNow) {
  auto seconds = parse_retry_after(Json{{"retry-after", http_date(std::chrono::seconds(30))}});
  ASSERT_TRUE(seconds);
  EXPECT_GE(*seconds, 29);
  EXPECT_LE(*seconds, 31);
}

TEST(CoerceOpenAIStatusCode, Table) {
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {true, std::nullopt},   {false, std::nullopt}, {0, 0},           {429, 429},
      {-1, -1},               {"429", 429},          {"0429", 429},    {"", std::nullopt},
      {" 429", std::nullopt}, {"-1", std::nullopt},  {429.0, std::nullopt}, {nullptr, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(coerce_openai_status_code(value), expected) << value.dump();
}

}  // namespace
