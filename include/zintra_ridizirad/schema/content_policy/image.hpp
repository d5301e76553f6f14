#pragma once
// The decoded image that ImageConstraint works on, over libvips (kept out of this header).
//
// Opening reads the header only: the size and format are known at once, the pixels are decoded
// when first needed (by resize or save). The EXIF orientation is applied on opening: size() is
// the size as the photo is meant to be seen, and resized or saved pixels are upright, so a
// re-encoded photo never comes out rotated. Images larger than MAX_IMAGE_PIXELS are refused
// before any pixel is decoded.
//
// The decoding is the image component's (zintra_ridizirad::image, over libvips): a program that
// does not link it, or a library built without ZINTRA_WITH_IMAGE, gets ImportError from open and
// from_pixels, naming the component to link or the option to turn on. format_for_extension
// works everywhere.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::schema::content_policy {

// Most pixels (width × height) an image may have (Pillow's decompression-bomb limit).
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 2 * (1024LL * 1024 * 1024 / 4 / 3);

// Data that cannot be identified or decoded as an image, or an encoder that refuses the image.
class ImageError : public virtual zintra_core::exceptions::OSError {
 public:
  explicit ImageError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(ImageError, "ImageError", zintra_core::exceptions::OSError)
};

class DecodedImage {
 public:
  // How the pixels will be read: once from top to bottom (streamed, little memory) or several
  // times (decoded once and kept).
  enum class Access { single_pass, repeated };

  // Reads the header of `data`, which must stay alive as long as the image and its results.
  // ImageError for data that is no image of a supported format (JPEG, PNG, WEBP, GIF, TIFF,
  // HEIF/AVIF, JPEG 2000); RidiziradValueError above MAX_IMAGE_PIXELS.
  static DecodedImage open(std::shared_ptr<const std::string> data, Access access = Access::repeated);
  // An 8-bit image from interleaved pixels (`bands` values a pixel: 1 grey, 3 RGB, 4 RGBA).
  static DecodedImage from_pixels(int width, int height, int bands, std::string_view pixels);

  std::int64_t width() const;
  std::int64_t height() const;
  int bands() const;
  // The detected format name as Pillow names it ("JPEG", "PNG", "WEBP", "GIF", "TIFF", "HEIF",
  // "JPEG2000"); empty for an image that was not read from encoded data.
  const std::string& format() const;

  // Lanczos resampling to exactly `width` × `height` (each at least 1).
  DecodedImage resize(std::int64_t width, std::int64_t height) const;
  // Encoded in `format` (a name as format() gives) with the encoder's defaults and no metadata.
  // ImageError when the encoder refuses the image or the format.
  std::string save(std::string_view format) const;
  // Three-band sRGB: an alpha band is dropped, grey and other colour spaces are converted.
  DecodedImage convert_rgb() const;

  // The Pillow format name for a file extension with its dot (".jpg" -> "JPEG"); empty if unknown.
  static std::string format_for_extension(std::string_view dotted_extension);

  // The decoded image of the component that decodes images (an abstract class of the library).
  struct Impl;
  explicit DecodedImage(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zintra_ridizirad::schema::content_policy
