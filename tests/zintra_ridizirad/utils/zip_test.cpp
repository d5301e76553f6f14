// The ZIP writer, checked by Python's zipfile (a reader we did not write): entries, DEFLATE,
// CRC-32, UTF-8 names, and the same bytes for the same entries.
#include <gtest/gtest.h>

#include "support/zip_check.hpp"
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

}  // namespace
}  // namespace zintra_ridizirad::utils
