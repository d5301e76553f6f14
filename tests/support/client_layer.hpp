#pragma once
// What the tests of every provider client layer need besides its fake routes: the error a call
// raises and its cause, streams read to their end in the task that opened them, and the request
// parity check against the recording of the provider's official SDK
// (tests/data/<layer>_client/sdk_requests.json, written by scripts/sdk-check.sh).
//
//   FakeServer server;
//   fake::add_routes(server);
//   AsyncAnthropic client(loopback(server));
//   ExternalError e = client_layer::error_of([&] { syncify(client.models().retrieve("missing")); });
//   auto events = client_layer::read_stream([&] { return client.beta().messages().stream(model, messages); });
//   client_layer::expect_sdk_parity(server, client_layer::sdk_requests("anthropic_client"), calls, describe);
//
// Recorded requests by method and path: `FakeServer::requests_to("POST", "/v1/files")`.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_test_support::client_layer {

using zintra_core::Json;
using zintra_core::exceptions::ExternalError;

// The ExternalError `fn` raises; a test failure (and an empty error) when it raises none.
ExternalError error_of(const std::function<void()>& fn);
// The qualified name of an error's cause: "none" without one, "other" for a cause that is no
// ExternalError.
std::string cause_name(const ExternalError& e);

// Opens a stream of JSON values and reads it to its end in one task (a stream is read on the
// executor of the call that opened it: its connection lives there). The items go into `read` as
// they arrive, so a test sees what came before a stream raised.
template <class Open>
std::vector<Json> read_stream(Open open, std::vector<Json>* read = nullptr) {
  std::vector<Json> local;
  std::vector<Json>& out = read ? *read : local;
  zintra_core::concurrency::syncify([&]() -> zintra_core::Task<void> {
    auto opening = open();
    auto stream = co_await std::move(opening);
    while (true) {
      auto pending = stream->next();
      auto item = co_await std::move(pending);
      if (!item) break;
      out.push_back(std::move(*item));
    }
  }());
  return out;
}

// The official SDK's recorded requests of a layer ("openai_client", "anthropic_client", ...).
Json sdk_requests(std::string_view layer);

// What the parity fixtures keep of a request, written the way tests/sdk_check/check.mjs writes
// it: method, path, query pairs, content type (without parameters), the named headers (null when
// absent), the sorted keys of a JSON body and the part names of a multipart form.
Json describe_request(const RecordedRequest& request, const std::vector<std::string>& headers);

// The same, for layers whose fixture keeps the whole JSON text of each body ("json_text") and the
// authorization header: the embedding layers, whose key order and encoding are their own.
Json describe_request_with_body(const RecordedRequest& request);

// The text of the error `fn` raises (its what()); "" when it raises none.
std::string failure_text(const std::function<void()>& fn);

// A 1x1 PNG as a data URL, for the image inputs of the embedding layers' requests.
inline constexpr const char* kPngDataUrl =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// A layer's options pointed at `prefix` on the fake with `key`, a short timeout and no proxy from
// the environment.
template <class ClientOptions>
ClientOptions loopback_options(const FakeServer& server, const char* key, const std::string& prefix) {
  ClientOptions options;
  options.api_key = zintra_core::SecretStr(key);
  options.base_url = server.base_url() + prefix;
  options.timeout = 5.0;
  options.transport.proxy.from_environment = false;
  return options;
}

// Runs each labelled call and compares the requests it sent (described by `describe`) with the
// SDK's for the same label; every label of the fixture must have a call and the reverse.
using LabelledCalls = std::vector<std::pair<std::string, std::function<void()>>>;
void expect_sdk_parity(const FakeServer& server, const Json& fixture, const LabelledCalls& calls,
                       const std::function<Json(const RecordedRequest&)>& describe);

}  // namespace zintra_test_support::client_layer
