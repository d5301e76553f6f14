#pragma once
// Our TwelveLabs client layer: the embedding calls of the TwelveLabs SDK, on the shared provider
// base, with the SDK's names, fields and errors.
//
//   TwelveLabs client({.api_key = SecretStr("tlk_..."), .timeout = 30.0});
//   Json reply = co_await client.embed().create("marengo3.0", {{"text", "a caption"}});
//   reply["text_embedding"]["segments"][0]["float"]   // the vector
//
// The key goes in the header "x-api-key": `api_key`, else TWELVELABS_API_KEY. The base URL is
// `base_url`, else TWELVELABS_BASE_URL, else "https://api.twelvelabs.io/v1.3". One attempt per
// call: retries are the invoker's. A failed status raises 400 BadRequestError, 401
// AuthenticationError, 403 PermissionDeniedError, 404 NotFoundError, 409 ConflictError, 422
// UnprocessableEntityError, 429 RateLimitError, 5xx InternalServerError, any other APIError (all
// "twelvelabs.<Name>", with `status_code`, `body` and `response`); a timeout while sending raises
// "twelvelabs.APITimeoutError", any other transport failure "twelvelabs.APIConnectionError", the
// transport's error kept as the cause.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_clients/provider/client.hpp"

namespace zintra_clients::twelvelabs {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::types::Kwargs;

inline constexpr const char* kDefaultBaseUrl = "https://api.twelvelabs.io/v1.3";

// A file field of an upload, given as a Kwargs handle: its name and type as the part declares
// them, and a view of its bytes that `owner` keeps alive (the bytes are read once, into the form,
// and never copied besides). A `Json::binary` value is the other form of a file field; it goes as
// "upload", "application/octet-stream".
struct File {
  std::string name;
  std::string content_type;
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

struct ClientOptions {
  std::optional<SecretStr> api_key;     // else TWELVELABS_API_KEY
  std::optional<std::string> base_url;  // else TWELVELABS_BASE_URL, else kDefaultBaseUrl
  std::optional<double> timeout = 60.0;  // seconds; null: none
  std::shared_ptr<zintra_clients::transport::HttpClient> http_client;  // a caller's, never closed
  zintra_clients::transport::ClientOptions transport;
};

class TwelveLabs;

// client.embed.v_2: the JSON embedding endpoint (multi-input among others).
class EmbedV2 {
 public:
  explicit EmbedV2(provider::ClientCore& core) : core_(core) {}
  // POST {base}/embed-v2 with "input_type" and "model_name" first, then the other params in the
  // caller's order ("multi_input": {"input_text", "media_sources": [{"media_type", "url" |
  // "base64_string"}]}). {"data": [{"embedding": [...]}, ...], "usage"?}.
  Task<Json> create(Kwargs params);

 private:
  provider::ClientCore& core_;
};

// What `wait_for_done` hands its "callback" (a Kwargs handle of this type) after each status read.
using TaskCallback = std::function<void(const Json& task)>;

// client.embed.tasks: video embedding tasks, created, polled and retrieved.
class EmbedTasks {
 public:
  explicit EmbedTasks(provider::ClientCore& core) : core_(core) {}
  // Multipart POST {base}/embed/tasks: "model_name", "video_file" (a File handle or binary) or
  // "video_url", "video_start_offset_sec", "video_end_offset_sec", "video_clip_length", and
  // "video_embedding_scope" once per value, then the other params; a param named model_name
  // raises TypeError before anything is sent. {"_id"}.
  Task<Json> create(std::string model_name, Kwargs params = {});
  // GET {base}/embed/tasks/{task_id}/status. {"_id", "status", "model_name", "video_embedding"?}.
  Task<Json> status(std::string task_id, Kwargs params = {});
  // GET {base}/embed/tasks/{task_id}, the params in the query (a list once per value, as
  // "embedding_option"). {"_id", "model_name", "status", "video_embedding": {"segments": [...],
  // "metadata"}}.
  Task<Json> retrieve(std::string task_id, Kwargs params = {});
  // Polls the task's status until it is "ready" or "failed" and returns the last status: the
  // status, the "callback" (a TaskCallback handle) with it, then, while not done, a wait of
  // "sleep_interval" seconds (5.0; <= 0 is a ValueError), the status and the callback again. A
  // failing status read inside the loop is logged and polling goes on, as the SDK's waitForDone
  // does; the first one fails the wait. A coroutine: no thread waits, and cancelling the task
  // (a timeout around it) ends the wait at once.
  Task<Json> wait_for_done(std::string task_id, Kwargs params = {});

 private:
  provider::ClientCore& core_;
};

// client.embed: the multipart embedding endpoint of texts, images and audio.
class Embed {
 public:
  explicit Embed(provider::ClientCore& core) : core_(core), v_2_(core), tasks_(core) {}
  // Multipart POST {base}/embed: the text fields "model_name", "text", "image_url", "audio_url",
  // "audio_start_offset_sec" and the file fields "image_file", "audio_file" in the SDK's order,
  // then the other params as text fields (a list as one field per item); null values left out.
  // A param named model_name raises TypeError before anything is sent. {"model_name",
  // "text_embedding" | "image_embedding" | "audio_embedding": {"segments": [{"float": [...]}],
  // "error_message"?}}.
  Task<Json> create(std::string model_name, Kwargs params = {});
  EmbedV2& v_2() noexcept { return v_2_; }
  EmbedTasks& tasks() noexcept { return tasks_; }

 private:
  provider::ClientCore& core_;
  EmbedV2 v_2_;
  EmbedTasks tasks_;
};

class TwelveLabs {
 public:
  // Without a key from either place, raises "twelvelabs.APIError" as the SDK does.
  explicit TwelveLabs(ClientOptions options);
  // `api_key` as the caller's named argument, `kwargs` the further ones: "base_url", "timeout",
  // "http_client". An "api_key" among them raises TypeError "TwelveLabs() got multiple values for
  // keyword argument 'api_key'", any other name "TwelveLabs.__init__() got an unexpected keyword
  // argument 'x'".
  static std::unique_ptr<TwelveLabs> from_kwargs(std::optional<SecretStr> api_key, const Kwargs& kwargs);
  TwelveLabs(const TwelveLabs&) = delete;
  TwelveLabs& operator=(const TwelveLabs&) = delete;

  Embed& embed() noexcept { return embed_; }

  const std::string& base_url() const noexcept { return core_.base_url(); }
  const ClientOptions& options() const noexcept { return options_; }

 private:
  TwelveLabs(provider::ClientOptions core, ClientOptions options);
  ClientOptions options_;
  provider::ClientCore core_;
  Embed embed_;
};

}  // namespace zintra_clients::twelvelabs
