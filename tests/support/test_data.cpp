/*
 * Builds data file paths; an unset or empty ZINTRA_TEST_DATA falls back to the compiled-in folder.
 */
#include "support/test_data.hpp"

#include <cstdlib>

namespace zintra_test_support {

std::string test_data_path(std::string_view relative) {
  const char* dir = std::getenv("ZINTRA_TEST_DATA");
  std::string path = dir && *dir ? dir : ZINTRA_TEST_DATA_DIR;
  path += '/';
  path += relative;
  return path;
}

}  // namespace zintra_test_support
