#include "support/zip_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zintra_core/json.hpp"

namespace zintra_test_support {

namespace {

// testzip() reads every entry and checks its CRC-32; the contents come back as hex.
constexpr const char* kReader = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad CRC in " + bad)
    print(json.dumps([[i.filename, i.compress_type, bool(i.flag_bits & 0x800), z.read(i).hex()] for i in z.infolist()]))
)";

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

std::optional<std::vector<ZipEntryRead>> read_zip_with_python(const std::string& archive) {
  if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") != 0) return std::nullopt;
  const auto dir = std::filesystem::temp_directory_path();
  const auto stem = "zintra_zip_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&archive));
  const auto zip_path = dir / (stem + ".zip");
  const auto script_path = dir / (stem + ".py");
  std::ofstream(zip_path, std::ios::binary) << archive;
  std::ofstream(script_path) << kReader;
  std::string output;
  const std::string command = "python3 '" + script_path.string() + "' '" + zip_path.string() + "' 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    ::pclose(pipe);
  }
  std::filesystem::remove(zip_path);
  std::filesystem::remove(script_path);
  std::vector<ZipEntryRead> entries;
  zintra_core::Json listed;
  try {
    listed = zintra_core::Json::parse(output);
  } catch (const std::exception&) {
    ADD_FAILURE() << "Python's zipfile refused the archive: " << output;
    return entries;
  }
  for (const auto& item : listed)
    entries.push_back({item[0].get<std::string>(), item[1].get<int>(), item[2].get<bool>(), unhex(item[3].get<std::string>())});
  return entries;
}

}  // namespace zintra_test_support
