#pragma once
// A ZIP archive written in memory: each entry compressed with DEFLATE (zlib), its CRC-32 and
// sizes in the local header and the central directory, names flagged as UTF-8 when they are valid
// UTF-8 (other bytes are written unflagged, as a reader then takes them). Every entry has
// the same fixed timestamp (1980-01-01 00:00, the format's earliest), so the same entries always
// give the same bytes.
//
//   std::string archive = make_zip_archive({{"pdf-tools/SKILL.md", skill_md}});
//
// The archive is the plain format without ZIP64: an entry or an archive of 4 GiB or more, or
// 65,535 entries or more, raise ValueError.
//
// A name that an extracting reader could take outside its target folder or for another entry is
// refused with ValueError before anything is written: an empty name, a NUL byte, a backslash, an
// absolute path ("/x"), a drive letter ("C:x"), a ".." segment, and a name given twice.
#include <string>
#include <vector>

namespace zintra_ridizirad::utils {

struct ZipEntry {
  std::string name;  // the path inside the archive, "/"-separated, UTF-8
  std::string data;
};

std::string make_zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace zintra_ridizirad::utils
