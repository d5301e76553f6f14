// Inlining of local JSON References.
#include "zintra_ridizirad/utils/json_refs.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {

namespace {

using zintra_core::Json;
using exceptions::RidiziradValueError;

[[noreturn]] void refuse(const std::string& ref, std::string_view why) {
  throw RidiziradValueError("Cannot inline the JSON reference " + zintra_core::pyfmt::repr(ref) + ": " +
                            std::string(why));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URI fragment with its %XX escapes decoded.
std::string percent_decoded(const std::string& ref, std::string_view fragment) {
  std::string out;
  out.reserve(fragment.size());
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] != '%') {
      out.push_back(fragment[i]);
      continue;
    }
    const int high = i + 2 < fragment.size() ? hex_value(fragment[i + 1]) : -1;
    const int low = i + 2 < fragment.size() ? hex_value(fragment[i + 2]) : -1;
    if (high < 0 || low < 0) refuse(ref, "the fragment holds a malformed percent escape.");
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The value a local reference points to in `root`.
const Json& resolve(const Json& root, const std::string& ref) {
  if (ref.empty() || ref[0] != '#')
    refuse(ref, "only references within the schema (\"#/...\") are followed; nothing is fetched.");
  const std::string pointer = percent_decoded(ref, std::string_view(ref).substr(1));
  if (pointer.empty()) return root;
  if (pointer[0] != '/') refuse(ref, "the fragment is not a JSON pointer.");
  const Json* at = &root;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = pointer.find('/', start);
    std::string token = pointer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "~1" first, then "~0" (RFC 6901, section 4).
    std::string unescaped;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped.push_back(token[i + 1] == '1' ? '/' : '~');
        ++i;
      } else if (token[i] == '~') {
        refuse(ref, "the pointer holds a malformed \"~\" escape.");
      } else {
        unescaped.push_back(token[i]);
      }
    }
    if (at->is_object()) {
      auto it = at->find(unescaped);
      if (it == at->end()) refuse(ref, "the pointer leads nowhere in the schema.");
      at = &*it;
    } else if (at->is_array()) {
      const bool index = !unescaped.empty() && unescaped.find_first_not_of("0123456789") == std::string::npos &&
                         (unescaped.size() == 1 || unescaped[0] != '0') && unescaped.size() < 10;
      if (!index || std::stoul(unescaped) >= at->size()) refuse(ref, "the pointer leads nowhere in the schema.");
      at = &(*at)[std::stoul(unescaped)];
    } else {
      refuse(ref, "the pointer leads nowhere in the schema.");
    }
    if (end == std::string::npos) return *at;
    start = end + 1;
  }
}

// The text of `node`'s reference when it is a reference object (a "$ref" member that is a text).
const std::string* reference_of(const Json& node) {
  if (!node.is_object()) return nullptr;
  for (const auto& [key, value] : node.get_ref<const Json::object_t&>())
    if (key.size() == 4 && key == "$ref" && value.is_string()) return &value.get_ref<const std::string&>();
  return nullptr;
}

// Calls `visit` on each member value or item of a structured `node`, straight over the
// containers (cheaper than the generic iterators, which this walk would mostly spend its time in).
template <typename Visit>
void for_each_child(const Json& node, Visit&& visit) {
  if (node.is_object()) {
    for (const auto& member : node.get_ref<const Json::object_t&>()) visit(member.second);
  } else if (node.is_array()) {
    for (const auto& item : node.get_ref<const Json::array_t&>()) visit(item);
  }
}

// The number of values in `node`, itself included.
std::size_t values_in(const Json& node) {
  std::size_t n = 1;
  for_each_child(node, [&n](const Json& child) { n += values_in(child); });
  return n;
}

// Builds the expanded copy in one pass over the original document, every reference resolving
// against that document. A value with no reference anywhere inside is copied whole; only the
// values above a reference are rebuilt member by member, and a reference object itself is never
// copied (its target is built in its stead).
class Inliner {
 public:
  explicit Inliner(const Json& root) : root_(root) {
    mark(root);
    std::sort(holding_.begin(), holding_.end());
  }

  Json build(const Json& node) {
    if (const std::string* ref = reference_of(node)) return build_reference(*ref);
    if (!holds_reference(node)) {
      if (!active_.empty()) count(values_in(node));
      return node;
    }
    count(1);
    if (node.is_object()) {
      Json out(Json::value_t::object);
      // The members in their order, appended without ordered_map's search for a key already
      // there: the source's keys are distinct.
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      members.reserve(node.size());
      for (const auto& [key, value] : node.get_ref<const Json::object_t&>()) members.emplace_back(key, build(value));
      return out;
    }
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(node.size());
    for (const auto& item : node.get_ref<const Json::array_t&>()) items.push_back(build(item));
    return out;
  }

 private:
  struct Resolved {
    const std::string* ref;  // the "$ref" text in the original document
    const Json* target;
    std::size_t values = 0;  // in the target, once counted (when it holds no reference)
  };
  struct Open {
    const std::string* ref;
    const Json* target;
  };

  // Records every value that is or holds a reference object; returns whether `node` does.
  bool mark(const Json& node) {
    if (reference_of(node) != nullptr) {
      holding_.push_back(&node);
      return true;
    }
    bool holds = false;
    for_each_child(node, [this, &holds](const Json& child) { holds = mark(child) || holds; });
    if (holds) holding_.push_back(&node);
    return holds;
  }

  // Counts `n` values copied out of referenced targets, against the bound.
  void count(std::size_t n) {
    if (active_.empty()) return;
    copied_ += n;
    if (copied_ > kMaxInlinedNodes)
      refuse(*active_.front().ref, "the expansion grows past " + std::to_string(kMaxInlinedNodes) + " values.");
  }

  // The target of `text` built in place of the object holding it.
  Json build_reference(const std::string& text) {
    Resolved& known = target_of(text);
    const Json& target = *known.target;
    // The same target reached again while it is being built, whatever spelling led there.
    for (const auto& open : active_)
      if (open.target == &target) refuse(text, "it refers to itself, directly or through other references.");
    active_.push_back({&text, &target});
    Json out = holds_reference(target) ? build(target) : copy_plain(known);
    active_.pop_back();
    return out;
  }

  // A target without references copied whole, its size counted once.
  Json copy_plain(Resolved& known) {
    if (known.values == 0) known.values = values_in(*known.target);
    count(known.values);
    return *known.target;
  }

  bool holds_reference(const Json& node) const { return std::binary_search(holding_.begin(), holding_.end(), &node); }

  // A reference's target, each spelling parsed once.
  Resolved& target_of(const std::string& ref) {
    for (auto& known : resolved_)
      if (*known.ref == ref) return known;
    const Json& target = resolve(root_, ref);
    return resolved_.emplace_back(Resolved{&ref, &target});
  }

  const Json& root_;
  std::vector<const Json*> holding_;  // sorted: the values that are or hold a reference object
  std::vector<Open> active_;          // the references being built, outermost first
  std::vector<Resolved> resolved_;    // every spelling resolved so far
  std::size_t copied_ = 0;
};

}  // namespace

Json inline_json_refs(const Json& schema) {
  Inliner inliner(schema);
  return inliner.build(schema);
}

}  // namespace zintra_ridizirad::utils
