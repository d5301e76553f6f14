// The YAML loader against Debian's python3-yaml (tests/data/yaml/generate.py -> goldens.json),
// and its bounds on documents built to explode.
#include "zintra_ridizirad/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_data.hpp"

namespace zintra_ridizirad::yaml {
namespace {

using zintra_core::Json;

const Json& goldens() {
  // Parsed once, on the first call, and shared afterwards. If the file cannot be opened the
  // initializer throws, the static stays uninitialized and the next call tries again.
  static const Json data = [] {
    const std::string path = zintra_test_support::test_data_path("yaml/goldens.json");
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Json::parse(in);
  }();
  return data;
}

// The Python class name of a caught error.
std::string class_of(const std::exception_ptr& error) {
  // Rethrowing is the way to look inside an exception_ptr. Library errors carry their own class
  // name, while other standard exceptions are reported under the general name "Exception", which
  // the goldens can be compared with.
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::exceptions::Exception& e) {
    return e.class_name();
  } catch (const std::exception&) {
    return "Exception";
  }
}

// Compares the class first, then the details the golden records. An error with a position is
// checked by problem, line and column, other library errors by their message. The handler for
// MarkedYAMLError has to come first, or the general one would take its errors and the position
// would go unchecked.
void expect_error(const std::exception_ptr& error, const Json& expected, const std::string& where) {
  EXPECT_EQ(class_of(error), expected["error"].get<std::string>()) << where;
  try {
    std::rethrow_exception(error);
  } catch (const MarkedYAMLError& e) {
    if (expected.contains("problem")) {
      EXPECT_EQ(e.problem().value_or(""), expected["problem"].get<std::string>()) << where;
      // A failed ASSERT leaves only this helper, so the mark is not dereferenced when absent and
      // the caller goes on with the next document.
      ASSERT_TRUE(e.problem_mark().has_value()) << where;
      EXPECT_EQ(e.problem_mark()->line, expected["line"].get<std::size_t>()) << where;
      EXPECT_EQ(e.problem_mark()->column, expected["column"].get<std::size_t>()) << where;
    }
  } catch (const zintra_core::exceptions::Exception& e) {
    if (expected.contains("message")) {
      EXPECT_EQ(e.message(), expected["message"].get<std::string>()) << where;
    }
  }
}

TEST(YamlGoldens, LoadsEveryDocumentAsPyYAMLDoes) {
  for (const Json& c : goldens()["documents"]) {
    const std::string text = c["yaml"].get<std::string>();
    const std::string where = "document: " + text.substr(0, 120);
    Value value;
    try {
      value = safe_load(text);
    } catch (...) {
      // An exception is a failure only if the golden has no "error" entry. Either way the rest is
      // skipped, since no value was loaded to inspect.
      if (!c.contains("error")) {
        ADD_FAILURE() << where << ": raised " << class_of(std::current_exception());
        continue;
      }
      expect_error(std::current_exception(), c, where);
      continue;
    }
    if (c.contains("error")) {
      ADD_FAILURE() << where << ": loaded, expected " << c["error"];
      continue;
    }
    EXPECT_EQ(value.type_name(), c["type"].get<std::string>()) << where;
    for (const char* form : {"str", "repr"}) {
      // Loading can succeed where printing fails, so each form has its own error entry,
      // "str_error" or "repr_error", looked up separately.
      const std::string error_key = std::string(form) + "_error";
      try {
        const std::string text_form = std::string(form) == "str" ? value.str() : value.repr();
        if (c.contains(error_key)) {
          ADD_FAILURE() << where << ": " << form << " gave " << text_form.substr(0, 80);
        } else {
          EXPECT_EQ(text_form, c[form].get<std::string>()) << where << " (" << form << ")";
        }
      } catch (...) {
        if (!c.contains(error_key)) {
          ADD_FAILURE() << where << ": " << form << " raised " << class_of(std::current_exception());
          continue;
        }
        expect_error(std::current_exception(), c[error_key], where);
      }
    }
  }
}

TEST(YamlValues, AccessorsReadTheLoadedValues) {
  const Value doc = safe_load(
      "name: pdf-tools\ncount: 0x10\nbig: 123456789012345678901\nratio: 1.5\non: yes\nwhen: 2001-12-14\n"
      "tags: [a, b]\nblob: !!binary aGk=\n");
  ASSERT_TRUE(doc.is_dict());
  EXPECT_EQ(doc.size(), 8u);
  EXPECT_EQ(doc.get("name")->as_text(), "pdf-tools");
  EXPECT_EQ(doc.get("count")->as_int64(), 16);
  // The number is beyond the int64 range, which gives nullopt. Asking a text for an integer, as
  // below with "name", is a type error instead.
  EXPECT_EQ(doc.get("big")->as_int64(), std::nullopt);
  EXPECT_EQ(doc.get("ratio")->as_float(), 1.5);
  EXPECT_FALSE(doc.get("on").has_value()) << "the key `on` is the boolean True, not a text";
  // Entries keep document order: index 4 is the fifth line, `on: yes`, whose key was resolved to a
  // boolean.
  EXPECT_EQ(doc.items()[4].first.kind(), Kind::boolean);
  EXPECT_EQ(doc.get("when")->as_datetime().day, 14);
  EXPECT_EQ((*doc.get("tags"))[1].as_text(), "b");
  EXPECT_EQ(doc.get("blob")->as_text(), "hi");
  EXPECT_THROW(doc.get("name")->as_int64(), zintra_core::exceptions::TypeError);
  EXPECT_THROW((*doc.get("tags"))[2], zintra_core::exceptions::IndexError);

  EXPECT_TRUE(safe_load(std::string_view{}).is_null());
  EXPECT_EQ(safe_load("{a: [1, 2.5, null, true]}").to_json(), Json::parse(R"({"a": [1, 2.5, null, true]})"));
  // A date and a mapping key that is not a text have no JSON counterpart, so conversion throws
  // rather than turning them into strings.
  EXPECT_THROW(safe_load("2001-12-14").to_json(), zintra_core::exceptions::TypeError);
  EXPECT_THROW(safe_load("{1: a}").to_json(), zintra_core::exceptions::TypeError);
}

// Each level refers to the one below it ten times: the last name stands for 10^depth leaves
// while the text stays a few hundred bytes.
std::string alias_bomb(int depth, const std::string& last_key = "bomb") {
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= depth; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + below;
    text += "]\n";
  }
  return text + last_key + ": *l" + std::to_string(depth) + "\n";
}

