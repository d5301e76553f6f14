#pragma once
// Logging: one named logger per module, over spdlog. Loggers are cheap handles; the manager
// creates each name once. A LogCapture collects records in tests so exact texts can be asserted.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace zintra_core::logging {

enum class Level { debug, info, warning, error, critical };

class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> impl);
  const std::string& name() const;

  void debug(std::string_view text) const;
  void info(std::string_view text) const;
  void warning(std::string_view text) const;
  void error(std::string_view text) const;
  // Logs `text` at error level with the exception being handled (class name, message and, where
  // captured, stack trace), as Python's logger.exception does. Call from within a catch block.
  void exception(std::string_view text) const;
  // The same record at any level (a warning that carries the error it handled).
  void log_exception(Level level, std::string_view text) const;
  void log(Level level, std::string_view text) const;
  bool enabled(Level level) const;

 private:
  std::shared_ptr<spdlog::logger> impl_;
};

class LoggerManager {
 public:
  LoggerManager() = default;
  // The logger of that name, created on first use; the same logger for the same name.
  Logger get_logger(std::string_view name) const;
  // Sets the level of every logger, existing and future (default: info; ZINTRA_LOG_LEVEL =
  // debug|info|warning|error|critical sets it at start).
  static void set_level(Level level);
  static Level level();
};

// One captured log record.
struct LogRecord {
  std::string logger;
  Level level;
  std::string text;
};

// Collects every record that passes its logger's level while the capture lives (process-wide,
// every logger, existing and future; for tests). Records still go to standard error too.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Texts logged at `level`; every text with no argument.
  std::vector<std::string> texts(Level level) const;
  std::vector<std::string> texts() const;
  bool contains(std::string_view needle) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zintra_core::logging

namespace zintra_core {
using logging::Logger;
using logging::LoggerManager;
}  // namespace zintra_core
