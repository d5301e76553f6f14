// The xAI session: construction and configuration, and whole conversations against the loopback
// fake of xAI's voice websocket (handshake, first message, how a conversation ends).
#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/xai_realtime_fake.hpp"
#include "xai_realtime_test_util.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/testing/realtime_endpoint_override.hpp"
#include "zintra_ridizirad/utils/realtime_endpoint.hpp"

namespace zintra_ridizirad::realtime_session::xai_test {
namespace {

using zintra_test_support::FakeServer;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::xai_realtime_fake;

// Log checks here count records of this logger alone, so a line written under another logger name
// does not satisfy them.
constexpr const char* kSessionLogger = "zintra_ridizirad.realtime_session.realtime_session";
const std::string kKey = "xai-test-key-0123";

// The handler's 42 is never asked for in this file: the tools are declared or registered but no
// session here calls them. Passing `std::nullopt` gives a tool without a description, which the
// merge table expects to be declared as null.
zintra_core::Tool make_tool(std::string name, std::optional<std::string> description = "Looks it up.") {
  return zintra_core::Tool::from_sync(std::move(name), std::move(description),
                                      Json{{"type", "object"}, {"properties", Json::object()}},
                                      [](const Json&) { return Json(42); });
}

// The key is passed explicitly, so a session built from these options does not depend on
// XAI_API_KEY being set where the tests run.
XAIRealtimeSession::Options session_options(std::string model = "grok-voice-1") {
  XAIRealtimeSession::Options options;
  options.model_name = std::move(model);
  options.api_key = kKey;
  return options;
}

std::vector<std::string> info_lines(const zintra_core::logging::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.logger == kSessionLogger && r.level == zintra_core::logging::Level::info) out.push_back(r.text);
  return out;
}

// Compares the whole text of a record, not a part of it, so a multi-line message must be given in
// full. The same words logged at a level other than info count as not logged.
bool logged(const zintra_core::logging::LogCapture& capture, const std::string& line) {
  const auto lines = info_lines(capture);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(XAIRealtimeSession, ConfigMergeTable) {
  // A copy of the shared default, taken before any merge. Expected values are built from it, and
  // the loop compares the default with it after each case to show that merging leaves the default
  // alone.
  const Json defaults = DEFAULT_XAI_SESSION_CONFIG;
  // Takes its own copy of the defaults for each expected value, so one row's change can't leak
  // into the next. Assigning a new key appends it, which gives the position the merged result must
  // have.
  const auto with = [&](std::function<void(Json&)> change) {
    Json out = defaults;
    change(out);
    return out;
  };
  struct Case {
    const char* name;
    Json config;
    std::vector<zintra_core::Tool> tools;
    Json expected;
  };
  const Json in_format = defaults["audio"]["input"];
  // The rows fix how deep the merge goes: top-level keys are replaced, but `audio` is merged one
  // level down. With output given as {"format": {"type": "audio/pcmu"}}, the default input stays,
  // while the default output goes entirely, including its rate of 24000, instead of lending that
  // rate to the new format.
  const std::vector<Case> cases = {
      {"no config, no tools: the default itself", nullptr, {}, defaults},
      {"an empty config", Json::object(), {}, defaults},
      {"voice only changes voice", {{"voice", "rex"}}, {}, with([](Json& c) { c["voice"] = "rex"; })},
      {"audio holding only output: the default input stays, output replaced whole",
       {{"audio", {{"output", {{"format", {{"type", "audio/pcmu"}}}}}}}},
       {},
       with([](Json& c) { c["audio"]["output"] = {{"format", {{"type", "audio/pcmu"}}}}; })},
      {"audio with a key the default lacks is added after",
       {{"audio", {{"speed", 1.5}}}}, {}, with([](Json& c) { c["audio"]["speed"] = 1.5; })},
      {"audio that is not a mapping replaces it", {{"audio", "pcm"}}, {}, with([](Json& c) { c["audio"] = "pcm"; })},
      {"an unknown key is added unchanged", {{"x_extra", {1, 2}}}, {}, with([](Json& c) { c["x_extra"] = {1, 2}; })},
      {"two tools of one name are both declared",
       nullptr,
       {make_tool("f"), make_tool("f", std::nullopt)},
       with([](Json& c) {
         const Json params = {{"type", "object"}, {"properties", Json::object()}};
         // Declarations form a list, so both tools named f appear, in the order given. The missing
         // description is written as null; dropping the key would change the dumped text and fail
         // the row.
         c["tools"] = Json::array({Json{{"type", "function"}, {"name", "f"}, {"description", "Looks it up."}, {"parameters", params}},
                                   Json{{"type", "function"}, {"name", "f"}, {"description", nullptr}, {"parameters", params}}});
       })},
      {"the caller's own tools come first",
       {{"tools", {{{"type", "web_search"}}}}},
       {make_tool("g")},
       with([](Json& c) {
         // The web_search entry isn't built from a tool object; it is the caller's own and passes
         // through as it stands, with g's declaration appended after it.
         c["tools"] = Json::array({Json{{"type", "web_search"}},
                                   Json{{"type", "function"}, {"name", "g"}, {"description", "Looks it up."},
                                        {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}});
       })},
      {"an empty tool list adds no tools entry", nullptr, {}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json caller = c.config;
    const Json built = XAIRealtimeSession::build_config(c.tools, c.config);
    // Comparing dumped text makes key order part of the check, and the first message sent to the
    // server depends on that order.
    EXPECT_EQ(built.dump(), c.expected.dump());
    EXPECT_EQ(c.config, caller);  // the caller's mapping is never changed
    EXPECT_EQ(DEFAULT_XAI_SESSION_CONFIG, defaults);
  }
  // The expected values above are derived from the default, so they would follow any change to it.
  // This literal would not: it pins the input format itself, with `type` ahead of `rate`.
  EXPECT_EQ(in_format.dump(), R"({"format":{"type":"audio/pcm","rate":16000}})");
}

TEST(XAIRealtimeSession, ConstructionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    // Null stands for no variable at all, and "" for a variable that is set but empty. The table
    // expects both to count as no key.
    const char* env;
    Json config;
    bool with_tools;
    std::string error;  // "" for none
  };
  const std::string missing =
      "The API key is missing. Provide `api_key` or set the 'XAI_API_KEY' environment variable and retry.";
  // Each row that fails names one exact message. The fourth row has two faults, no key and
  // unusable tools, and expects the key message, which fixes the order of the checks. In the last
  // two, the key is good and the configured `tools` value can't be joined with a list of tools, so
  // the text depends on whether it is a string or a mapping.
  const std::vector<Case> cases = {
      {"an empty key argument takes the variable", "", "env-key-0123456", nullptr, false, ""},
      {"no key at all", std::nullopt, nullptr, nullptr, false, missing},
      {"an empty key and an empty variable", "", "", nullptr, false, missing},
      {"the key check comes before the configuration", std::nullopt, nullptr, {{"tools", "x"}}, true, missing},
      {"config tools that are not a list meet tools", kKey, nullptr, {{"tools", "x"}}, true,
       "can only concatenate str (not \"list\") to str"},
      {"config tools as a mapping", kKey, nullptr, {{"tools", {{"a", 1}}}}, true,
       "unsupported operand type(s) for +: 'dict' and 'list'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, before the session is built, so neither the machine's own variable
    // nor the previous row's can supply a key.
    ScopedEnv env("XAI_API_KEY", c.env);
    XAIRealtimeSession::Options options;
    options.model_name = "grok-voice-1";
    options.api_key = c.api_key;
    options.config = c.config;
    if (c.with_tools) options.tools = {make_tool("f")};
    // Stays empty when construction succeeds, which is what a row with no expected error compares
    // against. A row that should fail but doesn't is caught the same way.
    std::string error;
    try {
      // The session is only built, never started, so each error seen here comes from the
      // constructor.
      XAIRealtimeSession session(std::move(options));
    } catch (const zintra_core::Exception& e) {
      error = e.message();
      // The class matters as well as the text: a missing key is a value error of this library,
      // while tools that can't be joined give a type error.
      if (c.error == missing) EXPECT_TRUE(dynamic_cast<const exceptions::RidiziradValueError*>(&e));
      else EXPECT_TRUE(dynamic_cast<const zintra_core::TypeError*>(&e));
    }
    EXPECT_EQ(error, c.error);
  }
  // The capture must exist before the session does, because the beta notice is logged during
  // construction and no conversation is run here.
  zintra_core::logging::LogCapture capture;
  auto options = session_options();
  options.tools = {make_tool("f"), make_tool("f", "Second.")};
  XAIRealtimeSession session(std::move(options));
  // Duplicate names are treated differently in two places. The lookup by name keeps one entry, the
  // later tool, while the configuration still declares both, hence 1 here and 2 below.
  ASSERT_EQ(session.tool_dict.size(), 1u);
  EXPECT_EQ(session.tool_dict.at("f").description(), std::optional<std::string>("Second."));
  EXPECT_EQ(session.config["tools"].size(), 2u);
  EXPECT_TRUE(logged(capture,
                     "The 'XAIRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
                     "It is intended only for quick prototyping in local environments.\n"
                     "Please avoid using it in production environments."));
}

// A fake, the endpoint pointed at it, and helpers to run a session there.
struct FakeXai {
  FakeServer server;
  // Optional because it can be filled only once the server has its routes and an endpoint to give.
  // Being declared after `server`, it is destroyed first, so the override doesn't outlive the
  // server it points at.
  std::optional<utils::RealtimeEndpointOverrideForTests> to_fake;
  // Shared with the session so that a test can read the calls after the run. `run` reads this
  // member when called, so a test may put in another streamer beforehand.
  std::shared_ptr<RecordingOutputStreamer> output = std::make_shared<RecordingOutputStreamer>();

  explicit FakeXai(std::vector<fake::Conversation> conversations) {
    fake::add_routes(server, std::move(conversations));
    to_fake.emplace(std::string(XAI_REALTIME_BASE_URL), fake::endpoint(server));
  }

  // Runs `session.start` with `inputs` and the recording output streamer; the error, if any.
  std::exception_ptr run(XAIRealtimeSession& session, InputStreamers inputs) {
    return run_to_end(session.start(std::move(inputs), outputs_of(output)));
  }
};

TEST(XAIRealtimeSession, HandshakeAndFirstMessageByteForByte) {
  FakeXai xai({{.events = {}, .end = fake::End::close}});
  XAIRealtimeSession session(session_options());
  zintra_core::logging::LogCapture capture;
  // A null exception pointer means the run ended without an error.
  EXPECT_FALSE(xai.run(session, inputs_of(std::make_shared<RecordingInputStreamer>())));
  const auto requests = xai.server.requests_to("GET", fake::kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(requests[0].query, "model=grok-voice-1");
  const auto received = xai.server.websocket_messages();
  ASSERT_FALSE(received.empty());
  // This compares raw text, so the spaces after colons and commas and the order of the keys must
  // match too.
  EXPECT_EQ(received[0],
            R"({"type": "session.update", "session": {"voice": "eve", "instructions": "You are a helpful assistant.", )"
            R"("turn_detection": {"type": "server_vad"}, "audio": {"input": {"format": {"type": "audio/pcm", "rate": 16000}}, )"
            R"("output": {"format": {"type": "audio/pcm", "rate": 24000}}}}})");
  // The server closed the stream: the conversation's own end.
  EXPECT_TRUE(logged(capture, "Starting 'XAIRealtimeSession' with model: 'grok-voice-1'."));
  EXPECT_TRUE(logged(capture, "Conversation ended successfully."));
}

TEST(XAIRealtimeSession, ModelNameIsPercentEncodedIntoTheQuery) {
  struct Case {
    std::string model;
    std::string raw_query;
  };
  // Left bare, the & in the second model name would start another parameter x=1, and the # would
  // cut the rest off as a fragment. The third shows the form style of encoding: a space becomes +
  // and a percent sign %25.
  const std::vector<Case> cases = {
      {"grok-voice-1", "model=grok-voice-1"},
      {"grok&x=1#y", "model=grok%26x%3D1%23y"},
      {"grok voice %", "model=grok+voice+%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    FakeXai xai({{.end = fake::End::close}});
    XAIRealtimeSession session(session_options(c.model));
    EXPECT_FALSE(xai.run(session, inputs_of(std::make_shared<RecordingInputStreamer>())));
    const auto requests = xai.server.requests_to("GET", fake::kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, c.raw_query);
    // The raw query above checks the encoding; this checks that decoding gives back one parameter
    // holding the original name.
    EXPECT_EQ(requests[0].query_params, (std::vector<std::pair<std::string, std::string>>{{"model", c.model}}));
  }
}

TEST(XAIRealtimeSession, ConversationOverTheFake) {
  // 4800 bytes are 100 ms of 16-bit mono audio at 24 kHz. The recorder's entry is compared with
  // these same bytes, so the audio must come through decoded and whole.
  const std::string pcm(4800, '\x07');
  fake::Conversation conversation{.end = fake::End::stay_open};
  conversation.answers = {{"response.create",
                           {fake::response_created(), fake::transcript_delta("Hi "), fake::audio_delta(pcm),
                            fake::text_delta("there"), fake::audio_done(), fake::response_done()},
                           std::nullopt}};
  // Taken before the conversation is copied into the fake. The counter is reached through a
  // pointer, so closes counted on the copy can be read here.
  const auto client_closes = conversation.client_closes;
  FakeXai xai({conversation});
  auto options = session_options();
  XAIRealtimeSession session(std::move(options));
  zintra_core::logging::LogCapture capture;
  // The user ends the conversation once the turn is complete (a server close could overtake output
  // still queued).
  auto output = xai.output;
  auto input = std::make_shared<ScriptedInputStreamer>(std::vector<RealtimeEvent>{RealtimeEvent::input_text("hello")},
                                                       0.0, [output] { return output->count("handle:text_complete") > 0; });
  EXPECT_FALSE(xai.run(session, inputs_of(input)));
  // The 7 cut off below is the length of "handle:". Text and audio must reach the streamer in the
  // order the server sent them, with the completion last.
  std::vector<std::string> handled;
  for (const auto& call : xai.output->calls())
    if (call.what.starts_with("handle:")) handled.push_back(call.what.substr(7));
  EXPECT_EQ(handled, (std::vector<std::string>{"Hi ", pcm, "there", "text_complete"}));
  const auto received = xai.server.websocket_messages();
  // Index 0 is the session update, and the request for a response must be the last of the three,
  // after the message between them.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2], R"({"type": "response.create"})");
  EXPECT_EQ(input->closes, 1);
  EXPECT_EQ(xai.output->count("close"), 1);
  EXPECT_TRUE(logged(capture, "Conversation ended successfully."));
  // The fake may notice the close slightly after the run returns, so this polls for up to 200 ×
  // 0.01 = 2 seconds and stops as soon as a close is counted.
  for (int i = 0; i < 200 && *client_closes == 0; ++i) zc::syncify(zc::sleep(0.01));
  EXPECT_EQ(*client_closes, 1);
}

TEST(XAIRealtimeSession, OutsideEndTable) {
  for (const auto& c : outside_end_cases()) {
    SCOPED_TRACE(c.name);
    // The server never ends this conversation, so the outcome must come from the timeout, the
    // termination event or the cancellation under test.
    fake::Conversation never_ends{.end = fake::End::stay_open};
    const auto client_closes = never_ends.client_closes;
    FakeXai xai({never_ends});
    auto options = session_options();
    if (c.how == OutsideEnd::timeout) options.retry_config = zintra_core::RetryConfig{.timeout = 0.3};
    XAIRealtimeSession session(std::move(options));
    std::vector<RealtimeEvent> events;
    if (c.how == OutsideEnd::termination) events.push_back(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    // For a termination the event is queued after 0.05 seconds. In the other cases the list is
    // empty and the streamer just waits, so it can't end the conversation itself.
    auto input = std::make_shared<ScriptedInputStreamer>(events, 0.05);
    zintra_core::logging::LogCapture capture;
    std::exception_ptr error;
    if (c.how == OutsideEnd::cancel) {
      // Cancelling waits until the fake has received a message, so it hits an open conversation
      // and not the handshake.
      error = cancel_when_ready(session.start(inputs_of(input), outputs_of(xai.output)),
                                [&xai] { return !xai.server.websocket_messages().empty(); }, 0.05);
    } else {
      error = xai.run(session, inputs_of(input));
    }
    EXPECT_EQ(outcome_of(error), c.outcome);
    // An equality, so it checks both ways: the success line must appear after a termination and
    // must be absent after a timeout or a cancellation.
    EXPECT_EQ(logged(capture, "Conversation ended successfully."), c.how == OutsideEnd::termination);
    EXPECT_EQ(input->closes, 1);
    EXPECT_EQ(xai.output->count("close"), 1);
    // The socket is closed however the conversation ended.
    for (int i = 0; i < 200 && *client_closes == 0; ++i) zc::syncify(zc::sleep(0.01));
    EXPECT_EQ(*client_closes, 1);
  }
}

TEST(XAIRealtimeSession, AbnormalCloseEndsWithTheErrorGroup) {
  FakeXai xai({{.events = {fake::text_delta("partial")}, .end = fake::End::reset}});
  XAIRealtimeSession session(session_options());
  zintra_core::logging::LogCapture capture;
  // With no events and no end condition this streamer never finishes by itself, leaving the reset
  // as what ends the run.
  auto input = std::make_shared<ScriptedInputStreamer>(std::vector<RealtimeEvent>{});
  const auto error = xai.run(session, inputs_of(input));
  // Unlike a normal close by the server, which counts as success, a reset must surface as a group
  // holding exactly this one error.
  ASSERT_EQ(group_error_classes(error), std::vector<std::string>{"ConnectionClosedError"});
  EXPECT_FALSE(logged(capture, "Conversation ended successfully."));
  EXPECT_EQ(input->closes, 1);
  EXPECT_EQ(xai.output->count("close"), 1);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::xai_test

namespace zintra_ridizirad::realtime_session::xai_test {
namespace {

// Audio deltas sent faster than a stalled speaker plays them wait in the output buffer up to the
// session's bound; past it the conversation ends with the overflow error, streamers and socket
// closed.
TEST(XAIRealtimeSession, AnAudioFloodBehindAStalledSpeakerEndsAtTheOutputBound) {
  const std::string chunk(960, '\x07');  // 20 ms of 24 kHz PCM
  fake::Conversation flood{.end = fake::End::stay_open};
  flood.events.push_back(fake::response_created());
  // 400 chunks of 960 bytes make 384,000 bytes of audio, nearly six times the bound of 65,536 set
  // below, so the flood is sure to pass it.
  for (int i = 0; i < 400; ++i) flood.events.push_back(fake::audio_delta(chunk));
  const auto client_closes = flood.client_closes;
  FakeXai xai({flood});
  // The hour-long delay keeps the first chunk in the speaker for the whole test, so later ones
  // pile up. It must be swapped in before the run, which hands the streamer to the session.
  xai.output = std::make_shared<RecordingOutputStreamer>(StreamerScript{.handle_delay = 3600});
  XAIRealtimeSession session(session_options());
  constexpr std::size_t kBound = 64 * 1024;
  session.max_output_buffer_bytes = kBound;
  zintra_core::logging::LogCapture capture;
  auto input = std::make_shared<ScriptedInputStreamer>(std::vector<RealtimeEvent>{});
  const auto error = xai.run(session, inputs_of(input));
  ASSERT_TRUE(ended_at_output_bound(error, kBound));
  // All chunks are identical, so a second one reaching the speaker would raise this count. One
  // means the rest were still waiting or dropped when the conversation ended.
  EXPECT_EQ(xai.output->count("handle:" + chunk), 1);
  EXPECT_FALSE(logged(capture, "Conversation ended successfully."));
  EXPECT_EQ(input->closes, 1);
  EXPECT_EQ(xai.output->count("close"), 1);
  for (int i = 0; i < 200 && *client_closes == 0; ++i) zc::syncify(zc::sleep(0.01));
  EXPECT_EQ(*client_closes, 1);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::xai_test
