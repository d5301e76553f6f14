#include "zintra_ridizirad/utils/json_schema_check.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::utils {
namespace detail {
std::span<const std::string_view> meta_schema_texts();
}  // namespace detail

namespace {

using zintra_core::Json;
namespace pyfmt = zintra_core::pyfmt;

// The meta-schema is compiled once into a graph of nodes: each node is one subschema of the
// meta-schema documents, with its keywords in document order (the order in which jsonschema
// reports errors) and its references resolved. Only the keywords that the meta-schema documents
// use are implemented; compiling data with any other validating keyword fails loudly, so a
// change of the documents cannot silently weaken the check.
enum class Keyword {
  ref,  // $ref and $dynamicRef: both resolve to a node at compile time
  all_of,
  any_of,
  type,
  properties,
  additional_properties,
  property_names,
  items,
  min_items,
  unique_items,
  enum_,
  minimum,
  exclusive_minimum,
  pattern,
};

struct Node;

struct Step {
  Keyword keyword;
  const Json* value = nullptr;            // the keyword's value in the meta-schema
  std::vector<const Node*> subschemas;    // ref target, allOf/anyOf members, the one subschema
  std::vector<std::string> names;         // properties: the names; additionalProperties: known names
  std::unique_ptr<Regex> regex;           // pattern
  std::size_t prefix_items = 0;           // items: the length of the sibling prefixItems
};

struct Node {
  std::optional<bool> boolean;  // a true/false schema
  std::vector<Step> steps;
};

// The validating keywords of Draft 2020-12 that the meta-schema documents do not use, so the
// checker does not implement them. ("format" validates nothing here: check_schema runs without a
// format checker.)
bool validates_elsewhere(std::string_view keyword) {
  static constexpr std::string_view keywords[] = {
      "additionalItems", "const",         "contains",    "dependentRequired", "dependentSchemas",
      "exclusiveMaximum", "if",           "maxItems",    "maxLength",         "maxProperties",
      "maximum",         "minLength",     "minProperties", "multipleOf",      "not",
      "oneOf",           "patternProperties", "prefixItems", "required",      "unevaluatedItems",
      "unevaluatedProperties"};
  for (auto k : keywords) {
    if (k == keyword) return true;
  }
  return false;
}

class MetaSchema {
 public:
  MetaSchema() {
    for (std::string_view text : detail::meta_schema_texts()) {
      auto document = std::make_unique<Json>(zintra_core::parse_json(text));
      std::string id = document->at("$id").get<std::string>();
      documents_.emplace(std::move(id), std::move(document));
    }
    root_ = compile(document("https://json-schema.org/draft/2020-12/schema"),
                    "https://json-schema.org/draft/2020-12/schema");
  }

  const Node& root() const { return *root_; }

 private:
  const Json& document(const std::string& url) const {
    auto it = documents_.find(url);
    if (it == documents_.end()) throw std::logic_error("meta-schema document not found: " + url);
    return *it->second;
  }

  // The base URL of `ref` resolved against `base`, and its fragment.
  static std::pair<std::string, std::string> join(const std::string& base, std::string_view ref) {
    auto hash = ref.find('#');
    std::string_view path = ref.substr(0, hash);
    std::string fragment(hash == std::string_view::npos ? "" : ref.substr(hash + 1));
    if (path.empty()) return {base, fragment};
    if (path.find("://") != std::string_view::npos) return {std::string(path), fragment};
    return {base.substr(0, base.rfind('/') + 1) + std::string(path), fragment};
  }

  static const Json* find_anchor(const Json& value, std::string_view anchor) {
    if (value.is_object()) {
      for (const char* key : {"$anchor", "$dynamicAnchor"}) {
        auto it = value.find(key);
        if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == anchor) {
          return &value;
        }
      }
    }
    if (value.is_structured()) {
      for (const auto& child : value) {
        if (const Json* found = find_anchor(child, anchor)) return found;
      }
    }
    return nullptr;
  }

  // The subschema that `fragment` names in `document`: an anchor or a JSON pointer.
  static const Json& resolve_fragment(const Json& document, const std::string& fragment) {
    if (fragment.empty()) return document;
    if (fragment.front() != '/') {
      if (const Json* found = find_anchor(document, fragment)) return *found;
      throw std::logic_error("meta-schema anchor not found: " + fragment);
    }
    return document.at(Json::json_pointer(fragment));
  }

  const Node* compile_ref(const std::string& base, std::string_view ref, bool dynamic) {
    if (dynamic) {
      // A dynamic reference looks first in the outermost scope, which for the meta-schema is
      // always its root document; jsonschema takes the target found there when it carries the
      // same dynamic anchor.
      const std::string root_url = "https://json-schema.org/draft/2020-12/schema";
      auto [url, fragment] = join(root_url, ref);
      const Json& target = resolve_fragment(document(url), fragment);
      auto anchor = target.find("$dynamicAnchor");
      if (anchor != target.end() && *anchor == fragment) return compile(target, url);
    }
    auto [url, fragment] = join(base, ref);
    return compile(resolve_fragment(document(url), fragment), url);
  }

