#include "zintra_core/types/kwargs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/json_depth.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::TypeError;

std::string type_error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const TypeError& e) {
    return e.str();
  }
  return "<no error>";
}

TEST(Kwargs, ValuesKeepOrderAndDefaults) {
  Kwargs kw{{"temperature", 0.2}, {"max_tokens", 100}};
  EXPECT_EQ(kw.keys(), (std::vector<std::string>{"temperature", "max_tokens"}));
  EXPECT_EQ(kw.get<double>("temperature", 1.0), 0.2);
  EXPECT_EQ(kw.get<int>("top_k", 5), 5);
  EXPECT_TRUE(kw.contains("max_tokens"));
  EXPECT_EQ(kw.size(), 2u);
  EXPECT_EQ(kw.find("max_tokens"), Json(100));
  EXPECT_EQ(kw.find("nope"), std::nullopt);
  EXPECT_EQ(kw.pop("temperature"), Json(0.2));
  EXPECT_EQ(kw.pop("temperature"), std::nullopt);
  EXPECT_EQ(kw.keys(), (std::vector<std::string>{"max_tokens"}));
  Kwargs single{{"name", "x"}};  // one keyword, not a copy of a two-element Kwargs
  EXPECT_EQ(single.keys(), (std::vector<std::string>{"name"}));
  kw.update("max_tokens", 5);
  EXPECT_EQ(kw.values(), (Json{{"max_tokens", 5}}));
}

TEST(Kwargs, PythonTypeErrors) {
  EXPECT_EQ(type_error_of([] { Kwargs kw{{"x", 1}, {"x", 2}}; }),
            "f() got multiple values for keyword argument 'x'");
  Kwargs kw{{"x", 1}};
  kw.set_function_name("invoke");
  EXPECT_EQ(type_error_of([&] { kw.set("x", 3); }), "invoke() got multiple values for keyword argument 'x'");
  kw.set("stream", true);
  EXPECT_EQ(type_error_of([&] { kw.expect_only("invoke", {"x"}); }),
            "invoke() got an unexpected keyword argument 'stream'");
  EXPECT_EQ(type_error_of([&] { kw.expect_only("invoke", {"x", "stream"}); }), "<no error>");
  EXPECT_EQ(type_error_of([] { Kwargs::from_json(Json::array()); }),
            "f() argument after ** must be a mapping, not list");
}

TEST(Kwargs, HandlesAndMerge) {
  auto client = std::make_shared<int>(7);
  Kwargs a = Kwargs::from_json(Json{{"a", 1}, {"b", 2}});
  a.set_handle("client", client);
  EXPECT_EQ(*a.handle<std::shared_ptr<int>>("client"), client);
  EXPECT_EQ(a.handle<std::string>("client"), nullptr);  // another type
  EXPECT_EQ(a.handle<std::shared_ptr<int>>("nope"), nullptr);
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"a", "b", "client"}));
  EXPECT_EQ(type_error_of([&] { a.set("client", 1); }), "f() got multiple values for keyword argument 'client'");
  EXPECT_EQ(type_error_of([&] { a.set_handle("a", 1); }), "f() got multiple values for keyword argument 'a'");

  Kwargs b{{"b", 20}, {"c", 30}};
  auto m = a.merged(b);
  EXPECT_EQ(m.values(), (Json{{"a", 1}, {"b", 20}, {"c", 30}}));
  EXPECT_NE(m.handle<std::shared_ptr<int>>("client"), nullptr);
  EXPECT_EQ(m.size(), 4u);
  // A later JSON value replaces an earlier handle of the same name.
  Kwargs c{{"client", nullptr}};
  auto n = a.merged(c);
  EXPECT_EQ(n.handle<std::shared_ptr<int>>("client"), nullptr);
  EXPECT_EQ(n.find("client"), Json(nullptr));
  EXPECT_EQ(n.size(), 3u);
  EXPECT_FALSE(Kwargs().contains("x"));
  EXPECT_TRUE(Kwargs().empty());
}

TEST(Kwargs, KeysKeepTheOrderGivenAcrossValuesAndHandles) {
  Kwargs kw;
  kw.set("first", 1);
  kw.set_handle("client", 0);
  kw.set("last", 2);
  EXPECT_EQ(kw.keys(), (std::vector<std::string>{"first", "client", "last"}));
  // A replaced keyword keeps its place, whichever kind replaces it.
  kw.update("client", 3);
  kw.set_handle("client_again", 0);
  kw.set_handle("client_again", 1);
  EXPECT_EQ(kw.keys(), (std::vector<std::string>{"first", "client", "last", "client_again"}));

  Kwargs later;
  later.set_handle("last", 9);
  later.set("new", 4);
  later.set_handle("hook", 5);
  auto merged = kw.merged(later);  // {**kw, **later}
  EXPECT_EQ(merged.keys(), (std::vector<std::string>{"first", "client", "last", "client_again", "new", "hook"}));
  EXPECT_NE(merged.handle<int>("last"), nullptr);

  EXPECT_TRUE(merged.pop("client"));
  merged.mutable_values()["added"] = 6;
  merged.mutable_values().erase("first");
  EXPECT_EQ(merged.keys(), (std::vector<std::string>{"last", "client_again", "new", "hook", "added"}));
  EXPECT_EQ(Kwargs::from_json(Json{{"b", 1}, {"a", 2}}).keys(), (std::vector<std::string>{"b", "a"}));
}

