/*
 * Gives the template engine's dynamically typed value its Python behaviour: construction, JSON
 * conversion, truthiness, text forms, equality, hashing, ordering and freeing. A value is a kind,
 * a flag and either a scalar or a shared pointer to data, and most operations switch on the kind.
 * Text forms of nested values are built by mutual recursion through append_repr and are counted
 * against a per-thread budget that the outermost ReprScope starts. Comparison and hashing share a
 * separate per-thread depth counter, and the container destructors share a third for freeing.
 * Undefined values carry the pieces of their error message, which is put together only when asked
 * for.
 */
#include "zintra_ridizirad/template_engine/value.hpp"

#include <cmath>
#include <functional>

#include "interpreter.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/template_engine/errors.hpp"

namespace zintra_ridizirad::template_engine {

namespace pyfmt = zintra_core::pyfmt;

namespace {

// Printing, comparing and hashing walk a value recursively, as Python does. The walks are
// synchronous (nothing suspends inside them), so their state is per thread, as Python keeps its
// repr guard per thread: the containers being printed (a container met again inside itself is
// printed as [...] or {...}), how deep the walk is, and how much text it may still build (an
// object's repr() that prints its own values joins the walk of the value that holds it).
struct ReprWalk {
  // Identities of the containers open at this moment, outermost first. Enter pushes and pops here,
  // so the size is also the nesting depth.
  std::vector<const void*> active;
  bool running = false;
  // Bytes counted so far in the whole walk, across nested calls. Only an outermost scope sets it
  // back to zero.
  std::uint64_t produced = 0;
  TextBound bound;
};
thread_local ReprWalk repr_walk;

// Only the outermost scope on a thread starts a walk and installs its bound. A nested scope does
// nothing, so a bound given to an inner call has no effect and its text counts toward the outer
// walk. This is why each printing function can open a scope without knowing who called it.
class ReprScope {
 public:
  explicit ReprScope(const TextBound* bound) : outer_(!repr_walk.running) {
    if (!outer_) return;
    repr_walk.running = true;
    repr_walk.produced = 0;
    repr_walk.bound = bound ? *bound : TextBound{};
  }
  ReprScope(const ReprScope&) = delete;
  ReprScope& operator=(const ReprScope&) = delete;
  // Runs during unwinding too, so a walk cut short by an exception does not leave the thread
  // marked as running, which would make the next walk join a dead one.
  ~ReprScope() {
    if (!outer_) return;
    repr_walk.running = false;
    repr_walk.active.clear();
  }

