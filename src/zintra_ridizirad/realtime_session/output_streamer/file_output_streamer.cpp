/*
 * Saves a conversation to two files under a base directory. Text is appended to its file as each
 * event arrives, while audio chunks collect in memory and become one WAV file when the streamer
 * closes. A failed text write is logged and the conversation goes on; a failed audio save is
 * logged and then raised from close, after the base class has closed. The WAV file is built under
 * a temporary name and renamed into place.
 */
#include "zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "../streamer_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/os_error.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

using zintra_core::Task;

namespace {

// The largest data size a RIFF header can describe: its size field holds 36 + the data size
// + the pad byte of an odd-sized data chunk.
constexpr std::uint64_t kMaxWavDataSize = 0xFFFFFFFFull - 36 - 1;

[[noreturn]] void raise_os_error(int error, const std::filesystem::path& path) {
  throw zintra_core::OSError(zintra_core::text::os_error_text(error, path.string()));
}

void create_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name has no parent: it lies in the current directory, and there is nothing to
  // create.
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) raise_os_error(ec.value(), parent);
}

// A file descriptor closed on every path.
class File {
 public:
  File(const std::filesystem::path& path, int flags) : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {
    if (fd_ < 0) raise_os_error(errno, path_);
  }
  // Takes over `fd`, open on `path`.
  static std::unique_ptr<File> adopt(std::filesystem::path path, int fd) {
    // The path serves only error messages here, so it may differ from the name the descriptor was
    // opened under.
    return std::unique_ptr<File>(new File(std::move(path), fd, Adopt{}));
  }
  ~File() {
    // An error from this close is lost. Callers that need to know the data was accepted call
    // close() themselves first.
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      // The system may take fewer bytes than offered: if 4 of 10 are written, the loop goes round
      // with the remaining 6. An interrupted call is simply repeated.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, path_);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits until the written bytes are on the storage device.
  void sync() {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) raise_os_error(errno, path_);
    }
  }
  void close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor cannot close the same number again even when this
    // close fails; by then it could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) raise_os_error(errno, path_);
  }

 private:
  // Tells the adopting constructor apart from the one that opens the path.
  struct Adopt {};
  File(std::filesystem::path path, int fd, Adopt) noexcept : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
};

void put_u16(std::string& out, std::uint16_t v) {
  // Low byte first, as RIFF requires: 0x1234 is stored as 34 12.
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The 44-byte header of a PCM WAV file of output audio.
std::string wav_header(std::uint32_t data_size) {
  constexpr int channels = OutputAudioConfig::CHANNELS;
  constexpr int sample_width = InputAudioConfig::BYTES_PER_SAMPLE;
  constexpr int rate = OutputAudioConfig::SAMPLE_RATE;
  std::string out;
  out.reserve(44);
  out += "RIFF";
  // Counts everything after this field: 36 more header bytes, the data and its pad byte. For 5
  // data bytes that is 36 + 5 + 1 = 42, in a file of 50 bytes.
  put_u32(out, 36 + data_size + (data_size & 1));
  out += "WAVEfmt ";
  // The format chunk: 16 bytes long, format 1 (PCM), channels, sample rate, bytes per second,
  // bytes per frame and bits per sample.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * sample_width);
  put_u16(out, channels * sample_width);
  put_u16(out, sample_width * 8);
  out += "data";
  // The true data size, without the pad byte.
  put_u32(out, data_size);
  return out;
}

// A new file beside `target` that no one else uses: "<target>.<random>.tmp". Its errors name the
// target, the file the caller knows of.
std::pair<std::filesystem::path, std::unique_ptr<File>> create_temporary_beside(const std::filesystem::path& target) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    std::string suffix(".");
    // sizeof counts the terminating NUL, so one is subtracted to draw from the 36 letters and
    // digits only.
    for (int i = 0; i < 8; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
    suffix += ".tmp";
    auto path = target;
    path += suffix;
    // O_EXCL makes the open fail if the name exists, so an existing file is never reused or
    // truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {path, File::adopt(target, fd)};
    // Only a name collision is worth another draw; other errors are raised at once, and so is the
    // collision on the 101st attempt.
    if (errno != EEXIST || attempt >= 100) raise_os_error(errno, target);
  }
}

}  // namespace

// A missing or empty list of types means both text and audio.
FileOutputStreamer::FileOutputStreamer(std::optional<std::vector<RealtimeDataType>> output_types,
                                       std::filesystem::path base_dir, std::string text_filename,
                                       std::string audio_filename)
    : output_types_(output_types && !output_types->empty()
                        ? std::move(*output_types)
                        : std::vector<RealtimeDataType>{RealtimeDataType::TEXT, RealtimeDataType::AUDIO}),
      base_dir_(std::move(base_dir)),
      text_path_(base_dir_ / text_filename),
      audio_path_(base_dir_ / audio_filename) {
  create_parent(text_path_);
  create_parent(audio_path_);
  // Empties the text file once per streamer, whether or not text is among the saved types; later
  // writes append. A path that cannot be written fails the construction instead of the first
  // event.
  File text(text_path_, O_WRONLY | O_CREAT | O_TRUNC);
  text.close();
}

std::string FileOutputStreamer::additional_message() const { return "Output events will be saved to files."; }

bool FileOutputStreamer::saves(RealtimeDataType type) const {
  return std::find(output_types_.begin(), output_types_.end(), type) != output_types_.end();
}

