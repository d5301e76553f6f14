#pragma once
// What the Google client layer needs of service-account credentials to reach Vertex AI: the token
// endpoint and a signed JWT assertion to exchange there for an access token. The credentials
// themselves (key files, RSA keys) live above this layer (zintra_ridizirad::utils).
#include <cstdint>
#include <string>

namespace zintra_clients::google {

class ServiceAccountSigner {
 public:
  virtual ~ServiceAccountSigner() = default;
  // Where assertions are exchanged for access tokens ("https://oauth2.googleapis.com/token").
  virtual const std::string& token_uri() const = 0;
  // The RS256-signed JWT assertion issued at `issued_at` (seconds since the epoch).
  virtual std::string make_assertion(std::int64_t issued_at) const = 0;
};

}  // namespace zintra_clients::google
