/*
 * Decodes, cuts and encodes audio held as raw PCM samples. Integer PCM WAV is parsed and written
 * in the process; other input and output goes through ffmpeg by way of temporary files, after
 * ffprobe has been asked how large the decoded audio would be. Limits on decoded size and running
 * time sit in process-wide atomics, which an AudioLimitsOverride replaces for its lifetime. MIME
 * types and file extensions are mapped to format names, and those names select the demuxer and
 * muxer passed to ffmpeg.
 */
#include "zintra_ridizirad/schema/content_policy/audio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zintra_core/build_config.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

// Handed to posix_spawn, so the programs run with this process's environment.
extern char** environ;

namespace zintra_ridizirad::schema::content_policy {

#if ZINTRA_HAVE_AUDIO
ZINTRA_REGISTER_OPTIONAL_PACKAGE(pydub, "pydub", "ZINTRA_WITH_AUDIO");
#endif

// Each row is a format name, the demuxer that reads it and the muxer that writes it. They differ
// where ffmpeg's names do: m4a is read as mp4 and written as ipod, and opus is read as ogg.
const std::vector<AudioFormat> AUDIO_FORMATS = {
    {"mp3", "mp3", "mp3"},    {"wav", "wav", "wav"},   {"flac", "flac", "flac"}, {"ogg", "ogg", "ogg"},
    {"opus", "ogg", "opus"},  {"m4a", "mp4", "ipod"},  {"mp4", "mp4", "mp4"},    {"aac", "aac", "adts"},
    {"webm", "webm", "webm"}, {"aiff", "aiff", "aiff"},
};

namespace {

// These hold for the whole process, not for one thread: an override also affects runs started by
// other threads while it is alive.
std::atomic<std::size_t> max_decoded_bytes_in_force{MAX_DECODED_AUDIO_BYTES};
std::atomic<std::int64_t> time_limit_ms_in_force{
    std::chrono::duration_cast<std::chrono::milliseconds>(FFMPEG_TIME_LIMIT).count()};

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Keys must be written in lower case, since lookups lower the input and then compare exactly. Each
// format must be a name in AUDIO_FORMATS, or known_format will not find it.
struct Alias {
  std::string_view key;
  std::string_view format;
};

constexpr Alias MIME_FORMATS[] = {
    {"audio/mpeg", "mp3"},   {"audio/mp3", "mp3"},     {"audio/mpeg3", "mp3"},    {"audio/x-mpeg-3", "mp3"},
    {"audio/x-mp3", "mp3"},  {"audio/mpa", "mp3"},     {"audio/wav", "wav"},      {"audio/x-wav", "wav"},
    {"audio/wave", "wav"},   {"audio/vnd.wave", "wav"}, {"audio/x-pn-wav", "wav"}, {"audio/flac", "flac"},
    {"audio/x-flac", "flac"}, {"audio/ogg", "ogg"},    {"audio/vorbis", "ogg"},   {"audio/opus", "opus"},
    {"audio/aac", "aac"},    {"audio/x-aac", "aac"},   {"audio/aacp", "aac"},     {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},  {"audio/m4a", "m4a"},     {"audio/webm", "webm"},    {"audio/aiff", "aiff"},
    {"audio/x-aiff", "aiff"},
};

constexpr Alias EXTENSION_FORMATS[] = {
    {"mp3", "mp3"},  {"mpga", "mp3"}, {"wav", "wav"}, {"wave", "wav"},  {"flac", "flac"}, {"ogg", "ogg"},
    {"oga", "ogg"},  {"opus", "opus"}, {"m4a", "m4a"}, {"mp4", "mp4"},  {"aac", "aac"},   {"webm", "webm"},
    {"aiff", "aiff"}, {"aif", "aiff"},
};

// The pointer refers to an entry of the constant table, so callers may keep it without owning it.
const AudioFormat* known_format(std::string_view name) {
  for (const auto& f : AUDIO_FORMATS)
    if (f.name == name) return &f;
  return nullptr;
}

// --- little-endian helpers ----------------------------------------------------------------

std::uint32_t read_u32(std::string_view b, std::size_t at) {
  // Each byte passes through unsigned char so that values from 0x80 up are not sign-extended into
  // the higher bytes. The bytes 44 AC 00 00 give 0xAC44, or 44100. The caller must make sure that
  // four bytes exist at `at`.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t read_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  // Shifting puts the lowest byte first whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// --- running ffmpeg -----------------------------------------------------------------------

// A private temporary file, removed when it goes out of scope.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zintra-audio-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name over the X characters in place, so the
    // path is taken from `pattern` afterwards.
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw exceptions::RidiziradOSError("Could not create a temporary file for audio processing.");
    path_ = std::move(pattern);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and remove the same file a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // The size of whatever is at the path now (the program writing it may have replaced the file).
  std::uint64_t size() const {
    struct stat st{};
    return ::stat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      // write may accept only part of the data, so the loop drops what was taken and goes on with
      // the rest.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw exceptions::RidiziradOSError("Could not write a temporary file for audio processing.");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string read_all() const {
    std::string out;
    // Opens the path anew instead of reading through fd_: if a program replaced the file, fd_
    // would still refer to the old one. A file that cannot be opened gives an empty string.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct RunResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string output;        // standard output, when captured
  std::string error_output;  // standard error
};

// Owns one descriptor, with -1 for none. reset() closes it early, and the destructor then has
// nothing left to do.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whether the child `pid` has exited (it is left to be reaped) by `deadline`.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // If the call fails it returns -1, which Fd holds as none, and the loop below falls back to
  // short sleeps.
  const Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    // WNOWAIT leaves the child in place for the waitpid in run_program. With WNOHANG the call also
    // returns 0 when the child is still running, so the zeroed info must be checked for the pid.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The process descriptor becomes readable at the exit; without one (an old kernel), a short
    // nap between checks.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), watch.get() >= 0 ? 1000 : 10));
    if (watch.get() >= 0) {
      pollfd fd{watch.get(), POLLIN, 0};
      (void)::poll(&fd, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
}

// Runs `program` (looked up on PATH) with `args`, standard input on /dev/null, standard error and
// (when `capture_output`) standard output captured, 64 KiB of each kept. Killed once the time
// limit passes. nullopt when the program is not on PATH.
std::optional<RunResult> run_program(std::string_view name, const std::vector<std::string>& args,
                                     bool capture_output = false) {
  auto program = find_program(name);
  if (!program) return std::nullopt;

  // The output pair starts at -1 so that, without capture, the two Fd objects made from it own
  // nothing.
  int err_fds[2], out_fds[2] = {-1, -1};
  if (::pipe2(err_fds, O_CLOEXEC) != 0) throw exceptions::RidiziradOSError("Could not start " + std::string(name) + ".");
  Fd err_read(err_fds[0]), err_write(err_fds[1]);
  if (capture_output && ::pipe2(out_fds, O_CLOEXEC) != 0)
    throw exceptions::RidiziradOSError("Could not start " + std::string(name) + ".");
  Fd out_read(out_fds[0]), out_write(out_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture_output)
    posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // dup2 leaves the copy without close-on-exec, so descriptors 1 and 2 survive the exec while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
  // Nothing but the standard descriptors reaches the program: not the host's sockets and files
  // that were opened without close-on-exec (a connection would stay open while ffmpeg runs).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(*program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_storage, so that vector must not change from here
  // until the spawn.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its copies of the write ends before reading. Otherwise the pipes would
  // never report end of file, and the loop would run until the time limit.
  err_write.reset();
  out_write.reset();
  if (spawn_error != 0)
    throw exceptions::RidiziradOSError("Could not start " + std::string(name) + ": " + std::strerror(spawn_error));

  RunResult result;
  constexpr std::size_t max_kept = 64 * 1024;  // enough for a diagnosis; the rest is drained
  // One deadline covers both reading the output and waiting for the exit, so the two phases
  // together stay within the limit.
  const auto deadline = std::chrono::steady_clock::now() + audio_limits().time_limit;
  struct Stream {
    int fd;
    std::string* into;
  };
  std::vector<Stream> open{{err_read.get(), &result.error_output}};
  if (capture_output) open.push_back({out_read.get(), &result.output});
  char buffer[4096];
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A stalled or endless run: kill it rather than wait without end.
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    for (std::size_t i = 0; i < open.size(); ++i) fds[i] = {open[i].fd, POLLIN, 0};
    // Waits at most a second per round, which also keeps the value within the range of int for a
    // very long time limit.
    const int ready = ::poll(fds, open.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Goes backwards so that erasing entry i moves only entries already handled, and fds[i] keeps
    // matching open[i] for the rest.
    for (std::size_t i = open.size(); i-- > 0;) {
      if (ready <= 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the child closed its end; a read error ends the stream in the same way. The
      // outer loop stops once no stream is left.
      if (n <= 0) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      std::string& into = *open[i].into;
      // Reading goes on after the cap is reached, because a full pipe would block the child. With
      // 65000 bytes kept and 4096 read, 536 are appended and the rest is dropped.
      if (into.size() < max_kept) into.append(buffer, std::min(static_cast<std::size_t>(n), max_kept - into.size()));
    }
  }
  // The time limit holds for the exit too: a child that closed its pipes and goes on running is
  // killed at the deadline like one that stalls while writing.
  if (!result.timed_out && !wait_for_exit(pid, deadline)) {
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  }
  int status = 0;
  // This reaps the child, which has exited or been sent SIGKILL by now. Only an interrupted call
  // is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, number 9, gives
  // 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

std::string time_limit_text() {
  const auto ms = audio_limits().time_limit.count();
  // Whole seconds are shown as such: 2000 gives "2 seconds", while 1500 gives "1500 milliseconds".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " milliseconds";
}

[[noreturn]] void raise_too_large(std::size_t limit) {
  throw CouldntDecodeError("Decoding failed: the decoded audio exceeds the limit of " + std::to_string(limit) +
                           " bytes");
}

// The decoded size that the stream's own parameters announce: the longest duration given (for
// the container or an audio stream) x the largest rate x channels of its audio streams x 2 bytes
// (the 16-bit samples decoding writes). nullopt when ffprobe is missing or cannot tell; the cap on
// ffmpeg's output holds then, and also against a stream whose header understates its length.
std::optional<double> announced_decoded_bytes(const std::string& path, const AudioFormat& format) {
  auto result = run_program("ffprobe", {"-v", "error", "-protocol_whitelist", "file", "-f", std::string(format.demuxer),
                                        "-show_entries", "stream=codec_type,sample_rate,channels,duration:format=duration",
                                        "-of", "json", path},
                            true);
  if (!result) return std::nullopt;
  if (result->timed_out)
    throw CouldntDecodeError("Decoding failed: ffprobe did not finish within " + time_limit_text());
  if (result->exit_code != 0) return std::nullopt;  // ffmpeg reports the fault in its own words
  zintra_core::Json info;
  try {
    info = zintra_core::parse_json(result->output);
  } catch (const zintra_core::Exception&) {
    return std::nullopt;
  }
  // ffprobe writes some numbers as JSON strings, such as the sample rate, and others as plain
  // numbers, such as the channel count, so both are read. Zero stands for unknown: a missing key,
  // or a text that is no positive finite number.
  auto number = [](const zintra_core::Json& holder, const char* key) -> double {
    if (!holder.is_object() || !holder.contains(key)) return 0;
    const auto& v = holder[key];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
      auto parsed = zintra_core::pyfmt::parse_float(v.get_ref<const std::string&>());
      if (parsed && std::isfinite(*parsed) && *parsed > 0) return *parsed;
    }
    return 0;
  };
  double duration = number(info.value("format", zintra_core::Json::object()), "duration");
  double rate_channels = 0;
  // Takes the largest audio stream rather than the sum. Other streams, such as a cover image, do
  // not count.
  for (const auto& stream : info.value("streams", zintra_core::Json::array())) {
    if (!stream.is_object() || stream.value("codec_type", "") != "audio") continue;
    rate_channels = std::max(rate_channels, number(stream, "sample_rate") * number(stream, "channels"));
    duration = std::max(duration, number(stream, "duration"));
  }
  if (duration <= 0 || rate_channels <= 0) return std::nullopt;
  // Ten seconds of 44100 Hz stereo give 10 x 88200 x 2 = 1764000 bytes. A double holds the
  // product, so an absurd header value cannot overflow an integer.
  return duration * rate_channels * 2;
}

// Options that keep ffmpeg to the one local file we name, whatever the data says.
const std::vector<std::string> INPUT_GUARD = {"-nostdin", "-hide_banner", "-loglevel", "error",
                                              "-y",       "-protocol_whitelist", "file"};

[[noreturn]] void raise_ffmpeg_missing(std::string_view format) {
  throw exceptions::RidiziradValueError(
      "ffmpeg is required to process '" + std::string(format) +
      "' audio but was not found on PATH. Install ffmpeg (e.g. 'apt install ffmpeg' or 'brew install ffmpeg') "
      "and ensure it is accessible on PATH.");
}

}  // namespace

AudioLimits audio_limits() {
  return {max_decoded_bytes_in_force.load(), std::chrono::milliseconds(time_limit_ms_in_force.load())};
}

// The limits in force are saved in the initializer, before the body replaces them.
AudioLimitsOverride::AudioLimitsOverride(AudioLimits limits) : previous_(audio_limits()) {
  max_decoded_bytes_in_force = limits.max_decoded_bytes;
  time_limit_ms_in_force = limits.time_limit.count();
}

// Puts back what was in force at construction, so nested overrides must end in reverse order;
// otherwise an outer one would be undone too early or an inner one restored too late.
AudioLimitsOverride::~AudioLimitsOverride() {
  max_decoded_bytes_in_force = previous_.max_decoded_bytes;
  time_limit_ms_in_force = previous_.time_limit.count();
}

std::optional<std::string> audio_format_for_mime(std::string_view mime_type) {
  // The whole text is compared, ignoring case. Parameters are not cut off, so "audio/ogg;
  // codecs=opus" gives nullopt.
  const std::string key = lower(mime_type);
  for (const auto& entry : MIME_FORMATS)
    if (entry.key == key) return std::string(entry.format);
  return std::nullopt;
}

std::optional<std::string> audio_format_for_extension(std::string_view extension) {
  std::string key = lower(extension);
  // One leading dot is dropped, so ".MP3", "mp3" and "MP3" all give mp3.
  if (!key.empty() && key.front() == '.') key.erase(0, 1);
  for (const auto& entry : EXTENSION_FORMATS)
    if (entry.key == key) return std::string(entry.format);
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string dirs;
  if (path != nullptr) {
    dirs = path;
  } else {
    // With PATH unset, the system's default search path is used: the first call asks for its
    // length and the second fills the buffer. A PATH that is set but empty does not get this
    // fallback and finds nothing.
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    dirs.resize(n);
    if (n > 0) ::confstr(_CS_PATH, dirs.data(), n);
    // confstr counts and writes a terminating null, which would otherwise become part of the last
    // directory name.
    if (!dirs.empty() && dirs.back() == '\0') dirs.pop_back();
  }
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    // An empty entry traditionally means the current directory. It is skipped, so an empty entry
    // never makes the working directory a place to look for programs.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(program);
    struct stat st{};
    // The file type is tested as well because a directory can carry the execute bit and would pass
    // access() alone.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

namespace {

// Where the samples of a RIFF/WAVE file of PCM lie; `layout.data` stays empty.
struct WavLayout {
  AudioSegment layout;
  std::size_t offset = 0;
  std::size_t size = 0;
};

WavLayout read_wav_layout(std::string_view bytes) {
  // Throws, but is declared to return a WavLayout so that it can be used in return statements.
  auto fail = [](const std::string& why) -> WavLayout { throw CouldntDecodeError("Decoding failed: " + why); };
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return fail("not a RIFF/WAVE file");
  std::size_t at = 12;
  bool have_fmt = false;
  WavLayout out;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    // Held in 64 bits so that adding a size near the 32-bit maximum to `body` does not wrap round
    // in the bounds checks.
    std::uint64_t size = read_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + size > bytes.size()) return fail("truncated fmt chunk");
      std::uint16_t tag = read_u16(bytes, body);
      // The extensible form keeps the real encoding tag in the first two bytes of its sub-format
      // field, at offset 24. That field ends at byte 40, hence the size test.
      if (tag == 0xFFFE && size >= 40) tag = read_u16(bytes, body + 24);  // sub-format of the extensible form
      const int channels = read_u16(bytes, body + 2);
      const std::uint32_t rate = read_u32(bytes, body + 4);
      const int bits = read_u16(bytes, body + 14);
      // Tag 1 is integer PCM. For other tags the exception makes from_file try ffmpeg instead.
      if (tag != 1) return fail("unsupported WAV encoding " + std::to_string(tag));
      if (channels < 1 || rate < 1 || rate > 0x7FFFFFFF || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return fail("unsupported WAV sample layout");
      out.layout.channels = channels;
      out.layout.frame_rate = static_cast<int>(rate);
      out.layout.sample_width = bits / 8;
      have_fmt = true;
    } else if (id == "data") {
      // The frame width needed to trim the data below comes from the fmt chunk, so that chunk has
      // to come first.
      if (!have_fmt) return fail("data before fmt chunk");
      // Streamed WAV (ffmpeg writing to a pipe) leaves the size unset or too large: take the rest.
      if (size == 0 || size == 0xFFFFFFFFu || body + size > bytes.size()) size = bytes.size() - body;
      out.offset = body;
      // Cuts a trailing partial frame. With 16-bit stereo a frame is 4 bytes, so a size of 1003
      // becomes 1000.
      out.size = static_cast<std::size_t>(size) - static_cast<std::size_t>(size) % static_cast<std::size_t>(out.layout.frame_width());
      return out;
    }
    // Chunks start at even distances, so an odd size is followed by a padding byte: a 5-byte chunk
    // whose body is at 20 puts the next header at 26. Unknown chunks are skipped this way.
    at = body + static_cast<std::size_t>(size) + (size & 1);
  }
  return fail("no data chunk");
}

// from_wav on bytes the caller gives up: the samples stay where they are (decoded audio may be
// hundreds of megabytes).
AudioSegment wav_from_owned(std::string bytes) {
  WavLayout wav = read_wav_layout(bytes);
  // The tail goes first, while the offset still counts from the start of the file; then the header
  // is erased within the same buffer.
  bytes.resize(wav.offset + wav.size);
  bytes.erase(0, wav.offset);
  wav.layout.data = std::move(bytes);
  return std::move(wav.layout);
}

}  // namespace

AudioSegment AudioSegment::from_wav(std::string_view bytes) {
  WavLayout wav = read_wav_layout(bytes);
  // The view belongs to the caller, so the samples are copied out and the segment owns its data.
  wav.layout.data = std::string(bytes.substr(wav.offset, wav.size));
  return std::move(wav.layout);
}

AudioSegment AudioSegment::from_file(std::string_view bytes, std::string_view format) {
  if (format == "wav") {
    try {
      return from_wav(bytes);
    } catch (const CouldntDecodeError&) {
      // Encodings the reader does not know (float samples, compressed WAV) go through ffmpeg.
    }
  }
  // The format is looked up before a temporary file is made. Its demuxer is passed on explicitly,
  // so the caller's format decides how the bytes are read, not ffmpeg's own guess.
  const AudioFormat* known = known_format(format);
  if (known == nullptr) throw CouldntDecodeError("Decoding failed: unsupported audio format '" + std::string(format) + "'");
  const std::size_t limit = audio_limits().max_decoded_bytes;
  TempFile input;
  input.write(bytes);
  // Checked ahead of ffprobe so that a missing ffmpeg is reported before any program runs. The
  // later check on the run's result covers ffmpeg disappearing in between.
  if (!find_program("ffmpeg")) raise_ffmpeg_missing(format);
  if (auto announced = announced_decoded_bytes(input.path(), *known); announced && *announced > double(limit))
    raise_too_large(limit);
  // ffmpeg stops writing once the file passes `file_limit`: a stream that hid its length in its
  // header ends there instead of filling the disk and the memory it is read into.
  constexpr std::size_t header_room = 4096;
  // The extra room leaves space for the WAV header. With a limit of 1000000 the file may approach
  // 1004096 bytes, so exactly 1000000 bytes of samples plus the header still get through.
  const std::uint64_t file_limit = std::uint64_t(limit) + header_room;
  TempFile output;
  // ffmpeg applies options to the file named after them, so the guard must come before -i. Its -y
  // is needed because the output file already exists, empty.
  std::vector<std::string> args = INPUT_GUARD;
  args.insert(args.end(), {"-f", std::string(known->demuxer), "-i", input.path(), "-vn", "-acodec", "pcm_s16le",
                           "-fs", std::to_string(file_limit), "-f", "wav", output.path()});
  auto result = run_program("ffmpeg", args);
  if (!result) raise_ffmpeg_missing(format);
  if (result->timed_out) throw CouldntDecodeError("Decoding failed: ffmpeg did not finish within " + time_limit_text());
  if (result->exit_code != 0)
    throw CouldntDecodeError("Decoding failed. ffmpeg returned error code: " + std::to_string(result->exit_code) +
                             "\n\nOutput from ffmpeg:\n\n" + result->error_output);
  // A file that reached the limit was cut short, yet ffmpeg may still exit with 0. It must be
  // refused before it is read, or it would pass for a complete, shorter recording.
  if (output.size() >= file_limit) raise_too_large(limit);
  AudioSegment out = wav_from_owned(output.read_all());
  // The file size test allows for the header room, so the samples alone may still be slightly over
  // the limit; this is the exact check.
  if (out.data.size() > limit) raise_too_large(limit);
  return out;
}

std::int64_t AudioSegment::duration_ms() const {
  // Rounds to the nearest millisecond: 22050 frames at 44100 Hz give 500. The frame rate must not
  // be zero, which the WAV reader ensures for segments it makes.
  return static_cast<std::int64_t>(
      std::nearbyint(1000.0 * static_cast<double>(frame_count()) / static_cast<double>(frame_rate)));
}

AudioSegment AudioSegment::slice(std::int64_t start_ms, std::int64_t end_ms) const {
  const std::int64_t length = duration_ms();
  // The start is clamped first and then serves as the lower bound of the end. A negative start
  // becomes 0, and on a long enough segment slice(800, 300) gives an empty one rather than an
  // error.
  start_ms = std::clamp<std::int64_t>(start_ms, 0, length);
  end_ms = std::clamp<std::int64_t>(end_ms, start_ms, length);
  auto frame_at = [this](std::int64_t ms) {
    // The cap is needed because duration_ms may round up. Thirty frames at 44100 Hz count as 1 ms,
    // which would map to frame 44, so the result is held at 30.
    return std::min(frame_count(), static_cast<std::int64_t>(static_cast<double>(ms) * frame_rate / 1000.0));
  };
  AudioSegment out = *this;
  const auto width = static_cast<std::size_t>(frame_width());
  const auto first = static_cast<std::size_t>(frame_at(start_ms));
  const auto last = static_cast<std::size_t>(frame_at(end_ms));
  // Positions are counted in whole frames and multiplied by the width, so a cut never separates
  // the channels or bytes of one frame.
  out.data = data.substr(first * width, (last - first) * width);
  return out;
}

std::string AudioSegment::to_wav() const {
  std::string out;
  // The header takes 44 bytes: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for the start of
  // the data chunk.
  out.reserve(44 + data.size());
  const auto data_size = static_cast<std::uint32_t>(data.size());
  out += "RIFF";
  // The RIFF size leaves out the eight bytes before WAVE, so it is 44 - 8 = 36 plus the samples.
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  // The fmt body has 16 bytes, and the tag 1 written next marks integer PCM, the same encoding
  // that read_wav_layout accepts.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint16_t>(channels));
  put_u32(out, static_cast<std::uint32_t>(frame_rate));
  // Bytes per second: 44100 Hz with 4-byte frames gives 176400.
  put_u32(out, static_cast<std::uint32_t>(frame_rate * frame_width()));
  put_u16(out, static_cast<std::uint16_t>(frame_width()));
  put_u16(out, static_cast<std::uint16_t>(sample_width * 8));
  out += "data";
  put_u32(out, data_size);
  out += data;
  // Keeps the chunk at an even length, matching the padding that read_wav_layout steps over.
  if (data.size() & 1) out.push_back('\0');
  return out;
}

std::string AudioSegment::export_as(std::string_view format, std::optional<std::string> bitrate) const {
  // WAV needs no external program, and the bitrate has no effect on it.
  if (format == "wav") return to_wav();
  const AudioFormat* known = known_format(format);
  if (known == nullptr)
    throw CouldntEncodeError("Encoding failed: unsupported audio format '" + std::string(format) + "'");
  TempFile input;
  input.write(to_wav());
  TempFile output;
  std::vector<std::string> args = INPUT_GUARD;
  // The input is always the WAV written above, so its demuxer is fixed. The bitrate follows -i
  // because it belongs to the output.
  args.insert(args.end(), {"-f", "wav", "-i", input.path(), "-vn"});
  if (bitrate) args.insert(args.end(), {"-b:a", *bitrate});
  // Uses the muxer name here, where decoding uses the demuxer: m4a is written with "ipod".
  args.insert(args.end(), {"-f", std::string(known->muxer), output.path()});
  auto result = run_program("ffmpeg", args);
  if (!result) raise_ffmpeg_missing(format);
  if (result->timed_out) throw CouldntEncodeError("Encoding failed: ffmpeg did not finish within " + time_limit_text());
  if (result->exit_code != 0)
    throw CouldntEncodeError("Encoding failed. ffmpeg returned error code: " + std::to_string(result->exit_code) +
                             "\n\nOutput from ffmpeg:\n\n" + result->error_output);
  // The encoded bytes are read into memory before the two temporary files are removed at the end
  // of the function.
  return output.read_all();
}

}  // namespace zintra_ridizirad::schema::content_policy
