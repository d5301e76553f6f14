// The OpenAI Realtime websocket against the loopback fake that the official SDK checks
// (support/openai_realtime_fake.hpp): the endpoint, the handshake and the client events as the SDK
// sends them, the server events, the ends of a connection, and the key kept out of errors.
#include "zintra_clients/openai/realtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/openai_realtime_fake.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::openai {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::WebSocketStep;
namespace client_layer = zintra_test_support::client_layer;
namespace fake = zintra_test_support::openai_realtime_fake;

// Drives the realtime client against an in-process server and checks both sides of the wire. Each
// test scripts the server, points a client at it through options_for, and runs the awaits to
// completion under syncify. The conversation test then compares what the server recorded with a
// JSON fixture, while the error tests search the raised error's text. This key is distinctive, so
// finding it in such a text proves a leak.
constexpr const char* kCanary = "sk-test-CANARY-4d1e8b07c2";

ClientOptions options_for(const FakeServer& server, const char* key) {
  ClientOptions o;
  o.api_key = SecretStr(key);
  o.base_url = server.url("/v1");
  // A proxy set in the environment could otherwise take the loopback traffic away from the fake.
  o.transport.proxy.from_environment = false;
  // Lets the client verify the fake's certificate when the server runs with TLS; tests on plain
  // servers share the same options.
  o.transport.tls.ca_pem = FakeServer::ca_pem();
  return o;
}

