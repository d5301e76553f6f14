#pragma once
// FakeServer dressed as the Google Sheets API v4 and Google's OAuth token endpoint, for the
// catalog's sheet loader:
//
//   POST /token                                   the JWT bearer grant ({"access_token", "expires_in"})
//   GET  /v4/spreadsheets/{id}                    {"sheets": [{"properties": {"sheetId", "title"}}]};
//                                                 a gid of 0 is left out, as the API leaves out zeros
//   GET  /v4/spreadsheets/{id}/values/{range}     {"range", "majorDimension": "ROWS", "values"} for the
//                                                 range "'<title>'" (quotes doubled, percent-encoded);
//                                                 no "values" for an empty sheet
//
// The Sheets routes answer 401 UNAUTHENTICATED unless the request carries the token the token
// endpoint gave. Statuses can be forced to drive the error paths, with Google's error bodies.
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::sheets_fake {

inline constexpr const char* kAccessToken = "ya29.sheets-fake-token-0001";

struct Sheet {
  std::int64_t gid = 0;
  std::string title;
  Json values = Json::array();  // rows of cells; null: the reply has no "values"
};

struct Options {
  int token_status = 200;   // 401/403 answer with OAuth's error body
  int sheets_status = 200;  // 401/403 answer with Google's API error body
};

// The A1 range of a sheet title as it stands in the request path.
std::string range_path_segment(const std::string& title);
// Registers the token endpoint and the routes of spreadsheet `spreadsheet_id`.
void add_routes(FakeServer& server, const std::string& spreadsheet_id, const std::vector<Sheet>& sheets,
                Options options = {});

}  // namespace zintra_test_support::sheets_fake
