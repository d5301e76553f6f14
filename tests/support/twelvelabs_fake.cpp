/*
 * Serves canned embedding replies whose vectors are computed from the input, so a test can tell
 * which input reached the server. The direct embedding handlers keep no state: they check the
 * required fields, apply a scripted failure, then build the reply. Video tasks do need state,
 * which lives in a TaskBoard shared by the task routes and the test: create stores a task under
 * its id, status advances its read count, and retrieve returns its embedding. A script has to be
 * set before the creation it should affect, because create copies it into the task.
 */
#include "support/twelvelabs_fake.hpp"

#include <algorithm>

#include "zintra_clients/transport/url.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace zintra_test_support::twelvelabs_fake {

namespace {

// The size goes into the first number and kind into the third, so inputs of equal length but
// different kind still differ. A text of 5 bytes gives {5.5, 0.25, 0}, a URL of 5 bytes {5.5,
// 0.25, 1}.
Json vector_of(std::size_t size, double second, double kind) {
  return Json::array({0.5 + static_cast<double>(size), second, kind});
}

// Returns the first part of that name, or null. The pointer refers into request.parts, so it is
// valid only while the request is.
const MultipartPart* part_named(const RecordedRequest& request, std::string_view name) {
  for (const auto& part : request.parts)
    if (part.name == name) return &part;
  return nullptr;
}

Reply missing(const char* field) {
  return Reply::json({{"code", "parameter_not_provided"}, {"message", std::string("The ") + field + " parameter is required."}}, 400);
}

// A model that scripts a failure, or none.
std::optional<Reply> scripted_failure(const std::string& model) {
  if (model.starts_with("status-")) return error_reply(std::stoi(model.substr(7)));
  return std::nullopt;
}

}  // namespace

Json text_vector(const std::string& text) { return vector_of(text.size(), 0.25, 0); }
Json url_vector(const std::string& url) { return vector_of(url.size(), 0.25, 1); }
Json file_vector(std::size_t bytes) { return vector_of(bytes, 0.25, 2); }
Json multi_input_vector(const Json& multi_input) {
  const std::size_t text = multi_input.contains("input_text") ? multi_input["input_text"].get<std::string>().size() : 0;
  const std::size_t sources = multi_input.contains("media_sources") ? multi_input["media_sources"].size() : 0;
  return vector_of(text, 0.25 + static_cast<double>(sources), 3);
}

Reply error_reply(int status) {
  Reply reply = Reply::json(
      {{"code", status == 429 ? "too_many_requests" : "api_error"}, {"message", "The request failed with status " + std::to_string(status) + "."}},
      status);
  if (status == 429) reply.with_header("retry-after", "0");
  return reply;
}

Json form_of(const RecordedRequest& request) {
  Json form = Json::object();
  for (const auto& part : request.parts) {
    Json value = part.filename ? Json{{"filename", *part.filename}, {"content_type", part.content_type}, {"size", part.data.size()}}
                               : Json(part.data);
    // The first value of a name is stored bare, and the second one turns it into a list. Values
    // "a", "b" and "c" under one name go from "a" to ["a"] and ["a", "b"], then ["a", "b", "c"].
    if (!form.contains(part.name)) {
      form[part.name] = std::move(value);
    } else {
      if (!form[part.name].is_array()) form[part.name] = Json::array({form[part.name]});
      form[part.name].push_back(std::move(value));
    }
  }
  return form;
}

Reply embed_reply(const RecordedRequest& request) {
  const MultipartPart* model_part = part_named(request, "model_name");
  if (!model_part) return missing("model_name");
  const std::string model = model_part->data;
  if (auto failure = scripted_failure(model)) return *failure;
  std::string output;
  Json vector;
  std::chrono::milliseconds delay{0};
  bool audio = false;
  if (const auto* text = part_named(request, "text")) {
    output = "text_embedding";
    vector = text_vector(text->data);
    // std::stoi stops at the first character that is no digit, so "sleep-250:abc" waits 250 ms.
    // The vector still counts the whole text, prefix included.
    if (text->data.starts_with("sleep-")) delay = std::chrono::milliseconds(std::stoi(text->data.substr(6)));
  } else {
    // Reached only without a text part. Image is tried before audio, and a URL before a file, so
    // the first match decides both the vector and the name of the reply's embedding field.
    for (const char* kind : {"image", "audio"}) {
      if (const auto* url = part_named(request, std::string(kind) + "_url")) {
        vector = url_vector(url->data);
      } else if (const auto* file = part_named(request, std::string(kind) + "_file")) {
        vector = file_vector(file->data.size());
      } else {
        continue;
      }
      output = std::string(kind) + "_embedding";
      audio = std::string_view(kind) == "audio";
      break;
    }
  }
  // output doubles as the sign that an input was found; it stays empty when neither text nor a
  // media part was sent.
  if (output.empty()) return missing("text, image or audio");
  Json segment = Json::object();
  if (model != "no-vector") segment["float"] = std::move(vector);
  if (audio) {
    segment["start_offset_sec"] = 0.0;
    segment["end_offset_sec"] = 10.0;
  }
  Json embedding = Json::object();
  embedding["segments"] = model == "empty-segments" ? Json::array() : Json::array({std::move(segment)});
  Json reply = Json::object();
  reply["model_name"] = model;
  reply[output] = std::move(embedding);
  return Reply::json(std::move(reply)).with_delay(delay);
}

