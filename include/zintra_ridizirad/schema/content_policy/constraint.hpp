#pragma once
// The shared base of the content constraints: a size bound in the unit of one modality (characters
// of a text, pixels or bytes of an image, seconds or bytes of audio) and what happens to an item
// outside it.
//
// `enforce` is one fixed sequence: measure the item once, accept it, refuse it (RAISE) or replace
// it by a transformed item (TRANSFORM) that is measured again, so a transform that did not cure the
// violation is refused instead of passed on. Decoding an item is expensive, so a constraint asks a
// LazyLoad for the decoded form: measuring and transforming one item share a single decode, and an
// item that needs none is never decoded.
//
// The concrete constraints are TextConstraint, ImageConstraint and AudioConstraint; they are
// records (built from their Fields, or from a mapping with from_json) that are only read once
// built, so one constraint may serve concurrent enforcements.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::schema::content_policy {

#define ZINTRA_ON_VIOLATION_MEMBERS(X) X(TRANSFORM, "transform") X(RAISE, "raise")
// What a constraint does with an item outside its bounds.
ZINTRA_STR_ENUM(OnViolation, ZINTRA_ON_VIOLATION_MEMBERS)
#undef ZINTRA_ON_VIOLATION_MEMBERS

// Runs a decoding step at most once, on first demand. A loader that fails stores nothing, so the
// next get() runs it again. Lives for one enforcement; not for use from two threads at once.
template <class T>
class LazyLoad {
 public:
  explicit LazyLoad(std::function<T()> loader) : loader_(std::move(loader)) {}
  LazyLoad(const LazyLoad&) = delete;
  LazyLoad& operator=(const LazyLoad&) = delete;

  T& get() {
    if (!value_) value_.emplace(loader_());
    return *value_;
  }
  bool is_loaded() const noexcept { return value_.has_value(); }

 private:
  std::function<T()> loader_;
  std::optional<T> value_;
};

// A measured size: a count, or a real number of seconds.
using MeasuredSize = std::variant<std::int64_t, double>;

// The outcome of measuring an item against the bounds.
struct ViolationCheck {
  bool violates_max = false;
  bool violates_min = false;
  std::string size;  // the size as it is written in log lines and messages
};

// `Item` is the content item of the modality (a text, an attachment pointer), `Decoded` its
// decoded form, `Bound` the type of `max_size`/`min_size`.
template <class Item, class Decoded, class Bound = std::int64_t>
class BaseConstraint {
 public:
  using ItemType = Item;
  using DecodedType = Decoded;
  using BoundType = Bound;
  using Loader = LazyLoad<Decoded>;
  // Replaces the built-in transform; called with the untransformed item. Not serialised.
  using TransformFunc = std::function<Item(const Item&)>;

  std::optional<Bound> max_size;
  std::optional<Bound> min_size;
  OnViolation on_violation = OnViolation::TRANSFORM;
  TransformFunc transform_func;

  virtual ~BaseConstraint() = default;

  // The item itself when it is within bounds, else the transformed item. Raises
  // RidiziradValueError for a refused item and for a transform that left it out of bounds.
  Item enforce(const Item& item) const;

  // The text of the constraint's unit ("chars", "pixels", "bytes", "seconds").
  virtual std::string unit_text() const = 0;
  // The name of the concrete class, as the log line shows it.
  virtual std::string class_name() const = 0;

  // Refuses min_bound > max_bound (equal bounds are allowed); `axis_name` names the axis of a
  // per-axis bound in the message.
  static void validate_axis_bounds(std::optional<std::int64_t> min_bound, std::optional<std::int64_t> max_bound,
                                   std::optional<std::string> axis_name = std::nullopt);

 protected:
  BaseConstraint() = default;
  BaseConstraint(const BaseConstraint&) = default;
  BaseConstraint& operator=(const BaseConstraint&) = default;

  // After-validation of a construction: at least one bound, and the bounds in order.
  virtual void validate_bounds() const;
  virtual ViolationCheck initial_check(const Item& item, Loader& loaded) const;
  virtual void post_transformation_check(const Item& transformed) const;
  std::pair<bool, bool> check_bounds(const MeasuredSize& size) const;
  [[noreturn]] virtual void raise_violation(const std::string& size, bool violates_max) const;
  // The decoded form of the item; the base has none to give.
  virtual Decoded load(const Item& item) const;
  virtual MeasuredSize measure(const Item& item, Loader& loaded) const = 0;
  virtual Item default_transform(const Item& item, Loader& loaded) const = 0;

  // Runs validate_bounds as the record's after-validation: a RidiziradValueError becomes the
  // record's ValidationError titled `title`, carrying its message, with `input` as the input.
  void run_after_validation(const std::string& title, const zintra_core::Json& input) const;
  // The base's field checks of a bound (at least 1 when set), as record errors; used by the
  // constraints whose bounds are plain integers.
  void check_positive_bounds(const std::string& title, const zintra_core::Json& input) const;
};

}  // namespace zintra_ridizirad::schema::content_policy
