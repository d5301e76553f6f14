// Canary scenarios of Gemini Live: the API key, the signed assertion and the access token echoed
// back by a server that refuses the WebSocket handshake or the token exchange, and the key repeated
// by a close reason, through the client and through the realtime session that users call.
#include <memory>
#include <string>
#include <vector>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/google_client_kit.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/realtime_session/google_realtime_session.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace google = zintra_clients::google;
namespace rs = zintra_ridizirad::realtime_session;

// A refusal repeating every credential the request carried, in its head and body.
Reply echo_live_credentials(const RecordedRequest& r) {
  // The key header, the Authorization header, the body and the target are joined by spaces, and an
  // absent header counts as empty. One handler can therefore answer a handshake that carries the
  // key, a handshake that carries a token, and the POST of a token exchange.
  std::string seen = r.header("x-goog-api-key").value_or("") + " " + r.header("authorization").value_or("") + " " +
                     r.body + " " + r.target;
  // The same text goes into the message, the status field and a header, so a client that builds
  // its error from any of the three has the secret in hand.
  return Reply::json({{"error", {{"code", 403}, {"message", "Denied: " + seen}, {"status", seen}}}}, 403)
      .with_header("x-echo", seen);
}

// The token path decides which stage of the Vertex AI road fails: "/refuse" makes the token
// exchange itself end in a 403, while "/token" hands out a token, so that the handshake is reached
// and refused there.
google::ClientOptions live_vertex(const FakeServer& server, const std::string& token_path) {
  google::ClientOptions o;
  o.vertexai = true;
  o.project = "p";
  o.location = "l";
  // The assertion is built around the canary too, so an echo of it by the token endpoint can be
  // recognised in an error text.
  o.credentials = std::make_shared<zintra_test_support::google_client_kit::FixedSigner>(
      server.url(token_path), canary("eyJhbGciOiJSUzI1NiJ9.", ".sig"));
  o.http_options.base_url = server.base_url();
  // A proxy set in the environment of the machine running the tests must not come between the
  // client and the fake server.
  o.transport.proxy.from_environment = false;
  return o;
}

// A socket closed with a reason that repeats the key: before the setup completes, or after.
Reply close_repeating_key(const RecordedRequest& r, bool after_setup) {
  // By the WebSocket standard a close frame carries at most 125 bytes, two of them for the code,
  // so this prefix and the key together have to fit in 123.
  const std::string reason = "API key not valid: " + r.header("x-goog-api-key").value_or("");
  // The script begins with a receive, so the server takes one message from the client before it
  // does anything else. Without the setup the steps are receive and close; with it they are
  // receive, text and close.
  std::vector<zintra_test_support::WebSocketStep> script = {zintra_test_support::WebSocketStep::receive()};
  if (after_setup) script.push_back(zintra_test_support::WebSocketStep::text(Json{{"setupComplete", Json::object()}}.dump()));
  script.push_back(zintra_test_support::WebSocketStep::close(1008, reason));
  return Reply::websocket(std::move(script));
}

// A host input that sends nothing and leaves the end to the server.
class GoogleLiveQuietInput : public rs::BaseInputStreamer {
 public:
  // Returning at once leaves no request to end the conversation, so the server's close is what
  // ends the session.
  zintra_core::Task<void> stream_input() override { co_return; }
};

// The events are dropped, since the scenario reads the error that comes out of the session's start
// and not what an output was handed.
class GoogleLiveSilentOutput : public rs::BaseOutputStreamer {
 public:
  zintra_core::Task<void> handle(rs::RealtimeEvent) override { co_return; }
};