// A set without values (made empty, read from an empty mapping, holding only a handle, emptied,
// moved from) reads as an empty mapping through every accessor, and takes values, merges and
// copies as any other.
TEST(Kwargs, ASetWithoutValuesIsAnEmptyMapping) {
  struct Case {
    const char* name;
    std::function<Kwargs()> make;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"made empty", [] { return Kwargs(); }, {}},
      {"from an empty mapping", [] { return Kwargs::from_json(Json::object()); }, {}},
      {"a handle alone",
       [] {
         Kwargs kw;
         kw.set_handle("client", 1);
         return kw;
       },
       {"client"}},
      {"its one value popped",
       [] {
         Kwargs kw{{"x", 1}};
         kw.pop("x");
         return kw;
       },
       {}},
      {"moved from",
       [] {
         Kwargs kw{{"x", 1}};
         Kwargs taken = std::move(kw);
         return kw;  // NOLINT: a moved-from set is still a set
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Kwargs kw = c.make();
    EXPECT_TRUE(kw.values().is_object());
    EXPECT_EQ(kw.values().dump(), "{}");
    EXPECT_EQ(kw.keys(), c.keys);
    EXPECT_EQ(kw.find("x"), std::nullopt);
    EXPECT_EQ(kw.get<int>("x", 5), 5);
    EXPECT_FALSE(kw.contains("x"));
    Kwargs copy = kw;
    EXPECT_EQ(copy.pop("x"), std::nullopt);
    EXPECT_EQ(copy.values(), Json::object());
    // Merged either way, with values and with a handle.
    Kwargs other{{"a", 1}};
    other.set_handle("hook", 2);
    const Kwargs merged = kw.merged(other);
    EXPECT_EQ(merged.values(), (Json{{"a", 1}}));
    EXPECT_NE(merged.handle<int>("hook"), nullptr);
    EXPECT_EQ(other.merged(kw).values(), (Json{{"a", 1}}));
    // Written through either door.
    Kwargs written = kw;
    written.mutable_values()["b"] = 2;
    written.set("c", 3);
    EXPECT_EQ(written.values(), (Json{{"b", 2}, {"c", 3}}));
    EXPECT_EQ(kw.values(), Json::object());  // the copy's writes are its own
  }
}

// A value nested `depth` deep, built without a recursive copy.
Json nested(std::size_t depth) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::object();
    outer["k"] = std::move(value);
    value = std::move(outer);
  }
  return value;
}

// A keyword value nested past MAX_JSON_DEPTH (100,000 deep: only a value built in process) is
// refused as it is given with RecursionError, before a later keyword grows the mapping (which
// copies the values it holds), a merge or a comparison could recurse through it.
TEST(Kwargs, ValuesNestedPastTheBoundAreRefusedAsGiven) {
  struct Row {
    const char* what;
    std::function<void()> give;
  };
  const std::vector<Row> rows = {
      {"set", [] {
         Kwargs k;
         k.set("deep", nested(100000));
       }},
      {"set, then another keyword", [] {
         Kwargs k;
         k.set("deep", nested(100000));
         k.set("next", 1);
       }},
      {"update", [] {
         Kwargs k{{"a", 1}};
         k.update("deep", nested(100000));
         k.update("b", 2);
       }},
      {"update replacing a handle", [] {
         Kwargs k;
         k.set_handle("deep", std::make_shared<int>(1));
         k.update("deep", nested(100000));
       }},
      {"from_json", [] {
         // Built with the deep member last: growing the object copies the members it holds.
         Json object = Json::object();
         object["b"] = 2;
         object["deep"] = nested(100000);
         Kwargs::from_json(object);
       }},
      {"just past the bound", [] {
         Kwargs k;
         k.set("deep", nested(zintra_core::MAX_JSON_DEPTH + 1));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.give();
      ADD_FAILURE() << "nothing raised";
    } catch (const zintra_core::RecursionError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("maximum recursion depth exceeded while taking the keyword argument 'deep' of f()", 0), 0u)
          << e.what();
    }
  }
  Kwargs k;
  k.set("deep", nested(zintra_core::MAX_JSON_DEPTH));
  k.set("next", 1);
  Kwargs merged = k;
  EXPECT_EQ(merged.find("deep"), k.find("deep"));
}

}  // namespace
