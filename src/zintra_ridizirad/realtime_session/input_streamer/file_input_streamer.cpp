#include "zintra_ridizirad/realtime_session/input_streamer/file_input_streamer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "zintra_core/build_config.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/os_error.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "../media/input_file.hpp"
#include "../media/media.hpp"
#include "zintra_ridizirad/utils/mime_types.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

using exceptions::RidiziradFileNotFoundError;
using exceptions::RidiziradRuntimeError;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

namespace {

constexpr double kBytesPerSecond = InputAudioConfig::SAMPLE_RATE * InputAudioConfig::BYTES_PER_SAMPLE;
// More silence than this is refused rather than allocated (about nine hours at 16 kHz).
constexpr double kMaxSilenceBytes = 1 << 30;
// The most a text input may hold (a realtime text message is far smaller).
constexpr std::size_t kMaxTextInputBytes = std::size_t{16} << 20;

// A new mapping per event: a consumer that changes one event's metadata changes no other.
RealtimeEvent audio_event(std::string chunk) {
  return RealtimeEvent::input_audio(Bytes{std::move(chunk)}, zintra_core::Json{{"mime_type", "audio/pcm"}});
}

// Python's bytes.decode("utf-8", errors="ignore"): every byte that cannot start or continue a
// well-formed sequence is dropped (surrogates, overlong forms and values above U+10FFFF are not
// well-formed); the rest is kept unchanged, a byte-order mark included.
std::string decode_utf8_ignoring_errors(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return i + k < n && p[i + k] >= lo && p[i + k] <= hi; };
  while (i < n) {
    const unsigned c = p[i];
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = in(1, 0x80, 0xBF) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : 0xBF;
      length = in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      length = in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (length == 0) {
      ++i;  // not a well-formed start here: dropped, and decoding resumes at the next byte
      continue;
    }
    out.append(bytes, i, length);
    i += length;
  }
  return out;
}

[[noreturn]] void raise_file_error(int error, const std::string& path) {
  std::string text = zintra_core::text::os_error_text(error, path);
  if (error == ENOENT) throw zintra_core::FileNotFoundError(std::move(text));
  throw zintra_core::OSError(std::move(text));
}

// The whole file at exactly `path`. Opened without blocking: a FIFO is read until its writer
// has come and gone, and every wait for it ends with CancelledError once `interrupt` is set.
std::string read_whole_file(const std::string& path, const media::Interrupt& interrupt) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    raise_file_error(error, path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_file_error(errno, path);
  const bool fifo = S_ISFIFO(st.st_mode);
  std::string out;
  char buffer[65536];
  for (;;) {
    if (interrupt->load()) throw zintra_core::CancelledError();
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // A device or an endless file as a text input ends at the bound, not at the memory's end.
      if (out.size() + static_cast<std::size_t>(got) > kMaxTextInputBytes) raise_file_error(EFBIG, path);
      out.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) raise_file_error(errno, path);
    if (media::input_ended_after_empty_read(fd, fifo, got)) break;
  }
  return out;
}

// numpy.zeros(int(16000 * silence_duration), dtype=int16).tobytes(), with Python's errors for
// the counts it cannot make, checked before anything is allocated.
std::string silence_bytes(double silence_duration) {
  const double samples = static_cast<double>(InputAudioConfig::SAMPLE_RATE) * silence_duration;
  if (std::isnan(samples)) throw zintra_core::ValueError("cannot convert float NaN to integer");
  if (std::isinf(samples)) throw zintra_core::ValueError("cannot convert float infinity to integer");
  const double count = std::trunc(samples);
  if (count < 0) throw zintra_core::ValueError("negative dimensions are not allowed");
  if (count * InputAudioConfig::BYTES_PER_SAMPLE > kMaxSilenceBytes) {
    throw zintra_core::ValueError("Unable to allocate " + std::to_string(count * InputAudioConfig::BYTES_PER_SAMPLE) +
                                  " bytes of silence.");
  }
  return std::string(static_cast<std::size_t>(count) * InputAudioConfig::BYTES_PER_SAMPLE, '\0');
}

// Runs `work` on the blocking pool. A cancellation of the awaiting task meanwhile sets
// `interrupt` at once (from the loop's thread), so that work waiting for input gives up instead
// of holding the task for as long as the input stays silent; CancelledError is raised once the
// work has returned, whatever it returned.
template <class Work>
auto run_interruptible(Work work, media::Interrupt interrupt) -> Task<decltype(work())> {
  using Result = decltype(work());
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) slot.assign([interrupt](boost::asio::cancellation_type) { interrupt->store(true); });
  struct Detach {
    boost::asio::cancellation_slot slot;
    ~Detach() {
      if (slot.is_connected()) slot.clear();
    }
  } detach{slot};
  std::optional<Result> result;
  std::exception_ptr error;
  try {
    auto running = zc::asyncify(std::move(work))();
    result.emplace(co_await std::move(running));
  } catch (...) {
    error = std::current_exception();
  }
  if (interrupt->load()) throw zintra_core::CancelledError();
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace

FileInputStreamer::FileInputStreamer(std::string file_path, double silence_duration)
    : silence_duration_(silence_duration) {
  zintra_core::utils::check_optional_packages("av", "av", "PyAV is required to stream file input");
  std::error_code ignored;
  if (!std::filesystem::exists(file_path, ignored)) {
    throw RidiziradFileNotFoundError("File not found: " + file_path + ". Check the file path and retry.");
  }
  file_path_ = std::move(file_path);
  type_ = detect_type(file_path_);
  sleeper_ = [](double seconds) { return zc::sleep(seconds); };
}

FileInputStreamer::~FileInputStreamer() = default;

