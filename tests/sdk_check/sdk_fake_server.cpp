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
// "rate-limited" (OpenAI, Google) or "overloaded" (Anthropic) gets the provider's error reply
// (the Anthropic routes: support/anthropic_fake.hpp).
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
#include "support/anthropic_fake.hpp"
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

// ---------------------------------------------------------------------------------------------
// Google Gen AI

const std::vector<std::string> kGeminiDeltas = {"Gemini ", "streams ", "with CRLF."};

Json gemini_response(const std::string& model, const std::string& text, bool last, int candidate_tokens) {
  Json candidate = {{"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}}, {"index", 0}};
  if (last) candidate["finishReason"] = "STOP";
  Json usage = {{"promptTokenCount", 8}};
  if (candidate_tokens > 0) usage["candidatesTokenCount"] = candidate_tokens;
  usage["totalTokenCount"] = 8 + candidate_tokens;
  usage["promptTokensDetails"] = Json::array({{{"modality", "TEXT"}, {"tokenCount", 8}}});
  return {{"candidates", Json::array({candidate})},
          {"usageMetadata", usage},
          {"modelVersion", model},
          {"responseId", "fake-gemini-0001"}};
}

Reply gemini_rate_limited() {
  return Reply::json({{"error",
                       {{"code", 429},
                        {"message", "Resource has been exhausted (e.g. check quota)."},
                        {"status", "RESOURCE_EXHAUSTED"}}}},
                     429);
}

Handler gemini_generate(std::string model) {
  return [model](const RecordedRequest&) {
    std::string text;
    for (const auto& d : kGeminiDeltas) text += d;
    return Reply::json(gemini_response(model, text, true, 5));
  };
}

// Google's event stream ends its lines with CRLF.
Handler gemini_stream(std::string model) {
  return [model](const RecordedRequest&) {
    std::vector<SseScriptEvent> events;
    for (std::size_t i = 0; i < kGeminiDeltas.size(); ++i) {
      bool last = i + 1 == kGeminiDeltas.size();
      Json chunk = gemini_response(model, kGeminiDeltas[i], last, last ? 5 : 0);
      events.push_back({.delay = kEventGap, .raw = "data: " + chunk.dump() + "\r\n\r\n"});
    }
    return Reply::sse(std::move(events));
  };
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
  zintra_test_support::anthropic_fake::add_routes(server, logged);
  const std::string gemini = "gemini-2.0-flash";
  server.on("POST", "/v1beta/models/" + gemini + ":generateContent", logged(gemini_generate(gemini)));
  server.on("POST", "/v1beta/models/" + gemini + ":streamGenerateContent", logged(gemini_stream(gemini)));
  server.on("POST", "/v1beta/models/rate-limited:generateContent", logged([](const RecordedRequest&) { return gemini_rate_limited(); }));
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