Reply embed_v2_reply(const RecordedRequest& request) {
  if (!request.json || !request.json->is_object()) return missing("input_type");
  const Json& body = *request.json;
  if (!body.contains("model_name")) return missing("model_name");
  if (!body.contains("input_type")) return missing("input_type");
  // A model name that is not a string becomes empty text, which matches no script, instead of
  // making get throw.
  const std::string model = body["model_name"].is_string() ? body["model_name"].get<std::string>() : "";
  if (auto failure = scripted_failure(model)) return *failure;
  if (body["input_type"] != "multi_input" || !body.contains("multi_input") || !body["multi_input"].is_object())
    return Reply::json({{"code", "parameter_invalid"}, {"message", "Only multi_input requests are served here."}}, 400);
  // The SDK takes only known model names here: the multi-input scripts go by the input text.
  const Json& multi_input = body["multi_input"];
  const std::string text = multi_input.contains("input_text") && multi_input["input_text"].is_string() ? multi_input["input_text"].get<std::string>() : "";
  if (auto failure = scripted_failure(text)) return *failure;
  Json data = Json::array();
  if (text != "empty-data")
    data.push_back({{"embedding", multi_input_vector(body["multi_input"])}, {"embedding_option", "fused"}, {"embedding_scope", "asset"}});
  return Reply::json({{"data", std::move(data)}, {"usage", {{"input_tokens", {{"text", 3}}}, {"truncated", false}}}});
}

Json default_video_embedding(const Json& video_vector) {
  Json segments = Json::array();
  segments.push_back({{"float", video_vector}, {"start_offset_sec", 0.0}, {"end_offset_sec", 12.0}, {"embedding_option", "visual"},
                      {"embedding_scope", "video"}});
  // The two clips cover 0 to 6 and 6 to 12 seconds, together the span of the video segment. Their
  // {9, 9, 9} cannot equal a URL or file vector, whose third number is 1 or 2, so a reader that
  // picks a clip instead of the video segment is noticed.
  for (int clip = 0; clip < 2; ++clip)
    segments.push_back({{"float", Json::array({9.0, 9.0, 9.0})}, {"start_offset_sec", 6.0 * clip}, {"end_offset_sec", 6.0 * clip + 6},
                        {"embedding_option", "visual"}, {"embedding_scope", "clip"}});
  return {{"segments", std::move(segments)},
          {"metadata", {{"video_clip_length", 6}, {"video_embedding_scope", Json::array({"clip", "video"})}, {"duration", 12.0}}}};
}

void TaskBoard::script(const std::string& video, TaskScript script) {
  std::lock_guard lock(mutex_);
  // A second script for the same video replaces the first; tasks already created keep their own
  // copy.
  scripts_[video] = std::move(script);
}

std::size_t TaskBoard::status_reads(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(id);
  return found == tasks_.end() ? 0 : found->second.reads;
}

// Registers a task and answers its id. The required fields and the failure scripted by model name
// are handled before the lock is taken, so such requests neither use up an entry of
// create_statuses nor count as a created task.
Reply TaskBoard::create(const RecordedRequest& request) {
  const MultipartPart* model = part_named(request, "model_name");
  if (!model) return missing("model_name");
  if (auto failure = scripted_failure(model->data)) return *failure;
  std::string video;
  Json vector;
  if (const auto* url = part_named(request, "video_url")) {
    video = url->data;
    vector = url_vector(url->data);
  } else if (const auto* file = part_named(request, "video_file")) {
    video = file->filename.value_or("");
    vector = file_vector(file->data.size());
  } else {
    return missing("video_url or video_file");
  }
  std::lock_guard lock(mutex_);
  TaskScript script;
  if (auto found = scripts_.find(video); found != scripts_.end()) {
    if (!found->second.create_statuses.empty()) {
      const int status = found->second.create_statuses.front();
      // The status is removed from the stored script, not from a copy, so the next creation sees
      // the rest. With {503, 429} the first creation answers 503, the second 429, and the third
      // makes the task.
      found->second.create_statuses.erase(found->second.create_statuses.begin());
      return error_reply(status);
    }
    script = found->second;
  }
  // created_ grows only when the script names no id, so the first unnamed task is "task-1".
  // Creating again under a fixed id replaces the earlier task and starts its reads at 0.
  const std::string id = script.id.empty() ? "task-" + std::to_string(++created_) : script.id;
  tasks_[id] = Task{std::move(script), model->data, std::move(vector), 0};
  return Reply::json({{"_id", id}});
}