 private:
  bool outer_;
};

// Only tests; reserve_text is what spends. The min keeps the unsigned subtraction from wrapping
// when produced has reached the maximum. With a maximum of 100 and 95 produced, the room is 5: a
// size of 5 passes and 6 throws.
void check_room(std::uint64_t size) {
  if (size > repr_walk.bound.max_size - std::min(repr_walk.produced, repr_walk.bound.max_size))
    throw SandboxLimitError(repr_walk.bound.limit, repr_walk.bound.limit_value, "a text built from a value grew too large");
}

// Counts the text against the bound before it is appended.
void reserve_text(std::uint64_t size) {
  check_room(size);
  repr_walk.produced += size;
}

// Counting comes first, so a refused piece is never appended to the output.
void emit(std::string& out, std::string_view text) {
  reserve_text(text.size());
  out.append(text);
}

void emit(std::string& out, char c) {
  reserve_text(1);
  out.push_back(c);
}

// Enters a container: false when it is already being printed (a cycle).
class Enter {
 public:
  // The cycle test comes before the depth test, so a container met again at the full depth still
  // prints as an ellipsis instead of raising RecursionError.
  explicit Enter(const void* identity) {
    for (const void* p : repr_walk.active)
      if (p == identity) return;
    if (repr_walk.active.size() >= kMaxValueDepth)
      throw RecursionError("maximum recursion depth exceeded while getting the repr of an object");
    repr_walk.active.push_back(identity);
    entered_ = true;
  }
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  // An instance that found a cycle pushed nothing. If it popped, it would remove the entry of an
  // outer container that is still being printed.
  ~Enter() {
    if (entered_) repr_walk.active.pop_back();
  }
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};

// Comparison and hashing nest as deeply as the values do.
thread_local std::size_t compare_depth = 0;

// Counts one level for as long as it lives. The limit is tested before the increment because a
// constructor that throws gets no destructor call, and a raised count would then stay raised for
// the thread.
class CompareDepth {
 public:
  explicit CompareDepth(const char* what) {
    if (compare_depth >= kMaxValueDepth) throw RecursionError(std::string("maximum recursion depth exceeded ") + what);
    ++compare_depth;
  }
  CompareDepth(const CompareDepth&) = delete;
  CompareDepth& operator=(const CompareDepth&) = delete;
  ~CompareDepth() { --compare_depth; }
};

// Freeing a value frees what it holds, recursively: a list nested a million levels deep (a loop
// can build one) would overflow the stack. Below a modest depth the items are freed in place;
// deeper, they are handed to the outermost free, which frees them one after another.
thread_local std::size_t free_depth = 0;
// Points at a local vector of the outermost free_items call and is null when no free is running,
// so it must be reset before that vector goes away.
thread_local std::vector<Value>* deferred_frees = nullptr;
constexpr std::size_t kMaxFreeDepth = 64;

// Empties a container without deep recursion; defer says how one item's values move to the pending
// list, since a list holds values and a dict holds pairs. Take 100 nested lists, each owned only
// by the one around it. List 1 is freed at depth 0 and list 65 at depth 64, where it hands list 66
// to pending and returns. The stack unwinds to the outermost call, which then frees list 66 from
// depth 1 and so reaches list 100 in place.
template <class Items, class Defer>
void free_items(Items& items, Defer&& defer) {
  if (items.empty()) return;
  if (free_depth >= kMaxFreeDepth && deferred_frees) {
    for (auto& item : items) defer(*deferred_frees, item);
    items.clear();
    return;
  }
  const bool outermost = free_depth == 0;
  std::vector<Value> pending;
  if (outermost) deferred_frees = &pending;
  ++free_depth;
  items.clear();
  if (outermost) {
    // The value is moved out and popped before it is destroyed, because its destructor may append
    // to this same vector. free_depth is still 1 here, so nested frees do not take themselves for
    // the outermost one.
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
    }
    deferred_frees = nullptr;
  }
  --free_depth;
}

}  // namespace

Value::ListData::~ListData() {
  free_items(items, [](std::vector<Value>& to, Value& item) { to.push_back(std::move(item)); });
}

Value::DictData::~DictData() {
  free_items(items, [](std::vector<Value>& to, std::pair<Value, Value>& item) {
    to.push_back(std::move(item.first));
    to.push_back(std::move(item.second));
  });
}

// By default an object reports no held values. An object that holds some overrides this, as
// Namespace does for its keys and values.
void Object::visit(const std::function<void(const Value&)>&) const {}

// --- Object ---------------------------------------------------------------------------------

std::string Object::repr() const { return "<" + std::string(type_name()) + " object>"; }

// False means the attribute does not exist, and the output value is left untouched.
bool Object::get_attribute(std::string_view, Value&) const { return false; }

Value Object::call(Interpreter&, CallArgs&) {
  throw zintra_core::TypeError("'" + std::string(type_name()) + "' object is not callable");
}

bool Object::iterate(std::vector<Value>&) const { return false; }

Value Function::call(Interpreter& interp, CallArgs& args) { return fn_(interp, args); }

// Follows the dict form inside its own brackets, for example <Namespace {'a': 1}>. A namespace
// reached again through its own attributes prints as <Namespace {...}>. The text is all counted
// through emit, which append_repr relies on to avoid charging it twice.
std::string Namespace::repr() const {
  ReprScope scope(nullptr);
  std::string out;
  emit(out, "<Namespace {");
  if (Enter enter{this}) {
    bool first = true;
    for (const auto& [k, v] : attrs.items) {
      if (!first) emit(out, ", ");
      first = false;
      k.append_repr(out);
      emit(out, ": ");
      v.append_repr(out);
    }
  } else {
    emit(out, "...");
  }
  emit(out, "}>");
  return out;
}

