#pragma once
// The xAI client's state: the channel, the service stubs and what every call sets up. Private to
// the layer's units (it includes grpc++ and the generated code).
#include <xai/api/v1/chat.pb.h>
#include <xai/api/v1/files.pb.h>
#include <xai/api/v1/image.pb.h>
#include <xai/api/v1/models.pb.h>

#include <memory>
#include <string>

#include "grpc_bridge.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_clients/xai/errors.hpp"

namespace zintra_clients::xai {

// A message as the API names its fields: every field in declaration order (defaults included),
// enums by name, 64-bit integers as numbers, timestamps as RFC 3339 text, bytes as binary.
Json message_to_json(const google::protobuf::Message& message);

// The API's methods the layer calls, registered on one channel.
struct Methods {
  explicit Methods(const std::shared_ptr<grpc::Channel>& channel);
  detail::Method get_completion, get_completion_chunk, generate_image, get_language_model,
      get_image_generation_model, upload_file, list_files, retrieve_file, delete_file, retrieve_file_content;
};

// A channel with the methods registered on it. One is shared by every client of the same channel
// settings while it is kept (channels.cpp): a client per call then finds the connection, and the
// threads gRPC runs for the channel's callbacks, already there.
struct Transport {
  explicit Transport(std::shared_ptr<grpc::Channel> c) : channel(std::move(c)), methods(channel) {}
  std::shared_ptr<grpc::Channel> channel;
  Methods methods;
};

// The transport of `options` (the client's target given): a kept one of the same settings (the
// target, the credentials and the channel arguments), else a new one, kept from then on.
std::shared_ptr<const Transport> transport_for(const ClientOptions& options, const std::string& target);
// No client gets `transport` from now on (a call on it found the service unavailable: the next
// client connects afresh, as a client of its own channel would).
void forget_transport(const Transport* transport) noexcept;

struct AsyncClient::Impl {
  explicit Impl(ClientOptions options);

  ClientOptions options;
  // The metadata's values (an "x-api-key" of a gateway, say), known while the client lives.
  std::vector<zintra_core::SecretStr> known_metadata;
  std::string target;
  std::shared_ptr<const Transport> transport;
  const Methods& methods = transport->methods;

  // The starts of the bridge for a method of the channel.
  template <class Request>
  auto unary_start(const detail::Method& method) const {
    return detail::unary_start<Request>(transport->channel.get(), &method);
  }
  template <class Request>
  auto stream_start(const detail::Method& method) const {
    return detail::stream_start<Request>(transport->channel.get(), &method);
  }

  // The key, the caller's metadata and the deadline.
  void prepare(grpc::ClientContext& context) const;
  // The AioRpcError of a failed call, the key blanked.
  ExternalError rpc_error(const grpc::Status& status, grpc::ClientContext& context) const;

  template <class Request, class Response, class Start>
  Task<void> unary(std::shared_ptr<detail::UnaryCall<Request, Response>> call, Start start) {
    prepare(call->context);
    auto rpc = detail::grpc_unary(call, std::move(start));
    co_await std::move(rpc);
    if (!call->status.ok()) throw rpc_error(call->status, call->context);
  }
};

// A chat's request, built once by `create` and shared by its calls (and kept alive by them).
struct Chat::Request {
  std::shared_ptr<AsyncClient::Impl> impl;
  xai_api::GetCompletionsRequest request;
  bool server_side_tools = false;
};

// Fills `request` from the messages and the keywords of `chat().create`; true when a tool runs on
// xAI's side.
bool build_chat_request(xai_api::GetCompletionsRequest& request, std::string model, const Json& messages,
                        const Kwargs& kwargs);
// A reply converted once, its texts moved out of the message.
ChatResponse response_of(xai_api::GetChatCompletionResponse& response, OutputIndex index);
ChatChunk chunk_of(xai_api::GetChatCompletionChunk& chunk);
// Folds a chunk into the reply so far, applying the index rule to both.
void accumulate(ChatResponse& response, ChatChunk& chunk);

}  // namespace zintra_clients::xai
