// The Files, Batches and Vector Stores calls and cursor paging, over `AsyncOpenAI::send`.
#include <boost/asio/this_coro.hpp>

#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::openai {

namespace pyfmt = zintra_core::pyfmt;

namespace {

// Vector stores still belong to the Assistants API family: the service asks for this header.
const transport::Headers& assistants_beta() {
  static const transport::Headers headers{{"OpenAI-Beta", "assistants=v2"}};
  return headers;
}

// An id as one path segment. An empty id would turn "/files/{id}" into the list endpoint: refused
// as the SDK refuses it.
std::string segment(std::string_view name, const std::string& id) {
  if (id.empty())
    throw zintra_core::ValueError("Expected a non-empty value for `" + std::string(name) + "` but received " +
                                  pyfmt::repr(id));
  return transport::quote_path_segment(id);
}

Json parse_body(const transport::Response& response) { return zintra_core::text::json_loads(response.body); }

Task<Json> call_json(AsyncOpenAI& client, ApiRequest api) {
  auto pending = client.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

Task<Page> call_page(AsyncOpenAI& client, ApiRequest api) {
  auto pending = call_json(client, std::move(api));
  Json body = co_await std::move(pending);
  co_return Page{std::move(body)};
}

}  // namespace

const Json& Page::data() const {
  static const Json empty = Json::array();
  auto it = body.find("data");
  return it != body.end() && it->is_array() ? *it : empty;
}

bool Page::has_more() const {
  auto it = body.find("has_more");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// ---------------------------------------------------------------------------------------------
// Cursor paging

CursorPager::CursorPager(AsyncOpenAI& client, std::string path, Kwargs params, transport::Headers fixed_headers)
    : client_(client), path_(std::move(path)), params_(std::move(params)), fixed_headers_(std::move(fixed_headers)) {}

Task<std::optional<Json>> CursorPager::next() {
  while (index_ >= page_.size()) {
    if (finished_) co_return std::nullopt;
    Kwargs params = params_;
    if (cursor_) params.update("after", *cursor_);
    ApiRequest api{.method = "GET", .path = path_, .headers = fixed_headers_, .params = std::move(params)};
    auto pending = call_json(client_, std::move(api));
    Json body = co_await std::move(pending);
    ++pages_read_;
    Json data = body.is_object() && body.contains("data") && body["data"].is_array() ? body["data"] : Json::array();
    // Three ways a listing ends: an empty page, a page that says there is no more, and a cursor
    // that does not move (a server repeating its page would otherwise be read forever).
    if (data.empty()) {
      finished_ = true;
      co_return std::nullopt;
    }
    const Json& last = data.back();
    std::optional<std::string> next_cursor;
    if (last.is_object() && last.contains("id") && last["id"].is_string()) next_cursor = last["id"].get<std::string>();
    if (cursor_ && next_cursor == cursor_) {
      finished_ = true;
      co_return std::nullopt;
    }
    auto has_more = body.find("has_more");
    if ((has_more != body.end() && has_more->is_boolean() && !has_more->get<bool>()) || !next_cursor) finished_ = true;
    cursor_ = std::move(next_cursor);
    page_ = std::move(data);
    index_ = 0;
  }
  co_return page_[index_++];
}

// ---------------------------------------------------------------------------------------------
// Files

Task<Json> Files::create(FileUpload file, std::string purpose, Kwargs params) {
  // A form carries only its two fields here: a further keyword would otherwise be dropped unsent.
  params.expect_only("AsyncFiles.create", {"extra_headers", "extra_query", "timeout"});
  transport::MultipartEncoder form;
  form.add_file("file", file.filename, file.content_type, file.data);
  form.add_field("purpose", purpose);
  ApiRequest api{.method = "POST", .path = "files", .raw_body = std::pair{form.content_type(), form.body()},
                 .params = std::move(params)};
  return call_json(client_, std::move(api));
}

std::unique_ptr<CursorPager> Files::list(Kwargs params) {
  return std::make_unique<CursorPager>(client_, "files", std::move(params), transport::Headers{});
}

Task<Json> Files::retrieve(const std::string& file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "files/" + segment("file_id", file_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<std::string> Files::content(const std::string& file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "files/" + segment("file_id", file_id) + "/content",
                 .headers = {{"Accept", "application/binary"}}, .params = std::move(params),
                 .max_response_bytes = client_.options().max_download_bytes};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

Task<Json> Files::del(const std::string& file_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "files/" + segment("file_id", file_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

// ---------------------------------------------------------------------------------------------
// Batches

Task<Json> Batches::create(std::string input_file_id, std::string endpoint, std::string completion_window,
                           Kwargs params) {
  Json body = Json::object();
  body["completion_window"] = std::move(completion_window);
  body["endpoint"] = std::move(endpoint);
  body["input_file_id"] = std::move(input_file_id);
  ApiRequest api{.method = "POST", .path = "batches", .body = std::move(body), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> Batches::retrieve(const std::string& batch_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "batches/" + segment("batch_id", batch_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Page> Batches::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "batches", .params = std::move(params)};
  return call_page(client_, std::move(api));
}

Task<Json> Batches::cancel(const std::string& batch_id, Kwargs params) {
  // A POST without a body, as the SDKs send it.
  ApiRequest api{.method = "POST", .path = "batches/" + segment("batch_id", batch_id) + "/cancel",
                 .params = std::move(params)};
  return call_json(client_, std::move(api));
}

// ---------------------------------------------------------------------------------------------
// Vector stores

Task<Json> VectorStores::create(Kwargs params) {
  ApiRequest api{.method = "POST", .path = "vector_stores", .body = Json::object(), .headers = assistants_beta(),
                 .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Page> VectorStores::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "vector_stores", .headers = assistants_beta(), .params = std::move(params)};
  return call_page(client_, std::move(api));
}

Task<Json> VectorStores::del(const std::string& vector_store_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "vector_stores/" + segment("vector_store_id", vector_store_id),
                 .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> VectorStoreFiles::create(const std::string& vector_store_id, std::string file_id, Kwargs params) {
  // The SDK's method (openai.resources.vector_stores.files.AsyncFiles) takes file_id itself.
  if (params.contains("file_id"))
    throw zintra_core::TypeError("AsyncFiles.create() got multiple values for keyword argument 'file_id'");
  Json body = Json::object();
  body["file_id"] = std::move(file_id);
  ApiRequest api{.method = "POST", .path = "vector_stores/" + segment("vector_store_id", vector_store_id) + "/files",
                 .body = std::move(body), .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> VectorStoreFiles::retrieve(const std::string& vector_store_id, const std::string& file_id, Kwargs params) {
  ApiRequest api{.method = "GET",
                 .path = "vector_stores/" + segment("vector_store_id", vector_store_id) + "/files/" + segment("file_id", file_id),
                 .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

}  // namespace zintra_clients::openai
