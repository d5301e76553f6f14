/*
 * Runs KeyboardInputStreamer against real descriptors, mostly the slave side of a pseudo-terminal,
 * with no person at a keyboard. The override must be in place before a streamer reads, and it
 * stays alive around the whole syncify call. Inside the loop a streamer is initialized with a
 * state and a queue, stream_input runs as a separate task, and input is typed or broken on the
 * master side. The tests judge the outcome by the queue, by how the task ended and by the state's
 * terminated flag.
 */
#include "zintra_ridizirad/realtime_session/input_streamer/keyboard_input_streamer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>

#include "realtime_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/testing/keyboard_input_override.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace zintra_ridizirad::exceptions;

using input_streamer::KeyboardInputOverrideForTests;
using input_streamer::KeyboardInputStreamer;
using test_kit::start_task;
using test_kit::yield_rounds;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

// A pseudo-terminal whose slave side the keyboard streamer reads through the test seam.
class Pty {
 public:
  // The null arguments keep the terminal's default line mode: a reader gets input once a line is
  // complete, and a \x04 on an empty line reads as end of input. The tests rely on both.
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  }
  ~Pty() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
  }
  int slave() const { return slave_; }
  // Bytes written to the master arrive as keyboard input on the slave. The `!` is there because a
  // cast to void alone does not silence GCC's unused-result warning for write.
  void type(const std::string& text) const { (void)!::write(master_, text.data(), text.size()); }
  // Hangs up the slave side. Resetting to -1 makes a second call harmless, so the destructor can
  // call this after a test already has.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Whether the slave side has input waiting (a line nobody read).
  bool slave_has_input() const {
    // In line mode POLLIN means a complete line is waiting. The 200 ms bound turns an empty
    // terminal into false instead of a hang.
    pollfd p{slave_, POLLIN, 0};
    return ::poll(&p, 1, 200) == 1 && (p.revents & POLLIN);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Empties the queue without waiting and renders each event as type:payload, so a typed hello reads
// "input:hello" and order can be compared as plain strings.
std::vector<std::string> drain(RealtimeEventQueue& queue) {
  std::vector<std::string> out;
  while (auto event = queue.get_nowait())
    out.push_back(to_string(event->type) + ":" + event->payload());
  return out;
}

// Linux lists one entry per thread of the process in this directory.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Streams the lines `typed` and reports what was queued and how the stream ended.
struct StreamResult {
  std::vector<std::string> queued;
  bool cancelled = false;
  bool terminated = false;
};

// `typed` must contain the quit command, or the join runs into the deadline. The coroutine
// captures locals by reference, which holds because syncify returns only after it has finished.
// The seam is declared after the pty, so it is undone before the slave descriptor closes.
StreamResult stream_lines(const std::string& quit_cmd, const std::string& typed) {
  Pty pty;
  KeyboardInputOverrideForTests seam(pty.slave());
  StreamResult result;
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<RealtimeState>();
    auto queue = std::make_shared<RealtimeEventQueue>();
    auto streamer = std::make_shared<KeyboardInputStreamer>(quit_cmd);
    co_await streamer->initialize(state, queue);
    auto task = start_task(ex, streamer->stream_input());
    pty.type(typed);
    // Every row ends with the quit command, so the stream ends by itself.
    auto held85_0 = task->join();
    co_await test_kit::run_with_deadline(std::move(held85_0));
    result.cancelled = task->cancelled();
    result.terminated = state->get_terminated();
    result.queued = drain(*queue);
  }());
  return result;
}