  const Node* compile(const Json& schema, const std::string& base) {
    auto known = nodes_.find(&schema);
    if (known != nodes_.end()) return known->second.get();
    auto& node = nodes_[&schema];
    node = std::make_unique<Node>();
    if (schema.is_boolean()) {
      node->boolean = schema.get<bool>();
      return node.get();
    }
    if (!schema.is_object()) throw std::logic_error("meta-schema subschema is not an object");
    // Compile into a local list: recursion may add nodes but never touches this node's steps.
    std::vector<Step> steps;
    for (const auto& [keyword, value] : schema.items()) {
      Step step;
      step.value = &value;
      if (keyword == "$ref" || keyword == "$dynamicRef") {
        step.keyword = Keyword::ref;
        step.subschemas.push_back(compile_ref(base, value.get<std::string>(), keyword == "$dynamicRef"));
      } else if (keyword == "allOf" || keyword == "anyOf") {
        step.keyword = keyword == "allOf" ? Keyword::all_of : Keyword::any_of;
        for (const auto& member : value) step.subschemas.push_back(compile(member, base));
      } else if (keyword == "type") {
        step.keyword = Keyword::type;
        if (value.is_string()) {
          step.names.push_back(value.get<std::string>());
        } else {
          for (const auto& name : value) step.names.push_back(name.get<std::string>());
        }
      } else if (keyword == "properties") {
        step.keyword = Keyword::properties;
        for (const auto& [name, subschema] : value.items()) {
          step.names.push_back(name);
          step.subschemas.push_back(compile(subschema, base));
        }
      } else if (keyword == "additionalProperties") {
        if (schema.contains("patternProperties")) {
          throw std::logic_error("meta-schema keyword not implemented: patternProperties");
        }
        step.keyword = Keyword::additional_properties;
        if (auto properties = schema.find("properties"); properties != schema.end()) {
          for (const auto& [name, unused] : properties->items()) step.names.push_back(name);
        }
        step.subschemas.push_back(compile(value, base));
      } else if (keyword == "propertyNames" || keyword == "items") {
        step.keyword = keyword == "items" ? Keyword::items : Keyword::property_names;
        if (value == false) throw std::logic_error("meta-schema keyword not implemented: " + keyword + ": false");
        if (auto prefix = schema.find("prefixItems"); prefix != schema.end()) {
          step.prefix_items = prefix->size();
        }
        step.subschemas.push_back(compile(value, base));
      } else if (keyword == "minItems") {
        step.keyword = Keyword::min_items;
      } else if (keyword == "uniqueItems") {
        step.keyword = Keyword::unique_items;
      } else if (keyword == "enum") {
        step.keyword = Keyword::enum_;
      } else if (keyword == "minimum") {
        step.keyword = Keyword::minimum;
      } else if (keyword == "exclusiveMinimum") {
        step.keyword = Keyword::exclusive_minimum;
      } else if (keyword == "pattern") {
        step.keyword = Keyword::pattern;
        step.regex = std::make_unique<Regex>(value.get<std::string>());
      } else if (validates_elsewhere(keyword)) {
        throw std::logic_error("meta-schema keyword not implemented: " + keyword);
      } else {
        continue;  // an annotation, or a word that jsonschema does not read
      }
      steps.push_back(std::move(step));
    }
    node->steps = std::move(steps);
    return node.get();
  }

  std::map<std::string, std::unique_ptr<Json>> documents_;
  std::unordered_map<const Json*, std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
};

// jsonschema's type checker of Draft 2020-12: a bool is never a number, and a float with no
// fractional part is an integer.
bool is_type(const Json& instance, std::string_view type) {
  if (type == "object") return instance.is_object();
  if (type == "array") return instance.is_array();
  if (type == "string") return instance.is_string();
  if (type == "boolean") return instance.is_boolean();
  if (type == "null") return instance.is_null();
  if (type == "number") return instance.is_number();
  if (type == "integer") {
    if (instance.is_number_integer()) return true;
    if (!instance.is_number_float()) return false;
    double value = instance.get<double>();
    return std::isfinite(value) && std::floor(value) == value;
  }
  return false;
}

// Python's comparison of two numbers (ints exactly, an int against a float by value).
int compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
      bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
      if (a_negative != b_negative) return a_negative ? -1 : 1;
      if (a_negative) return 0;  // unreachable: a negative value is never unsigned
      auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  long double x = a.get<long double>(), y = b.get<long double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

// jsonschema's `equal`: JSON equality in which a bool never equals a number and 1 equals 1.0.
bool equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !equal(value, *other)) return false;
    }
    return true;
  }
  return a.type() == b.type() && a == b;
}

class Checker {
 public:
  // The first error of `instance` against `node`, in jsonschema's order.
  static std::optional<std::string> first_error(const Json& instance, const Node& node, int depth) {
    if (node.boolean) {
      if (*node.boolean) return std::nullopt;
      return "False schema does not allow " + pyfmt::repr(instance);
    }
    for (const Step& step : node.steps) {
      if (auto error = apply(step, instance, depth)) return error;
    }
    return std::nullopt;
  }

