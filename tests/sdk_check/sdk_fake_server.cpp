// The loopback fake server, dressed as OpenAI, Anthropic and Google Gen AI, for the providers' own
// SDKs to talk to (tests/sdk_check/check.mjs, run by scripts/sdk-check.sh). If their parsers accept
// what FakeServer writes, provider tests that script FakeServer the same way test against the
// real wire formats.
//
//   sdk_fake_server CA_PEM_FILE
//   sdk_fake_server --xai-client HOST:PORT
//
// Starts three servers on 127.0.0.1 (plain HTTP, TLS, and TLS with a certificate for the wrong
// host), writes the test CA to CA_PEM_FILE, prints {"http":P,"https":P,"https_wrong_host":P} on
// one line (with "xai": P, the xAI gRPC fake, support/xai_client_calls.hpp, when built with the
// xAI layer), and serves until standard input closes or SIGTERM/SIGINT arrives. Each request is
// logged to standard error as "METHOD target".
//
// Requests pick their reply by what they ask for: "stream": true gets an event stream, the model
// "rate-limited" (OpenAI, Google) or "overloaded" (Anthropic) gets the provider's error reply; the
// routes are each provider's support/<provider>_fake.hpp (and support/sheets_fake.hpp for Google
// Sheets).
//
// With --xai-client it is our xAI client instead: it makes the wire check's calls
// (support/xai_client_calls.hpp) against a plain gRPC server at HOST:PORT and exits 0 when each
// succeeded.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/anthropic_fake.hpp"
#include "support/bedrock_fake.hpp"
#include "support/cohere_fake.hpp"
#include "support/datasaur_fake.hpp"
#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/google_live_fake.hpp"
#include "support/jina_fake.hpp"
#include "support/huggingface_fake.hpp"
#include "support/openai_fake.hpp"
#include "support/openai_realtime_fake.hpp"
#include "support/portkey_fake.hpp"
#include "support/sheets_fake.hpp"
#include "support/twelvelabs_fake.hpp"
#include "support/vllm_fake.hpp"
#include "support/systemone_fake.hpp"
#include "support/voyage_fake.hpp"
#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI
#include "support/xai_client_calls.hpp"
#include "support/xai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#endif

namespace {

using zintra_test_support::FakeServer;
using zintra_test_support::FakeServerOptions;
using zintra_test_support::Handler;
using zintra_test_support::Json;
using zintra_test_support::RecordedRequest;

Handler logged(Handler inner) {
  return [inner = std::move(inner)](const RecordedRequest& req) {
    std::cerr << req.method << ' ' << req.target << std::endl;
    return inner(req);
  };
}

void register_routes(FakeServer& server) {
  // Anthropic's first: its routes pass on what is not an Anthropic request (both have /v1/files).
  zintra_test_support::anthropic_fake::add_routes(server, logged);
  zintra_test_support::openai_fake::add_routes(server, "/v1", logged);
  // The Realtime API's websocket, checked with the openai SDK's OpenAIRealtimeWS.
  zintra_test_support::openai_realtime_fake::add_routes(server, "/v1");
  zintra_test_support::google_fake::add_routes(server, logged);
  zintra_test_support::google_live_fake::add_routes(server);
  // A Datasaur deployment (chat completions with "contexts"), checked with the openai SDK.
  zintra_test_support::datasaur_fake::add_routes(server);
  // The Portkey gateway's universal API, checked with the portkey-ai SDK.
  zintra_test_support::portkey_fake::add_routes(server, "/portkey/v1", logged);
  // Cohere's v2 embed, checked with the cohere-ai SDK.
  zintra_test_support::cohere_fake::add_routes(server, "/cohere");
  // The System One decision call at OpenRouter's "/api" root, checked with @openrouter/sdk.
  zintra_test_support::systemone_fake::add_routes(server, "/api");
  // Voyage AI's three embedding endpoints, checked with the voyageai SDK.
  zintra_test_support::voyage_fake::add_routes(server, "/voyage/v1");
  // TwelveLabs' embed and multi-input endpoints, checked with the twelvelabs-js SDK.
  zintra_test_support::twelvelabs_fake::add_routes(server, "/twelvelabs/v1.3");
  // No official SDK exists for Jina's endpoint: served for hand checks, parsed by no SDK here.
  zintra_test_support::jina_fake::add_routes(server, "/jina/v1");
  // Nor for vLLM's chat-form embeddings request.
  zintra_test_support::vllm_fake::add_routes(server, "/vllm/v1");
  // HuggingFace feature extraction, as a deployment reached through its URL.
  zintra_test_support::huggingface_fake::add_routes(server);
  // Amazon Bedrock: every request's SigV4 signature is recomputed with the example secret.
  zintra_test_support::bedrock_fake::add_routes(server, zintra_test_support::bedrock_fake::kSecret, logged);
  // The catalogs' sheet loader: Sheets API v4 (its token route is Google's, registered above).
  zintra_test_support::sheets_fake::add_routes(
      server, "sheet-1",
      {{.gid = 0, .title = "Main", .values = Json::array({Json::array({"name", "value"}), Json::array({"a", "1"})})},
       {.gid = 42, .title = "Bob's list 1", .values = Json::array({Json::array({"name"}), Json::array({"n"})})}});
}

}  // namespace

#if ZINTRA_HAVE_XAI
int run_xai_client(const std::string& target) {
  namespace calls = zintra_test_support::xai_client_calls;
  zintra_clients::xai::ClientOptions options;
  options.api_key = zintra_core::SecretStr(calls::kApiKey);
  options.api_host = target;
  options.use_insecure_channel = true;
  options.timeout = 10;
  zintra_clients::xai::AsyncClient client(options);
  for (const auto& [label, call] : calls::calls()) {
    try {
      zintra_core::concurrency::syncify(call(client));
    } catch (const std::exception& e) {
      std::cerr << label << ": " << e.what() << std::endl;
      return 1;
    }
  }
  return 0;
}
#endif

int main(int argc, char** argv) {
#if ZINTRA_HAVE_XAI
  if (argc == 3 && std::string_view(argv[1]) == "--xai-client") return run_xai_client(argv[2]);
#endif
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
  Json ports{{"http", plain.port()}, {"https", tls.port()}, {"https_wrong_host", wrong_host.port()}};
#if ZINTRA_HAVE_XAI
  zintra_test_support::XaiFake xai;
  zintra_test_support::xai_client_calls::script_sdk_routes(xai);
  ports["xai"] = xai.port();
#endif
  std::cout << ports.dump() << std::endl;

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
