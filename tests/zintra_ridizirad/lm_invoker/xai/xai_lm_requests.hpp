#pragma once
// The LM invoker calls of the wire check (tests/data/xai_lm/request_bodies.json): the C++ test runs
// them against XaiFake, and the SDK check runs them (`xai_lm_wire_client HOST:PORT`) against a
// grpc-js server that decodes and records what arrives. Both compare the decoded requests with
// the fixture.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/async.hpp"

namespace zintra_ridizirad::lm_invoker::xai_lm_requests {

inline constexpr const char* kApiKey = "xai-lm-wire-check-key";

// Invokes an XAILMInvoker that sends to `target` ("host:port", plain gRPC) once.
using Call = std::function<zintra_core::Task<void>(std::string target)>;

// Label and call, in the fixture's order; each makes one chat request.
std::vector<std::pair<std::string, Call>> calls();

}  // namespace zintra_ridizirad::lm_invoker::xai_lm_requests
