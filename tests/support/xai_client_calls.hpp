#pragma once
// The calls our xAI client makes for the wire check (tests/data/xai_client/requests.json): the
// C++ test runs them against XaiFake, and the SDK check runs them (`sdk_fake_server
// --xai-client HOST:PORT`) against a grpc-js server that decodes and records what arrives. Both
// compare the decoded requests with the fixture.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/xai/client.hpp"
#include "zintra_core/concurrency/async.hpp"

namespace zintra_test_support {
class XaiFake;
}

namespace zintra_test_support::xai_client_calls {

inline constexpr const char* kApiKey = "xai-wire-check-key";

using Call = std::function<zintra_core::Task<void>(zintra_clients::xai::AsyncClient&)>;

// Label and call, in the fixture's order; each makes one RPC.
std::vector<std::pair<std::string, Call>> calls();
// Replies for every method the calls use.
void script_replies(XaiFake& fake);
// The routes the SDK check's grpc-js client calls (sdk_fake_server): a reply of each shape our
// layer reads; the chat stream of the model "rate-limited" fails after one chunk with
// RESOURCE_EXHAUSTED "quota gone".
void script_sdk_routes(XaiFake& fake);

}  // namespace zintra_test_support::xai_client_calls