TEST(YamlBounds, AliasesAreSharedAndPrintingStopsAtTheBound) {
  // 10^30 leaves: loading keeps one value per anchor, printing stops at the byte bound.
  const Value doc = safe_load(alias_bomb(30));
  const Value bomb = *doc.get("bomb");
  EXPECT_EQ(bomb.size(), 10u);
  EXPECT_THROW(bomb.str(), LimitError);
  // The value is only 31 lists deep, far below 512, so it is the 4096 byte bound that stops this
  // call.
  EXPECT_THROW(bomb.repr(RenderLimits{.max_depth = 512, .max_bytes = 4096}), LimitError);
  EXPECT_THROW(bomb.to_json(), LimitError);
  // Within the bound the same value prints in full.
  const Value small = *safe_load(alias_bomb(2)).get("bomb");
  // The innermost list has ten 5-byte items, nine 2-byte separators and two brackets, 70 bytes.
  // The level above takes 10 x 70 + 20 = 720, and the top one 10 x 720 + 20 = 7220.
  EXPECT_EQ(small.str().size(), 7220u);  // 10 x (10 x "['lol', ... 'lol']" of 70 bytes + 20) + 20
}

TEST(YamlBounds, DepthAndMergesAreBounded) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_THROW(safe_load(deep), LimitError);
  EXPECT_NO_THROW(safe_load(deep, LoadLimits{.max_depth = 1000}));
  // Loading and printing have separate depth bounds: raising the first lets 600 levels load, but
  // str() still uses its own default and refuses them.
  EXPECT_THROW(safe_load(deep, LoadLimits{.max_depth = 1000}).str(), LimitError);

  // Aliases nest deeper than the text: a chain of 600 anchors is 600 levels.
  std::string chain = "a0: &a0 [x]\n";
  for (int i = 1; i < 600; ++i)
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  // Loads under the default depth bound, because no line of the text nests deeply by itself. The
  // depth shows only when printing follows the aliases; a3 passes through a2, a1 and a0, hence
  // four pairs of brackets.
  const Value chained = safe_load(chain);
  EXPECT_THROW(chained.get("a599")->str(), LimitError);
  EXPECT_EQ(chained.get("a3")->str(), "[[[['x']]]]");

  // Merge keys that double at every level copy 2^40 entries in PyYAML.
  std::string merges = "m0: &m0 {a: 1, b: 2}\n";
  for (int i = 1; i <= 40; ++i)
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [*m" + std::to_string(i - 1) + ", *m" +
              std::to_string(i - 1) + "]}\n";
  // Each mapping merges the one below it twice, so the entries to copy double per level even
  // though the only keys are `a` and `b`. The limit has to act during loading, before anything is
  // printed.
  EXPECT_THROW(safe_load(merges), LimitError);
}

TEST(YamlErrors, MessagesFollowPyYAMLsLayout) {
  try {
    safe_load("a: 1\nb: *nowhere\n");
    // Reached only if nothing was thrown; without it, a document that loads would pass the test
    // silently.
    FAIL() << "loaded";
  } catch (const ComposerError& e) {
    // Lines and columns in the message count from one: the `*` is the fourth character of the
    // second line. The reader's position further down counts from zero, so the fifth character is
    // at position 4.
    EXPECT_EQ(e.message(), "found undefined alias 'nowhere'\n  in \"<unicode string>\", line 2, column 4");
    EXPECT_TRUE(e.is_instance("YAMLError"));
  }
  try {
    safe_load("a: 1\x07");
    FAIL() << "loaded";
  } catch (const ReaderError& e) {
    EXPECT_EQ(e.message(),
              "unacceptable character #x0007: special characters are not allowed\n"
              "  in \"<unicode string>\", position 4");
  }
  try {
    safe_load("key: 'open");
    FAIL() << "loaded";
  } catch (const ScannerError& e) {
    EXPECT_EQ(e.context().value_or(""), "while scanning a quoted scalar");
    EXPECT_EQ(e.problem().value_or(""), "found unexpected end of stream");
  }
  // The byte 0xFF never occurs in UTF-8, so the reader rejects the input before any scanning.
  EXPECT_THROW(safe_load("a: \xff"), ReaderError);
}

}  // namespace
}  // namespace zintra_ridizirad::yaml
