// Gemini Live through our Google layer against the loopback fake that the official SDK checks
// (support/google_live_fake.hpp): the messages the SDK sends, the configuration encoder, turns,
// closes, refusals and Vertex AI tokens.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/google_client_kit.hpp"
#include "support/google_fake.hpp"
#include "support/google_live_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_clients/google/live.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_clients::google {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::google_fake;
namespace test_kit = zintra_test_support::google_client_kit;
namespace live_fake = zintra_test_support::google_live_fake;
namespace client_layer = zintra_test_support::client_layer;

ClientOptions gemini(const FakeServer& server) { return test_kit::gemini_options(server); }
ClientOptions vertex(const FakeServer& server) {
  return test_kit::vertex_options(server, {}, "eyJhbGciOiJSUzI1NiJ9.assertion.c2ln");
}

// The token requests and the websocket upgrades of a test both land on this one server, so its
// request list and websocket log show the whole exchange. The tests build a fresh one for each
// case, which keeps counts such as "one upgrade" or "two token fetches" free of earlier traffic.
struct LiveFake {
  LiveFake() {
    fake::add_routes(server);
    live_fake::add_routes(server);
  }
  FakeServer server;
};

// The messages of one turn, read to its end.
zintra_core::Task<std::vector<Json>> read_turn(LiveSession& session) {
  std::vector<Json> out;
  // Each call opens a new stream on the same socket, so calling read_turn twice returns two
  // successive turns, not the same one again.
  auto stream = session.receive();
  while (true) {
    auto pending = stream->next();
    auto message = co_await std::move(pending);
    // An empty result marks the end of the turn. A closed socket does not come this way: it raises
    // from the co_await above, and the messages gathered so far are lost with the exception.
    if (!message) break;
    out.push_back(std::move(*message));
  }
  co_return out;
}

Json text_input(const std::string& text) { return realtime_input_message({.text = text}); }

// Sends one input. Callers build it as a named local first: GCC 12 destroys a non-trivial
// temporary of a co_await expression twice.
zintra_core::Task<void> send_input(LiveSession& session, const RealtimeInput& input) {
  // The session takes its input by rvalue, so a copy is given away and the caller's object stays
  // as it was. The parameter is a reference: the caller must keep the input alive until this task
  // has finished.
  RealtimeInput copy = input;
  auto sending = session.send_realtime_input(std::move(copy));
  co_await std::move(sending);
}

zintra_core::Task<void> say(LiveSession& session, const std::string& text) {
  // The input sits in this coroutine's frame, which outlives the send because the send is awaited
  // here. The text comes in by reference as well, which is why callers pass named strings such as
  // `hi` and not literals.
  const RealtimeInput input{.text = text};
  auto sending = send_input(session, input);
  co_await std::move(sending);
}

