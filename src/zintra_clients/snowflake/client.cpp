// The Snowflake layer: connection settings, the key-pair token, statements with their polling and
// partitions, and the connector's error classes.
#include "zintra_clients/snowflake/client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "zintra_clients/auth/rs256.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_clients/version.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/unicode_case.hpp"
#include "zintra_core/utils/uuid.hpp"

namespace zintra_clients::snowflake {

namespace names = zintra_clients::errors::snowflake;
using transport::Headers;
using zintra_core::SecretStr;
using zintra_core::exceptions::ExternalError;

namespace {

// The layer's own error numbers (the service's come from its replies).
constexpr long long kErrConfiguration = 251001;
constexpr long long kErrInvalidKey = 251008;
constexpr long long kErrConnection = 250003;
constexpr long long kErrInvalidReply = 250004;
constexpr const char* kConnectionState = "08001";

// Built once, on the first call, and shared from then on. A 404 therefore becomes a
// kProgrammingError and a 503 a kDatabaseError, both with kError as the root of their chain, while
// failed connections and timeouts share kOperationalError, the name send_call looks for.
const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family({
      .parents = {{names::kDatabaseError, names::kError},
                  {names::kProgrammingError, names::kDatabaseError},
                  {names::kOperationalError, names::kDatabaseError}},
      .statuses = {{400, 499, names::kProgrammingError}, {500, 599, names::kDatabaseError}},
      .other_status = names::kDatabaseError,
      .connection_error = names::kOperationalError,
      .timeout_error = names::kOperationalError,
  });
  return family;
}

// Pads with zeros to six digits: 2140 gives "002140" and 404 gives "000404". A longer number is
// not cut, and 32 bytes hold any long long.
std::string errno_text(long long number) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%06lld", number);
  return buffer;
}

// The connector's text: "<errno, six digits> (<sqlstate>): <msg>", without "(...)" when there is
// no SQL state.
std::string error_text(long long number, const Json& sqlstate, const std::string& msg) {
  // With 2140, "42601" and "bad column" this gives "002140 (42601): bad column"; a null or empty
  // state gives "002140: bad column".
  std::string out = errno_text(number);
  if (sqlstate.is_string() && !sqlstate.get<std::string>().empty()) out += " (" + sqlstate.get<std::string>() + ")";
  return out + ": " + msg;
}

// The raw parts beside the formatted text: `errno` stays a number without padding, `sqlstate` is
// null when there is none, and `msg` lacks the number prefix.
Json error_attributes(long long number, Json sqlstate, const std::string& msg) {
  Json attributes = Json::object();
  attributes["errno"] = number;
  attributes["sqlstate"] = std::move(sqlstate);
  attributes["msg"] = msg;
  return attributes;
}

ExternalError make_error(std::string_view name, long long number, Json sqlstate, std::string msg) {
  // Formatted first, because the next line moves `sqlstate` into the attributes and would leave
  // nothing to print.
  std::string message = error_text(number, sqlstate, msg);
  return error_family().make(name, std::move(message), error_attributes(number, std::move(sqlstate), msg));
}

// Does not return, so callers may use the value they have just checked right after the call. Bad
// settings keep the default number; key problems pass kErrInvalidKey.
[[noreturn]] void refuse(std::string msg, long long number = kErrConfiguration) {
  throw make_error(names::kProgrammingError, number, nullptr, std::move(msg));
}

// For replies that arrived but do not have the expected shape; failures to reach the service are
// handled in send_call instead.
[[noreturn]] void invalid_reply(std::string msg) {
  throw make_error(names::kDatabaseError, kErrInvalidReply, nullptr, std::move(msg));
}

std::string repr_of(std::string_view name) { return zintra_core::pyfmt::repr(std::string(name)); }

// ---- Settings ----

std::optional<std::string> text_setting(const Json& config, const char* key) {
  auto it = config.find(key);
  // A null counts as absent. An empty string is returned as it is, so callers that need some text
  // check for that themselves.
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse("The connection parameter " + repr_of(key) + " must be a string.");
  return it->get<std::string>();
}

