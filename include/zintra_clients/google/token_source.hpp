#pragma once
// Access tokens for a Google service account: the signer's JWT assertion exchanged at its token
// endpoint through the JWT bearer grant, kept until kTokenRefreshThreshold seconds before it
// expires and fetched once for concurrent callers. The Vertex AI client and the Sheets loader
// share it.
//
// A refused or unusable answer raises "google.auth.exceptions.RefreshError"; its text and
// attributes never hold the assertion, and an unusable answer's body is not kept (it may hold a
// token under another name).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zintra_clients/google/credentials.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/async.hpp"

namespace zintra_clients::google {

// Seconds before expiry at which a kept access token is fetched again.
inline constexpr double kTokenRefreshThreshold = 225.0;

struct TokenSourceOptions {
  // A caller-owned HTTP client (never closed here); else one per exchange on the caller's executor.
  std::shared_ptr<transport::HttpClient> http_client;
  // Settings of the HTTP clients made here (TLS trust, proxies, address guard).
  transport::ClientOptions transport;
  // Time limits of the exchange.
  transport::Timeouts timeouts;
  // Wall clock in seconds since the epoch (tests); the system clock when empty.
  std::function<double()> clock;
};

class ServiceAccountTokenSource {
 public:
  ServiceAccountTokenSource(std::shared_ptr<const ServiceAccountSigner> signer, TokenSourceOptions options = {});
  // A valid access token, exchanged anew when none is kept or the kept one is about to expire.
  zintra_core::Task<std::string> token();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zintra_clients::google
