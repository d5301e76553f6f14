/*
 * Carries out the check that the concrete constraints share: enforce measures an item, compares
 * the size with the bounds, then returns the item, raises, or transforms it and measures again.
 * The item-specific steps, measure, load and default_transform, come from the concrete constraint,
 * while the comparison, messages and validation are written here once. Validation happens when a
 * constraint is built, so enforce works with the bounds as they stand and does not validate them
 * again. The helpers in the detail namespace render sizes and bounds for messages and handle the
 * fields that text and audio constraints have in common.
 */
#pragma once
// Definitions of BaseConstraint, included by the translation unit of each concrete constraint,
// which instantiates the base for its own item, decoded and bound types.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/constraint.hpp"
#include "zintra_ridizirad/schema/content_policy/image_constraint.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

namespace zintra_ridizirad::schema::content_policy::detail {

// The logger of the constraint module.
const zintra_core::logging::Logger& constraint_logger();

// A size is either a whole count or a floating-point measure, and the alternative held decides the
// rendering: a count prints as plain digits, a double goes through float_repr.
inline std::string render_size(const MeasuredSize& size) {
  if (const auto* count = std::get_if<std::int64_t>(&size)) return std::to_string(*count);
  return zintra_core::pyfmt::float_repr(std::get<double>(size));
}

inline std::string render_bound(const std::optional<std::int64_t>& bound) {
  return bound ? std::to_string(*bound) : std::string("None");
}

// A single bound prints as a bare number and a pair in tuple form, so 800 and 600 give "(800,
// 600)".
inline std::string render_bound(const std::optional<ImageBound>& bound) {
  if (!bound) return "None";
  if (const auto* n = std::get_if<std::int64_t>(&*bound)) return std::to_string(*n);
  const auto& pair = std::get<PixelPair>(*bound);
  return "(" + std::to_string(pair.first) + ", " + std::to_string(pair.second) + ")";
}

// A scalar bound; a pair where a scalar is needed is a type error, as comparing a number with a
// tuple is in Python (only reachable by assigning a pair after construction).
inline std::optional<std::int64_t> scalar_bound(const std::optional<std::int64_t>& bound) { return bound; }
inline std::optional<std::int64_t> scalar_bound(const std::optional<ImageBound>& bound) {
  if (!bound) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&*bound)) return *n;
  throw exceptions::RidiziradTypeError("A per-axis bound cannot be compared with a single size.");
}

inline bool greater(const MeasuredSize& size, std::int64_t bound) {
  if (const auto* count = std::get_if<std::int64_t>(&size)) return *count > bound;
  return std::get<double>(size) > static_cast<double>(bound);
}
inline bool less(const MeasuredSize& size, std::int64_t bound) {
  if (const auto* count = std::get_if<std::int64_t>(&size)) return *count < bound;
  return std::get<double>(size) < static_cast<double>(bound);
}

[[noreturn]] void raise_after_validation_error(const std::string& title, const std::string& message,
                                               const zintra_core::Json& input);

// The text and the audio constraint have the same fields (integer bounds, on_violation, unit,
// truncate_side, in that order) and take, write and show them alike. `C` is the constraint.

template <class C>
void assign_truncating_fields(C& c, typename C::Fields fields) {
  // This only assigns and checks nothing, so the calling constructor has to run
  // check_positive_bounds and run_after_validation afterwards.
  c.max_size = fields.max_size;
  c.min_size = fields.min_size;
  c.on_violation = fields.on_violation;
  c.transform_func = std::move(fields.transform_func);
  c.unit = fields.unit;
  c.truncate_side = fields.truncate_side;
}

// Reads the fields in their order, then the bound checks, as pydantic reports them; a unit
// without a default is required.
template <class C>
void read_truncating_fields(zintra_core::RecordReader& reader, C& c,
                            std::optional<decltype(C::unit)> unit_default) {
  using Unit = decltype(C::unit);
  // transform_func is not read, since a function has no JSON form; the constraint keeps the one it
  // was constructed with.
  c.max_size = reader.optional<std::optional<std::int64_t>>("max_size", std::nullopt);
  c.min_size = reader.optional<std::optional<std::int64_t>>("min_size", std::nullopt);
  c.on_violation = reader.optional<OnViolation>("on_violation", OnViolation::TRANSFORM);
  c.unit = unit_default ? reader.optional<Unit>("unit", *unit_default) : reader.required<Unit>("unit");
  c.truncate_side = reader.optional<std::optional<enums::TruncateSide>>("truncate_side", enums::TruncateSide::RIGHT);
  // An unset bound passes, and the short circuit keeps the optional from being read while empty.
  reader.check(!c.max_size || *c.max_size >= 1, "max_size", "greater_than_equal",
               "Input should be greater than or equal to 1");
  reader.check(!c.min_size || *c.min_size >= 1, "min_size", "greater_than_equal",
               "Input should be greater than or equal to 1");
}

