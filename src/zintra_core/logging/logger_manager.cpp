/*
 * Provides named loggers on top of spdlog, with a process-wide registry that holds them, their
 * common level and the sinks they share. A record that passes its logger's level goes to three
 * sinks: standard error, the live LogCapture objects and the sinks added by the host. Since the
 * loggers share these sink objects, adding a host sink or starting a capture takes effect for
 * existing loggers as well as later ones.
 */
#include "zintra_core/logging/logger_manager.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <set>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::logging {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// spdlog has more levels than Level: trace is folded into debug, and whatever is not listed
// becomes critical.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warning;
    case spdlog::level::err: return Level::error;
    default: return Level::critical;
  }
}

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "INFO";
}

// ZINTRA_LOG_LEVEL, read once; warning when unset, info when not a level name.
Level initial_level() {
  const char* env = std::getenv("ZINTRA_LOG_LEVEL");
  if (!env || !*env) return Level::warning;
  std::string name;
  // Lower-cased first, so "DEBUG" and "Debug" are both accepted. The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  for (const char* p = env; *p; ++p) name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (name == "debug") return Level::debug;
  if (name == "warning" || name == "warn") return Level::warning;
  if (name == "error") return Level::error;
  if (name == "critical") return Level::critical;
  if (name == "info") return Level::info;
  return Level::warning;
}

// Writes "<time> <LEVEL> <name>: <text>" lines to standard error, the time as Python's
// logging prints asctime ("2024-05-01 12:00:00,123", local time).
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The flag is atomic because this setter does not take the mutex that base_sink holds around
  // sink_it_.
  void set_enabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!enabled_.load(std::memory_order_relaxed)) return;
    const auto time = std::chrono::system_clock::to_time_t(msg.time);
    // The part of the time below one second: 1714564800123 ms % 1000 = 123, printed as ",123". The
    // padding to three digits keeps 7 ms as ",007".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&time, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = stamp;
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    line += ms;
    line += ' ';
    line += level_name(from_spdlog(msg.level));
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    // The line is built in full and written by one call, so that its pieces are not mixed with
    // other output to stderr.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  std::atomic<bool> enabled_{true};
};

// Hands every record to the host's sinks (LoggerManager::add_sink); the list may change while
// other threads log.
class HostSinks final : public spdlog::sinks::sink {
 public:
  void add(std::shared_ptr<spdlog::sinks::sink> sink) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*sinks_);
    next->push_back(std::move(sink));
    sinks_ = std::move(next);
  }
  void remove(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*sinks_);
    // Removes every entry of this sink, so one added twice is gone after a single call; an unknown
    // sink changes nothing.
    std::erase(*next, sink);
    sinks_ = std::move(next);
  }
  void log(const spdlog::details::log_msg& msg) override {
    const auto sinks = current();
    for (const auto& sink : *sinks)
      if (sink->should_log(msg.level)) sink->log(msg);
  }
  void flush() override {
    const auto sinks = current();
    for (const auto& sink : *sinks) sink->flush();
  }
  // The formatting calls do nothing here, so setting a pattern on a logger leaves the format
  // chosen by the host's sinks alone.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  using List = std::vector<std::shared_ptr<spdlog::sinks::sink>>;
  std::shared_ptr<const List> current() {
    std::lock_guard lock(mutex_);
    return sinks_;
  }
  std::mutex mutex_;
  std::shared_ptr<const List> sinks_ = std::make_shared<const List>();
};

}  // namespace

// Shared between a LogCapture and the sink: a record being delivered while the capture is
// destroyed still has a live State to go to.
struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {

// Hands every record to the captures alive at that moment. Attached to every logger, so a
// capture sees loggers created before and after it.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void attach(const std::shared_ptr<LogCapture::State>& state) {
    std::lock_guard lock(captures_mutex_);
    captures_.push_back(state);
  }
  void detach(const LogCapture::State* state) {
    std::lock_guard lock(captures_mutex_);
    std::erase_if(captures_, [&](const auto& s) { return s.get() == state; });
  }

 protected:
  // The list is copied under its own mutex, which is released before a State is locked, so the two
  // locks are not held together. The record owns its strings because the message's views are only
  // valid during the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::vector<std::shared_ptr<LogCapture::State>> targets;
    {
      std::lock_guard lock(captures_mutex_);
      targets = captures_;
    }
    if (targets.empty()) return;
    LogRecord record{std::string(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
                     std::string(msg.payload.data(), msg.payload.size())};
    for (const auto& state : targets) {
      std::lock_guard lock(state->mutex);
      state->records.push_back(record);
    }
  }
  void flush_() override {}

 private:
  std::mutex captures_mutex_;
  std::vector<std::shared_ptr<LogCapture::State>> captures_;
};