// A secret setting: a text, or bytes (Json::binary).
std::optional<std::string> secret_setting(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  // The bytes are copied unchanged, zero bytes included, which a binary DER key needs.
  if (it->is_binary()) return std::string(it->get_binary().begin(), it->get_binary().end());
  // The message names the key alone, so the secret's value does not end up in the error.
  if (!it->is_string()) refuse("The connection parameter " + repr_of(key) + " must be a string or bytes.");
  return it->get<std::string>();
}

std::optional<double> seconds_setting(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  // NaN and infinity are refused along with zero and negative numbers. A JSON boolean is not a
  // number here, so `true` is refused instead of being read as one second.
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0)
    refuse("The connection parameter " + repr_of(key) + " must be a positive number of seconds.");
  return it->get<double>();
}

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The "ACCOUNT.USER" of key-pair claims, as Snowflake's connector forms it: the account drops a
// region or cloud suffix ("xy12345.us-east-2.aws" -> "XY12345"), or for a global account everything
// from its first '-' ("myorg-acct.global" -> "MYORG"), and both are upper-cased as Python does
// (full Unicode: "straße" -> "STRASSE").
std::string key_pair_qualified_user(std::string_view account, std::string_view user) {
  const std::string_view cut = account.find(".global") != std::string_view::npos ? "-" : ".";
  // When the cut character is absent, find gives npos and the whole account is kept: "myorg-acct"
  // holds no '.', so it becomes "MYORG-ACCT".
  const std::string_view claim_account = account.substr(0, account.find(cut));
  return zintra_core::text::py_upper(claim_account) + "." + zintra_core::text::py_upper(user);
}

// Letters, digits and `extra`: the account and the host name go into the URL's authority.
bool plain_name(std::string_view text, std::string_view extra) {
  // Both callers allow "-_." besides letters and digits, so '/', '@' and ':' fail: the text cannot
  // end the host part, add user information or bring its own port.
  if (text.empty() || text.size() > 253) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](unsigned char c) { return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos; });
}

bool loopback_host(std::string_view host) { return host == "localhost" || host == "::1" || host.starts_with("127."); }