// The fields without transform_func.
template <class C>
zintra_core::Json truncating_fields_json(const C& c) {
  zintra_core::Json out = zintra_core::Json::object();
  // Unset bounds are written as null and not left out, so the object has the same keys for each
  // constraint.
  out["max_size"] = c.max_size ? zintra_core::Json(*c.max_size) : zintra_core::Json(nullptr);
  out["min_size"] = c.min_size ? zintra_core::Json(*c.min_size) : zintra_core::Json(nullptr);
  out["on_violation"] = std::string(zintra_core::enums::value(c.on_violation));
  out["unit"] = std::string(zintra_core::enums::value(c.unit));
  out["truncate_side"] = c.truncate_side ? zintra_core::Json(std::string(zintra_core::enums::value(*c.truncate_side)))
                                         : zintra_core::Json(nullptr);
  return out;
}

// The callable has no text of its own, so only its presence is shown.
template <class C>
std::string truncating_repr(const C& c) {
  using zintra_core::enums::repr;
  return zintra_core::types::record_repr(
      c.class_name(), {{"max_size", render_bound(c.max_size)},
                       {"min_size", render_bound(c.min_size)},
                       {"on_violation", repr(c.on_violation)},
                       {"transform_func", c.transform_func ? "<function>" : "None"},
                       {"unit", repr(c.unit)},
                       {"truncate_side", c.truncate_side ? repr(*c.truncate_side) : std::string("None")}});
}

}  // namespace zintra_ridizirad::schema::content_policy::detail