Task<void> FileOutputStreamer::handle(RealtimeEvent event) {
  validate_initialization();
  // Read before the event is moved into a handler.
  const RealtimeDataType type = event.data_type;
  auto handling = detail::by_data_type(
      type, [&] { return handle_text_event(std::move(event)); }, [&] { return handle_audio_event(std::move(event)); });
  if (handling) co_await std::move(*handling);
}

Task<void> FileOutputStreamer::handle_text_event(RealtimeEvent event) {
  if (!saves(RealtimeDataType::TEXT)) co_return;
  std::optional<std::string> failure;
  try {
    // Thrown inside the try block, so a text event carrying bytes ends up as a logged error like a
    // failed write.
    if (event.data_is_bytes()) throw zintra_core::TypeError("write() argument must be str, not bytes");
    // The end of a text turn is written as a blank line. Other activity events that arrive as text
    // have their own string appended.
    const bool turn_end = event.type == RealtimeEventType::ACTIVITY &&
                          RealtimeActivityType::TEXT_COMPLETE == std::get<std::string>(event.data);
    std::string text = turn_end ? std::string("\n\n") : std::get<std::string>(event.data);
    auto appending = zintra_core::concurrency::asyncify(
        [](const std::filesystem::path& path, const std::string& bytes) {
          // Opened anew for each event, so no descriptor stays open between events.
          File file(path, O_WRONLY | O_CREAT | O_APPEND);
          file.write(bytes);
          file.close();
        },
        text_path_, std::move(text));
    co_await std::move(appending);
  } catch (const zintra_core::Exception& e) {
    failure = e.str();
  }
  if (failure) logger().error("Failed to write to " + text_path_.string() + ": " + *failure);
}

Task<void> FileOutputStreamer::handle_audio_event(RealtimeEvent event) {
  // Kept in arrival order whatever the event's type. A chunk that is not bytes is accepted here
  // and rejected when the file is written.
  if (saves(RealtimeDataType::AUDIO)) audio_buffer_.push_back(event.data);
  co_return;
}

Task<void> FileOutputStreamer::close() {
  std::exception_ptr failure;
  if (saves(RealtimeDataType::AUDIO)) {
    try {
      auto saving = save_audio_response();
      co_await std::move(saving);
    } catch (...) {
      // A cancellation leaves at once; any other failure is held until the base class has closed,
      // then raised.
      zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
      failure = std::current_exception();
    }
  }
  auto closing = BaseOutputStreamer::close();
  co_await std::move(closing);
  if (failure) std::rethrow_exception(failure);
}

Task<void> FileOutputStreamer::save_audio_response() {
  // Without audio no file is written, and one from an earlier run stays as it is.
  if (audio_buffer_.empty()) co_return;
  // The buffer is emptied whatever happens: a failed save is not tried again at the next close.
  std::vector<RealtimeData> chunks = std::move(audio_buffer_);
  // A moved-from vector is valid but its contents are unspecified; clearing it makes it surely
  // empty.
  audio_buffer_.clear();
  try {
    write_wav_file(audio_path_, chunks);
  } catch (const zintra_core::Exception& e) {
    logger().error("WAV Writing Error at " + audio_path_.string() + ": " + e.str());
    throw;
  }
  logger().info("Audio saved: " + audio_path_.string());
}

std::uint64_t FileOutputStreamer::wav_data_size(const std::vector<RealtimeData>& chunks) const {
  // Summed in 64 bits so that a total beyond the 32-bit header field is seen by the limit check
  // and not wrapped.
  std::uint64_t total = 0;
  for (const auto& chunk : chunks)
    if (const auto* bytes = std::get_if<Bytes>(&chunk)) total += bytes->data.size();
  return total;
}

void FileOutputStreamer::write_wav_file(const std::filesystem::path& filename, const std::vector<RealtimeData>& chunks) {
  // Every chunk must be bytes before anything is written, as a join would have found.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (!std::holds_alternative<Bytes>(chunks[i]))
      throw zintra_core::TypeError("sequence item " + std::to_string(i) + ": expected a bytes-like object, str found");
  const std::uint64_t size = wav_data_size(chunks);
  // The limit is 4294967258 bytes. With 36 added, the header's size field holds 4294967294, which
  // still fits, so the narrowing cast below loses nothing.
  if (size > kMaxWavDataSize)
    throw zintra_core::ValueError("the audio data (" + std::to_string(size) +
                                  " bytes) is too large for a WAV file, whose limit is " +
                                  std::to_string(kMaxWavDataSize) + " bytes");
  // Written beside the target and renamed over it only once complete: a failed or interrupted
  // save leaves the previous file as it was, never a partial file under a full-size header.
  auto [temporary, file] = create_temporary_beside(filename);
  try {
    file->write(wav_header(static_cast<std::uint32_t>(size)));
    for (const auto& chunk : chunks) file->write(std::get<Bytes>(chunk).data);
    // RIFF chunks are padded to an even length. The explicit length is needed, since a view built
    // from "\0" alone would be empty.
    if (size & 1) file->write(std::string_view("\0", 1));
    // Must come before the rename: otherwise a crash could leave the final name on data that never
    // reached the device.
    file->sync();
    file->close();
    // Both names are in one directory, so the rename replaces the target in a single step and
    // readers see either the old file or the complete new one.
    if (::rename(temporary.c_str(), filename.c_str()) != 0) raise_os_error(errno, filename);
  } catch (...) {
    // Closes the descriptor, if still open, before the temporary file is removed.
    file.reset();
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace zintra_ridizirad::realtime_session::output_streamer