std::string read_key_file(const std::string& path) {
  // Binary mode, since a DER key must reach the loader byte for byte.
  std::ifstream file(path, std::ios::binary);
  if (!file) refuse("The private key file could not be read.", kErrInvalidKey);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Brings the accepted forms of a key (PEM text, raw bytes, base64 text or a file) to one buffer
// for the RSA loader. Exactly one of the two key settings must be given; the passphrase applies to
// either of them, despite its name.
std::shared_ptr<const auth::RsaPrivateKey> load_key(const Json& config) {
  auto inline_key = secret_setting(config, "private_key");
  auto key_file = text_setting(config, "private_key_file");
  if (inline_key && key_file) refuse("Provide either 'private_key' or 'private_key_file', not both.");
  if (!inline_key && !key_file)
    refuse("Key-pair authentication (SNOWFLAKE_JWT) needs 'private_key' or 'private_key_file'.", kErrInvalidKey);
  auto passphrase = secret_setting(config, "private_key_file_pwd");
  std::string data;
  if (key_file) {
    data = read_key_file(*key_file);
  } else if (inline_key->find("-----BEGIN") != std::string::npos || config.at("private_key").is_binary()) {
    // PEM text and raw bytes are passed on as they are; the `.at` lookup before this cannot fail,
    // because `inline_key` is set only when the setting exists.
    data = std::move(*inline_key);
  } else {
    // A text that is not PEM is the base64 of the DER key, as the connector takes it.
    try {
      data = zintra_core::text::base64_decode(*inline_key);
    } catch (const zintra_core::ValueError&) {
      // A text that does not decode goes on as empty data to the loader and the check of `key`
      // below, so no ValueError escapes from here.
      data.clear();
    }
  }
  std::optional<std::string_view> pass;
  // A view into `passphrase`, which must therefore stay unchanged until load has returned. An
  // empty passphrase is still passed as given, unlike a missing one.
  if (passphrase) pass = *passphrase;
  auto key = auth::RsaPrivateKey::load(data, pass);
  // Overwritten before `key` is checked, because refuse throws and would skip these two lines.
  std::fill(data.begin(), data.end(), '\0');
  if (passphrase) std::fill(passphrase->begin(), passphrase->end(), '\0');
  if (!key)
    refuse("Failed to load the private key: it is not an RSA private key, or its passphrase is wrong or missing.",
           kErrInvalidKey);
  return std::make_shared<const auth::RsaPrivateKey>(std::move(*key));
}

// ---- Statements ----

std::string text_of_number(const Json& value) {
  if (value.is_number_float()) return zintra_core::pyfmt::float_repr(value.get<double>());
  return value.dump();
}

// Each value travels as text beside a type name: 42 becomes FIXED with "42", true becomes BOOLEAN
// with "true", and null becomes TEXT with a JSON null, which keeps it apart from an empty string.
Json binding_of(const Json& value) {
  Json binding = Json::object();
  if (value.is_null()) {
    binding["type"] = "TEXT";
    binding["value"] = nullptr;
  } else if (value.is_boolean()) {
    binding["type"] = "BOOLEAN";
    binding["value"] = value.get<bool>() ? "true" : "false";
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    binding["type"] = "FIXED";
    binding["value"] = text_of_number(value);
  } else if (value.is_number_float()) {
    binding["type"] = "REAL";
    binding["value"] = text_of_number(value);
  } else if (value.is_string()) {
    binding["type"] = "TEXT";
    binding["value"] = value;
  } else {
    binding["type"] = "TEXT";
    // Lists, objects and whatever else is left are bound as their JSON text, so [1,2] is sent as
    // the string "[1,2]".
    binding["value"] = value.dump();
  }
  return binding;
}

// The rows of a result (or partition) reply, moved out and checked to be arrays.
void take_rows(Json& reply, std::vector<Json>& rows) {
  if (!reply.is_object()) invalid_reply("The statement's result is not a JSON object.");
  auto data = reply.find("data");
  // A reply without `data`, or with a null there, adds no rows and is not an error.
  if (data == reply.end() || data->is_null()) return;
  if (!data->is_array()) invalid_reply("The statement's result has no list of rows.");
  // Counts the rows already gathered too, since execute appends every partition to the same
  // vector.
  rows.reserve(rows.size() + data->size());
  for (Json& row : *data) {
    if (!row.is_array()) invalid_reply("A row of the statement's result is not a list.");
    rows.push_back(std::move(row));
  }
}

Json read_reply(const transport::Response& response) {
  try {
    return zintra_core::parse_json(response.body);
  } catch (const zintra_core::ValueError&) {
    // Turns the parser's ValueError into the layer's own kDatabaseError, so callers of execute see
    // one error family for bad replies.
    invalid_reply("The service's reply is not JSON.");
  }
}

std::optional<std::string> member_text(const Json& reply, const char* key) {
  // A reply of the wrong shape and a missing or non-text member all give nullopt; the caller
  // decides whether that is an error.
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An absolute status URL on the connection's origin, below the statements path.
bool statement_url_on_origin(const provider::ClientCore& core, const std::string& url) {
  try {
    // The added "/" asks for something below the statements path, so neither the path itself nor a
    // longer name that merely starts with the same letters passes.
    return core.same_origin(url) && transport::urlsplit(url).path.starts_with(std::string(kStatementsPath) + "/");
  } catch (const zintra_core::ValueError&) {
    return false;
  }
}

std::string statement_path(const std::string& handle) {
  // The handle comes from a reply, so it is quoted as a single path segment before it joins the
  // path.
  return std::string(kStatementsPath) + "/" + transport::quote_path_segment(handle);
}

}  // namespace

// ---- The wire ----

struct SqlApiClient::Wire final : provider::Layer {
  // Both fields are filled in by connect before the client keeps the wire; the const methods below
  // only read them during calls.
  std::string token_type;
  std::optional<double> login_timeout;

  const provider::ErrorFamily& errors() const override { return error_family(); }

  void write_headers(Headers& h, const provider::ApiRequest& api, const provider::CallOptions&,
                     const provider::ClientOptions&, provider::CallState& state) const override {
    // The credential comes from the call's state and not from a field, so one wire serves calls
    // whose key-pair token has been renewed in between.
    h.set("Authorization", "Bearer " + state.credential);
    h.set("X-Snowflake-Authorization-Token-Type", token_type);
    h.set("Accept", "application/json");
    h.set("User-Agent", std::string("zintra-ridizirad/") + zintra_clients::version());
    for (const auto& [name, value] : api.headers) h.set(name, value);
  }

  void finish(transport::Request& request, provider::CallState&) const override {
    // Replaces the connect limit alone: a login_timeout of 2.5 becomes 2.5 seconds in the
    // transport's own units and the other limits stay. Without the setting, or without timeouts on
    // the request, nothing changes.
    if (login_timeout && request.timeouts)
      request.timeouts->connect = std::chrono::duration_cast<transport::Duration>(std::chrono::duration<double>(*login_timeout));
  }

  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    // {"code": "002140", "message": "SQL compilation error: ...", "sqlState": "42601",
    // "statementHandle": "..."}; any other body is reported by its status.
    provider::StatusBody status = provider::read_status_body(response, secrets);
    // The HTTP status is the fallback number, used when the body has no usable `code`: a plain 502
    // is reported as "000502: HTTP 502: ...".
    long long number = response.status_code;
    Json sqlstate = nullptr;
    std::string msg;
    if (status.body.is_object()) {
      // At most 11 characters, digits alone, so stoll can neither throw nor overflow. "002140"
      // becomes 2140 and error_text puts the zeros back; a code with letters in it leaves the HTTP
      // status in place.
      if (auto code = member_text(status.body, "code"); code && !code->empty() && code->size() < 12 &&
                                                        std::all_of(code->begin(), code->end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        number = std::stoll(*code);
      if (auto state = member_text(status.body, "sqlState")) sqlstate = *state;
      if (auto message = member_text(status.body, "message")) msg = *message;
    }
    if (msg.empty())
      msg = "HTTP " + std::to_string(response.status_code) + ": " +
            (status.body.is_string() ? status.body.get<std::string>() : zintra_core::pyfmt::str(status.body));
    // Has to come before the next two lines, which copy `msg` into the error's text and into its
    // attributes.
    secrets.blank(msg);
    std::string message = error_text(number, sqlstate, msg);
    Json attributes = error_attributes(number, std::move(sqlstate), msg);
    attributes["response"] = provider::error_response_attribute(response, secrets);
    return error_family().make(error_family().status_name(response.status_code), std::move(message),
                               std::move(attributes));
  }
};

// ---- Connecting ----

std::shared_ptr<SqlApiClient> SqlApiClient::connect(const Json& config, ConnectOptions options) {
  // Checks run from the outside in: unknown names, then passwords, then the address, then the
  // credential of the chosen authenticator. No request is sent here, so a returned client shows
  // that the settings fit together, not that the service accepts them.
  if (!config.is_object()) refuse("connection_config must be a mapping of connection parameters.");
  // An unknown name is an error and not ignored, so a misspelt "warehose" fails here instead of
  // quietly leaving the statements without a warehouse.
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (std::find(std::begin(kConnectionKeys), std::end(kConnectionKeys), it.key()) == std::end(kConnectionKeys))
      refuse(repr_of(it.key()) + " is not a known connection parameter. Remove it from connection_config and retry.");
  }
  // The caller's hook runs first and may throw an error of its own; the ValueError follows when
  // the hook returns or is not set. The lambda refers to `options`, so it may be called only
  // before they are moved into the client.
  auto refuse_password = [&] {
    if (options.refuse_password) options.refuse_password();
    throw zintra_core::ValueError(kPasswordRefusal);
  };
  // Any password but null is refused, even an empty one and even when another authenticator is
  // named.
  if (auto password = config.find("password"); password != config.end() && !password->is_null()) refuse_password();
  // A missing authenticator counts as "snowflake", the password login, which is refused on the
  // next line. Callers must therefore name one of the supported authenticators, in any letter
  // case.
  const std::string authenticator = lower(text_setting(config, "authenticator").value_or("snowflake"));
  if (authenticator == "snowflake") refuse_password();

  std::shared_ptr<SqlApiClient> client(new SqlApiClient());
  const auto account = text_setting(config, "account");
  // Required even when `host` is given, since key-pair claims are built from the account and not
  // from the host.
  if (!account || account->empty()) refuse("The connection parameter 'account' is required.");
  if (!plain_name(*account, "-_.")) refuse("The connection parameter 'account' holds characters an account identifier cannot.");
  const std::string protocol = lower(text_setting(config, "protocol").value_or("https"));
  if (protocol != "https" && protocol != "http") refuse("The connection parameter 'protocol' must be 'https' or 'http'.");
  const std::string host = text_setting(config, "host").value_or(*account + ".snowflakecomputing.com");
  // Checked after the default is filled in, because an account that passed on its own can become
  // too long once the domain is appended.
  if (!plain_name(host, "-_.")) refuse("The connection parameter 'host' must be a host name.");
  if (protocol == "http" && !loopback_host(host))
    refuse("The protocol 'http' is allowed only for a loopback host: the credential goes with every request.");
  std::string base_url = protocol + "://" + host;
  if (auto port = config.find("port"); port != config.end() && !port->is_null()) {
    // Stays -1 for any other type or a malformed text, so that one range check below refuses them
    // all.
    long long number = -1;
    if (port->is_number_integer() || port->is_number_unsigned()) {
      // An unsigned value too large for long long turns negative in the conversion, so the range
      // check refuses it as well.
      number = port->get<long long>();
    } else if (port->is_string()) {
      const std::string& text = port->get_ref<const std::string&>();
      // At most five digits and no sign, which keeps stoll within range: "00443" is read as 443,
      // while "+443" and "443 " are refused.
      if (!text.empty() && text.size() <= 5 &&
          std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        number = std::stoll(text);
    }
    if (number < 1 || number > 65535) refuse("The connection parameter 'port' must be an integer from 1 to 65535.");
    base_url += ":" + std::to_string(number);
  }
  client->base_url_ = std::move(base_url);

  if (authenticator == "programmatic_access_token" || authenticator == "oauth") {
    // Both authenticators take their token from the same setting and differ here only in the token
    // type sent beside it.
    auto token = secret_setting(config, "token");
    if (!token || token->empty())
      refuse("The connection parameter 'token' is required for the " +
             std::string(authenticator == "oauth" ? "OAuth" : "programmatic access token") + " authenticator.");
    client->token_ = SecretStr(std::move(*token));
    client->token_type_ = authenticator == "oauth" ? "OAUTH" : "PROGRAMMATIC_ACCESS_TOKEN";
  } else if (authenticator == "snowflake_jwt") {
    const auto user = text_setting(config, "user");
    if (!user || user->empty()) refuse("The connection parameter 'user' is required for key-pair authentication.");
    client->key_ = load_key(config);
    client->qualified_user_ = key_pair_qualified_user(*account, *user);
    // The base64 SHA-256 digest of the public key in DER form. credential() joins it to the user,
    // so the issuer claim reads "ACCOUNT.USER:SHA256:..." with a '.' in place of the first ':'.
    client->public_key_fingerprint_ = "SHA256:" + auth::sha256_base64(client->key_->public_key_der());
    client->token_type_ = "KEYPAIR_JWT";
  } else {
    refuse("The authenticator is not supported over the SQL API. Use 'programmatic_access_token', 'SNOWFLAKE_JWT' "
           "or 'oauth' and retry.");
  }

  // Only the settings that are given are kept; statement_body copies them into every statement, so
  // each request carries its own context and depends on no session.
  for (const char* key : {"database", "schema", "warehouse", "role"})
    if (auto value = text_setting(config, key)) client->context_[key] = std::move(*value);
  client->login_timeout_ = seconds_setting(config, "login_timeout");
  client->network_timeout_ = seconds_setting(config, "network_timeout");
  auto wire = std::make_shared<Wire>();
  wire->token_type = client->token_type_;
  wire->login_timeout = client->login_timeout_;
  client->wire_ = std::move(wire);
  // Must come before the credential() call below, which reads the clock from these options.
  client->options_ = std::move(options);
  // The first key-pair token now, so that a key that cannot sign fails the connection.
  if (client->key_) (void)client->credential();
  return client;
}

SqlApiClient::~SqlApiClient() = default;

// Gives the fixed token if there is one, otherwise a cached JWT that is signed again when due.
// execute asks for it before each request and does not keep it.
std::string SqlApiClient::credential() const {
  if (token_) return token_->get_secret_value();
  const std::int64_t now = options_.clock ? options_.clock()
                                          : std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
  // Held while signing too, so that concurrent statements wait for one new token and do not each
  // sign their own.
  std::lock_guard lock(jwt_mutex_);
  // Signs when there is no token yet, when the old one is within the margin of its expiry, or when
  // the clock has gone back to before its issue. With a lifetime of 3600 and a margin of 60, say,
  // a token issued at 1000 is replaced from 4540 on.
  if (!jwt_ || now >= jwt_issued_at_ + kJwtLifetime - kJwtRenewMargin || now < jwt_issued_at_) {
    Json header{{"alg", "RS256"}, {"typ", "JWT"}};
    Json claims{{"iss", qualified_user_ + "." + public_key_fingerprint_},
                {"sub", qualified_user_},
                {"iat", now},
                {"exp", now + kJwtLifetime}};
    jwt_ = SecretStr(auth::sign_jwt_rs256(*key_, header, claims));
    jwt_issued_at_ = now;
  }
  return jwt_->get_secret_value();
}

// ---- Statements ----

std::string SqlApiClient::to_qmark(std::string_view statement, std::size_t& placeholders) {
  std::string out;
  // Each step writes one character for one or two read, so the output never outgrows this
  // reservation.
  out.reserve(statement.size());
  placeholders = 0;
  // Rewrites "a = %s and b like '5%%'" to "a = ? and b like '5%'" and counts one placeholder. The
  // scan knows nothing of SQL quoting, so a %s inside a quoted text counts as well; a '%' before
  // any other character, or at the end, is copied.
  for (std::size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] == '%' && i + 1 < statement.size()) {
      if (statement[i + 1] == 's') {
        out += '?';
        ++placeholders;
        ++i;
        continue;
      }
      if (statement[i + 1] == '%') {
        out += '%';
        // Skips the second '%' so that it cannot start a new pair: "%%s" comes out as the text
        // "%s" and not as a placeholder.
        ++i;
        continue;
      }
    }
    out += statement[i];
  }
  return out;
}

