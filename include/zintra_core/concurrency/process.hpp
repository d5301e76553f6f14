#pragma once
// Child processes of the event loop (asyncio's create_subprocess_exec).
//
// A child is started from an argument vector (no shell; the program is looked up on PATH). Only the
// three standard descriptors reach it: every other descriptor of the host (provider sockets, files)
// is closed in the child, and SIGPIPE is back at its default there. The host's own signal
// dispositions are never changed: the child's standard input is one end of a Unix stream socket
// pair, written with MSG_NOSIGNAL, so a write to a child that has gone away raises BrokenPipeError
// instead of killing the host with SIGPIPE.
//
// The exit is watched through a pidfd on the loop; the child is reaped by `wait` (or by the
// destructor, when it has already exited), never by a SIGCHLD handler.
//
// A process object belongs to the event loop it was spawned on: its pipes and exit watch are
// registered with that loop, so the last reference must go before the loop is destroyed (keep
// its pid, not the object, to refer to it afterwards).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/os_errors.hpp"

namespace zintra_core::concurrency {

class AsyncProcess {
 public:
  enum class Stdio { inherit, pipe, null };
  struct Options {
    std::vector<std::string> argv;
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // The child leads a new process group (its id is the child's pid), so that `signal_group`
    // reaches whatever the child starts in turn, and a terminal's signals to the host's group
    // do not reach it.
    bool new_process_group = false;
  };

  // Starts the child on the current executor. FileNotFoundError "[Errno 2] No such file or
  // directory: 'arecord'" for a program not on PATH, OSError for other failures, ValueError for an
  // empty argument vector.
  static Task<std::shared_ptr<AsyncProcess>> spawn(Options options);

  ~AsyncProcess();
  AsyncProcess(const AsyncProcess&) = delete;
  AsyncProcess& operator=(const AsyncProcess&) = delete;

  int pid() const noexcept;

  // Up to `max` bytes of the child's standard output (fewer when fewer are there); empty at the end
  // of output. Needs `out` piped.
  Task<std::string> read(std::size_t max);
  // The same for standard error. Needs `err` piped.
  Task<std::string> read_stderr(std::size_t max);
  // Done once every byte is in the kernel's buffer. BrokenPipeError / ConnectionResetError when
  // the child has closed its end. Needs `in` piped. The task owns the bytes (move them in).
  Task<void> write(std::string data);
  // Closes our end of the child's standard input (the child reads end of input). Idempotent.
  void close_stdin() noexcept;
  // Closes our ends of the child's standard output and error: a read waiting on them, and every
  // later one, returns end of output, also while a process the child started keeps them open.
  // Idempotent.
  void close_output() noexcept;

  // SIGTERM / SIGKILL. ProcessLookupError "[Errno 3] No such process" once the child was reaped.
  void terminate();
  void kill();
  void send_signal(int signal);
  // Sends `signal` to the child's process group (needs `new_process_group`): the child and every
  // process it started that stayed in the group. Also after `wait` has reaped the child, while
  // the group has members (a group id is not reused before its last member is gone). False when
  // the group has no member left.
  bool signal_group(int signal);

  // Awaits the exit and reaps the child: the exit status, or minus the signal that ended it.
  Task<int> wait();
  // The exit status once `wait` has reaped the child.
  std::optional<int> returncode() const noexcept;

  struct Impl;

 private:
  explicit AsyncProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zintra_core::concurrency

namespace zintra_core {
using concurrency::AsyncProcess;
}  // namespace zintra_core
