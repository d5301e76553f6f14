/*
 * Works out what an attachment holds and which file extension suits it. sniff_signature compares
 * the leading bytes with fixed signatures and hands ISO media boxes and ZIP containers to helpers
 * that look further in; libmagic_mime_type asks libmagic instead. The two do not call each other,
 * so the order in which they are tried is up to the caller. guess_extension goes from a MIME type
 * to an extension through two tables, which are built on first use and stay unchanged afterwards,
 * so threads may read them together.
 */
#include "mime_detection.hpp"

#include <magic.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "zintra_core/text/base64.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment_constants.hpp"

namespace zintra_ridizirad::schema::detail {
namespace {

// The size test has to come first, as substr throws std::out_of_range when the offset lies past
// the end. For the bytes "RIFF" and the prefix "WEBP" at offset 8 it asks whether 4 >= 12 and
// yields false, so short or empty input needs no check by the caller.
bool starts(std::string_view bytes, std::string_view prefix, std::size_t offset = 0) {
  return bytes.size() >= offset + prefix.size() && bytes.substr(offset, prefix.size()) == prefix;
}

using namespace std::string_view_literals;

// ISO base media files ("ftyp" boxes): the major brand decides.
std::optional<SniffedType> sniff_ftyp(std::string_view b) {
  // Bytes 0 to 3 hold the box size, 4 to 7 "ftyp" and 8 to 11 the brand, so fewer than 12 bytes
  // cannot be judged.
  if (!starts(b, "ftyp", 4) || b.size() < 12) return std::nullopt;
  std::string_view brand = b.substr(8, 4);
  if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "heim" || brand == "heis")
    return SniffedType{"image/heic", "heic"};
  if (brand == "avif" || brand == "avis") return SniffedType{"image/avif", "avif"};
  if (brand == "qt  ") return SniffedType{"video/quicktime", "mov"};
  if (brand == "M4A " || brand == "M4B ") return SniffedType{"audio/mp4", "m4a"};
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return SniffedType{"video/x-m4v", "m4v"};
  // Three characters are compared because the fourth varies, as in "3gp4" and "3gp5"; the 3g2
  // brands are reported as 3gpp too.
  if (brand.substr(0, 3) == "3gp" || brand.substr(0, 3) == "3g2") return SniffedType{"video/3gpp", "3gp"};
  static constexpr std::array mp4_brands = {"avc1"sv, "dash"sv, "iso2"sv, "iso3"sv, "iso4"sv, "iso5"sv, "iso6"sv,
                                            "isom"sv, "mmp4"sv, "mp41"sv, "mp42"sv, "mp4v"sv, "mp71"sv, "MSNV"sv,
                                            "NDAS"sv, "NDSC"sv, "NSDC"sv, "NDSH"sv, "NDSM"sv, "NDSP"sv, "NDSS"sv,
                                            "NDXC"sv, "NDXH"sv, "NDXM"sv, "NDXP"sv, "NDXS"sv, "F4V "sv, "F4P "sv};
  for (auto known : mp4_brands)
    if (brand == known) return SniffedType{"video/mp4", "mp4"};
  // An unlisted brand is no verdict: sniff_signature goes on with its remaining signatures.
  return std::nullopt;
}

// Office Open XML documents are ZIP files whose first entries name their part folders.
std::optional<SniffedType> sniff_office(std::string_view b) {
  if (!starts(b, "PK\x03\x04"sv)) return std::nullopt;
  // Entry names are not compressed in a ZIP, so a plain text search finds them without unpacking.
  // The cap bounds the work on large files; a folder first named after byte 8192 goes unnoticed.
  std::string_view head = b.substr(0, std::min<std::size_t>(b.size(), 8192));
  if (head.find("word/") != std::string_view::npos)
    return SniffedType{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"};
  if (head.find("xl/") != std::string_view::npos)
    return SniffedType{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"};
  if (head.find("ppt/") != std::string_view::npos)
    return SniffedType{"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"};
  // A ZIP local header takes 30 bytes before the entry name. These formats store an entry called
  // "mimetype" first and uncompressed, so its name and content stand side by side from offset 30
  // when no extra field lies between them.
  if (starts(b, "mimetypeapplication/epub+zip", 30)) return SniffedType{"application/epub+zip", "epub"};
  if (starts(b, "mimetypeapplication/vnd.oasis.opendocument.text", 30))
    return SniffedType{"application/vnd.oasis.opendocument.text", "odt"};
  return std::nullopt;
}

bool is_mp3_frame(std::string_view b) {
  if (b.size() < 2) return false;
  // Plain char may be signed, and the byte 0xFF would then read as -1 and never equal 0xFF.
  auto c0 = static_cast<unsigned char>(b[0]), c1 = static_cast<unsigned char>(b[1]);
  return c0 == 0xFF && (c1 == 0xFB || c1 == 0xF3 || c1 == 0xF2);
}

// The result is a view into the caller's text, which must outlive it. The carriage return is
// dropped at the end, for files with CRLF line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// /etc/mime.types: "type ext ext ...", read once.
const std::map<std::string, std::string, std::less<>>& system_mime_types() {
  // The lambda runs on the first call, and other threads wait until it is done. If the file cannot
  // be opened, getline fails at once and the table stays empty, so lookups find nothing.
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      std::string_view view = trim(line);
      if (view.empty() || view.front() == '#') continue;
      std::istringstream words{std::string(view)};
      std::string type, ext;
      // A type listed without an extension fails the second read and is skipped. The first
      // extension counts, and emplace keeps the first line of a repeated type: "image/jpeg jpeg
      // jpg" gives ".jpeg".
      if (words >> type >> ext) out.emplace(type, "." + ext);
    }
    return out;
  }();
  return table;
}

// Keys and values are views of string literals, which live as long as the program. A new entry
// needs its leading dot, since guess_extension returns the value as it stands.
const std::map<std::string_view, std::string_view, std::less<>>& builtin_mime_types() {
  // The conventional first extension of each common MIME type.
  static const std::map<std::string_view, std::string_view, std::less<>> table = {
    {"application/javascript", ".js"},
    {"application/json", ".json"},
    {"application/manifest+json", ".webmanifest"},
    {"application/msword", ".doc"},
    {"application/n-quads", ".nq"},
    {"application/n-triples", ".nt"},
    {"application/octet-stream", ".bin"},
    {"application/oda", ".oda"},
    {"application/pdf", ".pdf"},
    {"application/pkcs7-mime", ".p7c"},
    {"application/postscript", ".ps"},
    {"application/trig", ".trig"},
    {"application/vnd.apple.mpegurl", ".m3u"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/wasm", ".wasm"},
    {"application/x-bcpio", ".bcpio"},
    {"application/x-cpio", ".cpio"},
    {"application/x-csh", ".csh"},
    {"application/x-dvi", ".dvi"},
    {"application/x-gtar", ".gtar"},
    {"application/x-hdf", ".hdf"},
    {"application/x-hdf5", ".h5"},
    {"application/x-latex", ".latex"},
    {"application/x-mif", ".mif"},
    {"application/x-netcdf", ".cdf"},
    {"application/x-pkcs12", ".p12"},
    {"application/x-pn-realaudio", ".ram"},
    {"application/x-python-code", ".pyc"},
    {"application/x-sh", ".sh"},
    {"application/x-shar", ".shar"},
    {"application/x-shockwave-flash", ".swf"},
    {"application/x-sv4cpio", ".sv4cpio"},
    {"application/x-sv4crc", ".sv4crc"},
    {"application/x-tar", ".tar"},
    {"application/x-tcl", ".tcl"},
    {"application/x-tex", ".tex"},
    {"application/x-texinfo", ".texi"},
    {"application/x-troff", ".roff"},
    {"application/x-troff-man", ".man"},
    {"application/x-troff-me", ".me"},
    {"application/x-troff-ms", ".ms"},
    {"application/x-ustar", ".ustar"},
    {"application/x-wais-source", ".src"},
    {"application/xml", ".xsl"},
    {"application/zip", ".zip"},
    {"audio/3gpp", ".3gp"},
    {"audio/3gpp2", ".3g2"},
    {"audio/aac", ".aac"},
    {"audio/basic", ".au"},
    {"audio/mpeg", ".mp3"},
    {"audio/opus", ".opus"},
    {"audio/x-aiff", ".aif"},
    {"audio/x-pn-realaudio", ".ra"},
    {"audio/x-wav", ".wav"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/ief", ".ief"},
    {"image/jpeg", ".jpg"},
    {"image/heic", ".heic"},
    {"image/heif", ".heif"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tiff"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"image/x-cmu-raster", ".ras"},
    {"image/x-portable-anymap", ".pnm"},
    {"image/x-portable-bitmap", ".pbm"},
    {"image/x-portable-graymap", ".pgm"},
    {"image/x-portable-pixmap", ".ppm"},
    {"image/x-rgb", ".rgb"},
    {"image/x-xbitmap", ".xbm"},
    {"image/x-xpixmap", ".xpm"},
    {"image/x-xwindowdump", ".xwd"},
    {"message/rfc822", ".eml"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/n3", ".n3"},
    {"text/plain", ".txt"},
    {"text/richtext", ".rtx"},
    {"text/tab-separated-values", ".tsv"},
    {"text/vtt", ".vtt"},
    {"text/x-python", ".py"},
    {"text/x-setext", ".etx"},
    {"text/x-sgml", ".sgm"},
    {"text/x-vcard", ".vcf"},
    {"text/xml", ".xml"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpeg"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-msvideo", ".avi"},
    {"video/x-sgi-movie", ".movie"},
  };
  return table;
}

// Owns one libmagic handle. After construction the cookie is either open with the default database
// loaded or null, so a null test is all a user needs.
struct MagicCookie {
  magic_t cookie = nullptr;
  MagicCookie() {
    cookie = magic_open(MAGIC_MIME_TYPE);
    if (cookie && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~MagicCookie() {
    if (cookie) magic_close(cookie);
  }
  // A copy would hold the same handle and close it a second time.
  MagicCookie(const MagicCookie&) = delete;
  MagicCookie& operator=(const MagicCookie&) = delete;
};

}  // namespace

// The first match wins, so a narrow signature has to stand before a broader one that covers it.
// The sv suffix matters where a literal contains a zero byte: "MM\0*"sv has four characters, while
// the plain literal would turn into a view of just "MM".
std::optional<SniffedType> sniff_signature(std::string_view b) {
  // Images.
  if (starts(b, "\xFF\xD8\xFF"sv)) return SniffedType{"image/jpeg", "jpg"};
  if (starts(b, "\x89PNG\r\n\x1A\n"sv)) return SniffedType{"image/png", "png"};
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return SniffedType{"image/gif", "gif"};
  // RIFF is a container shared by WebP, AVI and WAV. Bytes 4 to 7 hold a size, so the form name at
  // offset 8 tells them apart.
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return SniffedType{"image/webp", "webp"};
  if (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv)) return SniffedType{"image/tiff", "tif"};
  // Two letters alone say little, so the 14 bytes of a BMP file header must be there as well.
  if (starts(b, "BM") && b.size() >= 14) return SniffedType{"image/bmp", "bmp"};
  if (starts(b, "8BPS")) return SniffedType{"image/vnd.adobe.photoshop", "psd"};
  if (starts(b, "\0\0\1\0"sv) && b.size() >= 6) return SniffedType{"image/x-icon", "ico"};
  if (auto t = sniff_ftyp(b)) return t;
  // Video.
  if (starts(b, "\x1A\x45\xDF\xA3"sv)) {
    // WebM is Matroska with the document type "webm". Searching the first 4096 bytes for it spares
    // parsing the header.
    std::string_view head = b.substr(0, std::min<std::size_t>(b.size(), 4096));
    if (head.find("webm") != std::string_view::npos) return SniffedType{"video/webm", "webm"};
    return SniffedType{"video/x-matroska", "mkv"};
  }
  if (starts(b, "RIFF") && starts(b, "AVI ", 8)) return SniffedType{"video/x-msvideo", "avi"};
  if (starts(b, "FLV\x01"sv)) return SniffedType{"video/x-flv", "flv"};
  if (starts(b, "\0\0\1\xBA"sv) || starts(b, "\0\0\1\xB3"sv)) return SniffedType{"video/mpeg", "mpg"};
  // Audio.
  if (starts(b, "ID3") || is_mp3_frame(b)) return SniffedType{"audio/mpeg", "mp3"};
  if (starts(b, "OggS")) return SniffedType{"audio/ogg", "ogg"};
  if (starts(b, "fLaC")) return SniffedType{"audio/x-flac", "flac"};
  if (starts(b, "RIFF") && starts(b, "WAVE", 8)) return SniffedType{"audio/x-wav", "wav"};
  if (starts(b, "#!AMR")) return SniffedType{"audio/amr", "amr"};
  if (starts(b, "MThd")) return SniffedType{"audio/midi", "mid"};
  if (starts(b, "FORM") && starts(b, "AIFF", 8)) return SniffedType{"audio/x-aiff", "aiff"};
  if (starts(b, "\xFF\xF1"sv) || starts(b, "\xFF\xF9"sv)) return SniffedType{"audio/aac", "aac"};
  // Documents and archives.
  if (starts(b, "%PDF")) return SniffedType{"application/pdf", "pdf"};
  // Must precede the plain ZIP test, whose first signature would otherwise claim these documents.
  if (auto t = sniff_office(b)) return t;
  if (starts(b, "PK\x03\x04"sv) || starts(b, "PK\x05\x06"sv) || starts(b, "PK\x07\x08"sv))
    return SniffedType{"application/zip", "zip"};
  // Older Office formats such as doc and xls share this container, so the result names the
  // container and not the kind of document.
  if (starts(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return SniffedType{"application/x-ole-storage", "ole"};
  if (starts(b, "{\\rtf")) return SniffedType{"application/rtf", "rtf"};
  if (starts(b, "\x1F\x8B"sv)) return SniffedType{"application/gzip", "gz"};
  if (starts(b, "BZh")) return SniffedType{"application/x-bzip2", "bz2"};
  if (starts(b, "7z\xBC\xAF\x27\x1C"sv)) return SniffedType{"application/x-7z-compressed", "7z"};
  if (starts(b, "Rar!\x1A\x07"sv)) return SniffedType{"application/vnd.rar", "rar"};
  // The literal is split because a hex escape takes in all hex digits that follow: in one piece,
  // the 7 would become part of \xFD.
  if (starts(b, "\xFD" "7zXZ\0"sv)) return SniffedType{"application/x-xz", "xz"};
  if (starts(b, "\x28\xB5\x2F\xFD"sv)) return SniffedType{"application/zstd", "zst"};
  // A tar file starts with the name of its first member and has its mark at byte 257, so at least
  // 262 bytes are needed to recognise one.
  if (starts(b, "ustar", 257)) return SniffedType{"application/x-tar", "tar"};
  if (starts(b, "SQLite format 3\0"sv)) return SniffedType{"application/x-sqlite3", "sqlite"};
  if (starts(b, "wOFF")) return SniffedType{"application/font-woff", "woff"};
  if (starts(b, "wOF2")) return SniffedType{"application/font-woff", "woff2"};
  return std::nullopt;
}

std::string libmagic_mime_type(std::string_view bytes) {
  // A libmagic handle is not safe to share between threads: one per thread.
  thread_local MagicCookie magic;
  // A failed load is not retried: the thread keeps its null cookie and each later call from it
  // throws again.
  if (!magic.cookie) throw exceptions::RidiziradRuntimeError("The file type database could not be loaded.");
  // The text belongs to the handle and may be overwritten by the next call on it; returning a
  // std::string copies it in time.
  if (const char* result = magic_buffer(magic.cookie, bytes.data(), bytes.size())) return result;
  // libmagic can give up without saying why: 5.44 does on a UTF-32 byte-order mark ahead of bytes
  // that are no UTF-32 ("00 00 FE FF FF A3 C3 02"). It found no type then, which it says of any
  // other bytes it cannot type with the generic one; only a failure with a reason is an error.
  const char* reason = magic_error(magic.cookie);
  if (!reason) return std::string(DEFAULT_MIME_TYPE);
  throw exceptions::RidiziradRuntimeError(std::string("File type detection failed: ") + reason);
}

// Matching is exact, so "text/html; charset=utf-8" is found in neither table and parameters must
// be stripped beforehand. With the built-in table first, "image/jpeg" gives ".jpg" even on a
// machine whose own list starts with jpeg.
std::optional<std::string> guess_extension(std::string_view mime_type) {
  const auto& builtin = builtin_mime_types();
  if (auto it = builtin.find(mime_type); it != builtin.end()) return std::string(it->second);
  const auto& system = system_mime_types();
  if (auto it = system.find(mime_type); it != system.end()) return it->second;
  return std::nullopt;
}

std::string base64_decode(std::string_view text) { return zintra_core::text::base64_decode(text, false); }

}  // namespace zintra_ridizirad::schema::detail
