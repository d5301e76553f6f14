// The Files, Batches and Vector Stores calls and cursor paging, over `AsyncOpenAI::send`.
#include <boost/asio/this_coro.hpp>

#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/text/base64.hpp"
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

using provider::path_segment;

Task<Json> call_json(AsyncOpenAI& client, ApiRequest api) { return client.core().send_json(std::move(api)); }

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

// The cursor is the last item's id: a server that repeats a page repeats its cursor, and the
// repeated page is not read again.
CursorPager::CursorPager(AsyncOpenAI& client, std::string path, Kwargs params, transport::Headers fixed_headers)
    : provider::Pager(
          [&client, path = std::move(path), params = std::move(params),
           headers = std::move(fixed_headers)](const std::optional<std::string>& cursor) -> Task<Json> {
            Kwargs page_params = params;
            if (cursor) page_params.update("after", *cursor);
            return call_json(client, ApiRequest{.method = "GET", .path = path, .headers = headers,
                                                .params = std::move(page_params)});
          },
          [](Json& body) {
            PageItems page;
            if (body.is_object() && body.contains("data") && body["data"].is_array()) page.items = std::move(body["data"]);
            // An empty page ends the listing, as does a page that says there is no more.
            if (page.items.empty()) return page;
            const Json& last = page.items.back();
            if (last.is_object() && last.contains("id") && last["id"].is_string()) page.next = last["id"].get<std::string>();
            auto has_more = body.find("has_more");
            page.has_more = !(has_more != body.end() && has_more->is_boolean() && !has_more->get<bool>());
            return page;
          },
          OnRepeat::DropPage) {}

// ---------------------------------------------------------------------------------------------
// Embeddings

Task<Json> Embeddings::create(Json input, Json model, Kwargs params) {
  provider::refuse_collisions(params, "AsyncEmbeddings.create", {"input", "model"});
  const std::optional<Json> asked = params.find("encoding_format");
  const bool decode = !asked || (asked->is_string() && asked->get_ref<const std::string&>() == "base64");
  if (!asked) params.update("encoding_format", "base64");
  Json body = Json::object();
  body["input"] = std::move(input);
  body["model"] = std::move(model);
  ApiRequest api{.method = "POST", .path = "embeddings", .body = std::move(body), .params = std::move(params)};
  auto pending = call_json(client_, std::move(api));
  Json reply = co_await std::move(pending);
  if (!decode || !reply.is_object()) co_return reply;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) co_return reply;
  // Each item is replaced where it stands, so the text and its numbers never both exist whole
  // for more than one item.
  for (Json& item : *data) {
    if (!item.is_object()) continue;
    auto embedding = item.find("embedding");
    if (embedding == item.end() || !embedding->is_string()) continue;
    std::vector<double> values = zintra_core::text::decode_float32_base64(embedding->get_ref<const std::string&>());
    Json numbers = Json::array();
    numbers.get_ref<Json::array_t&>().reserve(values.size());
    for (double value : values) numbers.get_ref<Json::array_t&>().emplace_back(value);
    *embedding = std::move(numbers);
  }
  co_return reply;
}

// ---------------------------------------------------------------------------------------------
// Files

Task<Json> Files::create(FileUpload file, std::string purpose, Kwargs params) {
  // A form carries only its two fields here: a further keyword would otherwise be dropped unsent.
  params.expect_only("AsyncFiles.create", {"extra_headers", "extra_query", "timeout"});
  transport::MultipartEncoder form;
  form.add_file("file", file.filename, file.content_type, file.data);
  form.add_field("purpose", purpose);
  ApiRequest api{.method = "POST", .path = "files", .raw_body = std::pair{form.content_type(), std::move(form).body()},
                 .params = std::move(params)};
  return call_json(client_, std::move(api));
}

std::unique_ptr<CursorPager> Files::list(Kwargs params) {
  return std::make_unique<CursorPager>(client_, "files", std::move(params), transport::Headers{});
}

Task<Json> Files::retrieve(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "files/" + path_segment("file_id", file_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<std::string> Files::content(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "files/" + path_segment("file_id", file_id) + "/content",
                 .params = std::move(params)};
  auto pending = client_.core().download(std::move(api));
  co_return co_await std::move(pending);
}

Task<std::unique_ptr<provider::JsonLinesReader>> Files::content_lines(std::string file_id, Kwargs params) {
  ApiRequest api = client_.core().as_download(
      {.method = "GET", .path = "files/" + path_segment("file_id", file_id) + "/content", .params = std::move(params)});
  auto opening = client_.core().open(std::move(api));
  provider::OpenedBody opened = co_await std::move(opening);
  co_return std::make_unique<provider::JsonLinesReader>(std::move(opened.client), std::move(opened.body));
}

Task<Json> Files::del(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "files/" + path_segment("file_id", file_id), .params = std::move(params)};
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

Task<Json> Batches::retrieve(std::string batch_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "batches/" + path_segment("batch_id", batch_id), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Page> Batches::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "batches", .params = std::move(params)};
  return call_page(client_, std::move(api));
}

Task<Json> Batches::cancel(std::string batch_id, Kwargs params) {
  // A POST without a body, as the SDKs send it.
  ApiRequest api{.method = "POST", .path = "batches/" + path_segment("batch_id", batch_id) + "/cancel",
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

Task<Json> VectorStores::del(std::string vector_store_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "vector_stores/" + path_segment("vector_store_id", vector_store_id),
                 .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> VectorStoreFiles::create(std::string vector_store_id, std::string file_id, Kwargs params) {
  // The SDK's method (openai.resources.vector_stores.files.AsyncFiles) takes file_id itself.
  if (params.contains("file_id"))
    throw zintra_core::TypeError("AsyncFiles.create() got multiple values for keyword argument 'file_id'");
  Json body = Json::object();
  body["file_id"] = std::move(file_id);
  ApiRequest api{.method = "POST", .path = "vector_stores/" + path_segment("vector_store_id", vector_store_id) + "/files",
                 .body = std::move(body), .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

Task<Json> VectorStoreFiles::retrieve(std::string vector_store_id, std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET",
                 .path = "vector_stores/" + path_segment("vector_store_id", vector_store_id) + "/files/" + path_segment("file_id", file_id),
                 .headers = assistants_beta(), .params = std::move(params)};
  return call_json(client_, std::move(api));
}

}  // namespace zintra_clients::openai
