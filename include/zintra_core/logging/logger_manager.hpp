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
namespace sinks {
class sink;
}
}  // namespace spdlog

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
  // Logs `text` at info level the first time this process logs that text this way (notices that
  // would otherwise repeat on every construction). A LogCapture starts the record afresh.
  void info_once(std::string_view text) const;
  bool enabled(Level level) const;

 private:
  std::shared_ptr<spdlog::logger> impl_;
};

class LoggerManager {
 public:
  LoggerManager() = default;
  // The logger of that name, created on first use; the same logger for the same name.
  Logger get_logger(std::string_view name) const;
  // Sets the level of every logger, existing and future. A library is quiet by default: warning,
  // unless ZINTRA_LOG_LEVEL = debug|info|warning|error|critical says otherwise at start.
  static void set_level(Level level);
  static Level level();

  // Routes every record that passes the level into a sink of the host's own spdlog (the library
  // links the system's spdlog, so the host's sinks are the same type), beside or instead of the
  // standard error output. Records keep the library's logger names.
  static void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
  static void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
  // Whether records also go to standard error (on by default).
  static void set_stderr_output(bool enabled);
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
