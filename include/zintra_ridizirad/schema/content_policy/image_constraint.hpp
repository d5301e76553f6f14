#pragma once
// Bounds an image attachment per axis in pixels or by its encoded size in bytes, and brings a
// violating image back within the bounds: Lanczos resizing for pixels (uniform scaling, or each
// axis clamped on its own when the image is below a lower and above an upper bound at once),
// re-encoding and stepwise downscaling towards the target for bytes. The result keeps the
// input's format; only `data` of the attachment is replaced.
//
//   ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = 1568});
//   ImageConstraint box({.unit = ImageUnit::PIXELS, .max_size = PixelPair{1024, 768}});
//   ImageConstraint cap({.unit = ImageUnit::BYTES, .max_size = 5'000'000});
//
// Decoding needs the library built with ZINTRA_WITH_IMAGE (libvips); a byte bound that holds is
// checked without decoding and so works without it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/content_policy/constraint.hpp"
#include "zintra_ridizirad/schema/content_policy/image.hpp"

namespace zintra_ridizirad::schema::content_policy {

#define ZINTRA_IMAGE_UNIT_MEMBERS(X) X(PIXELS, "pixels") X(BYTES, "bytes")
ZINTRA_STR_ENUM(ImageUnit, ZINTRA_IMAGE_UNIT_MEMBERS)
#undef ZINTRA_IMAGE_UNIT_MEMBERS

// A per-axis pixel bound: (width bound, height bound).
using PixelPair = std::pair<std::int64_t, std::int64_t>;
// A bound of an image: one number for both axes (or for bytes), or a per-axis pair.
using ImageBound = std::variant<std::int64_t, PixelPair>;
// A normalised bound: each axis bound or unset.
using AxisBounds = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;

// Tuning of the byte downscale.
struct DefaultImageCompressionConfig {
  // Margin on the byte target when computing each downscale factor.
  static constexpr double BYTE_RESIZE_SAFETY_FACTOR = 0.85;
  // Most resize attempts of one byte downscale.
  static constexpr int MAX_BYTE_RESIZE_ATTEMPTS = 5;
};

class ImageConstraint final : public BaseConstraint<std::shared_ptr<Attachment>, DecodedImage, ImageBound> {
 public:
  struct Fields {
    ImageUnit unit = ImageUnit::PIXELS;
    std::optional<ImageBound> max_size;
    std::optional<ImageBound> min_size;
    OnViolation on_violation = OnViolation::TRANSFORM;
    TransformFunc transform_func;
  };

  ImageUnit unit = ImageUnit::PIXELS;

  // Validates the bounds (ValidationError with the message of the failed check).
  explicit ImageConstraint(Fields fields);
  // From a mapping; "unit" is required, a pair is given as a two-element list, unknown keys are
  // ignored.
  static ImageConstraint from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;

  std::string unit_text() const override { return std::string(zintra_core::enums::value(unit)); }
  std::string class_name() const override { return "ImageConstraint"; }

  static AxisBounds as_pair(const std::optional<ImageBound>& value);
  static std::int64_t clamp_axis(std::int64_t length, std::optional<std::int64_t> min_bound,
                                 std::optional<std::int64_t> max_bound);

 protected:
  void validate_bounds() const override;
  ViolationCheck initial_check(const std::shared_ptr<Attachment>& item, Loader& loaded) const override;
  void post_transformation_check(const std::shared_ptr<Attachment>& transformed) const override;
  [[noreturn]] void raise_violation(const std::string& size, bool violates_max) const override;
  std::pair<bool, bool> check_dimension_bounds(std::int64_t width, std::int64_t height) const;
  DecodedImage load(const std::shared_ptr<Attachment>& item) const override;
  MeasuredSize measure(const std::shared_ptr<Attachment>& item, Loader& loaded) const override;
  std::shared_ptr<Attachment> default_transform(const std::shared_ptr<Attachment>& item,
                                                Loader& loaded) const override;
  // The resized image, or nullopt when the image is within the pixel bounds.
  std::optional<DecodedImage> resize_pixel(const DecodedImage& image) const;
  std::string resize_bytes(DecodedImage image, const std::string& image_format, std::int64_t target_size) const;
  std::string encode_image(const DecodedImage& image, const std::string& image_format) const;

 private:
  ImageConstraint() = default;
};

}  // namespace zintra_ridizirad::schema::content_policy
