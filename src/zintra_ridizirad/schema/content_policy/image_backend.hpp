#pragma once
// The seam between DecodedImage (light core) and the image component that decodes images
// (image_vips.cpp, over libvips). The component puts its backend in place when its library is
// loaded; until then DecodedImage::open and from_pixels raise ImportError naming the component.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zintra_ridizirad/schema/content_policy/image.hpp"

namespace zintra_ridizirad::schema::content_policy {

struct DecodedImage::Impl {
  virtual ~Impl() = default;
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;
  virtual int bands() const = 0;
  virtual const std::string& format() const = 0;
  virtual DecodedImage resize(std::int64_t width, std::int64_t height) const = 0;
  virtual std::string save(std::string_view format) const = 0;
  virtual DecodedImage convert_rgb() const = 0;
};

// What the image component provides: DecodedImage's two ways in.
struct ImageBackend {
  DecodedImage (*open)(std::shared_ptr<const std::string> data, DecodedImage::Access access);
  DecodedImage (*from_pixels)(int width, int height, int bands, std::string_view pixels);
};

// Called once, at the component's static initialisation.
void install_image_backend(const ImageBackend& backend);

}  // namespace zintra_ridizirad::schema::content_policy
