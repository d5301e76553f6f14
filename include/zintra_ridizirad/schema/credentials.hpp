#pragma once
// OAuth 2.0 credentials of a provider-hosted MCP connector. `get_access_token` hands out a
// current access token, obtained with the refresh-token grant and reused until 300 seconds
// before it expires. Concurrent callers on one record are served one after another, so a burst
// of first calls makes exactly one token request.
//
// The three secrets show only masked in every text and JSON form.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_ridizirad::schema {

namespace credentials {
// Google's OAuth 2.0 token endpoint.
inline constexpr const char* GOOGLE_OAUTH_TOKEN_URL = "https://oauth2.googleapis.com/token";
// Seconds before its expiry at which a token already counts as expiring.
inline constexpr int EXPIRES_IN_BUFFER = 300;
}  // namespace credentials

struct OAuthCredentialsOptions {
  // Where refresh requests are posted (tests point it at a loopback server).
  std::string token_url = credentials::GOOGLE_OAUTH_TOKEN_URL;
  // Wall clock in seconds since the Unix epoch; the system clock when empty.
  std::function<double()> clock;
};

class OAuthCredentials {
 public:
  using Options = OAuthCredentialsOptions;

  OAuthCredentials(zintra_core::SecretStr client_id, zintra_core::SecretStr client_secret,
                   zintra_core::SecretStr refresh_token, Options options = {});
  ~OAuthCredentials();
  // One lock per record: records are neither copied nor moved (share them by pointer).
  OAuthCredentials(const OAuthCredentials&) = delete;
  OAuthCredentials& operator=(const OAuthCredentials&) = delete;

  const zintra_core::SecretStr& client_id() const noexcept { return client_id_; }
  const zintra_core::SecretStr& client_secret() const noexcept { return client_secret_; }
  const zintra_core::SecretStr& refresh_token() const noexcept { return refresh_token_; }

  // The current access token, refreshed first when none is held or it is expiring. A refused or
  // malformed token answer raises RidiziradValueError ("Failed to refresh the access token. Check
  // the credentials and retry.") with the original error as cause; transport failures reach the
  // caller unchanged.
  zintra_core::Task<std::string> get_access_token();

  // {"client_id": "**********", ...}: masked.
  zintra_core::Json to_json() const;
  // "OAuthCredentials(client_id=SecretStr('**********'), ...)"
  std::string repr() const;
  std::string str() const;

 private:
  bool is_expiring() const;
  zintra_core::Task<void> refresh_access_token();
  double now() const;

  zintra_core::SecretStr client_id_;
  zintra_core::SecretStr client_secret_;
  zintra_core::SecretStr refresh_token_;
  Options options_;
  std::optional<zintra_core::SecretStr> access_token_;  // known while kept
  std::optional<double> expires_at_;
  struct Lock;
  std::unique_ptr<Lock> refresh_lock_;
};

}  // namespace zintra_ridizirad::schema
