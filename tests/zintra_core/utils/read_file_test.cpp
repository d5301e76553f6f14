// Reading whole files with a bound: what is read, and what is refused without reading on.
#include "zintra_core/utils/read_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::utils {
namespace {

TEST(ReadFileUpTo, Table) {
  // The process id keeps test runs that overlap on one machine from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("read_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ten(10, 'x');
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // file is read.
  std::ofstream(dir / "ten", std::ios::binary) << ten;
  std::ofstream(dir / "empty", std::ios::binary);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::size_t bound;
    std::optional<std::string> expected;  // nullopt: more than the bound
  };
  // The bound is inclusive: ten bytes pass with a bound of 10 and give nullopt with 9. The endless
  // device never reports an end, so its row finishes only if reading stops once the bound is
  // passed.
  const std::vector<Case> cases = {
      {"a file within the bound", dir / "ten", 100, ten},
      {"a file exactly at the bound", dir / "ten", 10, ten},
      {"a file one byte past the bound", dir / "ten", 9, std::nullopt},
      {"an empty file", dir / "empty", 0, std::string()},
      {"an endless device", "/dev/zero", 1 << 20, std::nullopt},
      {"a device with nothing in it", "/dev/null", 10, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file_up_to(c.path, c.bound), c.expected);
  }
  try {
    read_file_up_to(dir / "absent", 10);
    ADD_FAILURE() << "read a missing file";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir / "absent").string() + "'");
  }
  try {
    read_file_up_to(dir, 10);
    // ADD_FAILURE records the failure without leaving the test, so the directory is still removed
    // below.
    ADD_FAILURE() << "read a directory";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + dir.string() + "'");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zintra_core::utils
