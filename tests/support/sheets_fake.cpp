/*
 * Answers a sheet loader's token request and spreadsheet reads with canned JSON, all fixed when
 * the routes are registered. The token route hands out one constant bearer token, and the listing
 * and values routes demand it before anything else. The listing names the sheets, and each title
 * is then turned into the path of its own values route.
 */
#include "support/sheets_fake.hpp"

#include <cstdio>

namespace zintra_test_support::sheets_fake {

namespace {

// Takes bytes as unsigned so that one above 0x7F neither breaks isalnum nor gives a negative index
// into `hex`. UTF-8 "é" (C3 A9) becomes "%C3%A9", and "/" becomes "%2F".
std::string percent_encode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Reply google_error(int status) {
  const char* kind = status == 401 ? "UNAUTHENTICATED" : status == 403 ? "PERMISSION_DENIED" : "INTERNAL";
  const char* message = status == 401 ? "Request had invalid authentication credentials."
                        : status == 403 ? "The caller does not have permission"
                                        : "Internal error encountered.";
  return Reply::json({{"error", {{"code", status}, {"message", message}, {"status", kind}}}}, status);
}

bool authorized(const RecordedRequest& request) {
  return request.header("Authorization") == std::string("Bearer ") + kAccessToken;
}

}  // namespace

// The title Bob's becomes 'Bob''s' and then "%27Bob%27%27s%27".
std::string range_path_segment(const std::string& title) {
  std::string range = "'";
  for (char c : title) range += c == '\'' ? std::string("''") : std::string(1, c);
  return percent_encode(range + "'");
}

void add_routes(FakeServer& server, const std::string& spreadsheet_id, const std::vector<Sheet>& sheets,
                Options options) {
  server.on("POST", "/token", [options](const RecordedRequest&) {
    if (options.token_status == 200)
      return Reply::json({{"access_token", kAccessToken}, {"expires_in", 3599}, {"token_type", "Bearer"}});
    return Reply::json({{"error", options.token_status == 401 ? "invalid_client" : "access_denied"},
                        {"error_description", "The service account may not sign in."}},
                       options.token_status);
  });
  const std::string base = "/v4/spreadsheets/" + percent_encode(spreadsheet_id);
  Json listing = Json::array();
  for (const auto& sheet : sheets) {
    Json properties = {{"title", sheet.title}};
    if (sheet.gid != 0) properties["sheetId"] = sheet.gid;
    listing.push_back({{"properties", properties}});
  }
  // The token is checked before the forced status, so a forced 403 shows only to a caller that
  // signed in; others still get 401.
  server.on("GET", base, [options, listing](const RecordedRequest& request) {
    if (!authorized(request)) return google_error(401);
    if (options.sheets_status != 200) return google_error(options.sheets_status);
    return Reply::json({{"sheets", listing}});
  });
  for (const auto& sheet : sheets) {
    // Each handler holds its own copy of the sheet and options, so the caller's list need not
    // outlive this call.
    server.on("GET", base + "/values/" + range_path_segment(sheet.title), [options, sheet](const RecordedRequest& request) {
      if (!authorized(request)) return google_error(401);
      if (options.sheets_status != 200) return google_error(options.sheets_status);
      Json reply = {{"range", "'" + sheet.title + "'!A1:Z1000"}, {"majorDimension", "ROWS"}};
      if (!sheet.values.is_null() && !sheet.values.empty()) reply["values"] = sheet.values;
      return Reply::json(reply);
    });
  }
}

}  // namespace zintra_test_support::sheets_fake