TEST(KeyboardInputStreamerTest, LinesBecomeEventsUntilTheQuitCommand) {
  struct Case {
    const char* name;
    std::string quit_cmd;
    std::string typed;
    std::vector<std::string> queued;
  };
  // The quit command is compared without regard to case or surrounding blanks, yet an ordinary
  // line keeps its blanks in the payload. A custom command replaces the default: with "/Exit", the
  // line "/quit" is queued as input and "/exit" ends the stream. The quit line itself is queued as
  // a termination, not as input. In the last row the invalid byte \xff becomes U+FFFD, encoded as
  // ef bf bd, and the carriage return leaves neither text nor an extra event.
  const Case cases[] = {
      {"one word", "/quit", "hello\n/quit\n", {"input:hello", "activity:termination"}},
      {"blanks kept", "/quit", "  hi  \n/quit\n", {"input:  hi  ", "activity:termination"}},
      {"blank lines dropped", "/quit", "\n   \n/quit\n", {"activity:termination"}},
      {"capitals", "/quit", "/QUIT\n", {"activity:termination"}},
      {"mixed case", "/quit", "/QuIt\n", {"activity:termination"}},
      {"surrounding blanks", "/quit", " /quit \n", {"activity:termination"}},
      {"custom command with capitals", "/Exit", "/quit\n/exit\n", {"input:/quit", "activity:termination"}},
      {"carriage return and bad bytes", "/quit", "caf\xff\r\n/quit\n", {"input:caf\xef\xbf\xbd", "activity:termination"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = stream_lines(c.quit_cmd, c.typed);
    EXPECT_EQ(result.queued, c.queued);
    // Quitting ends stream_input by cancellation rather than by a normal return, and sets the
    // shared flag too.
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.terminated);
  }
}

TEST(KeyboardInputStreamerTest, TerminationWhileAReadWaitsCancelsThePendingRead) {
  Pty pty;
  KeyboardInputOverrideForTests seam(pty.slave());
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<RealtimeState>();
    auto queue = std::make_shared<RealtimeEventQueue>();
    KeyboardInputStreamer streamer;
    co_await streamer.initialize(state, queue);
    auto task = start_task(ex, streamer.stream_input());
    // Gives the streamer turns to reach its read, so that the flag is set while it waits for a
    // line.
    co_await yield_rounds();
    state->set_terminated();
    auto held131_0 = task->join();
    co_await test_kit::run_with_deadline(std::move(held131_0));
    EXPECT_TRUE(task->cancelled());
    EXPECT_TRUE(queue->empty());
  }());
  // Nobody reads the terminal any more: a line typed now stays there.
  pty.type("later\n");
  EXPECT_TRUE(pty.slave_has_input());
}

TEST(KeyboardInputStreamerTest, BrokenInputRaisesRuntimeErrorAndTerminates) {
  // The first two act on the pty once the stream has started; the other two are chosen through the
  // descriptor given to the seam.
  enum class Break { close_master, end_of_input, unreadable, endless };
  struct Case {
    const char* name;
    Break how;
    const char* cause;
  };
  // A hung-up terminal reads as end of input on Linux; a descriptor open for writing only fails.
  // A device that never ends a line is read no further than the longest line.
  const Case cases[] = {{"master closed", Break::close_master, "EOFError"},
                        {"end of input", Break::end_of_input, "EOFError"},
                        {"not readable", Break::unreadable, "OSError"},
                        {"/dev/zero", Break::endless, "ValueError"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    // Both devices are opened for every row, whichever it uses, so the closes after the loop need
    // no condition.
    const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int zeros = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    KeyboardInputOverrideForTests seam(c.how == Break::unreadable ? write_only
                                       : c.how == Break::endless  ? zeros
                                                                  : pty.slave());
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto state = std::make_shared<RealtimeState>();
      KeyboardInputStreamer streamer;
      auto queue = std::make_shared<RealtimeEventQueue>();
      co_await streamer.initialize(state, queue);
      auto task = start_task(ex, streamer.stream_input());
      co_await yield_rounds();
      if (c.how == Break::close_master) pty.close_master();
      // Typed on an empty line, this character makes the waiting read return zero bytes.
      if (c.how == Break::end_of_input) pty.type("\x04");
      auto joining = task->join();
      co_await test_kit::run_with_deadline(std::move(joining));
      EXPECT_TRUE(state->get_terminated());
      try {
        std::rethrow_exception(task->error);
      } catch (const RidiziradRuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to read keyboard input. Check that the terminal is available, then retry.");
        // The message is the same for every row; only the class of the wrapped cause tells the
        // failures apart.
        EXPECT_EQ(zintra_core::exceptions::class_name_of(e.cause()), c.cause);
      } catch (...) {
        ADD_FAILURE() << zintra_core::exceptions::class_name_of(std::current_exception());
      }
    }());
    ::close(write_only);
    ::close(zeros);
  }
}

