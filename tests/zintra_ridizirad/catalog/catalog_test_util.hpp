#pragma once
// Helpers the catalog tests share: files in a private temporary folder, and a catalog whose
// components are plain texts.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_ridizirad/catalog/catalog.hpp"

namespace zintra_ridizirad::catalog::testing {

class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("zintra_catalog_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path write(const std::string& name, std::string_view content) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr std::array<std::string_view, 2> TEXT_CATALOG_COLUMNS = {"name", "value"};

// One text per record: the "value" cell as Python prints it. Counts every component it builds.
class TextCatalog : public BaseCatalog<TextCatalog, std::string> {
 public:
  static inline int built = 0;
  static inline const ObjectRegistry* last_objects = nullptr;

  static std::pair<std::string, std::string> init_component(const Record& data, const ObjectRegistry* objects) {
    validate_columns(data, TEXT_CATALOG_COLUMNS);
    ++built;
    last_objects = objects;
    return {record_rules::name_of(extract_string_data(data, "name")), str(extract_string_data(data, "value"))};
  }
};

}  // namespace zintra_ridizirad::catalog::testing
