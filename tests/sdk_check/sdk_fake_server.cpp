// The loopback fake server, dressed as OpenAI, Anthropic and Google Gen AI, for the providers' own
// SDKs to talk to (tests/sdk_check/check.mjs, run by scripts/sdk-check.sh). If their parsers accept
// what FakeServer writes, provider tests that script FakeServer the same way test against the
// real wire formats.
//
//   sdk_fake_server CA_PEM_FILE
//
// Starts three servers on 127.0.0.1 (plain HTTP, TLS, and TLS with a certificate for the wrong
// host), writes the test CA to CA_PEM_FILE, prints {"http":P,"https":P,"https_wrong_host":P} on
// one line, and serves until standard input closes or SIGTERM/SIGINT arrives. Each request is
// logged to standard error as "METHOD target".
//
// Requests pick their reply by what they ask for: "stream": true gets an event stream, the model
// "rate-limited" (OpenAI, Google) or "overloaded" (Anthropic) gets the provider's error reply.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/openai_fake.hpp"

namespace {

using zintra_test_support::FakeServer;
using zintra_test_support::FakeServerOptions;
using zintra_test_support::Handler;
using zintra_test_support::Json;
using zintra_test_support::Ms;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;

constexpr Ms kEventGap{15};

bool wants_stream(const RecordedRequest& req) { return req.json && req.json->value("stream", false); }

std::string model_of(const RecordedRequest& req, const char* fallback) {
  if (req.json && req.json->contains("model") && (*req.json)["model"].is_string())
    return (*req.json)["model"].get<std::string>();
  return fallback;
}

SseScriptEvent named(std::string event, const Json& data, Ms delay = kEventGap) {
  return {.data = data.dump(), .event = std::move(event), .delay = delay};
}

// ---------------------------------------------------------------------------------------------
// Anthropic

constexpr const char* kMessageId = "msg_fake_0001";

Json anthropic_message(const std::string& model, Json content, Json stop_reason, Json usage) {
  return {{"id", kMessageId},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", std::move(content)},
          {"stop_reason", std::move(stop_reason)},
          {"stop_sequence", nullptr},
          {"usage", std::move(usage)}};
}

Json anthropic_usage(int output_tokens) {
  return {{"input_tokens", 14},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"output_tokens", output_tokens},
          {"service_tier", "standard"}};
}

Reply anthropic_messages(const RecordedRequest& req) {
  std::string model = model_of(req, "claude-sonnet-4-5");
  if (model == "overloaded")
    return Reply::json({{"type", "error"},
                        {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}},
                        {"request_id", "req_fake_529"}},
                       529)
        .with_header("request-id", "req_fake_529");
  const std::string text = "Grüße aus dem Testnetz.";
  if (!wants_stream(req)) {
    // Chunked JSON, cut in two pieces that arrive apart.
    std::string body = anthropic_message(model, Json::array({{{"type", "text"}, {"text", text}}}), "end_turn",
                                         anthropic_usage(9))
                           .dump();
    std::size_t half = body.size() / 2;
    Reply reply = Reply::chunks({body.substr(0, half), body.substr(half)}, "application/json");
    reply.pieces[1].delay = kEventGap;
    return reply.with_header("request-id", "req_fake_messages");
  }
  auto delta = [](const std::string& piece) {
    return Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}};
  };
  std::vector<SseScriptEvent> events;
  events.push_back(named("message_start", {{"type", "message_start"},
                                           {"message", anthropic_message(model, Json::array(), nullptr, anthropic_usage(1))}}));
  events.push_back(named("content_block_start", {{"type", "content_block_start"},
                                                 {"index", 0},
                                                 {"content_block", {{"type", "text"}, {"text", ""}}}}));
  events.push_back(named("ping", {{"type", "ping"}}));
  // The first delta arrives in two pieces, cut inside the two bytes of "ü": the SDK has to join
  // both the event and the character.
  std::string first = "event: content_block_delta\ndata: " + delta("Grüße ").dump() + "\n\n";
  std::size_t cut = first.find("\xc3\xbc") + 1;
  events.push_back({.delay = kEventGap, .raw = first.substr(0, cut)});
  events.push_back({.delay = kEventGap, .raw = first.substr(cut)});
  events.push_back(named("content_block_delta", delta("aus dem ")));
  events.push_back(named("content_block_delta", delta("Testnetz.")));
  events.push_back(named("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(named("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 9}}}}));
  events.push_back(named("message_stop", {{"type", "message_stop"}}));
  return Reply::sse(std::move(events)).with_header("request-id", "req_fake_messages_stream");
}

// ---------------------------------------------------------------------------------------------

Handler logged(Handler inner) {
  return [inner = std::move(inner)](const RecordedRequest& req) {
    std::cerr << req.method << ' ' << req.target << std::endl;
    return inner(req);
  };
}

void register_routes(FakeServer& server) {
  zintra_test_support::openai_fake::add_routes(server, "/v1", logged);
  server.on("POST", "/v1/messages", logged(anthropic_messages));
  zintra_test_support::google_fake::add_routes(server, logged);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sdk_fake_server CA_PEM_FILE\n";
    return 2;
  }
  // Blocked here, before the server threads start, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeServer plain;
  FakeServer tls({.tls = true});
  FakeServer wrong_host({.tls = true, .wrong_host = true});
  for (FakeServer* s : {&plain, &tls, &wrong_host}) register_routes(*s);
  {
    std::ofstream ca(argv[1], std::ios::binary | std::ios::trunc);
    ca << FakeServer::ca_pem();
    if (!ca.flush()) {
      std::cerr << "sdk_fake_server: cannot write " << argv[1] << "\n";
      return 1;
    }
  }
  std::cout << Json{{"http", plain.port()}, {"https", tls.port()}, {"https_wrong_host", wrong_host.port()}}.dump()
            << std::endl;

  // The parent holds our standard input: when it goes away, so do we.
  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
