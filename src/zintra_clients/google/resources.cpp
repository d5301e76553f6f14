// The Gemini API's files, batches, file-search stores and their operations: resource names,
// resumable uploads and listings through every page.
#include <algorithm>
#include <array>
#include <string_view>

#include "zintra_clients/google/client.hpp"
#include "zintra_clients/google/config.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_clients::google {

namespace pyfmt = zintra_core::pyfmt;

namespace {

// Calls the Gemini API for files, batches, file-search stores and operations, and turns replies
// into JSON. Each public coroutine first refuses a Vertex AI client, then checks names and options
// through resource_path and encode_record, so a bad argument throws before a request goes out.
// Simple calls then go through send_json or client.send. Listings run through list_all, which asks
// page_query for the query of each page, and uploads run through resumable_upload, which needs a
// MIME type from the config. The helpers keep no state between calls; what they share is the
// client passed by reference, which must outlive the awaited task.
void require_gemini(const Client& client) {
  if (client.vertexai()) throw zintra_core::ValueError(kGeminiOnlyMessage);
}

// A resource name of `collection` ("files", "batches", "fileSearchStores"): a bare id gets the
// prefix; each segment must be a plain name, and `shape` says how many segments the name has
// below the collection (the store operations have more). Each segment is percent-encoded.
std::string resource_path(std::string_view collection, const std::string& name,
                          std::initializer_list<std::size_t> segment_counts = {1}) {
  // Only a name without any slash gets the prefix: "abc" becomes "files/abc", while "files/abc"
  // stays as it is. An empty name becomes "files/", whose empty last segment is refused below.
  std::string full = name.find('/') == std::string::npos ? std::string(collection) + "/" + name : name;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = full.find('/', start);
    // The split keeps empty segments, so a leading, trailing or doubled slash shows up as an empty
    // string and fails the check instead of vanishing.
    segments.push_back(full.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The collection itself is not counted. "files/abc" has two segments and so one below the
  // collection, which fits the default {1}; "files/a/b" has two below it and is refused.
  const bool fits = std::find(segment_counts.begin(), segment_counts.end(), segments.size() - 1) != segment_counts.end();
  bool valid = fits && segments.front() == collection;
  // "." and ".." are refused because URL handling may resolve them as path steps, which would
  // point the request at another resource.
  for (const std::string& segment : segments) valid = valid && !segment.empty() && segment != "." && segment != "..";
  if (!valid)
    throw zintra_core::ValueError("Invalid " + std::string(collection) + " resource name: " + pyfmt::repr(name) + ".");
  // Encoding happens segment by segment after the split, so the slashes in the result are exactly
  // the separators that were checked. operation_path relies on this when it splits the result
  // again.
  std::string out;
  for (const std::string& segment : segments) {
    if (!out.empty()) out += '/';
    out += transport::quote(segment, ":@");
  }
  return out;
}

// A store operation: fileSearchStores/{store}/operations/{id} or .../upload/operations/{id}.
std::string operation_path(const std::string& name) {
  // Three or four segments below the collection are let through here, and the position of the
  // fixed words is checked afterwards. A bare id is refused, since the prefix gives it only one
  // segment below the collection.
  std::string path = resource_path("fileSearchStores", name, {3, 4});
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Counts here include the collection: "fileSearchStores/s/operations/o" has 4 parts with
  // "operations" at index 2, and "fileSearchStores/s/upload/operations/o" has 5 with it at index
  // 3. The size test comes first so that the indexing stays in range.
  const bool plain = parts.size() == 4 && parts[2] == "operations";
  const bool upload = parts.size() == 5 && parts[2] == "upload" && parts[3] == "operations";
  if (!plain && !upload)
    throw zintra_core::ValueError("Invalid fileSearchStores resource name: " + pyfmt::repr(name) + ".");
  return path;
}

// The fields of one of the SDK's small configuration records, snake_case to the service's
// camelCase; any other key raises the record's ValidationError.
struct ConfigField {
  // The key as the caller writes it in the config, compared exactly.
  std::string_view name;
  // The key under which the value goes into the request.
  std::string_view wire;
};

// Maps the config through the list of allowed fields and returns an object with wire names.
// `title` is the record name shown in a validation error. The values are passed on as they are,
// without a type check, so callers that need text go through text_value.
Json encode_record(std::string_view title, const Kwargs& config, std::initializer_list<ConfigField> fields) {
  Json out = Json::object();
  for (const std::string& key : config.keys()) {
    if (key == "http_options") continue;  // client-side
    auto it = std::find_if(fields.begin(), fields.end(), [&](const ConfigField& f) { return f.name == key; });
    Json value = config.find(key).value_or(Json(nullptr));
    // An unknown key is refused even when its value is null, because this test comes before the
    // null check. The raise must not return: the next statement dereferences `it`.
    if (it == fields.end())
      zintra_core::types::raise_validation_error(std::string(title), key, "extra_forbidden", "Extra inputs are not permitted",
                                                 value);
    // A null option counts as not given and is left out, so callers can test with contains()
    // whether a value was set.
    if (!value.is_null()) out[std::string(it->wire)] = std::move(value);
  }
  return out;
}

// A value of another type gives an empty string rather than an exception, so callers treat a wrong
// type like a missing value.
std::string text_value(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// An empty body becomes an empty object, since parsing it as JSON would fail.
Json json_of(const transport::Response& response) {
  if (response.body.empty()) return Json::object();
  return zintra_core::text::json_loads_bytes(response.body);
}

// The query of a listing: page size from `config`, then the page token.
std::vector<std::pair<std::string, std::string>> page_query(std::string_view title, const Kwargs& config,
                                                            const std::string& token) {
  // The config is encoded anew for each page, so the page size is repeated on every request of a
  // listing.
  Json encoded = encode_record(title, config, {{"page_size", "pageSize"}, {"page_token", "pageToken"}});
  std::vector<std::pair<std::string, std::string>> query;
  if (encoded.contains("pageSize")) query.emplace_back("pageSize", pyfmt::str(encoded["pageSize"]));
  // A token from the previous page wins over the caller's page_token. The caller's token therefore
  // only chooses where the listing starts; if it kept being sent, the listing would not move on.
  if (!token.empty()) {
    query.emplace_back("pageToken", token);
  } else if (encoded.contains("pageToken")) {
    query.emplace_back("pageToken", pyfmt::str(encoded["pageToken"]));
  }
  return query;
}

// One call's reply as JSON.
Task<Json> send_json(Client& client, Client::ApiRequest api) {
  auto pending = client.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return json_of(response);
}

Task<Json> page_of(Client& client, std::string path, std::vector<std::pair<std::string, std::string>> query) {
  return send_json(client, Client::ApiRequest{.method = "GET", .path = std::move(path), .query = std::move(query)});
}

// Every item of a paged collection: `items_key` of each page, following "nextPageToken" until a
// page has none or names a token already used.
Task<std::vector<Json>> list_all(Client& client, std::string path, std::string items_key, std::string title,
                                 Kwargs config) {
  // Both lambdas capture by reference. That holds because the parameters and the pager live in
  // this coroutine's frame until the loop below has ended.
  provider::Pager pages(
      [&](const std::optional<std::string>& token) { return page_of(client, path, page_query(title, config, token.value_or(""))); },
      [&](Json& page) {
        // A page that is not an object, or has no array under `items_key`, contributes no items
        // and is not an error.
        provider::Pager::PageItems out;
        if (page.is_object())
          if (auto it = page.find(items_key); it != page.end() && it->is_array()) out.items = std::move(*it);
        // `next` is set only for a non-empty string. A missing, empty or non-text token leaves it
        // unset, which marks the page as the last.
        std::string next = page.is_object() && page.contains("nextPageToken") ? text_value(page["nextPageToken"]) : "";
        if (!next.empty()) out.next = std::move(next);
        return out;
      },
      provider::Pager::OnRepeat::KeepPage);
  std::vector<Json> out;
  while (true) {
    auto reading = pages.next();
    // The pager hands out one item at a time, and an empty optional marks the end of the whole
    // listing, not of a page.
    std::optional<Json> item = co_await std::move(reading);
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

// The resumable upload: the start request to `start_path` below the base URL with `body`, then
// the bytes in chunks to the upload URL the server answered with, moved onto the base's origin.
// The finalizing reply.
Task<transport::Response> resumable_upload(Client& client, std::string start_path, Json body, std::string data,
                                           std::string mime_type) {
  // The start request carries only the metadata and announces the size and type of the bytes to
  // come. It uses a full URL, so `start_path` has to bring the "upload/" prefix and the API
  // version itself.
  Client::ApiRequest start{
      .method = "POST",
      .url = client.base_url() + start_path,
      .body = std::move(body),
      .headers = {{"X-Goog-Upload-Protocol", "resumable"},
                  {"X-Goog-Upload-Command", "start"},
                  {"X-Goog-Upload-Header-Content-Length", std::to_string(data.size())},
                  {"X-Goog-Upload-Header-Content-Type", mime_type}}};
  auto starting = client.send(std::move(start));
  transport::Response started = co_await std::move(starting);
  auto upload_url = started.headers.get("x-goog-upload-url");
  // Without an upload URL there is nowhere to send the bytes, so a missing header and an empty one
  // both end the upload here.
  if (!upload_url || upload_url->empty())
    throw zintra_core::ValueError("Failed to get upload url. Server did not return the x-google-upload-url in the headers");
  const std::string url = client.on_base_origin(*upload_url);
  // At least one byte per chunk: with a chunk size of 0 the offset would never advance and the
  // loop would not end while the server answers "active".
  const std::size_t chunk_size = std::max<std::size_t>(1, client.options().upload_chunk_size);
  std::size_t offset = 0;
  transport::Response response;
  while (true) {
    // The subtraction cannot wrap, as the loop never continues once `offset` has reached the data
    // size. With 20 bytes and a chunk size of 8, the chunks are 8, 8 and 4 bytes at offsets 0, 8
    // and 16.
    const std::size_t size = std::min(chunk_size, data.size() - offset);
    // True for the chunk that reaches the end, here 16 + 4 >= 20. Empty data makes it true at
    // once, so a single empty chunk is still sent and finalizes the upload.
    const bool last = offset + size >= data.size();
    Client::ApiRequest chunk{.method = "POST",
                             .url = url,
                             .raw_body = std::pair{std::string(mime_type), data.substr(offset, size)},
                             .headers = {{"X-Goog-Upload-Command", last ? "upload, finalize" : "upload"},
                                         {"X-Goog-Upload-Offset", std::to_string(offset)}}};
    auto sending = client.send(std::move(chunk));
    response = co_await std::move(sending);
    offset += size;
    // Only "active" asks for more data. Any other status leaves the loop, a missing header
    // included, and is judged after it.
    if (response.headers.get("x-goog-upload-status").value_or("") != "active") break;
    // The finalizing chunk has been sent but the server still expects data; going on would only
    // send empty chunks.
    if (offset >= data.size())
      throw zintra_core::ValueError("All content has been uploaded, but the upload status is not finalized.");
  }
  // Leaving the loop does not mean success: only "final" does.
  if (response.headers.get("x-goog-upload-status").value_or("") != "final")
    throw zintra_core::ValueError("Failed to upload file: Upload status is not finalized.");
  co_return response;
}

// The type comes from the config alone and is not guessed from the data or a file name. A value
// that is not text counts as missing.
std::string required_mime_type(const Json& encoded) {
  std::string mime_type = encoded.contains("mimeType") ? text_value(encoded["mimeType"]) : "";
  if (mime_type.empty())
    throw zintra_core::ValueError("Unknown mime type: Could not determine the mimetype for your file\n    please set the `mime_type` argument");
  return mime_type;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// client.aio.files

Task<Json> AsyncFiles::upload(std::string data, Kwargs config) {
  require_gemini(client_);
  Json file = encode_record("UploadFileConfig", config,
                            {{"name", "name"}, {"mime_type", "mimeType"}, {"display_name", "displayName"}});
  // Read before `file` is moved into the body, as the upload needs the type again for its headers.
  const std::string mime_type = required_mime_type(file);
  // A bare id goes out with its prefix, "abc" as "files/abc". A name that is not text turns into
  // an empty one and is refused.
  if (file.contains("name")) file["name"] = resource_path("files", text_value(file["name"]));
  // The size is sent as a decimal string and has to be taken before `data` is moved into the
  // upload.
  file["sizeBytes"] = std::to_string(data.size());
  Json body = {{"file", std::move(file)}};
  auto uploading = resumable_upload(client_, "upload/" + client_.api_version() + "/files", std::move(body),
                                    std::move(data), mime_type);
  transport::Response response = co_await std::move(uploading);
  Json reply = json_of(response);
  // The service wraps the file in a "file" member, which is removed here; a reply without one is
  // returned whole.
  co_return reply.is_object() && reply.contains("file") ? reply["file"] : reply;
}

Task<Json> AsyncFiles::get(std::string name) {
  require_gemini(client_);
  auto sending = send_json(client_, Client::ApiRequest{.method = "GET", .path = resource_path("files", name)});
  co_return co_await std::move(sending);
}

Task<std::vector<Json>> AsyncFiles::list(Kwargs config) {
  require_gemini(client_);
  auto listing = list_all(client_, "files", "files", "ListFilesConfig", std::move(config));
  co_return co_await std::move(listing);
}

// The reply's body is not parsed. The name ends in an underscore because `delete` is a C++
// keyword.
Task<void> AsyncFiles::delete_(std::string name) {
  require_gemini(client_);
  Client::ApiRequest api{.method = "DELETE", .path = resource_path("files", name)};
  auto pending = client_.send(std::move(api));
  co_await std::move(pending);
}

// ---------------------------------------------------------------------------------------------
// client.aio.batches

Task<Json> AsyncBatches::create(std::string model, std::vector<InlinedRequest> src, Kwargs config) {
  require_gemini(client_);
  Json batch = encode_record("CreateBatchJobConfig", config, {{"display_name", "displayName"}});
  Json requests = Json::array();
  // The contents and metadata are moved out of `src`, which this coroutine owns by value. The
  // requests keep the order of `src`.
  for (InlinedRequest& r : src) {
    Json entry = Json::object();
    entry["request"] = build_generate_content_body(std::move(r.contents), r.config, false);
    if (!r.metadata.is_null()) entry["metadata"] = std::move(r.metadata);
    requests.push_back(std::move(entry));
  }
  // The nesting is inputConfig.requests.requests: the outer "requests" is an object whose single
  // member holds the array.
  batch["inputConfig"] = {{"requests", {{"requests", std::move(requests)}}}};
  auto sending = send_json(client_, Client::ApiRequest{.method = "POST",
                                                       .path = client_.model_path(model) + ":batchGenerateContent",
                                                       .body = Json{{"batch", std::move(batch)}}});
  co_return co_await std::move(sending);
}

Task<Json> AsyncBatches::get(std::string name) {
  require_gemini(client_);
  auto sending = send_json(client_, Client::ApiRequest{.method = "GET", .path = resource_path("batches", name)});
  co_return co_await std::move(sending);
}

Task<std::vector<Json>> AsyncBatches::list(Kwargs config) {
  require_gemini(client_);
  // The items of a batch listing are read from "operations", not from a key named after the
  // collection.
  auto listing = list_all(client_, "batches", "operations", "ListBatchJobsConfig", std::move(config));
  co_return co_await std::move(listing);
}

Task<void> AsyncBatches::cancel(std::string name) {
  require_gemini(client_);
  // ":cancel" is added after the name has been checked and encoded, so it stays the method suffix
  // and not part of the id.
  Client::ApiRequest api{.method = "POST", .path = resource_path("batches", name) + ":cancel", .body = Json::object()};
  auto pending = client_.send(std::move(api));
  co_await std::move(pending);
}

// ---------------------------------------------------------------------------------------------
// client.aio.file_search_stores, client.aio.operations

Task<Json> AsyncFileSearchStores::create(Kwargs config) {
  require_gemini(client_);
  Json body = encode_record("CreateFileSearchStoreConfig", config,
                            {{"display_name", "displayName"}, {"embedding_model", "embeddingModel"}});
  // Rewritten only when given, through the same model_path that forms request paths for models.
  if (body.contains("embeddingModel")) body["embeddingModel"] = client_.model_path(text_value(body["embeddingModel"]));
  auto sending =
      send_json(client_, Client::ApiRequest{.method = "POST", .path = "fileSearchStores", .body = std::move(body)});
  co_return co_await std::move(sending);
}

Task<std::vector<Json>> AsyncFileSearchStores::list(Kwargs config) {
  require_gemini(client_);
  auto listing = list_all(client_, "fileSearchStores", "fileSearchStores", "ListFileSearchStoresConfig", std::move(config));
  co_return co_await std::move(listing);
}

Task<void> AsyncFileSearchStores::delete_(std::string name, Kwargs config) {
  require_gemini(client_);
  Json encoded = encode_record("DeleteFileSearchStoreConfig", config, {{"force", "force"}});
  Client::ApiRequest api{.method = "DELETE", .path = resource_path("fileSearchStores", name)};
  // Sent only when the caller gave a value that is not null. The value is judged by Python
  // truthiness, so 1 gives "true" and 0 gives "false".
  if (encoded.contains("force")) api.query.emplace_back("force", pyfmt::truthy(encoded["force"]) ? "true" : "false");
  auto pending = client_.send(std::move(api));
  co_await std::move(pending);
}

Task<Json> AsyncFileSearchStores::upload_to_file_search_store(std::string file_search_store_name, std::string data,
                                                              Kwargs config) {
  require_gemini(client_);
  // The store name is checked before the config and before any byte is sent. For "abc" the upload
  // starts at "upload/<version>/fileSearchStores/abc:uploadToFileSearchStore".
  const std::string store = resource_path("fileSearchStores", file_search_store_name);
  Json body = encode_record("UploadToFileSearchStoreConfig", config,
                            {{"mime_type", "mimeType"},
                             {"display_name", "displayName"},
                             {"custom_metadata", "customMetadata"},
                             {"chunking_config", "chunkingConfig"}});
  const std::string mime_type = required_mime_type(body);
  auto uploading = resumable_upload(client_, "upload/" + client_.api_version() + "/" + store + ":uploadToFileSearchStore",
                                    std::move(body), std::move(data), mime_type);
  transport::Response response = co_await std::move(uploading);
  // The reply is returned whole, unlike in AsyncFiles::upload, which unwraps its "file" member.
  co_return json_of(response);
}

// Makes one request and returns the operation's present state; waiting until it is done is left to
// the caller.
Task<Json> AsyncOperations::get(std::string name) {
  require_gemini(client_);
  auto sending = send_json(client_, Client::ApiRequest{.method = "GET", .path = operation_path(name)});
  co_return co_await std::move(sending);
}

}  // namespace zintra_clients::google
