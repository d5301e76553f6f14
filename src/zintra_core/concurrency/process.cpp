/*
 * Starts child processes with posix_spawn and drives their pipes and their exit from coroutines on
 * an Asio executor. spawn makes both ends of each requested stream, routes the child's onto the
 * standard descriptors, and keeps the parent's in an Impl together with a pidfd. Reads and writes
 * suspend on those descriptors, and wait suspends on the pidfd before it reaps the child. The
 * stored return code marks the child as reaped: from then on send_signal refuses the pid and the
 * destructor leaves it alone.
 */
#include "zintra_core/concurrency/process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/os_error.hpp"

extern char** environ;

namespace zintra_core::concurrency {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

[[noreturn]] void raise_os_error(int error, std::string_view filename = {}) {
  std::string text = text::os_error_text(error, filename);
  switch (error) {
    case ENOENT:
      throw FileNotFoundError(std::move(text));
    case EPIPE:
      throw BrokenPipeError(std::move(text));
    case ECONNRESET:
      throw ConnectionResetError(std::move(text));
    case ESRCH:
      throw ProcessLookupError(std::move(text));
    default:
      throw OSError(std::move(text));
  }
}

[[noreturn]] void raise_asio_error(const boost::system::system_error& e) {
  if (e.code() == asio::error::operation_aborted) throw CancelledError();
  raise_os_error(e.code().value());
}

// Owns a descriptor until it is handed to a Descriptor (or closed).
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Python's convention: the exit status, or minus the signal that ended the child.
int decode_status(int status) {
  // Exit status 3 gives 3; a child killed by SIGKILL (9) gives -9.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

// A stream that was not piped stays empty here, which the readers and write report as a
// ValueError. `returncode` is empty until the child has been reaped.
struct AsyncProcess::Impl {
  pid_t pid = -1;
  bool group = false;
  std::optional<int> returncode;
  std::optional<Descriptor> in, out, err, exit_watch;
};

AsyncProcess::AsyncProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncProcess::~AsyncProcess() {
  // A child that has already exited is reaped here rather than left as a zombie; one still running
  // is left to run (asyncio does the same) and reaped by init once the host exits.
  if (impl_ && !impl_->returncode) {
    int status = 0;
    (void)::waitpid(impl_->pid, &status, WNOHANG);
  }
}

Task<std::shared_ptr<AsyncProcess>> AsyncProcess::spawn(Options options) {
  if (options.argv.empty()) throw ValueError("The argument vector of a child process is empty.");
  auto ex = co_await asio::this_coro::executor;

  // The child's ends stay open here until this frame is destroyed. They must not live longer:
  // while a write end is open in this process, reading the output never reaches its end.
  Fd parent_in, child_in, parent_out, child_out, parent_err, child_err;
  if (options.in == Stdio::pipe) {
    int pair[2];
    // A socket pair rather than a pipe: write uses send with MSG_NOSIGNAL, which works on sockets
    // only.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) raise_os_error(errno);
    parent_in.fd = pair[0];
    child_in.fd = pair[1];
    // The child only reads; our side only writes.
    (void)::shutdown(pair[0], SHUT_RD);
    (void)::shutdown(pair[1], SHUT_WR);
  }
  auto make_pipe = [](Fd& parent, Fd& child) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) raise_os_error(errno);
    parent.fd = fds[0];
    child.fd = fds[1];
  };
  if (options.out == Stdio::pipe) make_pipe(parent_out, child_out);
  if (options.err == Stdio::pipe) make_pipe(parent_err, child_err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attributes};

  // Any other mode adds no action, so the child inherits that standard descriptor.
  auto route = [&](Stdio how, const Fd& child, int target, int open_flags) {
    if (how == Stdio::pipe) {
      // dup2 clears close-on-exec on the copy; the original is closed with the rest below.
      posix_spawn_file_actions_adddup2(&actions, child.fd, target);
    } else if (how == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0);
    }
  };
  route(options.in, child_in, STDIN_FILENO, O_RDONLY);
  route(options.out, child_out, STDOUT_FILENO, O_WRONLY);
  route(options.err, child_err, STDERR_FILENO, O_WRONLY);
  // Nothing but the standard descriptors reaches the child, also descriptors that other threads
  // opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // An ignored SIGPIPE and blocked signals would both survive exec, so the child is given the
  // default action and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    // Group 0 makes the child the leader of a new group whose id is its own pid; signal_group
    // relies on that when it signals minus the pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (auto& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  if (error != 0) raise_os_error(error, options.argv[0]);

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->group = options.new_process_group;
  std::shared_ptr<AsyncProcess> process(new AsyncProcess(std::move(impl)));
  Impl& state = *process->impl_;

  // A pidfd becomes readable when the child exits, which lets wait suspend on it as on any other
  // descriptor.
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0) {
    // Saved first, since kill and waitpid may overwrite errno. Without a pidfd wait could not
    // work, so the child is killed and reaped before the error is raised.
    const int open_error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.returncode = decode_status(status);
    raise_os_error(open_error);
  }
  state.exit_watch.emplace(ex, watch);
  if (parent_in.fd >= 0) state.in.emplace(ex, parent_in.release());
  if (parent_out.fd >= 0) state.out.emplace(ex, parent_out.release());
  if (parent_err.fd >= 0) state.err.emplace(ex, parent_err.release());
  co_return process;
}

