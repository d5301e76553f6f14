#pragma once
// Reading a CSV file as pandas' read_csv at its default settings followed by to_dict("records")
// reads it (pandas 2.x, the hosts' version):
//
// - "," between fields, '"' quotes with "" for a quote inside, CRLF, LF or CR line ends, a leading
//   UTF-8 byte-order mark dropped, blank and blank-looking lines skipped, the header in the first
//   line: an empty name becomes "Unnamed: <index>", repeated names "a.1", "a.2" (named columns
//   first, skipping names the header already holds);
// - a data cell holding "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan",
//   "1.#IND", "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null" or "None" is NaN;
// - a column whose other cells are all integers gives ints (floats once a cell is NaN), all
//   numbers gives floats, all true/false in any letter case gives bools; anything else stays text;
// - integers past int64's range give uint64 where they fit, else text (pandas' order of attempts);
//   unlike pandas, a float column never takes such an integer that a double does not hold
//   exactly: the column stays text, so distinct cells never become one value;
// - a first data row longer than the header makes its leading fields the index, which records
//   leave out; a later row longer than that raises "pandas.errors.ParserError" ("Error tokenizing
//   data. C error: Expected 2 fields in line 3, saw 3\n"); a short row is padded with NaN; a file
//   with a header only gives no records, one without even a header raises
//   "pandas.errors.EmptyDataError" ("No columns to parse from file").
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "zintra_ridizirad/catalog/value.hpp"

namespace zintra_ridizirad::catalog {

// How much of a CSV file is read: a catalog is far smaller, and a device such as /dev/zero named
// as the file is read no further.
inline constexpr std::size_t MAX_CSV_FILE_BYTES = std::size_t{64} << 20;

// How many cells (columns times data rows) the records may hold: a short row is padded to the
// header's width, so a few megabytes of text could otherwise ask for billions of cells.
inline constexpr std::size_t MAX_CSV_CELLS = 2'000'000;

// The file's records; FileNotFoundError/OSError when it cannot be read, RidiziradValueError when
// it holds more than MAX_CSV_FILE_BYTES or MAX_CSV_CELLS, UnicodeError when it is not UTF-8.
std::vector<Record> read_csv_records(const std::filesystem::path& path);
// The same for CSV text already in memory (RidiziradValueError past MAX_CSV_CELLS).
std::vector<Record> parse_csv_records(std::string_view text);

}  // namespace zintra_ridizirad::catalog