void Namespace::visit(const std::function<void(const Value&)>& fn) const {
  for (const auto& [k, v] : attrs.items) {
    fn(k);
    fn(v);
  }
}

bool Namespace::get_attribute(std::string_view name, Value& out) const {
  if (const Value* v = attrs.find_str(name)) {
    out = *v;
    return true;
  }
  return false;
}

// --- DictData ---------------------------------------------------------------------------------

Value* Value::DictData::find(const Value& key) {
  // Lookup is a linear scan over entries kept in insertion order. The string branch compares text
  // directly and ignores the markup flag, which gives the same answer as operator== since that
  // ignores the flag for strings too.
  if (key.is_str()) {
    const std::string& k = key.as_str();
    for (auto& item : items)
      if (item.first.is_str() && item.first.as_str() == k) return &item.second;
    return nullptr;
  }
  for (auto& item : items)
    if (item.first == key) return &item.second;
  return nullptr;
}

const Value* Value::DictData::find(const Value& key) const {
  return const_cast<DictData*>(this)->find(key);
}

const Value* Value::DictData::find_str(std::string_view key) const {
  for (const auto& item : items)
    if (item.first.is_str() && item.first.as_str() == key) return &item.second;
  return nullptr;
}

// Replacing keeps the first key and its position: setting 1.0 in a dict that holds 1 changes the
// value and leaves the key 1. A new key goes to the end.
void Value::DictData::set(Value key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  items.emplace_back(std::move(key), std::move(value));
}

bool Value::DictData::erase(const Value& key) {
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->first == key) {
      // Later entries shift down by one, so insertion order survives. The iterator is invalid
      // after this, hence the immediate return.
      items.erase(it);
      return true;
    }
  return false;
}

// --- construction -------------------------------------------------------------------------------

Value Value::undefined(std::string hint, bool security) {
  // A default-constructed value already has the Undefined kind, so only the data behind the
  // message needs attaching.
  Value v;
  auto data = std::make_shared<UndefinedData>();
  data->hint = std::move(hint);
  data->security = security;
  v.ptr_ = std::move(data);
  return v;
}

Value Value::undefined_attribute(std::string_view owner_type, std::string_view attribute) {
  Value v;
  auto data = std::make_shared<UndefinedData>();
  data->owner = owner_type;
  data->attribute = std::make_shared<const std::string>(attribute);
  v.ptr_ = std::move(data);
  return v;
}

Value Value::undefined_attribute(std::string_view owner_type, const Value& attribute) {
  Value v;
  auto data = std::make_shared<UndefinedData>();
  data->owner = owner_type;
  // Shares ownership of the attribute's data while pointing at the string inside it, so the name
  // is not copied and outlives the original value. The attribute must be a string.
  data->attribute = std::shared_ptr<const std::string>(attribute.ptr_, &attribute.as_str());
  v.ptr_ = std::move(data);
  return v;
}

Value Value::undefined_element(std::string_view owner_type, Value key, TextBound bound) {
  Value v;
  auto data = std::make_shared<UndefinedData>();
  data->owner = owner_type;
  data->element = std::make_shared<const Value>(std::move(key));
  // Kept for later, because the key's text form is built only in message() and must still obey the
  // limit of the place that made this value.
  data->element_bound = bound;
  v.ptr_ = std::move(data);
  return v;
}

std::string Value::UndefinedData::message() const {
  // The hint serves when neither an attribute nor an element is recorded. Attribute foo on a dict
  // gives 'dict object' has no attribute 'foo', with the owner quoted, while element 3 of a list
  // gives list object has no element 3, without quotes. The owner NoneType reads as None.
  if (!attribute && !element) return hint;
  const std::string owner_repr = owner == "NoneType" ? std::string("None") : owner + " object";
  if (element) return owner_repr + " has no element " + element->repr(element_bound);
  return pyfmt::repr(owner_repr) + " has no attribute " + pyfmt::repr(*attribute);
}

Value Value::undefined_name(std::string_view name) {
  return undefined(pyfmt::repr(name) + " is undefined");
}

