/*
 * Guesses a MIME type from a path's extension alone, without opening the path. The lookup table is
 * built on first use from a built-in list overlaid with /etc/mime.types, and is only read
 * afterwards. A guess splits the extension off, expands shorthand suffixes such as ".tgz", drops
 * at most one compression suffix and looks up what remains in lower case. An extension that is not
 * in the table gives nullopt.
 */
#include "zintra_ridizirad/utils/mime_types.hpp"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace zintra_ridizirad::utils {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// CPython 3.11's built-in strict table (mimetypes._types_map_default), overlaid by the system's
// list the way `mimetypes.init` reads it: every extension of a line maps to that line's type, a
// later line winning.
const Table& types_map() {
  // The lambda runs once, on the first call; the language makes that initialisation thread-safe,
  // and the const table can then be read without a lock. A change to /etc/mime.types after that is
  // not seen until the process restarts.
  static const Table table = [] {
    // Keys carry the leading dot, because splitext keeps it, and are written in lower case,
    // because guess_mime_type lowers the extension before the lookup. A key added here with a
    // capital letter would never be found.
    Table out = {
      {".3g2", "audio/3gpp2"},
      {".3gp", "audio/3gpp"},
      {".3gpp", "audio/3gpp"},
      {".3gpp2", "audio/3gpp2"},
      {".a", "application/octet-stream"},
      {".aac", "audio/aac"},
      {".adts", "audio/aac"},
      {".ai", "application/postscript"},
      {".aif", "audio/x-aiff"},
      {".aifc", "audio/x-aiff"},
      {".aiff", "audio/x-aiff"},
      {".ass", "audio/aac"},
      {".au", "audio/basic"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bat", "text/plain"},
      {".bcpio", "application/x-bcpio"},
      {".bin", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".c", "text/plain"},
      {".cdf", "application/x-netcdf"},
      {".cpio", "application/x-cpio"},
      {".csh", "application/x-csh"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".dll", "application/octet-stream"},
      {".doc", "application/msword"},
      {".dot", "application/msword"},
      {".dvi", "application/x-dvi"},
      {".eml", "message/rfc822"},
      {".eps", "application/postscript"},
      {".etx", "text/x-setext"},
      {".exe", "application/octet-stream"},
      {".gif", "image/gif"},
      {".gtar", "application/x-gtar"},
      {".h", "text/plain"},
      {".h5", "application/x-hdf5"},
      {".hdf", "application/x-hdf"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ief", "image/ief"},
      {".jpe", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "application/javascript"},
      {".json", "application/json"},
      {".ksh", "text/plain"},
      {".latex", "application/x-latex"},
      {".loas", "audio/aac"},
      {".m1v", "video/mpeg"},
      {".m3u", "application/vnd.apple.mpegurl"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".man", "application/x-troff-man"},
      {".me", "application/x-troff-me"},
      {".mht", "message/rfc822"},
      {".mhtml", "message/rfc822"},
      {".mif", "application/x-mif"},
      {".mjs", "application/javascript"},
      {".mov", "video/quicktime"},
      {".movie", "video/x-sgi-movie"},
      {".mp2", "audio/mpeg"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpa", "video/mpeg"},
      {".mpe", "video/mpeg"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".ms", "application/x-troff-ms"},
      {".n3", "text/n3"},
      {".nc", "application/x-netcdf"},
      {".nq", "application/n-quads"},
      {".nt", "application/n-triples"},
      {".nws", "message/rfc822"},
      {".o", "application/octet-stream"},
      {".obj", "application/octet-stream"},
      {".oda", "application/oda"},
      {".opus", "audio/opus"},
      {".p12", "application/x-pkcs12"},
      {".p7c", "application/pkcs7-mime"},
      {".pbm", "image/x-portable-bitmap"},
      {".pdf", "application/pdf"},
      {".pfx", "application/x-pkcs12"},
      {".pgm", "image/x-portable-graymap"},
      {".pl", "text/plain"},
      {".png", "image/png"},
      {".pnm", "image/x-portable-anymap"},
      {".pot", "application/vnd.ms-powerpoint"},
      {".ppa", "application/vnd.ms-powerpoint"},
      {".ppm", "image/x-portable-pixmap"},
      {".pps", "application/vnd.ms-powerpoint"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".ps", "application/postscript"},
      {".pwz", "application/vnd.ms-powerpoint"},
      {".py", "text/x-python"},
      {".pyc", "application/x-python-code"},
      {".pyo", "application/x-python-code"},
      {".qt", "video/quicktime"},
      {".ra", "audio/x-pn-realaudio"},
      {".ram", "application/x-pn-realaudio"},
      {".ras", "image/x-cmu-raster"},
      {".rdf", "application/xml"},
      {".rgb", "image/x-rgb"},
      {".roff", "application/x-troff"},
      {".rtx", "text/richtext"},
      {".sgm", "text/x-sgml"},
      {".sgml", "text/x-sgml"},
      {".sh", "application/x-sh"},
      {".shar", "application/x-shar"},
      {".snd", "audio/basic"},
      {".so", "application/octet-stream"},
      {".src", "application/x-wais-source"},
      {".srt", "text/plain"},
      {".sv4cpio", "application/x-sv4cpio"},
      {".sv4crc", "application/x-sv4crc"},
      {".svg", "image/svg+xml"},
      {".swf", "application/x-shockwave-flash"},
      {".t", "application/x-troff"},
      {".tar", "application/x-tar"},
      {".tcl", "application/x-tcl"},
      {".tex", "application/x-tex"},
      {".texi", "application/x-texinfo"},
      {".texinfo", "application/x-texinfo"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".tr", "application/x-troff"},
      {".trig", "application/trig"},
      {".tsv", "text/tab-separated-values"},
      {".txt", "text/plain"},
      {".ustar", "application/x-ustar"},
      {".vcf", "text/x-vcard"},
      {".vtt", "text/vtt"},
      {".wasm", "application/wasm"},
      {".wav", "audio/x-wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".wiz", "application/msword"},
      {".wsdl", "application/xml"},
      {".xbm", "image/x-xbitmap"},
      {".xlb", "application/vnd.ms-excel"},
      {".xls", "application/vnd.ms-excel"},
      {".xml", "text/xml"},
      {".xpdl", "application/xml"},
      {".xpm", "image/x-xpixmap"},
      {".xsl", "application/xml"},
      {".xwd", "image/x-xwindowdump"},
      {".zip", "application/zip"}

    };
    // Where the file does not exist, the stream starts out failed, the loop below does not run,
    // and the built-in entries stand alone.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // As Python reads it: words up to the first one that starts with '#'.
      std::istringstream words(line);
      std::string type;
      // A blank line yields no first word and is skipped like a comment. The front() calls are
      // valid because a successful >> stores at least one character.
      if (!(words >> type) || type.front() == '#') continue;
      // Assigning through [] is what lets the system's list replace a built-in entry; insert or
      // emplace would keep the old one. For example, "text/html html htm # web" sets ".html" and
      // ".htm" and stops at the "#". A line with a type but no suffixes adds nothing.
      for (std::string suffix; words >> suffix && suffix.front() != '#';) out["." + suffix] = type;
    }
    return out;
  }();
  return table;
}

// posixpath.splitext: the extension of the last path component, where leading dots do not
// start one.
std::pair<std::string, std::string> splitext(std::string_view path) {
  // The last slash bounds the search to the final component; with no slash, the whole path is the
  // name.
  const auto slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  // A dot before the name belongs to a directory: "conf.d/file" has no extension.
  if (dot == std::string_view::npos || dot < name_start) return {std::string(path), ""};
  std::size_t first = name_start;
  while (first < dot && path[first] == '.') ++first;
  // Only dots stand before the last dot, so the name is something like ".bashrc" and has no
  // extension. In ".a.txt" the scan stops at "a", which gives ".a" and ".txt".
  if (first == dot) return {std::string(path), ""};
  // The dot goes with the extension, so the two halves joined give the path again: "x/b.tar.gz"
  // becomes "x/b.tar" and ".gz".
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// the negative values a plain char may hold in non-ASCII text.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The returned string is a copy, so callers hold no reference into the table. The compression
// found on the way is dropped, not reported: "x.svgz" gives the type of ".svg".
std::optional<std::string> guess_mime_type(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> suffix_map = {
      {".svgz", ".svg.gz"}, {".tgz", ".tar.gz"}, {".taz", ".tar.gz"},
      {".tz", ".tar.gz"},   {".tbz2", ".tar.bz2"}, {".txz", ".tar.xz"}};
  // Compared with the extension as written, so ".Z" counts as compression and ".z" does not.
  static const char* const encodings[] = {".gz", ".Z", ".bz2", ".xz", ".br"};

  auto [base, ext] = splitext(path);
  // A suffix standing for two is expanded; compression suffixes match case-sensitively.
  for (;;) {
    // "x.tgz" becomes "x.tar.gz", which splits into "x.tar" and ".gz". The loop ends because no
    // expansion ends in a suffix that is itself a key here; a new entry must keep that so.
    auto it = suffix_map.find(lower(ext));
    if (it == suffix_map.end()) break;
    // The joined string is a temporary, but splitext returns strings of its own, so overwriting
    // base and ext is fine.
    std::tie(base, ext) = splitext(base + it->second);
  }
  for (const char* encoding : encodings) {
    if (ext == encoding) {
      // The extension under the compression decides: "x.tar.gz" is looked up as ".tar". For
      // "notes.gz" nothing is left, ext becomes empty and the result is nullopt. The break keeps
      // it to one layer.
      std::tie(base, ext) = splitext(base);
      break;
    }
  }
  const auto& table = types_map();
  // An empty extension finds nothing, since each key has at least a dot and one more character.
  if (auto it = table.find(lower(ext)); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace zintra_ridizirad::utils
