#pragma once
// The cell values of catalog records. A table cell is text, a number, a boolean, the not-a-number
// value of an empty CSV cell or nothing; a record given in memory may also hold mappings, lists
// and the caller's own objects at any depth (a tool, an error translator, a ready configuration
// record), so a value is a small tree whose leaves may be typed handles.
//
//   Record record{{"name", "qa"}, {"config", Mapping{{"tools", List{Value::handle(tool, "Tool")}}}}};
//   const Value* cell = record.find("name");   // nullptr when the record lacks the column
#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::catalog {

class Value;
struct MappingEntry;

// A caller's object: shared, as a Python object reference is, so every copy of a value that holds
// it refers to the one object. `type` is the label errors and printed forms show ("Tool").
struct Handle {
  std::shared_ptr<const std::any> object;
  std::string type;

  template <class T>
  const T* get() const {
    return object ? std::any_cast<T>(object.get()) : nullptr;
  }
  bool operator==(const Handle& other) const { return object == other.object; }
};

// An ordered mapping from text to value (a dict): a replaced key keeps its first place. Past a
// few entries a hash index of the keys keeps `find` and `set` constant-time, so a record of
// 100,000 columns is built in linear time.
class Mapping {
 public:
  // Defined below MappingEntry: implicit ones would need the entry type complete here (clang does).
  Mapping();
  Mapping(const Mapping& other);
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(const Mapping& other);
  Mapping& operator=(Mapping&& other) noexcept;
  ~Mapping();
  Mapping(std::initializer_list<MappingEntry> entries);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, Value value);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  std::vector<MappingEntry>::const_iterator begin() const noexcept;
  std::vector<MappingEntry>::const_iterator end() const noexcept;
  std::vector<std::string> keys() const;

  bool operator==(const Mapping& other) const;

 private:
  std::size_t position(std::string_view key) const;  // entries_.size() when absent
  void index(std::size_t position);
  void rebuild_index();

  std::vector<MappingEntry> entries_;
  // Open addressing over positions in entries_, linear probing, at most half full; empty until
  // the mapping grows past a few entries. No entry is ever removed.
  std::vector<std::size_t> slots_;
};

using List = std::vector<Value>;

class Value {
 public:
  // `unsigned_integer` holds the integers past int64's range that uint64 holds (a CSV column of
  // such integers): Python's int either way, for printing, truth and comparison.
  enum class Kind { null, boolean, integer, number, text, mapping, list, handle, unsigned_integer };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool value) : data_(value) {}
  Value(int value) : data_(static_cast<std::int64_t>(value)) {}
  Value(std::int64_t value) : data_(value) {}
  Value(std::uint64_t value) : data_(value) {}
  Value(double value) : data_(value) {}
  Value(std::string value) : data_(std::move(value)) {}
  Value(std::string_view value) : data_(std::string(value)) {}
  Value(const char* value) : data_(std::string(value)) {}
  Value(Mapping value) : data_(std::move(value)) {}
  Value(List value) : data_(std::move(value)) {}
  Value(Handle value) : data_(std::move(value)) {}

  // Python's float('nan'): what the CSV reader puts in an empty cell.
  static Value nan();
  template <class T>
  static Value handle(T object, std::string type) {
    return Value(Handle{std::make_shared<const std::any>(std::move(object)), std::move(type)});
  }
  // The value a JSON document gives (objects as mappings, arrays as lists).
  static Value from_json(const zintra_core::Json& json);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_int() const noexcept { return kind() == Kind::integer; }
  bool is_uint() const noexcept { return kind() == Kind::unsigned_integer; }
  bool is_double() const noexcept { return kind() == Kind::number; }
  bool is_nan() const noexcept;
  bool is_text() const noexcept { return kind() == Kind::text; }
  bool is_mapping() const noexcept { return kind() == Kind::mapping; }
  bool is_list() const noexcept { return kind() == Kind::list; }
  bool is_handle() const noexcept { return kind() == Kind::handle; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& text() const { return std::get<std::string>(data_); }
  const Mapping& mapping() const { return std::get<Mapping>(data_); }
  Mapping& mapping() { return std::get<Mapping>(data_); }
  const List& list() const { return std::get<List>(data_); }
  const Handle& as_handle() const { return std::get<Handle>(data_); }

  // Whether a handle stands anywhere in the value.
  bool holds_handle() const;
  // The JSON form; nullopt when a handle stands anywhere inside.
  std::optional<zintra_core::Json> to_json() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Mapping, List, Handle, std::uint64_t> data_;
};

struct MappingEntry {
  std::string key;
  Value value;
  bool operator==(const MappingEntry& other) const { return key == other.key && value == other.value; }
};

inline Mapping::Mapping() = default;
inline Mapping::Mapping(const Mapping& other) = default;
inline Mapping::Mapping(Mapping&& other) noexcept = default;
inline Mapping& Mapping::operator=(const Mapping& other) = default;
inline Mapping& Mapping::operator=(Mapping&& other) noexcept = default;
inline Mapping::~Mapping() = default;

// One row of a table: column name to cell.
using Record = Mapping;
// The caller's objects that "obj:" references name: text key to a handle or any other value.
using ObjectRegistry = Mapping;

// Python's str() and repr() of the value (a handle prints as "<Type object>"), and its truth.
std::string str(const Value& value);
std::string repr(const Value& value);
bool truthy(const Value& value);
// Python's name of the value's type, for TypeError texts ("int", "list", "dict", "float").
std::string type_name(const Value& value);

}  // namespace zintra_ridizirad::catalog
