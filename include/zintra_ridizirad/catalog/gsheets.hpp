#pragma once
// Reading a Google Sheets worksheet as catalog records, through the Sheets API v4 with a service
// account (read-only scope):
//
//   GET {base}/v4/spreadsheets/{id}?fields=sheets.properties(sheetId,title)    the gid's title
//   GET {base}/v4/spreadsheets/{id}/values/'{title}'?valueRenderOption=FORMATTED_VALUE
//
// Every cell is text, as the sheet shows it. The first row is the header; shorter rows are
// padded with "", cells beyond the header are left out, and a repeated header keeps its first
// place with the later cell. An empty or header-only sheet gives no records. Blocking: on a
// thread that runs one of our tasks the requests run on a private thread while it waits.
//
// Failures: RidiziradValueError for a gid the spreadsheet lacks; "google.auth.exceptions.RefreshError"
// for a refused token exchange; HTTPStatusError for a refused Sheets request; the key's own
// ValueError for a private key that does not parse. No text quotes the private key, the signed
// assertion or the access token.
#include <string>
#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_ridizirad/catalog/value.hpp"

namespace zintra_ridizirad::catalog {

inline constexpr const char* GSHEETS_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr const char* GSHEETS_BASE_URL = "https://sheets.googleapis.com";
inline constexpr const char* GSHEETS_SCOPE = "https://www.googleapis.com/auth/spreadsheets.readonly";

struct GsheetsOptions {
  std::string token_uri = GSHEETS_TOKEN_URI;
  std::string base_url = GSHEETS_BASE_URL;
  // Settings of the HTTP clients (TLS trust, proxies, address guard).
  zintra_clients::transport::ClientOptions transport;
};

// The rows of the worksheet whose gid is `worksheet_id`, as records keyed by its first row.
// RidiziradValueError, before any request, for a `sheet_id` that is empty, "." or "..".
std::vector<Record> load_gsheets(const std::string& client_email, const std::string& private_key,
                                 const std::string& sheet_id, const std::string& worksheet_id);
std::vector<Record> load_gsheets(const std::string& client_email, const std::string& private_key,
                                 const std::string& sheet_id, const std::string& worksheet_id,
                                 const GsheetsOptions& options);

}  // namespace zintra_ridizirad::catalog
