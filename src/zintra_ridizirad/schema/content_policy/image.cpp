/*
 * Separates image handling from the library that does the work. An image component registers an
 * ImageBackend, after which DecodedImage::open and from_pixels create images through it, and the
 * other operations forward to the implementation object that each image holds. Registration must
 * come first, since creating an image without a backend throws. The extension lookup uses a fixed
 * table and needs no backend.
 */
#include "zintra_ridizirad/schema/content_policy/image.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <string>
#include <utility>

#include "image_backend.hpp"
#include "zintra_core/utils/imports.hpp"

namespace zintra_ridizirad::schema::content_policy {

namespace {

struct FormatName {
  std::string_view key;
  std::string_view format;
};

// File extensions as Pillow registers them, for the formats this build can read or write.
constexpr std::array<FormatName, 16> EXTENSION_FORMATS{{
    {".jpg", "JPEG"}, {".jpeg", "JPEG"}, {".jpe", "JPEG"}, {".jfif", "JPEG"},
    {".png", "PNG"}, {".apng", "PNG"}, {".webp", "WEBP"}, {".gif", "GIF"},
    {".tif", "TIFF"}, {".tiff", "TIFF"}, {".heic", "HEIF"}, {".heif", "HEIF"},
    {".avif", "AVIF"}, {".jp2", "JPEG2000"}, {".j2k", "JPEG2000"}, {".jpx", "JPEG2000"},
}};

// Set once by the image component's static initialisation, read on every open.
std::atomic<const ImageBackend*> installed_backend{nullptr};

const ImageBackend& backend() {
  // The acquire load pairs with the release store in install_image_backend, so a thread that sees
  // the pointer also sees the fully built backend behind it.
  if (const ImageBackend* backend = installed_backend.load(std::memory_order_acquire)) return *backend;
  // Names the component to link, or the build option to turn on.
  zintra_core::utils::check_optional_packages("PIL", "image", "Pillow is required to process image attachments");
  throw ImageError("Image support is not part of this program.");
}

}  // namespace

void install_image_backend(const ImageBackend& backend) {
  // The static copy lasts until program exit, so the stored pointer does not depend on the
  // caller's object. It is initialised once, which means the first backend installed stays and
  // later calls store the same pointer again.
  static const ImageBackend kept = backend;
  installed_backend.store(&kept, std::memory_order_release);
}

// Matching ignores case but needs the leading dot: ".JPG" gives "JPEG", while "jpg" or an unknown
// extension gives an empty string.
std::string DecodedImage::format_for_extension(std::string_view dotted_extension) {
  std::string lower(dotted_extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& entry : EXTENSION_FORMATS)
    if (entry.key == lower) return std::string(entry.format);
  return {};
}

DecodedImage DecodedImage::open(std::shared_ptr<const std::string> data, Access access) {
  return backend().open(std::move(data), access);
}

DecodedImage DecodedImage::from_pixels(int width, int height, int bands, std::string_view pixels) {
  return backend().from_pixels(width, height, bands, pixels);
}

std::int64_t DecodedImage::width() const { return impl_->width(); }
std::int64_t DecodedImage::height() const { return impl_->height(); }
int DecodedImage::bands() const { return impl_->bands(); }
const std::string& DecodedImage::format() const { return impl_->format(); }
DecodedImage DecodedImage::resize(std::int64_t width, std::int64_t height) const { return impl_->resize(width, height); }
std::string DecodedImage::save(std::string_view format) const { return impl_->save(format); }
DecodedImage DecodedImage::convert_rgb() const { return impl_->convert_rgb(); }

}  // namespace zintra_ridizirad::schema::content_policy
