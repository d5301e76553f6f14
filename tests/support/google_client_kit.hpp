#pragma once
// What the tests of the Google layer and of its users share: a service-account signer with a
// fixed assertion, and the client options of each API form aimed at a loopback fake (a 10 s
// timeout, no proxy from the environment; Vertex AI with the fake's project, location and token
// route).
//
//   namespace test_kit = zintra_test_support::google_client_kit;
//   Client google(test_kit::gemini_options(server));
//   Client vertex(test_kit::vertex_options(server));
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "zintra_clients/google/client.hpp"

namespace zintra_test_support::google_client_kit {

using zintra_clients::google::ClientOptions;
using zintra_clients::google::ServiceAccountSigner;
using zintra_core::SecretStr;

class FixedSigner : public ServiceAccountSigner {
 public:
  FixedSigner(std::string token_uri, std::string assertion)
      : token_uri_(std::move(token_uri)), assertion_(std::move(assertion)) {}
  const std::string& token_uri() const override { return token_uri_; }
  std::string make_assertion(std::int64_t) const override { return assertion_; }

 private:
  std::string token_uri_;
  std::string assertion_;
};

// The Gemini API on `server`: `o` with `key` unless it has its own, and the timeout unless set.
inline ClientOptions gemini_options(const FakeServer& server, ClientOptions o = {},
                                    const char* key = "fake-google-key") {
  if (!o.api_key) o.api_key = SecretStr(key);
  o.vertexai = false;
  o.http_options.base_url = server.base_url();
  if (!o.http_options.timeout) o.http_options.timeout = 10000;
  o.transport.proxy.from_environment = false;
  return o;
}

// Vertex AI on `server`: `o` with a signer of `assertion` for the fake's token route unless it has
// credentials of its own.
inline ClientOptions vertex_options(const FakeServer& server, ClientOptions o = {},
                                    const std::string& assertion = "header.claims.signature") {
  o.vertexai = true;
  o.project = google_fake::kProject;
  o.location = google_fake::kLocation;
  if (!o.credentials) o.credentials = std::make_shared<FixedSigner>(server.url("/token"), assertion);
  o.http_options.base_url = server.base_url();
  o.http_options.timeout = 10000;
  o.transport.proxy.from_environment = false;
  return o;
}

}  // namespace zintra_test_support::google_client_kit
