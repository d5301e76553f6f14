/*
 * Reads one worksheet of a Google spreadsheet over HTTP and returns its rows as records keyed by
 * the first row. The public functions check the spreadsheet id, build service account credentials
 * and hand a coroutine to a blocking runner. That coroutine fetches a token, asks for the ids and
 * titles of the sheets, finds the title that belongs to the given gid and then requests the values
 * by that title. The steps cannot be reordered, since the values request needs both the token and
 * the title.
 */
#include "zintra_ridizirad/catalog/gsheets.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "zintra_clients/google/token_source.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/call_blocking.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/catalog/catalog.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/google.hpp"

namespace zintra_ridizirad::catalog {

namespace {

namespace transport = zintra_clients::transport;
using zintra_core::Json;
using zintra_core::Task;

// Any number of trailing slashes is dropped, so that the path appended by load_task does not start
// with a double slash. A text of slashes alone becomes empty and ends the loop.
std::string without_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A sheet title as an A1 range: quoted, inner quotes doubled.
std::string a1_range(const std::string& title) {
  // The title Bob's becomes 'Bob''s', which the A1 notation reads back as one sheet name.
  std::string out = "'";
  for (char c : title) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The sheet id as text, however the API wrote it.
std::optional<std::string> sheet_gid(const Json& sheet) {
  auto properties = sheet.find("properties");
  if (properties == sheet.end() || !properties->is_object()) return std::nullopt;
  auto id = properties->find("sheetId");
  if (id == properties->end()) return "0";  // the API leaves out a zero, as protobuf's JSON does
  // Numbers and text both end up as text because the caller's worksheet id is text. Any other type
  // gives no id, which compares unequal to every worksheet id, so that sheet is passed over.
  if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
  if (id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

// The client and the token are held by reference across the suspension, so the caller must keep
// both alive until the task is done; load_task has them as locals of its own frame.
Task<Json> get_json(transport::HttpClient& client, std::string url, const std::string& token) {
  transport::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.set("Authorization", "Bearer " + token);
  request.headers.set("Accept", "application/json");
  auto pending = client.send(std::move(request));
  transport::Response response = co_await std::move(pending);
  // The status is checked before the body is parsed, so an error reply is not taken for sheet
  // data.
  response.raise_for_status();
  co_return response.json();
}

// [["a","b"],["1"]] gives one record with a = "1" and b = "". A header without data rows gives no
// records, and cells to the right of the last header are ignored.
std::vector<Record> rows_to_records(const Json& values) {
  std::vector<Record> records;
  if (!values.is_array() || values.size() < 2) return records;
  auto text_of = [](const Json& cell) { return cell.is_string() ? cell.get<std::string>() : zintra_core::pyfmt::str(cell); };
  std::vector<std::string> header;
  if (values[0].is_array())
    for (const auto& cell : values[0]) header.push_back(text_of(cell));
  for (std::size_t r = 1; r < values.size(); ++r) {
    const Json& row = values[r];
    Record record;
    for (std::size_t c = 0; c < header.size(); ++c) {
      // The Sheets API leaves out empty cells at the end of a row, so a short row is filled up
      // with empty text and each record has the same columns.
      std::string cell = row.is_array() && c < row.size() ? text_of(row[c]) : std::string();
      record.set(header[c], Value(std::move(cell)));
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The arguments are taken by value so that the coroutine frame owns them through every suspension.
Task<std::vector<Record>> load_task(std::shared_ptr<const utils::GoogleServiceAccountCredentials> credentials,
                                    std::string sheet_id, std::string worksheet_id, GsheetsOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  zintra_clients::google::ServiceAccountTokenSource tokens(credentials, {.transport = options.transport});
  auto fetching = tokens.token();
  const std::string token = co_await std::move(fetching);

  transport::HttpClient client(executor, options.transport);
  const std::string spreadsheet = without_slash(options.base_url) + "/v4/spreadsheets/" +
                                  transport::quote_path_segment(sheet_id);
  auto metadata_call =
      get_json(client, spreadsheet + "?" + transport::urlencode({{"fields", "sheets.properties(sheetId,title)"}}), token);
  const Json metadata = co_await std::move(metadata_call);
  std::optional<std::string> title;
  if (auto sheets = metadata.find("sheets"); sheets != metadata.end() && sheets->is_array()) {
    for (const auto& sheet : *sheets) {
      if (sheet_gid(sheet) != worksheet_id) continue;
      // A gid was found, so sheet_gid has already proved that "properties" exists and is an
      // object.
      const Json& found = sheet["properties"];
      auto name = found.find("title");
      // A matching sheet without a text title sets an empty title rather than none, which keeps
      // the error below for a gid that matched nothing.
      title = name != found.end() && name->is_string() ? name->get<std::string>() : std::string();
      break;
    }
  }
  if (!title)
    throw exceptions::RidiziradValueError("Worksheet " + zintra_core::pyfmt::repr(worksheet_id) +
                                          " was not found in the spreadsheet. Use the gid of one of its worksheets and "
                                          "retry.");
  // The values endpoint addresses a sheet by title, not by gid, hence the lookup above. The
  // formatted option asks for cells as the sheet displays them.
  auto values_call = get_json(client,
                              spreadsheet + "/values/" + transport::quote_path_segment(a1_range(*title)) + "?" +
                                  transport::urlencode({{"valueRenderOption", "FORMATTED_VALUE"}}),
                              token);
  const Json values = co_await std::move(values_call);
  auto rows = values.find("values");
  // A reply for an empty worksheet has no "values" key; it counts as an empty table and gives no
  // records.
  co_return rows_to_records(rows == values.end() ? Json::array() : *rows);
}

// A thread that runs one of our tasks cannot run a private event loop (syncify refuses there), so
// the load then runs on a private thread, with a copy of the caller's context, while it waits.
std::vector<Record> run_blocking(Task<std::vector<Record>> task) {
  return zintra_core::concurrency::call_blocking([&] { return zintra_core::concurrency::syncify(std::move(task)); });
}

}  // namespace

std::vector<Record> load_gsheets(const std::string& client_email, const std::string& private_key,
                                 const std::string& sheet_id, const std::string& worksheet_id,
                                 const GsheetsOptions& options) {
  // The id is one path segment, percent-encoded; an empty one or a dot segment would name another
  // path of the API, as the Google and HuggingFace layers refuse for their names.
  if (sheet_id.empty() || sheet_id == "." || sheet_id == "..")
    throw exceptions::RidiziradValueError("Invalid spreadsheet id: " + zintra_core::pyfmt::repr(sheet_id) +
                                          ". Use the id in the spreadsheet's URL and retry.");
  Json info{{"client_email", client_email}, {"private_key", private_key}, {"token_uri", options.token_uri}};
  auto credentials = utils::GoogleServiceAccountCredentials::from_service_account_info(info, {GSHEETS_SCOPE});
  return run_blocking(load_task(std::move(credentials), sheet_id, worksheet_id, options));
}

std::vector<Record> load_gsheets(const std::string& client_email, const std::string& private_key,
                                 const std::string& sheet_id, const std::string& worksheet_id) {
  return load_gsheets(client_email, private_key, sheet_id, worksheet_id, GsheetsOptions{});
}

GsheetsLoader default_gsheets_loader() {
  // The lambda fits the loader's four text arguments by calling the overload that uses default
  // options.
  return [](const std::string& email, const std::string& key, const std::string& sheet, const std::string& worksheet) {
    return load_gsheets(email, key, sheet, worksheet);
  };
}

}  // namespace zintra_ridizirad::catalog
