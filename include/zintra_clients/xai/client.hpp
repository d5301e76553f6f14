#pragma once
// Our xAI client layer: the parts of xai_sdk's AsyncClient the invokers call, over gRPC.
//
//   xai::AsyncClient client({.api_key = SecretStr("xai-...")});
//   Json model = co_await client.models().get_language_model("grok-4");
//   model["max_prompt_length"]
//
// The key is `api_key`, else XAI_API_KEY. Every call goes to `api_host` (":443" added when it has
// no port) over one channel per client, with the SDK's channel arguments (20 MiB messages,
// keep-alive pings, gRPC's own retry of UNAVAILABLE up to 5 attempts), the caller's same-named
// `channel_options` winning. Each call sends `authorization: Bearer <key>` and the caller's
// `metadata`, and has a deadline of now + `timeout`.
//
// TLS verifies the server against the system roots, or against `root_certificates` (PEM) when
// given. `use_insecure_channel` connects in plain text: the key then travels in clear, as with
// the SDK; use it only for a server on a trusted local link.
//
// A failed call raises "grpc.aio._call.AioRpcError" (errors.hpp). No grpc++ or protobuf type
// appears here: the layer's units keep them to themselves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::xai {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::types::Kwargs;

inline constexpr const char* kDefaultApiHost = "api.x.ai";
// The SDK's default call timeout: 27 minutes.
inline constexpr double kDefaultTimeout = 1620.0;

struct ClientOptions {
  std::optional<SecretStr> api_key;                         // else XAI_API_KEY
  std::string api_host = kDefaultApiHost;                   // "host" or "host:port"
  std::vector<std::pair<std::string, std::string>> metadata;  // sent with every call
  // gRPC channel arguments, each an integer or a text ("grpc.max_receive_message_length", ...).
  std::vector<std::pair<std::string, Json>> channel_options;
  std::optional<double> timeout;  // seconds per call; unset: kDefaultTimeout
  bool use_insecure_channel = false;
  // PEM roots that replace the system's (tests point the layer at a server of a test CA).
  std::optional<std::string> root_certificates;
  // The most bytes `files().content` takes before refusing with ResponseTooLarge.
  std::size_t max_download_bytes = std::size_t(2) << 30;
};

// The SDK's upload chunk: 3 MiB of data per message.
inline constexpr std::size_t kUploadChunkBytes = std::size_t(3) << 20;

struct File {
  std::string id;
  std::string filename;
  std::int64_t size = 0;
  std::string created_at;  // RFC 3339 text
};

struct FilePage {
  std::vector<File> data;
  std::optional<std::string> pagination_token;  // null on the last page
};

struct DeletedFile {
  std::string id;
  bool deleted = false;
};

class Models;
class Files;

class AsyncClient {
 public:
  // Without a key from either place raises ValueError "Trying to read the xAI API key from the
  // XAI_API_KEY environment variable but it doesn't exist.". In a build without ZINTRA_WITH_XAI
  // raises the missing-package ImportError.
  explicit AsyncClient(ClientOptions options);
  // The SDK's keywords: "api_key", "management_api_key", "api_host", "management_api_host",
  // "metadata" (pairs or a mapping), "channel_options" (pairs), "timeout", "use_insecure_channel".
  // Any other: TypeError "AsyncClient.__init__() got an unexpected keyword argument 'x'".
  // The management keys are taken and unused: no call here goes to the management API.
  static std::unique_ptr<AsyncClient> from_kwargs(const Kwargs& kwargs);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // The services. Each is a small handle sharing the client's channel: a task it returns owns
  // what it needs, so `co_await client.files().get(id)` may outlive the handle and the client.
  Models models();
  Files files();

  const ClientOptions& options() const noexcept;
  // "host:port" the channel connects to.
  const std::string& target() const noexcept;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// `client.models()`: the model information service.
class Models {
 public:
  explicit Models(std::shared_ptr<AsyncClient::Impl> impl) : impl_(std::move(impl)) {}
  // The model's information in the API's field names: {"name", "aliases", "version",
  // "input_modalities", "output_modalities" (enum names), prices (integers), "created" (RFC 3339
  // text), "max_prompt_length", "system_fingerprint"}.
  Task<Json> get_language_model(std::string name);
  // {"name", "aliases", "version", "input_modalities", "output_modalities", "image_price",
  // "created", "max_prompt_length", "system_fingerprint"}.
  Task<Json> get_image_generation_model(std::string name);

 private:
  std::shared_ptr<AsyncClient::Impl> impl_;
};

// `client.files()`: the file service.
class Files {
 public:
  explicit Files(std::shared_ptr<AsyncClient::Impl> impl) : impl_(std::move(impl)) {}
  // Streams an init message {name} and then the data in kUploadChunkBytes pieces.
  Task<File> upload(std::string data, std::string filename);
  // One page; `order` "asc" or "desc" (else ValueError).
  Task<FilePage> list(std::optional<int> limit = std::nullopt, std::optional<std::string> order = std::nullopt,
                      std::optional<std::string> pagination_token = std::nullopt);
  Task<File> get(std::string file_id);
  // The whole content, read from the server's stream; more than `max_download_bytes` raises
  // "zintra_clients.transport.ResponseTooLarge" and ends the call.
  Task<std::string> content(std::string file_id);
  Task<DeletedFile> delete_(std::string file_id);

 private:
  std::shared_ptr<AsyncClient::Impl> impl_;
};

inline Models AsyncClient::models() { return Models(impl_); }
inline Files AsyncClient::files() { return Files(impl_); }

}  // namespace zintra_clients::xai
