#pragma once
// Reading a whole local file with a bound on its size, for files that a path from the caller
// names (credential files, CSV tables): a device such as /dev/zero, or a pipe that never ends, is
// read no further than the bound instead of until memory runs out.
//
//   auto text = read_file_up_to(path, 1 << 20);   // nullopt: more than 1 MiB
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zintra_core::utils {

// How much of a credential file is read (a service account's JSON, a PEM or DER key: a few KiB).
inline constexpr std::size_t MAX_CREDENTIAL_FILE_BYTES = std::size_t{1} << 20;

// The file's bytes, or nullopt when it holds more than `max_bytes` (at most `max_bytes + 1` are
// read to tell). Python's errors when it cannot be read: FileNotFoundError, or OSError with its
// errno text ("[Errno 21] Is a directory: 'x'").
std::optional<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace zintra_core::utils
