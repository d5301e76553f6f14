#include "zintra_ridizirad/schema/content_policy/audio.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zintra_core/build_config.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

extern char** environ;

namespace zintra_ridizirad::schema::content_policy {

#if ZINTRA_HAVE_AUDIO
ZINTRA_REGISTER_OPTIONAL_PACKAGE(pydub, "pydub", "ZINTRA_WITH_AUDIO");
#endif

const std::vector<AudioFormat> AUDIO_FORMATS = {
    {"mp3", "mp3", "mp3"},    {"wav", "wav", "wav"},   {"flac", "flac", "flac"}, {"ogg", "ogg", "ogg"},
    {"opus", "ogg", "opus"},  {"m4a", "mp4", "ipod"},  {"mp4", "mp4", "mp4"},    {"aac", "aac", "adts"},
    {"webm", "webm", "webm"}, {"aiff", "aiff", "aiff"},
};

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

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

const AudioFormat* known_format(std::string_view name) {
  for (const auto& f : AUDIO_FORMATS)
    if (f.name == name) return &f;
  return nullptr;
}

// --- little-endian helpers ----------------------------------------------------------------

std::uint32_t read_u32(std::string_view b, std::size_t at) {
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
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw exceptions::RidiziradOSError("Could not create a temporary file for audio processing.");
    path_ = std::move(pattern);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw exceptions::RidiziradOSError("Could not write a temporary file for audio processing.");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string read_all() const {
    std::string out;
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
  std::string error_output;
};

// Runs ffmpeg with `args` (after the program name), standard input and output on /dev/null and
// standard error captured. nullopt when no ffmpeg is on PATH.
std::optional<RunResult> run_ffmpeg(const std::vector<std::string>& args) {
  auto program = find_program("ffmpeg");
  if (!program) return std::nullopt;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw exceptions::RidiziradOSError("Could not start ffmpeg.");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(*program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    throw exceptions::RidiziradOSError("Could not start ffmpeg: " + std::string(std::strerror(spawn_error)));
  }

  RunResult result;
  constexpr std::size_t max_kept = 64 * 1024;  // enough for a diagnosis; the rest is drained
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.error_output.size() < max_kept)
      result.error_output.append(buffer, std::min(static_cast<std::size_t>(n), max_kept - result.error_output.size()));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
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

std::optional<std::string> audio_format_for_mime(std::string_view mime_type) {
  const std::string key = lower(mime_type);
  for (const auto& entry : MIME_FORMATS)
    if (entry.key == key) return std::string(entry.format);
  return std::nullopt;
}

std::optional<std::string> audio_format_for_extension(std::string_view extension) {
  std::string key = lower(extension);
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
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    dirs.resize(n);
    if (n > 0) ::confstr(_CS_PATH, dirs.data(), n);
    if (!dirs.empty() && dirs.back() == '\0') dirs.pop_back();
  }
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(program);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

AudioSegment AudioSegment::from_wav(std::string_view bytes) {
  auto fail = [](const std::string& why) -> AudioSegment { throw CouldntDecodeError("Decoding failed: " + why); };
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return fail("not a RIFF/WAVE file");
  std::size_t at = 12;
  bool have_fmt = false;
  AudioSegment out;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    std::uint64_t size = read_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + size > bytes.size()) return fail("truncated fmt chunk");
      std::uint16_t tag = read_u16(bytes, body);
      if (tag == 0xFFFE && size >= 40) tag = read_u16(bytes, body + 24);  // sub-format of the extensible form
      const int channels = read_u16(bytes, body + 2);
      const std::uint32_t rate = read_u32(bytes, body + 4);
      const int bits = read_u16(bytes, body + 14);
      if (tag != 1) return fail("unsupported WAV encoding " + std::to_string(tag));
      if (channels < 1 || rate < 1 || rate > 0x7FFFFFFF || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return fail("unsupported WAV sample layout");
      out.channels = channels;
      out.frame_rate = static_cast<int>(rate);
      out.sample_width = bits / 8;
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return fail("data before fmt chunk");
      // Streamed WAV (ffmpeg writing to a pipe) leaves the size unset or too large: take the rest.
      if (size == 0 || size == 0xFFFFFFFFu || body + size > bytes.size()) size = bytes.size() - body;
      std::string_view samples = bytes.substr(body, static_cast<std::size_t>(size));
      samples = samples.substr(0, samples.size() - samples.size() % static_cast<std::size_t>(out.frame_width()));
      out.data = std::string(samples);
      return out;
    }
    at = body + static_cast<std::size_t>(size) + (size & 1);
  }
  return fail("no data chunk");
}

