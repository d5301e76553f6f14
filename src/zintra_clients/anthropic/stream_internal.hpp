#pragma once
// Private to the Anthropic client layer: how client.cpp hands an opened event stream to stream.cpp.
#include <memory>
#include <string>

#include "zintra_clients/anthropic/client.hpp"

namespace zintra_clients::anthropic {

std::unique_ptr<MessageStream> make_message_stream(std::shared_ptr<transport::HttpClient> client,
                                                   std::unique_ptr<transport::ResponseStream> body, SecretStr secret,
                                                   std::string method, std::string url);

}  // namespace zintra_clients::anthropic