// A file that cannot be opened leaves the text empty, so the failure shows up in the parse and not
// at the open.
Json read_fixture() {
  std::ifstream in(zintra_test_support::test_data_path("openai_client/sdk_realtime.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// The server events until (and with) the first of `type`.
Task<std::vector<Json>> events_until(AsyncRealtimeConnection& connection, std::string type) {
  std::vector<Json> out;
  for (;;) {
    auto receiving = connection.recv();
    auto event = co_await std::move(receiving);
    // An empty result is the orderly end of the connection, so a type that never arrives yields
    // everything received up to the close.
    if (!event) co_return out;
    out.push_back(*event);
    if ((*event)["type"] == type) co_return out;
  }
}

TEST(OpenAIRealtimeTest, EndpointFromTheBaseUrl) {
  // The scheme maps https to wss and http to ws, a trailing slash on the base adds no second
  // slash, and a path prefix is kept. The model is form-encoded: "my model/2" becomes
  // "my+model%2F2".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://api.openai.com/v1", "gpt-realtime", "wss://api.openai.com/v1/realtime?model=gpt-realtime"},
      {"http://127.0.0.1:8080/v1/", "gpt-realtime", "ws://127.0.0.1:8080/v1/realtime?model=gpt-realtime"},
      {"https://gateway.example/openai", "my model/2", "wss://gateway.example/openai/realtime?model=my+model%2F2"},
  };
  for (const auto& [base, model, url] : cases) EXPECT_EQ(AsyncRealtime::url_for(base, model), url) << base;
}

TEST(OpenAIRealtimeTest, ConversationOverTlsSendsWhatTheSdkSends) {
  FakeServer server({.tls = true});
  fake::add_routes(server);
  const Json fixture = read_fixture();
  // The closure holds the captured references and lives until the end of this full expression, so
  // the coroutine can use them for as long as syncify runs it.
  syncify([&]() -> Task<void> {
    AsyncOpenAI client(options_for(server, "sk-fake"));
    auto connecting = client.realtime().connect(fake::kModel);
    auto connection = co_await std::move(connecting);
    // All four client events go out before the first read, so the server's answers wait on the
    // connection until events_until collects them.
    auto updating = connection->session().update(Json{{"type", "realtime"}});
    co_await std::move(updating);
    Json part = Json{{"type", "input_text"}, {"text", "hello"}};
    auto creating = connection->conversation().item().create(
        Json{{"type", "message"}, {"role", "user"}, {"content", Json::array({part})}});
    co_await std::move(creating);
    auto responding = connection->response().create();
    co_await std::move(responding);
    auto appending = connection->input_audio_buffer().append("AAEC");
    co_await std::move(appending);
    auto reading = events_until(*connection, "response.done");
    std::vector<Json> events = co_await std::move(reading);
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    // Compares the whole sequence, so a missing, extra or reordered event fails, including the
    // transcript delta that comes twice.
    EXPECT_EQ(types, (std::vector<std::string>{"session.created", "session.updated", "conversation.item.added",
                                               "response.created", "response.output_audio_transcript.delta",
                                               "response.output_audio_transcript.delta", "response.output_audio.delta",
                                               "response.done"}));
    auto closing = connection->close();
    co_await std::move(closing);
    // A second close must complete quietly; an exception here would leave syncify and fail the
    // test.
    auto closing_again = connection->close();
    co_await std::move(closing_again);
  }());

  auto requests = server.requests_to("GET", "/v1/realtime");
  // Stops the test before requests[0] could read an empty list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& handshake = requests[0];
  EXPECT_EQ(Json(handshake.path), fixture["path"]);
  // Pairs in an array, unlike an object, keep the order of the parameters and any duplicates.
  Json query = Json::array();
  for (const auto& [k, v] : handshake.query_params) query.push_back(Json::array({k, v}));
  EXPECT_EQ(query, fixture["query"]);
  EXPECT_EQ(Json(handshake.header("authorization").value_or("")), fixture["headers"]["authorization"]);
  // Checked on both sides: the client sends no such header, and the fixture records it as null.
  EXPECT_FALSE(handshake.header("openai-beta"));
  EXPECT_TRUE(fixture["headers"]["openai-beta"].is_null());
  Json messages = Json::array();
  for (const auto& text : server.websocket_messages()) messages.push_back(Json::parse(text));
  EXPECT_EQ(messages, fixture["messages"]);
  // Byte for byte too: "type" first, as the SDK writes its events.
  EXPECT_EQ(server.websocket_messages().front(), R"({"type":"session.update","session":{"type":"realtime"}})");
}

TEST(OpenAIRealtimeTest, ANormalCloseEndsTheEventsAndOthersRaise) {
  FakeServer server;
  fake::add_routes(server);
  // The replies are used in order, one for each connection to this path, so the three "m" blocks
  // below must stay in the same order as this list.
  server.on("GET", "/broken/realtime",
            {Reply::websocket({WebSocketStep::close(4001, std::string("refused ") + kCanary)}),
             Reply::websocket({WebSocketStep::close(1001, "going away")}),
             Reply::websocket({WebSocketStep::text("not json")})});
  syncify([&]() -> Task<void> {
    {
      AsyncOpenAI client(options_for(server, kCanary));
      auto connecting = client.realtime().connect(fake::kClosingModel);
      auto connection = co_await std::move(connecting);
      auto responding = connection->response().create();
      co_await std::move(responding);
      // No event has this type, so the read goes on until the server closes.
      auto reading = events_until(*connection, "never");
      std::vector<Json> events = co_await std::move(reading);
      EXPECT_EQ(events.back()["type"], "response.done");
      // Reading after the end gives empty again instead of raising.
      auto again = connection->recv();
      EXPECT_FALSE(co_await std::move(again));
    }
    ClientOptions broken = options_for(server, kCanary);
    broken.base_url = server.url("/broken");
    AsyncOpenAI client(broken);
    {
      auto connecting = client.realtime().connect("m");
      auto connection = co_await std::move(connecting);
      // Stays empty if nothing is raised, and then the search for "4001" fails; the key check
      // alone would pass on empty text.
      std::string text;
      try {
        auto receiving = connection->recv();
        co_await std::move(receiving);
      } catch (const ExternalError& e) {
        EXPECT_TRUE(e.is_instance("ConnectionClosedError"));
        // Joins the message and the attributes so that a key echoed from the close reason is found
        // in either.
        text = std::string(e.what()) + e.attributes().dump();
      }
      EXPECT_NE(text.find("4001"), std::string::npos) << text;
      EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
    }
    {
      auto connecting = client.realtime().connect("m");
      auto connection = co_await std::move(connecting);
      auto receiving = connection->recv();
      // Code 1001 counts as an orderly end, like the close in the first block, so recv gives empty
      // and does not raise.
      EXPECT_FALSE(co_await std::move(receiving));
    }
    {
      auto connecting = client.realtime().connect("m");
      auto connection = co_await std::move(connecting);
      bool raised = false;
      try {
        auto receiving = connection->recv();
        // A frame that is not JSON surfaces as a ValueError; an exception of another type would
        // escape and fail the test.
        co_await std::move(receiving);
      } catch (const zintra_core::ValueError&) {
        raised = true;
      }
      EXPECT_TRUE(raised);
    }
  }());
}

TEST(OpenAIRealtimeTest, TheKeyStaysOutOfConnectionErrors) {
  FakeServer server;
  fake::add_routes(server);
  // A refused handshake whose body quotes the key; a port nobody listens on.
  const unsigned short closed_port = [] {
    // The server takes a port and releases it when the lambda returns, which leaves a number that
    // was just free.
    FakeServer gone;
    return gone.port();
  }();
  struct Case {
    std::string base_url;
    std::string model;
    std::string error;
  };
  const std::vector<Case> cases = {
      {server.url("/v1"), fake::kRefusedModel, "InvalidStatus"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1", fake::kModel, "ConnectError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ClientOptions o = options_for(server, kCanary);
    o.base_url = c.base_url;
    AsyncOpenAI client(o);
    // Both failures happen while connecting, so no connection object is needed to see the error.
    ExternalError e = client_layer::error_of([&] { syncify(client.realtime().connect(c.model)); });
    EXPECT_TRUE(e.is_instance(c.error)) << e.qualified_name();
    const std::string text = std::string(e.what()) + e.attributes().dump();
    EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
    // Only a refused handshake carries a response. Finding the mask shows that the quoted body was
    // kept with the key blanked, whereas the search above would also pass if the body had been
    // dropped.
    if (c.error == "InvalidStatus") {
      EXPECT_EQ(e.attribute_path("response.status_code"), Json(401));
      EXPECT_NE(text.find("**********"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace zintra_clients::openai