Json SqlApiClient::statement_body(std::string statement, const std::vector<Json>& params) const {
  std::size_t placeholders = 0;
  // Done even without parameters, so "%%" must be doubled in every statement.
  std::string text = to_qmark(statement, placeholders);
  // A mismatch in either direction stops here, before execute has created its HTTP client, with
  // the wording of Python's own % formatting.
  if (placeholders > params.size()) throw zintra_core::TypeError("not enough arguments for format string");
  if (placeholders < params.size())
    throw zintra_core::TypeError("not all arguments converted during string formatting");
  Json body = Json::object();
  body["statement"] = std::move(text);
  for (auto it = context_.begin(); it != context_.end(); ++it) body[it.key()] = it.value();
  if (!params.empty()) {
    // Appended to the object's list directly: the keys are new by construction, and the ordered
    // object's own insertion looks each key up first, which makes a batch of n texts cost n².
    Json bindings = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(bindings.get_ref<Json::object_t&>());
    members.reserve(params.size());
    // Bindings are named by position from "1", so params[0] fills the first '?' under the key "1".
    for (std::size_t i = 0; i < params.size(); ++i) members.emplace_back(std::to_string(i + 1), binding_of(params[i]));
    body["bindings"] = std::move(bindings);
  }
  return body;
}

namespace {

// One call through the core; a transport failure, already the connector's OperationalError,
// gets the connector's attributes.
Task<transport::Response> send_call(provider::ClientCore& core, provider::ApiRequest api, std::string credential) {
  try {
    auto sending = core.send(std::move(api), std::move(credential));
    // Awaited inside the try block: returning the task unawaited would let its error pass the
    // handler below.
    co_return co_await std::move(sending);
  } catch (ExternalError& error) {
    // An error that already has an errno keeps its own attributes, and those of other classes pass
    // through untouched.
    if (error.qualified_name() == names::kOperationalError && !error.has_attribute("errno")) {
      Json& attributes = error.mutable_attributes();
      attributes["errno"] = kErrConnection;
      attributes["sqlstate"] = kConnectionState;
      attributes["msg"] = error.what();
    }
    // Rethrows the same object, caught by reference, so the attributes added above travel with it.
    throw;
  }
}

}  // namespace

