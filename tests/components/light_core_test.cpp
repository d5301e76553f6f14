// A program that links the light core only (zintra_ridizirad::zintra_ridizirad): no heavy
// package is loaded, and what lives in a component says which component to link.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "component_test_kit.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/schema/content_policy/image.hpp"

namespace {

using zintra_component_tests::import_error_of;
using zintra_component_tests::loaded_libraries;
using zintra_ridizirad::schema::content_policy::DecodedImage;

// Calls entry points whose implementations sit in components and compares the whole ImportError
// text, so a change of wording in the library must be repeated here. import_error_of turns each
// call into a string, and component_remedy supplies the ending that several messages share. The
// ZINTRA_HAVE_ settings choose between two texts: built but not linked here, or left out of the
// build.
TEST(LightCore, LoadsNoPackageOfAComponent) {
  // Compares against an empty set rather than testing a flag, so a failure prints which libraries
  // were loaded.
  EXPECT_EQ(loaded_libraries({"libvips", "libavformat", "libavcodec", "libavdevice", "libswscale", "libswresample",
                              "libjpeg", "libportaudio", "libgrpc", "libprotobuf", "libsoxr", "libcairo", "libX11"}),
            std::set<std::string>{});
}

// Starts with a space because it is appended directly to a finished sentence.
std::string component_remedy(const std::string& component) {
  return " It is in the '" + component + "' component of zintra_ridizirad, which this program does not link: link "
         "zintra_ridizirad::" + component + " (find_package(zintra_ridizirad COMPONENTS " + component +
         ")) or pkg-config's zintra_ridizirad-" + component + " to use it.";
}

struct ComponentCase {
  const char* name;
  // Kept as a function so that nothing throws while the table is built; the call runs inside
  // import_error_of.
  std::function<void()> call;
  std::string expected;
};

TEST(LightCore, WhatLivesInAComponentNamesTheComponent) {
  // Only the eight signature bytes, with no image behind them: the missing component has to be
  // reported before any decoding could fail.
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  const ComponentCase cases[] = {
      {"xai model id", [] { zintra_ridizirad::lm_invoker::build_lm_invoker("xai/grok-4", "key"); },
       "XAILMInvoker is in the 'xai' component of zintra_ridizirad, which this program does not link, so 'xai' "
       "models cannot be used. Link zintra_ridizirad::xai (find_package(zintra_ridizirad COMPONENTS xai)) or "
       "pkg-config's zintra_ridizirad-xai and retry."},
      {"image opened",
       [&] { DecodedImage::open(std::make_shared<const std::string>(png_signature)); },
       ZINTRA_HAVE_IMAGE ? "Pillow is required to process image attachments." + component_remedy("image")
                         : "Pillow is required to process image attachments. Build zintra_ridizirad with "
                           "-DZINTRA_WITH_IMAGE=ON to use it."},
      {"image from pixels", [] { DecodedImage::from_pixels(1, 1, 3, "abc"); },
       ZINTRA_HAVE_IMAGE ? "Pillow is required to process image attachments." + component_remedy("image")
                         : "Pillow is required to process image attachments. Build zintra_ridizirad with "
                           "-DZINTRA_WITH_IMAGE=ON to use it."},
      {"xai_sdk", [] { zintra_core::utils::check_optional_packages("xai_sdk", "xai"); },
       ZINTRA_HAVE_XAI ? "The optional package 'xai_sdk' is not part of this program." + component_remedy("xai")
                       : "The optional package 'xai_sdk' is not part of this build. Build zintra_ridizirad with "
                         "-DZINTRA_WITH_XAI=ON to use it."},
      {"av", [] { zintra_core::utils::check_optional_packages("av", "av"); },
       ZINTRA_HAVE_AV ? "The optional package 'av' is not part of this program." + component_remedy("media")
                      : "The optional package 'av' is not part of this build. Build zintra_ridizirad with "
                        "-DZINTRA_WITH_AV=ON to use it."},
  };
  // Only ImportError is caught, so another exception ends the test, and a call that succeeds gives
  // "no error" and fails the comparison. The name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(import_error_of(c.call), c.expected) << c.name;
}

TEST(LightCore, AnOverrideStandsForABuildWithoutThePart) {
  // A named object, so that it lives until the test ends; a temporary would be destroyed before
  // the call below.
  zintra_core::utils::OptionalPackageOverride missing("PIL", false);
  // Expects the "not built" text whatever ZINTRA_HAVE_IMAGE says.
  EXPECT_EQ(import_error_of([] { DecodedImage::from_pixels(1, 1, 3, "abc"); }),
            "Pillow is required to process image attachments. Build zintra_ridizirad with -DZINTRA_WITH_IMAGE=ON "
            "to use it.");
}

TEST(LightCore, FormatNamesNeedNoComponent) {
  // Checks the leading dot and upper case too, and calls without import_error_of, so an
  // ImportError would fail the test.
  EXPECT_EQ(DecodedImage::format_for_extension(".JPG"), "JPEG");
}

}  // namespace
