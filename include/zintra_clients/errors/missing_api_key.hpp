#pragma once
// The errors a provider layer raises when it finds no API key, neither given nor in its
// environment variable: each is its SDK's own error (its class and text), raised when the client
// is made or the first request is prepared. The error translation of zintra_ridizirad recognises
// them here, by class and text, and reports a missing key as one, not as an unknown failure.
//
// A layer raises its missing-key error with the text below, so that the two never drift apart.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace zintra_clients::errors::missing_api_key {

// openai.OpenAIError, at construction of the client (OpenAI and every layer over it).
inline constexpr std::string_view kOpenAI =
    "The api_key client option must be set either by passing api_key to the client or by setting the "
    "OPENAI_API_KEY environment variable";
// TypeError, when a request is prepared (the text is the SDK's repr of its message).
inline constexpr std::string_view kAnthropic =
    "\"Could not resolve authentication method. Expected either api_key or auth_token to be set. Or for one of "
    "the `X-Api-Key` or `Authorization` headers to be explicitly omitted\"";
// ValueError, at construction of the Gemini API client.
inline constexpr std::string_view kGoogle =
    "Missing key inputs argument! To use the Google AI API, provide (`api_key`) arguments. To use the Google "
    "Cloud API, provide (`vertexai`, `project` & `location`) arguments.";
// ValueError, at construction of the gRPC client.
inline constexpr std::string_view kXai =
    "Trying to read the xAI API key from the XAI_API_KEY environment variable but it doesn't exist.";
// The body of cohere's ApiError (status None), at construction.
inline constexpr std::string_view kCohere =
    "The client must be instantiated be either passing in token or setting CO_API_KEY";
// The body of twelvelabs.APIError (status None), at construction.
inline constexpr std::string_view kTwelveLabs =
    "The client must be instantiated be either passing in api_key or setting TWELVELABS_API_KEY";
// voyageai.error.AuthenticationError, at construction.
inline constexpr std::string_view kVoyage =
    "No API key provided. You can set your API key in code using 'voyageai.api_key = <API-KEY>', or set the "
    "environment variable VOYAGE_API_KEY=<API-KEY>.";
// ValueError of the Portkey client for the hosted gateway, at construction.
inline constexpr std::string_view kPortkey =
    "Portkey API Key Not Found\nResolution: \n1. Get your Portkey API key from https://app.portkey.ai/api-keys \n"
    "2. Pass it while instantiating the Portkey client with apiKey param, or set it as an environment variable with "
    "export PORTKEY_API_KEY=YOUR_API_KEY\n";

// The SDK's text of `error` when it is one of the missing-key errors above, else nullopt.
std::optional<std::string> missing_api_key_text(const std::exception_ptr& error);

}  // namespace zintra_clients::errors::missing_api_key
