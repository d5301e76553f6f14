#include "zintra_ridizirad/realtime_session/input_streamer/keyboard_input_streamer.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unicode/ustring.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/testing/keyboard_input_override.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

using exceptions::RidiziradRuntimeError;

namespace asio = boost::asio;
using zintra_core::Task;

namespace {

std::atomic<int> input_fd_override{-1};

[[noreturn]] void raise_os_error(int error) {
  throw zintra_core::OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error));
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  std::int32_t length = 0;
  std::int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, &substitutions, &status);
  if (U_FAILURE(status)) return u"";
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
              static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return "";
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Bytes that are not UTF-8 become U+FFFD (Python's errors="replace").
std::string decode_replacing(std::string_view bytes) { return to_utf8(to_utf16(bytes)); }

// Python's str.lower: the full Unicode mapping of the root locale (final sigma included).
std::string python_lower(std::string_view text) {
  std::u16string source = to_utf16(text);
  std::u16string out(source.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = u_strToLower(out.data(), static_cast<std::int32_t>(out.size()), source.data(),
                                     static_cast<std::int32_t>(source.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return to_utf8(out);
}

}  // namespace

namespace detail {

// Reads lines from a duplicate of standard input (or of the test's descriptor). The descriptor is
// watched for readability on the loop only for the length of one read and then released, so the
// reader never outlives the loop it read on in Asio's books, and the terminal is never switched
// to non-blocking mode (Asio would do so for its own reads, on the file description that the
// shell shares).
class LineReader {
 public:
  LineReader() {
    const int source = input_fd_override.load();
    fd_ = ::dup(source >= 0 ? source : STDIN_FILENO);
    if (fd_ < 0) raise_os_error(errno);
  }
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // One line without its line break, decoded; EOFError at the end of input. Cancellable while it
  // waits for input: a cancelled read consumes nothing.
  Task<std::string> read_line() {
    for (;;) {
      if (auto line = take_line()) co_return *line;
      if (eof_) {
        if (buffer_.empty()) throw zintra_core::exceptions::EOFError();
        std::string rest = std::move(buffer_);
        buffer_.clear();
        co_return decode_replacing(rest);
      }
      auto waiting = wait_readable();
      const bool readable = co_await std::move(waiting);
      if (readable) {
        fill();
      } else {
        // Not pollable (a regular file): read on the blocking pool rather than on the loop.
        auto filling = zintra_core::concurrency::asyncify([this] { fill(); })();
        co_await std::move(filling);
      }
    }
  }

 private:
  // The next whole line, if the buffer holds one. The search goes on where the last one ended.
  // A line longer than the bound (a device such as /dev/zero as standard input, which never
  // ends one) is a ValueError, the buffer kept no longer.
  std::optional<std::string> take_line() {
    auto end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      if (buffer_.size() > MAX_INPUT_LINE_BYTES) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        scanned_ = 0;
        throw zintra_core::ValueError("The input line is longer than " + std::to_string(MAX_INPUT_LINE_BYTES >> 20) +
                                      " MiB.");
      }
      return std::nullopt;
    }
    scanned_ = 0;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return decode_replacing(line);
  }

  // True once the descriptor is readable; false at once for a descriptor epoll refuses.
  Task<bool> wait_readable() {
    if (!pollable_) co_return false;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor descriptor(ex);
    boost::system::error_code ec;
    descriptor.assign(fd_, ec);
    if (ec) raise_os_error(ec.value());
    struct Release {
      asio::posix::stream_descriptor& d;
      ~Release() { (void)d.release(); }
    } release{descriptor};
    try {
      co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw zintra_core::CancelledError();
      // epoll refuses regular files (and /dev/null); Asio accepts them and refuses the wait. Their
      // reads never wait, so they go to the blocking pool.
      if (e.code() != asio::error::operation_not_supported) throw;
      pollable_ = false;
    }
    co_return pollable_;
  }

  void fill() {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return;
      }
      if (n == 0) {
        eof_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // someone else took it: wait again
      raise_os_error(errno);
    }
  }

  int fd_ = -1;
  bool pollable_ = true;
  bool eof_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line break
};

}  // namespace detail

KeyboardInputOverrideForTests::KeyboardInputOverrideForTests(int fd) : previous_(input_fd_override.exchange(fd)) {}
KeyboardInputOverrideForTests::~KeyboardInputOverrideForTests() { input_fd_override.store(previous_); }

KeyboardInputStreamer::KeyboardInputStreamer(std::string quit_cmd) : quit_cmd_(std::move(quit_cmd)) {}
KeyboardInputStreamer::~KeyboardInputStreamer() = default;

std::string KeyboardInputStreamer::additional_message() const { return "Type and press Enter to send a message."; }

Task<void> KeyboardInputStreamer::initialize(std::shared_ptr<RealtimeState> state,
                                             std::shared_ptr<RealtimeEventQueue> input_queue) {
  auto initializing = BaseInputStreamer::initialize(std::move(state), std::move(input_queue));
  co_await std::move(initializing);
  reader_ = std::make_shared<detail::LineReader>();
}

Task<void> KeyboardInputStreamer::close() {
  reader_.reset();
  co_return;
}

Task<void> KeyboardInputStreamer::stream_input() {
  logger().info("Type '" + quit_cmd_ + "' to end the conversation.");
  validate_initialization();
  const std::string quit = python_lower(quit_cmd_);
  for (;;) {
    auto reading = read_input_with_termination_check();
    std::string line = co_await std::move(reading);
    const std::string stripped = zintra_core::pyfmt::strip(line);
    if (stripped.empty()) continue;
    auto queue = input_queue();
    auto state = this->state();
    if (!queue || !state) throw zintra_core::CancelledError();  // closed meanwhile: the run is ending
    if (python_lower(stripped) == quit) {
      auto putting = queue->put(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
      co_await std::move(putting);
      state->set_terminated();
      throw zintra_core::CancelledError();
    }
    auto putting = queue->put(RealtimeEvent::input_text(std::move(line)));
    co_await std::move(putting);
  }
}

namespace {

Task<void> read_into(std::shared_ptr<detail::LineReader> reader, std::optional<std::string>& line) {
  auto reading = reader->read_line();
  line = co_await std::move(reading);
}

}  // namespace

Task<std::string> KeyboardInputStreamer::read_input_with_termination_check() {
  auto reader = reader_;
  if (!reader) throw zintra_core::AttributeError("'NoneType' object has no attribute 'prompt_async'");
  auto state = this->state();
  if (!state) throw zintra_core::AttributeError("'NoneType' object has no attribute 'wait_terminated'");
  std::optional<std::string> line;
  // Both tasks are joined before this returns or raises, also when this read is cancelled.
  auto racing = zintra_core::concurrency::wait_first_completed(read_into(reader, line), state->wait_terminated());
  auto outcome = co_await std::move(racing);
  if (outcome.second_done && !outcome.second_error) throw zintra_core::CancelledError();
  if (outcome.first_error) {
    state->set_terminated();
    if (zintra_core::exceptions::is_cancellation(outcome.first_error)) std::rethrow_exception(outcome.first_error);
    RidiziradRuntimeError failure("Failed to read keyboard input. Check that the terminal is available, then retry.",
                                  {.error = outcome.first_error});
    failure.set_cause(outcome.first_error);
    throw failure;
  }
  co_return std::move(*line);
}

}  // namespace zintra_ridizirad::realtime_session::input_streamer
