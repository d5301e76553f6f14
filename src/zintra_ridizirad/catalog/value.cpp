/*
 * Gives the catalog a Python-like dynamic value and the insertion-ordered mapping it nests. The
 * mapping keeps its entries in a vector and, once it outgrows a plain scan, an open-addressing
 * table of positions into that vector; lookup and insertion share one position search. Conversions
 * to and from JSON recurse through lists and mappings, and the outward one gives up as soon as it
 * meets a handle. The text form builds on that: containers with a handle inside are rendered here,
 * and other values go through JSON to pyfmt.
 */
#include "zintra_ridizirad/catalog/value.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::catalog {

using zintra_core::Json;

namespace {

constexpr std::size_t kIndexFrom = 16;  // entries before an index pays off
// Marks a free slot. No entry can sit at this position, as a vector cannot hold that many
// elements.
constexpr std::size_t kEmptySlot = static_cast<std::size_t>(-1);

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Goes through set, so a repeated key keeps its first place and takes its last value.
Mapping::Mapping(std::initializer_list<MappingEntry> entries) {
  for (const auto& entry : entries) set(entry.key, entry.value);
}

// Returns entries_.size() for an absent key, which find turns into nullptr. With a table, probing
// runs from the key's hash slot to a match or a free slot and has no other exit, so the table must
// never fill up; set and rebuild_index keep it at most half full.
std::size_t Mapping::position(std::string_view key) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].key == key) return i;
    return entries_.size();
  }
  // Table sizes are powers of two, so the mask replaces a modulo: with 64 slots a probe past slot
  // 63 wraps to slot 0.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
    const std::size_t at = slots_[slot];
    if (at == kEmptySlot) return entries_.size();
    if (entries_[at].key == key) return at;
  }
}

// Takes the first free slot without comparing keys, so the key must not be in the table yet.
void Mapping::index(std::size_t position) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = key_hash(entries_[position].key) & mask;
  while (slots_[slot] != kEmptySlot) slot = (slot + 1) & mask;
  slots_[slot] = position;
}

// Starts from an empty table, since a slot depends on the table's size and old slots mean nothing
// after it grows.
void Mapping::rebuild_index() {
  std::size_t size = 64;
  while (size < entries_.size() * 2) size *= 2;
  slots_.assign(size, kEmptySlot);
  for (std::size_t i = 0; i < entries_.size(); ++i) index(i);
}

const Value* Mapping::find(std::string_view key) const {
  const std::size_t at = position(key);
  return at < entries_.size() ? &entries_[at].value : nullptr;
}

Value* Mapping::find(std::string_view key) {
  const std::size_t at = position(key);
  return at < entries_.size() ? &entries_[at].value : nullptr;
}

// An existing key keeps its position, so the table needs no change. A new key is appended, which
// may move the entries and leave pointers obtained from find dangling.
void Mapping::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.push_back(MappingEntry{std::move(key), std::move(value)});
  if (entries_.size() <= kIndexFrom) return;
  // The 17th entry finds no table (34 > 0) and builds one of 64 slots; entries 18 to 32 are just
  // added to it; the 33rd (66 > 64) rebuilds it with 128.
  if (entries_.size() * 2 > slots_.size()) rebuild_index();  // doubles: amortised constant
  else index(entries_.size() - 1);
}

std::size_t Mapping::size() const noexcept { return entries_.size(); }
bool Mapping::empty() const noexcept { return entries_.empty(); }
std::vector<MappingEntry>::const_iterator Mapping::begin() const noexcept { return entries_.begin(); }
std::vector<MappingEntry>::const_iterator Mapping::end() const noexcept { return entries_.end(); }

std::vector<std::string> Mapping::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.key);
  return out;
}

bool Mapping::operator==(const Mapping& other) const { return entries_ == other.entries_; }

Value Value::nan() { return Value(std::numeric_limits<double>::quiet_NaN()); }

bool Value::is_nan() const noexcept { return is_double() && std::isnan(std::get<double>(data_)); }

Value Value::from_json(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(json.get<bool>());
    case Json::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    // JSON parsing gives non-negative literals this type, so those that fit are narrowed: 5
    // becomes an int64 value, and only 2^63 and above stay unsigned.
    case Json::value_t::number_unsigned: {
      auto value = json.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(value));
      return Value(value);
    }
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string:
      return Value(json.get<std::string>());
    case Json::value_t::array: {
      List list;
      list.reserve(json.size());
      for (const auto& element : json) list.push_back(from_json(element));
      return Value(std::move(list));
    }
    case Json::value_t::object: {
      Mapping mapping;
      for (auto it = json.begin(); it != json.end(); ++it) mapping.set(it.key(), from_json(it.value()));
      return Value(std::move(mapping));
    }
    // Binary and discarded JSON values end up here, kept as their dumped text.
    default:
      return Value(json.dump());
  }
}

// Searches nested containers depth first and stops at the first handle.
bool Value::holds_handle() const {
  switch (kind()) {
    case Kind::handle:
      return true;
    case Kind::mapping:
      for (const auto& entry : mapping())
        if (entry.value.holds_handle()) return true;
      return false;
    case Kind::list:
      for (const auto& element : list())
        if (element.holds_handle()) return true;
      return false;
    default:
      return false;
  }
}

