/*
 * Produces Google authentication parameters from an API key or from a service account key, given
 * as a file or as a mapping. build_google_auth_params picks the source; the file route parses and
 * checks the document, then joins the mapping route in from_service_account_info, which validates
 * the fields and loads the RSA key. The resulting credentials object is handed out as const, and
 * make_assertion signs tokens from what it stored.
 */
#include "zintra_ridizirad/utils/google.hpp"

#include <fstream>
#include <sstream>

#include "zintra_clients/auth/rs256.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/read_file.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_ridizirad::utils {

using zintra_core::Json;

namespace {

// Used for failures in reading or recognizing the file. Problems with the fields of a service
// account raise ValueError instead, also when the mapping came from a file.
zintra_core::ExternalError credentials_error(std::string message) {
  return zintra_core::ExternalError("google.auth.exceptions.DefaultCredentialsError", std::move(message),
                                    Json::object(), {"google.auth.exceptions.GoogleAuthError"});
}

// A field of another type counts as absent, so a numeric "client_email" is reported as missing.
std::optional<std::string> text_field(const Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

GoogleServiceAccountCredentials::~GoogleServiceAccountCredentials() = default;

std::shared_ptr<const GoogleServiceAccountCredentials> GoogleServiceAccountCredentials::from_service_account_info(
    const Json& info, std::vector<std::string> scopes) {
  if (!info.is_object()) throw zintra_core::ValueError("Service account info was not in the expected format.");
  // Missing fields are collected first so that one error names them all: a mapping with neither
  // field reports "client_email, token_uri". The private key is checked afterwards and has its own
  // message.
  std::vector<std::string> missing;
  for (const char* key : {"client_email", "token_uri"})
    if (!text_field(info, key)) missing.emplace_back(key);
  if (!missing.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    throw zintra_core::ValueError("Service account info was not in the expected format, missing fields " + joined + ".");
  }
  auto pem = text_field(info, "private_key");
  if (!pem) throw zintra_core::ValueError("The private_key field was not found in the service account info.");
  auto key = zintra_clients::auth::RsaPrivateKey::load(*pem);
  if (!key)
    throw zintra_core::ValueError("Could not deserialize key data: the private_key field is not an RSA private key.");
  std::shared_ptr<GoogleServiceAccountCredentials> out(new GoogleServiceAccountCredentials());
  // Both dereferences rely on the check for missing fields above. The project and the key id are
  // optional and may stay unset.
  out->email_ = *text_field(info, "client_email");
  out->token_uri_ = *text_field(info, "token_uri");
  out->project_id_ = text_field(info, "project_id");
  out->key_id_ = text_field(info, "private_key_id");
  out->scopes_ = std::move(scopes);
  out->key_ = std::make_shared<const zintra_clients::auth::RsaPrivateKey>(std::move(*key));
  return out;
}

std::pair<std::shared_ptr<const GoogleServiceAccountCredentials>, std::optional<std::string>>
GoogleServiceAccountCredentials::load_credentials_from_file(const std::string& path, std::vector<std::string> scopes) {
  std::optional<std::string> content;
  try {
    content = zintra_core::utils::read_file_up_to(path, zintra_core::utils::MAX_CREDENTIAL_FILE_BYTES);
  } catch (const zintra_core::OSError&) {
    throw credentials_error("File " + path + " was not found.");
  }
  // A device such as /dev/zero named as the file is read no further than the bound.
  if (!content)
    throw credentials_error("File " + path + " is larger than " +
                            std::to_string(zintra_core::utils::MAX_CREDENTIAL_FILE_BYTES >> 20) +
                            " MiB: it is no credential file.");
  // A parse failure is turned into null, so broken JSON and valid JSON that is not an object, such
  // as a list, end in the same error below.
  Json info;
  try {
    info = zintra_core::parse_json(*content);
  } catch (const zintra_core::ValueError&) {
    info = nullptr;
  }
  if (!info.is_object()) throw credentials_error("File " + path + " is not a valid json file.");
  auto type = text_field(info, "type");
  // An unset optional differs from the text, so a file without a "type" is refused too and shown
  // as None.
  if (type != "service_account")
    throw credentials_error("The file " + path + " does not have a valid type. Type is " +
                            (type ? zintra_core::pyfmt::repr(*type) : std::string("None")) +
                            ", expected one of ('service_account',).");
  // A ValueError raised here passes through to the caller unchanged.
  auto credentials = from_service_account_info(info, std::move(scopes));
  return {credentials, credentials->project_id()};
}

// Builds and signs the JWT from the stored fields. The token expires 3600 seconds after it is
// issued: issued_at 1000 gives exp 4600. The caller supplies the time, so no clock is read here.
std::string GoogleServiceAccountCredentials::make_assertion(std::int64_t issued_at) const {
  Json header{{"alg", "RS256"}, {"typ", "JWT"}};
  // The key id goes into the header only when the account data had one.
  if (key_id_) header["kid"] = *key_id_;
  std::string scope;
  // Scopes form one space-separated text: "a" and "b" become "a b", and an empty list gives an
  // empty text.
  for (std::size_t i = 0; i < scopes_.size(); ++i) scope += (i ? " " : "") + scopes_[i];
  Json payload{{"iss", email_}, {"scope", scope}, {"aud", token_uri_}, {"iat", issued_at}, {"exp", issued_at + 3600}};
  return zintra_clients::auth::sign_jwt_rs256(*key_, header, payload);
}

GoogleAuthParams build_google_auth_params(const std::optional<std::string>& api_key,
                                          const std::optional<std::string>& credentials_path,
                                          const std::optional<Json>& credentials_info,
                                          const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& location) {
  // Presence is what counts, not content, so an empty API key still conflicts with a credentials
  // path.
  const int given = static_cast<int>(api_key.has_value()) + static_cast<int>(credentials_path.has_value()) +
                    static_cast<int>(credentials_info.has_value());
  if (given > 1)
    throw exceptions::RidiziradValueError(
        "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for Google "
        "Vev UZ and service account credentials (file path or dict)for Google Vertex AI.");
  GoogleAuthParams params;
  // With an API key, project_id and location are not used and the remaining parameters keep their
  // defaults.
  if (api_key) {
    params.api_key = api_key;
    return params;
  }
  // With no source at all, the default parameters are returned and no error is raised, even if a
  // project or location was given.
  if (!credentials_path && !credentials_info) return params;
  std::optional<std::string> default_project;
  if (credentials_path) {
    auto [credentials, project] =
        GoogleServiceAccountCredentials::load_credentials_from_file(*credentials_path, constants::GOOGLE_SCOPES);
    params.credentials = std::move(credentials);
    default_project = std::move(project);
  } else {
    params.credentials =
        GoogleServiceAccountCredentials::from_service_account_info(*credentials_info, constants::GOOGLE_SCOPES);
    if (credentials_info->is_object()) default_project = text_field(*credentials_info, "project_id");
  }
  params.vertexai = true;
  // An explicit project wins over the one in the account data, but an empty text counts as not
  // given: "" with account project "p1" yields "p1". Without either, the project stays unset.
  params.project = project_id && !project_id->empty() ? project_id : default_project;
  params.location = location;
  return params;
}

}  // namespace zintra_ridizirad::utils
