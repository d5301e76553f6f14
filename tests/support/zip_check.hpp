#pragma once
// Reads a ZIP archive with Python's zipfile, a reader independent of ours: every entry's name,
// compression method, UTF-8 flag and content, after zipfile's own CRC check of each entry.
// nullopt when python3 cannot be run; a test failure (and an empty list) when Python refuses the
// archive.
#include <optional>
#include <string>
#include <vector>

namespace zintra_test_support {

struct ZipEntryRead {
  std::string name;
  int compress_type = 0;
  bool utf8_name = false;
  std::string data;
};

std::optional<std::vector<ZipEntryRead>> read_zip_with_python(const std::string& archive);

}  // namespace zintra_test_support
