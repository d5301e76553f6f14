/*
 * Reads a file into memory with an upper bound on its size. Too much content gives an empty
 * optional, while a failure to open, inspect or read throws, with a missing file told apart from
 * other errors.
 */
#include "zintra_core/utils/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/os_error.hpp"

namespace zintra_core::utils {

namespace {

[[noreturn]] void raise_for(int error, const std::filesystem::path& path) {
  const std::string text = text::os_error_text(error, path.string());
  if (error == ENOENT) throw FileNotFoundError(text);
  throw OSError(text);
}

// Closes the descriptor on each way out, including the throws and early returns.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

std::optional<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_for(errno, path);
  Descriptor descriptor{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_for(errno, path);
  // Opening a directory for reading succeeds on Linux, so it is refused here with the matching
  // error code.
  if (S_ISDIR(info.st_mode)) raise_for(EISDIR, path);
  // A regular file says its size; a device or a pipe is read up to one byte past the bound.
  if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::nullopt;
  std::string out;
  if (S_ISREG(info.st_mode)) out.reserve(static_cast<std::size_t>(info.st_size));
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    // The extra byte shows that the bound was passed: with a bound of 10 and 8 bytes held, up to 3
    // are asked for. This also catches a file that grows after its size was checked.
    const std::size_t room = max_bytes + 1 - out.size();
    const std::size_t size = out.size();
    out.resize(size + std::min(kChunk, room));
    const ssize_t got = ::read(fd, out.data() + size, out.size() - size);
    if (got < 0) {
      if (errno == EINTR) {
        // Drops the space added for the interrupted read, so that the retry appends at the same
        // place.
        out.resize(size);
        continue;
      }
      raise_for(errno, path);
    }
    out.resize(size + static_cast<std::size_t>(got));
    if (got == 0) return out;
    if (out.size() > max_bytes) return std::nullopt;
  }
}

}  // namespace zintra_core::utils
