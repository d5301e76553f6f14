/*
 * Checks three validators through what they return, throw and log. The platform tests pass a
 * platform explicitly or swap the current one with a scoped override, so their results do not
 * depend on the host. The attribute and URL tests create a LogCapture before the calls under test
 * and then read back the warnings those calls left in it.
 */
#include "zintra_ridizirad/testing/platform_override.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

#include <gtest/gtest.h>

#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Turns the outcome into a string so a test can compare it in one line: the exception's message on
// refusal, an empty string on acceptance. Another exception type passes through and fails the
// test.
std::string os_error(const std::vector<std::string>& supported, std::string_view platform) {
  try {
    validate_os(supported, "LinuxMicInput", platform);
  } catch (const exceptions::RidiziradOSError& e) {
    return e.message();
  }
  return "";
}

TEST(ValidateOs, PrefixesOfThePlatform) {
  EXPECT_EQ(os_error({"win"}, "win32"), "");
  // Matching is by prefix, so "win" above accepts "win32", while "linux" is no prefix of it.
  EXPECT_EQ(os_error({"linux"}, "win32"),
            "The 'LinuxMicInput' is only supported on the following systems: linux. Run it on a supported system.");
  EXPECT_EQ(os_error({"linux", "win32"}, "linux"), "");
  EXPECT_EQ(os_error({"linux", "win32"}, "darwin"),
            "The 'LinuxMicInput' is only supported on the following systems: linux, win32. Run it on a supported "
            "system.");
  EXPECT_EQ(os_error({}, "linux"), "The 'LinuxMicInput' is not supported on any operating system. Use a different component.");
  EXPECT_EQ(os_error({""}, "darwin"), "");
  EXPECT_NO_THROW(validate_os(std::string(current_platform()), "X"));
}

TEST(ValidateOs, PlatformOverrideForTestsNestsAndRestores) {
  const std::string real(current_platform());
  {
    PlatformOverrideForTests windows("win32");
    EXPECT_EQ(current_platform(), "win32");
    EXPECT_THROW(validate_os("linux", "LinuxMicInput"), exceptions::RidiziradOSError);
    EXPECT_NO_THROW(validate_os("win", "WindowsMicInput"));
    {
      PlatformOverrideForTests mac("darwin");
      EXPECT_EQ(current_platform(), "darwin");
    }
    // Leaving the inner scope brings back the outer override, not the real platform.
    EXPECT_EQ(current_platform(), "win32");
  }
  EXPECT_EQ(current_platform(), real);
}

TEST(ValidateTraceAttributes, KeepsScalarsAndWarnsForTheRest) {
  auto logger = zintra_core::LoggerManager().get_logger("trace-test");
  LogCapture capture;
  EXPECT_TRUE(validate_trace_attributes(nullptr, logger).empty());
  EXPECT_TRUE(validate_trace_attributes(Json::object(), logger).empty());
  EXPECT_TRUE(capture.texts().empty());

  Json input{{"s", "x"}, {"b", true}, {"i", 3}, {"f", 1.5}, {"n", nullptr}, {"l", {1, 2}}};
  auto out = validate_trace_attributes(input, logger);
  // The integer is spelled as int64_t so that it has the exact type the comparison expects.
  TraceAttributes expected = {{"s", std::string("x")}, {"b", true}, {"i", std::int64_t{3}}, {"f", 1.5}};
  EXPECT_EQ(out, expected);
  // The warnings come in input order, 'n' before 'l', not sorted by key.
  EXPECT_EQ(capture.texts(Level::warning),
            (std::vector<std::string>{"Skipping trace attribute 'n' with unsupported value type 'NoneType'.",
                                      "Skipping trace attribute 'l' with unsupported value type 'list'."}));
}

TEST(IsValidUrl, WarnsOnEveryCall) {
  LogCapture capture;
  EXPECT_TRUE(is_valid_url("https://example.com"));
  EXPECT_FALSE(is_valid_url("not a url"));
  // Both calls count, the accepted URL as well as the rejected one.
  EXPECT_EQ(capture.texts(Level::warning).size(), 2u);
}

}  // namespace
}  // namespace zintra_ridizirad::utils
