#pragma once
// The error side of the shared provider base: a layer's error family (the SDK's class tree, the
// status-to-class table, the connection and timeout classes), the secrets blanked out of every
// error it builds, and the reading of a status reply's body that the Stainless-generated SDKs
// (OpenAI, Anthropic and most newer ones) share. HTTP, gRPC and WebSocket layers all use it; none
// of it sends anything.
//
//   const provider::ErrorFamily& family() {
//     static const provider::ErrorFamily table({
//         .parents = {{names::kAPIError, names::kAnthropicError}, {names::kRateLimitError, names::kAPIStatusError}, ...},
//         .statuses = {{429, 429, names::kRateLimitError}, {500, 599, names::kInternalServerError}},
//         .other_status = names::kAPIStatusError,
//         .status_base = names::kAPIStatusError,
//         .connection_error = names::kAPIConnectionError,
//         .timeout_error = names::kAPITimeoutError});
//     return table;
//   }
//   throw family().make(family().status_name(429), message, attributes);
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::transport {
struct Response;
}

namespace zintra_clients::provider {

using zintra_core::Json;
using zintra_core::exceptions::ExternalError;

// The texts a layer must never let into an error: its key and whatever other credential a call
// carried (an access token, an MCP tool's authorization). Texts shorter than 8 characters are
// placeholders and are left alone (`zintra_core::text::blank_secret`). Each secret added is also
// known process-wide while the set lives (zintra_core/text/known_secrets.hpp), so the logs and
// spans of the call blank it as its errors do.
class Secrets {
 public:
  Secrets() = default;
  Secrets(std::initializer_list<std::string_view> secrets);
  void add(std::string_view secret);
  // The same for a secret that `keeper` holds known while it lives (a SecretStr of the same text,
  // or a record of them): the set shares the keeper instead of registering the secret again, so
  // a call's key costs no registration of its own.
  void add(std::string_view secret, const std::shared_ptr<const void>& keeper);
  void add(const std::vector<std::string>& secrets);
  // Starts an empty set from `shared`, secrets its owner keeps known while the list lives (a
  // client core's key and configured secrets, each once and at least 8 characters): the set
  // refers to the list instead of copying it, and blanks its secrets before its own.
  void share(std::shared_ptr<const std::vector<std::string>> shared);
  // Every secret replaced by "**********" in a text, or in every text and member name of a value.
  void blank(std::string& text) const;
  void blank(Json& value) const;
  // The head of an outside text with every secret blanked first, made valid UTF-8, cut at `limit`
  // and marked; `left_out` tells whether anything of the text is missing from it
  // (`zintra_core::text::blanked_head`).
  std::string blanked_head(std::string_view text, std::size_t limit = 64 * 1024, bool mark = true,
                           bool* left_out = nullptr) const;
  // The shared secrets, then the set's own.
  std::vector<std::string> values() const;

 private:
  bool holds(std::string_view secret) const;

  std::shared_ptr<const std::vector<std::string>> shared_;
  std::vector<std::string> values_;
  std::vector<zintra_core::SecretStr> known_;
  std::shared_ptr<const void> keeper_;
};

// The qualified names of a layer's errors and how they relate. Built once per layer (a static),
// from tables, so a layer's errors.cpp is its names and its messages.
class ErrorFamily {
 public:
  struct Parent {
    std::string_view name;
    std::string_view parent;
  };
  // Statuses `from`..`to` (inclusive) raise `name`; the first row that holds a status wins.
  struct StatusRow {
    int from;
    int to;
    std::string_view name;
  };
  struct Table {
    std::vector<Parent> parents;
    std::vector<StatusRow> statuses;
    // The class of a failed status no row names.
    std::string_view other_status;
    // The class every status error derives from ("openai.APIStatusError"), which a retry policy
    // looks for; empty when the family has none.
    std::string_view status_base = {};
    // The SDK's wrappers of a transport failure while sending ("Connection error.", "Request timed
    // out."). Empty: the layer lets transport failures through as they are (as google-genai does).
    std::string_view connection_error = {};
    std::string_view timeout_error = {};
    // The first status that is a failure (Google's SDK raises from 300).
    int first_failed_status = 400;
    // The SDK's class of a reply it cannot read as the API promises ("openai.APIResponseValidationError"):
    // a malformed reply, or an event stream that is no event stream. Empty: the layer reads none.
    std::string_view invalid_response = {};
  };

  explicit ErrorFamily(Table table);

  // The qualified names of an error's bases, nearest first.
  std::vector<std::string> bases(std::string_view qualified_name) const;
  // The class a failed status raises.
  std::string_view status_name(int status_code) const;
  bool is_failed_status(int status_code) const noexcept { return status_code >= table_.first_failed_status; }
  const Table& table() const noexcept { return table_; }

  ExternalError make(std::string_view qualified_name, std::string message, Json attributes) const;

  // Whether a transport failure while sending is wrapped: what httpx raises while sending, except
  // a URL that cannot be used (the caller's mistake) and a body over its cap (ours to report).
  bool wraps(const ExternalError& transport_failure) const;
  // The wrapper of a transport failure (the failure kept as cause, the request redacted):
  // `timeout_error` for a timeout, else `connection_error`.
  ExternalError wrap_transport_failure(std::exception_ptr failure, std::string_view method, std::string_view url) const;
  // The two wrappers by name (a WebSocket or gRPC layer that decides itself which one it is).
  ExternalError connection_error(std::exception_ptr cause, std::string_view method, std::string_view url) const;
  ExternalError timeout_error(std::exception_ptr cause, std::string_view method, std::string_view url) const;

 private:
  Table table_;
};

// A status reply's body as the Stainless SDKs read it for their message: the body stripped, parsed
// as JSON when it is ("Error code: 429 - {'error': {...}}", the body through Python's str), else
// the text itself ("Error code: 429" when it is empty).
//
// Bounded: `secrets` are blanked first (member names too), then the message is cut at 64 KiB and
// the body to about as much (`zintra_core::text::cut_error_text`/`cut_error_json`, marked as cut);
// a body over `kMaxParsedErrorBody` is not parsed but kept as the head of its text, so a hostile
// error body of hundreds of megabytes costs an error of a few dozen kilobytes.
inline constexpr std::size_t kMaxParsedErrorBody = std::size_t(4) << 20;
struct StatusBody {
  Json body;  // the parsed JSON, or the stripped text
  std::string message;
};
StatusBody read_status_body(const transport::Response& response, const Secrets& secrets = {});
// The same for an error event inside a stream: no "Error code" prefix before parsed JSON.
StatusBody read_stream_error_body(std::string_view data, int status_code, const Secrets& secrets = {});
// `Response::to_error_attribute` with `secrets` blanked out of the head of the text before it is
// cut (a key across the 64 KiB cut leaves nothing behind) and out of the headers.
Json error_response_attribute(const transport::Response& response, const Secrets& secrets);

// What an allocation failure on a provider's road becomes: "zintra_clients.OutOfMemoryError" (a
// MemoryError) naming what was being done, never a bare std::bad_alloc that no extractor or caller
// of the library expects. A reply too large to hold is the usual cause.
ExternalError out_of_memory_error(std::string_view doing);

// Runs `step`, turning an allocation failure into `out_of_memory_error(doing)`.
template <class F>
decltype(auto) guard_memory(std::string_view doing, F&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw out_of_memory_error(doing);
  }
}

// The request id of a reply (`header`, "x-request-id" for OpenAI), or null.
Json request_id_of(const transport::Response& response, std::string_view header);

}  // namespace zintra_clients::provider
