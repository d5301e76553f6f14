// pandas' C tokenizer and its column conversion, for the default settings only. The tokenizer
// keeps unquoted fields as views into the text; a quoted field is copied only when it holds a
// doubled quote or text after its closing quote.
#include "zintra_ridizirad/catalog/csv.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/read_file.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::catalog {

namespace {

using zintra_core::Json;

zintra_core::ExternalError parser_error(std::string message) {
  return zintra_core::ExternalError("pandas.errors.ParserError", std::move(message), Json::object(), {"ValueError"});
}

[[noreturn]] void raise_tokenizing_error(const std::string& detail) {
  throw parser_error("Error tokenizing data. C error: " + detail);
}

struct Row {
  std::size_t first;  // index of the row's first field
  std::size_t count;
  std::size_t line;  // the line ends counted up to the row's own, blank lines included
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  void run() {
    const char* p = text_.data();
    const char* end = p + text_.size();
    while (p < end) {
      char c = *p;
      if (c == '\n' || c == '\r') {  // an empty line
        p = skip_line_end(p, end);
        ++lines_;
        continue;
      }
      if (c == ' ' || c == '\t') {  // a line of blanks only is skipped as well
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        if (q == end) break;
        if (*q == '\n' || *q == '\r') {
          p = skip_line_end(q, end);
          ++lines_;
          continue;
        }
      }
      p = record(p, end);
    }
  }

  std::vector<std::string_view> fields;
  std::vector<Row> rows;

 private:
  static const char* skip_line_end(const char* p, const char* end) {
    if (*p == '\r' && p + 1 < end && p[1] == '\n') return p + 2;
    return p + 1;
  }

  // One record from the start of a non-blank line; returns the position after its line end.
  const char* record(const char* p, const char* end) {
    Row row{fields.size(), 0, 0};
    const std::size_t start_line = lines_;
    while (true) {
      if (p < end && *p == '"') {
        p = quoted_field(p, end, start_line);
      } else {
        const char* q = p;
        while (q < end && !is_special(*q)) ++q;
        fields.emplace_back(p, static_cast<std::size_t>(q - p));
        p = q;
      }
      ++row.count;
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      break;
    }
    if (p < end) p = skip_line_end(p, end);
    row.line = ++lines_;
    rows.push_back(row);
    return p;
  }

  static bool is_special(char c) { return c == ',' || c == '\n' || c == '\r'; }

  const char* quoted_field(const char* p, const char* end, std::size_t start_line) {
    ++p;  // the opening quote
    const char* begin = p;
    std::string* copy = nullptr;
    while (true) {
      const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (!q) raise_tokenizing_error("EOF inside string starting at row " + std::to_string(start_line));
      if (q + 1 < end && q[1] == '"') {  // a doubled quote stands for one
        if (!copy) copy = &owned_.emplace_back(begin, static_cast<std::size_t>(q - begin));
        else copy->append(p, static_cast<std::size_t>(q - p));
        copy->push_back('"');
        p = q + 2;
        continue;
      }
      if (copy) copy->append(p, static_cast<std::size_t>(q - p));
      p = q + 1;
      // Text after the closing quote joins the field, unquoted.
      const char* tail = p;
      while (tail < end && !is_special(*tail)) ++tail;
      if (tail != p) {
        if (!copy) copy = &owned_.emplace_back(begin, static_cast<std::size_t>(q - begin));
        copy->append(p, static_cast<std::size_t>(tail - p));
        p = tail;
      }
      if (copy) fields.emplace_back(*copy);
      else fields.emplace_back(begin, static_cast<std::size_t>(q - begin));
      return p;
    }
  }

  std::string_view text_;
  std::size_t lines_ = 0;
  std::deque<std::string> owned_;  // stable addresses for the fields' views
};

bool is_na(std::string_view cell) {
  static const std::unordered_set<std::string_view> na = {
      "",    "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
      "<NA>", "N/A", "NA",       "NULL", "NaN",    "n/a",      "nan",  "null", "None"};
  if (cell.size() > 8) return false;
  return na.count(cell) != 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An integer cell as pandas' integer readers see it: blanks around it, one sign, digits.
struct IntegerCell {
  enum class Kind { none, int64, uint64, beyond } kind = Kind::none;  // beyond: past both ranges
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
};

IntegerCell parse_integer_cell(std::string_view cell) {
  auto s = trim(cell);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
  IntegerCell out;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec != std::errc() || (negative && magnitude > kInt64Max + 1)) {
    out.kind = IntegerCell::Kind::beyond;
  } else if (negative) {
    out.kind = IntegerCell::Kind::int64;
    out.int64 = magnitude == kInt64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
  } else if (magnitude <= kInt64Max) {
    out.kind = IntegerCell::Kind::int64;
    out.int64 = static_cast<std::int64_t>(magnitude);
  } else {
    out.kind = IntegerCell::Kind::uint64;
    out.uint64 = magnitude;
  }
  return out;
}

// Whether `value`, read from the integer cell `cell`, is that integer exactly.
bool exact_as_double(std::string_view cell, double value) {
  auto s = trim(cell);
  std::string digits;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.front() == '-') digits = "-";
    s.remove_prefix(1);
  }
  const std::size_t first = s.find_first_not_of('0');
  digits += first == std::string_view::npos ? std::string_view("0") : s.substr(first);
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() && std::string_view(buffer, static_cast<std::size_t>(end - buffer)) == digits;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<double> parse_float_cell(std::string_view cell) {
  auto s = trim(cell);
  // digits, an optional fraction and an optional exponent; at least one digit before the exponent
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits > 0 && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t exponent_digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++exponent_digits;
    if (exponent_digits > 0) i = j;
  }
  if (digits > 0 && i == s.size()) {
    std::string number(s);
    return std::strtod(number.c_str(), nullptr);
  }
  // Infinities are matched on the cell as it is, in any letter case.
  for (std::string_view word : {"inf", "+inf", "infinity", "+infinity"})
    if (iequals(cell, word)) return HUGE_VAL;
  for (std::string_view word : {"-inf", "-infinity"})
    if (iequals(cell, word)) return -HUGE_VAL;
  return std::nullopt;
}