namespace zintra_ridizirad::schema::content_policy {

// An item within its bounds comes back without a transformation. For one outside them,
// on_violation decides: RAISE throws, anything else transforms the item and returns it only once
// the new size has passed the same bounds.
template <class Item, class Decoded, class Bound>
Item BaseConstraint<Item, Decoded, Bound>::enforce(const Item& item) const {
  // The loader refers to the item by reference and must not outlive this call. The same loader is
  // handed to the measuring step and to default_transform, so both work from one source of decoded
  // content.
  Loader loaded([this, &item] { return load(item); });
  ViolationCheck check = initial_check(item, loaded);
  if (!check.violates_max && !check.violates_min) return item;
  // raise_violation throws, so the lines below run only for constraints that transform.
  if (on_violation == OnViolation::RAISE) raise_violation(check.size, check.violates_max);

  detail::constraint_logger().info("Content size " + check.size + " violates " + class_name() +
                                   " constraint (max_size=" + detail::render_bound(max_size) +
                                   ", min_size=" + detail::render_bound(min_size) + ", unit=" + unit_text() +
                                   "); transforming.");
  // A custom transform_func replaces default_transform entirely and receives the item itself, not
  // the decoded content.
  Item result = transform_func ? transform_func(item) : default_transform(item, loaded);
  // Custom results are checked too, so a transform_func that leaves the item outside the bounds
  // ends in an error.
  post_transformation_check(result);
  return result;
}

// Passes when either bound is missing or when both are equal. The axis name only shapes the
// message: with "width", a minimum of 20 and a maximum of 10, it begins "min_size width (20)
// cannot be greater than max_size width (10)".
template <class Item, class Decoded, class Bound>
void BaseConstraint<Item, Decoded, Bound>::validate_axis_bounds(std::optional<std::int64_t> min_bound,
                                                                std::optional<std::int64_t> max_bound,
                                                                std::optional<std::string> axis_name) {
  if (!min_bound || !max_bound || *min_bound <= *max_bound) return;
  const std::string suffix = axis_name && !axis_name->empty() ? " " + *axis_name : std::string();
  throw exceptions::RidiziradValueError("min_size" + suffix + " (" + std::to_string(*min_bound) +
                                        ") cannot be greater than max_size" + suffix + " (" +
                                        std::to_string(*max_bound) +
                                        "). Set min_size to a value no greater than max_size and retry.");
}

// Requires at least one bound, then a minimum no greater than the maximum. It handles
// single-number bounds, since scalar_bound throws a type error for a pair.
template <class Item, class Decoded, class Bound>
void BaseConstraint<Item, Decoded, Bound>::validate_bounds() const {
  if (!max_size && !min_size)
    throw exceptions::RidiziradValueError(
        "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  validate_axis_bounds(detail::scalar_bound(min_size), detail::scalar_bound(max_size));
}

// The size is rendered to text here, so the log line and the raised message in enforce show the
// same value without measuring again.
template <class Item, class Decoded, class Bound>
ViolationCheck BaseConstraint<Item, Decoded, Bound>::initial_check(const Item& item, Loader& loaded) const {
  MeasuredSize size = measure(item, loaded);
  auto [violates_max, violates_min] = check_bounds(size);
  return {violates_max, violates_min, detail::render_size(size)};
}

template <class Item, class Decoded, class Bound>
void BaseConstraint<Item, Decoded, Bound>::post_transformation_check(const Item& transformed) const {
  // The transformed item needs a loader of its own, because the one in enforce is tied to the
  // original item.
  Loader loaded([this, &transformed] { return load(transformed); });
  MeasuredSize size = measure(transformed, loaded);
  auto [violates_max, violates_min] = check_bounds(size);
  if (violates_max || violates_min)
    throw exceptions::RidiziradValueError("Size is now " + detail::render_size(size) + " (" + unit_text() +
                                          "), still outside [min_size=" + detail::render_bound(min_size) +
                                          ", max_size=" + detail::render_bound(max_size) +
                                          "]. Correct the value and retry.");
}

// Returns the maximum violation first and the minimum second; an unset bound counts as kept. With
// a minimum of 10 and a maximum of 20, a size of 25 gives {true, false}, 5 gives {false, true},
// and 10 or 20 gives {false, false}.
template <class Item, class Decoded, class Bound>
std::pair<bool, bool> BaseConstraint<Item, Decoded, Bound>::check_bounds(const MeasuredSize& size) const {
  const auto max_bound = detail::scalar_bound(max_size);
  const auto min_bound = detail::scalar_bound(min_size);
  return {max_bound && detail::greater(size, *max_bound), min_bound && detail::less(size, *min_bound)};
}

// Names one bound in the message, the maximum whenever that is violated. It relies on the caller
// having found a violation, because with violates_max false it reports min_size without checking.
template <class Item, class Decoded, class Bound>
void BaseConstraint<Item, Decoded, Bound>::raise_violation(const std::string& size, bool violates_max) const {
  const char* name = violates_max ? "max_size" : "min_size";
  const auto& bound = violates_max ? max_size : min_size;
  throw exceptions::RidiziradValueError("Content violates the size constraint: " + std::string(name) + "=" +
                                        detail::render_bound(bound) + " (" + unit_text() + "), actual size=" +
                                        size + ". Provide content within the size bounds and retry.");
}

// The base cannot decode anything, so a constraint whose measure or default_transform asks the
// loader for content must supply its own load.
template <class Item, class Decoded, class Bound>
Decoded BaseConstraint<Item, Decoded, Bound>::load(const Item&) const {
  throw exceptions::RidiziradNotImplementedError();
}

// Turns a value error from validate_bounds into a ValidationError carrying the title and the
// input, so callers building a constraint see one kind of failure for bad bounds. Only
// RidiziradValueError is caught; an exception outside that type passes through unchanged.
template <class Item, class Decoded, class Bound>
void BaseConstraint<Item, Decoded, Bound>::run_after_validation(const std::string& title,
                                                                const zintra_core::Json& input) const {
  try {
    validate_bounds();
  } catch (const exceptions::RidiziradValueError& e) {
    detail::raise_after_validation_error(title, e.str(), input);
  }
}

// Gathers the failures of both bounds before throwing, so a maximum of 0 with a minimum of -1
// yields two entries in one ValidationError, each located at its field.
template <class Item, class Decoded, class Bound>
void BaseConstraint<Item, Decoded, Bound>::check_positive_bounds(const std::string& title,
                                                                 const zintra_core::Json& input) const {
  std::vector<zintra_core::types::ErrorDetail> errors;
  auto check = [&](const char* field, const std::optional<Bound>& bound) {
    // For bounds that are not plain integers the check compiles to nothing, so such constraints
    // must test positivity elsewhere.
    if constexpr (std::is_same_v<Bound, std::int64_t>) {
      if (bound && *bound < 1)
        errors.push_back({zintra_core::Json::array({field}), "greater_than_equal",
                          "Input should be greater than or equal to 1", *bound, true});
    }
  };
  check("max_size", max_size);
  check("min_size", min_size);
  (void)input;
  if (!errors.empty()) throw zintra_core::ValidationError(title, std::move(errors));
}

}  // namespace zintra_ridizirad::schema::content_policy
