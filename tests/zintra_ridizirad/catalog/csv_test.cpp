// Checks read_csv_records against pandas' read_csv(...).to_dict("records")
// (tests/data/catalog_csv/generate.py).
#include "zintra_ridizirad/catalog/csv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::catalog {
namespace {

using zintra_core::Json;

// Each golden has a name, a CSV text and either the expected records or the expected error.
Json csv_goldens() {
  std::ifstream in(zintra_test_support::test_data_path("catalog_csv/goldens.json"));
  return Json::parse(in);
}

// The golden's tagged form of a cell: ["int", 5], ["float", "5.0"], ["bool", true], ["str", "x"], ["nan"].
Json tagged(const Value& value) {
  // NaN has to be tested first, because it is itself a double and would otherwise be tagged as a
  // float.
  if (value.is_nan()) return Json::array({"nan"});
  if (value.is_bool()) return Json::array({"bool", value.as_bool()});
  if (value.is_int()) return Json::array({"int", value.as_int()});
  // Signed and unsigned integers share one tag, because Python has a single int type.
  if (value.is_uint()) return Json::array({"int", value.as_uint()});
  // Floats are compared through their Python repr, so 5.0 becomes ["float", "5.0"] and cannot pass
  // for the integer 5.
  if (value.is_double()) return Json::array({"float", zintra_core::pyfmt::float_repr(value.as_double())});
  if (value.is_text()) return Json::array({"str", value.text()});
  return Json::array({"unexpected", repr(value)});
}

TEST(CsvRecords, MatchPandasDefaults) {
  for (const auto& c : csv_goldens()) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string text = c.at("csv").get<std::string>();
    if (c.contains("records")) {
      Json got = Json::array();
      for (const auto& record : parse_csv_records(text)) {
        Json row = Json::array();
        // A record becomes an array of key and value pairs and not a JSON object, so the order of
        // the columns is compared too.
        for (const auto& entry : record) row.push_back(Json::array({entry.key, tagged(entry.value)}));
        got.push_back(row);
      }
      EXPECT_EQ(got, c.at("records"));
    } else {
      try {
        parse_csv_records(text);
        ADD_FAILURE() << "no error";
      } catch (const zintra_core::ExternalError& e) {
        EXPECT_EQ(e.qualified_name(), c.at("error").at("type").get<std::string>());
        EXPECT_EQ(e.message(), c.at("error").at("message").get<std::string>());
        // The error must also count as a ValueError, so code that handles the general type still
        // catches the specific one.
        EXPECT_TRUE(e.is_instance("ValueError"));
      }
    }
  }
}

TEST(CsvRecords, ReadsFilesAndRefusesWhatIsNotThere) {
  auto dir = std::filesystem::temp_directory_path() / ("catalog_csv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The file begins with a UTF-8 byte order mark and uses CRLF line ends. If the mark stayed in
    // the header, the lookup of "name" below would find nothing.
    std::ofstream(dir / "ok.csv", std::ios::binary) << "\xEF\xBB\xBFname,n\r\nqa,5\r\n";
    // Byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, which the
    // newline after it breaks.
    std::ofstream(dir / "latin1.csv", std::ios::binary) << "name\ncaf\xE9\n";
  }
  auto records = read_csv_records(dir / "ok.csv");
  // Stops the test if the count is wrong, because the next lines index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].find("name"), Value("qa"));
  EXPECT_EQ(*records[0].find("n"), Value(5));

  EXPECT_THROW(read_csv_records(dir / "absent.csv"), zintra_core::FileNotFoundError);
  EXPECT_THROW(read_csv_records(dir), zintra_core::OSError);
  EXPECT_THROW(read_csv_records(dir / "latin1.csv"), zintra_core::exceptions::UnicodeError);
  std::filesystem::remove_all(dir);
}

TEST(CsvRecords, BoundedInputsTable) {
  struct Case {
    const char* name;
    // The read is wrapped in a callable so that it runs, and throws, inside the try block below.
    std::function<std::vector<Record>()> read;
    const char* message;
  };
  // A header of `columns` names over 1,000 rows of one field each, padded to the header's width.
  auto short_rows = [](int columns) {
    std::string text = "c0";
    for (int i = 1; i < columns; ++i) text += ",c" + std::to_string(i);
    text += "\n";
    // Each row has a single field whatever the header's width, so a small text can describe a very
    // large table.
    for (int i = 0; i < 1000; ++i) text += "x\n";
    return text;
  };
  // Padded to the header, this is 2001 x 1000 = 2,001,000 cells, just over the limit of 2,000,000,
  // although the text itself holds only 1000 row fields.
  const std::string wide = short_rows(2001);
  const std::vector<Case> cases = {
      {"an endless device as the file", [] { return read_csv_records("/dev/zero"); },
       "The CSV file '/dev/zero' holds more than 64 MiB. Use a smaller catalog file and retry."},
      {"more cells than the bound", [&wide] { return parse_csv_records(wide); },
       "The CSV table has 2001 columns and 1000 rows, more than 2000000 cells. Use a smaller catalog and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "not refused";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // At the bound: 2,000 columns over 1,000 rows.
  EXPECT_EQ(parse_csv_records(short_rows(2000)).size(), 1000u);
}

}  // namespace
}  // namespace zintra_ridizirad::catalog