// The first mutex guards loggers and level, once_mutex guards logged_once alone, and the sinks do
// their own locking. The std::less<> comparators allow lookups by string_view without building a
// string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<StderrSink> stderr_sink = std::make_shared<StderrSink>();
  std::shared_ptr<CaptureSink> capture_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<HostSinks> host_sinks = std::make_shared<HostSinks>();
  Level level = initial_level();
  // Texts already logged by info_once.
  std::mutex once_mutex;
  std::set<std::string, std::less<>> logged_once;
};

Registry& registry() {
  // Never destroyed: loggers may be used from static destructors and detached threads.
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

Logger::Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

const std::string& Logger::name() const { return impl_->name(); }

void Logger::debug(std::string_view text) const { log(Level::debug, text); }
void Logger::info(std::string_view text) const { log(Level::info, text); }
void Logger::warning(std::string_view text) const { log(Level::warning, text); }
void Logger::error(std::string_view text) const { log(Level::error, text); }

void Logger::exception(std::string_view text) const { log_exception(Level::error, text); }

// Must run inside a catch block to find the exception. With the text "Load failed" and a
// ValueError "bad input", the record is "Load failed", a line break, then "ValueError: bad input".
// The level is checked first, so a disabled record costs no rethrow.
void Logger::log_exception(Level level, std::string_view text) const {
  if (!enabled(level)) return;
  // Python ends the record with the exception's last traceback line: "Class: message", or the
  // bare class name when the message is empty, or "NoneType: None" outside a handler.
  std::string line(text);
  line += '\n';
  if (auto current = std::current_exception()) {
    const auto description = exceptions::describe(current);
    line += description.class_name;
    if (!description.message.empty()) line += ": " + description.message;
  } else {
    line += "NoneType: None";
  }
  log(level, line);
}

void Logger::log(Level level, std::string_view text) const {
  impl_->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

// The level is checked before the text is remembered, so a text held back by the level can still
// be logged later. The lock is released before logging, because a sink that calls info_once itself
// would otherwise block.
void Logger::info_once(std::string_view text) const {
  if (!enabled(Level::info)) return;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.once_mutex);
    if (!reg.logged_once.emplace(text).second) return;
  }
  info(text);
}

bool Logger::enabled(Level level) const { return impl_->should_log(to_spdlog(level)); }

// Returns the existing logger for a known name, so equal names share one spdlog logger. Creation
// and set_level use the same mutex: a new logger either starts with the new level or is reached by
// set_level's loop.
Logger LoggerManager::get_logger(std::string_view name) const {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(name);
  if (it == reg.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(
        std::string(name), spdlog::sinks_init_list{reg.stderr_sink, reg.capture_sink, reg.host_sinks});
    logger->set_level(to_spdlog(reg.level));
    it = reg.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  return Logger(it->second);
}

void LoggerManager::set_level(Level level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.level = level;
  for (auto& [name, logger] : reg.loggers) logger->set_level(to_spdlog(level));
}

Level LoggerManager::level() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.level;
}

void LoggerManager::add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (sink) registry().host_sinks->add(std::move(sink));
}

void LoggerManager::remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().host_sinks->remove(sink);
}

// Switches standard error alone; captures and host sinks go on receiving records.
void LoggerManager::set_stderr_output(bool enabled) { registry().stderr_sink->set_enabled(enabled); }

// The memory of info_once is cleared before attaching, so a capture also sees texts that were
// logged once before it began. The clearing is process-wide, so those texts can appear again on
// the other sinks too. The loggers' level still applies: a record below it does not reach the
// capture.
LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto& reg = registry();
  {
    std::lock_guard lock(reg.once_mutex);
    reg.logged_once.clear();
  }
  reg.capture_sink->attach(state_);
}

LogCapture::~LogCapture() { registry().capture_sink->detach(state_.get()); }

// Returns a copy made under the lock, which stays stable while other threads go on logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> LogCapture::texts(Level level) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records)
    if (r.level == level) out.push_back(r.text);
  return out;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records) out.push_back(r.text);
  return out;
}

// Searches for a part of the text, case-sensitively; an empty needle is found as soon as there is
// one record.
bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records)
    if (r.text.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace zintra_core::logging
