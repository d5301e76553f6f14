// The ZIP writer, checked by Python's zipfile (a reader we did not write): entries, DEFLATE,
// CRC-32, UTF-8 names, and the same bytes for the same entries.
#include <gtest/gtest.h>

#include "support/zip_check.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/zip.hpp"

namespace zintra_ridizirad::utils {
namespace {

TEST(ZipArchive, PythonsZipfileReadsEveryEntryBack) {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  const std::vector<ZipEntry> entries = {
      {"pdf-tools/SKILL.md", "---\nname: pdf-tools\n---\n# PDF tools\n"},
      {"größen/ünïcode.txt", "Grüße"},
      {"data/empty", ""},
      {"data/binary.bin", binary},
  };
  const std::string archive = make_zip_archive(entries);
  const auto read = zintra_test_support::read_zip_with_python(archive);
  if (!read) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(read->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ((*read)[i].name, entries[i].name);
    EXPECT_EQ((*read)[i].data, entries[i].data);
    EXPECT_EQ((*read)[i].compress_type, 8);  // DEFLATE
    EXPECT_TRUE((*read)[i].utf8_name);
  }
  // Compressed: the repetitive entry takes far less room than its bytes.
  EXPECT_LT(archive.size(), binary.size());
  // Reproducible: nothing in the archive depends on the time it was made.
  EXPECT_EQ(make_zip_archive(entries), archive);
}

// Names an extracting reader could take outside its folder, or for another entry, are refused
// before anything is written; names that merely look odd are kept.
TEST(ZipArchive, RefusesUnsafeEntryNames) {
  struct Case {
    std::vector<std::string> names;
    const char* refusal;  // nullptr: written
  };
  const Case cases[] = {
      {{"../x"}, "'..' segment"},
      {{"a/../../x"}, "'..' segment"},
      {{"a/.."}, "'..' segment"},
      {{"/etc/passwd"}, "absolute path"},
      {{"a\\b"}, "backslash"},
      {{"..\\x"}, "backslash"},
      {{"C:x"}, "drive letter"},
      {{"c:/x"}, "drive letter"},
      {{std::string("a\0b", 3)}, "NUL byte"},
      {{""}, "empty"},
      {{"a/b", "a/b"}, "given twice"},
      {{"a..b/..c/d.."}, nullptr},
      {{"dir/", "dir/x", "1:x"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<ZipEntry> entries;
    for (const auto& name : c.names) entries.push_back({name, "x"});
    SCOPED_TRACE(c.names.front());
    if (!c.refusal) {
      EXPECT_NO_THROW(make_zip_archive(entries));
      continue;
    }
    try {
      make_zip_archive(entries);
      ADD_FAILURE() << "written";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

// Only names that are valid UTF-8 carry the UTF-8 flag; other bytes are written as they are,
// unflagged, so no reader is told to decode them as UTF-8.
TEST(ZipArchive, FlagsOnlyValidUtf8NamesAsUtf8) {
  const std::vector<ZipEntry> entries = {
      {"plain.txt", "a"},
      {"gr\xC3\xBC\xC3\x9F.txt", "b"},       // valid
      {"bad\xFF.txt", "c"},                   // not UTF-8 at all
      {"over\xC0\xAF.txt", "d"},              // overlong "/"
      {"sur\xED\xA0\x80.txt", "e"},           // a surrogate
      {"cut\xE2\x82.txt", "f"},               // a cut sequence
  };
  const auto read = zintra_test_support::read_zip_with_python(make_zip_archive(entries));
  if (!read) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(read->size(), entries.size());
  const bool flagged[] = {true, true, false, false, false, false};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*read)[i].utf8_name, flagged[i]);
    EXPECT_EQ((*read)[i].data, entries[i].data);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::utils
