/*
 * Checks the loggers a LoggerManager hands out: sharing by name, level filtering, extra sinks,
 * once-only messages, exception records and the stderr line. Most tests hold a LogCapture, which
 * collects records while it is alive, and compare its contents with what was logged. The level and
 * the added sinks are static state shared by all loggers, so the fixture restores the level after
 * each test and a test that adds a sink removes it again.
 */
#include "zintra_core/logging/logger_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core::logging {
namespace {

// Restores the process-wide level after each test.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = LoggerManager::level(); }
  void TearDown() override { LoggerManager::set_level(saved_); }
  LoggerManager manager_;

 private:
  Level saved_ = Level::info;
};

TEST_F(Logging, OneLoggerPerName) {
  auto a = manager_.get_logger("zintra.test.same");
  auto b = manager_.get_logger("zintra.test.same");
  EXPECT_EQ(a.name(), "zintra.test.same");
  LogCapture capture;
  a.info("one");
  b.info("two");
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(Logging, HostSinksReceiveRecordsThatPassTheLevel) {
  std::ostringstream out;
  // The sink keeps a reference to the stream, so `out` is declared first and outlives the sink's
  // use.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Logger name, level and text, without a timestamp, so the output can be compared exactly.
  sink->set_pattern("%n %l %v");
  auto logger = manager_.get_logger("zintra.test.host");
  LoggerManager::set_level(Level::warning);
  LoggerManager::add_sink(sink);
  logger.info("hidden by the level");
  logger.warning("routed");
  LoggerManager::set_level(Level::debug);
  manager_.get_logger("zintra.test.host.later").debug("a logger made after the sink");
  // The sink is registered for the whole process, so it must go before `out` is destroyed and
  // before other tests log.
  LoggerManager::remove_sink(sink);
  logger.warning("after removal");
  EXPECT_EQ(out.str(), "zintra.test.host warning routed\nzintra.test.host.later debug a logger made after the sink\n");
}

TEST_F(Logging, InfoOnceLogsATextOncePerProcessAndACaptureStartsAfresh) {
  auto logger = manager_.get_logger("zintra.test.once");
  LoggerManager::set_level(Level::info);
  {
    LogCapture capture;
    logger.info_once("notice");
    logger.info_once("notice");
    // A different logger with the same text is still suppressed: the text alone decides, not the
    // name. Four calls leave two records.
    manager_.get_logger("zintra.test.once.other").info_once("notice");
    logger.info_once("another notice");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"notice", "another notice"}));
  }
  LogCapture capture;
  logger.info_once("notice");
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"notice"}));
}

TEST_F(Logging, ConcurrentCreationGivesOneLogger) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this] { manager_.get_logger("zintra.test.concurrent").info("hi"); });
  // Every thread has to finish before the records are read, otherwise the count of 8 could fall
  // short.
  for (auto& t : threads) t.join();
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 8u);
  for (const auto& r : records) EXPECT_EQ(r.logger, "zintra.test.concurrent");
}

TEST_F(Logging, DefaultLevelIsInfoAndSetLevelReachesEveryLogger) {
  // The test environment does not set ZINTRA_LOG_LEVEL.
  EXPECT_EQ(LoggerManager::level(), Level::info);
  auto before = manager_.get_logger("zintra.test.level.before");
  LogCapture capture;
  before.debug("hidden");
  EXPECT_FALSE(before.enabled(Level::debug));
  EXPECT_TRUE(before.enabled(Level::info));
  // Reaches `before`, which already exists, as well as `after`, which is created next.
  LoggerManager::set_level(Level::debug);
  auto after = manager_.get_logger("zintra.test.level.after");
  before.debug("shown before");
  after.debug("shown after");
  LoggerManager::set_level(Level::error);
  before.warning("dropped");
  before.error("kept");
  const auto records = capture.records();
  // Of five messages three pass: both debug lines at level debug and "kept" at level error. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "shown before");
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_EQ(records[1].logger, "zintra.test.level.after");
  EXPECT_EQ(records[2].level, Level::error);
}

TEST_F(Logging, CaptureSeesLoggersCreatedBeforeAndAfterAndStopsWhenGone) {
  auto early = manager_.get_logger("zintra.test.capture.early");
  early.info("before capture");
  {
    LogCapture capture;
    // Two captures alive together each receive the records, and clearing the first leaves the
    // second alone.
    LogCapture second;
    early.warning("during");
    manager_.get_logger("zintra.test.capture.late").error("late");
    // The level argument selects that exact level, not a minimum: the error record "late" is left
    // out.
    EXPECT_EQ(capture.texts(Level::warning), (std::vector<std::string>{"during"}));
    EXPECT_EQ(capture.texts(Level::error), (std::vector<std::string>{"late"}));
    EXPECT_TRUE(capture.contains("lat"));
    EXPECT_FALSE(capture.contains("before capture"));
    EXPECT_EQ(second.records().size(), 2u);
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  LogCapture fresh;
  EXPECT_TRUE(fresh.records().empty());
}

TEST_F(Logging, ExceptionAddsClassAndMessage) {
  auto logger = manager_.get_logger("zintra.test.exception");
  LogCapture capture;
  try {
    throw ValueError("bad value");
  } catch (...) {
    // Takes no exception argument; it picks up the one being handled, so the call belongs inside
    // the handler.
    logger.exception("Failed to parse");
  }
  try {
    throw RuntimeError();
  } catch (...) {
    logger.exception("Empty message");
  }
  logger.exception("Outside a handler");
  const auto texts = capture.texts(Level::error);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Failed to parse\nValueError: bad value");
  // An empty message leaves just the class name, with no colon after it.
  EXPECT_EQ(texts[1], "Empty message\nRuntimeError");
  // With no exception in flight the call still logs, using a fixed second line.
  EXPECT_EQ(texts[2], "Outside a handler\nNoneType: None");

  // At another level the record is the same; below the logger's level nothing is logged.
  capture.clear();
  try {
    throw ValueError("handled");
  } catch (...) {
    logger.log_exception(Level::warning, "Going on without it");
    // Dropped because this test leaves the level at its default of info, so one record remains.
    logger.log_exception(Level::debug, "Not shown");
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::warning);
  EXPECT_EQ(records[0].text, "Going on without it\nValueError: handled");
}

TEST_F(Logging, StderrLineFormat) {
  auto logger = manager_.get_logger("zintra.test.format");
  ::testing::internal::CaptureStderr();
  logger.warning("disk almost full");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // "2024-05-01 12:00:00,123 WARNING name: text\n", digits where the pattern has '9'.
  const std::string pattern = "9999-99-99 99:99:99,999 WARNING zintra.test.format: disk almost full\n";
  // Equal lengths make it valid to index `pattern` with positions of `out` in the loop.
  ASSERT_EQ(out.size(), pattern.size()) << out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A '9' accepts any digit, so the message text must not contain a literal 9. The cast to
    // unsigned char is needed because isdigit is undefined for negative values.
    if (pattern[i] == '9')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[i]))) << out;
    else
      EXPECT_EQ(out[i], pattern[i]) << out;
  }
}

}  // namespace
}  // namespace zintra_core::logging
