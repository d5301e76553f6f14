// Checks read_csv_records against pandas' read_csv(...).to_dict("records")
// (tests/data/catalog_csv/generate.py).
#include "zintra_ridizirad/catalog/csv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::catalog {
namespace {

using zintra_core::Json;

Json csv_goldens() {
  std::ifstream in(zintra_test_support::test_data_path("catalog_csv/goldens.json"));
  return Json::parse(in);
}

// The golden's tagged form of a cell: ["int", 5], ["float", "5.0"], ["bool", true], ["str", "x"], ["nan"].
Json tagged(const Value& value) {
  if (value.is_nan()) return Json::array({"nan"});
  if (value.is_bool()) return Json::array({"bool", value.as_bool()});
  if (value.is_int()) return Json::array({"int", value.as_int()});
  if (value.is_uint()) return Json::array({"int", value.as_uint()});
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
        EXPECT_TRUE(e.is_instance("ValueError"));
      }
    }
  }
}

TEST(CsvRecords, ReadsFilesAndRefusesWhatIsNotThere) {
  auto dir = std::filesystem::temp_directory_path() / ("catalog_csv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "ok.csv", std::ios::binary) << "\xEF\xBB\xBFname,n\r\nqa,5\r\n";
    std::ofstream(dir / "latin1.csv", std::ios::binary) << "name\ncaf\xE9\n";
  }
  auto records = read_csv_records(dir / "ok.csv");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].find("name"), Value("qa"));
  EXPECT_EQ(*records[0].find("n"), Value(5));

  EXPECT_THROW(read_csv_records(dir / "absent.csv"), zintra_core::FileNotFoundError);
  EXPECT_THROW(read_csv_records(dir), zintra_core::OSError);
  EXPECT_THROW(read_csv_records(dir / "latin1.csv"), zintra_core::exceptions::UnicodeError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zintra_ridizirad::catalog