Value::Value(std::string s, bool safe) : kind_(Kind::Str), flag_(safe) {
  ptr_ = std::make_shared<StrData>(StrData{std::move(s)});
}

Value Value::list(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::List;
  v.ptr_ = std::make_shared<ListData>(std::move(items));
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  Value v = list(std::move(items));
  // The flag's meaning depends on the kind: on a list it marks a tuple, on a string it marks
  // Markup. Both sequence types share ListData.
  v.flag_ = true;
  return v;
}

Value Value::dict() {
  Value v;
  v.kind_ = Kind::Dict;
  v.ptr_ = std::make_shared<DictData>();
  return v;
}

Value Value::object(std::shared_ptr<Object> obj) {
  Value v;
  v.kind_ = Kind::Object;
  v.ptr_ = std::move(obj);
  return v;
}

Value Value::function(std::string name, Function::StdFn fn) {
  return object(std::make_shared<Function>(std::move(name), std::move(fn)));
}

Value Value::from_json(const zintra_core::Json& json) {
  using zintra_core::Json;
  switch (json.type()) {
    case Json::value_t::null:
      return none();
    case Json::value_t::boolean:
      return Value(json.get<bool>());
    case Json::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // An integer above the signed 64-bit maximum turns into a double and may lose precision:
      // 18446744073709551615 becomes 18446744073709551616.0.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string:
      return Value(json.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<Value> items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(from_json(item));
      return list(std::move(items));
    }
    case Json::value_t::object: {
      Value d = dict();
      auto& items = d.as_dict().items;
      items.reserve(json.size());
      // Keys of a JSON object are already distinct, so entries are appended directly instead of
      // paying for the linear search in set on each one.
      for (const auto& [k, v] : json.items()) items.emplace_back(Value(k), from_json(v));
      return d;
    }
    default:
      return Value(json.dump());
  }
}

zintra_core::Json Value::to_json() const {
  using zintra_core::Json;
  switch (kind_) {
    case Kind::None:
      return nullptr;
    case Kind::Bool:
      return scalar_.b;
    case Kind::Int:
      return scalar_.i;
    case Kind::Float:
      return scalar_.f;
    case Kind::Str:
      return as_str();
    case Kind::List: {
      Json arr = Json::array();
      for (const auto& item : as_list()) arr.push_back(item.to_json());
      return arr;
    }
    case Kind::Dict: {
      Json obj = Json::object();
      // JSON keys must be strings, so other keys use their text form. Keys that differ here can
      // meet there: with 1 and "1" in the same dict, the later entry wins.
      for (const auto& [k, v] : as_dict().items) obj[k.is_str() ? k.as_str() : k.str()] = v.to_json();
      return obj;
    }
    case Kind::Object:
      if (const auto* ns = object_as<Namespace>()) {
        Json obj = Json::object();
        for (const auto& [k, v] : ns->attrs.items) obj[k.str()] = v.to_json();
        return obj;
      }
      return str();
    case Kind::Undefined:
      return nullptr;
  }
  return nullptr;
}

// --- Python text forms --------------------------------------------------------------------------

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return scalar_.b;
    case Kind::Int:
      return scalar_.i != 0;
    case Kind::Float:
      // NaN differs from 0.0 and is therefore true, as in Python, while -0.0 is false.
      return scalar_.f != 0.0;
    case Kind::Str:
      return !as_str().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Dict:
      return !as_dict().items.empty();
    case Kind::Object:
      return as_object().truthy();
  }
  return false;
}

static void append_int(std::string& out, std::int64_t i) {
  // The longest case, -9223372036854775808, takes 20 characters plus the terminator, so 24 bytes
  // are enough.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i));
  emit(out, std::string_view(buf, static_cast<std::size_t>(n)));
}

void Value::append_str(std::string& out) const {
  ReprScope scope(nullptr);
  switch (kind_) {
    case Kind::Undefined:
      // An undefined value prints as nothing here, whereas append_repr writes the word Undefined.
      return;
    case Kind::Str:
      emit(out, as_str());
      return;
    case Kind::Int:
      append_int(out, scalar_.i);
      return;
    default:
      // Containers hand their items to append_repr, so strings inside them keep their quotes: a
      // list holding a prints as ['a'] even in this form.
      append_repr(out);
  }
}

