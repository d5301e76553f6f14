// SKILL.md front matter and skill names. The file table's outcomes come from the same rules run
// with Debian's python3-yaml (tests/data/yaml/generate.py -> goldens.json).
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/frontmatter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::lm_invoker::operations::skill_operations {
namespace {

using exceptions::SkillOperationError;
using zintra_core::Json;

// Handed to the functions under test as the name to report: it comes back as the error's
// invoker_class_name and as the bracketed prefix of its message.
constexpr std::string_view CLASS_NAME = "AnthropicSkillOperations";
// One text for every format failure, whatever went wrong underneath; the cause and the debug info
// tell the failures apart.
const std::string FORMAT_MESSAGE = "[AnthropicSkillOperations] " + std::string(INVALID_SKILL_FORMAT_MSG);

// The file is parsed on the first call and shared afterwards. A file that cannot be opened throws
// with its path; the static then stays uninitialised, and the next call tries again.
const Json& goldens() {
  static const Json data = [] {
    const std::string path = zintra_test_support::test_data_path("yaml/goldens.json");
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Json::parse(in);
  }();
  return data;
}

// A row stores its file as plain text or as hex, two digits per byte, which lets JSON carry bytes
// that are not valid UTF-8. For example "2d0a" becomes a hyphen and a line feed. The loop bound
// skips an unpaired last digit.
std::string bytes_of(const Json& c) {
  if (c.contains("text")) return c["text"].get<std::string>();
  const std::string hex = c["hex"].get<std::string>();
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// An exception_ptr has to be rethrown before its type can be read. No exception gives "", which
// matches the default used for rows without a cause; an exception from outside the library counts
// as "Exception".
std::string class_of(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::exceptions::Exception& e) {
    return e.class_name();
  } catch (...) {
    return "Exception";
  }
}

TEST(SkillFrontmatter, FilesGiveTheirNameOrThePythonError) {
  for (const Json& c : goldens()["frontmatter"]) {
    const std::string data = bytes_of(c);
    const std::string where = "file: " + data.substr(0, 100);
    // Empty when the row expects a name. Otherwise it is "format", "name" or the class name of an
    // exception, and these three kinds are told apart in the handlers below.
    const std::string expected = c.contains("name") ? "" : c["error"].get<std::string>();
    try {
      const std::string name = extract_skill_name(data, CLASS_NAME);
      // A row that expects an error has no name, so the default such as "<error format>" takes its
      // place. The comparison then fails and shows which error was due.
      EXPECT_EQ(name, c.value("name", "<error " + expected + ">")) << where;
    } catch (const SkillOperationError& e) {
      EXPECT_EQ(e.invoker_class_name(), CLASS_NAME) << where;
      EXPECT_EQ(e.code(), "ZINTRA-INF-SKILL-OPERATION") << where;
      if (expected == "format") {
        EXPECT_EQ(e.message(), FORMAT_MESSAGE) << where;
        EXPECT_EQ(class_of(e.cause()), c.value("cause", "")) << where;
        // Some format failures have no underlying exception, so the error type is looked up just
        // for those that do.
        if (e.cause()) {
          EXPECT_EQ(e.debug_info()["error_type"], c["cause"]) << where;
        }
      } else if (expected == "name") {
        EXPECT_EQ(e.message(), "[AnthropicSkillOperations] " + c["message"].get<std::string>()) << where;
        // A name that breaks the rule is refused by the check itself, so no other exception stands
        // behind it.
        EXPECT_FALSE(e.cause()) << where;
      } else {
        // Also reached when the row expects a name but a skill error was thrown, since expected is
        // then empty.
        ADD_FAILURE() << where << ": " << e.message() << ", expected " << expected;
      }
    } catch (const zintra_core::exceptions::Exception& e) {
      EXPECT_EQ(e.class_name(), expected) << where;
      EXPECT_EQ(e.message(), c.value("message", "")) << where;
    }
  }
}

TEST(SkillFrontmatter, ExtractsTheBlockBetweenTheDelimiterLines) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> content;
  };
  // The block opens with "---" and a line feed, and closes at the next line feed followed by
  // "---". The closing line merely has to begin that way, so "----" ends a block too. A carriage
  // return or a byte order mark at the start spoils the opening. An empty block and no block are
  // different results: "" against nullopt.
  const Case cases[] = {
      {"---\nname: x\n---\nbody", "name: x"},
      {"---\n\n---\n", ""},
      {"---\n---\n", std::nullopt},  // the opening line feed never starts the closing line
      {"---\n---\nname: x\n---\n", "---\nname: x"},
      {"---\nname: x\n----\n", "name: x"},
      {"---\nname: x\n---", "name: x"},
      {"---\nname: x\n", std::nullopt},
      {"---", std::nullopt},
      {"---\r\nname: x\r\n---\r\n", std::nullopt},
      {"\xef\xbb\xbf---\nname: x\n---\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_frontmatter(c.text), c.content) << c.text;
}

TEST(SkillFrontmatter, ParseReturnsTheMappingWithItsYamlTypes) {
  const yaml::Value fm = parse_frontmatter("---\nname: pdf-tools\nversion: 010\nbeta: on\n---\n", CLASS_NAME);
  EXPECT_EQ(fm.get("name")->as_text(), "pdf-tools");
  // A leading zero makes the number octal: 010 is 1 * 8 + 0 = 8.
  EXPECT_EQ(fm.get("version")->as_int64(), 8);
  EXPECT_TRUE(fm.get("beta")->as_bool());

  // The steps chain through what a namespace class hands on.
  EXPECT_EQ(skill_name_from_frontmatter(load_frontmatter("name: via-steps", CLASS_NAME), CLASS_NAME), "via-steps");
  // nullopt is what extract_frontmatter gives when there is no block; the loading step turns it
  // into the skill error.
  EXPECT_THROW(load_frontmatter(std::nullopt, CLASS_NAME), SkillOperationError);
  try {
    // 0xc3 opens a two-byte sequence, but 0x28 cannot continue one. The position counts from the
    // start of the file: 4 bytes of "---" and line feed plus 6 of "name: " make 10.
    decode_skill_file("---\nname: \xc3\x28\n---\n", CLASS_NAME);
    FAIL() << "decoded";
  } catch (const SkillOperationError& e) {
    EXPECT_EQ(e.message(), FORMAT_MESSAGE);
    EXPECT_EQ(e.debug_info()["original_message"],
              "'utf-8' codec can't decode byte 0xc3 in position 10: invalid continuation byte");
  }
}

// Each level refers to the one below it ten times: a front matter of a few hundred bytes whose
// name prints to 10^depth items.
std::string alias_bomb_file(int depth) {
  std::string text = "---\nl0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= depth; ++level) {
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // The first item goes without a comma. Level 1 becomes a list of ten references to l0, and
    // level 2 a list of ten references to l1.
    for (int i = 0; i < 10; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]\n";
  }
  return text + "name: *l" + std::to_string(depth) + "\n---\nbody\n";
}

TEST(SkillFrontmatter, AnAliasBombNameIsAnInvalidFormatNotAnExplosion) {
  // 10^40 items if printed whole; bounded printing stops after 64 KiB.
  try {
    extract_skill_name(alias_bomb_file(40), CLASS_NAME);
    FAIL() << "accepted";
  } catch (const SkillOperationError& e) {
    EXPECT_EQ(e.message(), FORMAT_MESSAGE);
    EXPECT_EQ(class_of(e.cause()), "LimitError");
  }
  // A name that aliases only a little still prints whole and fails the name rule as usual.
  try {
    extract_skill_name(alias_bomb_file(1), CLASS_NAME);
    FAIL() << "accepted";
  } catch (const SkillOperationError& e) {
    // Just the beginning is compared, since the long printed list is cut further on. It stands in
    // double quotes because the list itself contains single ones.
    EXPECT_TRUE(e.message().starts_with("[AnthropicSkillOperations] Invalid skill name \"[['lol', 'lol'"))
        << e.message();
  }
}

TEST(SkillFrontmatter, TheQuotedNameInTheErrorIsCut) {
  struct Case {
    std::string name;      // as written in the YAML (double-quoted)
    std::string expected;  // the quoted name in the message
  };
  const std::string long_name(300, 'A');
  // The limit of 256 bytes includes the quotes. A cut name keeps a quote and 127 bytes, three
  // dots, then 124 bytes and a quote: 128 + 3 + 125 = 256. In the last row the tail is 122 letters
  // plus the two bytes of the accented one, again 124.
  const Case cases[] = {
      {std::string(65, 'a'), "'" + std::string(65, 'a') + "'"},
      {std::string(254, 'B'), "'" + std::string(254, 'B') + "'"},  // 256 bytes quoted: whole
      {long_name, "'" + std::string(127, 'A') + "..." + std::string(124, 'A') + "'"},
      // Cuts fall on character boundaries: the two-byte e-acute at the end is kept whole.
      {std::string(300, 'e') + "\\u00e9", "'" + std::string(127, 'e') + "..." + std::string(122, 'e') + "\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    const std::string file = "---\nname: \"" + c.name + "\"\n---\n";
    try {
      extract_skill_name(file, CLASS_NAME);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const SkillOperationError& e) {
      EXPECT_EQ(e.message(), "[AnthropicSkillOperations] Invalid skill name " + c.expected +
                                 ". Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or "
                                 "trailing hyphen, and retry.");
      // 256 bytes for the quoted name and at most 160 for the fixed text around it, so the length
      // of the message does not grow with the file.
      EXPECT_LE(e.message().size(), 256u + 160u);
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::operations::skill_operations
