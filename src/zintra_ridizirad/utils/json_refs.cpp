// Inlining of local JSON References.
#include "zintra_ridizirad/utils/json_refs.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// The reference tokens of a local reference's JSON pointer ("#/a~1b/0" gives "a/b", "0"), or
// nothing for "#", the whole document.
std::vector<std::string> pointer_tokens(const std::string& ref) {
  if (ref.empty() || ref[0] != '#')
    refuse(ref, "only references within the schema (\"#/...\") are followed; nothing is fetched.");
  const std::string pointer = percent_decoded(ref, std::string_view(ref).substr(1));
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') refuse(ref, "the fragment is not a JSON pointer.");
  std::string token;
  for (std::size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
    } else if (pointer[i] != '~') {
      token.push_back(pointer[i]);
    } else if (i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
      // "~1" first, then "~0" (RFC 6901, section 4): "~01" is "~1".
      token.push_back(pointer[i + 1] == '1' ? '/' : '~');
      ++i;
    } else {
      refuse(ref, "the pointer holds a malformed \"~\" escape.");
    }
  }
  return tokens;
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

// How much a value copied whole adds to the result.
struct Extent {
  std::size_t values = 1;  // the values in it, itself included
  std::size_t height = 0;  // its nesting: 0 for a scalar, 1 for [] or {"a": 1}
};

// Recursion stays within the nesting that `Inliner::mark` has already bounded.
Extent extent_of(const Json& node) {
  Extent out;
  for_each_child(node, [&out](const Json& child) {
    const Extent inner = extent_of(child);
    out.values += inner.values;
    out.height = std::max(out.height, inner.height);
  });
  if (node.is_structured()) ++out.height;
  return out;
}

// Builds the expanded copy in one pass over the original document, every reference resolving
// against that document. A value with no reference anywhere inside is copied whole; only the
// values above a reference are rebuilt member by member, and a reference object itself is never
// copied (its target is built in its stead).
//
// The work is linear in the document plus the result: each reference spelling is resolved once,
// a chain of references to references is followed in a loop, and every reference followed counts
// against the copy bound as one value, so a chain charges its length even when it copies little.
// The recursion follows the result's nesting, which is bounded as well.
class Inliner {
 public:
  explicit Inliner(const Json& root) : root_(root) {
    mark(root, 0);
    std::sort(holding_.begin(), holding_.end());
  }

  // `depth` is the number of arrays and objects around `node`'s place in the result.
  Json build(const Json& node, std::size_t depth) {
    if (const std::string* ref = reference_at(node)) return build_reference(*ref, depth);
    if (!holds_reference(node)) {
      if (!open_.empty()) {
        const Extent extent = extent_of(node);
        charge(extent.values);
        if (depth + extent.height > kMaxInlinedDepth) too_deep();
      }
      return node;
    }
    if (depth >= kMaxInlinedDepth) too_deep();
    if (!open_.empty()) charge(1);
    if (node.is_object()) {
      Json out(Json::value_t::object);
      // The members in their order, appended without ordered_map's search for a key already
      // there: the source's keys are distinct.
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      members.reserve(node.size());
      for (const auto& [key, value] : node.get_ref<const Json::object_t&>())
        members.emplace_back(key, build(value, depth + 1));
      return out;
    }
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(node.size());
    for (const auto& item : node.get_ref<const Json::array_t&>()) items.push_back(build(item, depth + 1));
    return out;
  }

 private:
  // Records every value that is or holds a reference object; returns whether `node` does. A
  // document nested past the bound is refused here, before anything recurses deeper.
  bool mark(const Json& node, std::size_t depth) {
    if (!node.is_structured()) return false;
    if (depth >= kMaxInlinedDepth) too_deep();
    if (const std::string* ref = reference_of(node)) {
      references_.emplace(&node, ref);
      holding_.push_back(&node);
      return true;
    }
    bool holds = false;
    for_each_child(node, [this, &holds, depth](const Json& child) { holds = mark(child, depth + 1) || holds; });
    if (holds) holding_.push_back(&node);
    return holds;
  }

  bool holds_reference(const Json& node) const { return std::binary_search(holding_.begin(), holding_.end(), &node); }

  // The reference of a reference object of the document, found once by `mark` (looking for
  // "$ref" among a large object's members each time would cost their number).
  const std::string* reference_at(const Json& node) const {
    if (!node.is_object()) return nullptr;
    auto found = references_.find(&node);
    return found == references_.end() ? nullptr : found->second;
  }

  // Counts `n` values copied out of referenced targets (or references followed) against the bound.
  void charge(std::size_t n) {
    copied_ += n;
    if (copied_ > kMaxInlinedNodes)
      refuse(*outermost_, "the expansion grows past " + std::to_string(kMaxInlinedNodes) + " values and references.");
  }

