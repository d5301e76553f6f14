#pragma once
// Fixtures of the content-policy tests, made on the spot: images through the library's own
// decoded-image type, EXIF orientation written by hand, WAV with a marker per second.
#include <cstdint>
#include <memory>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/content_policy/audio.hpp"
#include "zintra_ridizirad/schema/content_policy/image.hpp"

namespace content_policy_fixtures {

using zintra_ridizirad::schema::Attachment;
using zintra_ridizirad::schema::content_policy::AudioSegment;
using zintra_ridizirad::schema::content_policy::DecodedImage;

// The text of the library error `f` raises ("<no error>" when it raises none).
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const zintra_core::exceptions::Exception& e) {
    return e.str();
  }
  return "<no error>";
}

// Deterministic noise over a gradient, so encoders cannot shrink it to nothing.
inline std::string pixels(int width, int height, int bands) {
  std::string out(static_cast<std::size_t>(width) * height * bands, '\0');
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const std::size_t pixel = i / bands;
    const int x = static_cast<int>(pixel % width);
    const int y = static_cast<int>(pixel / width);
    out[i] = static_cast<char>((x * 255 / width + y * 255 / height) / 2 + static_cast<int>(state >> 28));
  }
  return out;
}

inline std::string image_bytes(int width, int height, const std::string& format, int bands = 3) {
  return DecodedImage::from_pixels(width, height, bands, pixels(width, height, bands)).save(format);
}

// A JPEG whose EXIF block says how to turn it upright (6: rotate 90° clockwise).
inline std::string jpeg_with_orientation(int width, int height, int orientation) {
  std::string jpeg = image_bytes(width, height, "JPEG");
  // TIFF header (little endian), one IFD with one entry: Orientation (0x0112), SHORT, count 1.
  std::string tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0", 8) + std::string(1, static_cast<char>(orientation)) +
                     std::string("\0\0\0", 3) + std::string("\0\0\0\0", 4);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = payload.size() + 2;
  std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + payload;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A small PNG whose header claims `width` × `height` pixels.
inline std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = image_bytes(4, 4, "PNG");
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // IHDR body starts at byte 16: width, height, then 5 bytes; its CRC covers type and body.
  png.replace(16, 8, be32(width) + be32(height));
  png.replace(29, 4, be32(crc32(png.substr(12, 17))));
  return png;
}

inline std::shared_ptr<Attachment> attachment(std::string data, std::string mime_type, std::string extension,
                                              std::string filename = "") {
  auto a = std::make_shared<Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime_type);
  a->extension = std::move(extension);
  a->filename = filename.empty() ? "file." + a->extension : std::move(filename);
  return a;
}

// Mono 16-bit audio of `milliseconds` at 8 kHz in which every sample of second i is 100 × (i + 1).
inline AudioSegment marked_audio(std::int64_t milliseconds, int rate = 8000) {
  AudioSegment audio;
  audio.sample_width = 2;
  audio.channels = 1;
  audio.frame_rate = rate;
  const std::int64_t frames = milliseconds * rate / 1000;
  audio.data.resize(static_cast<std::size_t>(frames) * 2);
  for (std::int64_t i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(100 * (i / rate + 1));
    audio.data[static_cast<std::size_t>(2 * i)] = static_cast<char>(value & 0xFF);
    audio.data[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>((value >> 8) & 0xFF);
  }
  return audio;
}

// The marker of the sample at `frame`: the second (counted from 0) it was made for.
inline int marker_at(const AudioSegment& audio, std::int64_t frame) {
  const auto at = static_cast<std::size_t>(frame * audio.frame_width());
  const auto value = static_cast<std::int16_t>(static_cast<unsigned char>(audio.data[at]) |
                                               static_cast<unsigned char>(audio.data[at + 1]) << 8);
  return value / 100 - 1;
}

}  // namespace content_policy_fixtures