std::optional<bool> parse_bool_cell(std::string_view cell) {
  if (iequals(cell, "true")) return true;
  if (iequals(cell, "false")) return false;
  return std::nullopt;
}

// The header's names: "Unnamed: <i>" for an empty one, then repeats renamed, named columns before
// unnamed ones, a candidate the header already holds skipped.
std::vector<std::string> column_names(const std::vector<std::string_view>& header) {
  std::vector<std::string> names;
  std::vector<std::size_t> order, unnamed;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i].empty()) {
      names.push_back("Unnamed: " + std::to_string(i));
      unnamed.push_back(i);
    } else {
      names.emplace_back(header[i]);
      order.push_back(i);
    }
  }
  order.insert(order.end(), unnamed.begin(), unnamed.end());
  // How many of the names, as they stand while renaming goes on, are each text: a repeat's
  // candidate skips them (a hash count, as a search of the list would cost its length each time).
  std::unordered_map<std::string, std::size_t> current;
  current.reserve(names.size());
  for (const auto& n : names) ++current[n];
  auto holds = [&current](const std::string& name) {
    auto it = current.find(name);
    return it != current.end() && it->second > 0;
  };
  std::unordered_map<std::string, std::size_t> counts;
  for (std::size_t i : order) {
    std::string col = names[i];
    const std::string old_col = col;
    std::size_t cur_count = counts.count(col) ? counts[col] : 0;
    while (cur_count > 0) {
      counts[old_col] = cur_count + 1;
      col = old_col + "." + std::to_string(cur_count);
      if (holds(col)) ++cur_count;
      else cur_count = counts.count(col) ? counts[col] : 0;
    }
    if (col != names[i]) {
      --current[names[i]];
      ++current[col];
      names[i] = col;
    }
    counts[col] = cur_count + 1;
  }
  return names;
}

// A cell of a uint64 column: Python's int either way, kept as int64 where it fits.
Value unsigned_cell(std::string_view text) {
  const IntegerCell cell = parse_integer_cell(text);
  return cell.kind == IntegerCell::Kind::int64 ? Value(cell.int64) : Value(cell.uint64);
}

// `raw_text` is text whose missing-value cells keep their text as well.
enum class ColumnType { integer, unsigned_integer, number, boolean, text, raw_text };

// The column's type, in pandas' order of attempts. Integers first, cell by cell: a column of
// int64 values without a missing one is int64; the first integer past int64's range sends it to
// uint64, where a cell past uint64's range, or negative beside one past int64's, makes the column
// text (and a missing cell text with its missing-value texts kept, as pandas 1.5 gives it). A cell
// that is no integer, met before any of that, leaves integers for floats.
//
// Unlike pandas, a float column never holds an integer cell past int64's range that a double does
// not hold exactly: the column stays text, so that two distinct cells (two record names) never
// become one value.
ColumnType infer(const std::vector<std::string_view>& cells, const std::vector<bool>& na) {
  using Kind = IntegerCell::Kind;
  bool any_na = false;
  bool ints = true;
  bool past_int64 = false;
  for (std::size_t i = 0; ints && !past_int64 && i < cells.size(); ++i) {
    if (na[i]) {
      any_na = true;
      continue;
    }
    const Kind kind = parse_integer_cell(cells[i]).kind;
    ints = kind != Kind::none;
    past_int64 = kind == Kind::uint64 || kind == Kind::beyond;
  }
  if (ints && !past_int64 && !any_na) return ColumnType::integer;
  if (past_int64) {
    bool seen_na = false, seen_negative = false, seen_unsigned = false;
    for (std::size_t i = 0; ints && i < cells.size(); ++i) {
      if (na[i]) {
        seen_na = true;
        continue;
      }
      const IntegerCell cell = parse_integer_cell(cells[i]);
      if (cell.kind == Kind::beyond) return ColumnType::text;
      ints = cell.kind != Kind::none;
      seen_negative = seen_negative || (cell.kind == Kind::int64 && cell.int64 < 0);
      seen_unsigned = seen_unsigned || cell.kind == Kind::uint64;
    }
    if (ints) {
      if (seen_na) return ColumnType::raw_text;
      return seen_negative && seen_unsigned ? ColumnType::text : ColumnType::unsigned_integer;
    }
  }
  bool numbers = true;
  for (std::size_t i = 0; numbers && i < cells.size(); ++i) {
    if (na[i]) continue;
    const auto number = parse_float_cell(cells[i]);
    numbers = number.has_value();
    if (!numbers) break;
    const Kind kind = parse_integer_cell(cells[i]).kind;
    if ((kind == Kind::uint64 || kind == Kind::beyond) && !exact_as_double(cells[i], *number)) return ColumnType::text;
  }
  if (numbers) return ColumnType::number;
  bool bools = true;
  for (std::size_t i = 0; bools && i < cells.size(); ++i) bools = na[i] || parse_bool_cell(cells[i]).has_value();
  return bools ? ColumnType::boolean : ColumnType::text;
}

}  // namespace