TEST(KeyboardInputStreamerTest, UninitializedAndClosedStreamersAndTheirLogLines) {
  Pty pty;
  KeyboardInputOverrideForTests seam(pty.slave());
  zintra_core::logging::LogCapture logs;
  zc::syncify([&]() -> Task<void> {
    KeyboardInputStreamer streamer;
    EXPECT_EQ(streamer.quit_cmd(), "/quit");
    try {
      co_await streamer.stream_input();
      ADD_FAILURE();
    } catch (const RidiziradAttributeError& e) {
      EXPECT_STREQ(e.what(), "The streamer is not initialized. Initialize the streamer before use and retry.");
    }
    // The quit hint is logged before the initialization check, so even the failed call leaves
    // exactly this one line.
    auto hint_then_error = logs.texts();
    EXPECT_EQ(hint_then_error, std::vector<std::string>{"Type '/quit' to end the conversation."});

    auto state = std::make_shared<RealtimeState>();
    auto queue = std::make_shared<RealtimeEventQueue>();
    co_await streamer.initialize(state, queue);
    co_await streamer.close();
    co_await streamer.close();  // harmless
    // Closing keeps the state and the queue, so the next stream_input call fails differently from
    // one on a streamer that was never initialized.
    EXPECT_EQ(streamer.state(), state);
    EXPECT_EQ(streamer.input_queue(), queue);
    // The library's own error type is caught first, so it cannot pass for the zintra_core one
    // expected here.
    try {
      co_await streamer.stream_input();
      ADD_FAILURE();
    } catch (const RidiziradAttributeError&) {
      ADD_FAILURE() << "the library's own error: the original raises the platform's";
    } catch (const zintra_core::AttributeError& e) {
      EXPECT_STREQ(e.what(), "'NoneType' object has no attribute 'prompt_async'");
    }
    EXPECT_FALSE(state->get_terminated());
  }());
  auto records = logs.records();
  // An assertion that stops the test, since the lines below index up to records[2]. Record 0 is
  // the hint from the uninitialized call, and record 2 is the same hint from the call after the
  // close.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[1].text, "Starting 'KeyboardInputStreamer'. Type and press Enter to send a message.");
  EXPECT_EQ(records[1].logger, "zintra_ridizirad.realtime_session.input_streamer.input_streamer");
  EXPECT_EQ(records[2].text, "Type '/quit' to end the conversation.");
}

TEST(KeyboardInputStreamerTest, AReadCancelledFromOutsideLeavesNoOrphanBehind) {
  Pty pty;
  KeyboardInputOverrideForTests seam(pty.slave());
  // Counted before the loop starts and compared after syncify returns, so a reader thread that
  // outlives its cancelled read shows up as a difference.
  const std::size_t threads_before = thread_count();
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<RealtimeState>();
    KeyboardInputStreamer streamer;
    auto first_queue = std::make_shared<RealtimeEventQueue>();
    co_await streamer.initialize(state, first_queue);
    auto first = start_task(ex, streamer.stream_input());
    co_await yield_rounds();
    first->cancel();
    auto held227_0 = first->join();
    co_await test_kit::run_with_deadline(std::move(held227_0));
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(state->get_terminated());  // a cancellation from outside marks nothing

    auto second_queue = std::make_shared<RealtimeEventQueue>();
    // The same streamer is initialized again with a new queue. A read left over from the first
    // stream could swallow "hello" or put it in first_queue, and the checks below would catch
    // either.
    co_await streamer.initialize(state, second_queue);
    auto second = start_task(ex, streamer.stream_input());
    co_await yield_rounds();
    pty.type("hello\n");
    auto getting = second_queue->get();
    auto event = co_await test_kit::run_with_deadline(std::move(getting));
    EXPECT_EQ(event.payload(), "hello");
    EXPECT_TRUE(first_queue->empty());
    // The second stream is waiting for another line by now. It has to be cancelled and joined
    // before the coroutine ends, because the streamer it uses is a local here.
    second->cancel();
    auto held241_0 = second->join();
    co_await test_kit::run_with_deadline(std::move(held241_0));
  }());
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
