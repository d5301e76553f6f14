// Canary scenarios of the Google client layer: the API key, the signed assertion and the access
// token echoed back by a server in status errors, stream errors and token-endpoint refusals.
#include <functional>
#include <memory>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/google_client_kit.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace google = zintra_clients::google;

// Options for access by API key: Vertex AI is off, the address is the fake server's, and proxy
// settings of the machine are ignored so that the requests stay local.
google::ClientOptions gemini(const FakeServer& server) {
  google::ClientOptions o;
  o.api_key = zintra_core::SecretStr(canary("AIza", "-key"));
  o.vertexai = false;
  o.http_options.base_url = server.base_url();
  o.http_options.timeout = 5000;
  o.transport.proxy.from_environment = false;
  return o;
}

// A reply repeating every credential the request carried.
Reply echo_credentials(const RecordedRequest& r) {
  // The body is repeated too, because the OAuth exchange of a signed assertion sends it there and
  // not in a header.
  std::string seen = r.header("x-goog-api-key").value_or("") + " " + r.header("authorization").value_or("") + " " + r.body;
  return Reply::json({{"error", {{"code", 403}, {"message", "Denied: " + seen}, {"status", seen}}}}, 403)
      .with_header("x-echo", seen);
}

// The arrays are written out because a braced list of pairs that begin with a string would become
// an object. The result is [{"role": "user", "parts": [{"text": "Hi"}]}].
Json contents() { return Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "Hi"}}})}}}); }

// Reads a stream to its end, since an error can come on opening or only with a later chunk. The
// lambda captures by reference and is a temporary, which is sound because syncify finishes the
// task before the statement ends.
void drain(google::Client& client, const std::string& model) {
  syncify([&]() -> zintra_core::Task<void> {
    auto opening = client.aio().models().generate_content_stream(model, contents());
    auto chunks = co_await std::move(opening);
    while (true) {
      auto pending = chunks->next();
      auto chunk = co_await std::move(pending);
      // An empty result marks the end of the stream; errors leave the loop as exceptions.
      if (!chunk) break;
    }
  }());
}

const RegisterCanaryScenarios kGoogleClient({
    {"google layer: a server echoing the key in status and stream errors",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1beta/models/m:generateContent", echo_credentials);
       server.on("POST", "/v1beta/models/m:streamGenerateContent", echo_credentials);
       server.on("POST", "/v1beta/models/m:countTokens", echo_credentials);
       // Model "s" differs from "m" in when it fails: the stream opens normally and its only event
       // carries the error, with the key as the message.
       server.on("POST", "/v1beta/models/s:streamGenerateContent", [](const RecordedRequest& r) {
         Json error = {{"error", {{"code", 500}, {"message", r.header("x-goog-api-key").value_or("")}, {"status", "INTERNAL"}}}};
         return Reply::sse({{.data = error.dump()}});
       });
       google::Client client(gemini(server));
       out.expect_error("generate_content", [&] { syncify(client.aio().models().generate_content("m", contents())); });
       out.expect_error("count_tokens", [&] { syncify(client.aio().models().count_tokens("m", contents())); });
       out.expect_error("stream open", [&] { drain(client, "m"); });
       // Opening succeeds here, so the expected error has to come from reading the first chunk.
       out.expect_error("stream chunk", [&] { drain(client, "s"); });
     }},
    {"google layer: Vertex AI token endpoint and API echoing the assertion and the token",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/refuse", echo_credentials);
       // This endpoint grants a token that holds the canary, so the refusal of the API call that
       // follows can repeat it.
       server.on("POST", "/token", [](const RecordedRequest&) {
         return Reply::json({{"access_token", canary("ya29.", "-token")}, {"expires_in", 3599}});
       });
       server.on("GET", "/v1beta1/projects/p/locations/l/publishers/google/models/m", echo_credentials);
       // Project "p", location "l" and model "m" make up the path of the route above, so these
       // values have to change together.
       auto vertex = [&](const std::string& token_path) {
         google::ClientOptions o;
         o.vertexai = true;
         o.project = "p";
         o.location = "l";
         o.credentials = std::make_shared<zintra_test_support::google_client_kit::FixedSigner>(
             server.url(token_path), canary("eyJhbGciOiJSUzI1NiJ9.", ".sig"));
         o.http_options.base_url = server.base_url();
         o.transport.proxy.from_environment = false;
         return o;
       };
       google::Client refused(vertex("/refuse"));
       // The exchange is refused, so no access token exists and the error is about the assertion.
       out.expect_error("token exchange", [&] { syncify(refused.aio().models().get("m")); });
       google::Client echoed(vertex("/token"));
       // The exchange succeeds this time and the API itself refuses, repeating the access token
       // from the header.
       out.expect_error("models.get", [&] { syncify(echoed.aio().models().get("m")); });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
