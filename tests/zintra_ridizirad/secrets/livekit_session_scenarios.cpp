// Canary scenarios of the LiveKit realtime session: the API secret (the missing-key error with the
// secret given, a refused and a finished conversation), and the access token, which a careless
// media stack repeats in the text and attributes of its refusal. The token is made from the
// session's settings, so it cannot hold the canary itself: every text of the token scenario is
// read with the token replaced by the canary. A server URL with user information, which the media
// stack repeats in its errors, shows none of it.
#include <memory>
#include <string>

#include "canary.hpp"
#include "support/fake_rtc_backend.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeRtcBackend;
using zintra_test_support::RtcBackendForTests;
namespace rs = zintra_ridizirad::realtime_session;

// Waits until the conversation's end is asked for by TERMINATION.
class LiveKitTerminatingInput : public rs::BaseInputStreamer {
 public:
  // The termination is queued before the coroutine returns, so the conversation has its end
  // waiting from the start. The queue has to be in place before this runs, since it is used at
  // once.
  zintra_core::Task<void> stream_input() override {
    auto queue = input_queue();
    queue->put_nowait(rs::RealtimeEvent::activity(rs::RealtimeActivityType::TERMINATION));
    co_return;
  }
};

class LiveKitSilentOutput : public rs::BaseOutputStreamer {
 public:
  // Nothing is kept of the events; the scenarios read errors and log records instead.
  zintra_core::Task<void> handle(rs::RealtimeEvent) override { co_return; }
};

// The caller picks the secret: the first scenario passes the canary, the others a plain text,
// because there it is the token or the URL that is being followed.
rs::LiveKitRealtimeSession::Options livekit_canary_options(std::string secret) {
  rs::LiveKitRealtimeSession::Options options;
  options.url = "ws://127.0.0.1:7880";
  options.api_key = "APIcanarykey";
  options.api_secret = std::move(secret);
  options.room_name = "room";
  options.identity = "user";
  return options;
}

// Runs one conversation to its end and lets the error of a failed one through to the caller. The
// streamers are new on every call, so the same session can be started again, as the first scenario
// does.
void livekit_conversation(rs::LiveKitRealtimeSession& session) {
  rs::InputStreamers inputs;
  inputs.push_back(std::make_shared<LiveKitTerminatingInput>());
  rs::OutputStreamers outputs;
  outputs.push_back(std::make_shared<LiveKitSilentOutput>());
  syncify(session.start(inputs, outputs));
}

