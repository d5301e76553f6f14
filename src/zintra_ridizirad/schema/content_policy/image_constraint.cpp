/*
 * Holds an image attachment to minimum and maximum sizes, counted in encoded bytes or in pixels
 * per axis, and by default reworks an image that breaks them. Byte limits are left to the checks
 * of BaseConstraint, while pixel limits replace those with comparisons on the decoded image's
 * width and height. Both the first check and the transform get the decoded image from the Loader
 * they are handed. The transform resizes, encodes again and puts the bytes in a clone, so the
 * attachment passed in keeps its own.
 */
#include "zintra_ridizirad/schema/content_policy/image_constraint.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "constraint_impl.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"

namespace zintra_ridizirad::schema::content_policy {

// Compiles the base class's members for attachments in this unit, from the definitions in
// constraint_impl.hpp.
template class BaseConstraint<std::shared_ptr<Attachment>, DecodedImage, ImageBound>;

namespace {

using zintra_core::Json;

// An unset bound becomes null, a single number stays a number and a pair becomes a list of two,
// which are the shapes read_bound takes back.
Json bound_json(const std::optional<ImageBound>& bound) {
  if (!bound) return nullptr;
  if (const auto* n = std::get_if<std::int64_t>(&*bound)) return *n;
  const auto& pair = std::get<PixelPair>(*bound);
  return Json::array({pair.first, pair.second});
}

// transform_func is left out, so a trip through to_json and from_json loses it.
Json fields_json(const ImageConstraint& c) {
  Json out = Json::object();
  out["max_size"] = bound_json(c.max_size);
  out["min_size"] = bound_json(c.min_size);
  out["on_violation"] = std::string(zintra_core::enums::value(c.on_violation));
  out["unit"] = std::string(zintra_core::enums::value(c.unit));
  return out;
}

// An integer or a pair of two integers, as a record field (a pair arrives as a JSON list).
std::optional<ImageBound> read_bound(zintra_core::RecordReader& reader, std::string_view key) {
  const Json& value = reader.raw(key);
  // A missing key and an explicit null both mean no bound; refusing a constraint that has neither
  // bound is left to validate_bounds.
  if (!reader.has(key) || value.is_null()) return std::nullopt;
  if (value.is_array()) {
    if (value.size() != 2) {
      // Recorded in the reader rather than thrown, so the remaining fields are still read and
      // their errors gathered too.
      reader.add_error({Json::array({std::string(key)}), "tuple_type", "Input should be a valid tuple of 2 integers",
                        value, true});
      return std::nullopt;
    }
    try {
      return PixelPair{zintra_core::types::FieldConverter<std::int64_t>::convert(value[0]),
                       zintra_core::types::FieldConverter<std::int64_t>::convert(value[1])};
    } catch (const zintra_core::ValidationError& e) {
      // A bad element is reported under the field itself, without its index: for [10, "x"] in
      // max_size the location is just max_size.
      for (auto detail : e.errors()) {
        detail.loc = Json::array({std::string(key)});
        reader.add_error(std::move(detail));
      }
      return std::nullopt;
    }
  }
  return reader.optional<std::optional<std::int64_t>>(key, std::nullopt);
}

}  // namespace

ImageConstraint::ImageConstraint(Fields fields) {
  unit = fields.unit;
  max_size = fields.max_size;
  min_size = fields.min_size;
  on_violation = fields.on_violation;
  transform_func = std::move(fields.transform_func);
  // fields_json reads this object, so the fields must all be assigned before this call.
  run_after_validation("ImageConstraint", fields_json(*this));
}

ImageConstraint ImageConstraint::from_json(const Json& data) {
  zintra_core::RecordReader reader(data, "ImageConstraint", zintra_core::RecordReader::Extra::ignore);
  ImageConstraint c;
  c.unit = reader.required<ImageUnit>("unit");
  c.max_size = read_bound(reader, "max_size");
  c.min_size = read_bound(reader, "min_size");
  c.on_violation = reader.optional<OnViolation>("on_violation", OnViolation::TRANSFORM);
  // Must come before run_after_validation: a bound that failed to parse is stored as unset, and
  // later checks would see it as missing instead of malformed.
  reader.finish();
  c.run_after_validation("ImageConstraint", data);
  return c;
}

Json ImageConstraint::to_json() const { return fields_json(*this); }

std::string ImageConstraint::repr() const {
  using zintra_core::enums::repr;
  return zintra_core::types::record_repr("ImageConstraint",
                                         {{"max_size", detail::render_bound(max_size)},
                                          {"min_size", detail::render_bound(min_size)},
                                          {"on_violation", repr(on_violation)},
                                          {"transform_func", transform_func ? "<function>" : "None"},
                                          {"unit", repr(unit)}});
}

// Checks presence first, then that the numbers are positive, then the shape the unit allows, and
// last the minimum against the maximum. A single number is spread over both axes for that last
// step: min_size 100 with max_size (200, 150) compares 100 with 200 for width and 100 with 150 for
// height.
void ImageConstraint::validate_bounds() const {
  if (!max_size && !min_size)
    throw exceptions::RidiziradValueError(
        "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  // min_size is looked at first, so when both bounds hold a bad number the error quotes the one
  // from min_size.
  for (const auto* bound : {&min_size, &max_size}) {
    if (!*bound) continue;
    std::vector<std::int64_t> numbers;
    if (const auto* n = std::get_if<std::int64_t>(&**bound)) {
      numbers.push_back(*n);
    } else {
      numbers.push_back(std::get<PixelPair>(**bound).first);
      numbers.push_back(std::get<PixelPair>(**bound).second);
    }
    for (auto n : numbers)
      if (n < 1)
        throw exceptions::RidiziradValueError("Expected a positive int, got " + std::to_string(n) +
                                              ". Pass a positive integer and retry.");
  }
  // A byte count has one dimension, so pairs are refused here; scalar_bound, below and in
  // default_transform, relies on that.
  if (unit == ImageUnit::BYTES) {
    auto is_pair = [](const std::optional<ImageBound>& b) { return b && std::holds_alternative<PixelPair>(*b); };
    if (is_pair(min_size) || is_pair(max_size))
      throw exceptions::RidiziradValueError(
          "`min_size`/`max_size` must be a single int when `unit=BYTES`. Pass a single integer and retry.");
    validate_axis_bounds(detail::scalar_bound(min_size), detail::scalar_bound(max_size));
    return;
  }
  const auto [min_w, min_h] = as_pair(min_size);
  const auto [max_w, max_h] = as_pair(max_size);
  validate_axis_bounds(min_w, max_w, "width");
  validate_axis_bounds(min_h, max_h, "height");
}

// A single number applies to each axis separately, not to the area: 512 becomes 512 by 512. No
// bound gives two empty axes, which the comparisons skip.
AxisBounds ImageConstraint::as_pair(const std::optional<ImageBound>& value) {
  if (!value) return {std::nullopt, std::nullopt};
  if (const auto* n = std::get_if<std::int64_t>(&*value)) return {*n, *n};
  const auto& pair = std::get<PixelPair>(*value);
  return {pair.first, pair.second};
}

ViolationCheck ImageConstraint::initial_check(const std::shared_ptr<Attachment>& item, Loader& loaded) const {
  if (unit == ImageUnit::BYTES) return BaseConstraint::initial_check(item, loaded);
  const DecodedImage& image = loaded.get();
  auto [violates_max, violates_min] = check_dimension_bounds(image.width(), image.height());
  return {violates_max, violates_min, std::to_string(image.width()) + "x" + std::to_string(image.height())};
}

void ImageConstraint::post_transformation_check(const std::shared_ptr<Attachment>& transformed) const {
  if (unit == ImageUnit::BYTES) {
    BaseConstraint::post_transformation_check(transformed);
    return;
  }
  // Decodes the new bytes afresh, so the check judges the image as stored and not the size the
  // transform aimed for.
  const DecodedImage image = load(transformed);
  auto [violates_max, violates_min] = check_dimension_bounds(image.width(), image.height());
  if (violates_max || violates_min)
    throw exceptions::RidiziradValueError("Size is now " + std::to_string(image.width()) + "x" +
                                          std::to_string(image.height()) + " (" + unit_text() +
                                          "), still outside [min_size=" + detail::render_bound(min_size) +
                                          ", max_size=" + detail::render_bound(max_size) +
                                          "]. Correct the value and retry.");
}

// The pixel message quotes both bounds and the actual size, so it does not use violates_max to
// tell which side was broken.
void ImageConstraint::raise_violation(const std::string& size, bool violates_max) const {
  if (unit == ImageUnit::BYTES) BaseConstraint::raise_violation(size, violates_max);
  throw exceptions::RidiziradValueError("Content violates the size constraint: min_size=" +
                                        detail::render_bound(min_size) + ", max_size=" +
                                        detail::render_bound(max_size) + " (" + unit_text() + "), actual size=" +
                                        size + ". Provide content within the size bounds and retry.");
}

// One axis out of range is enough, and both flags can be true at once: 3000x50 against a minimum
// of 100 and a maximum of 2000 is too wide and too low. A size equal to a bound passes.
std::pair<bool, bool> ImageConstraint::check_dimension_bounds(std::int64_t width, std::int64_t height) const {
  const auto [min_w, min_h] = as_pair(min_size);
  const auto [max_w, max_h] = as_pair(max_size);
  const bool violates_max = (max_w && width > *max_w) || (max_h && height > *max_h);
  const bool violates_min = (min_w && width < *min_w) || (min_h && height < *min_h);
  return {violates_max, violates_min};
}

// The pointer built here shares ownership of the whole attachment while pointing at its data, and
// the image keeps it, so the bytes must not be changed while the image is in use.
DecodedImage ImageConstraint::load(const std::shared_ptr<Attachment>& item) const {
  // PIL is the name under which the libvips component registers itself, so this asks for that
  // component.
  zintra_core::utils::check_optional_packages("PIL", "image", "Pillow is required to process image attachments");
  // The attachment outlives the decoded image of one enforcement, so its bytes are read in place.
  std::shared_ptr<const std::string> data(item, &item->data);
  // A pixel bound reads the pixels once (resize, then encode); a byte bound encodes the full
  // image before resizing it.
  return DecodedImage::open(std::move(data), unit == ImageUnit::PIXELS ? DecodedImage::Access::single_pass
                                                                       : DecodedImage::Access::repeated);
}

// The size is that of the encoded data, so the Loader stays unused and nothing is decoded.
MeasuredSize ImageConstraint::measure(const std::shared_ptr<Attachment>& item, Loader&) const {
  return static_cast<std::int64_t>(item->data.size());
}

std::shared_ptr<Attachment> ImageConstraint::default_transform(const std::shared_ptr<Attachment>& item,
                                                               Loader& loaded) const {
  const DecodedImage& image = loaded.get();
  // Read from the original and handed on separately, because a resized VipsImage does not carry
  // the format over.
  std::string format = image.format();
  // The extension is only a fallback for an image that names no format: "JPG" is looked up as
  // ".jpg". PNG is used when that finds nothing either.
  if (format.empty()) {
    std::string extension = item->extension;
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    format = DecodedImage::format_for_extension("." + extension);
  }
  if (format.empty()) format = "PNG";

  std::string data;
  if (unit == ImageUnit::PIXELS) {
    auto resized = resize_pixel(image);
    // Already within bounds, so the same attachment goes back without a lossy second encoding.
    if (!resized) return item;
    data = encode_image(*resized, format);
  } else {
    // Bytes are only ever reduced towards a maximum; with just a minimum set, the item goes back
    // unchanged.
    if (!max_size) return item;
    data = resize_bytes(image, format, *detail::scalar_bound(max_size));
  }
  auto copy = item->clone();
  copy->data = std::move(data);
  return copy;
}

std::optional<DecodedImage> ImageConstraint::resize_pixel(const DecodedImage& image) const {
  const std::int64_t width = image.width();
  const std::int64_t height = image.height();
  const auto [min_w, min_h] = as_pair(min_size);
  const auto [max_w, max_h] = as_pair(max_size);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  // The axis furthest below its minimum decides: 50x80 with a minimum of 100 needs 2.0 and 1.25,
  // so 2.0 is used and gives 100x160.
  const double scale_up = std::max({1.0, min_w ? static_cast<double>(*min_w) / w : 1.0,
                                    min_h ? static_cast<double>(*min_h) / h : 1.0});
  // The axis furthest above its maximum decides: 4000x3000 with a maximum of 1000 needs 0.25 and
  // about 0.33, so 0.25 is used and gives 1000x750.
  const double scale_down = std::min({1.0, max_w ? static_cast<double>(*max_w) / w : 1.0,
                                      max_h ? static_cast<double>(*max_h) / h : 1.0});
  // Fractions are cut off, and the floor of 1 keeps a thin image from vanishing: a height of 2
  // scaled by 0.1 would otherwise become 0.
  auto scaled = [](std::int64_t length, double scale) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(length) * scale));
  };
  std::int64_t new_w = 0;
  std::int64_t new_h = 0;
  // One axis is too small and the other too large, so no single factor suits both. Each is clamped
  // alone and the proportions change: 3000x50 within 100 to 2000 becomes 2000x100.
  if (scale_up > 1.0 && scale_down < 1.0) {
    new_w = clamp_axis(width, min_w, max_w);
    new_h = clamp_axis(height, min_h, max_h);
  } else if (scale_up > 1.0) {
    new_w = scaled(width, scale_up);
    new_h = scaled(height, scale_up);
  } else if (scale_down < 1.0) {
    new_w = scaled(width, scale_down);
    new_h = scaled(height, scale_down);
  } else {
    return std::nullopt;
  }
  return image.resize(new_w, new_h);
}