AudioSegment AudioSegment::from_file(std::string_view bytes, std::string_view format) {
  if (format == "wav") {
    try {
      return from_wav(bytes);
    } catch (const CouldntDecodeError&) {
      // Encodings the reader does not know (float samples, compressed WAV) go through ffmpeg.
    }
  }
  const AudioFormat* known = known_format(format);
  if (known == nullptr) throw CouldntDecodeError("Decoding failed: unsupported audio format '" + std::string(format) + "'");
  TempFile input;
  input.write(bytes);
  TempFile output;
  std::vector<std::string> args = INPUT_GUARD;
  args.insert(args.end(), {"-f", std::string(known->demuxer), "-i", input.path(), "-vn", "-acodec", "pcm_s16le",
                           "-f", "wav", output.path()});
  auto result = run_ffmpeg(args);
  if (!result) raise_ffmpeg_missing(format);
  if (result->exit_code != 0)
    throw CouldntDecodeError("Decoding failed. ffmpeg returned error code: " + std::to_string(result->exit_code) +
                             "\n\nOutput from ffmpeg:\n\n" + result->error_output);
  return from_wav(output.read_all());
}

std::int64_t AudioSegment::duration_ms() const {
  return static_cast<std::int64_t>(
      std::nearbyint(1000.0 * static_cast<double>(frame_count()) / static_cast<double>(frame_rate)));
}

AudioSegment AudioSegment::slice(std::int64_t start_ms, std::int64_t end_ms) const {
  const std::int64_t length = duration_ms();
  start_ms = std::clamp<std::int64_t>(start_ms, 0, length);
  end_ms = std::clamp<std::int64_t>(end_ms, start_ms, length);
  auto frame_at = [this](std::int64_t ms) {
    return std::min(frame_count(), static_cast<std::int64_t>(static_cast<double>(ms) * frame_rate / 1000.0));
  };
  AudioSegment out = *this;
  const auto width = static_cast<std::size_t>(frame_width());
  const auto first = static_cast<std::size_t>(frame_at(start_ms));
  const auto last = static_cast<std::size_t>(frame_at(end_ms));
  out.data = data.substr(first * width, (last - first) * width);
  return out;
}

std::string AudioSegment::to_wav() const {
  std::string out;
  out.reserve(44 + data.size());
  const auto data_size = static_cast<std::uint32_t>(data.size());
  out += "RIFF";
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint16_t>(channels));
  put_u32(out, static_cast<std::uint32_t>(frame_rate));
  put_u32(out, static_cast<std::uint32_t>(frame_rate * frame_width()));
  put_u16(out, static_cast<std::uint16_t>(frame_width()));
  put_u16(out, static_cast<std::uint16_t>(sample_width * 8));
  out += "data";
  put_u32(out, data_size);
  out += data;
  if (data.size() & 1) out.push_back('\0');
  return out;
}

std::string AudioSegment::export_as(std::string_view format, std::optional<std::string> bitrate) const {
  if (format == "wav") return to_wav();
  const AudioFormat* known = known_format(format);
  if (known == nullptr)
    throw CouldntEncodeError("Encoding failed: unsupported audio format '" + std::string(format) + "'");
  TempFile input;
  input.write(to_wav());
  TempFile output;
  std::vector<std::string> args = INPUT_GUARD;
  args.insert(args.end(), {"-f", "wav", "-i", input.path(), "-vn"});
  if (bitrate) args.insert(args.end(), {"-b:a", *bitrate});
  args.insert(args.end(), {"-f", std::string(known->muxer), output.path()});
  auto result = run_ffmpeg(args);
  if (!result) raise_ffmpeg_missing(format);
  if (result->exit_code != 0)
    throw CouldntEncodeError("Encoding failed. ffmpeg returned error code: " + std::to_string(result->exit_code) +
                             "\n\nOutput from ffmpeg:\n\n" + result->error_output);
  return output.read_all();
}

}  // namespace zintra_ridizirad::schema::content_policy
