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
                     {"alias", ref_to("#/$defs/a~1b")}};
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

TEST(InlineJsonRefs, RefusedTable) {
  // Each level refers twice to the next: 2^20 copies of the last one.
  Json doubling = Json::object();
  for (int i = 0; i < 20; ++i)
    doubling["L" + std::to_string(i)] = {{"type", "object"},
                                         {"properties",
                                          {{"a", ref_to("#/$defs/L" + std::to_string(i + 1))},
                                           {"b", ref_to("#/$defs/L" + std::to_string(i + 1))}}}};
  doubling["L20"] = {{"type", "string"}};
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

}  // namespace
}  // namespace zintra_ridizirad::utils