// One handle at any depth makes the whole result nullopt, not just the entry that holds it.
std::optional<Json> Value::to_json() const {
  switch (kind()) {
    case Kind::null:
      return Json(nullptr);
    case Kind::boolean:
      return Json(as_bool());
    case Kind::integer:
      return Json(as_int());
    case Kind::unsigned_integer:
      return Json(as_uint());
    case Kind::number:
      return Json(as_double());
    case Kind::text:
      return Json(text());
    case Kind::mapping: {
      Json out = Json::object();
      for (const auto& entry : mapping()) {
        auto value = entry.value.to_json();
        if (!value) return std::nullopt;
        out[entry.key] = std::move(*value);
      }
      return out;
    }
    case Kind::list: {
      Json out = Json::array();
      for (const auto& element : list()) {
        auto value = element.to_json();
        if (!value) return std::nullopt;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case Kind::handle:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A bool, int or unsigned int as an exact integer; nullopt for other kinds.
std::optional<__int128> exact_integer(const Value& v) {
  // 128 bits hold the int64 and uint64 ranges together, so -1 and 2^64-1 stay distinct; a cast
  // between the 64-bit types would make them equal.
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_uint()) return v.as_uint();
  return std::nullopt;
}

}  // namespace

bool Value::operator==(const Value& other) const {
  // NaN is unequal to itself, as in Python; a mapping compares its entries in order. Numbers of
  // different kinds compare by value, exactly, as Python compares int and float.
  if (kind() != other.kind()) {
    const auto left = exact_integer(*this);
    const auto right = exact_integer(other);
    if (left && right) return *left == *right;
    // At most one side is an integer here, so the other is the candidate double, and 3 == 3.0
    // holds in either order. Two sides without an integer, such as text and null, are unequal.
    const auto integer = left ? left : right;
    const Value& number = left ? other : *this;
    if (!integer || !number.is_double()) return false;
    // NaN fails both range comparisons, so the negated test below rejects it along with values out
    // of range.
    const double d = number.as_double();
    // 2^64 and beyond (or below -2^63) is past every integer kind; a fraction is never equal.
    if (!(d >= -9223372036854775808.0 && d < 18446744073709551616.0) || d != std::trunc(d)) return false;
    // The checks above make this cast exact. Comparing as doubles instead would round 2^53+1 to
    // 2^53 and call the two equal.
    return static_cast<__int128>(d) == *integer;
  }
  return data_ == other.data_;
}

namespace {

std::string handle_repr(const Handle& handle) { return "<" + handle.type + " object>"; }

}  // namespace

// Renders a container by hand only when a handle is inside; other containers and scalars break out
// to the shared path at the end.
std::string repr(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::handle:
      return handle_repr(value.as_handle());
    case Value::Kind::mapping: {
      if (!value.holds_handle()) break;
      std::string out = "{";
      bool first = true;
      for (const auto& entry : value.mapping()) {
        if (!first) out += ", ";
        first = false;
        out += zintra_core::pyfmt::repr(entry.key) + ": " + repr(entry.value);
      }
      return out + "}";
    }
    case Value::Kind::list: {
      if (!value.holds_handle()) break;
      std::string out = "[";
      for (std::size_t i = 0; i < value.list().size(); ++i) out += (i ? ", " : "") + repr(value.list()[i]);
      return out + "]";
    }
    default:
      break;
  }
  // The dereference relies on the cases above: to_json is empty only for a value with a handle in
  // it, and those have returned by now.
  return zintra_core::pyfmt::repr(*value.to_json());
}

// Text comes out bare only at the top level; inside a list or mapping it takes its repr form.
std::string str(const Value& value) {
  if (value.is_text()) return value.text();
  if (value.is_handle()) return handle_repr(value.as_handle());
  return repr(value);
}

bool truthy(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return false;
    case Value::Kind::boolean:
      return value.as_bool();
    case Value::Kind::integer:
      return value.as_int() != 0;
    case Value::Kind::unsigned_integer:
      return value.as_uint() != 0;
    case Value::Kind::number:
      return value.as_double() != 0.0;  // NaN is true, as in Python
    case Value::Kind::text:
      return !value.text().empty();
    case Value::Kind::mapping:
      return !value.mapping().empty();
    case Value::Kind::list:
      return !value.list().empty();
    case Value::Kind::handle:
      return true;
  }
  return true;
}

// Both integer kinds are "int", as the split between int64 and uint64 is only one of storage. A
// handle reports the type name it carries.
std::string type_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return "NoneType";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::integer:
    case Value::Kind::unsigned_integer:
      return "int";
    case Value::Kind::number:
      return "float";
    case Value::Kind::text:
      return "str";
    case Value::Kind::mapping:
      return "dict";
    case Value::Kind::list:
      return "list";
    case Value::Kind::handle:
      return value.as_handle().type;
  }
  return "object";
}

}  // namespace zintra_ridizirad::catalog
