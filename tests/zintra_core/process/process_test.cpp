#include "zintra_core/concurrency/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <fcntl.h>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zc = zintra_core::concurrency;
using zintra_core::AsyncProcess;
using zintra_core::Task;
using Stdio = AsyncProcess::Stdio;

namespace {

// No braced lists in coroutine frames (GCC 12 cannot copy their arrays).
template <class... Args>
std::vector<std::string> args(const Args&... items) {
  std::vector<std::string> out;
  (out.emplace_back(items), ...);
  return out;
}

// Not a coroutine: the options are built outside any coroutine frame (GCC 12).
Task<std::shared_ptr<AsyncProcess>> start(std::vector<std::string> argv, Stdio in = Stdio::inherit,
                                          Stdio out = Stdio::inherit, Stdio err = Stdio::inherit) {
  AsyncProcess::Options options;
  options.argv = std::move(argv);
  options.in = in;
  options.out = out;
  options.err = err;
  return AsyncProcess::spawn(std::move(options));
}

Task<std::string> read_all(AsyncProcess& process) {
  std::string out;
  for (;;) {
    std::string chunk = co_await process.read(4096);
    if (chunk.empty()) co_return out;
    out += chunk;
  }
}

TEST(AsyncProcess, CopiesStdinToStdoutExactlyAndReportsTheExitStatus) {
  zc::syncify([]() -> Task<void> {
    auto process = co_await start(args("cat"), Stdio::pipe, Stdio::pipe, Stdio::null);
    EXPECT_GT(process->pid(), 0);
    EXPECT_FALSE(process->returncode());
    // Larger than a pipe buffer, so the write waits for the reader; odd length, a NUL inside.
    std::string data(300001, 'x');
    data[7] = '\0';
    // The writer runs as its own task while this one reads.
    auto ex = co_await boost::asio::this_coro::executor;
    zc::AsyncEvent written;
    zc::spawn(ex, [](std::shared_ptr<AsyncProcess> p, std::string d, zc::AsyncEvent& done) -> Task<void> {
      co_await p->write(d);
      p->close_stdin();
      done.set();
    }(process, data, written));
    std::string got = co_await read_all(*process);
    co_await written.wait();
    EXPECT_EQ(got, data);
    EXPECT_EQ(co_await process->wait(), 0);
    EXPECT_EQ(process->returncode(), 0);
  }());
}

// A write's task owns its bytes: made from a temporary and spawned, it runs after the
// temporary is gone, while this task reads.
TEST(AsyncProcess, StoredWriteOwnsItsBytes) {
  zc::syncify([]() -> Task<void> {
    auto process = co_await start(args("cat"), Stdio::pipe, Stdio::pipe, Stdio::null);
    auto ex = co_await boost::asio::this_coro::executor;
    zc::AsyncEvent written;
    // Larger than a pipe buffer: the write suspends before its last byte is out.
    auto writing = process->write(std::string(300000, 'w') + "end");
    zc::spawn(ex, [](std::shared_ptr<AsyncProcess> p, Task<void> w, zc::AsyncEvent& done) -> Task<void> {
      co_await std::move(w);
      p->close_stdin();
      done.set();
    }(process, std::move(writing), written));
    std::string got = co_await read_all(*process);
    co_await written.wait();
    EXPECT_EQ(got, std::string(300000, 'w') + "end");
    EXPECT_EQ(co_await process->wait(), 0);
  }());
}

TEST(AsyncProcess, ExitStatusesAndSignals) {
  zc::syncify([]() -> Task<void> {
    auto failing = co_await start(args("sh", "-c", "exit 3"));
    EXPECT_EQ(co_await failing->wait(), 3);
    // Reaped: no signal may reach the pid any more.
    EXPECT_THROW(failing->terminate(), zintra_core::ProcessLookupError);

    auto sleeping = co_await start(args("sleep", "30"));
    sleeping->terminate();
    EXPECT_EQ(co_await sleeping->wait(), -SIGTERM);
    // exec: no orphaned sleep keeps the test's output pipe open after the kill.
    auto stubborn = co_await start(args("sh", "-c", "trap '' TERM; exec sleep 30"));
    co_await zc::sleep(std::chrono::milliseconds(100));
    stubborn->kill();
    EXPECT_EQ(co_await stubborn->wait(), -SIGKILL);
  }());
}

TEST(AsyncProcess, SpawnErrorsKeepPythonsTexts) {
  zc::syncify([]() -> Task<void> {
    try {
      auto missing = start(args("zintra-no-such-program"));
      (void)co_await std::move(missing);
      ADD_FAILURE() << "spawned a missing program";
    } catch (const zintra_core::FileNotFoundError& e) {
      EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'zintra-no-such-program'");
    }
    auto empty = start(args());
    EXPECT_THROW((void)co_await std::move(empty), zintra_core::ValueError);
  }());
}

TEST(AsyncProcess, WriteToAnEndedChildRaisesBrokenPipeWithoutSignallingTheHost) {
  zc::syncify([]() -> Task<void> {
    auto process = co_await start(args("true"), Stdio::pipe, Stdio::null, Stdio::null);
    co_await process->wait();
    // With SIGPIPE at its default, a plain write would end this test binary.
    try {
      auto writing = process->write(std::string(100000, 'a'));
      co_await std::move(writing);
      ADD_FAILURE() << "write to an ended child succeeded";
    } catch (const zintra_core::ConnectionError& e) {
      EXPECT_TRUE(dynamic_cast<const zintra_core::BrokenPipeError*>(&e) ||
                  dynamic_cast<const zintra_core::ConnectionResetError*>(&e))
          << e.what();
    }
  }());
}

TEST(AsyncProcess, ChildGetsOnlyTheStandardDescriptorsAndDefaultSigpipe) {
  // A descriptor without close-on-exec, as a careless neighbour might leave one, and SIGPIPE
  // ignored, as hosts that write to sockets often have it.
  const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
  ASSERT_GE(leaked, 50);
  auto* previous = ::signal(SIGPIPE, SIG_IGN);
  std::string listing;
  zc::syncify([](std::string& out) -> Task<void> {
    auto process = co_await start(args("sh", "-c", "ls /proc/self/fd; grep SigIgn /proc/self/status"), Stdio::null,
                                  Stdio::pipe, Stdio::null);
    out = co_await read_all(*process);
    co_await process->wait();
  }(listing));
  ::signal(SIGPIPE, previous);
  ::close(leaked);

  std::istringstream lines(listing);
  std::string line;
  std::vector<int> fds;
  unsigned long long ignored = ~0ULL;
  while (std::getline(lines, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      ignored = std::stoull(line.substr(7), nullptr, 16);
    } else if (!line.empty()) {
      fds.push_back(std::stoi(line));
    }
  }
  // 0, 1, 2 and the directory ls reads (3).
  for (int fd : fds) EXPECT_LE(fd, 3) << listing;
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << listing;
}

TEST(AsyncProcess, ReadAndWaitAreCancellable) {
  zc::syncify([]() -> Task<void> {
    auto process = co_await start(args("sleep", "30"), Stdio::null, Stdio::pipe, Stdio::null);
    auto reading = process->read(10);
    EXPECT_THROW(co_await zc::with_timeout(std::move(reading), 0.05), zintra_core::TimeoutError);
    auto waiting = process->wait();
    EXPECT_THROW(co_await zc::with_timeout(std::move(waiting), 0.05), zintra_core::TimeoutError);
    process->terminate();
    EXPECT_EQ(co_await process->wait(), -SIGTERM);
  }());
}

// A child in a group of its own whose helper keeps the output pipes open: signalling the group
// reaches the helper, also after the child was reaped; close_output ends a read that would wait
// for the helper; once the group is empty, signalling it reports so.
TEST(AsyncProcess, ProcessGroupsAndClosedOutput) {
  zc::syncify([]() -> Task<void> {
    AsyncProcess::Options options;
    options.argv = args("sh", "-c", "sleep 30 & echo $!; exit 3");
    options.out = Stdio::pipe;
    options.err = Stdio::pipe;
    options.new_process_group = true;
    auto spawning = AsyncProcess::spawn(std::move(options));
    auto process = co_await std::move(spawning);
    EXPECT_EQ(::getpgid(process->pid()), process->pid());
    std::string line;
    while (line.find('\n') == std::string::npos) line += co_await process->read(64);
    const pid_t helper = std::stoi(line);
    EXPECT_EQ(::getpgid(helper), process->pid());
    EXPECT_EQ(co_await process->wait(), 3);
    // The helper holds the pipes: a read waits, until our ends are closed.
    auto reading = process->read(10);
    EXPECT_THROW(co_await zc::with_timeout(std::move(reading), 0.05), zintra_core::TimeoutError);
    auto pending = process->read_stderr(10);
    auto ex = co_await boost::asio::this_coro::executor;
    auto pending_result = std::make_shared<std::optional<std::string>>();
    zc::spawn(ex, [](Task<std::string> reading, std::shared_ptr<std::optional<std::string>> out) -> Task<void> {
      *out = co_await std::move(reading);
    }(std::move(pending), pending_result));
    co_await zc::sleep(0.01);
    EXPECT_FALSE(pending_result->has_value());
    process->close_output();
    process->close_output();  // idempotent
    co_await zc::sleep(0.01);
    EXPECT_EQ(*pending_result, std::optional<std::string>(""));
    EXPECT_EQ(co_await process->read(10), "");
    EXPECT_TRUE(process->signal_group(SIGKILL));
    for (int i = 0; i < 200 && ::kill(helper, 0) == 0; ++i) {
      // Gone once its adopter reaps it; a zombie counts as ended.
      std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
      std::string text;
      std::getline(stat, text);
      if (text.empty() || text[text.rfind(')') + 2] == 'Z') break;
      co_await zc::sleep(0.005);
    }
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string text;
    std::getline(stat, text);
    EXPECT_TRUE(text.empty() || text[text.rfind(')') + 2] == 'Z') << text;
  }());
  // Without a group of its own, a child cannot be signalled through one.
  zc::syncify([]() -> Task<void> {
    auto process = co_await start(args("true"));
    EXPECT_THROW(process->signal_group(SIGTERM), zintra_core::ValueError);
    co_await process->wait();
  }());
}

}  // namespace
