// The Google Sheets loader against the loopback fake of the Sheets API and the token endpoint.
#include "zintra_ridizirad/catalog/gsheets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "catalog_test_util.hpp"
#include "support/fake_server.hpp"
#include "support/test_ca.hpp"
#include "support/sheets_fake.hpp"

namespace zintra_ridizirad::catalog {
namespace {

using zintra_core::Json;
using zintra_test_support::FakeServer;
namespace sheets_fake = zintra_test_support::sheets_fake;

const std::string& sheets_test_private_key() { return zintra_test_support::rsa_private_key_pem(); }

const char* const kSheetsEmail = "catalog@project.iam.gserviceaccount.com";
const char* const kSpreadsheet = "sheet-1";

// Sends both the token request and the Sheets requests to the fake server.
GsheetsOptions fake_options(const FakeServer& server) {
  return {.token_uri = server.url("/token"), .base_url = server.base_url()};
}

std::vector<Record> load_from(const FakeServer& server, const std::string& worksheet) {
  return load_gsheets(kSheetsEmail, sheets_test_private_key(), kSpreadsheet, worksheet, fake_options(server));
}

// The key's base64 body, which no text may hold.
std::string key_body() {
  // The first line of a PEM text is the BEGIN header, which is no secret, so the search starts
  // after the first newline. Forty characters stay within one base64 line, so the piece holds no
  // line break and can be found in an error text.
  const std::string& pem = sheets_test_private_key();
  auto start = pem.find('\n') + 1;
  return pem.substr(start, 40);
}

TEST(Gsheets, RowsBecomeRecordsOfText) {
  FakeServer server;
  // The sheet with gid 0 is listed second, so a loader that took the first sheet, or used "0" as
  // an index, would return the wrong rows.
  sheets_fake::add_routes(server, kSpreadsheet,
                          {{.gid = 5, .title = "Other", .values = Json::array({Json::array({"x"}), Json::array({"no"})})},
                           {.gid = 0,
                            .title = "Main",
                            .values = Json::array({Json::array({"name", "value", "note"}), Json::array({"a", "1", "x"}),
                                                   Json::array({"b"})})}});
  auto records = load_from(server, "0");
  ASSERT_EQ(records.size(), 2u);
  // The cell "1" stays text, whereas the CSV reader would turn such a column into integers.
  EXPECT_EQ(records[0], (Record{{"name", "a"}, {"value", "1"}, {"note", "x"}}));
  EXPECT_EQ(records[1], (Record{{"name", "b"}, {"value", ""}, {"note", ""}}));  // padded

  // The token was asked for once per load, with the JWT bearer grant.
  auto token_requests = server.requests_to("/token");
  ASSERT_EQ(token_requests.size(), 1u);
  // The body is form-encoded, so each colon of the grant type appears as %3A.
  EXPECT_NE(token_requests[0].body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"),
            std::string::npos);
  auto listing = server.requests_to("/v4/spreadsheets/sheet-1");
  ASSERT_EQ(listing.size(), 1u);
  // The listing asks only for each sheet's id and title, which is what finding a title by gid
  // needs.
  EXPECT_EQ(listing[0].query, "fields=sheets.properties%28sheetId%2Ctitle%29");
}

TEST(Gsheets, TitleWithQuotesAndBlanksIsQuotedAndEncoded) {
  FakeServer server;
  const std::string title = "Bob's list 1";
  sheets_fake::add_routes(server, kSpreadsheet,
                          {{.gid = 42, .title = title, .values = Json::array({Json::array({"name"}), Json::array({"n"})})}});
  auto records = load_from(server, "42");
  ASSERT_EQ(records.size(), 1u);
  // The title is wrapped in single quotes and its own quote is doubled, giving 'Bob''s list 1'.
  // Percent-encoding then turns each quote into %27 and each blank into %20.
  auto values = server.requests_to("/v4/spreadsheets/sheet-1/values/%27Bob%27%27s%20list%201%27");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].query, "valueRenderOption=FORMATTED_VALUE");
  // The token handed out by the fake token endpoint must be the one sent with the request for
  // values.
  EXPECT_EQ(values[0].header("Authorization"), std::string("Bearer ") + sheets_fake::kAccessToken);
}

TEST(Gsheets, EmptyAndHeaderOnlySheetsGiveNoRecords) {
  FakeServer server;
  // One sheet has no values at all and the other has only its header row. Neither is an error.
  sheets_fake::add_routes(server, kSpreadsheet,
                          {{.gid = 0, .title = "Empty", .values = nullptr},
                           {.gid = 1, .title = "Header", .values = Json::array({Json::array({"name", "value"})})}});
  EXPECT_TRUE(load_from(server, "0").empty());
  EXPECT_TRUE(load_from(server, "1").empty());
}

