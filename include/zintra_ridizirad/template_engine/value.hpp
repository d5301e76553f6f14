#pragma once
// The value model of the template engine: Python's values as a template sees them.
//
// A Value is a small tagged union (16 bytes of payload plus a tag). Scalars live inline; text,
// lists, dicts and objects live behind one shared pointer, so copying a value never copies its
// data. Text is immutable once built; lists and dicts are shared by reference, as in Python,
// which is what lets `namespace` and `list.append` work in the mutable sandbox.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::template_engine {

class Value;
class Interpreter;

// Arguments of a call from a template: positional then keyword, in the order written.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;
};

// Everything that is neither a scalar, text, list nor dict: callables, namespaces, loop
// contexts, ranges, undefined hints. Objects expose data only: there is no way from a template to
// reach anything but what `attribute` returns.
class Object {
 public:
  virtual ~Object() = default;
  // Python's type name ("function", "Namespace", "LoopContext").
  virtual std::string_view type_name() const = 0;
  virtual std::string repr() const;
  // Attribute lookup; nullptr-kind (Undefined) when absent.
  virtual bool get_attribute(std::string_view name, Value& out) const;
  virtual bool callable() const { return false; }
  virtual Value call(Interpreter& interp, CallArgs& args);
  // Iteration; false when the object is not iterable.
  virtual bool iterate(std::vector<Value>& out) const;
  virtual bool truthy() const { return true; }
  // Calls `fn` with every value the object holds, for walks over a graph of values.
  virtual void visit(const std::function<void(const Value&)>& fn) const;
};

// The most text one str() or repr() may build, and the sandbox limit it reports when the text
// would grow past it (SandboxLimitError naming `limit`, whose configured value is `limit_value`).
struct TextBound {
  std::uint64_t max_size = UINT64_MAX;
  const char* limit = "max_string_size";
  std::uint64_t limit_value = UINT64_MAX;
};

// Callables defined in C++ (filters exposed as globals, methods, raise_exception, ...).
class Function : public Object {
 public:
  using Fn = Value (*)(Interpreter&, CallArgs&, const void* data);
  using StdFn = std::function<Value(Interpreter&, CallArgs&)>;
  Function(std::string name, StdFn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string_view type_name() const override { return "function"; }
  std::string repr() const override { return "<function " + name_ + ">"; }
  bool callable() const override { return true; }
  Value call(Interpreter& interp, CallArgs& args) override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  StdFn fn_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, Str, List, Dict, Object };

  struct StrData {
    std::string text;
  };
  struct ListData {
    std::vector<Value> items;
    ListData() = default;
    explicit ListData(std::vector<Value> v) : items(std::move(v)) {}
    ListData(const ListData&) = delete;
    ListData& operator=(const ListData&) = delete;
    ~ListData();
  };
  struct DictData {
    std::vector<std::pair<Value, Value>> items;
    DictData() = default;
    DictData(const DictData&) = delete;
    DictData& operator=(const DictData&) = delete;
    ~DictData();
    // Linear search; template dicts are small (messages, tool schemas).
    Value* find(const Value& key);
    const Value* find(const Value& key) const;
    const Value* find_str(std::string_view key) const;
    void set(Value key, Value value);
    bool erase(const Value& key);
  };
  struct UndefinedData {
    // The message of the error raised when the value is used: `hint`, or, when `attribute` is
    // set, "'<owner> object' has no attribute '<attribute>'", or, when `element` is set,
    // "<owner> object has no element <repr of element>", built only if it is needed (the key's
    // repr then within `element_bound`). A template may look up a key of any size: the key is
    // shared, never copied (a name that came as a lookup's key shares that key's text).
    std::string hint;
    bool security = false;  // the error is a sandbox refusal
    std::string owner;
    std::shared_ptr<const std::string> attribute;
    std::shared_ptr<const Value> element;
    TextBound element_bound;
    std::string message() const;
  };

