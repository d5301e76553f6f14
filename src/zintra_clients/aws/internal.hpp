#pragma once
// What the AWS layer's units share: botocore's error classes.
#include <string>
#include <string_view>
#include <utility>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::aws {

using zintra_core::exceptions::ExternalError;

// A `botocore.exceptions.<name>` error with its botocore bases.
ExternalError error(std::string_view name, std::string message, Json attributes = Json::object());
// botocore's `ClientError` for an error reply of `operation` (`botocore.errorfactory.<Code>`).
ExternalError client_error(std::string_view code, std::string_view message, std::string_view operation,
                           Json response_metadata);
// Sends a call whose reply body is read piece by piece (its status checked, an error reply raised
// as `send` raises it).
Task<provider::OpenedBody> open_call(const ClientSettings& settings, ServiceClient::Call call);
// PartialCredentialsError for one of the two keys given without the other.
void check_explicit(const ExplicitKeys& keys);
// The path and body of a Converse-shaped call (`suffix` after the model id), refused before
// anything is sent as botocore refuses it.
std::pair<std::string, std::string> converse_path_and_body(const std::string& function, const std::string& suffix,
                                                           std::string model_id, Json messages, const Kwargs& params);

}  // namespace zintra_clients::aws