TEST(Gsheets, FailuresAreTypedAndHoldNoSecret) {
  // Status 0 marks the failure that the loader detects itself, with no HTTP error status behind
  // it.
  struct Case {
    const char* label;
    sheets_fake::Options options;
    std::string worksheet;
    const char* error_class;
    int status;
  };
  // The class tells which step failed: a refusal by the token endpoint is a RefreshError, and one
  // by the Sheets API is an HTTPStatusError, even when both carry the same status.
  const std::vector<Case> cases = {
      {"unknown gid", {}, "7", "RidiziradValueError", 0},
      {"token 401", {.token_status = 401}, "0", "RefreshError", 401},
      {"token 403", {.token_status = 403}, "0", "RefreshError", 403},
      {"sheets 401", {.sheets_status = 401}, "0", "HTTPStatusError", 401},
      {"sheets 403", {.sheets_status = 403}, "0", "HTTPStatusError", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer server;
    sheets_fake::add_routes(server, kSpreadsheet, {{.gid = 0, .title = "Main", .values = Json::array()}}, c.options);
    try {
      load_from(server, c.worksheet);
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::Exception& e) {
      EXPECT_EQ(e.class_name(), c.error_class);
      // Collects the texts the exception offers, including attributes and debug_info where its
      // type has them, so that the searches for secrets below cover them together.
      std::string texts = std::string(e.what()) + e.str();
      if (const auto* external = dynamic_cast<const zintra_core::ExternalError*>(&e)) {
        texts += external->attributes().dump();
        if (c.status) {
          EXPECT_EQ(external->attribute_path("response.status_code"), Json(c.status));
        }
      }
      if (const auto* library = dynamic_cast<const zintra_core::BaseError*>(&e)) texts += library->debug_info().dump();
      // The requested gid must be named in the error, so that the user can see which worksheet was
      // not found.
      if (c.status == 0) {
        EXPECT_NE(texts.find("'7'"), std::string::npos);
      }
      EXPECT_EQ(texts.find(key_body()), std::string::npos);
      EXPECT_EQ(texts.find(sheets_fake::kAccessToken), std::string::npos);
      // A JWT starts with a base64url-encoded JSON object, and its opening characters {" encode to
      // eyJ.
      EXPECT_EQ(texts.find("eyJ"), std::string::npos);  // no signed assertion
    }
  }
}

// As parts of a URL path, "." and ".." mean the current and the parent level, and an empty id
// leaves no segment, so none of them can name a spreadsheet.
TEST(Gsheets, SpreadsheetIdsThatAreNoSegmentAreRefusedBeforeAnyRequestTable) {
  for (const std::string id : {".", "..", ""}) {
    SCOPED_TRACE(id);
    // A new server for each id starts its request count at zero.
    FakeServer server;
    sheets_fake::add_routes(server, kSpreadsheet, {{.gid = 0, .title = "Main", .values = Json::array()}}, {});
    try {
      load_gsheets(kSheetsEmail, sheets_test_private_key(), id, "0", fake_options(server));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.message(), "Invalid spreadsheet id: '" + id + "'. Use the id in the spreadsheet's URL and retry.");
    }
    // Zero requests means that the id is checked even before a token is asked for.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// Runs the whole chain, from the fake's rows through load_gsheets and from_gsheets to built
// components.
TEST(Gsheets, CatalogLoadsFromTheFakeSheet) {
  FakeServer server;
  sheets_fake::add_routes(
      server, kSpreadsheet,
      {{.gid = 0,
        .title = "Catalog",
        .values = Json::array({Json::array({"name", "value"}), Json::array({"alpha", "1"}), Json::array({"beta", "2"})})}});
  // load_gsheets takes options as a fifth argument, which the loader type has no place for. The
  // lambda supplies them, and it holds the server by reference, so it must not outlive this test.
  GsheetsLoader loader = [&server](const std::string& email, const std::string& key, const std::string& sheet,
                                   const std::string& worksheet) {
    return load_gsheets(email, key, sheet, worksheet, fake_options(server));
  };
  auto catalog = testing::TextCatalog::from_gsheets(kSpreadsheet, "0", std::nullopt, kSheetsEmail,
                                                    sheets_test_private_key(), nullptr, loader);
  EXPECT_EQ(catalog.components().names(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(catalog.get("beta"), "2");
}

}  // namespace
}  // namespace zintra_ridizirad::catalog
