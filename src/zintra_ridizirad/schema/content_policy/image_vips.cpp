// The image component (zintra_ridizirad::image): DecodedImage over libvips, the only unit that
// includes libvips. Linking the component puts the backend in place (image_backend.hpp).
#include <array>
#include <string>
#include <utility>

#include "image_backend.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/utils/component.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

#if ZINTRA_HAVE_IMAGE
#include <vips/vips8>

namespace zintra_ridizirad::schema::content_policy {

namespace {

struct FormatName {
  std::string_view key;
  std::string_view format;
};

// Loaders we accept, by libvips class name, with the format name Pillow gives. Loaders outside
// this table (SVG, PDF, ImageMagick, raw formats) are not offered to untrusted data at all.
constexpr std::array<FormatName, 7> LOADER_FORMATS{{
    {"VipsForeignLoadJpegBuffer", "JPEG"},
    {"VipsForeignLoadPngBuffer", "PNG"},
    {"VipsForeignLoadWebpBuffer", "WEBP"},
    {"VipsForeignLoadNsgifBuffer", "GIF"},
    {"VipsForeignLoadTiffBuffer", "TIFF"},
    {"VipsForeignLoadHeifBuffer", "HEIF"},
    {"VipsForeignLoadJp2kBuffer", "JPEG2000"},
}};

// Saver suffixes by format name.
constexpr std::array<FormatName, 8> SAVER_SUFFIXES{{
    {"JPEG", ".jpg"}, {"PNG", ".png"}, {"WEBP", ".webp"}, {"GIF", ".gif"},
    {"TIFF", ".tif"}, {"HEIF", ".heic"}, {"AVIF", ".avif"}, {"JPEG2000", ".jp2"},
}};

void ensure_vips() {
  static const bool ready = [] {
    if (VIPS_INIT("zintra_ridizirad") != 0) return false;
    // Each call decodes different data: cached operations would only keep memory alive.
    vips_cache_set_max(0);
    return true;
  }();
  if (!ready) throw ImageError("The image library could not be initialised.");
}

std::string vips_message(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct VipsImage final : DecodedImage::Impl {
  std::shared_ptr<const std::string> source;  // keeps the buffer libvips reads from alive
  vips::VImage image;                          // upright pixels (orientation applied)
  std::string image_format;

  std::int64_t width() const override { return image.width(); }
  std::int64_t height() const override { return image.height(); }
  int bands() const override { return image.bands(); }
  const std::string& format() const override { return image_format; }
  DecodedImage resize(std::int64_t width, std::int64_t height) const override;
  std::string save(std::string_view format) const override;
  DecodedImage convert_rgb() const override;
};

DecodedImage open_image(std::shared_ptr<const std::string> data, DecodedImage::Access access) {
  ensure_vips();
  const char* loader = vips_foreign_find_load_buffer(data->data(), data->size());
  vips_error_clear();
  std::string format;
  if (loader != nullptr)
    for (const auto& entry : LOADER_FORMATS)
      if (entry.key == loader) format = std::string(entry.format);
  if (format.empty()) throw ImageError("cannot identify image file");

  auto impl = std::make_shared<VipsImage>();
  impl->source = std::move(data);
  impl->image_format = std::move(format);
  try {
    vips::VImage header = vips::VImage::new_from_buffer(impl->source->data(), impl->source->size(), "",
                                                        vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
    const std::int64_t pixels = static_cast<std::int64_t>(header.width()) * header.height();
    if (pixels > MAX_IMAGE_PIXELS)
      throw exceptions::RidiziradValueError(
          "Image size (" + std::to_string(pixels) + " pixels) exceeds the limit of " +
          std::to_string(MAX_IMAGE_PIXELS) +
          " pixels and could be a decompression bomb. Provide a smaller image and retry.");
    const int orientation = vips_image_get_orientation(header.get_image());
    // Rotations and vertical flips read the source out of order; everything else can stream.
    const bool streamable = orientation == 1 || orientation == 2;
    if (access == DecodedImage::Access::single_pass && streamable) {
      header = vips::VImage::new_from_buffer(impl->source->data(), impl->source->size(), "",
                                             vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    }
    impl->image = orientation == 1 ? header : header.autorot();
  } catch (const vips::VError& e) {
    throw ImageError(vips_message(e));
  }
  return DecodedImage(std::move(impl));
}

DecodedImage image_from_pixels(int width, int height, int bands, std::string_view pixels) {
  ensure_vips();
  if (width < 1 || height < 1 || bands < 1 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands))
    throw exceptions::RidiziradValueError("The pixel data does not match the image size.");
  auto impl = std::make_shared<VipsImage>();
  try {
    // The caller's buffer is copied, so the image owns its pixels.
    vips::VImage wrapped = vips::VImage::new_from_memory(const_cast<char*>(pixels.data()), pixels.size(), width,
                                                         height, bands, VIPS_FORMAT_UCHAR);
    impl->image = wrapped
                      .copy(vips::VImage::option()->set(
                          "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W))
                      .copy_memory();
  } catch (const vips::VError& e) {
    throw ImageError(vips_message(e));
  }
  return DecodedImage(std::move(impl));
}

DecodedImage VipsImage::resize(std::int64_t width, std::int64_t height) const {
  auto impl = std::make_shared<VipsImage>();
  impl->source = source;
  try {
    const double hscale = static_cast<double>(width) / static_cast<double>(image.width());
    const double vscale = static_cast<double>(height) / static_cast<double>(image.height());
    vips::VImage out =
        image.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    // The output size is the rounded product; land on the exact size where rounding missed it.
    if (out.width() != width || out.height() != height)
      out = out.embed(0, 0, static_cast<int>(width), static_cast<int>(height),
                      vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    impl->image = out;
  } catch (const vips::VError& e) {
    throw ImageError(vips_message(e));
  }
  return DecodedImage(std::move(impl));
}

std::string VipsImage::save(std::string_view format) const {
  std::string suffix;
  for (const auto& entry : SAVER_SUFFIXES)
    if (entry.key == format) suffix = std::string(entry.format);
  if (suffix.empty()) throw ImageError("unknown file extension: no encoder for format '" + std::string(format) + "'");
  void* buffer = nullptr;
  std::size_t size = 0;
  try {
    image.write_to_buffer(suffix.c_str(), &buffer, &size, vips::VImage::option()->set("strip", true));
  } catch (const vips::VError& e) {
    throw ImageError(vips_message(e));
  }
  std::string out(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return out;
}

DecodedImage VipsImage::convert_rgb() const {
  auto impl = std::make_shared<VipsImage>();
  impl->source = source;
  try {
    vips::VImage converted = image;
    if (converted.format() != VIPS_FORMAT_UCHAR || converted.interpretation() != VIPS_INTERPRETATION_sRGB)
      converted = converted.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    if (converted.bands() > 3) converted = converted.extract_band(0, vips::VImage::option()->set("n", 3));
    impl->image = converted;
  } catch (const vips::VError& e) {
    throw ImageError(vips_message(e));
  }
  return DecodedImage(std::move(impl));
}

}  // namespace

}  // namespace zintra_ridizirad::schema::content_policy

ZINTRA_REGISTER_OPTIONAL_PACKAGE(pil, "PIL", "ZINTRA_WITH_IMAGE");
#endif  // ZINTRA_HAVE_IMAGE

// The component's anchor: a program that links zintra_ridizirad::image (or pkg-config's
// zintra_ridizirad-image) asks the linker for this symbol, which brings this unit, and with it
// the backend's installation, out of a static library too.
ZINTRA_COMPONENT_ANCHOR(image) {
#if ZINTRA_HAVE_IMAGE
  zintra_ridizirad::schema::content_policy::install_image_backend(
      {&zintra_ridizirad::schema::content_policy::open_image, &zintra_ridizirad::schema::content_policy::image_from_pixels});
#endif
}
