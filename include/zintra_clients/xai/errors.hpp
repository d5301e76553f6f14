#pragma once
// The errors of the xAI client layer, as grpcio's asyncio API raises them (names in
// zintra_clients/errors/provider_errors.hpp, namespace `xai`).
//
// Qualified name              Bases                       Raised for
// grpc.aio._call.AioRpcError  grpc.RpcError, Exception    every call that ends with a status other than OK
//
// Methods: `code()` → "StatusCode.<NAME>" ("StatusCode.UNAVAILABLE"), `details()` → the server's
// message, `debug_error_string()`. The message is grpcio's:
//   <AioRpcError of RPC that terminated with:
//   	status = StatusCode.UNAVAILABLE
//   	details = "..."
//   	debug_error_string = "..."
//   >
// The key is blanked out of every text.
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::xai {

using zintra_core::exceptions::ExternalError;

// "OK", "CANCELLED", ... "UNAUTHENTICATED" for gRPC's status numbers 0–16; "UNKNOWN" otherwise.
std::string_view status_code_name(int code) noexcept;
// The error of a call that ended with `code`; every text in `secrets` is blanked out.
ExternalError make_rpc_error(int code, std::string details, std::string debug_error_string,
                             const std::vector<std::string>& secrets);

}  // namespace zintra_clients::xai