std::vector<Record> parse_csv_records(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  zintra_core::pyfmt::code_point_count(text);  // UnicodeError for text that is not UTF-8
  Tokenizer tokens(text);
  tokens.run();
  if (tokens.rows.empty())
    throw zintra_core::ExternalError("pandas.errors.EmptyDataError", "No columns to parse from file", Json::object(),
                                     {"ValueError"});
  const Row& header_row = tokens.rows.front();
  const std::size_t data_rows = tokens.rows.size() - 1;
  if (data_rows == 0) return {};
  // Short rows are padded, so a wide header over many short rows would make far more cells than
  // the text holds bytes.
  if (header_row.count > MAX_CSV_CELLS / data_rows)
    throw exceptions::RidiziradValueError("The CSV table has " + std::to_string(header_row.count) + " columns and " +
                                          std::to_string(data_rows) + " rows, more than " +
                                          std::to_string(MAX_CSV_CELLS) + " cells. Use a smaller catalog and retry.");
  std::vector<std::string_view> header(tokens.fields.begin() + static_cast<std::ptrdiff_t>(header_row.first),
                                       tokens.fields.begin() + static_cast<std::ptrdiff_t>(header_row.first + header_row.count));
  const auto names = column_names(header);

  // A first data row longer than the header makes its leading fields the index; every later row
  // may be as long as that row, no longer.
  const std::size_t first_count = tokens.rows[1].count;
  const std::size_t leading = first_count > names.size() ? first_count - names.size() : 0;
  const std::size_t expected = names.size() + leading;
  for (std::size_t r = 2; r < tokens.rows.size(); ++r) {
    const Row& row = tokens.rows[r];
    if (row.count > expected)
      raise_tokenizing_error("Expected " + std::to_string(expected) + " fields in line " + std::to_string(row.line) +
                             ", saw " + std::to_string(row.count) + "\n");
  }

  std::vector<Record> records(data_rows);
  std::vector<std::string_view> cells(data_rows);
  std::vector<bool> na(data_rows);
  for (std::size_t c = 0; c < names.size(); ++c) {
    for (std::size_t r = 0; r < data_rows; ++r) {
      const Row& row = tokens.rows[r + 1];
      const std::size_t field = leading + c;
      if (field < row.count) {
        cells[r] = tokens.fields[row.first + field];
        na[r] = is_na(cells[r]);
      } else {
        cells[r] = {};
        na[r] = true;
      }
    }
    const ColumnType type = infer(cells, na);
    for (std::size_t r = 0; r < data_rows; ++r) {
      Value value;
      if (type == ColumnType::raw_text) value = Value(std::string(cells[r]));
      else if (na[r]) value = Value::nan();
      else if (type == ColumnType::integer) value = Value(parse_integer_cell(cells[r]).int64);
      else if (type == ColumnType::unsigned_integer) value = unsigned_cell(cells[r]);
      else if (type == ColumnType::number) value = Value(*parse_float_cell(cells[r]));
      else if (type == ColumnType::boolean) value = Value(*parse_bool_cell(cells[r]));
      else value = Value(std::string(cells[r]));
      records[r].set(names[c], std::move(value));
    }
  }
  return records;
}

std::vector<Record> read_csv_records(const std::filesystem::path& path) {
  auto text = zintra_core::utils::read_file_up_to(path, MAX_CSV_FILE_BYTES);
  if (!text)
    throw exceptions::RidiziradValueError("The CSV file " + zintra_core::pyfmt::repr(path.string()) +
                                          " holds more than " + std::to_string(MAX_CSV_FILE_BYTES >> 20) +
                                          " MiB. Use a smaller catalog file and retry.");
  return parse_csv_records(*text);
}

}  // namespace zintra_ridizirad::catalog
