#pragma once
// FakeServer dressed as TwelveLabs' embedding endpoints (POST {prefix}/embed, multipart; POST
// {prefix}/embed-v2, JSON), checked by the official twelvelabs-js SDK in the SDK check. The replies
// are TwelveLabs': {"model_name", "text_embedding" | "image_embedding" | "audio_embedding":
// {"segments": [{"float": [...]}]}} (audio segments with "start_offset_sec"/"end_offset_sec"),
// and {"data": [{"embedding", "embedding_option", "embedding_scope"}], "usage"}. Failures answer
// {"code", "message"}.
//
// Vectors tell the inputs apart: a text t is {0.5 + |t|, 0.25, 0}, a URL u {0.5 + |u|, 0.25, 1}, a
// file of n bytes {0.5 + n, 0.25, 2}; a multi-input request {0.5 + |input_text|, 0.25 + sources, 3}.
// Scripts by model name: "status-<n>" answers status n (429 with retry-after: 0),
// "empty-segments" an embedding without segments, "no-vector" a segment without "float". A
// multi-input request goes by its input text instead (the SDK takes only known model names
// there): "status-<n>", and "empty-data" for a reply without data. A text "sleep-<ms>" (or
// "sleep-<ms>:...") is answered after <ms> milliseconds.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::twelvelabs_fake {

Json text_vector(const std::string& text);
Json url_vector(const std::string& url);
Json file_vector(std::size_t bytes);
Json multi_input_vector(const Json& multi_input);
// Status `status` with TwelveLabs' error body (retry-after: 0 on 429).
Reply error_reply(int status);
Reply embed_reply(const RecordedRequest& request);
Reply embed_v2_reply(const RecordedRequest& request);
// The fields of a multipart request as one JSON object: text fields by name (repeated ones as a
// list), file fields as {"filename", "content_type", "size"}.
Json form_of(const RecordedRequest& request);

// Video embedding tasks (POST {prefix}/embed/tasks, GET {prefix}/embed/tasks/{id}/status and
// {prefix}/embed/tasks/{id}). A task is scripted by its video: the "video_url", or the file name
// of a "video_file". Unscripted, a task is "task-<n>", reads "processing" then "ready", and its
// embedding holds one video segment ({0.5 + |url|, 0.25, 1} or {0.5 + bytes, 0.25, 2}) and two
// clip segments. Scripted from the start: "https://media.example.com/parity.mp4" is "vt-parity"
// and a file "parity.mp4" "vt-parity-file" (the SDK check's and the parity test's).
struct TaskScript {
  std::string id;                                            // empty: "task-<n>"
  std::vector<std::string> statuses = {"processing", "ready"};  // one per status read; the last repeats
  Json video_embedding;                                      // null: the default segments
  bool null_embedding = false;                               // the retrieved "video_embedding" is null
  std::vector<int> create_statuses;                          // answered by the first creations, in turn
  int retrieve_status = 0;                                   // non-zero: the retrieval answers it
};
class TaskBoard {
 public:
  void script(const std::string& video, TaskScript script);
  // Called (on the server's thread) at every status read; set before the reads it should see.
  std::function<void(const std::string& id)> on_status_read;
  // The status reads of a task so far.
  std::size_t status_reads(const std::string& id) const;
  Reply create(const RecordedRequest& request);
  Reply status(const std::string& id);
  Reply retrieve(const std::string& id);

 private:
  struct Task {
    TaskScript script;
    std::string model;
    Json video_vector;
    std::size_t reads = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, TaskScript> scripts_;
  std::map<std::string, Task> tasks_;
  std::size_t created_ = 0;
};
// The default embedding of a task whose video segment is `video_vector`.
Json default_video_embedding(const Json& video_vector);

// The embed, multi-input and task routes; the board of the tasks.
std::shared_ptr<TaskBoard> add_routes(FakeServer& server, const std::string& prefix = "");

}  // namespace zintra_test_support::twelvelabs_fake
