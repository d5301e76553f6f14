// The Pipecat session: construction, and whole conversations against a loopback fake agent that
// speaks the agent's websocket (one serialised Frame per binary message).
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "pipecat_realtime_test_util.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"

namespace zintra_ridizirad::realtime_session::pipecat_test {
namespace {

using zintra_core::logging::Level;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ServerSocket;
using zintra_test_support::WebSocketFrame;

// Runs whole sessions against a websocket server on the loopback interface, whose handler plays
// the agent for each connection. Input streamers feed the session events, a recording output
// streamer notes what reaches it, and the server logs what the client sent. The tests then compare
// these records with the session's own info lines and with the error, if there is one, that the
// run returns. They differ mainly in what ends the conversation: a TERMINATION, the agent's close,
// a failure, a timeout or a cancellation. Closing order is read from one call counter that the
// streamers share.
constexpr const char* kSessionLogger = "zintra_ridizirad.realtime_session.realtime_session";
constexpr const char* kPath = "/ws";

// Keeps only the session's own logger, so info lines from other loggers cannot upset the tests
// that compare the whole list.
std::vector<std::string> session_infos(const zintra_core::logging::LogCapture& capture) {
  return lines_of(capture, Level::info, kSessionLogger);
}

// Matches a complete line at any position, for tests that care about one message and not about the
// rest.
bool logged(const zintra_core::logging::LogCapture& capture, const std::string& line) {
  const auto lines = session_infos(capture);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// An input streamer that puts its events on the input queue, then, once `end_when` answers true
// (checked every few milliseconds), a TERMINATION; without it, it waits until it is stopped.
class ScriptedInputStreamer : public BaseInputStreamer {
 public:
  explicit ScriptedInputStreamer(std::vector<RealtimeEvent> events, std::function<bool()> end_when = nullptr)
      : events_(std::move(events)), end_when_(std::move(end_when)) {}
  Task<void> stream_input() override {
    // Comes before the queue is touched, since the streamer has one only after it was initialised.
    validate_initialization();
    auto queue = input_queue();
    // Iterates by value and moves the copy, so the script itself stays intact.
    for (auto event : events_) queue->put_nowait(std::move(event));
    if (end_when_) {
      while (!end_when_()) co_await zc::sleep(0.005);
      queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    }
    // Stays suspended after the script, also behind a TERMINATION, so this streamer ends only when
    // it is cancelled. A test can therefore tell that the end came from elsewhere.
    for (;;) co_await zc::sleep(3600.0);
  }
  Task<void> close() override {
    // Takes its number before the base class closes, so it marks the start of the close. The
    // counter also numbers the recorded output calls, which makes the two comparable.
    closed_at = ++call_sequence();
    co_await BaseInputStreamer::close();
  }
  // 0 means not closed yet, as the counter is incremented before it is read.
  int closed_at = 0;

 private:
  std::vector<RealtimeEvent> events_;
  std::function<bool()> end_when_;
};

// The fake agent: each connection runs `handler`.
struct FakeAgent {
  FakeServer server;
  // Read when run() is called, so a test may put in another streamer up to then.
  std::shared_ptr<RecordingOutputStreamer> output = std::make_shared<RecordingOutputStreamer>();

  explicit FakeAgent(zintra_test_support::WebSocketHandler handler) {
    // A websocket connection opens with an HTTP GET, so the handler is registered as a route for
    // that method.
    server.on("GET", kPath, {Reply::websocket_handler(std::move(handler))});
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + kPath; }

  // Returns what the session raised, or null when the conversation ended normally.
  std::exception_ptr run(PipecatRealtimeSession& session, InputStreamers inputs) {
    return run_to_end(session.start(std::move(inputs), outputs_of(output)));
  }

  // The log covers both directions, so the agent's own messages are filtered out, as are the
  // client's messages that are not binary.
  std::vector<std::string> binary_from_client() const {
    std::vector<std::string> out;
    for (const auto& e : server.websocket_log())
      if (e.from_client && e.binary) out.push_back(e.data);
    return out;
  }
  // Strips the 7 characters of "handle:" and skips other recorded calls such as "close", leaving
  // the payloads in the order they were handled.
  std::vector<std::string> handled() const {
    std::vector<std::string> out;
    for (const auto& call : output->calls())
      if (call.what.starts_with("handle:")) out.push_back(call.what.substr(7));
    return out;
  }
};

// Waits for the client's messages until it closes.
boost::asio::awaitable<void> drain_client(ServerSocket& ws) {
  while (auto message = co_await ws.next()) {
  }
}

TEST(PipecatRealtimeSession, Construction) {
  // Starts before the first session is built, because the beta notice is logged by the
  // constructor.
  zintra_core::logging::LogCapture capture;
  PipecatRealtimeSession session("");  // not examined here: an empty URL fails at connect
  EXPECT_EQ(session.websocket_url(), "");
  // Compares the whole list, so it has to stand before the second session is built. The notice is
  // a single record with line breaks inside.
  EXPECT_EQ(session_infos(capture),
            std::vector<std::string>{
                "The 'PipecatRealtimeSession' class is currently in beta and may be subject to changes in the "
                "future.\nIt is intended only for quick prototyping in local environments.\nPlease avoid using it "
                "in production environments."});
  PipecatRealtimeSession with_retry("ws://agent.local/ws", zintra_core::RetryConfig{.max_retries = 2});
  EXPECT_EQ(with_retry.websocket_url(), "ws://agent.local/ws");
  EXPECT_EQ(with_retry.retry_config.max_retries, 2);
  EXPECT_EQ(session.retry_config.max_retries, 0);

  // Both packages are checked: without the audio part the session cannot be built.
  for (const char* package : {"pydub", "websockets"}) {
    SCOPED_TRACE(package);
    // Lives for one pass of the loop, so each package is missing on its own and neither check can
    // hide behind the other.
    zintra_core::utils::OptionalPackageOverride missing(package, false);
    EXPECT_THROW(PipecatRealtimeSession("ws://agent.local/ws"), zintra_core::ImportError);
  }

  // The empty URL fails when the session connects, before any streamer is touched.
  auto input = std::make_shared<RecordingInputStreamer>();
  std::exception_ptr error;
  // Receives everything as parameters, which are kept in the coroutine's frame, and not as
  // captures, which would live in the temporary lambda. The error is caught inside and handed out
  // for the checks below.
  zc::syncify([](PipecatRealtimeSession& s, InputStreamers inputs, std::exception_ptr& out) -> Task<void> {
    try {
      auto starting = s.start(std::move(inputs), outputs_of(std::make_shared<RecordingOutputStreamer>()));
      co_await std::move(starting);
    } catch (...) {
      out = std::current_exception();
    }
  }(session, inputs_of(input), error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(zintra_core::exceptions::is_cancellation(error));
  // Shows the order inside start(): connecting comes first, so a failed connection leaves the
  // streamers uninitialised.
  EXPECT_EQ(input->count("initialize"), 0);
  EXPECT_FALSE(logged(capture, "Conversation ended successfully."));
}

TEST(PipecatRealtimeSession, ConversationOverTheFakeAgent) {
  const std::string pcm = pcm_ramp(1600);
  FakeAgent agent([](ServerSocket& ws) -> boost::asio::awaitable<void> {
    // Holds the agent's replies back until the user's audio has arrived, which proves the sending
    // direction before the receiving one is used.
    auto first = co_await ws.next();  // the user's audio first
    co_await ws.send_text("hello");   // skipped with a warning
    co_await ws.send_binary(golden("transcription with every field set"));
    co_await ws.send_binary(golden("cut inside a varint"));
    co_await ws.send_binary(golden("text with every field set"));
    co_await ws.send_binary(golden("audio with every field set"));
    co_await ws.send_binary(golden("message with data"));
    // Leaves the closing to the client, so it is the TERMINATION from the input streamer that ends
    // this conversation.
    co_await drain_client(ws);
  });
  PipecatRealtimeSession session(agent.url());
  // Begins after construction, which keeps the beta notice out of the exact comparison of info
  // lines below.
  zintra_core::logging::LogCapture capture;
  auto output = agent.output;
  // Ends on the last frame the agent sends. As output is handled in order, the transcription, text
  // and audio have been handled by then, and the TERMINATION cannot cut them off.
  auto input = std::make_shared<ScriptedInputStreamer>(
      std::vector<RealtimeEvent>{RealtimeEvent::input_audio(Bytes{pcm})},
      [output] { return output->count(R"(handle:{"type": "bot-ready"})") > 0; });
  EXPECT_FALSE(agent.run(session, inputs_of(input)));
  // Four of the six messages show up; the text message and the cut frame are skipped without
  // ending the conversation. The audio has an explicit length because it contains a zero byte.
  EXPECT_EQ(agent.handled(), (std::vector<std::string>{"hello there", "Hallo, Gr\xc3\xbc\xc3\x9f" "e",
                                                       std::string("\x10\x00\xf0\xff", 4), R"({"type": "bot-ready"})"}));
  EXPECT_EQ(agent.binary_from_client(), std::vector<std::string>{encode_audio_frame(pcm, 16000, 1)});
  EXPECT_EQ(session_infos(capture),
            (std::vector<std::string>{"Starting 'PipecatRealtimeSession'.", "Conversation ended successfully."}));
  EXPECT_EQ(input->closed_at > 0, true);
  EXPECT_EQ(agent.output->count("close"), 1);
}

TEST(PipecatRealtimeSession, TheAgentClosingEndsTheConversationInputsClosedFirst) {
  FakeAgent agent([](ServerSocket& ws) -> boost::asio::awaitable<void> { co_await ws.close(); });
  PipecatRealtimeSession session(agent.url());
  zintra_core::logging::LogCapture capture;
  // Neither streamer has events or an end condition, so only the agent's close can end the
  // conversation.
  auto first = std::make_shared<ScriptedInputStreamer>(std::vector<RealtimeEvent>{});
  auto second = std::make_shared<ScriptedInputStreamer>(std::vector<RealtimeEvent>{});
  EXPECT_FALSE(agent.run(session, inputs_of(first, second)));
  // Stops the test if there is no close, since the next line takes the last recorded call and
  // needs the list to be non-empty.
  ASSERT_EQ(agent.output->count("close"), 1);
  const int output_closed_at = agent.output->calls().back().sequence;
  // Inputs close in the order they were given, and the output only after both.
  EXPECT_LT(first->closed_at, second->closed_at);
  EXPECT_LT(second->closed_at, output_closed_at);
  EXPECT_TRUE(logged(capture, "Conversation ended successfully."));
}

TEST(PipecatRealtimeSession, AFailedInitializeStillClosesEveryStreamerOnce) {
  FakeAgent agent([](ServerSocket& ws) -> boost::asio::awaitable<void> { co_await drain_client(ws); });
  PipecatRealtimeSession session(agent.url());
  // The failing streamer stands first in the list, so the one behind it and the output show that
  // closing does not depend on getting through initialisation.
  auto failing = std::make_shared<RecordingInputStreamer>(StreamerScript{.fail_initialize = true});
  auto other = std::make_shared<RecordingInputStreamer>();
  const auto error = agent.run(session, inputs_of(failing, other));
  ASSERT_TRUE(error);
  // The caller gets the failure itself and not the cancellation that an ordinary stop would use.
  EXPECT_FALSE(zintra_core::exceptions::is_cancellation(error));
  EXPECT_EQ(failing->count("close"), 1);
  EXPECT_EQ(other->count("close"), 1);
  EXPECT_EQ(agent.output->count("close"), 1);
}

TEST(PipecatRealtimeSession, AnOversizeMessageEndsWithAnErrorGroup) {
  FakeAgent agent([](ServerSocket& ws) -> boost::asio::awaitable<void> {
    // One byte above the limit is the smallest message that must be refused; its size alone
    // decides.
    co_await ws.send_binary(std::string(PIPECAT_MAX_FRAME_SIZE + 1, '\0'));
    co_await drain_client(ws);
  });
  PipecatRealtimeSession session(agent.url());
  zintra_core::logging::LogCapture capture;
  const auto error = agent.run(session, inputs_of(std::make_shared<RecordingInputStreamer>()));
  // The error arrives wrapped in a group that holds exactly this one, with no second error from
  // the tasks stopped along with it.
  ASSERT_EQ(group_error_classes(error), std::vector<std::string>{"PayloadTooBig"});
  EXPECT_FALSE(logged(capture, "Conversation ended successfully."));
  EXPECT_EQ(agent.output->count("close"), 1);
}

// Audio frames sent faster than a stalled speaker plays them wait in the output buffer up to the
// session's bound; past it the conversation ends with the overflow error, every streamer closed.
TEST(PipecatRealtimeSession, AnAudioFloodBehindAStalledSpeakerEndsAtTheOutputBound) {
  const std::string chunk(960, '\x07');  // 20 ms of 24 kHz PCM
  FakeAgent agent([chunk](ServerSocket& ws) -> boost::asio::awaitable<void> {
    const std::string frame = encode_audio_frame(chunk, 24000, 1);
    // 400 chunks of 960 bytes are 384,000 bytes against a bound of 65,536. Counting the audio
    // alone, 68 waiting chunks still fit (65,280) and the 69th goes over, so the flood is several
    // times larger than needed.
    for (int i = 0; i < 400; ++i) co_await ws.send_binary(frame);
    co_await drain_client(ws);
  });
  // The first chunk keeps the streamer busy far longer than the test runs, so the chunks behind it
  // pile up.
  agent.output = std::make_shared<RecordingOutputStreamer>(StreamerScript{.handle_delay = 3600});
  PipecatRealtimeSession session(agent.url());
  constexpr std::size_t kBound = 64 * 1024;
  // Set before the session starts, and small enough for the flood to reach quickly.
  session.max_output_buffer_bytes = kBound;
  zintra_core::logging::LogCapture capture;
  auto input = std::make_shared<ScriptedInputStreamer>(std::vector<RealtimeEvent>{});
  const auto error = agent.run(session, inputs_of(input));
  ASSERT_TRUE(ended_at_output_bound(error, kBound));
  // Only the first chunk got to the speaker; the others were still waiting when the conversation
  // ended.
  EXPECT_EQ(agent.output->count("handle:" + chunk), 1);
  EXPECT_FALSE(logged(capture, "Conversation ended successfully."));
  EXPECT_GT(input->closed_at, 0);
  EXPECT_EQ(agent.output->count("close"), 1);
}

TEST(PipecatRealtimeSession, TwoStartsUseTwoConnections) {
  FakeAgent agent([](ServerSocket& ws) -> boost::asio::awaitable<void> {
    co_await ws.send_binary(golden("empty text"));
    co_await ws.close();
  });
  PipecatRealtimeSession session(agent.url());
  zintra_core::logging::LogCapture capture;
  EXPECT_FALSE(agent.run(session, inputs_of(std::make_shared<RecordingInputStreamer>())));
  // Starts the same session object again, so nothing from the first conversation may prevent or
  // shorten the second.
  EXPECT_FALSE(agent.run(session, inputs_of(std::make_shared<RecordingInputStreamer>())));
  EXPECT_EQ(agent.server.connections_accepted(), 2);
  const auto infos = session_infos(capture);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Conversation ended successfully."), 2);
}

TEST(PipecatRealtimeSession, OutsideEndTable) {
  for (const auto& c : outside_end_cases()) {
    SCOPED_TRACE(c.name);
    // Shared with the handler, which sets it from the server's side while the test polls it, hence
    // the atomic.
    auto client_closed = std::make_shared<std::atomic<bool>>(false);
    FakeAgent agent([client_closed](ServerSocket& ws) -> boost::asio::awaitable<void> {
      co_await drain_client(ws);
      client_closed->store(true);
    });
    std::optional<zintra_core::RetryConfig> retry;
    if (c.how == OutsideEnd::timeout) retry = zintra_core::RetryConfig{.timeout = 0.3};
    PipecatRealtimeSession session(agent.url(), retry);
    // Gives the agent something to receive; in the cancel case its arrival is the sign that the
    // session is up.
    std::vector<RealtimeEvent> events{RealtimeEvent::input_audio(Bytes{"\x01\x02"})};
    std::function<bool()> end_when;
    // True at the first check, so the TERMINATION is queued directly behind the audio.
    if (c.how == OutsideEnd::termination) end_when = [] { return true; };
    auto input = std::make_shared<ScriptedInputStreamer>(events, end_when);
    zintra_core::logging::LogCapture capture;
    std::exception_ptr error;
    if (c.how == OutsideEnd::cancel) {
      // Cancels only after the audio has reached the agent, so the cancellation hits a connected,
      // running conversation and not its setup.
      error = cancel_when_ready(session.start(inputs_of(input), outputs_of(agent.output)),
                                [&agent] { return !agent.binary_from_client().empty(); });
    } else {
      error = agent.run(session, inputs_of(input));
    }
    EXPECT_EQ(outcome_of(error), c.outcome);
    // Only the TERMINATION counts as a success; the other ways of ending must not log the line.
    EXPECT_EQ(logged(capture, "Conversation ended successfully."), c.how == OutsideEnd::termination);
    EXPECT_GT(input->closed_at, 0);
    EXPECT_EQ(agent.output->count("close"), 1);
    // The socket was closed on the way out.
    for (int i = 0; i < 200 && !client_closed->load(); ++i) zc::syncify(zc::sleep(0.01));
    EXPECT_TRUE(client_closed->load());
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::pipecat_test