Json read_json_file(const std::string& relative) {
  std::ifstream in(zintra_test_support::test_data_path(relative));
  // A file that cannot be opened leaves this stream empty. Empty text is not valid JSON, so the
  // parse below throws and the test fails there, not later on a missing label.
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// What the official SDK was given in the parity recording (tests/sdk_check/google_live.mjs).
Kwargs parity_config() {
  // These values are tied to the recorded fixture: a change here changes the setup message and
  // makes the parity test fail until the recording has it too. The spellings are the caller's
  // (snake_case keys, "object", "non_blocking"), so the comparison also covers the encoder's
  // conversion to the wire form.
  FunctionDeclaration weather{.name = "get_weather",
                              .description = "Weather of a city.",
                              .parameters = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                              .behavior = "non_blocking"};
  return Kwargs{{"response_modalities", {"AUDIO"}},
                {"tools", Json::array({{{"function_declarations", Json::array({weather.to_json()})}}})},
                {"session_resumption", SessionResumptionConfig{}.to_json()},
                {"input_audio_transcription", Json::object()},
                {"output_audio_transcription", Json::object()}};
}

// Objects of nlohmann::json are sorted maps, so parsing the dump into one makes the comparison
// ignore the order of keys. The order of array elements still counts.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// The socket's path with the SDK's doubled first slash undone.
std::string socket_path(std::string path) {
  while (path.starts_with("//")) path.erase(0, 1);
  // Just the front is touched: "//a//b" becomes "/a//b", and a path with a single leading slash
  // comes back unchanged.
  return path;
}

TEST(GoogleLive, MessagesMatchWhatTheOfficialSdkSends) {
  const Json fixture = read_json_file("google_client/live_sdk_requests.json");
  for (const char* label : {"live.connect", "vertex live.connect"}) {
    SCOPED_TRACE(label);
    LiveFake f;
    const bool on_vertex = std::string(label).starts_with("vertex");
    // Declared outside the if so that the variable is still set when the client is built and
    // connects. It is local to the iteration, so the Gemini setting ends before the Vertex AI pass
    // begins.
    std::optional<ScopedEnv> base_env;
    ClientOptions options = on_vertex ? vertex(f.server) : gemini(f.server);
    if (!on_vertex) {
      // The Gemini API's base URL from the SDK's variable, "http:" becoming "ws:".
      options.http_options.base_url.reset();
      // With base_url emptied above, the fake's address can reach the client only through this
      // variable, so a connection proves that it was read.
      base_env.emplace("GOOGLE_GEMINI_BASE_URL", f.server.base_url());
    }
    Client client(std::move(options));
    // The coroutine lambda keeps its captures in the closure object, a temporary that lives until
    // the end of this full expression. That is long enough because syncify runs the task to its
    // end before it returns; a task stored for later would refer to a dead closure.
    syncify([&]() -> zintra_core::Task<void> {
      auto connecting = client.aio().live().connect(live_fake::kLiveModel, parity_config());
      auto session = co_await std::move(connecting);
      const RealtimeInput audio{.audio = Blob{std::string(3200, '\x07'), "audio/pcm"}};
      const RealtimeInput video{.video = Blob{"\xff\xd8\xff fake jpeg", "image/jpeg"}};
      const std::string hi = "Hi";
      co_await send_input(*session, audio);
      // Reading the turn after each input keeps the exchange in lockstep, and consumes the fake's
      // answers so that none is left over for the next read.
      co_await read_turn(*session);
      co_await say(*session, hi);
      co_await read_turn(*session);
      co_await send_input(*session, video);
      co_await read_turn(*session);
      // The scheduling value is given in lower case and is upper-cased on the way out, as
      // "when_idle" becomes "WHEN_IDLE" in the ClientMessages test.
      FunctionResponse answer{.id = "call-1", .name = "get_weather", .response = {{"output", "sunny"}}, .scheduling = "interrupt"};
      std::vector<Json> responses = {answer.to_json()};
      auto responding = session->send_tool_response(std::move(responses));
      co_await std::move(responding);
      co_await read_turn(*session);
      co_await session->close();
    }());
    // The fixture is const, so operator[] cannot add a missing key: both labels of the loop must
    // exist in the file as top-level keys.
    const Json& expected = fixture[label];
    std::vector<Json> sent;
    // The log holds both directions. What the client sent is the setup message followed by the
    // audio, text, video and tool response inputs, five messages in this order.
    for (const auto& entry : f.server.websocket_log())
      if (entry.from_client) sent.push_back(Json::parse(entry.data));
    // This has to be an ASSERT: the loop below uses the index of `sent` in the recorded array as
    // well, and a const JSON array must not be read past its end.
    ASSERT_EQ(sent.size(), expected["messages"].size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(unordered(sent[i]), unordered(expected["messages"][i])) << i;
    std::vector<RecordedRequest> upgrades;
    // On Vertex AI the server also sees the POST that fetches the access token, so the upgrade is
    // picked out by the method name in its path.
    for (const auto& r : f.server.requests())
      if (r.path.find("BidiGenerateContent") != std::string::npos) upgrades.push_back(r);
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].path, socket_path(expected["path"].get<std::string>()));
    // The key only in its header: never in the URL, unlike the JS SDK's "?key=".
    EXPECT_TRUE(upgrades[0].query.empty());
    // Vertex AI must present the token that the fake's token endpoint handed out, the Gemini API
    // the key from the test kit's options. A header that is absent turns into "" and shows up as a
    // plain mismatch.
    EXPECT_EQ(upgrades[0].header(on_vertex ? "authorization" : "x-goog-api-key").value_or(""),
              on_vertex ? std::string("Bearer ") + fake::kAccessToken : std::string("fake-google-key"));
  }
}

// ---------------------------------------------------------------------------------------------
// The configuration encoder and the client messages

