// Inlining of local JSON References.
#include "zintra_ridizirad/utils/json_refs.hpp"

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

class Inliner {
 public:
  explicit Inliner(const Json& root) : root_(root) {}

  // Replaces the references within `node` in place. `node` is a copy being built, never part of
  // the original document, which every reference resolves against.
  void expand(Json& node) {
    if (node.is_object()) {
      auto ref = node.find("$ref");
      if (ref != node.end() && ref->is_string()) {
        std::string text = ref->get<std::string>();
        const Json& target = resolve(root_, text);
        // The same target reached again while it is being expanded, whatever spelling led there.
        for (const auto& open : active_)
          if (open.target == &target) refuse(text, "it refers to itself, directly or through other references.");
        active_.push_back({std::move(text), &target});
        node = target;
        expand(node);
        active_.pop_back();
        return;
      }
    }
    if (!active_.empty() && ++copied_ > kMaxInlinedNodes)
      refuse(active_.front().ref, "the expansion grows past " + std::to_string(kMaxInlinedNodes) + " values.");
    if (node.is_object()) {
      for (auto it = node.begin(); it != node.end(); ++it) expand(it.value());
    } else if (node.is_array()) {
      for (auto& item : node) expand(item);
    }
  }

 private:
  const Json& root_;
  struct Open {
    std::string ref;
    const Json* target;
  };
  std::vector<Open> active_;  // the references being expanded, outermost first
  std::size_t copied_ = 0;
};

}  // namespace

Json inline_json_refs(const Json& schema) {
  Json out = schema;
  Inliner inliner(schema);
  inliner.expand(out);
  return out;
}

}  // namespace zintra_ridizirad::utils