  [[noreturn]] void too_deep() const {
    const std::string why = "the schema nests deeper than " + std::to_string(kMaxInlinedDepth) + " levels.";
    if (outermost_ != nullptr) refuse(*outermost_, why);
    throw RidiziradValueError("Cannot inline the JSON references: " + why);
  }

  // The target of `text` built in place of the object holding it. A target that is itself a
  // reference object is followed on, in a loop, whatever the length of the chain.
  Json build_reference(const std::string& text, std::size_t depth) {
    if (open_.empty()) outermost_ = &text;
    const std::size_t opened_before = opened_.size();
    const std::string* ref = &text;
    const Json* target = nullptr;
    for (;;) {
      charge(1);
      target = &resolve(*ref);
      // The same target reached again while it is being built, whatever spelling led there.
      if (!open_.insert(target).second) refuse(*ref, "it refers to itself, directly or through other references.");
      opened_.push_back(target);
      const std::string* next = reference_at(*target);
      if (next == nullptr) break;
      ref = next;
    }
    Json out = holds_reference(*target) ? build(*target, depth) : copy_plain(*target, depth);
    while (opened_.size() > opened_before) {
      open_.erase(opened_.back());
      opened_.pop_back();
    }
    return out;
  }

  // A target without references copied whole, its extent measured once.
  Json copy_plain(const Json& target, std::size_t depth) {
    auto [it, fresh] = extents_.try_emplace(&target);
    if (fresh) it->second = extent_of(target);
    charge(it->second.values);
    if (depth + it->second.height > kMaxInlinedDepth) too_deep();
    return target;
  }

  // The value `ref` points to, each spelling resolved once. A pointer that passes through a
  // reference object goes on inside that reference's target; each such step counts against the
  // copy bound, so a pointer that loops through references ends.
  const Json& resolve(const std::string& ref) {
    if (auto known = resolved_.find(ref); known != resolved_.end()) return *known->second;
    std::vector<std::string> pending = pointer_tokens(ref);
    std::reverse(pending.begin(), pending.end());  // the next token last
    const Json* at = &root_;
    while (!pending.empty()) {
      if (const std::string* inner = reference_at(*at)) {
        charge(1);
        if (auto known = resolved_.find(*inner); known != resolved_.end()) {
          at = known->second;
        } else {
          std::vector<std::string> tokens = pointer_tokens(*inner);
          pending.insert(pending.end(), std::make_move_iterator(tokens.rbegin()), std::make_move_iterator(tokens.rend()));
          at = &root_;
        }
        continue;
      }
      const std::string token = std::move(pending.back());
      pending.pop_back();
      at = child(*at, token);
      if (at == nullptr) refuse(ref, "the pointer leads nowhere in the schema.");
    }
    resolved_.emplace(ref, at);
    return *at;
  }

  // The member or item `token` names, or nullptr. Large objects get a hash index on their first
  // lookup (ordered_json's own search is linear).
  const Json* child(const Json& node, const std::string& token) {
    if (node.is_object()) {
      const auto& members = node.get_ref<const Json::object_t&>();
      if (members.size() < kIndexFrom) {
        auto it = node.find(token);
        return it == node.end() ? nullptr : &*it;
      }
      auto [index, fresh] = member_index_.try_emplace(&node);
      if (fresh) {
        index->second.reserve(members.size());
        for (const auto& [key, value] : members) index->second.emplace(key, &value);
      }
      auto found = index->second.find(token);
      return found == index->second.end() ? nullptr : found->second;
    }
    if (node.is_array()) {
      const bool is_index = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                            (token.size() == 1 || token[0] != '0') && token.size() < 10;
      if (!is_index) return nullptr;
      const std::size_t i = std::stoul(token);
      return i < node.size() ? &node[i] : nullptr;
    }
    return nullptr;
  }

  static constexpr std::size_t kIndexFrom = 16;

  const Json& root_;
  std::vector<const Json*> holding_;  // sorted: the values that are or hold a reference object
  std::unordered_map<const Json*, const std::string*> references_;  // the reference objects
  std::unordered_set<const Json*> open_;  // the targets being built
  std::vector<const Json*> opened_;       // the same, in the order they were opened
  const std::string* outermost_ = nullptr;  // the outermost reference being built
  std::unordered_map<std::string_view, const Json*> resolved_;  // every spelling resolved so far
  std::unordered_map<const Json*, Extent> extents_;
  std::unordered_map<const Json*, std::unordered_map<std::string_view, const Json*>> member_index_;
  std::size_t copied_ = 0;
};

}  // namespace

Json inline_json_refs(const Json& schema) {
  Inliner inliner(schema);
  return inliner.build(schema, 0);
}

}  // namespace zintra_ridizirad::utils
