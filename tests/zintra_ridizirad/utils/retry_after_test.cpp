// Retry-after hints from response headers, and from the google.rpc.RetryInfo of an error body.
#include <gtest/gtest.h>

#include <chrono>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/retry_after.hpp"

namespace {

using zintra_core::Json;
using zintra_ridizirad::utils::parse_retry_after;
using zintra_ridizirad::utils::parse_retry_info;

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

TEST(ParseRetryAfter, DateCountsFromTheGivenClock) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1445412480));
  const Json headers{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  const std::pair<std::chrono::microseconds, std::optional<std::int64_t>> cases[] = {
      {std::chrono::seconds(-30), 30},                      // thirty seconds before the date
      {std::chrono::microseconds(-29'250'000), 30},        // part of a second counts as a whole one
      {std::chrono::microseconds(-1), 1},
      {std::chrono::seconds(0), 0},
      {std::chrono::seconds(5), 0},                         // a date in the past: no wait
      {-std::chrono::hours(24 * 365), 31'536'000},
  };
  for (const auto& [offset, expected] : cases) {
    auto now = [&, offset = offset] { return date + offset; };
    EXPECT_EQ(parse_retry_after(headers, now), expected) << offset.count();
  }
  // "retry-after-ms" and plain seconds do not read the clock.
  auto unused = []() -> std::chrono::system_clock::time_point {
    ADD_FAILURE() << "the clock was read";
    return {};
  };
  EXPECT_EQ(parse_retry_after(Json{{"retry-after", "12"}}, unused), 12);
  EXPECT_EQ(parse_retry_after(Json{{"retry-after-ms", "1200"}}, unused), 2);
}

TEST(ParseRetryInfo, Table) {
  const auto body = [](Json details) {
    return Json{{"error", {{"code", 429}, {"status", "RESOURCE_EXHAUSTED"}, {"details", std::move(details)}}}};
  };
  const auto retry_info = [](Json delay) {
    return Json{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", std::move(delay)}};
  };
  const Json quota = {{"@type", "type.googleapis.com/google.rpc.QuotaFailure"}, {"violations", Json::array()}};
  struct Case {
    const char* name;
    Json body;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"a fraction, rounded up", body(Json::array({quota, retry_info("34.4s")})), 35},
      {"whole seconds", body(Json::array({retry_info("34s")})), 34},
      {"nine fractional digits", body(Json::array({retry_info("0.000000001s")})), 1},
      {"zero", body(Json::array({retry_info("0s")})), 0},
      {"negative", body(Json::array({retry_info("-3.5s")})), 0},
      {"the error object itself", Json{{"details", Json::array({retry_info("2s")})}}, 2},
      {"the first RetryInfo counts", body(Json::array({retry_info("5s"), retry_info("9s")})), 5},
      {"no RetryInfo", body(Json::array({quota})), std::nullopt},
      {"no details", Json{{"error", {{"code", 429}}}}, std::nullopt},
      {"details not a list", body(Json{{"retryDelay", "3s"}}), std::nullopt},
      {"no unit", body(Json::array({retry_info("34")})), std::nullopt},
      {"another unit", body(Json::array({retry_info("34ms")})), std::nullopt},
      {"ten fractional digits", body(Json::array({retry_info("1.0000000001s")})), std::nullopt},
      {"an exponent", body(Json::array({retry_info("1e3s")})), std::nullopt},
      {"a number, not the JSON form", body(Json::array({retry_info(34)})), std::nullopt},
      {"past int64", body(Json::array({retry_info("99999999999999999999s")})), std::nullopt},
      {"a text body", Json("Resource exhausted"), std::nullopt},
      {"null", Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_info(c.body), c.expected) << c.name;
}

}  // namespace
