#pragma once
// The error of a malformed reply, for the readers of a layer's replies (the invokers): a body that
// is not the object the API promises (null, a number, a text or a list), or a member the reply is
// read by of the wrong type. Read on, such a reply would be an empty success; reported as a
// connection failure, it would be retried. The error names the field and the type, never the
// value: a hostile or broken reply may echo anything.
//
//   throw provider::invalid_response(openai::error_family(), provider::kOpenAIInvalidResponse,
//                                    "output", "a list", response["output"]);
#include <string_view>

#include "zintra_clients/provider/errors.hpp"

namespace zintra_clients::provider {

// The SDKs' own classes for it (each in its layer's family).
inline constexpr std::string_view kOpenAIInvalidResponse = "openai.APIResponseValidationError";
inline constexpr std::string_view kAnthropicInvalidResponse = "anthropic.APIResponseValidationError";
inline constexpr std::string_view kGoogleInvalidResponse = "google.genai.errors.UnknownApiResponseError";

// "Data returned by API invalid for expected schema: `<field>` must be <expected>, not <type>."
// (`field` "" for the whole reply: "the reply must be ..."); attributes `message`, `field`, and
// `body` null.
ExternalError invalid_response(const ErrorFamily& family, std::string_view qualified_name, std::string_view field,
                               std::string_view expected, const Json& value);

}  // namespace zintra_clients::provider
