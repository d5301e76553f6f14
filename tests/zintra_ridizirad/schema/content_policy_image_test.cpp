// The image constraint: the resize rules, the byte downscale, the orientation tag, the pixel
// limit, and the construction checks.
#include <gtest/gtest.h>

#include <string>

#include "content_policy_fixtures.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/image_constraint.hpp"

namespace {

using namespace zintra_ridizirad::schema::content_policy;
using namespace content_policy_fixtures;
using zintra_core::ValidationError;
using zintra_ridizirad::exceptions::RidiziradValueError;

// Enforces ImageConstraint on images built in memory and checks the outcome by decoding the
// resulting bytes again, or by comparing the exact error text. Pixel limits are traced through
// scaling, clamping and the check that follows a transformation; byte limits through the downscale
// that keeps the format. Where content already fits, the tests compare pointers, since the same
// attachment has to come back. The remaining tests cover what happens before any resize:
// orientation, the pixel limit, missing image support and the validation of bounds.
std::pair<std::int64_t, std::int64_t> size_of(const std::shared_ptr<Attachment>& a) {
  // The pointer to the bytes shares ownership of the whole attachment, so the data stays alive for
  // as long as the image holds it, without a copy.
  auto image = DecodedImage::open(std::shared_ptr<const std::string>(a, &a->data));
  return {image.width(), image.height()};
}

// One resize example: the bounds, the size going in and the size expected out. An absent bound is
// nullopt; a present one is a single number or a width and height pair.
struct ResizeCase {
  const char* name;
  std::optional<ImageBound> min_size;
  std::optional<ImageBound> max_size;
  int width, height;
  std::int64_t out_width, out_height;
};

TEST(ImageConstraint, PixelResizeExamples) {
  // "Pair down" takes the smaller of 1024/2048 and 768/1024, so 0.5. "Uniform up" brings the
  // shorter side from 128 to 512, a factor of 4 that makes the width 1024. "Clamped axes" is too
  // narrow and too tall at once, so no single factor fits and each axis goes to its own bound,
  // giving up the aspect ratio.
  const ResizeCase cases[] = {
      {"uniform down", std::nullopt, 1024, 2048, 512, 1024, 256},
      {"pair down", std::nullopt, PixelPair{1024, 768}, 2048, 1024, 1024, 512},
      {"uniform up", 512, std::nullopt, 256, 128, 1024, 512},
      {"clamped axes", PixelPair{100, 100}, PixelPair{1000, 1000}, 50, 2000, 100, 1000},
  };
  for (const auto& c : cases) {
    auto item = attachment(image_bytes(c.width, c.height, "PNG"), "image/png", "png");
    ImageConstraint constraint({.unit = ImageUnit::PIXELS, .max_size = c.max_size, .min_size = c.min_size});
    auto out = constraint.enforce(item);
    EXPECT_EQ(size_of(out), PixelPair(c.out_width, c.out_height)) << c.name;
    // A PNG file has the letters PNG at bytes 1 to 3, after one non-text byte; this shows that the
    // format was kept.
    EXPECT_EQ(out->data.substr(1, 3), "PNG") << c.name;
    EXPECT_EQ(out->mime_type, "image/png");
    EXPECT_EQ(out->filename, item->filename);
    EXPECT_NE(out.get(), item.get());
  }
}

TEST(ImageConstraint, WithinBoundsReturnsTheSameAttachment) {
  auto item = attachment(image_bytes(300, 200, "PNG"), "image/png", "png");
  // Both bounds are inclusive: 300x200 equals the maximum, and the shorter side equals the minimum
  // of 200.
  ImageConstraint c({.unit = ImageUnit::PIXELS, .max_size = PixelPair{300, 200}, .min_size = 200});
  EXPECT_EQ(c.enforce(item).get(), item.get());
}

TEST(ImageConstraint, UpscaleThatOvershootsIsRefusedByTheRecheck) {
  auto tall = attachment(image_bytes(100, 1000, "PNG"), "image/png", "png");
  // Only the minimum width is broken here, so the image is scaled evenly by 200/100 = 2. The
  // height becomes 2000, over 1500, and the result is refused instead of being clamped.
  ImageConstraint c({.unit = ImageUnit::PIXELS, .max_size = PixelPair{10000, 1500}, .min_size = PixelPair{200, 1}});
  EXPECT_EQ(error_text([&] { c.enforce(tall); }),
            "Size is now 200x2000 (pixels), still outside [min_size=(200, 1), max_size=(10000, 1500)]. Correct the "
            "value and retry.");

  // 7 × (61 / 7) is 60.99999999999999 in double precision: truncation gives 60.
  auto tiny = attachment(image_bytes(7, 7, "PNG"), "image/png", "png");
  EXPECT_EQ(error_text([&] { ImageConstraint({.unit = ImageUnit::PIXELS, .min_size = 61}).enforce(tiny); }),
            "Size is now 60x60 (pixels), still outside [min_size=61, max_size=None]. Correct the value and retry.");
}

TEST(ImageConstraint, RaiseForPixelsNamesBothBounds) {
  auto item = attachment(image_bytes(2048, 1536, "JPEG"), "image/jpeg", "jpg");
  // With RAISE nothing is resized. For pixels the message lists both bounds, and the missing one
  // is printed as None.
  ImageConstraint c({.unit = ImageUnit::PIXELS, .max_size = PixelPair{1024, 1024}, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(error_text([&] { c.enforce(item); }),
            "Content violates the size constraint: min_size=None, max_size=(1024, 1024) (pixels), actual "
            "size=2048x1536. Provide content within the size bounds and retry.");
}

TEST(ImageConstraint, TransformFuncResultIsMeasuredPerAxis) {
  auto item = attachment(image_bytes(400, 400, "PNG"), "image/png", "png");
  auto small = image_bytes(300, 100, "PNG");
  // The function takes the place of the built-in resize, but its result is measured again: 300x100
  // fails a single maximum of 200 because of its width alone. The lambda refers to `small`, so the
  // constraint must not be used after that string is gone.
  ImageConstraint c({.unit = ImageUnit::PIXELS,
                     .max_size = 200,
                     .transform_func = [&](const std::shared_ptr<Attachment>& a) {
                       auto copy = a->clone();
                       copy->data = small;
                       return copy;
                     }});
  EXPECT_EQ(error_text([&] { c.enforce(item); }),
            "Size is now 300x100 (pixels), still outside [min_size=None, max_size=200]. Correct the value and retry.");
}

TEST(ImageConstraint, ByteTargetIsMetAndTheFormatKept) {
  auto item = attachment(image_bytes(1200, 900, "JPEG"), "image/jpeg", "jpg");
  const auto original = static_cast<std::int64_t>(item->data.size());
  // A quarter of the encoded size, set relative to the real one because the output of the encoder
  // may differ between builds.
  const std::int64_t target = original / 4;
  ImageConstraint c({.unit = ImageUnit::BYTES, .max_size = target});
  auto out = c.enforce(item);
  EXPECT_LE(static_cast<std::int64_t>(out->data.size()), target);
  EXPECT_EQ(out->data.substr(0, 3), "\xFF\xD8\xFF");
  auto [w, h] = size_of(out);
  // A smaller width shows that the target was reached by scaling the image down, not by stronger
  // compression alone.
  EXPECT_LT(w, 1200);
  EXPECT_EQ(w * 900 / 1200, h);  // aspect kept (within truncation)

  // A bound that holds is checked without decoding: even a build without images accepts it.
  zintra_core::utils::OptionalPackageOverride no_image("PIL", false);
  // Twelve bytes under a bound of 100: neither the false content nor the switched-off image
  // support may matter.
  auto junk = attachment("not an image", "image/png", "png");
  EXPECT_EQ(ImageConstraint({.unit = ImageUnit::BYTES, .max_size = 100}).enforce(junk).get(), junk.get());
}

TEST(ImageConstraint, ByteTargetOutOfReachIsRefusedByTheRecheck) {
  auto one = attachment(image_bytes(1, 1, "PNG"), "image/png", "png");
  // The PNG signature alone takes 8 bytes, so not even a single pixel can fit into 10 and the
  // downscale has nowhere left to go.
  ImageConstraint c({.unit = ImageUnit::BYTES, .max_size = 10});
  const std::string text = error_text([&] { c.enforce(one); });
  // The size itself is left out of the comparison, because the encoded length of the pixel depends
  // on the encoder.
  EXPECT_EQ(text.rfind("Size is now ", 0), 0u) << text;
  EXPECT_NE(text.find(" (bytes), still outside [min_size=None, max_size=10]."), std::string::npos) << text;

  // Only a minimum: a small image is never enlarged.
  auto small = attachment(image_bytes(10, 10, "PNG"), "image/png", "png");
  EXPECT_THROW(ImageConstraint({.unit = ImageUnit::BYTES, .min_size = 1'000'000}).enforce(small),
               RidiziradValueError);
}

TEST(ImageConstraint, OrientationIsAppliedBeforeMeasuring) {
  // Stored 400 wide and 200 high, shown (orientation 6) 200 wide and 400 high.
  auto photo = attachment(jpeg_with_orientation(400, 200, 6), "image/jpeg", "jpg");
  EXPECT_EQ(size_of(photo), PixelPair(200, 400));
  // Upright, 200x400 has to shrink by 200/400 = 0.5 to 100x200. Measured as stored, 400x200 would
  // shrink by 300/400 and come out as 300x150.
  ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = PixelPair{300, 200}});
  auto out = fit.enforce(photo);
  EXPECT_EQ(size_of(out), PixelPair(100, 200));
  // The result is upright and carries no tag that would turn it again.
  EXPECT_EQ(out->data.find("Exif"), std::string::npos);
  // Upright bounds that hold accept the photo as it is.
  ImageConstraint upright({.unit = ImageUnit::PIXELS, .max_size = PixelPair{200, 400}});
  // The stored width of 400 would break this bound of 200; only the upright size lets the photo
  // through untouched.
  EXPECT_EQ(upright.enforce(photo).get(), photo.get());
}

TEST(ImageConstraint, ImagesAboveThePixelLimitAreRefusedBeforeDecoding) {
  // The file really holds 4x4 pixels, so the 400,000,000 in the message can only come from the
  // size claimed in the header.
  auto bomb = attachment(png_claiming(20000, 20000), "image/png", "png");
  ImageConstraint c({.unit = ImageUnit::PIXELS, .max_size = 1000});
  EXPECT_EQ(error_text([&] { c.enforce(bomb); }),
            "Image size (400000000 pixels) exceeds the limit of 178956970 pixels and could be a decompression bomb. "
            "Provide a smaller image and retry.");
}

TEST(ImageConstraint, UndecodableDataAndMissingImageSupport) {
  auto junk = attachment("definitely not an image", "image/png", "png");
  ImageConstraint c({.unit = ImageUnit::PIXELS, .max_size = 10});
  EXPECT_THROW(c.enforce(junk), ImageError);
  // The same junk now gives the message about missing support instead of a decoding error, so
  // support is checked before the bytes are looked at.
  zintra_core::utils::OptionalPackageOverride no_image("PIL", false);
  const std::string text = error_text([&] { c.enforce(junk); });
  EXPECT_EQ(text.rfind("Pillow is required to process image attachments", 0), 0u) << text;
}

TEST(ImageConstraint, AlphaIsDroppedForJpegAndKeptWhereTheFormatStoresIt) {
  // Copies the bytes into a shared string of their own, so a temporary such as the result of save
  // may be passed in.
  auto decoded = [](const std::string& bytes) { return DecodedImage::open(std::make_shared<const std::string>(bytes)); };
  auto rgba = DecodedImage::from_pixels(64, 64, 4, pixels(64, 64, 4));
  // The conversion returns a new image; `rgba` keeps its four bands and is saved as JPEG next.
  EXPECT_EQ(rgba.convert_rgb().bands(), 3);
  // An image with alpha stored as JPEG comes out as a three-band JPEG.
  auto as_jpeg = decoded(rgba.save("JPEG"));
  EXPECT_EQ(as_jpeg.format(), "JPEG");
  EXPECT_EQ(as_jpeg.bands(), 3);
  // Resized, each image keeps its own format, and with it its alpha band where it has one.
  struct Case {
    std::string bytes, mime_type, extension, format;
    int bands;
  };
  const Case cases[] = {
      {image_bytes(64, 64, "PNG", 4), "image/png", "png", "PNG", 4},
      {image_bytes(64, 64, "WEBP", 4), "image/webp", "webp", "WEBP", 4},
      {image_bytes(64, 64, "JPEG"), "image/jpeg", "jpg", "JPEG", 3},
  };
  for (const auto& c : cases) {
    // 64x64 under a maximum of 32 forces a real resize and re-encoding; an image that fitted would
    // come back untouched and prove nothing about its bands.
    auto out = ImageConstraint({.unit = ImageUnit::PIXELS, .max_size = 32}).enforce(attachment(c.bytes, c.mime_type, c.extension));
    auto image = decoded(out->data);
    EXPECT_EQ(image.format(), c.format);
    EXPECT_EQ(image.bands(), c.bands) << c.format;
    EXPECT_EQ(size_of(out), PixelPair(32, 32)) << c.format;
  }
}

TEST(ImageConstraint, ConstructionChecks) {
  auto message = [](auto&& build) { return error_text(build); };
  EXPECT_NE(message([] { ImageConstraint({.unit = ImageUnit::PIXELS}); }).find("At least one of `max_size`"),
            std::string::npos);
  EXPECT_NE(message([] { ImageConstraint({.unit = ImageUnit::BYTES, .max_size = PixelPair{10, 10}}); })
                .find("`min_size`/`max_size` must be a single int when `unit=BYTES`. Pass a single integer and retry."),
            std::string::npos);
  // Two rules are broken, a pair for bytes and a zero; the text searched for shows that the check
  // for positive numbers is reported here.
  EXPECT_NE(message([] { ImageConstraint({.unit = ImageUnit::BYTES, .max_size = PixelPair{0, 10}}); })
                .find("Expected a positive int, got 0. Pass a positive integer and retry."),
            std::string::npos);
  // Pairs are compared axis by axis: the height 10 is fine against 800, and the width 800 against
  // 600 is what gets named.
  EXPECT_NE(message([] {
              ImageConstraint({.unit = ImageUnit::PIXELS, .max_size = PixelPair{600, 800}, .min_size = PixelPair{800, 10}});
            }).find("min_size width (800) cannot be greater than max_size width (600)."),
            std::string::npos);
  EXPECT_NE(message([] { ImageConstraint({.unit = ImageUnit::BYTES, .max_size = 5, .min_size = 10}); })
                .find("min_size (10) cannot be greater than max_size (5)."),
            std::string::npos);
  EXPECT_THROW(ImageConstraint({.unit = ImageUnit::PIXELS, .min_size = -1}), ValidationError);

  // A JSON array of two numbers becomes a width and height pair and is written back as an array;
  // the unknown key does not make parsing fail.
  auto parsed = ImageConstraint::from_json({{"unit", "pixels"}, {"max_size", {1024, 768}}, {"extra", 1}});
  EXPECT_EQ(parsed.max_size, ImageBound(PixelPair{1024, 768}));
  EXPECT_EQ(parsed.to_json()["max_size"], zintra_core::Json({1024, 768}));
  EXPECT_THROW(ImageConstraint::from_json({{"max_size", 10}}), ValidationError);  // unit is required
}

}  // namespace