int AsyncProcess::pid() const noexcept { return impl_->pid; }

namespace {

// Holds a reference into the Impl across the suspension, so the AsyncProcess must outlive the
// read. An empty string means the end of output, and is also the answer to a `max` of 0.
Task<std::string> read_from(std::optional<Descriptor>& source, std::size_t max, const char* name) {
  if (!source) throw ValueError(std::string("The child's ") + name + " is not a pipe.");
  // Closed by close_output: the end of output, for us.
  if (max == 0 || !source->is_open()) co_return std::string();
  std::string out(max, '\0');
  try {
    const std::size_t n = co_await source->async_read_some(asio::buffer(out.data(), max), asio::use_awaitable);
    out.resize(n);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::eof) co_return std::string();
    // An abort has two causes: close_output closed the descriptor, which counts as the end of
    // output, or the coroutine was cancelled while it was still open, which raises CancelledError.
    if (e.code() == asio::error::operation_aborted && !source->is_open()) co_return std::string();
    raise_asio_error(e);
  }
  co_return out;
}

}  // namespace

Task<std::string> AsyncProcess::read(std::size_t max) { return read_from(impl_->out, max, "standard output"); }

Task<std::string> AsyncProcess::read_stderr(std::size_t max) {
  return read_from(impl_->err, max, "standard error");
}

// Returns once the kernel has taken all the data, not once the child has read it.
Task<void> AsyncProcess::write(std::string data) {
  auto& in = impl_->in;
  if (!in) throw ValueError("The child's standard input is not a pipe.");
  std::size_t done = 0;
  while (done < data.size()) {
    if (!in->is_open()) raise_os_error(EPIPE);
    // MSG_NOSIGNAL turns a closed reader into EPIPE instead of a SIGPIPE for the whole process;
    // MSG_DONTWAIT keeps a full buffer from blocking the loop. If 60 of 100 bytes are taken, the
    // next round sends the other 40.
    const ssize_t n = ::send(in->native_handle(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) raise_os_error(errno);
    try {
      co_await in->async_wait(Descriptor::wait_write, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      raise_asio_error(e);
    }
  }
}

// Closing our end is how the child sees the end of its input.
void AsyncProcess::close_stdin() noexcept {
  if (impl_->in && impl_->in->is_open()) {
    boost::system::error_code ignored;
    impl_->in->close(ignored);
  }
}

void AsyncProcess::close_output() noexcept {
  boost::system::error_code ignored;
  if (impl_->out && impl_->out->is_open()) impl_->out->close(ignored);
  if (impl_->err && impl_->err->is_open()) impl_->err->close(ignored);
}

bool AsyncProcess::signal_group(int signal) {
  if (!impl_->group) throw ValueError("The child does not lead a process group of its own.");
  // False means that the group has no process left; other failures throw.
  if (::kill(-impl_->pid, signal) == 0) return true;
  if (errno == ESRCH) return false;
  raise_os_error(errno);
}

void AsyncProcess::send_signal(int signal) {
  // Until `wait` reaps it the pid stays ours (a zombie at worst), so it cannot name another process.
  if (impl_->returncode) raise_os_error(ESRCH);
  if (::kill(impl_->pid, signal) != 0) raise_os_error(errno);
}

void AsyncProcess::terminate() { send_signal(SIGTERM); }

void AsyncProcess::kill() { send_signal(SIGKILL); }

// Can be awaited by several callers, and again after the exit: a stored return code is returned
// without suspending.
Task<int> AsyncProcess::wait() {
  Impl& state = *impl_;
  while (!state.returncode) {
    try {
      co_await state.exit_watch->async_wait(Descriptor::wait_read, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      raise_asio_error(e);
    }
    if (state.returncode) break;  // another waiter reaped it meanwhile
    int status = 0;
    // WNOHANG keeps a wake-up without an exit from blocking the loop, which then waits again. The
    // result is stored at once, because a second waitpid for a reaped child would fail.
    const pid_t reaped = ::waitpid(state.pid, &status, WNOHANG);
    if (reaped == state.pid) {
      state.returncode = decode_status(status);
    } else if (reaped < 0 && errno != EINTR) {
      raise_os_error(errno);
    }
  }
  co_return *state.returncode;
}

std::optional<int> AsyncProcess::returncode() const noexcept { return impl_->returncode; }

}  // namespace zintra_core::concurrency