// Posts the statement, polls while the service answers 202, then collects the rows of the first
// reply and of each further partition. Either all rows are returned or an error is thrown; rows
// gathered before a failure are dropped.
Task<std::vector<Json>> SqlApiClient::execute(std::string statement, std::vector<Json> params) const {
  provider::ApiRequest api;
  api.method = "POST";
  api.path = kStatementsPath;
  api.query = {{"requestId", zintra_core::utils::uuid4()}};
  api.body = statement_body(std::move(statement), params);
  // The body holds its own copies by now, so the values are released before what may be a long
  // wait.
  params.clear();

  auto executor = co_await boost::asio::this_coro::executor;
  // One HTTP client for the statement, its polls and its partitions, so they share connections.
  provider::ClientOptions core_options;
  // The connection's network_timeout goes to the core as its timeout; the login_timeout is applied
  // later, in Wire::finish.
  core_options.timeout = network_timeout_;
  core_options.transport = options_.transport;
  core_options.http_client = std::make_shared<transport::HttpClient>(executor, options_.transport);
  provider::ClientCore core(*wire_, std::move(core_options), base_url_);

  auto posting = send_call(core, std::move(api), credential());
  transport::Response response = co_await std::move(posting);
  Json reply = read_reply(response);
  double wait = options_.poll_interval;
  while (response.status_code == 202) {
    // Still running: asked again at its status URL, which is taken only on this connection's
    // origin (the credential goes with it).
    const auto handle = member_text(reply, "statementHandle");
    const auto status_url = member_text(reply, "statementStatusUrl");
    provider::ApiRequest poll;
    poll.method = "GET";
    // A relative path is joined to this connection's base URL and needs no origin check. An
    // absolute URL is the second choice, and if it points elsewhere the handle is used to build
    // the path instead.
    if (status_url && status_url->starts_with(std::string(kStatementsPath) + "/")) {
      poll.path = *status_url;
    } else if (status_url && statement_url_on_origin(core, *status_url)) {
      poll.url = *status_url;
    } else if (handle && !handle->empty()) {
      poll.path = statement_path(*handle);
    } else {
      invalid_reply("The service's reply names no statement to ask about.");
    }
    auto sleeping = zintra_core::concurrency::sleep(wait);
    co_await std::move(sleeping);
    // The wait doubles up to the cap: from 0.5 with a cap of 4 the waits are 0.5, 1, 2, 4, 4. The
    // first one is used as configured, without the cap.
    wait = std::min(wait * 2, options_.max_poll_interval);
    // Asks for the credential again on each poll, because a statement can run longer than a
    // key-pair token lasts.
    auto polling = send_call(core, std::move(poll), credential());
    response = co_await std::move(polling);
    // Replaced together with `response`, so the next round takes its handle and status URL from
    // the latest reply.
    reply = read_reply(response);
  }
  if (response.status_code != 200) invalid_reply("The service answered with status " + std::to_string(response.status_code) + ".");

  std::vector<Json> rows;
  // Moves out the rows alone; the metadata and the handle read below are still in `reply`.
  take_rows(reply, rows);
  std::size_t partitions = 1;
  if (reply.contains("resultSetMetaData") && reply["resultSetMetaData"].is_object()) {
    // value() returns a copy or the empty default, and binding it to a const reference keeps that
    // temporary alive to the end of the block.
    const Json& info = reply["resultSetMetaData"].value("partitionInfo", Json::array());
    if (info.is_array() && !info.empty()) partitions = info.size();
  }
  if (partitions > 1) {
    const auto handle = member_text(reply, "statementHandle");
    if (!handle || handle->empty()) invalid_reply("The statement's result names no handle for its further partitions.");
    // Starts at 1 because the first reply already held partition 0: three entries in partitionInfo
    // lead to requests for 1 and 2. They are fetched one after another, which keeps the rows in
    // the result's order.
    for (std::size_t partition = 1; partition < partitions; ++partition) {
      provider::ApiRequest fetch;
      fetch.method = "GET";
      fetch.path = statement_path(*handle);
      fetch.query = {{"partition", std::to_string(partition)}};
      auto fetching = send_call(core, std::move(fetch), credential());
      transport::Response part = co_await std::move(fetching);
      // Only the statement itself is polled; a 202 for a partition is an error here.
      if (part.status_code != 200) invalid_reply("A partition of the result came with status " + std::to_string(part.status_code) + ".");
      Json part_reply = read_reply(part);
      take_rows(part_reply, rows);
    }
  }
  co_return rows;
}

}  // namespace zintra_clients::snowflake