void Value::append_str(std::string& out, const TextBound& bound) const {
  // Opened before the unbounded overload is called, whose own scope then joins this one and leaves
  // the bound in force.
  ReprScope scope(&bound);
  append_str(out);
}

std::string Value::str() const {
  // A string is returned as it is, without starting a walk, so it is not measured against any
  // bound.
  if (kind_ == Kind::Str) return as_str();
  std::string out;
  append_str(out);
  return out;
}

void Value::append_repr(std::string& out, const TextBound& bound) const {
  ReprScope scope(&bound);
  append_repr(out);
}

void Value::append_repr(std::string& out) const {
  ReprScope scope(nullptr);
  switch (kind_) {
    case Kind::Undefined:
      emit(out, "Undefined");
      return;
    case Kind::None:
      emit(out, "None");
      return;
    case Kind::Bool:
      emit(out, scalar_.b ? "True" : "False");
      return;
    case Kind::Int:
      append_int(out, scalar_.i);
      return;
    case Kind::Float:
      emit(out, pyfmt::float_repr(scalar_.f));
      return;
    case Kind::Str:
      // The quotes come on top of the text: a text too large for the bound stops here.
      check_room(as_str().size() + 2);
      if (flag_) {
        emit(out, "Markup(");
        emit(out, pyfmt::repr(as_str()));
        emit(out, ')');
      } else {
        emit(out, pyfmt::repr(as_str()));
      }
      return;
    case Kind::List: {
      const auto& items = as_list();
      // The identity is the shared data, so two values that refer to the same list count as one
      // container. The guard is released on return, which is why a list that occurs twice side by
      // side prints in full both times and only true nesting in itself gives an ellipsis.
      Enter enter{ptr_.get()};
      if (!enter) {
        emit(out, flag_ ? "(...)" : "[...]");
        return;
      }
      emit(out, flag_ ? '(' : '[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) emit(out, ", ");
        items[i].append_repr(out);
      }
      // A tuple of one item needs the trailing comma to differ from a parenthesised value: (1,).
      if (flag_ && items.size() == 1) emit(out, ',');
      emit(out, flag_ ? ')' : ']');
      return;
    }
    case Kind::Dict: {
      Enter enter{ptr_.get()};
      if (!enter) {
        emit(out, "{...}");
        return;
      }
      emit(out, '{');
      bool first = true;
      for (const auto& [k, v] : as_dict().items) {
        if (!first) emit(out, ", ");
        first = false;
        k.append_repr(out);
        emit(out, ": ");
        v.append_repr(out);
      }
      emit(out, '}');
      return;
    }
    case Kind::Object: {
      // The object's repr() joins this walk: what it printed through values is counted already.
      const std::uint64_t before = repr_walk.produced;
      std::string text = as_object().repr();
      const std::uint64_t counted = repr_walk.produced - before;
      // Charges only what the object wrote outside the walk. If its text has 30 bytes and 12 were
      // counted while its values printed, 18 more are reserved. The text is then appended
      // directly, since emit would count all of it again.
      if (text.size() > counted) reserve_text(text.size() - counted);
      out += text;
      return;
    }
  }
}

std::string Value::repr() const {
  std::string out;
  append_repr(out);
  return out;
}

std::string Value::repr(const TextBound& bound) const {
  std::string out;
  append_repr(out, bound);
  return out;
}

std::string_view Value::type_name() const {
  switch (kind_) {
    case Kind::Undefined:
      return "Undefined";
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return flag_ ? "Markup" : "str";
    case Kind::List:
      return flag_ ? "tuple" : "list";
    case Kind::Dict:
      return "dict";
    case Kind::Object:
      return as_object().type_name();
  }
  return "object";
}

