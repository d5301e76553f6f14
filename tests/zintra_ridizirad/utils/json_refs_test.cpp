// Inlining of local JSON References: pointers, escapes, and the references that are refused.
#include "zintra_ridizirad/utils/json_refs.hpp"

#include <gtest/gtest.h>

#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;

Json ref_to(const std::string& pointer) { return {{"$ref", pointer}}; }

TEST(InlineJsonRefs, ResolvedTable) {
  const Json defs = {{"a/b", {{"type", "string"}}},
                     {"t~x", {{"type", "integer"}}},
                     {"sp ace", {{"type", "boolean"}}},
                     {"list", Json::array({{{"type", "null"}}, {{"type", "number"}}})},
                     {"outer", {{"type", "array"}, {"items", ref_to("#/$defs/t~0x")}}},
                     {"alias", ref_to("#/$defs/a~1b")},
                     {"object", {{"type", "object"}, {"properties", {{"x", {{"type", "integer"}}}}}}},
                     {"object_alias", ref_to("#/$defs/object")},
                     {"alias_of_alias", ref_to("#/$defs/object_alias")}};
  struct Case {
    const char* name;
    Json property;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"\"~1\" is a slash", ref_to("#/$defs/a~1b"), {{"type", "string"}}},
      {"\"~0\" is a tilde", ref_to("#/$defs/t~0x"), {{"type", "integer"}}},
      {"the fragment is percent-decoded", ref_to("#/%24defs/sp%20ace"), {{"type", "boolean"}}},
      {"an array index", ref_to("#/$defs/list/1"), {{"type", "number"}}},
      {"references inside a target are inlined too", ref_to("#/$defs/outer"),
       {{"type", "array"}, {"items", {{"type", "integer"}}}}},
      {"a target that is itself a reference", ref_to("#/$defs/alias"), {{"type", "string"}}},
      {"members beside \"$ref\" are dropped", {{"$ref", "#/$defs/a~1b"}, {"description", "kept?"}}, {{"type", "string"}}},
      {"a \"$ref\" that is not a text is an ordinary member", {{"$ref", {{"type", "string"}}}},
       {{"$ref", {{"type", "string"}}}}},
      {"a pointer through a reference goes on in its target", ref_to("#/$defs/object_alias/properties/x"),
       {{"type", "integer"}}},
      {"a pointer through two references", ref_to("#/$defs/alias_of_alias/properties/x"), {{"type", "integer"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json schema = {{"type", "object"}, {"properties", {{"p", c.property}}}, {"$defs", defs}};
    const Json out = inline_json_refs(schema);
    EXPECT_EQ(out["properties"]["p"], c.expected);
    // The definitions stay, their own references inlined; the input is left as it was.
    EXPECT_EQ(out["$defs"]["outer"]["items"], (Json{{"type", "integer"}}));
    EXPECT_EQ(schema["properties"]["p"], c.property);
  }
}

// A definition named "d<i>" for i in [0, n), each a reference to the next, the last a string.
Json chain_of_references(int n) {
  Json defs = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(defs.get_ref<Json::object_t&>());
  members.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i < n; ++i) members.emplace_back("d" + std::to_string(i), ref_to("#/$defs/d" + std::to_string(i + 1)));
  members.emplace_back("d" + std::to_string(n), Json{{"type", "string"}});
  return defs;
}

// `levels` objects, each the only member "a" of the one around it.
Json nested_objects(int levels) {
  Json inner = Json::object();
  for (int i = 1; i < levels; ++i) {
    Json outer = Json::object();
    outer["a"] = std::move(inner);
    inner = std::move(outer);
  }
  return inner;
}

TEST(InlineJsonRefs, RefusedTable) {
  // Each level refers twice to the next: 2^20 copies of the last one.
  Json doubling = Json::object();
  for (int i = 0; i < 20; ++i)
    doubling["L" + std::to_string(i)] = {{"type", "object"},
                                         {"properties",
                                          {{"a", ref_to("#/$defs/L" + std::to_string(i + 1))},
                                           {"b", ref_to("#/$defs/L" + std::to_string(i + 1))}}}};
  doubling["L20"] = {{"type", "string"}};
  // Each definition an object whose one property refers to the next: the result nests two levels
  // per definition.
  Json deep_through_references = Json::object();
  for (int i = 0; i < 600; ++i)
    deep_through_references["N" + std::to_string(i)] = {
        {"type", "object"}, {"properties", {{"x", ref_to("#/$defs/N" + std::to_string(i + 1))}}}};
  deep_through_references["N600"] = {{"type", "string"}};
  struct Case {
    const char* name;
    Json property;
    Json defs;
    const char* pointer;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a self reference", ref_to("#/$defs/A"), {{"A", ref_to("#/$defs/A")}}, "#/$defs/A", "refers to itself"},
      {"a cycle through another definition, spelt differently", ref_to("#/$defs/A"),
       {{"A", {{"type", "array"}, {"items", ref_to("#/$defs/B")}}}, {"B", {{"not", ref_to("#/%24defs/A")}}}},
       "#/%24defs/A", "refers to itself"},
      {"the whole document", ref_to("#"), Json::object(), "#", "refers to itself"},
      {"a remote reference is never fetched", ref_to("https://example.com/schema.json#/$defs/A"), Json::object(),
       "https://example.com/schema.json#/$defs/A", "nothing is fetched"},
      {"another document on disk", ref_to("other.json"), Json::object(), "other.json", "nothing is fetched"},
      {"a pointer that leads nowhere", ref_to("#/$defs/missing"), Json::object(), "#/$defs/missing", "leads nowhere"},
      {"exponential growth", ref_to("#/$defs/L0"), doubling, "#/$defs/L0", "grows past 10000"},
      // Each link of a chain is charged, so a long one ends at the bound, at once and without
      // exhausting the stack.
      // The property's chain fits; the definitions' own, 4,000 + 3,999 + ..., pass the bound.
      {"a chain of 4,000 references", ref_to("#/$defs/d0"), chain_of_references(4000), "#/$defs/d2",
       "grows past 10000"},
      {"a chain of 50,000 references", ref_to("#/$defs/d0"), chain_of_references(50000), "#/$defs/d0",
       "grows past 10000"},
      {"a pointer that loops through a reference", ref_to("#/$defs/A/x"), {{"A", ref_to("#/$defs/A/x")}}, "#/$defs/A/x",
       "grows past 10000"},
      {"a result nested past the bound through references", ref_to("#/$defs/N0"), deep_through_references,
       "#/$defs/N0", "nests deeper than 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json schema = {{"type", "object"}, {"properties", {{"p", c.property}}}, {"$defs", c.defs}};
    try {
      inline_json_refs(schema);
      ADD_FAILURE() << "not refused";
    } catch (const exceptions::RidiziradValueError& e) {
      const std::string text = e.message();
      EXPECT_NE(text.find("'" + std::string(c.pointer) + "'"), std::string::npos) << text;
      EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
  }
}

TEST(InlineJsonRefs, DepthOfTheSchemaTable) {
  struct Case {
    const char* name;
    int levels;  // of the schema, its own object included
    bool refused;
  };
  const std::vector<Case> cases = {
      {"at the bound", 1000, false},
      {"just past the bound", 1001, true},
      {"nested 100,000 deep", 100000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some reference first, so the walk goes through; the deep member added after it is moved,
    // never copied.
    Json properties = {{"p", ref_to("#/$defs/S")}};
    properties["a"] = nested_objects(c.levels - 2);
    Json schema = {{"type", "object"}, {"$defs", {{"S", {{"type", "string"}}}}}};
    schema["properties"] = std::move(properties);
    if (!c.refused) {
      EXPECT_EQ(inline_json_refs(schema)["properties"]["p"], (Json{{"type", "string"}}));
      continue;
    }
    try {
      inline_json_refs(schema);
      ADD_FAILURE() << "not refused";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_NE(e.message().find("nests deeper than 1000 levels"), std::string::npos) << e.message();
    }
  }
}

TEST(InlineJsonRefs, ManyDistinctReferencesInOneLargeSection) {
  // 3,000 properties, each referring to its own definition among 3,000: every pointer resolved
  // once, through the section's index.
  Json defs = Json::object();
  Json properties = Json::object();
  for (int i = 0; i < 3000; ++i) {
    defs["D" + std::to_string(i)] = {{"const", i}};
    properties["p" + std::to_string(i)] = ref_to("#/$defs/D" + std::to_string(i));
  }
  Json schema = {{"type", "object"}};
  schema["properties"] = properties;
  schema["$defs"] = defs;
  const Json out = inline_json_refs(schema);
  EXPECT_EQ(out["properties"]["p0"], (Json{{"const", 0}}));
  EXPECT_EQ(out["properties"]["p2999"], (Json{{"const", 2999}}));
  EXPECT_EQ(out["$defs"], defs);
}

}  // namespace
}  // namespace zintra_ridizirad::utils