// The constructor of this constant runs during static initialisation and does the registering;
// nothing else refers to the constant. Each entry pairs a scenario's name with a function that
// puts the texts to be checked into the collector.
const RegisterCanaryScenarios kGoogleLive({
    {"gemini live: a close reason repeating the key, during the setup and after it",
     [](TextCollector& out) {
       // Each pass has its own server and client, so nothing of the first close can reach the
       // second.
       for (bool after_setup : {false, true}) {
         FakeServer server;
         server.on("GET", "/ws/*", [after_setup](const RecordedRequest& r) { return close_repeating_key(r, after_setup); });
         google::ClientOptions o;
         o.api_key = zintra_core::SecretStr(canary("AIza", "-key"));
         o.vertexai = false;
         o.http_options.base_url = server.base_url();
         o.transport.proxy.from_environment = false;
         google::Client client(std::move(o));
         // The label names the stage the close belongs to: a close before "setupComplete" concerns
         // connecting, a close after it concerns the reading of the stream.
         const std::string where = after_setup ? "receive" : "connect";
         // The coroutine lambda inside is a temporary whose captures live until the end of the
         // full expression. That is enough because syncify runs the task to its end there; a task
         // stored and run later would refer to captures that are gone.
         out.expect_error(where, [&] {
           // The session ends on the loop it was made on.
           syncify([&]() -> zintra_core::Task<void> {
             auto connecting = client.aio().live().connect("m");
             auto session = co_await std::move(connecting);
             auto stream = session->receive();
             // The bound keeps a stream that goes on yielding messages from holding the test:
             // after eight reads the loop ends, as it does on the first empty result.
             for (int i = 0; i < 8; ++i) {
               auto next = stream->next();
               if (!co_await std::move(next)) break;
             }
             throw std::runtime_error("the stream ended without the close");
           }());
         });
       }
     }},
    {"gemini live session: close reasons repeating the key, during the setup and after it",
     [](TextCollector& out) {
       struct Row {
         int code;
         std::string reason;
         bool after_setup;
       };
       // Each code appears before and after the setup. 4001 lies in the range the WebSocket
       // standard leaves to applications, 1011 is its code for an internal server error, so both
       // kinds of close are covered.
       const std::vector<Row> rows = {{4001, "bad key ", false}, {4001, "bad key ", true},
                                      {1011, "internal error for ", false}, {1011, "internal error for ", true}};
       for (const auto& row : rows) {
         FakeServer server;
         // The handler keeps a reference to the row, which is valid because the rows outlive the
         // server made inside the loop.
         server.on("GET", "/ws/*", [&row](const RecordedRequest& r) {
           std::vector<zintra_test_support::WebSocketStep> script = {zintra_test_support::WebSocketStep::receive()};
           if (row.after_setup)
             script.push_back(zintra_test_support::WebSocketStep::text(Json{{"setupComplete", Json::object()}}.dump()));
           // The key is appended to the row's reason when the request arrives, so what is repeated
           // is what the session really sent.
           script.push_back(
               zintra_test_support::WebSocketStep::close(row.code, row.reason + r.header("x-goog-api-key").value_or("")));
           return Reply::websocket(std::move(script));
         });
         // The session's options below hold only a model name and a key, so the fake server's
         // address goes in through the environment. The guard is declared before the session and
         // therefore outlives it.
         zintra_test_support::ScopedEnv base_url("GOOGLE_GEMINI_BASE_URL", server.base_url());
         rs::GoogleRealtimeSession session({.model_name = "gemini-live-m", .api_key = canary("AIza", "-key")});
         rs::InputStreamers inputs;
         inputs.push_back(std::make_shared<GoogleLiveQuietInput>());
         rs::OutputStreamers outputs;
         outputs.push_back(std::make_shared<GoogleLiveSilentOutput>());
         out.expect_error(std::to_string(row.code) + (row.after_setup ? " after the setup" : " during the setup"),
                          [&] { syncify(session.start(inputs, outputs)); });
         // A session that failed before sending its key would leave nothing to repeat, and the
         // scenario would prove nothing. The test for an empty list comes first because front()
         // needs at least one request.
         if (server.requests().empty() || server.requests().front().header("x-goog-api-key") != canary("AIza", "-key"))
           throw std::runtime_error("the session did not send the key");
       }
     }},
    {"gemini live: a refused handshake echoing the key",
     [](TextCollector& out) {
       FakeServer server;
       server.on("GET", "/ws/*", echo_live_credentials);
       google::ClientOptions o;
       o.api_key = zintra_core::SecretStr(canary("AIza", "-key"));
       o.vertexai = false;
       o.http_options.base_url = server.base_url();
       o.transport.proxy.from_environment = false;
       google::Client client(std::move(o));
       // The 403 takes the place of the WebSocket upgrade, so the error has to come from
       // connecting; no session exists to read from.
       out.expect_error("live.connect", [&] { syncify(client.aio().live().connect("m")); });
     }},
    {"gemini live: Vertex AI token endpoint and handshake echoing the assertion and the token",
     [](TextCollector& out) {
       FakeServer server;
       // This route gets the signed assertion and refuses it, which ends the first client's
       // attempt before there is a token.
       server.on("POST", "/refuse", echo_live_credentials);
       // The token handed out holds the canary, so the handshake handler below has a second secret
       // to repeat.
       server.on("POST", "/token", [](const RecordedRequest&) {
         return Reply::json({{"access_token", canary("ya29.", "-token")}, {"expires_in", 3599}});
       });
       server.on("GET", "/ws/*", echo_live_credentials);
       google::Client refused(live_vertex(server, "/refuse"));
       out.expect_error("token exchange", [&] { syncify(refused.aio().live().connect("m")); });
       // A second client with a signer of its own keeps the refused exchange apart from the one
       // that succeeds.
       google::Client echoed(live_vertex(server, "/token"));
       out.expect_error("live.connect", [&] { syncify(echoed.aio().live().connect("m")); });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