Reply TaskBoard::status(const std::string& id) {
  // The callback runs before the lock is taken: mutex_ is not recursive, so a callback that calls
  // script or status_reads would otherwise deadlock. It also runs before the read is counted, and
  // for unknown ids too.
  if (on_status_read) on_status_read(id);
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(id);
  if (found == tasks_.end()) return Reply::json({{"code", "embed_task_not_found"}, {"message", "No task " + id + "."}}, 404);
  Task& task = found->second;
  const auto& statuses = task.script.statuses;
  // The index is capped at the last entry. With {"processing", "ready"}, read 0 gives "processing"
  // and reads 1, 2 and later give "ready". The check for an empty list comes first because size()
  // - 1 would wrap around.
  const std::string status = statuses.empty() ? "ready" : statuses[std::min(task.reads, statuses.size() - 1)];
  ++task.reads;
  Json reply = {{"_id", id}, {"status", status}, {"model_name", task.model}};
  // Only metadata is given here; the segments come from retrieve.
  if (status == "ready") reply["video_embedding"] = {{"metadata", {{"video_clip_length", 6}, {"duration", 12.0}}}};
  return Reply::json(std::move(reply));
}

Reply TaskBoard::retrieve(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(id);
  if (found == tasks_.end()) return Reply::json({{"code", "embed_task_not_found"}, {"message", "No task " + id + "."}}, 404);
  const Task& task = found->second;
  // Retrieval does not look at the read count, so it answers "ready" even if the status was never
  // polled.
  if (task.script.retrieve_status) return error_reply(task.script.retrieve_status);
  // null_embedding wins over a scripted embedding. It needs its own flag because a null
  // video_embedding already selects the default segments.
  const Json embedding = task.script.null_embedding                  ? Json(nullptr)
                         : task.script.video_embedding.is_null() ? default_video_embedding(task.video_vector)
                                                                 : task.script.video_embedding;
  return Reply::json({{"_id", id}, {"model_name", task.model}, {"status", "ready"}, {"created_at", "2026-01-01T00:00:00Z"},
                      {"video_embedding", embedding}});
}

std::shared_ptr<TaskBoard> add_routes(FakeServer& server, const std::string& prefix) {
  server.on("POST", prefix + "/embed", [](const RecordedRequest& request) { return embed_reply(request); });
  server.on("POST", prefix + "/embed-v2", [](const RecordedRequest& request) { return embed_v2_reply(request); });
  auto board = std::make_shared<TaskBoard>();
  board->script("https://media.example.com/parity.mp4", {.id = "vt-parity"});
  board->script("parity.mp4", {.id = "vt-parity-file"});
  // Each task handler captures the shared_ptr by value, so the board lives as long as the
  // handlers, even if the caller drops the returned pointer.
  server.on("POST", prefix + "/embed/tasks", [board](const RecordedRequest& request) { return board->create(request); });
  const std::string tasks = prefix + "/embed/tasks/";
  server.on("GET", tasks + "*", [board, tasks](const RecordedRequest& request) {
    // The id as the server decodes its one path segment.
    std::string rest = request.path.substr(tasks.size());
    const bool status = rest.ends_with("/status");
    // Cuts the 7 characters of "/status": "task-1/status" becomes "task-1".
    if (status) rest.resize(rest.size() - 7);
    if (rest.find('/') != std::string::npos) return Reply::json({{"code", "not_found"}, {"message", "No such route."}}, 404);
    // Decoding comes after the slash check, so a slash that appears only through decoding belongs
    // to the id and is not taken for a path separator.
    const std::string id = zintra_clients::transport::unquote(rest);
    return status ? board->status(id) : board->retrieve(id);
  });
  return board;
}

}  // namespace zintra_test_support::twelvelabs_fake
