// The xAI layer's error: grpcio's AioRpcError with its methods and text.
#include "zintra_clients/xai/errors.hpp"

#include <array>

#include "zintra_clients/provider/errors.hpp"

namespace zintra_clients::xai {

namespace names = zintra_clients::errors::xai;
using zintra_core::Json;

namespace {

// The position of a name is its numeric gRPC status code, so the order must stay as it is: 4 gives
// DEADLINE_EXCEEDED, 14 gives UNAVAILABLE.
constexpr std::array<std::string_view, 17> kStatusNames{
    "OK",           "CANCELLED",          "UNKNOWN",   "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE", "UNIMPLEMENTED",      "INTERNAL",  "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED",
};

}  // namespace

std::string_view status_code_name(int code) noexcept {
  // Checked before the cast to an unsigned index: -1 and 17 both fall outside the table and read
  // as "UNKNOWN", the same text as code 2.
  if (code < 0 || code >= static_cast<int>(kStatusNames.size())) return "UNKNOWN";
  return kStatusNames[static_cast<std::size_t>(code)];
}

ExternalError make_rpc_error(int code, std::string details, std::string debug_error_string,
                             const std::vector<std::string>& secrets) {
  // Both texts are blanked in place before anything copies them: the message and the methods below
  // are built from these strings, so blanking later would leave the secrets in them.
  provider::Secrets blank;
  blank.add(secrets);
  blank.blank(details);
  blank.blank(debug_error_string);
  std::string status = std::string(names::kStatusCodePrefix) + std::string(status_code_name(code));
  std::string message = "<AioRpcError of RPC that terminated with:\n\tstatus = " + status + "\n\tdetails = \"" +
                        details + "\"\n\tdebug_error_string = \"" + debug_error_string + "\"\n>";
  ExternalError error(std::string(names::kAioRpcError), std::move(message), Json::object(),
                      {"grpc.RpcError", "Exception"});
  // The lambdas capture their strings by value, since the error outlives this function's locals.
  error.add_method(std::string(names::kCodeMethod), [status] { return Json(status); });
  error.add_method("details", [details] { return Json(details); });
  error.add_method("debug_error_string", [debug_error_string] { return Json(debug_error_string); });
  return error;
}

}  // namespace zintra_clients::xai
