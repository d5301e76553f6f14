#pragma once
// Values shared across the library: default timeouts, the retry count handed to provider clients,
// unit factors, endpoint path parts, provider default URLs, the Google scope, and the placeholder
// pattern of string prompt templates. Values only; nothing here runs.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zintra_ridizirad::utils {
class Regex;
}

namespace zintra_ridizirad::constants {

// Path ending that an Azure OpenAI endpoint must carry.
inline constexpr std::string_view AZURE_OPENAI_URL_SUFFIX = "/openai/v1";
inline constexpr int BITS_PER_BYTE = 8;
// Decimal kilobit.
inline constexpr int BITS_PER_KBIT = 1000;
// MIME major types whose attachments count as documents.
inline const std::set<std::string, std::less<>> DOCUMENT_MIME_TYPES = {"application", "text"};
// Path added to the base URL of an embedding endpoint.
inline constexpr std::string_view EMBEDDING_ENDPOINT = "/embeddings";
// Requested when service-account credentials are loaded.
inline const std::vector<std::string> GOOGLE_SCOPES = {"https://www.googleapis.com/auth/cloud-platform"};
// gRPC channel option that switches the channel's own retries.
inline constexpr std::string_view GRPC_ENABLE_RETRIES_KEY = "grpc.enable_retries";
// Seconds allowed for one invocation by default.
inline constexpr double INVOKER_DEFAULT_TIMEOUT = 30.0;
// Seconds a realtime session lasts by default.
inline constexpr int REALTIME_SESSION_DEFAULT_TIMEOUT = 3600;
// Retries handed to provider clients: retrying belongs to the invoker's own retry configuration.
inline constexpr int INVOKER_PROPAGATED_MAX_RETRIES = 0;
inline constexpr std::string_view JINA_DEFAULT_URL = "https://api.jina.ai/v1";
inline constexpr std::string_view OPENAI_DEFAULT_URL = "https://api.openai.com/v1";
inline constexpr int SECONDS_TO_MILLISECONDS = 1000;
// Seconds between two status polls of an upload that is being processed.
inline constexpr double UPLOAD_FILE_STATUS_CHECK_INTERVAL = 1.0;
// A placeholder of a string prompt template: single braces; a doubled brace never opens or closes
// one. Group 1 is the key, untrimmed; it never spans a line feed.
inline constexpr std::string_view KEY_EXTRACTOR_PATTERN = R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))";
// KEY_EXTRACTOR_PATTERN compiled once, without flags.
const utils::Regex& KEY_EXTRACTOR_REGEX();

}  // namespace zintra_ridizirad::constants
