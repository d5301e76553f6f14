#pragma once
// Private to the Anthropic client layer: how client.cpp hands an opened event stream to stream.cpp.
#include <memory>
#include <string>

#include "zintra_clients/anthropic/client.hpp"
#include "zintra_clients/provider/client.hpp"

namespace zintra_clients::anthropic {

// The stream of `body`, the reply `head` names (its status, headers, method and URL), whose errors
// are `layer`'s with `secrets` blanked out of them; `client` is the HTTP client it is read through.
std::unique_ptr<MessageStream> make_message_stream(const provider::Layer& layer, transport::Response head,
                                                   std::unique_ptr<transport::AsyncStream<std::string>> body,
                                                   std::shared_ptr<transport::HttpClient> client = {},
                                                   provider::Secrets secrets = {});

}  // namespace zintra_clients::anthropic
