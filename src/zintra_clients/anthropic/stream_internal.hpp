#pragma once
// Private to the Anthropic client layer: how client.cpp hands an opened event stream to stream.cpp.
#include <memory>
#include <string>

#include "zintra_clients/anthropic/client.hpp"
#include "zintra_clients/provider/client.hpp"

namespace zintra_clients::anthropic {

// The stream of an opened reply to a call of `method`, whose errors are `layer`'s.
std::unique_ptr<MessageStream> make_message_stream(const provider::Layer& layer, provider::OpenedBody opened,
                                                   std::string method);

}  // namespace zintra_clients::anthropic