std::int64_t ImageConstraint::clamp_axis(std::int64_t length, std::optional<std::int64_t> min_bound,
                                         std::optional<std::int64_t> max_bound) {
  if (min_bound && length < *min_bound) return *min_bound;
  if (max_bound && length > *max_bound) return *max_bound;
  return length;
}

std::string ImageConstraint::resize_bytes(DecodedImage image, const std::string& image_format,
                                          std::int64_t target_size) const {
  std::string encoded = encode_image(image, image_format);
  const int attempts = DefaultImageCompressionConfig::MAX_BYTE_RESIZE_ATTEMPTS;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (static_cast<std::int64_t>(encoded.size()) <= target_size) break;
    // Encoded size is taken to grow with the pixel count, the product of both sides, hence the
    // square root: data four times too large halves each side, before the safety factor is
    // counted.
    const double scale = std::pow(static_cast<double>(target_size) *
                                      DefaultImageCompressionConfig::BYTE_RESIZE_SAFETY_FACTOR /
                                      static_cast<double>(encoded.size()),
                                  0.5);
    const std::int64_t new_w =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(image.width()) * scale));
    const std::int64_t new_h =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(image.height()) * scale));
    // Once the sides stop changing, as with a 1x1 image, another round would encode the same
    // pixels again.
    if (new_w == image.width() && new_h == image.height()) break;
    // Each round shrinks the previous result, so the next scale is worked out from the latest size
    // and encoding.
    image = image.resize(new_w, new_h);
    encoded = encode_image(image, image_format);
  }
  // Can still exceed target_size when the attempts run out or the sides stop changing; nothing is
  // thrown here for that.
  return encoded;
}

std::string ImageConstraint::encode_image(const DecodedImage& image, const std::string& image_format) const {
  try {
    return image.save(image_format);
  } catch (const ImageError&) {
    // The format cannot store the image's mode (an alpha band in JPEG, say): store it as RGB.
  }
  // Drops any band after the third, so transparency is lost. A second failure is not caught: a
  // format with no encoder fails both times and its ImageError reaches the caller.
  return image.convert_rgb().save(image_format);
}

}  // namespace zintra_ridizirad::schema::content_policy