// --- comparison ---------------------------------------------------------------------------------

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Python compares the items of containers by identity first, which is also what lets a
  // container that holds itself equal itself.
  if (a.kind_ == b.kind_ && a.ptr_ && a.ptr_ == b.ptr_ && a.flag_ == b.flag_ && a.kind_ != K::Undefined) return true;
  if (a.is_number() && b.is_number()) {
    // Numbers compare by value across kinds, so 2 equals 2.0. This must come before the test for
    // equal kinds.
    if (a.kind_ == K::Float || b.kind_ == K::Float) return a.as_float() == b.as_float();
    return a.as_int() == b.as_int();
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    // Two undefined values are equal whatever their messages say.
    case K::Undefined:
    case K::None:
      return true;
    case K::Str:
      return a.ptr_ == b.ptr_ || a.as_str() == b.as_str();
    case K::List: {
      // A list never equals a tuple, even with the same items.
      if (a.flag_ != b.flag_) return false;
      CompareDepth depth("in comparison");
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case K::Dict: {
      const auto& x = a.as_dict();
      const auto& y = b.as_dict();
      if (x.items.size() != y.items.size()) return false;
      CompareDepth depth("in comparison");
      // With equal sizes, finding each key of one side in the other is enough, and order plays no
      // part: {'a': 1, 'b': 2} equals {'b': 2, 'a': 1}.
      for (const auto& [k, v] : x.items) {
        const Value* other = y.find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
    case K::Object:
      return a.ptr_ == b.ptr_;
    default:
      return false;
  }
}

std::size_t Value::hash() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Int:
      return std::hash<std::int64_t>{}(as_int());
    case Kind::Float: {
      double f = scalar_.f;
      // A whole float hashes as the integer it equals, so 2.0 and 2 give the same hash. The limit
      // lies below 2^63, about 9.223e18, which keeps the cast within range; infinity and NaN fail
      // the test and take the double hash.
      if (std::floor(f) == f && std::fabs(f) < 9.2e18)
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(f));
      return std::hash<double>{}(f);
    }
    case Kind::Str:
      return std::hash<std::string>{}(as_str());
    case Kind::List: {
      if (!flag_) throw zintra_core::TypeError("unhashable type: 'list'");
      CompareDepth depth("while calling a Python object");
      std::size_t h = 0x345678;
      // Multiplication binds tighter than the exclusive or, so each item is mixed into the scaled
      // running hash and the order of items matters. An unhashable item, such as a list inside the
      // tuple, throws from here.
      for (const auto& item : as_list()) h = h * 1000003 ^ item.hash();
      return h;
    }
    case Kind::Dict:
      throw zintra_core::TypeError("unhashable type: 'dict'");
    case Kind::Object:
      return std::hash<const void*>{}(ptr_.get());
    default:
      // Undefined and None share one hash, which is allowed because equal hashes do not imply
      // equal values.
      return 0;
  }
}

bool Value::less(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.kind_ == Kind::Float || b.kind_ == Kind::Float) return a.as_float() < b.as_float();
    return a.as_int() < b.as_int();
  }
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();
  // Sequences compare lexicographically, and only list with list or tuple with tuple. The first
  // unequal pair decides: [1, 2] is less than [1, 3] because 2 < 3. If one is a prefix of the
  // other, the shorter is less, so [1] precedes [1, 0].
  if (a.is_list() && b.is_list() && a.flag_ == b.flag_) {
    CompareDepth depth("in comparison");
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (!(x[i] == y[i])) return less(x[i], y[i]);
    }
    return x.size() < y.size();
  }
  // Checked before the general TypeError, so an undefined operand reports what was missing instead
  // of a type mismatch. If both are undefined, the left one is reported.
  if (a.is_undefined()) a.raise_undefined();
  if (b.is_undefined()) b.raise_undefined();
  throw zintra_core::TypeError("'<' not supported between instances of '" +
                               std::string(a.type_name()) + "' and '" + std::string(b.type_name()) +
                               "'");
}

void Value::raise_undefined() const {
  const auto* data = undefined_data();
  // The security mark chosen at creation selects the exception type, so a refused access can be
  // told apart from a name that merely does not exist. A value without data falls back to a
  // generic message.
  if (data && data->security) throw SecurityError(data->message());
  throw UndefinedError(data ? data->message() : std::string("'undefined' is undefined"));
}

}  // namespace zintra_ridizirad::template_engine
