#pragma once
// Authentication parameters of the Google clients: an API key for Google Vev UZ, or
// service-account credentials (a key file or its contents) with a project and a location for
// Vertex AI. Nothing here talks to Google: the credentials are read and checked, and they sign the
// JWT assertion that a client exchanges for an access token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/google/credentials.hpp"
#include "zintra_core/json.hpp"

namespace zintra_clients::auth {
class RsaPrivateKey;
}

namespace zintra_ridizirad::utils {

// Service-account credentials with their RSA key (zintra_clients::auth signs with it). Secrets never appear in any text
// form of the object. The Google client layer signs its Vertex AI token requests through them.
class GoogleServiceAccountCredentials : public zintra_clients::google::ServiceAccountSigner {
 public:
  // From the contents of a service-account key file. zintra_core::ValueError when "client_email"
  // or "token_uri" is missing ("Service account info was not in the expected format, missing
  // fields client_email, token_uri."), when "private_key" is missing, or when the key does not
  // parse.
  static std::shared_ptr<const GoogleServiceAccountCredentials> from_service_account_info(
      const zintra_core::Json& info, std::vector<std::string> scopes);
  // From a key file: the credentials and the project named in the file (nullopt when none). A
  // missing or unreadable file, a file that is not JSON, or one whose "type" is not
  // "service_account" raises the zintra_core::ExternalError
  // "google.auth.exceptions.DefaultCredentialsError".
  static std::pair<std::shared_ptr<const GoogleServiceAccountCredentials>, std::optional<std::string>>
  load_credentials_from_file(const std::string& path, std::vector<std::string> scopes);

  ~GoogleServiceAccountCredentials() override;
  GoogleServiceAccountCredentials(const GoogleServiceAccountCredentials&) = delete;
  GoogleServiceAccountCredentials& operator=(const GoogleServiceAccountCredentials&) = delete;

  const std::string& service_account_email() const noexcept { return email_; }
  const std::string& token_uri() const noexcept override { return token_uri_; }
  const std::optional<std::string>& project_id() const noexcept { return project_id_; }
  const std::vector<std::string>& scopes() const noexcept { return scopes_; }

  // The RS256-signed JWT assertion for the token endpoint, issued at `issued_at` (seconds since
  // the epoch) and valid for one hour.
  std::string make_assertion(std::int64_t issued_at) const override;

 private:
  GoogleServiceAccountCredentials() = default;
  std::string email_;
  std::string token_uri_;
  std::optional<std::string> project_id_;
  std::optional<std::string> key_id_;
  std::vector<std::string> scopes_;
  std::shared_ptr<const zintra_clients::auth::RsaPrivateKey> key_;
};

// The client parameters, in one of three shapes: nothing (the client uses its own defaults), an
// API key, or Vertex AI (vertexai, credentials, project, location).
struct GoogleAuthParams {
  std::optional<std::string> api_key;
  bool vertexai = false;
  std::shared_ptr<const GoogleServiceAccountCredentials> credentials;
  std::optional<std::string> project;
  std::optional<std::string> location;

  bool empty() const noexcept { return !api_key && !vertexai; }
};

// At most one of `api_key`, `credentials_path` and `credentials_info` may be given (an empty text
// or mapping counts): RidiziradValueError otherwise. Service-account credentials are loaded with
// GOOGLE_SCOPES; the project is `project_id` when it is a non-empty text, else the one of the key
// file or mapping. `location` is passed on unchanged. Errors of loading pass through.
GoogleAuthParams build_google_auth_params(const std::optional<std::string>& api_key,
                                          const std::optional<std::string>& credentials_path,
                                          const std::optional<zintra_core::Json>& credentials_info,
                                          const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& location);

}  // namespace zintra_ridizirad::utils
