#pragma once
// The wire vocabulary of the Portkey invoker: keys of the gateway's requests, replies and client
// arguments (Key), the thinking type it writes (InputType) and the names of its authentication
// kinds (AuthConfig). Plain texts.
namespace zintra_ridizirad::lm_invoker::portkey {

struct Key {
  static constexpr const char* AUTHORIZATION = "Authorization";
  static constexpr const char* BUDGET_TOKENS = "budget_tokens";
  static constexpr const char* CONTENT = "content";
  static constexpr const char* CONTENT_BLOCKS = "content_blocks";
  static constexpr const char* DELTA = "delta";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* MODEL = "model";
  static constexpr const char* RESPONSE_FORMAT = "response_format";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* TOOLS = "tools";
  static constexpr const char* TYPE = "type";
  static constexpr const char* USAGE = "usage";
};

struct InputType {
  static constexpr const char* ENABLED = "enabled";
};

// Read by nothing in the library: the names under which the kinds are documented.
struct AuthConfig {
  static constexpr const char* CONFIG = "config";
  static constexpr const char* PROVIDER_AUTH = "provider_auth";
  static constexpr const char* PROVIDER_CUSTOM_HOST = "provider_custom_host";
};

}  // namespace zintra_ridizirad::lm_invoker::portkey