  Value() noexcept : kind_(Kind::Undefined) {}
  static Value none() {
    Value v;
    v.kind_ = Kind::None;
    return v;
  }
  static Value undefined(std::string hint, bool security = false);
  // Undefined for a name that the context lacks ("'x' is undefined").
  static Value undefined_name(std::string_view name);
  // Undefined for an attribute that `owner_type` lacks.
  static Value undefined_attribute(std::string_view owner_type, std::string_view attribute);
  // The same for a name held by the text value `attribute`, whose text it shares.
  static Value undefined_attribute(std::string_view owner_type, const Value& attribute);
  // Undefined for a key that `owner_type` has no element for.
  static Value undefined_element(std::string_view owner_type, Value key, TextBound bound);
  Value(bool b) noexcept : kind_(Kind::Bool) { scalar_.b = b; }  // NOLINT
  Value(int i) noexcept : kind_(Kind::Int) { scalar_.i = i; }    // NOLINT
  Value(std::int64_t i) noexcept : kind_(Kind::Int) { scalar_.i = i; }  // NOLINT
  Value(double f) noexcept : kind_(Kind::Float) { scalar_.f = f; }      // NOLINT
  Value(std::string s, bool safe = false);                              // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}                  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}                       // NOLINT
  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items);
  static Value dict();
  static Value object(std::shared_ptr<Object> obj);
  static Value function(std::string name, Function::StdFn fn);

  static Value from_json(const zintra_core::Json& json);
  // JSON of this value; text for objects and undefined (their str()).
  zintra_core::Json to_json() const;

  Kind kind() const noexcept { return kind_; }
  bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
  bool is_none() const noexcept { return kind_ == Kind::None; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept {
    return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool;
  }
  bool is_str() const noexcept { return kind_ == Kind::Str; }
  bool is_list() const noexcept { return kind_ == Kind::List; }
  bool is_tuple() const noexcept { return kind_ == Kind::List && flag_; }
  bool is_dict() const noexcept { return kind_ == Kind::Dict; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }
  // Markup (text that autoescaping leaves alone).
  bool is_safe() const noexcept { return kind_ == Kind::Str && flag_; }

  bool as_bool() const noexcept { return scalar_.b; }
  std::int64_t as_int() const noexcept { return kind_ == Kind::Bool ? scalar_.b : scalar_.i; }
  double as_float() const noexcept {
    return kind_ == Kind::Float ? scalar_.f : static_cast<double>(as_int());
  }
  const std::string& as_str() const noexcept { return static_cast<StrData*>(ptr_.get())->text; }
  std::vector<Value>& as_list() const noexcept {
    return static_cast<ListData*>(ptr_.get())->items;
  }
  DictData& as_dict() const noexcept { return *static_cast<DictData*>(ptr_.get()); }
  Object& as_object() const noexcept { return *static_cast<Object*>(ptr_.get()); }
  std::shared_ptr<Object> object_ptr() const { return std::static_pointer_cast<Object>(ptr_); }
  const UndefinedData* undefined_data() const noexcept {
    return static_cast<const UndefinedData*>(ptr_.get());
  }
  template <class T>
  T* object_as() const noexcept {
    return kind_ == Kind::Object ? dynamic_cast<T*>(static_cast<Object*>(ptr_.get())) : nullptr;
  }
  // Identity of the shared payload (Python's `is` for containers and objects).
  const void* identity() const noexcept { return ptr_.get(); }

  // Python's bool(), str(), repr() and type(x).__name__. A container that holds itself prints as
  // Python prints it ([[...]], {'d': {...}}); nesting deeper than Python's recursion limit raises
  // RecursionError. With a bound, the text stops at its size before it is built any further.
  bool truthy() const;
  std::string str() const;
  void append_str(std::string& out) const;
  void append_str(std::string& out, const TextBound& bound) const;
  std::string repr() const;
  std::string repr(const TextBound& bound) const;
  void append_repr(std::string& out) const;
  void append_repr(std::string& out, const TextBound& bound) const;
  std::string_view type_name() const;

  // Python's ==, and a hash consistent with it (1 == 1.0 == True).
  friend bool operator==(const Value& a, const Value& b);
  std::size_t hash() const;
  // Python's <: numbers, text, lists and tuples; TypeError otherwise.
  static bool less(const Value& a, const Value& b);

  // Undefined raises its error when used; this is the error.
  [[noreturn]] void raise_undefined() const;

 private:
  Kind kind_;
  bool flag_ = false;  // Str: markup; List: tuple
  union {
    bool b;
    std::int64_t i;
    double f;
  } scalar_{};
  std::shared_ptr<void> ptr_;
};

// The attribute-style view of a Python `namespace(...)` object.
class Namespace : public Object {
 public:
  std::string_view type_name() const override { return "Namespace"; }
  std::string repr() const override;
  bool get_attribute(std::string_view name, Value& out) const override;
  void visit(const std::function<void(const Value&)>& fn) const override;
  Value::DictData attrs;
};

}  // namespace zintra_ridizirad::template_engine