 private:
  // The nesting of the checked schema that the checker follows. Python gives up far earlier
  // (RecursionError near 70 levels); the bound keeps a hostile schema from exhausting the stack.
  static constexpr int max_depth = 256;

  static std::optional<std::string> child_error(const Json& child, const Node& node, int depth) {
    if (depth >= max_depth) {
      throw zintra_core::exceptions::RuntimeError("maximum recursion depth exceeded while checking a JSON schema");
    }
    return first_error(child, node, depth + 1);
  }

  static std::optional<std::string> apply(const Step& step, const Json& instance, int depth) {
    switch (step.keyword) {
      case Keyword::ref:
        return first_error(instance, *step.subschemas.front(), depth);
      case Keyword::all_of:
        for (const Node* member : step.subschemas) {
          if (auto error = first_error(instance, *member, depth)) return error;
        }
        return std::nullopt;
      case Keyword::any_of:
        for (const Node* member : step.subschemas) {
          if (!first_error(instance, *member, depth)) return std::nullopt;
        }
        return pyfmt::repr(instance) + " is not valid under any of the given schemas";
      case Keyword::type: {
        std::string names;
        for (const auto& name : step.names) {
          if (is_type(instance, name)) return std::nullopt;
          names += (names.empty() ? "" : ", ") + pyfmt::repr(name);
        }
        return pyfmt::repr(instance) + " is not of type " + names;
      }
      case Keyword::properties:
        if (!instance.is_object()) return std::nullopt;
        for (std::size_t i = 0; i < step.names.size(); ++i) {
          auto it = instance.find(step.names[i]);
          if (it == instance.end()) continue;
          if (auto error = child_error(*it, *step.subschemas[i], depth)) return error;
        }
        return std::nullopt;
      case Keyword::additional_properties:
        // jsonschema walks the extra names as a Python set, whose order changes with the hash
        // seed; the instance's own order is the stable choice.
        if (!instance.is_object()) return std::nullopt;
        for (const auto& [name, value] : instance.items()) {
          bool known = false;
          for (const auto& property : step.names) known = known || property == name;
          if (known) continue;
          if (auto error = child_error(value, *step.subschemas.front(), depth)) return error;
        }
        return std::nullopt;
      case Keyword::property_names:
        if (!instance.is_object()) return std::nullopt;
        for (const auto& [name, unused] : instance.items()) {
          if (auto error = child_error(Json(name), *step.subschemas.front(), depth)) return error;
        }
        return std::nullopt;
      case Keyword::items:
        if (!instance.is_array()) return std::nullopt;
        for (std::size_t i = step.prefix_items; i < instance.size(); ++i) {
          if (auto error = child_error(instance[i], *step.subschemas.front(), depth)) return error;
        }
        return std::nullopt;
      case Keyword::min_items:
        if (instance.is_array() && compare_numbers(Json(instance.size()), *step.value) < 0) {
          return pyfmt::repr(instance) + " is too short";
        }
        return std::nullopt;
      case Keyword::unique_items:
        if (!pyfmt::truthy(*step.value) || !instance.is_array()) return std::nullopt;
        for (std::size_t i = 0; i < instance.size(); ++i) {
          for (std::size_t j = 0; j < i; ++j) {
            if (equal(instance[i], instance[j])) return pyfmt::repr(instance) + " has non-unique elements";
          }
        }
        return std::nullopt;
      case Keyword::enum_:
        // jsonschema compares nested values with Python's == here (True == 1 inside a list); the
        // meta-schema's one enum lists strings, for which the two comparisons agree.
        for (const auto& member : *step.value) {
          if (equal(instance, member)) return std::nullopt;
        }
        return pyfmt::repr(instance) + " is not one of " + pyfmt::repr(*step.value);
      case Keyword::minimum:
        if (instance.is_number() && compare_numbers(instance, *step.value) < 0) {
          return pyfmt::repr(instance) + " is less than the minimum of " + pyfmt::repr(*step.value);
        }
        return std::nullopt;
      case Keyword::exclusive_minimum:
        if (instance.is_number() && compare_numbers(instance, *step.value) <= 0) {
          return pyfmt::repr(instance) + " is less than or equal to the minimum of " + pyfmt::repr(*step.value);
        }
        return std::nullopt;
      case Keyword::pattern: {
        if (!instance.is_string()) return std::nullopt;
        if (step.regex->search(instance.get_ref<const std::string&>())) return std::nullopt;
        return pyfmt::repr(instance) + " does not match " + pyfmt::repr(step.regex->pattern());
      }
    }
    return std::nullopt;
  }
};

const MetaSchema& draft202012() {
  static const MetaSchema meta_schema;
  return meta_schema;
}

}  // namespace

std::optional<std::string> draft202012_schema_error(const Json& schema) {
  return Checker::first_error(schema, draft202012().root(), 0);
}

void check_draft202012_schema(const Json& schema) {
  if (auto error = draft202012_schema_error(schema)) throw SchemaError(std::move(*error));
}

}  // namespace zintra_ridizirad::utils
