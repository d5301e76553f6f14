// Linked into every test executable: the tests assert the library's INFO lines, so they run with
// the level at info unless ZINTRA_LOG_LEVEL asks for another (the library's default is warning).
#include <cstdlib>

#include "zintra_core/logging/logger_manager.hpp"

namespace {

const bool test_log_level_set = [] {
  const char* env = std::getenv("ZINTRA_LOG_LEVEL");
  if (!env || !*env) zintra_core::LoggerManager::set_level(zintra_core::logging::Level::info);
  return true;
}();

}  // namespace