TEST(GoogleLive, ConnectConfigEncoderTable) {
  // A case runs one configuration through the encoder. Modalities, temperature and speech settings
  // move under generationConfig, while tools, resumption, transcriptions and the system
  // instruction stay at the top level. The vertexai flag matters for the default: an empty
  // configuration on Vertex AI yields AUDIO, while the last case, on the Gemini API, yields an
  // empty object.
  struct Case {
    const char* name;
    Kwargs config;
    bool vertexai;
    Json expected;
  };
  // Two cases need a closer look. In the first, the keywords are given in a different order from
  // the expected one, so the encoder must impose its own. In the schema case a property is itself
  // named "type": its value is an object, so the name is kept and descended into, and just the
  // inner "integer" becomes "INTEGER".
  const std::vector<Case> cases = {
      {"the setup of a realtime session, in the SDK's order",
       Kwargs{{"output_audio_transcription", Json::object()},
              {"session_resumption", SessionResumptionConfig{.handle = "h-7"}.to_json()},
              {"input_audio_transcription", Json::object()},
              {"response_modalities", {"audio"}}},
       false,
       {{"generationConfig", {{"responseModalities", {"AUDIO"}}}},
        {"sessionResumption", {{"handle", "h-7"}}},
        {"inputAudioTranscription", Json::object()},
        {"outputAudioTranscription", Json::object()}}},
      {"a resumption config without a handle is empty", Kwargs{{"session_resumption", SessionResumptionConfig{}.to_json()}},
       false, {{"sessionResumption", Json::object()}}},
      {"Vertex AI answers in audio unless told otherwise", Kwargs{}, true,
       {{"generationConfig", {{"responseModalities", {"AUDIO"}}}}}},
      {"camelCase aliases, sampling and speech in generationConfig, a text instruction as a user content",
       Kwargs{{"systemInstruction", "Be brief."}, {"temperature", 0.3}, {"speech_config", {{"language_code", "en-US"}}}},
       false,
       {{"generationConfig", {{"temperature", 0.3}, {"speechConfig", {{"languageCode", "en-US"}}}}},
        {"systemInstruction", {{"parts", Json::array({{{"text", "Be brief."}}})}, {"role", "user"}}}}},
      {"schema types upper-cased at every depth, behavior as its enum",
       Kwargs{{"tools",
               Json::array({{{"function_declarations",
                              Json::array({FunctionDeclaration{
                                  .name = "f",
                                  .parameters = {{"type", "object"},
                                                 {"properties",
                                                  {{"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                                   {"type", {{"type", "integer"}}}}}},
                                  .behavior = "blocking"}
                                               .to_json()})}}})}},
       false,
       {{"tools", Json::array({{{"functionDeclarations",
                                 Json::array({{{"name", "f"},
                                               {"parameters",
                                                {{"type", "OBJECT"},
                                                 {"properties",
                                                  {{"tags", {{"type", "ARRAY"}, {"items", {{"type", "STRING"}}}}},
                                                   {"type", {{"type", "INTEGER"}}}}}}},
                                               {"behavior", "BLOCKING"}}})}}})}}},
      {"nulls and client-side settings are left out", Kwargs{{"temperature", nullptr}, {"http_options", {{"timeout", 1}}}},
       false, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared directly, without unordered(), because the first case is about the order of the
    // keys.
    EXPECT_EQ(encode_live_connect_config(c.config, c.vertexai), c.expected);
  }
}

TEST(GoogleLive, ConnectConfigRefusals) {
  try {
    // The known key beside "voice" shows that one stray key is enough to refuse the whole
    // configuration. The full text is compared, including the value and its type, since callers
    // see this message as it is.
    encode_live_connect_config(Kwargs{{"response_modalities", {"AUDIO"}}, {"voice", 1}}, false);
    FAIL() << "an unknown key must be refused";
  } catch (const zintra_core::ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1 validation error for LiveConnectConfig\nvoice\n  Extra inputs are not permitted [type=extra_forbidden, "
              "input_value=1, input_type=int]");
  }
  try {
    // Validation goes into nested records: the misspelt "nam" is reported by its path, with list
    // positions as numbers, so "tools.0.function_declarations.0.nam" is the first declaration of
    // the first tool.
    encode_live_connect_config(Kwargs{{"tools", Json::array({{{"function_declarations", Json::array({{{"nam", "f"}}})}}})}},
                               false);
    FAIL() << "a tool record with an unknown key must be refused";
  } catch (const zintra_core::ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("tools.0.function_declarations.0.nam"), std::string::npos) << e.what();
  }
  // The realtime session adds its resumption config to the caller's keywords, as
  // LiveConnectConfig(**config, session_resumption=...) does.
  Kwargs config = Kwargs::from_json({{"session_resumption", Json::object()}});
  // The name set here is the one the error below quotes as the called function.
  config.set_function_name("LiveConnectConfig");
  try {
    // It is the presence of the key that counts, not its value: the caller's entry is an empty
    // object and the second one is still refused, not merged or replaced.
    config.set("session_resumption", SessionResumptionConfig{}.to_json());
    FAIL() << "a second session_resumption must be refused";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "LiveConnectConfig() got multiple values for keyword argument 'session_resumption'");
  }
}

TEST(GoogleLive, ClientMessages) {
  // Media bytes travel as base64 text: the three bytes of "abc" become the four characters "YWJj".
  // The MIME type is passed through unchanged.
  EXPECT_EQ(realtime_input_message({.audio = Blob{"abc", "audio/pcm"}}),
            Json::parse(R"({"realtimeInput":{"audio":{"data":"YWJj","mimeType":"audio/pcm"}}})"));
  EXPECT_EQ(realtime_input_message({.video = Blob{"abc", "image/jpeg"}}),
            Json::parse(R"({"realtimeInput":{"video":{"data":"YWJj","mimeType":"image/jpeg"}}})"));
  EXPECT_EQ(text_input("interruption"), Json::parse(R"({"realtimeInput":{"text":"interruption"}})"));
  // The text written straight for media chunks is the message's dump.
  for (const RealtimeInput& input : {RealtimeInput{.audio = Blob{std::string("\0\xff\x10", 3), "audio/pcm;rate=16000"}},
                                     RealtimeInput{.video = Blob{"", "image/\"q\""}}, RealtimeInput{.text = "\"hi\"\n"}})
    EXPECT_EQ(realtime_input_text(input), realtime_input_message(input).dump());
  // An input carries exactly one of its fields. Neither an empty one nor one with both text and
  // audio has a message, so the builders throw before anything could be sent.
  EXPECT_THROW(realtime_input_message({}), zintra_core::ValueError);
  EXPECT_THROW(realtime_input_text({}), zintra_core::ValueError);
  EXPECT_THROW(realtime_input_message({.text = "a", .audio = Blob{"b", "audio/pcm"}}), zintra_core::ValueError);
  // The "response" object is the function's own data, so its key will_continue keeps its
  // snake_case spelling. The scheduling value beside it belongs to the protocol and is written as
  // an upper-case enum.
  EXPECT_EQ(tool_response_message({{{"id", "c1"}, {"name", "f"}, {"response", {{"will_continue", 1}}}, {"scheduling", "when_idle"}}}),
            Json::parse(R"({"toolResponse":{"functionResponses":[{"id":"c1","name":"f","response":{"will_continue":1},"scheduling":"WHEN_IDLE"}]}})"));
}

// ---------------------------------------------------------------------------------------------
// Sessions against the fake

std::string error_name(const std::function<void()>& f) {
  // The result is always a string, so a test can compare it with the expected exception name in
  // one line. Another kind of exception gives "other: " and its text, and a call that returns
  // gives "none"; both then appear in the failure message.
  try {
    f();
  } catch (const ExternalError& e) {
    return e.qualified_name();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

TEST(GoogleLive, SessionCases) {
  // The fake chooses its behaviour by the model name that a case connects with, for example
  // kCloseBeforeSetup, so the cases need no further setup on the server. The refused handshake is
  // the exception: it ignores both arguments and builds a server of its own.
  struct Case {
    const char* name;
    std::function<void(FakeServer&, Client&)> run;
  };
  const std::vector<Case> cases = {
      {"receive() ends at turnComplete; a second receive() goes on with the next turn",
       [](FakeServer&, Client& client) {
         syncify([&]() -> zintra_core::Task<void> {
           auto connecting = client.aio().live().connect(live_fake::kLiveModel);
           auto session = co_await std::move(connecting);
           const std::string one = "one", two = "two", tool = "tool", away_text = "go away";
           // Both texts go out before anything is read, so the answers to two turns follow one
           // another on the same socket. receive() has to split them at the first turnComplete,
           // giving five messages and five more; one read too many would take a message from the
           // second turn.
           co_await say(*session, one);
           co_await say(*session, two);
           std::vector<Json> first = co_await read_turn(*session);
           std::vector<Json> second = co_await read_turn(*session);
           EXPECT_EQ(first.size(), 5u);
           EXPECT_EQ(second.size(), 5u);
           EXPECT_EQ(first[2]["sessionResumptionUpdate"]["newHandle"], "handle-1");
           EXPECT_EQ(second[2]["sessionResumptionUpdate"]["newHandle"], "handle-2");
           // On the wire this is base64 text. The session has decoded it in place, so the value is
           // a binary JSON value whose bytes equal the fake's audio.
           const Json& data = first[0]["serverContent"]["modelTurn"]["parts"][0]["inlineData"]["data"];
           EXPECT_TRUE(data.is_binary());
           // get_binary throws on a value of another type, and the EXPECT above does not stop the
           // test. An ASSERT could not be used instead, since it expands to a plain return, which
           // a coroutine may not contain.
           if (data.is_binary()) {
             EXPECT_EQ(std::string(data.get_binary().begin(), data.get_binary().end()), live_fake::kAudio);
           }
           EXPECT_EQ(first[1]["serverContent"]["outputTranscription"]["text"], live_fake::kTranscript);
           co_await say(*session, tool);
           // One stream is kept for both messages and read step by step. The tool call does not
           // end the turn, so read_turn would go on waiting for a turnComplete, while the goAway
           // arrives as the next message of this same stream.
           auto calls = session->receive();
           auto call = co_await calls->next();
           EXPECT_EQ((*call)["toolCall"]["functionCalls"][0]["name"], live_fake::kFunctionName);
           co_await say(*session, away_text);
           auto away = co_await calls->next();
           EXPECT_EQ((*away)["goAway"]["timeLeft"], "10s");
           co_await session->close();
         }());
       }},
      {"undecodable inline data arrives as text (not bytes), the next part as bytes",
       [](FakeServer&, Client& client) {
         syncify([&]() -> zintra_core::Task<void> {
           auto connecting = client.aio().live().connect(live_fake::kBadDataModel);
           auto session = co_await std::move(connecting);
           const std::string hi = "Hi";
           co_await say(*session, hi);
           std::vector<Json> turn = co_await read_turn(*session);
           const Json& parts = turn[0]["serverContent"]["modelTurn"]["parts"];
           // A failed decoding leaves the original string in place and raises nothing, so one bad
           // part costs neither the message nor the parts after it.
           EXPECT_EQ(parts[0]["inlineData"]["data"], live_fake::kBadData);
           EXPECT_TRUE(parts[1]["inlineData"]["data"].is_binary());
         }());
       }},
      {"a close before setupComplete raises from connect",
       [](FakeServer&, Client& client) {
         // No session exists yet that could report the close later, so the error has to come out
         // of connect itself.
         EXPECT_EQ(error_name([&] { syncify(client.aio().live().connect(live_fake::kCloseBeforeSetup)); }),
                   "websockets.exceptions.ConnectionClosedOK");
       }},
      {"a first message that is not setupComplete ends the connect and is read first",
       [](FakeServer&, Client& client) {
         // The fake never sends setupComplete here. A connect that kept waiting for it would hang
         // the test run, and the ten-second limit turns that into a failure.
         syncify(zintra_core::concurrency::with_timeout(
             [&]() -> zintra_core::Task<void> {
               auto connecting = client.aio().live().connect(live_fake::kNoSetupComplete);
               auto session = co_await std::move(connecting);
               // Connect has already taken this message off the socket to look at it, so the
               // session must hand it back first. It carries turnComplete and therefore forms a
               // turn of one message; the next read then gets a full turn of five.
               std::vector<Json> early = co_await read_turn(*session);
               EXPECT_EQ(early, std::vector<Json>{Json({{"serverContent", {{"turnComplete", true}}}})});
               const std::string hi = "Hi";
               co_await say(*session, hi);
               std::vector<Json> turn = co_await read_turn(*session);
               EXPECT_EQ(turn.size(), 5u);
               co_await session->close();
             }(),
             10.0));
       }},
      {"a refused handshake raises InvalidStatus (a Vertex AI token the fake does not know)",
       [](FakeServer&, Client&) {
         FakeServer other;
         // Just the live routes are added, so the /token answer below is the one this client gets.
         // The token fetch succeeds and it is the websocket upgrade that turns the token down with
         // 401.
         live_fake::add_routes(other);
         other.on("POST", "/token", {Reply::json({{"access_token", "ya29.unknown-token"}, {"expires_in", 3600}})});
         Client refused(vertex(other));
         try {
           syncify(refused.aio().live().connect(live_fake::kLiveModel));
           ADD_FAILURE() << "the handshake must be refused";
         } catch (const ExternalError& e) {
           EXPECT_EQ(e.qualified_name(), "websockets.exceptions.InvalidStatus");
           EXPECT_EQ(e.attribute_path("response.status_code").value_or(Json()), 401);
           // is_instance also accepts base classes, so code that catches the broader
           // InvalidHandshake handles this error too.
           EXPECT_TRUE(e.is_instance("websockets.exceptions.InvalidHandshake"));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFake f;
    Client client(gemini(f.server));
    c.run(f.server, client);
  }
}

// A closed socket raises from every read after it, so a loop that asks for a new turn stream
// never finds an empty one to spin on.
TEST(GoogleLive, ClosedSocketRaisesOnEveryRead) {
  // The input text tells the fake which close code to use. Codes 1000 and 1001 count as an orderly
  // end and raise ConnectionClosedOK, 1007 raises ConnectionClosedError, and both are kinds of
  // ConnectionClosed.
  struct Case {
    const char* input;
    const char* name;
  };
  for (const Case& c : {Case{"close 1000", "websockets.exceptions.ConnectionClosedOK"},
                        Case{"close 1001", "websockets.exceptions.ConnectionClosedOK"},
                        Case{"close 1007", "websockets.exceptions.ConnectionClosedError"}}) {
    SCOPED_TRACE(c.input);
    LiveFake f;
    Client client(gemini(f.server));
    std::vector<std::string> names;
    Json rcvd;
    syncify([&]() -> zintra_core::Task<void> {
      auto connecting = client.aio().live().connect(live_fake::kLiveModel);
      auto session = co_await std::move(connecting);
      const std::string input = c.input;
      co_await say(*session, input);
      // The first read may be the one that meets the close frame. The second and third, each on a
      // new stream, show that the session remembers the close and raises the same error again.
      for (int i = 0; i < 3; ++i) {
        auto stream = session->receive();
        try {
          auto pending = stream->next();
          co_await std::move(pending);
          // Reached when a read returns without raising; the entry then makes the comparison of
          // the three names fail and shows which read it was.
          names.push_back("none");
        } catch (const ExternalError& e) {
          names.push_back(e.qualified_name());
          EXPECT_TRUE(e.is_instance("websockets.exceptions.ConnectionClosed"));
          rcvd = e.attribute("rcvd");
        }
      }
    }());
    EXPECT_EQ(names, std::vector<std::string>(3, c.name));
    // "close " is six characters long, so "close 1007" leaves "1007", and the code in the received
    // close frame must be 1007.
    EXPECT_EQ(rcvd["code"], std::stoi(std::string(c.input).substr(6)));
  }
}

TEST(GoogleLive, VertexTokenIsFetchedOnceForTwoConnections) {
  LiveFake f;
  // Two connections of one client, then one of another client sharing its token source.
  Client client(vertex(f.server));
  ClientOptions shared = vertex(f.server);
  // Client options are copied into both clients below, but the copies hold the same shared pointer
  // and so the same token source. The first client above has no such source set and uses its own.
  shared.token_source = std::make_shared<ServiceAccountTokenSource>(shared.credentials);
  Client first(shared);
  Client second(shared);
  syncify([&]() -> zintra_core::Task<void> {
    for (Client* c : {&client, &client, &first, &second}) {
      auto connecting = c->aio().live().connect(live_fake::kLiveModel);
      auto session = co_await std::move(connecting);
      co_await session->close();
    }
  }());
  // Four connections need two fetches: `client` fetches one token and reuses it for its second
  // connection, then `first` fetches one through the shared source and `second` finds it there.
  EXPECT_EQ(f.server.requests_to("POST", "/token").size(), 2u);
  std::vector<Json> setups;
  for (const auto& entry : f.server.websocket_log())
    if (entry.from_client) setups.push_back(Json::parse(entry.data));
  // The sessions are closed without sending any input, so each leaves one client message, its
  // setup. The count is asserted because the next check reads the first element.
  ASSERT_EQ(setups.size(), 4u);
  // The caller passes the bare model name; on Vertex AI the setup must carry the full resource
  // path with project and location.
  EXPECT_EQ(setups[0]["setup"]["model"],
            std::string("projects/") + fake::kProject + "/locations/" + fake::kLocation +
                "/publishers/google/models/" + live_fake::kLiveModel);
}

}  // namespace
}  // namespace zintra_clients::google
