/*
 * Builds a complete ZIP archive in memory, without ZIP64, from named entries. Names are all
 * checked before any output is made; each entry is then compressed and appended as a local record
 * while a matching central directory record grows in a second buffer. The directory and the end
 * record follow the last entry. Sizes, offsets and the entry count are checked against the
 * format's field widths, and a value that does not fit throws. Timestamps are constant, so the
 * time of the call does not affect the output.
 */
#include "zintra_ridizirad/utils/zip.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint16_t kVersion = 20;            // 2.0: DEFLATE
// The high byte names Unix as the creating system, which tells readers to take the high half of
// the external attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | kVersion;
constexpr std::uint16_t kUtf8Names = 1 << 11;     // general purpose flag: names are UTF-8
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                           // 00:00:00
// The year is stored as an offset from 1980 and month and day count from 1, so the earliest valid
// date is 33, not 0.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;     // 1980-01-01
constexpr std::uint32_t kRegularFile = 0100644u << 16;          // Unix mode in the high half
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

// Writes the lowest byte first, as ZIP requires on any host: 0x04034b50 becomes the bytes 50 4b 03
// 04.
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The all-ones value is refused as well, because ZIP reserves it to say that the real number is in
// a ZIP64 field.
std::uint32_t checked32(std::uint64_t value, const char* what) {
  if (value >= kMax32) throw zintra_core::ValueError(std::string("ZIP archive too large: ") + what + " needs ZIP64");
  return static_cast<std::uint32_t>(value);
}

// Raw DEFLATE (no zlib header), at zlib's default level, as Python's zipfile writes it.
std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  // Negative window bits make zlib leave out its header and checksum; ZIP entries hold the bare
  // stream and carry their own CRC.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw zintra_core::RuntimeError("zlib could not start a DEFLATE stream");
  // This bound is large enough for the whole output, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // make_zip_archive has already passed the size through checked32, so the narrowing loses
  // nothing.
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  // The stream is released before the status is tested, so the throw below does not leak zlib's
  // state.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw zintra_core::RuntimeError("zlib could not compress a ZIP entry");
  out.resize(written);
  return out;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t low = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, low = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, low = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, low = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. For C3 A9 this gives 3, and the loop then makes 0xE9.
    std::uint32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The lead byte alone does not rule out these cases: E0 80 80 is overlong, ED A0 80 is a
    // surrogate, and F4 90 80 80 lies past the last code point.
    if (cp < low || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Refuses a name an extracting reader could take outside its folder, or for another entry. The
// message names the rule, never the name (it may come from outside).
void check_entry_name(std::string_view name) {
  auto refuse = [](const char* why) { throw zintra_core::ValueError(std::string("Unsafe ZIP entry name: ") + why); };
  // Each refusal throws, so this check must come first: the front() calls below need a non-empty
  // name.
  if (name.empty()) refuse("it is empty");
  if (name.find('\0') != std::string_view::npos) refuse("it holds a NUL byte");
  if (name.find('\\') != std::string_view::npos) refuse("it holds a backslash");
  if (name.front() == '/') refuse("it is an absolute path");
  const auto first = static_cast<unsigned char>(name.front());
  // Setting bit 0x20 folds upper case to lower, so "C:" and "c:" are both caught.
  if (name.size() >= 2 && name[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z'))
    refuse("it starts with a drive letter");
  // Only a whole segment counts: "a/../b" is refused, "a..b" passes. When no slash is left, end is
  // the size and start moves past it, which ends the loop.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") refuse("it holds a '..' segment");
    start = end + 1;
  }
}

}  // namespace

// An empty list is accepted and yields just the 22-byte end record.
std::string make_zip_archive(const std::vector<ZipEntry>& entries) {
  // The count is stored in 16 bits and 65535 is reserved for ZIP64, so 65534 entries is the limit.
  if (entries.size() >= 0xffff) throw zintra_core::ValueError("ZIP archive too large: too many entries for ZIP64-less archives");
  // The views borrow the names from `entries`, which outlives the set. Names are compared byte by
  // byte, so those differing in case are distinct.
  std::set<std::string_view> names;
  for (const auto& entry : entries) {
    check_entry_name(entry.name);
    if (!names.insert(entry.name).second) throw zintra_core::ValueError("Unsafe ZIP entry name: it is given twice");
  }
  std::string archive;
  std::string directory;
  for (const auto& entry : entries) {
    // One deflate call takes at most 4 GiB of input (uInt); larger entries need ZIP64 anyway.
    const std::uint32_t size = checked32(entry.data.size(), "an entry");
    if (entry.name.size() > 0xffff) throw zintra_core::ValueError("ZIP entry name too long");
    const auto name_size = static_cast<std::uint16_t>(entry.name.size());
    // Plain ASCII names are valid UTF-8 and get the flag too; other bytes are stored as given,
    // without it.
    const std::uint16_t flags = is_utf8(entry.name) ? kUtf8Names : 0;
    // The checksum covers the uncompressed data, so it must be taken from entry.data and not from
    // the deflated text.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    const std::string compressed = deflate_raw(entry.data);
    const std::uint32_t compressed_size = checked32(compressed.size(), "an entry");
    // Must be read before the local header is appended, since the directory points at that
    // header's first byte. The header takes 30 bytes, so after a first entry with a 5-byte name
    // and 10 compressed bytes the next offset is 45.
    const std::uint32_t offset = checked32(archive.size(), "the archive");

    // Field order and widths are fixed by the format. CRC and sizes are known by now, so they go
    // straight into the header and no trailing descriptor is needed.
    put32(archive, kLocalHeader);
    put16(archive, kVersion);
    put16(archive, flags);
    put16(archive, kDeflate);
    put16(archive, kDosTime);
    put16(archive, kDosDate);
    put32(archive, crc);
    put32(archive, compressed_size);
    put32(archive, size);
    put16(archive, name_size);
    put16(archive, 0);  // no extra field
    archive += entry.name;
    archive += compressed;

    // Repeats the local header's values, which must agree with it, and adds the file mode and the
    // offset.
    put32(directory, kCentralHeader);
    put16(directory, kMadeByUnix);
    put16(directory, kVersion);
    put16(directory, flags);
    put16(directory, kDeflate);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, compressed_size);
    put32(directory, size);
    put16(directory, name_size);
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, kRegularFile);
    put32(directory, offset);
    directory += entry.name;
  }
  // Taken before the directory is appended, because this is where the directory will start.
  const std::uint32_t directory_offset = checked32(archive.size(), "the archive");
  const std::uint32_t directory_size = checked32(directory.size(), "the central directory");
  archive += directory;
  // Called only for its check: the archive may pass the limit once the directory is added.
  checked32(archive.size(), "the archive");
  put32(archive, kEndOfCentralDirectory);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // disk of the central directory
  // The count is written twice, for this disk and for the whole archive; they are equal because
  // there is one disk.
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put32(archive, directory_size);
  put32(archive, directory_offset);
  put16(archive, 0);  // comment
  return archive;
}

}  // namespace zintra_ridizirad::utils
