// Canary scenarios of the OpenAI client layer: the API key echoed back by a server in error
// bodies, headers and stream errors, and credentials in the base URL of failed calls.
#include <functional>
#include <memory>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/openai/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace openai = zintra_clients::openai;

// The timeout is in seconds; the default of 5.0 leaves the fake server ample time, and only the
// timeout case passes a shorter one.
openai::ClientOptions options(std::string base_url, double timeout = 5.0) {
  openai::ClientOptions o;
  o.api_key = zintra_core::SecretStr(canary("sk-proj-", "-key"));
  o.base_url = std::move(base_url);
  o.timeout = timeout;
  o.transport.proxy.from_environment = false;
  return o;
}

// Replies that repeat the request's Authorization header wherever a reply can hold text.
Reply echo_authorization(const RecordedRequest& r) {
  std::string auth = r.header("authorization").value_or("");
  // Code and parameter repeat the header beside the message, because a client may copy each of
  // these fields into its error.
  return Reply::json({{"error", {{"message", "Incorrect API key provided: " + auth}, {"code", auth}, {"param", auth}}}}, 401)
      .with_header("x-echo", auth);
}

const RegisterCanaryScenarios kOpenAIClient({
    {"openai layer: a server echoing the key in a status error",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1/responses", echo_authorization);
       server.on("POST", "/v1/files", echo_authorization);
       openai::AsyncOpenAI client(options(server.url("/v1")));
       out.expect_error("responses.create", [&] { syncify(client.responses().create("m", "Hi")); });
       // The stream is only opened and not read: the 401 comes in place of the events, so the
       // opening itself has to fail.
       out.expect_error("responses.create_stream", [&] { syncify(client.responses().create_stream("m", "Hi")); });
       out.expect_error("files.create", [&] { syncify(client.files().create({"a.txt", "x", "text/plain"}, "user_data")); });
     }},
    {"openai layer: a server echoing the key inside a stream",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1/responses", [](const RecordedRequest& r) {
         // The stream opens normally and carries the error as the data of its first event, so the
         // failure appears only when events are read.
         return Reply::sse({{.data = Json{{"error", {{"message", r.header("authorization").value_or("")}}}}.dump()}});
       });
       openai::AsyncOpenAI client(options(server.url("/v1")));
       out.expect_error("stream", [&] {
         syncify([&]() -> zintra_core::Task<void> {
           auto opening = client.responses().create_stream("m", "Hi");
           auto events = co_await std::move(opening);
           // The loop ends when the stream gives an empty event. The error event has to raise
           // before that, or the callback returns normally and the expected error is absent.
           while (true) {
             auto pending = events->next();
             auto event = co_await std::move(pending);
             if (!event) break;
           }
         }());
       });
     }},
    {"openai layer: credentials in the base URL of refused and timed-out calls",
     [](TextCollector& out) {
       std::string refused;
       {
         // The server lives only in this block. Its port is read while it runs and is closed
         // afterwards, so the call below meets a refused connection.
         FakeServer gone;
         // The canary is both the password and a query value, so hiding only the user information
         // would still show it.
         refused = "http://user:" + canary() + "@127.0.0.1:" + std::to_string(gone.port()) + "/v1?token=" + canary();
       }
       openai::AsyncOpenAI nowhere(options(refused));
       out.expect_error("refused", [&] { syncify(nowhere.files().retrieve("file-1")); });
       FakeServer slow;
       // The reply itself is valid and merely comes after two seconds, ten times the timeout of
       // 0.2 given below. The delay is thus the only reason for the call to fail.
       slow.on("GET", "/v1/files/file-1", {Reply::json({{"id", "file-1"}}).with_delay(std::chrono::seconds(2))});
       openai::AsyncOpenAI late(options("http://user:" + canary() + "@127.0.0.1:" + std::to_string(slow.port()) + "/v1", 0.2));
       out.expect_error("timeout", [&] { syncify(late.files().retrieve("file-1")); });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
