#pragma once
// Shared pieces of the YAML loader: composed nodes, built objects, integers of any size.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_ridizirad/yaml/yaml.hpp"

namespace zintra_ridizirad::yaml::detail {

inline constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";
inline constexpr std::string_view NULL_TAG = "tag:yaml.org,2002:null";
inline constexpr std::string_view BOOL_TAG = "tag:yaml.org,2002:bool";
inline constexpr std::string_view INT_TAG = "tag:yaml.org,2002:int";
inline constexpr std::string_view FLOAT_TAG = "tag:yaml.org,2002:float";
inline constexpr std::string_view BINARY_TAG = "tag:yaml.org,2002:binary";
inline constexpr std::string_view TIMESTAMP_TAG = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view OMAP_TAG = "tag:yaml.org,2002:omap";
inline constexpr std::string_view PAIRS_TAG = "tag:yaml.org,2002:pairs";
inline constexpr std::string_view SET_TAG = "tag:yaml.org,2002:set";
inline constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";
inline constexpr std::string_view SEQ_TAG = "tag:yaml.org,2002:seq";
inline constexpr std::string_view MAP_TAG = "tag:yaml.org,2002:map";
inline constexpr std::string_view MERGE_TAG = "tag:yaml.org,2002:merge";
inline constexpr std::string_view VALUE_TAG = "tag:yaml.org,2002:value";

// A node of the composed graph (PyYAML's ScalarNode, SequenceNode, MappingNode). Aliases are
// pointers to the anchored node, so the graph may share nodes and contain cycles; the Composed
// arena owns every node. Mappings are mutable because merge keys are flattened in place, as
// PyYAML does.
struct Node {
  enum class Type { scalar, sequence, mapping };
  Type type = Type::scalar;
  std::string tag;
  std::string value;                            // scalar
  std::vector<Node*> items;                     // sequence
  std::vector<std::pair<Node*, Node*>> pairs;   // mapping
  Mark start;

  // PyYAML's node ids: "scalar", "sequence", "mapping".
  const char* id() const noexcept;
};

struct Composed {
  std::deque<Node> nodes;
  Node* root = nullptr;  // null for an empty stream
};

// Composes the single document of `text` (resolving tags); throws the YAMLError subclasses.
Composed compose(std::string_view text, const LoadLimits& limits);

// An integer of any size, as Python's int. Magnitudes beyond MAX_BITS are kept only by their
// canonical source text: Python can hold them, but never print them (its 4300-digit limit), so
// they only need to be told apart.
struct BigInt {
  static constexpr std::size_t MAX_BITS = 1u << 16;

  bool negative = false;
  std::vector<std::uint32_t> limbs;  // magnitude, little-endian, no high zero limbs
  bool oversized = false;
  std::string source;  // when oversized: sign, base and digits

  // The magnitude of `digits` (only digits valid in `base`; 2, 8, 10 or 16).
  static BigInt from_digits(std::string_view digits, unsigned base);
  static BigInt from_int(std::int64_t value);
  // An integral, finite double, exactly.
  static BigInt from_double(double value);

  bool is_zero() const noexcept { return !oversized && limbs.empty(); }
  void multiply_add(std::uint32_t factor, std::uint32_t addend);
  void add(const BigInt& other);  // both non-negative, neither oversized
  std::size_t bit_length() const noexcept;
  // Python's str(int): ValueError past 4300 digits.
  std::string to_decimal() const;
  // Python's float(int): correctly rounded; OverflowError past the double range.
  double to_double() const;
  std::optional<std::int64_t> to_int64() const;
  void mark_oversized(std::string canonical_source);

  bool operator==(const BigInt& other) const noexcept;
  std::size_t hash() const noexcept;
};

// A built value (PyYAML's Python object).
struct Object {
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string text;  // str or bytes
  BigInt integer;
  DateTime when;
  std::vector<const Object*> items;                              // list, tuple, set
  std::vector<std::pair<const Object*, const Object*>> entries;  // dict
};

struct Document {
  std::deque<Object> objects;
  const Object* root = nullptr;

  Object& add(Kind kind) {
    Object& object = objects.emplace_back();
    object.kind = kind;
    return object;
  }
  static Value make_value(std::shared_ptr<const Document> document, const Object* object) {
    return Value(std::move(document), object);
  }
};

// Builds the values of `composed` with PyYAML's safe constructors.
std::shared_ptr<Document> construct(Composed& composed, const LoadLimits& limits);

// Python's hash-compatible key rules: whether `a == b` for hashable objects, and a hash that
// agrees with it. Unhashable kinds (list, dict, set) are never keys.
bool is_hashable(const Object& object) noexcept;
bool keys_equal(const Object& a, const Object& b);
std::size_t key_hash(const Object& object);

// The Python repr of a text as PyYAML quotes names in its messages (%r).
std::string py_repr(std::string_view text);

// The arguments of the datetime.timedelta of a UTC offset in minutes, as its repr writes them
// ("days=-1, seconds=84600"; empty for no offset).
std::string timedelta_arguments(int minutes);

}  // namespace zintra_ridizirad::yaml::detail
