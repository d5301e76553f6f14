// Canary scenarios of the xAI realtime session: the key echoed back by a server that refuses the
// handshake, and by one that reports it in an error event, a close reason or a tool call's name
// while connected.
#include <memory>
#include <optional>

#include "../realtime_session/realtime_test_kit.hpp"
#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/xai_realtime_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/realtime_session/xai_realtime_session.hpp"
#include "zintra_ridizirad/testing/realtime_endpoint_override.hpp"
#include "zintra_ridizirad/utils/realtime_endpoint.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace xai_rt = zintra_ridizirad::realtime_session;
namespace xai_rt_fake = zintra_test_support::xai_realtime_fake;

// Plays a server that puts the session's own key into its replies, and collects what the client
// makes of them. Each scenario installs its routes on a new FakeServer and then calls
// run_xai_realtime_session, which builds a session pointed at that server, records its
// configuration and expects start to fail. The routes must be in place before that call, because
// it also runs the session. Client and fake replies take the key from the same helper, so the text
// being looked for is built in one way.
std::string xai_realtime_key() { return canary("xai-", "-key"); }

void run_xai_realtime_session(TextCollector& out, FakeServer& server, const std::string& where) {
  // A named local, so the override lasts through both the construction of the session and its
  // start; as a temporary it would be gone at the end of this statement.
  zintra_ridizirad::utils::RealtimeEndpointOverrideForTests to_fake(std::string(xai_rt::XAI_REALTIME_BASE_URL),
                                                                    xai_rt_fake::endpoint(server));
  xai_rt::XAIRealtimeSession::Options options;
  options.model_name = "grok-voice";
  options.api_key = xai_realtime_key();
  xai_rt::XAIRealtimeSession session(std::move(options));
  out.json(where + ".config", session.config);
  auto input = std::make_shared<xai_rt::test_kit::RecordingInputStreamer>();
  auto output = std::make_shared<xai_rt::test_kit::RecordingOutputStreamer>();
  out.expect_error(where, [&] {
    syncify(xai_rt::test_kit::run_with_deadline(session.start(xai_rt::test_kit::inputs_of(input), xai_rt::test_kit::outputs_of(output))));
  });
}

const RegisterCanaryScenarios kXAIRealtime({
    {"xai realtime: a refused handshake echoing the key",
     [](TextCollector& out) {
       FakeServer server;
       server.on("GET", std::string(xai_rt_fake::kPath), [](const RecordedRequest& r) {
         const std::string auth = r.header("authorization").value_or("");
         // The header value goes into the message, the code and a response header, so a leak
         // through any one of the three is exercised. A request without the header still gets the
         // 401, with empty text in its place.
         return Reply::json({{"error", {{"message", "Incorrect API key provided: " + auth}, {"code", auth}}}}, 401)
             .with_header("x-echo", auth);
       });
       run_xai_realtime_session(out, server, "start.refused");
     }},
    {"xai realtime: the key in an error event and a close reason while connected",
     [](TextCollector& out) {
       FakeServer server;
       xai_rt_fake::Conversation conversation;
       // The key travels twice here, in the event and again in the close reason, which are
       // separate inputs to the client.
       conversation.events = {xai_rt_fake::error_event("invalid_request_error", "Invalid key " + xai_realtime_key())};
       conversation.end = xai_rt_fake::End::close;
       conversation.close_code = 1011;
       conversation.close_reason = "bad key " + xai_realtime_key();
       xai_rt_fake::add_routes(server, {conversation});
       run_xai_realtime_session(out, server, "start.connected");
     }},
    {"xai realtime: the key as the name of a server-side tool call",
     [](TextCollector& out) {
       FakeServer server;
       xai_rt_fake::Conversation conversation;
       // The close reason below is plain "done", so the tool name is the one place where this
       // server sends the key.
       conversation.events = {xai_rt_fake::function_call_arguments_done("call_1", "search " + xai_realtime_key(), "{}"),
                              xai_rt_fake::response_done()};
       conversation.end = xai_rt_fake::End::close;
       conversation.close_code = 1011;
       conversation.close_reason = "done";
       xai_rt_fake::add_routes(server, {conversation});
       run_xai_realtime_session(out, server, "start.tool_call");
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
