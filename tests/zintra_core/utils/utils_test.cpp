/*
 * Checks a set of small helpers, each through its results and error texts: enum validation,
 * shortened debug forms, cosine scores, the check for optional build parts, and the deprecation
 * wrapper. Two groups depend on scope. An OptionalPackageOverride changes what counts as available
 * until its block ends, and a LogCapture has to exist before the calls whose warnings it collects.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/utils.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
namespace utils = zintra_core::utils;

#define TEST_COLOR_MEMBERS(X) X(RED, "red") X(DARK_BLUE, "dark blue")
ZINTRA_STR_ENUM(Color, TEST_COLOR_MEMBERS)

TEST(ValidateEnum, AcceptsMembersAndTheirValuesOnly) {
  EXPECT_NO_THROW(utils::validate_enum<Color>("red"));
  EXPECT_NO_THROW(utils::validate_enum<Color>("dark blue"));
  EXPECT_NO_THROW(utils::validate_enum(Color::RED));
  EXPECT_NO_THROW(utils::validate_enum<Color>(Json("red")));
  // Each of these is close to a valid value but not equal to it: "RED" is the member's name, not
  // its value, and outer spaces are not trimmed.
  for (const char* bad : {"RED", " red", "red ", "", "blue"}) {
    try {
      utils::validate_enum<Color>(bad);
      ADD_FAILURE() << bad;
    } catch (const zintra_core::ValueError& e) {
      EXPECT_EQ(e.str(), zintra_core::pyfmt::repr(std::string_view(bad)) + " is not a valid Color");
    }
  }
  EXPECT_THROW(utils::validate_enum<Color>(Json(3)), zintra_core::ValueError);
}

TEST(GetValueRepr, ShortensLongTextsAndBytesForDebugForms) {
  const std::string long_text(60, 'a');
  // The long text appears both directly and inside a list, to show that shortening reaches nested
  // values. The binary entry is replaced by its byte count.
  const Json metadata{{"short", "x"}, {"long", long_text}, {"n", 3}, {"list", {long_text}}, {"raw", Json::binary({1, 2})}};
  const Json shown = utils::get_value_repr(metadata);
  EXPECT_EQ(shown["short"], "x");
  EXPECT_EQ(shown["long"], std::string(50, 'a') + "...");
  EXPECT_EQ(shown["list"][0], std::string(50, 'a') + "...");
  EXPECT_EQ(shown["n"], 3);
  EXPECT_EQ(shown["raw"], "<2 bytes>");
  // Cuts at code points, never inside one.
  std::string accents;
  // 51 letters of two bytes each are one over the limit of 50 characters. The result keeps 50 of
  // them, or 100 bytes, plus three dots: 103.
  for (int i = 0; i < 51; ++i) accents += "é";
  EXPECT_EQ(utils::get_value_repr(Json(accents)).get<std::string>().size(), 50 * 2 + 3);
  EXPECT_EQ(zintra_core::pyfmt::repr(utils::get_value_repr(Json::object())), "{}");
}

TEST(CosineSimilarity, PerCandidateInOrder) {
  const std::vector<double> ref{1.0, 0.0};
  // Length does not matter, only direction: {0, 2} is at a right angle and gives 0, {-3, 0} points
  // the other way and gives -1, and {1, 1} gives 1 divided by the square root of 2.
  const auto scores = utils::cosine(ref, {{1.0, 0.0}, {0.0, 2.0}, {-3.0, 0.0}, {1.0, 1.0}});
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_DOUBLE_EQ(scores[0], 1.0);
  EXPECT_DOUBLE_EQ(scores[1], 0.0);
  EXPECT_DOUBLE_EQ(scores[2], -1.0);
  EXPECT_NEAR(scores[3], 1.0 / std::sqrt(2.0), 1e-12);
  EXPECT_TRUE(utils::cosine(ref, {}).empty());
  // A zero vector has no direction, and dividing by its length would give NaN; the score is
  // defined as 0.0. Differing sizes and empty vectors are errors instead.
  EXPECT_EQ(utils::cosine_similarity(std::vector<double>{0.0, 0.0}, std::vector<double>{1.0, 1.0}), 0.0);
  EXPECT_THROW(utils::cosine(ref, {{1.0, 2.0, 3.0}}), zintra_core::ValueError);
  EXPECT_THROW(utils::cosine_similarity(std::vector<double>{}, std::vector<double>{}), zintra_core::ValueError);
}

TEST(CheckOptionalPackages, PassesForBuiltPartsAndNamesTheBuildOptionOtherwise) {
  EXPECT_NO_THROW(utils::check_optional_packages("openai", "openai"));
  {
    // Marks the package as absent for this block only, so the check can fail even in a build that
    // includes it.
    utils::OptionalPackageOverride missing("PIL", false);
    try {
      utils::check_optional_packages("PIL", "image", "Pillow is required to process image attachments");
      ADD_FAILURE();
    } catch (const zintra_core::ImportError& e) {
      EXPECT_EQ(e.str(), "Pillow is required to process image attachments. Build zintra_ridizirad with "
                         "-DZINTRA_WITH_IMAGE=ON to use it.");
    }
  }
  {
    utils::OptionalPackageOverride missing("litellm", false);
    try {
      // With several build options, the message joins them with "or", since either one brings the
      // package in.
      utils::check_optional_packages("litellm", {"litellm", "all"});
      ADD_FAILURE();
    } catch (const zintra_core::ImportError& e) {
      EXPECT_EQ(e.str(), "The optional package 'litellm' is not part of this build. Build zintra_ridizirad with "
                         "-DZINTRA_WITH_LITELLM=ON or -DZINTRA_WITH_ALL=ON to use it.");
    }
  }
  // Passes again because the override ended with the block above.
  EXPECT_NO_THROW(utils::check_optional_packages("litellm"));
  {
    // A list is checked in order: the first missing package is the one named.
    utils::OptionalPackageOverride first("pipecat_a", false);
    // Overridden second but listed before pipecat_a in the call, so the message shows that the
    // order of the list decides.
    utils::OptionalPackageOverride second("pipecat_b", false);
    try {
      utils::check_optional_packages(std::vector<std::string>{"openai", "pipecat_b", "pipecat_a"}, "pipecat");
      ADD_FAILURE();
    } catch (const zintra_core::ImportError& e) {
      EXPECT_EQ(e.str(), "The optional package 'pipecat_b' is not part of this build. Build zintra_ridizirad with "
                         "-DZINTRA_WITH_PIPECAT=ON to use it.");
    }
    EXPECT_NO_THROW(utils::check_optional_packages(std::vector<std::string>{"openai", "litellm"}));
  }
  utils::register_optional_package("test_part", "ZINTRA_WITH_TEST_PART");
  EXPECT_TRUE(utils::optional_package_available("test_part"));
}

// A coroutine, so the throw is carried by the task and comes out where the task is run, not at the
// call.
Task<int> twice(int x) {
  if (x < 0) throw zintra_core::ValueError("negative");
  co_return 2 * x;
}

TEST(Deprecated, ReportsEveryUseAndKeepsArgumentsResultsAndErrors) {
  zintra_core::logging::LogCapture capture;
  const auto old_twice =
      utils::deprecated("0.6", "0.7", "Use `twice()` instead.").wrap("old_twice", [](int x) { return twice(x); });
  EXPECT_EQ(zintra_core::concurrency::syncify(old_twice(4)), 8);
  // The error must pass through the wrapper unchanged, and the failing call still counts as a use,
  // which makes two warnings below.
  EXPECT_THROW(zintra_core::concurrency::syncify(old_twice(-1)), zintra_core::ValueError);
  const auto texts = capture.texts(zintra_core::logging::Level::warning);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "old_twice is deprecated as of 0.6 and will be removed in 0.7. Use `twice()` instead.");
}

}  // namespace
