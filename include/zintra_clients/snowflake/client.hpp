#pragma once
// Our Snowflake client layer: statements over Snowflake's public SQL API v2 (POST
// /api/v2/statements), with the connection settings and error classes of the Snowflake connector.
//
//   auto connection = SqlApiClient::connect({{"account", "myorg-myaccount"}, {"user", "SVC"},
//                                            {"authenticator", "SNOWFLAKE_JWT"},
//                                            {"private_key_file", "/keys/svc.p8"}, {"warehouse", "WH"}});
//   std::vector<Json> rows = co_await connection->execute("SELECT %s, %s", {"a", 1});
//   rows[0]   // ["a", "1"]: every value as the service's text (null for NULL)
//
// The SQL API keeps no session, so connecting checks the settings and prepares the credentials (a
// key pair's key is read and checked there); the first statement is the first exchange with the
// service. Authentication, each sent as "Authorization: Bearer" with
// X-Snowflake-Authorization-Token-Type:
//   - authenticator "programmatic_access_token" and `token`: PROGRAMMATIC_ACCESS_TOKEN;
//   - authenticator "SNOWFLAKE_JWT" and `private_key` (PEM, or base64 of DER) or `private_key_file`
//     (PEM or DER; `private_key_file_pwd` decrypts either): KEYPAIR_JWT, an RS256 token with iss
//     "<ACCOUNT>.<USER>.SHA256:<base64 SHA-256 of the public key's DER>", sub "<ACCOUNT>.<USER>",
//     valid for 59 minutes and signed again five minutes before it runs out;
//   - authenticator "oauth" and `token`: OAUTH.
// Authenticators are compared without regard to case. The SQL API has no password login: a
// `password`, or no authenticator (the connector's default password login), is refused with
// kPasswordRefusal (a ValueError, or what `ConnectOptions::refuse_password` raises).
//
// The base URL is https://<account>.snowflakecomputing.com unless `host`, `port` or `protocol` say
// otherwise; "http" only for a loopback host, since the credential goes with every request.
// `login_timeout` bounds each connection attempt, `network_timeout` each other wait (seconds).
//
// Errors (names in errors/provider_errors.hpp): ProgrammingError for a refused setting, a 4xx
// reply and a failed statement (422); DatabaseError for a 5xx reply or one the layer cannot read;
// OperationalError for a transport failure. Each carries `errno`, `sqlstate`, `msg` and, for a
// reply, `response`. Settings' values, tokens, keys and passphrases never appear in any error.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/kept_clients.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::auth {
class RsaPrivateKey;
}

namespace zintra_clients::snowflake {

using zintra_core::Json;
using zintra_core::Task;

// The settings `connect` knows, in the connector's keyword names.
inline constexpr std::string_view kConnectionKeys[] = {
    "account",   "user",     "password", "authenticator", "token",       "private_key",
    "private_key_file", "private_key_file_pwd", "warehouse", "database", "schema", "role",
    "host",      "port",     "protocol", "login_timeout", "network_timeout"};

inline constexpr const char* kStatementsPath = "/api/v2/statements";

// The refusal of password authentication; the message is fixed.
inline constexpr const char* kPasswordRefusal =
    "Password authentication is not supported. Use a programmatic access token, key-pair (SNOWFLAKE_JWT) or "
    "OAuth authentication in connection_config and retry.";

// What the layer does beside the settings (test seams and transport).
struct ConnectOptions {
  // Settings of the HTTP clients the layer makes (TLS trust, proxies, address guard).
  transport::ClientOptions transport;
  // The first wait before a running statement's status is asked again (seconds); each further
  // wait doubles, up to `max_poll_interval`.
  double poll_interval = 0.05;
  double max_poll_interval = 2.0;
  // Seconds since the epoch for the key-pair token; unset: the system clock.
  std::function<std::int64_t()> clock;
  // Raised for a password login (kPasswordRefusal); unset: zintra_core::ValueError.
  std::function<void()> refuse_password;
};

class SqlApiClient {
 public:
  // Checks `connection_config` (a mapping of the keys above) and prepares its credentials. A key
  // outside kConnectionKeys raises ProgrammingError naming the key; a value of the wrong type, a
  // missing account, user (key pair) or token, an unusable key or an unknown authenticator raise
  // ProgrammingError naming the setting, never its value; a password login is refused (see above).
  static std::shared_ptr<SqlApiClient> connect(const Json& connection_config, ConnectOptions options = {});
  ~SqlApiClient();
  SqlApiClient(const SqlApiClient&) = delete;
  SqlApiClient& operator=(const SqlApiClient&) = delete;

  // Runs one statement: its "%s" placeholders written as "?" ("%%" as "%"; the statement must hold
  // no quoted literals, which would be rewritten too), `params` bound by position as {"1": {"type":
  // "TEXT", "value": "..."}, ...} (numbers FIXED or REAL, booleans BOOLEAN, null a null TEXT), with
  // the configured warehouse, database, schema and role. A statement still running (202) is asked
  // again at its statementStatusUrl (on this connection's origin) until it ends; every partition
  // of the result is fetched. The rows in order, each an array of texts (null for NULL; an ARRAY or
  // OBJECT column is its JSON text). TypeError "not enough arguments for format string" / "not
  // all arguments converted during string formatting" when the placeholders and `params` differ.
  Task<std::vector<Json>> execute(std::string statement, std::vector<Json> params) const;

  // The statement text as sent: "%s" → "?", "%%" → "%". `placeholders` receives the count.
  static std::string to_qmark(std::string_view statement, std::size_t& placeholders);
  // The request body of a statement (statement, database, schema, warehouse, role, bindings).
  Json statement_body(std::string statement, const std::vector<Json>& params) const;

  const std::string& base_url() const noexcept { return base_url_; }
  // "PROGRAMMATIC_ACCESS_TOKEN", "KEYPAIR_JWT" or "OAUTH".
  const std::string& token_type() const noexcept { return token_type_; }
  // "<ACCOUNT>.<USER>", the subject of a key-pair token (empty for the other kinds).
  const std::string& qualified_user() const noexcept { return qualified_user_; }

  struct Wire;

 private:
  SqlApiClient() = default;
  // The bearer credential of a request now: the token, or the key-pair token (signed again when
  // it nears its end).
  std::string credential() const;
  Task<Json> poll(const std::string& status_url, const std::string& handle) const;

  std::string base_url_;
  std::string token_type_;
  std::optional<zintra_core::SecretStr> token_;
  std::shared_ptr<const auth::RsaPrivateKey> key_;
  std::string qualified_user_;
  std::string public_key_fingerprint_;
  Json context_ = zintra_core::json_object();  // database, schema, warehouse, role as configured
  std::optional<double> login_timeout_;
  std::optional<double> network_timeout_;
  ConnectOptions options_;
  std::shared_ptr<const Wire> wire_;
  // The connection's keep-alive pool: its statements, polls and partitions share connections.
  std::shared_ptr<transport::KeptHttpClients> kept_;
  mutable std::mutex jwt_mutex_;
  mutable std::optional<zintra_core::SecretStr> jwt_;
  mutable std::int64_t jwt_issued_at_ = 0;
};

// Key-pair token lifetime and the margin before its end at which it is signed again (seconds).
inline constexpr std::int64_t kJwtLifetime = 59 * 60;
inline constexpr std::int64_t kJwtRenewMargin = 5 * 60;

}  // namespace zintra_clients::snowflake
