// The catalog base: building and lookup, the credential file, the text and mapping cell rules and
// the column check.
#include "zintra_ridizirad/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "catalog_test_util.hpp"

namespace zintra_ridizirad::catalog {
namespace {

using exceptions::RidiziradValueError;
using testing::TempFolder;
using testing::TextCatalog;
using zintra_core::logging::LogCapture;
using zintra_core::logging::Level;

std::vector<std::string> catalog_names(const TextCatalog& catalog) { return catalog.components().names(); }

TEST(CatalogBuild, EmptySourcesGiveEmptyCatalogs) {
  TempFolder folder;
  EXPECT_TRUE(TextCatalog::from_records({}).components().empty());
  EXPECT_TRUE(TextCatalog::from_csv(folder.write("header.csv", "name,value\n")).components().empty());
}

// A repeated name keeps the position of its first record and takes the value of its last: a, b, a
// lists as a, b, and "a" gives "second".
TEST(CatalogBuild, LaterDuplicateWinsInFirstPlaceAndEveryRecordIsBuilt) {
  // The counter is static and shared by the tests of this program, so it must be reset before it
  // is compared.
  TextCatalog::built = 0;
  auto catalog = TextCatalog::from_records({
      {{"name", "a"}, {"value", "first"}},
      {{"name", "b"}, {"value", "other"}},
      {{"name", "a"}, {"value", "second"}},
  });
  // Three and not two: the record that is later replaced is built as well.
  EXPECT_EQ(TextCatalog::built, 3);
  EXPECT_EQ(catalog_names(catalog), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(catalog.get("a"), "second");
  EXPECT_TRUE(catalog.contains("b"));
  EXPECT_FALSE(catalog.contains("c"));
}

TEST(CatalogBuild, FirstFailingRecordEndsTheLoad) {
  TextCatalog::built = 0;
  // The second record has no "value" column, so the column check in init_component throws before
  // the counter is raised. The count stays at 1, which also shows that the valid third record was
  // never built.
  EXPECT_THROW(TextCatalog::from_records({{{"name", "a"}, {"value", "x"}}, {{"name", "b"}}, {{"name", "c"}, {"value", "y"}}}),
               RidiziradValueError);
  EXPECT_EQ(TextCatalog::built, 1);
}

// Checks both levels of a failed lookup: the AttributeError written for the user and the KeyError
// it carries as its cause. The KeyError text puts the name in double quotes because the name holds
// an apostrophe, as Python's repr does.
TEST(CatalogBuild, MissingComponentIsAnAttributeErrorCausedByKeyError) {
  auto catalog = TextCatalog::from_records({{{"name", "components"}, {"value", "x"}}});
  EXPECT_EQ(catalog.get("components"), "x");  // no attribute shadows a component here
  try {
    catalog.get("it's");
    FAIL() << "no error";
  } catch (const zintra_core::AttributeError& e) {
    EXPECT_STREQ(e.what(), "The catalog has no \"it's\" component. Use a registered component name and retry.");
    try {
      // The cause is held as an exception pointer, so rethrowing it is how its type and text are
      // reached. A cause of another type would pass this handler and fail the test.
      std::rethrow_exception(e.cause());
    } catch (const zintra_core::KeyError& cause) {
      EXPECT_STREQ(cause.what(), "\"it's\"");
    }
  }
}

TEST(CatalogBuild, NumericNamesPrintAsPython) {
  TempFolder folder;
  // Both name cells are whole numbers, so the column stays integer and 5 prints as "5".
  auto ints = TextCatalog::from_csv(folder.write("ints.csv", "name,value\n5,a\n6,b\n"));
  EXPECT_EQ(catalog_names(ints), (std::vector<std::string>{"5", "6"}));
  // One float cell makes the whole column floats.
  auto floats = TextCatalog::from_csv(folder.write("floats.csv", "name,value\n5,a\n6.5,b\n"));
  EXPECT_EQ(catalog_names(floats), (std::vector<std::string>{"5.0", "6.5"}));
}

// 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. As doubles, it and its
// neighbours in this table round to the same number. Their names would then be equal, and the rule
// for duplicates would drop a record without an error.
TEST(CatalogBuild, IntegerNamesPast64BitsStayDistinctTable) {
  struct Case {
    const char* name;
    const char* csv;
    std::vector<std::string> names;
  };
  // In the third case the row ",b" has no name cell. A missing cell reads as empty text, so the
  // component is listed under an empty name and the large names around it keep their digits.
  const std::vector<Case> cases = {
      {"unsigned 64-bit names", "name,value\n18446744073709551615,a\n18446744073709551614,b\n",
       {"18446744073709551615", "18446744073709551614"}},
      {"names past 64 bits are text", "name,value\n18446744073709551616,a\n18446744073709551617,b\n",
       {"18446744073709551616", "18446744073709551617"}},
      {"past 64 bits beside a missing name", "name,value\n18446744073709551616,a\n,b\n18446744073709551617,c\n",
       {"18446744073709551616", "", "18446744073709551617"}},
      // pandas would read these columns as floats, both names 1.8446744073709552e+19.
      {"past 64 bits after a float", "name,value\n1.5,a\n18446744073709551616,b\n18446744073709551617,c\n",
       {"1.5", "18446744073709551616", "18446744073709551617"}},
      {"unsigned 64-bit before a float", "name,value\n18446744073709551615,a\n18446744073709551614,b\n0.5,c\n",
       {"18446744073709551615", "18446744073709551614", "0.5"}},
  };
  TempFolder folder;
  // Each round overwrites names.csv, so the catalog has to be read from it within the same round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = TextCatalog::from_csv(folder.write("names.csv", c.csv));
    EXPECT_EQ(catalog_names(catalog), c.names);
  }
}

TEST(CatalogBuild, ObjectsReachEveryRecordAndSheetsGoThroughTheLoader) {
  ObjectRegistry objects{{"tool", Value::handle(42, "Tool")}};
  std::vector<std::string> calls;
  // Stands in for the network loader and records its arguments. It receives email, key, sheet and
  // worksheet in that order, while from_gsheets takes the sheet and worksheet first, so swapped
  // arguments would show in the comparison below.
  GsheetsLoader loader = [&calls](const std::string& email, const std::string& key, const std::string& sheet,
                                  const std::string& worksheet) {
    calls = {email, key, sheet, worksheet};
    return std::vector<Record>{{{"name", "row"}, {"value", 1}}};
  };
  // The empty optional is the credential file path, so the email and key come from the two
  // arguments that follow it.
  auto catalog = TextCatalog::from_gsheets("sheet-1", "0", std::nullopt, "svc@example.com", "KEY", &objects, loader);
  EXPECT_EQ(calls, (std::vector<std::string>{"svc@example.com", "KEY", "sheet-1", "0"}));
  // The loader returned the number 1, and init_component turns it into text.
  EXPECT_EQ(catalog.get("row"), "1");
  // Compares addresses: init_component must be handed the caller's own registry and not a copy.
  EXPECT_EQ(TextCatalog::last_objects, &objects);
}

// --- Credentials ---------------------------------------------------------------------------------

const char* const MISSING_FIELDS =
    "The credential file is missing 'client_email' or 'private_key'. Add both fields to the credential file and retry.";
// Expected for a file that cannot be opened, parsed or used as a mapping. The original failure is
// attached as the cause, unlike with the other two messages.
const char* const READ_FAILED =
    "Failed to read the credential file. Check that the file exists and contains valid JSON, then retry.";
const char* const AUTH_FAILED =
    "Authentication failed: 'client_email' and 'private_key' are required. Provide both credentials and retry.";

// A non-empty path decides alone: the fields come from that file, and the arguments are not used
// to fill a gap in it. With no path or an empty one, both arguments must be present and non-empty.
TEST(CatalogCredentials, FileOrArguments) {
  TempFolder folder;
  auto full = folder.write("full.json", R"({"type": "service_account", "client_email": "a@b", "private_key": "PEM"})").string();
  auto no_key = folder.write("no_key.json", R"({"client_email": "a@b"})").string();
  auto empty_key = folder.write("empty_key.json", R"({"client_email": "a@b", "private_key": ""})").string();
  auto list = folder.write("list.json", R"(["a@b", "PEM"])").string();
  auto broken = folder.write("broken.json", "{").string();
  auto absent = (folder.path() / "absent.json").string();

  // A null cause_class on a failing row means that the error must carry no cause at all.
  struct Case {
    const char* label;
    std::optional<std::string> path, email, key;
    const char* error;          // nullptr: success
    const char* cause_class;    // the wrapped failure of a read error
  };
  // The first row passes "x@y" and "OTHER" beside a complete file and must still get "a@b" and
  // "PEM". The second passes the same arguments beside a file without a key and must fail.
  const std::vector<Case> cases = {
      {"file wins over arguments", full, "x@y", "OTHER", nullptr, nullptr},
      {"arguments ignored when the file lacks a field", no_key, "x@y", "OTHER", MISSING_FIELDS, nullptr},
      {"empty field", empty_key, std::nullopt, std::nullopt, MISSING_FIELDS, nullptr},
      {"JSON list", list, std::nullopt, std::nullopt, READ_FAILED, "AttributeError"},
      {"not JSON", broken, std::nullopt, std::nullopt, READ_FAILED, "JSONDecodeError"},
      {"no such file", absent, std::nullopt, std::nullopt, READ_FAILED, "FileNotFoundError"},
      {"empty path means none", std::string(), "x@y", "OTHER", nullptr, nullptr},
      {"empty path and no key", std::string(), "x@y", std::nullopt, AUTH_FAILED, nullptr},
      {"empty email", std::nullopt, std::string(), "OTHER", AUTH_FAILED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.error) {
      auto [email, key] = TextCatalog::get_gsheets_credentials(c.path, c.email, c.key);
      // Works out where the result should have come from: the file if a non-empty path was given,
      // otherwise the arguments of the row.
      if (c.path && !c.path->empty()) {
        EXPECT_EQ(email, "a@b");
        EXPECT_EQ(key, "PEM");
      } else {
        EXPECT_EQ(email, *c.email);
        EXPECT_EQ(key, *c.key);
      }
      continue;
    }
    try {
      TextCatalog::get_gsheets_credentials(c.path, c.email, c.key);
      ADD_FAILURE() << "no error";
    } catch (const RidiziradValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
      // A missing field is an error in its own right, so nothing is wrapped. A read or parse
      // failure keeps the original exception, and debug_info repeats its class name.
      if (c.cause_class) {
        ASSERT_TRUE(e.cause());
        EXPECT_EQ(zintra_core::exceptions::class_name_of(e.cause()), c.cause_class);
        EXPECT_EQ(e.debug_info().value("error_type", ""), c.cause_class);
      } else {
        EXPECT_FALSE(e.cause());
      }
    }
  }
}

// /dev/zero never reports an end, so a reader that waited for one would not return. The bound
// turns this into error 27, file too large, which is wrapped like other read failures.
TEST(CatalogCredentials, AnEndlessDeviceIsReadNoFurtherThanTheBound) {
  try {
    TextCatalog::get_gsheets_credentials(std::string("/dev/zero"), std::nullopt, std::nullopt);
    FAIL() << "no error";
  } catch (const RidiziradValueError& e) {
    EXPECT_STREQ(e.what(), READ_FAILED);
    try {
      std::rethrow_exception(e.cause());
    } catch (const zintra_core::OSError& cause) {
      EXPECT_STREQ(cause.what(), "[Errno 27] File too large: '/dev/zero'");
    }
  }
}

TEST(CatalogCredentials, ListFileNamesTheFailedLookup) {
  TempFolder folder;
  try {
    // "[1]" is valid JSON, so parsing succeeds and the failure comes only when a field is looked
    // up in the list.
    TextCatalog::get_gsheets_credentials(folder.write("list.json", "[1]").string(), std::nullopt, std::nullopt);
    FAIL() << "no error";
  } catch (const RidiziradValueError& e) {
    // The message matches what Python says when get is called on a list, and it is kept in
    // debug_info beside the general text shown to the user.
    EXPECT_EQ(e.debug_info().value("original_message", ""), "'list' object has no attribute 'get'");
  }
}

// --- Cells -----------------------------------------------------------------------------------------

TEST(CatalogCells, TextCellRule) {
  // Missing and falsy cells all become empty text, so a cell holding 0 or false cannot be told
  // from an absent one afterwards. Other cells come back unchanged, numbers included. As text, the
  // exact lower-case "nan" counts as missing and "NaN" does not.
  struct Case {
    const char* label;
    std::optional<Value> cell;  // nullopt: the record lacks the column
    Value expected;
  };
  const std::vector<Case> cases = {
      {"'nan' text", Value("nan"), Value("")},
      {"NaN float", Value::nan(), Value("")},
      {"absent", std::nullopt, Value("")},
      {"empty", Value(""), Value("")},
      {"null", Value(), Value("")},
      {"zero", Value(0), Value("")},
      {"zero float", Value(0.0), Value("")},
      {"false", Value(false), Value("")},
      {"empty mapping", Value(Mapping{}), Value("")},
      {"mixed-case NaN kept", Value("NaN"), Value("NaN")},
      {"blanks kept", Value("  x "), Value("  x ")},
      {"number kept as number", Value(5), Value(5)},
      {"float kept", Value(2.5), Value(2.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The record holds an unrelated column, so the absent case tests a missing column and not an
    // empty record.
    Record record{{"other", "x"}};
    if (c.cell) record.set("cell", *c.cell);
    Value got = TextCatalog::extract_string_data(record, "cell");
    EXPECT_EQ(got, c.expected) << repr(got);
    // The kind is compared as well as the value, so a 5 that came back as 5.0 is caught even if
    // the two compare equal.
    EXPECT_EQ(got.kind(), c.expected.kind());
  }
}

TEST(CatalogCells, MappingCellRule) {
  // The capture has to exist before the calls, because the last check asserts that none of them
  // logged a warning.
  LogCapture capture;
  Mapping given{{"retry_config", Mapping{{"max_retries", 3}}}};
  struct Case {
    const char* label;
    std::optional<Value> cell;
    Value expected;
  };
  // Text is parsed as JSON and may give something other than a mapping: "[1, 2]" yields a list and
  // "5" a number. An absent, NaN or empty cell yields an empty mapping, so the empty list comes
  // back as a mapping and not as a list.
  const std::vector<Case> cases = {
      {"JSON object", Value(R"({"a": [1, 2.5, null]})"), Value(Mapping{{"a", List{1, 2.5, nullptr}}})},
      {"JSON list", Value("[1, 2]"), Value(List{1, 2})},
      {"JSON number text", Value("5"), Value(5)},
      {"a mapping is copied", Value(given), Value(given)},
      {"absent", std::nullopt, Value(Mapping{})},
      {"nan", Value::nan(), Value(Mapping{})},
      {"empty list", Value(List{}), Value(Mapping{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Record record{{"name", "qa"}};
    if (c.cell) record.set("config", *c.cell);
    EXPECT_EQ(TextCatalog::extract_dict_data(record, "config"), c.expected);
  }
  // Empty and missing cells are normal input and are replaced silently, unlike invalid JSON text.
  EXPECT_TRUE(capture.texts(Level::warning).empty());
}

TEST(CatalogCells, InvalidJsonGivesEmptyMappingWithAWarningWithoutContent) {
  LogCapture capture;
  // The stray word oops makes the text invalid JSON, and the secret-looking value before it lets
  // the test see whether any of the cell reaches the log.
  Record record{{"name", "qa"}, {"config", R"({"api_key": "sk-SECRET-1", oops})"}};
  EXPECT_EQ(TextCatalog::extract_dict_data(record, "config"), Value(Mapping{}));
  // The warning locates the cell by column and by the record's name, which is enough to find it
  // without quoting its content.
  EXPECT_EQ(capture.texts(Level::warning),
            (std::vector<std::string>{"Ignoring invalid JSON in column 'config' of record 'qa'"}));
  EXPECT_FALSE(capture.contains("SECRET"));
}

// Only text is parsed and only a mapping is copied, so other kinds are refused with the message of
// Python's json.loads. The list here has an element because an empty one would give an empty
// mapping and no error.
TEST(CatalogCells, MappingCellOfAnotherKindIsJsonsTypeError) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(5), "int"}, {Value(2.5), "float"}, {Value(true), "bool"}, {Value(List{1}), "list"}};
  for (const auto& [cell, type] : cases) {
    SCOPED_TRACE(type);
    try {
      TextCatalog::extract_dict_data(Record{{"config", cell}}, "config");
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::TypeError& e) {
      EXPECT_EQ(e.what(), "the JSON object must be str, bytes or bytearray, not " + type);
    }
  }
}

// --- Columns ---------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> COLUMN_TEST_REQUIRED = {"name", "model_id", "config"};
// An optional column may be absent without an error and present without a warning.
constexpr std::array<std::string_view, 1> COLUMN_TEST_OPTIONAL = {"user_template"};

// The missing names follow the order of the required list: name, then config. The record also has
// an extra column, yet nothing is logged, because the error is thrown before extra columns are
// reported.
TEST(CatalogColumns, MissingColumnsNamedTogetherExtraOnesWarned) {
  LogCapture capture;
  try {
    TextCatalog::validate_columns(Record{{"model_id", "m"}, {"extra", 1}}, COLUMN_TEST_REQUIRED, COLUMN_TEST_OPTIONAL);
    FAIL() << "no error";
  } catch (const RidiziradValueError& e) {
    EXPECT_STREQ(e.what(), "Missing required columns: name, config. Add the missing columns to the data and retry.");
  }
  EXPECT_TRUE(capture.texts(Level::warning).empty());

  // A NaN cell still counts as a present column.
  TextCatalog::validate_columns(
      Record{{"zeta", 1}, {"name", Value::nan()}, {"model_id", ""}, {"config", ""}, {"user_template", ""}, {"alpha", 2}},
      COLUMN_TEST_REQUIRED, COLUMN_TEST_OPTIONAL);
  // With no column lists, nothing is required and both columns of the record count as extra.
  TextCatalog::validate_columns(Record{{"name", "x"}, {"b", 1}});
  // One capture spans both calls, so both warnings appear here. The extra names keep the order of
  // the record: zeta comes before alpha.
  EXPECT_EQ(capture.texts(Level::warning),
            (std::vector<std::string>{"Ignoring extra columns: zeta, alpha", "Ignoring extra columns: name, b"}));
}

}  // namespace
}  // namespace zintra_ridizirad::catalog
