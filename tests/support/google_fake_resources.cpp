// The Gemini API's files, batches and file-search stores on the fake: resumable uploads as the
// service speaks them (a start request answered with an upload URL on another origin, chunks at
// exact offsets, the last one finalizing), resources that change state between reads, listings
// in pages of two.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "support/google_fake.hpp"

namespace zintra_test_support::google_fake {

namespace {

// The .invalid domain is reserved and never resolves, so a client that follows the upload URL
// needs this origin mapped to the fake.
constexpr const char* kUploadOrigin = "https://uploads.invalid";
constexpr std::size_t kPageSize = 2;  // unless the request asks for another

// Lives from the start command until a successful finalize erases it. The size is what the client
// declared and data is what has arrived; data.size() is also the next offset accepted, and both
// sizes must agree at the end.
struct Upload {
  std::string kind;    // "file" or a store's name
  std::string mime_type;
  std::size_t size = 0;
  std::string data;
  Json start_body;
};

// Only a GET of the single file counts down; listings return the record as it stands.
struct FileRecord {
  Json record;
  int reads_until_done = 0;  // reads that still answer PROCESSING
  bool fails = false;
};

// The requests are kept because their responses are not computed until the read that completes the
// batch.
struct BatchRecord {
  Json operation;
  std::vector<Json> requests;
  int reads = 0;
};

struct StoreOperation {
  std::string name;
  int reads_until_done = 0;
  bool fails = false;
};

// Handlers share this through a shared_ptr, so it lives as long as any route that captured it. The
// mutex guards every member, and the helpers that take a State or a record expect the caller to
// hold it. One counter numbers all kinds of resource: the first upload is upload-1 and the file it
// makes is file-2.
struct State {
  std::mutex mutex;
  int next_id = 0;
  std::map<std::string, Upload> uploads;                 // by upload id
  // A map would sort by text and put file-10 before file-2; the vector keeps positions that page
  // tokens can refer to.
  std::vector<std::pair<std::string, FileRecord>> files;  // by file name, in creation order
  std::vector<std::pair<std::string, BatchRecord>> batches;
  std::vector<std::pair<std::string, Json>> stores;
  std::map<std::string, StoreOperation> operations;
};

// The pointer leads into the vector, so a later insertion or erasure can invalidate it. Use it
// only under the lock that was held for the search.
template <class V>
V* find_in(std::vector<std::pair<std::string, V>>& items, const std::string& name) {
  for (auto& [key, value] : items)
    if (key == name) return &value;
  return nullptr;
}

Reply not_found(const std::string& name) {
  return error_reply(404, "NOT_FOUND", "Requested entity was not found: " + name + ".");
}

// An absent parameter and an empty one look alike to callers, and the first of several with the
// same name wins.
std::string query_param(const RecordedRequest& req, const char* name) {
  for (const auto& [k, v] : req.query_params)
    if (k == name) return v;
  return "";
}

// One page of `items` (mappings) under `key`, from the page token on.
template <class V, class F>
Reply page_of(const RecordedRequest& req, const std::vector<std::pair<std::string, V>>& items, const char* key, F to_json) {
  // The token holds the index of the next item. Five items at the default size give indexes 0 and
  // 1 with page-2, then 2 and 3 with page-4, then 4 without a token. Because it is a position,
  // deleting an earlier item between two requests shifts what the next page shows.
  std::size_t start = 0;
  if (auto token = query_param(req, "pageToken"); !token.empty()) start = std::stoul(token.substr(5));  // "page-N"
  std::size_t size = kPageSize;
  // A size of 0 is raised to 1; otherwise the next token would repeat the current start and a
  // client would page forever.
  if (auto asked = query_param(req, "pageSize"); !asked.empty()) size = std::max<std::size_t>(1, std::stoul(asked));
  Json page = Json::object();
  Json list = Json::array();
  for (std::size_t i = start; i < items.size() && i < start + size; ++i) list.push_back(to_json(items[i].second));
  // An empty page leaves the key out altogether, so listing nothing answers with an empty object.
  if (!list.empty()) page[key] = std::move(list);
  if (start + size < items.size()) page["nextPageToken"] = "page-" + std::to_string(start + size);
  return Reply::json(page);
}

// The file record of a finished upload, and whether and how it is processed.
FileRecord new_file(State& s, const Upload& u) {
  const std::string id = "file-" + std::to_string(++s.next_id);
  FileRecord f;
  // The size is sent as text because the JSON mapping of protobuf writes 64-bit integers as
  // strings.
  f.record = {{"name", "files/" + id},
              {"mimeType", u.mime_type},
              {"sizeBytes", std::to_string(u.size)},
              {"createTime", "2026-01-01T00:00:00.000000Z"},
              {"updateTime", "2026-01-01T00:00:00.000000Z"},
              {"expirationTime", "2026-01-03T00:00:00.000000Z"},
              {"sha256Hash", "ZmFrZQ=="},
              {"uri", "https://generativelanguage.googleapis.com/v1beta/files/" + id},
              {"state", "ACTIVE"},
              {"source", "UPLOADED"}};
  // With 2, the first read still answers PROCESSING and the second ACTIVE. The failing type below
  // gets 1, so its upload answers PROCESSING and its first read already answers FAILED.
  if (u.mime_type == kProcessingMimeType) f.reads_until_done = 2;
  if (u.mime_type == kFailingMimeType) {
    f.reads_until_done = 1;
    f.fails = true;
  }
  if (f.reads_until_done > 0) f.record["state"] = "PROCESSING";
  // This type is failed from the outset: the reply that finalizes the upload already carries the
  // error, with no read needed.
  if (u.mime_type == kRejectedMimeType) {
    f.record["state"] = "FAILED";
    f.record["error"] = {{"code", 3}, {"message", kFileFailureMessage}};
  }
  return f;
}

Json file_view(FileRecord& f, bool count_read) {
  // The decrement runs only for a counted read of an unfinished file, so the counter stops at 0
  // and later reads repeat the settled state. The read that reaches 0 already returns the new
  // state.
  if (count_read && f.reads_until_done > 0 && --f.reads_until_done == 0) {
    f.record["state"] = f.fails ? "FAILED" : "ACTIVE";
    if (f.fails) f.record["error"] = {{"code", 3}, {"message", kFileFailureMessage}};
  }
  return f.record;
}

// The inlined response to one batch request: an answer naming the request's first text, or an
// error for a request that says "fail"; a request naming a usage model gets that model's usage.
Json batch_response(const Json& request) {
  std::string text;
  // at() throws on any missing step or wrong type. The text then stays empty, and the request is
  // still answered, with nothing after the "Answer: " prefix.
  try {
    text = request.at("request").at("contents").at(0).at("parts").at(0).at("text").get<std::string>();
  } catch (const std::exception&) {
  }
  Json entry = Json::object();
  if (text == kBatchFailingText) {
    entry["error"] = {{"code", 400}, {"message", "Request contains an invalid argument."}, {"status", "INVALID_ARGUMENT"}};
  } else {
    Json reply = standard_reply(kModel);
    // Only the parts of the first candidate are replaced; the rest of the standard reply stays.
    reply["candidates"][0]["content"]["parts"] = Json::array({{{"text", "Answer: " + text}}});
    // Here the text is itself a model name, which lets one request in a batch carry unusual usage
    // while its neighbours keep the normal figures.
    if (text == kUsageCachedAbovePromptModel || text == kUsageNegativeCandidatesModel)
      reply["usageMetadata"] = standard_reply(text)["usageMetadata"];
    entry["response"] = std::move(reply);
  }
  // Echoed on errors as well as answers, so a client can match each entry to its request.
  if (request.contains("metadata")) entry["metadata"] = request["metadata"];
  return entry;
}

// Each counted read moves the batch one step: the first sets it running, the second computes the
// responses and completes it. A cancelled or succeeded batch fails the state test and is returned
// unchanged.
Json batch_view(BatchRecord& b, bool count_read) {
  // Members are set through fresh lookups: adding one to an ordered mapping moves the others.
  const std::string state = b.operation["metadata"]["state"].get<std::string>();
  if (count_read && (state == "BATCH_STATE_PENDING" || state == "BATCH_STATE_RUNNING")) {
    if (++b.reads == 1) {
      b.operation["metadata"]["state"] = "BATCH_STATE_RUNNING";
    } else {
      Json responses = Json::array();
      for (const Json& r : b.requests) responses.push_back(batch_response(r));
      Json inlined = {{"inlinedResponses", std::move(responses)}};
      b.operation["metadata"]["state"] = "BATCH_STATE_SUCCEEDED";
      // The responses appear both here and under response below. This use copies them and the last
      // one moves them, so the order matters. The array sits two levels deep, under
      // inlinedResponses twice.
      b.operation["metadata"]["output"] = {{"inlinedResponses", inlined}};
      // The whole object is replaced, so the pendingRequestCount set at creation disappears.
      b.operation["metadata"]["batchStats"] = {{"requestCount", std::to_string(b.requests.size())},
                                               {"successfulRequestCount", std::to_string(b.requests.size())}};
      b.operation["done"] = true;
      b.operation["response"] = {
          {"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatchOutput"},
          {"inlinedResponses", std::move(inlined)}};
    }
  }
  return b.operation;
}

// The upload routes: the start request (answered with an upload URL on another origin) and the
// chunks sent to that URL, which share its path.
Reply upload(const std::shared_ptr<State>& state, FakeServer& server, const RecordedRequest& req, const std::string& kind) {
  // Held for the whole request, including the registration of routes for the new resource. The
  // mutex is not recursive, so a handler that calls this must not have locked it already.
  std::lock_guard lock(state->mutex);
  const std::string command = req.header("x-goog-upload-command").value_or("");
  // Start requests and chunks arrive on the same path; the command header tells them apart, and
  // the upload id in the query ties a chunk to its start.
  if (command == "start") {
    if (req.header("x-goog-upload-protocol").value_or("") != "resumable")
      return error_reply(400, "INVALID_ARGUMENT", "Unsupported upload protocol.");
    Upload u;
    u.kind = kind;
    u.mime_type = req.header("x-goog-upload-header-content-type").value_or("");
    u.size = std::stoul(req.header("x-goog-upload-header-content-length").value_or("0"));
    u.start_body = req.json.value_or(Json(nullptr));
    // Only file uploads are checked this way; an upload to a store need not repeat its type in the
    // body.
    if (kind == "file" && u.start_body.value(Json::json_pointer("/file/mimeType"), std::string()) != u.mime_type)
      return error_reply(400, "INVALID_ARGUMENT", "The MIME types of the header and the body differ.");
    const std::string id = "upload-" + std::to_string(++state->next_id);
    state->uploads[id] = std::move(u);
    // The URL keeps the request's path, so the chunks come back to the route that handled the
    // start. The granularity of 8 MiB is only announced; chunk sizes are not checked against it.
    return Reply::text("", 200)
        .with_header("x-goog-upload-url", kUploadOrigin + req.path + "?upload_id=" + id + "&upload_protocol=resumable")
        .with_header("x-goog-upload-status", "active")
        .with_header("x-goog-upload-chunk-granularity", "8388608");
  }
  // A finished upload has been erased, so sending to its URL again also ends in 404.
  auto it = state->uploads.find(query_param(req, "upload_id"));
  if (it == state->uploads.end()) return error_reply(404, "NOT_FOUND", "Unknown upload.");
  Upload& u = it->second;
  // The first chunk must say 0 and, after 10 bytes, the next must say 10. A repeated or skipped
  // chunk is refused before its bytes are added, and so is one without the header.
  if (req.header("x-goog-upload-offset").value_or("") != std::to_string(u.data.size()))
    return error_reply(400, "INVALID_ARGUMENT", "The upload offset does not match the bytes received.");
  // Appended before the command is examined, because the finalizing request may carry the last
  // bytes itself.
  u.data += req.body;
  if (command == "upload") return Reply::text("", 200).with_header("x-goog-upload-status", "active");
  if (command != "upload, finalize") return error_reply(400, "INVALID_ARGUMENT", "Unknown upload command.");
  // The upload stays registered on this error with its bytes kept, so a client that fell short can
  // send the rest from the new offset.
  if (u.data.size() != u.size) return error_reply(400, "INVALID_ARGUMENT", "The upload is incomplete.");
  Json reply;
  if (u.kind == "file") {
    FileRecord f = new_file(*state, u);
    const std::string name = f.record["name"].get<std::string>();
    // The reply copies the record before the next line moves it into the list.
    reply = {{"file", f.record}};
    state->files.emplace_back(name, std::move(f));
    const std::string path = std::string("/v1beta/") + name;
    // The handler captures the name rather than a pointer, since the vector may move its elements.
    // The route outlives the file: after a deletion the lookup finds nothing and it answers 404.
    server.on("GET", path, [state, name](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      FileRecord* f = find_in(state->files, name);
      return f ? Reply::json(file_view(*f, true)) : not_found(name);
    });
    server.on("DELETE", path, [state, name](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      auto before = state->files.size();
      // Comparing sizes shows whether anything was erased, so a second DELETE answers 404.
      std::erase_if(state->files, [&](const auto& e) { return e.first == name; });
      return before == state->files.size() ? not_found(name) : Reply::json(Json::object());
    });
  } else {
    StoreOperation op;
    op.name = u.kind + "/upload/operations/op-" + std::to_string(++state->next_id);
    // With 0 the finalizing reply itself is the finished operation. With 1 that reply holds only
    // the name, and the first poll already finishes it.
    op.reads_until_done = u.mime_type == kProcessingMimeType || u.mime_type == kFailingMimeType ? 1 : 0;
    op.fails = u.mime_type == kFailingMimeType;
    reply = {{"name", op.name}};
    if (op.reads_until_done == 0)
      reply = {{"name", op.name},
               {"done", true},
               {"response",
                {{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.UploadToFileSearchStoreResponse"},
                 {"parent", u.kind},
                 {"documentName", u.kind + "/documents/doc-" + std::to_string(state->next_id)}}}};
    const std::string name = op.name;
    // Stored even when already done, so polling a finished operation works too.
    state->operations[name] = op;
    server.on("GET", "/v1beta/" + name, [state, name](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      // Entries are never erased from this map, so the name is found and operator[] does not
      // create a blank one.
      StoreOperation& op = state->operations[name];
      Json out = {{"name", name}};
      // An operation at 0 skips the countdown, so further polls repeat the final answer.
      if (op.reads_until_done > 0 && --op.reads_until_done > 0) return Reply::json(out);
      out["done"] = true;
      if (op.fails) {
        out["error"] = {{"code", 3}, {"message", kStoreFailureMessage}};
      } else {
        // Cutting at "/upload/" recovers the store:
        // fileSearchStores/store-1/upload/operations/op-3 gives
        // fileSearchStores/store-1/documents/doc-1.
        out["response"] = {{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.UploadToFileSearchStoreResponse"},
                           {"documentName", name.substr(0, name.find("/upload/")) + "/documents/doc-1"}};
      }
      return Reply::json(out);
    });
  }
  // Must come last, because u refers into this map entry and is read until the reply is built.
  state->uploads.erase(it);
  return Reply::json(reply).with_header("x-goog-upload-status", "final");
}

}  // namespace

// Each call creates its own state, so two servers share nothing. The fixed routes go through wrap;
// those added later for a single file, batch, operation or store do not.
void add_resource_routes(FakeServer& server, const Wrap& wrap) {
  auto w = [&](Handler h) { return wrap ? wrap(std::move(h)) : h; };
  auto state = std::make_shared<State>();
  // The handlers outlive this call and register further routes, so they copy this pointer;
  // capturing server itself by value would mean copying the FakeServer.
  FakeServer* srv = &server;

  // Files.
  server.on("POST", "/upload/v1beta/files",
            w([state, srv](const RecordedRequest& req) { return upload(state, *srv, req, "file"); }));
  // Returns the stored record without file_view, so listing never advances a file's processing.
  server.on("GET", "/v1beta/files", w([state](const RecordedRequest& req) {
              std::lock_guard lock(state->mutex);
              return page_of(req, state->files, "files", [](const FileRecord& f) { return f.record; });
            }));

  // Batches: pending when created, running at the first read, succeeded from the second on.
  for (const std::string& model : {std::string(kModel), std::string(kRichModel)}) {
    server.on("POST", "/v1beta/models/" + model + ":batchGenerateContent",
              w([state, srv, model](const RecordedRequest& req) {
                std::lock_guard lock(state->mutex);
                const Json body = req.json.value_or(Json::object());
                // Points into body, which must therefore stay alive and unchanged until the batch
                // has been built.
                const Json* requests = nullptr;
                try {
                  requests = &body.at("batch").at("inputConfig").at("requests").at("requests");
                } catch (const std::exception&) {
                  return error_reply(400, "INVALID_ARGUMENT", "The batch has no inlined requests.");
                }
                const std::string name = "batches/batch-" + std::to_string(++state->next_id);
                BatchRecord b;
                for (const Json& r : *requests) b.requests.push_back(r);
                b.operation = {{"name", name},
                               {"metadata",
                                {{"@type", "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatch"},
                                 {"model", "models/" + model},
                                 {"displayName", body["batch"].value("displayName", std::string())},
                                 {"createTime", "2026-01-01T00:00:00.000000Z"},
                                 {"updateTime", "2026-01-01T00:00:00.000000Z"},
                                 {"batchStats", {{"requestCount", std::to_string(requests->size())},
                                                 {"pendingRequestCount", std::to_string(requests->size())}}},
                                 {"state", "BATCH_STATE_PENDING"},
                                 {"name", name}}}};
                // Copied before the record is moved into the list; the creator sees the pending
                // state.
                Json reply = b.operation;
                state->batches.emplace_back(name, std::move(b));
                srv->on("GET", "/v1beta/" + name, [state, name](const RecordedRequest&) {
                  std::lock_guard lock(state->mutex);
                  BatchRecord* b = find_in(state->batches, name);
                  return b ? Reply::json(batch_view(*b, true)) : not_found(name);
                });
                srv->on("POST", "/v1beta/" + name + ":cancel", [state, name](const RecordedRequest&) {
                  std::lock_guard lock(state->mutex);
                  BatchRecord* b = find_in(state->batches, name);
                  if (!b) return not_found(name);
                  // Only the state changes: the batch stays listed, and batch_view no longer
                  // advances it.
                  b->operation["metadata"]["state"] = "BATCH_STATE_CANCELLED";
                  return Reply::json(Json::object());
                });
                return Reply::json(reply);
              }));
  }
  server.on("GET", "/v1beta/batches", w([state](const RecordedRequest& req) {
              std::lock_guard lock(state->mutex);
              return page_of(req, state->batches, "operations", [](const BatchRecord& b) { return b.operation; });
            }));

  // File-search stores.
  server.on("POST", "/v1beta/fileSearchStores", w([state, srv](const RecordedRequest& req) {
              std::lock_guard lock(state->mutex);
              const std::string name = "fileSearchStores/store-" + std::to_string(++state->next_id);
              Json store = {{"name", name}};
              const Json body = req.json.value_or(Json::object());
              if (body.contains("displayName")) store["displayName"] = body["displayName"];
              store["createTime"] = "2026-01-01T00:00:00.000000Z";
              store["updateTime"] = "2026-01-01T00:00:00.000000Z";
              state->stores.emplace_back(name, store);
              // Documents are not tracked, so a delete without force=true is refused even for a
              // store that never received an upload.
              srv->on("DELETE", "/v1beta/" + name, [state, name](const RecordedRequest& del) {
                std::lock_guard lock(state->mutex);
                if (query_param(del, "force") != "true")
                  return error_reply(400, "FAILED_PRECONDITION", "The store is not empty: delete with force.");
                auto before = state->stores.size();
                std::erase_if(state->stores, [&](const auto& e) { return e.first == name; });
                return before == state->stores.size() ? not_found(name) : Reply::json(Json::object());
              });
              // Passing the store's name as the kind sends upload down its store branch. No lock
              // is taken here because upload takes it.
              srv->on("POST", "/upload/v1beta/" + name + ":uploadToFileSearchStore",
                      [state, srv, name](const RecordedRequest& up) { return upload(state, *srv, up, name); });
              return Reply::json(store);
            }));
  server.on("GET", "/v1beta/fileSearchStores", w([state](const RecordedRequest& req) {
              std::lock_guard lock(state->mutex);
              return page_of(req, state->stores, "fileSearchStores", [](const Json& s) { return s; });
            }));
}

}  // namespace zintra_test_support::google_fake