std::string FileInputStreamer::additional_message() const {
  return "Streaming " + to_string(type_) + " from " + file_path_;
}

RealtimeDataType FileInputStreamer::detect_type(std::string_view path) {
  const auto mime = utils::guess_mime_type(path);
  return mime && mime->find("audio") != std::string::npos ? RealtimeDataType::AUDIO : RealtimeDataType::TEXT;
}

Task<RealtimeEvent> FileInputStreamer::build_text_event() {
  auto interrupt = std::make_shared<std::atomic<bool>>(false);
  auto reading = run_interruptible([path = file_path_, interrupt] { return read_whole_file(path, interrupt); }, interrupt);
  const std::string bytes = co_await std::move(reading);
  co_return RealtimeEvent::input_text(decode_utf8_ignoring_errors(bytes));
}

std::optional<Bytes> FileInputStreamer::get_next_pcm_chunk(media::AudioDecoder& decoder) {
  try {
    auto chunk = decoder.next_chunk();
    if (!chunk) return std::nullopt;
    return Bytes{std::move(*chunk)};
  } catch (const std::exception& e) {
    // A read given up for a cancellation is no decoding error.
    if (!decoder.interrupted()) logger().error(std::string("Error during audio decoding: ") + e.what());
    return std::nullopt;
  }
}

// ---- The audio producer ----------------------------------------------------------------------

struct FileInputStreamer::AudioEventProducer::State {
  FileInputStreamer& owner;
  std::unique_ptr<media::AudioDecoder> decoder;
  media::Interrupt interrupt = std::make_shared<std::atomic<bool>>(false);
  std::optional<double> pending_wait;  // the wait owed for the chunk last produced (0 for an empty one)
  bool audio_ended = false;
  std::vector<std::string> flushed;
  std::size_t next_flushed = 0;
  bool silence_sent = false;
  bool finished = false;
};

FileInputStreamer::AudioEventProducer::AudioEventProducer(FileInputStreamer& owner)
    : state_(std::make_unique<State>(State{owner})) {}

FileInputStreamer::AudioEventProducer::~AudioEventProducer() = default;

std::unique_ptr<FileInputStreamer::AudioEventProducer> FileInputStreamer::stream_audio_events() {
  return std::unique_ptr<AudioEventProducer>(new AudioEventProducer(*this));
}

Task<std::optional<RealtimeEvent>> FileInputStreamer::AudioEventProducer::next() {
  State& s = *state_;
  if (s.finished) co_return std::nullopt;
  if (!s.decoder) {
    // Probing reads the file, which may sit on slow storage or be a FIFO whose writer is silent:
    // off the loop, and given up on cancellation.
    auto opening = run_interruptible(
        [path = s.owner.file_path_, interrupt = s.interrupt] { return media::AudioDecoder::open(path, interrupt); },
        s.interrupt);
    s.decoder = co_await std::move(opening);
  }
  if (s.pending_wait) {
    const double wait = *std::exchange(s.pending_wait, std::nullopt);
    auto sleeping = s.owner.sleeper_(wait);
    co_await std::move(sleeping);
  }
  if (!s.audio_ended) {
    // One frame per call. From a regular file on the loop's thread: the loop is held only that
    // long. From a FIFO or device, whose reads wait for the writer, on the blocking pool and given
    // up on cancellation.
    std::optional<Bytes> chunk;
    if (s.decoder->may_wait()) {
      auto decoding = run_interruptible([&s] { return s.owner.get_next_pcm_chunk(*s.decoder); }, s.interrupt);
      chunk = co_await std::move(decoding);
      if (s.decoder->interrupted()) throw zintra_core::CancelledError();
    } else {
      chunk = s.owner.get_next_pcm_chunk(*s.decoder);
    }
    if (chunk) {
      s.pending_wait = static_cast<double>(chunk->data.size()) / kBytesPerSecond * STREAMING_BUFFER_FACTOR;
      co_return audio_event(std::move(chunk->data));
    }
    s.audio_ended = true;
    s.flushed = s.decoder->flush();
  }
  if (s.next_flushed < s.flushed.size()) co_return audio_event(std::move(s.flushed[s.next_flushed++]));
  if (!s.silence_sent) {
    s.silence_sent = true;
    co_return audio_event(silence_bytes(s.owner.silence_duration_));
  }
  s.finished = true;
  s.decoder.reset();
  co_return std::nullopt;
}

// ---- Sending ---------------------------------------------------------------------------------

Task<void> FileInputStreamer::stream_input() {
  validate_initialization();
  std::exception_ptr failure;
  try {
    if (type_ == RealtimeDataType::TEXT) {
      auto building = build_text_event();
      RealtimeEvent event = co_await std::move(building);
      auto queue = input_queue();
      if (!queue) throw zintra_core::CancelledError();
      auto putting = queue->put(std::move(event));
      co_await std::move(putting);
    } else {
      auto producer = stream_audio_events();
      for (;;) {
        auto producing = producer->next();
        std::optional<RealtimeEvent> event = co_await std::move(producing);
        if (!event) break;
        auto checking = check_termination();
        co_await std::move(checking);
        auto queue = input_queue();
        if (!queue) throw zintra_core::CancelledError();
        auto putting = queue->put(std::move(*event));
        co_await std::move(putting);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !zintra_core::exceptions::is_cancellation(failure)) {
    try {
      RidiziradRuntimeError wrapped(
          "Failed to stream the file input. Check that the file is readable and valid, then retry.", {.error = failure});
      wrapped.set_cause(failure);
      throw wrapped;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The streamer closes itself whichever way the sending ended, a cancellation included.
  co_await zc::reset_cancellation();
  auto closing = close();
  co_await std::move(closing);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zintra_ridizirad::realtime_session::input_streamer