void replace_all(std::string& text, const std::string& from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop for ever. With "T" replaced by "XY" in "a-T-T", the first hit at 2 gives "a-XY-T",
  // and the search from 4 finds the next at 5. An empty search text would match everywhere, so it
  // changes nothing.
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

const RegisterCanaryScenarios kLiveKitSession({
    {"livekit session: the API secret in a missing-key error, a refused and a finished conversation",
     [](TextCollector& out) {
       // Both variables are overridden with null, so that a key in the environment of the machine
       // cannot fill in for the one removed below.
       zintra_test_support::ScopedEnv key("LIVEKIT_API_KEY", nullptr);
       zintra_test_support::ScopedEnv secret("LIVEKIT_API_SECRET", nullptr);
       auto backend = std::make_shared<FakeRtcBackend>();
       // The fake backend is registered before any session is made and stays so until the scenario
       // ends. The shared pointer is kept as well, because the failures are set through it.
       RtcBackendForTests registered(backend);
       out.expect_error("missing key", [] {
         // The secret is given and only the key is taken away, so the error about the missing key
         // is raised while the secret is at hand.
         auto options = livekit_canary_options(canary("lk-secret-"));
         options.api_key.reset();
         rs::LiveKitRealtimeSession session(options);
       });
       rs::LiveKitRealtimeSession session(livekit_canary_options(canary("lk-secret-")));
       // Both printed forms of the secret are collected, since a text or a log record may use
       // either.
       out.text("api_secret str", session.api_secret().str());
       out.text("api_secret repr", session.api_secret().repr());
       livekit_conversation(session);
       // The failure is set only now, so the conversation above finishes and the second one on the
       // same session is refused.
       backend->connect_error = std::make_exception_ptr(zintra_core::ConnectionError("refused"));
       out.expect_error("refused", [&] { livekit_conversation(session); });
     }},
    {"livekit session: a refusal that repeats the access token",
     [](TextCollector& out) {
       auto backend = std::make_shared<FakeRtcBackend>();
       RtcBackendForTests registered(backend);
       backend->echo_token_in_refusal = true;
       // The texts go into a collector of their own first, because the token in them is not yet
       // recognisable as a secret. They reach the scenario's collector only after the replacement
       // below.
       TextCollector seen;
       {
         // The capture is opened before the session is made, so it also sees what the construction
         // logs. Its records are copied into the collector before the block closes it.
         zintra_core::logging::LogCapture logs;
         rs::LiveKitRealtimeSession session(livekit_canary_options("a-secret-of-this-server"));
         seen.expect_error("refused connect", [&] { livekit_conversation(session); });
         for (const auto& record : logs.records()) seen.text("log " + record.logger, record.text);
       }
       // The replacement below knows only the first token. With none there would be nothing to
       // look for, and a second one would pass unnoticed.
       if (backend->tokens.size() != 1) throw std::runtime_error("the fake saw no token");
       // Each pair is taken by value, so the text can be changed without touching the collector. A
       // token that got into a text now reads as the canary, which the collector's check looks
       // for.
       for (auto [where, text] : seen.texts()) {
         replace_all(text, backend->tokens[0], CANARY);
         out.text(where, text);
       }
     }},
    {"livekit session: a failed disconnection that repeats the access token",
     [](TextCollector& out) {
       struct Row {
         std::string name;
         // The error is built by a function, because the token it has to repeat does not exist
         // until the session has connected.
         std::function<std::exception_ptr(const std::string& token)> error;
         bool conversation_fails;  // the failed disconnection is then logged beside the conversation's error
       };
       const std::vector<Row> rows = {
           {"library error after a finished conversation", [](const std::string& token) {
              // The token stands both in the message and in the error's attributes, so blanking
              // out only one of them is not enough.
              return std::make_exception_ptr(zintra_core::ExternalError(
                  "livekit.rtc.DisconnectError", "cannot leave with " + token, zintra_core::Json{{"token", token}}, {"Exception"}));
            }, false},
           {"foreign error after a finished conversation", [](const std::string& token) {
              return std::make_exception_ptr(std::runtime_error("cannot leave with " + token));
            }, false},
           {"library error beside a failed conversation", [](const std::string& token) {
              return std::make_exception_ptr(zintra_core::ConnectionError("cannot leave with " + token));
            }},
       };
       for (const auto& row : rows) {
         auto backend = std::make_shared<FakeRtcBackend>();
         RtcBackendForTests registered(backend);
         // The hook builds the error at the moment of the disconnection, when the token is known.
         // It captures the backend by reference; a copy of the shared pointer, stored in the
         // backend itself, would keep the backend alive for ever.
         backend->on_disconnect = [&] { backend->disconnect_error = row.error(backend->tokens.back()); };
         if (row.conversation_fails) backend->publish_error = std::make_exception_ptr(zintra_core::RuntimeError("no track"));
         TextCollector seen;
         {
           zintra_core::logging::LogCapture logs;
           rs::LiveKitRealtimeSession session(livekit_canary_options("a-secret-of-this-server"));
           seen.call(row.name, [&] { livekit_conversation(session); });
           for (const auto& record : logs.records()) seen.text("log " + record.logger, record.text);
         }
         if (backend->tokens.size() != 1) throw std::runtime_error("the fake saw no token");
         for (auto [where, text] : seen.texts()) {
           replace_all(text, backend->tokens[0], CANARY);
           out.text(where, text);
         }
       }
     }},
    {"livekit session: a server URL with user information repeated by the media stack's errors",
     [](TextCollector& out) {
       // User name and password hold the canary separately, so a text that shows either half is
       // found.
       const std::string url = "ws://" + canary("lk-user-") + ":" + canary("lk-password-") + "@127.0.0.1:7880/rtc";
       struct Row {
         std::string name;
         // Sets the backend's failures; the URL is the one the session was given.
         std::function<void(FakeRtcBackend&)> script;
       };
       // The functions refer to the URL declared above, which outlives them. Between them the rows
       // cover the connection, the conversation and the disconnection, with errors of the
       // library's own types and foreign ones.
       const std::vector<Row> rows = {
           {"a library error refusing the connection", [&](FakeRtcBackend& backend) {
              backend.connect_error = std::make_exception_ptr(zintra_core::ExternalError(
                  "livekit.rtc.ConnectError", "cannot connect to " + url, zintra_core::Json{{"url", url}}, {"Exception"}));
            }},
           {"a foreign error refusing the connection", [&](FakeRtcBackend& backend) {
              backend.connect_error = std::make_exception_ptr(std::runtime_error("cannot connect to " + url));
            }},
           {"a library error failing the conversation", [&](FakeRtcBackend& backend) {
              backend.publish_error = std::make_exception_ptr(zintra_core::ConnectionError("lost " + url));
            }},
           {"a foreign error failing the conversation", [&](FakeRtcBackend& backend) {
              backend.publish_error = std::make_exception_ptr(std::runtime_error("lost " + url));
            }},
           {"a failed disconnection after a finished conversation", [&](FakeRtcBackend& backend) {
              // Only the disconnection fails here, and the row is still expected to raise an
              // error, like the others.
              backend.disconnect_error = std::make_exception_ptr(std::runtime_error("cannot leave " + url));
            }},
           {"a failed disconnection beside a failed conversation", [&](FakeRtcBackend& backend) {
              // Both errors repeat the URL, so it does not matter which of them is raised and
              // which is only recorded.
              backend.publish_error = std::make_exception_ptr(zintra_core::RuntimeError("no track at " + url));
              backend.disconnect_error = std::make_exception_ptr(zintra_core::ExternalError(
                  "livekit.rtc.DisconnectError", "cannot leave " + url, zintra_core::Json{{"url", url}}, {"Exception"}));
            }},
       };
       for (const auto& row : rows) {
         auto backend = std::make_shared<FakeRtcBackend>();
         RtcBackendForTests registered(backend);
         // The failures have to be in place before the conversation starts, since connecting is
         // its first step.
         row.script(*backend);
         auto options = livekit_canary_options("a-secret-of-this-server");
         options.url = url;
         rs::LiveKitRealtimeSession session(options);
         out.expect_error(row.name, [&] { livekit_conversation(session); });
         // The URL may be hidden in texts but not in the connection itself: the backend must have
         // been given it once, unchanged and with its user information.
         if (backend->count("connect " + url) != 1) throw std::runtime_error("the backend was not given the URL");
       }
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
