/*
 * Plays a SQL statement service from memory: a POST is authenticated, checked against the one
 * accepted statement shape and turned into stored rows under a new handle. GETs on that handle
 * then count down the "still running" answers, return the result with its first partition, or
 * serve a later partition. Both routes go through the same authentication check and share one
 * mutex-guarded state, which also logs accepted and refused requests. Vectors depend only on a
 * text's position and length, so a test can compute what it should receive.
 */
#include "support/snowflake_fake.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>

#include "zintra_core/text/base64.hpp"

namespace zintra_test_support::snowflake_fake {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Copies out of the BIO's own buffer, which goes away with the BIO. The explicit length matters
// for DER, which may contain zero bytes.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Hashes the whole DER public key, then base64-encodes the 32 raw digest bytes rather than their
// hex form. The same string must end the token's "iss" claim.
std::string fingerprint(const std::string& public_der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(public_der.data()), public_der.size(), digest);
  return "SHA256:" + zintra_core::text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Whether `jwt` is an RS256 token of `public_der` with the claims Snowflake checks.
bool valid_jwt(const std::string& jwt, const Options& options) {
  const std::size_t first = jwt.find('.');
  // A missing first dot carries over as npos, so one test below rejects tokens with no dot and
  // with a single dot.
  const std::size_t second = first == std::string::npos ? first : jwt.find('.', first + 1);
  if (second == std::string::npos) return false;
  auto header = zintra_core::text::base64url_decode(std::string_view(jwt).substr(0, first));
  auto payload = zintra_core::text::base64url_decode(std::string_view(jwt).substr(first + 1, second - first - 1));
  auto signature = zintra_core::text::base64url_decode(std::string_view(jwt).substr(second + 1));
  if (!header || !payload || !signature) return false;
  // Parsing with exceptions off yields a discarded value for bad JSON, which then fails the
  // is_object tests instead of throwing out of the handler.
  const Json head = Json::parse(*header, nullptr, false);
  const Json claims = Json::parse(*payload, nullptr, false);
  if (!head.is_object() || head.value("alg", "") != "RS256" || !claims.is_object()) return false;
  // d2i_PUBKEY advances the pointer it is given, hence a local one rather than the string's data.
  const auto* der = reinterpret_cast<const unsigned char*>(options.public_key_der.data());
  Key key(d2i_PUBKEY(nullptr, &der, static_cast<long>(options.public_key_der.size())), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The signature covers the encoded text "header.payload" as it was sent, not the decoded JSON,
  // and leaves out the second dot.
  const std::string signed_part = jwt.substr(0, second);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1)
    return false;
  const std::int64_t now = now_seconds();
  if (!claims.contains("iat") || !claims["iat"].is_number_integer() || !claims.contains("exp") ||
      !claims["exp"].is_number_integer())
    return false;
  const std::int64_t iat = claims["iat"].get<std::int64_t>();
  const std::int64_t exp = claims["exp"].get<std::int64_t>();
  // Allows the issuer's clock to run up to 60 seconds ahead. With now = 1000, iat = 1030 and exp =
  // 4630 pass, since the lifetime is exactly 3600; exp = 4631 fails, and so does iat = 1061.
  return claims.value("iss", "") == options.qualified_user + "." + fingerprint(options.public_key_der) &&
         claims.value("sub", "") == options.qualified_user && iat <= now + 60 && exp > now && exp - iat <= 3600;
}

// The handle goes into the body only when there is one, so failures that come before a statement
// gets its handle carry no "statementHandle".
Reply failure(int status, const std::string& code, const std::string& message, const std::string& sqlstate,
              const std::string& handle = "") {
  Json body{{"code", code}, {"message", message}, {"sqlState", sqlstate}};
  if (!handle.empty()) body["statementHandle"] = handle;
  return Reply::json(std::move(body), status);
}

// Column order must match the rows built in answer_statement: position first, vector second.
Json row_types() {
  auto column = [](const char* name, const char* type, bool nullable) {
    return Json{{"name", name}, {"database", ""}, {"schema", ""}, {"table", ""}, {"nullable", nullable},
                {"type", type}, {"byteLength", nullptr}, {"length", nullptr}, {"scale", 0},
                {"precision", 19}, {"collation", nullptr}};
  };
  return Json::array({column("IDX", "fixed", false), column("VECTOR", "array", true)});
}

}  // namespace

KeyPair make_key_pair(const std::string& passphrase) {
  Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
  KeyPair out;
  Bio pem(BIO_new(BIO_s_mem()), BIO_free);
  if (passphrase.empty()) {
    // The null cipher writes the PEM unencrypted; the other branch encrypts the same key under the
    // passphrase.
    PEM_write_bio_PKCS8PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(pem.get(), key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                  static_cast<int>(passphrase.size()), nullptr, nullptr);
  }
  out.private_pem = bio_text(pem.get());
  Bio der(BIO_new(BIO_s_mem()), BIO_free);
  i2d_PKCS8PrivateKey_bio(der.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.private_der = bio_text(der.get());
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  unsigned char* public_der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &public_der);
  out.public_der.assign(reinterpret_cast<const char*>(public_der), static_cast<std::size_t>(length));
  OPENSSL_free(public_der);
  return out;
}

Reply error_reply(int status) {
  Reply reply = failure(status, std::to_string(status), "The request failed with status " + std::to_string(status) + ".", "");
  // A zero delay lets a client that honours the header retry at once, which keeps retry tests
  // fast.
  if (status == 429) reply.with_header("retry-after", "0");
  return reply;
}

// Index 2 with the text "sky" gives [2.5, 3.0, 0.25]. The fractions are exact in binary, so tests
// may compare for equality.
Json vector_for(std::size_t index, const std::string& text) {
  return Json::array({0.5 + static_cast<double>(index), static_cast<double>(text.size()), 0.25});
}

// For two texts the inner part is "SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS vector UNION ALL
// SELECT 1 AS idx, AI_EMBED(?, ?)::ARRAY AS vector". The comparison in answer_statement is exact,
// so a change of spacing or case here changes what the fake accepts.
std::string expected_statement(std::size_t count) {
  std::string unions;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) unions += " UNION ALL ";
    unions += "SELECT " + std::to_string(i) + " AS idx, AI_EMBED(?, ?)::ARRAY AS vector";
  }
  return "SELECT idx, vector FROM (" + unions + ") ORDER BY idx";
}

// Held by shared_ptr so that the GET route can keep it alive by itself. The mutex guards the
// statements, the handle counter and the request logs; the options are set before any route is
// registered and only read afterwards.
struct SnowflakeFake::State {
  Options options;
  std::mutex mutex;
  struct Statement {
    std::vector<Json> rows;
    // How many more 202 answers come before the result.
    int polls_left = 0;
    std::string request_id;
  };
  // Entries are never removed, so a finished statement can be fetched again and its partitions
  // read in any order.
  std::map<std::string, Statement> statements;
  std::size_t next_handle = 1;
  std::vector<std::string> accepted;
  std::size_t refused = 0;

  // nullopt when the request may pass; else the refusal.
  std::optional<Reply> check_auth(const RecordedRequest& request) {
    // Takes the mutex itself, and std::mutex is not recursive, so callers must run this check
    // before they lock.
    const auto type = request.header("X-Snowflake-Authorization-Token-Type");
    const auto authorization = request.header("Authorization");
    std::lock_guard lock(mutex);
    const std::string bearer = authorization && authorization->starts_with("Bearer ") ? authorization->substr(7) : "";
    // An absent type header compares unequal to the expected type, so it is refused like a wrong
    // one.
    bool ok = type == options.token_type && !bearer.empty();
    if (ok && options.token_type == "KEYPAIR_JWT") {
      ok = valid_jwt(bearer, options);
    } else if (ok) {
      ok = bearer == options.token;
    }
    if (ok) {
      // Logged per request, not per statement: one POST followed by two polls adds three entries.
      accepted.push_back(bearer);
      return std::nullopt;
    }
    ++refused;
    if (options.token_type == "KEYPAIR_JWT") return failure(401, "390144", "JWT token is invalid.", "08001");
    return failure(401, "390303", "Invalid OAuth access token. [bearer token rejected]", "08001");
  }

  // Reads a stored statement, so the caller must hold the mutex. The metadata lists every
  // partition, but "data" carries only the first; the reader fetches the rest by number.
  Json result_set(const std::string& handle, const Statement& statement) const {
    const std::size_t per = options.partition_rows ? options.partition_rows : std::max<std::size_t>(1, statement.rows.size());
    Json partitions = Json::array();
    // Five rows at two per partition give row counts 2, 2 and 1. The `at == 0` test lets an empty
    // result still report one partition of zero rows.
    for (std::size_t at = 0; at < statement.rows.size() || at == 0; at += per) {
      const std::size_t count = std::min(per, statement.rows.size() - at);
      partitions.push_back({{"rowCount", count}, {"uncompressedSize", 64 * count}});
      if (statement.rows.empty()) break;
    }
    Json data = Json::array();
    for (std::size_t i = 0; i < std::min(per, statement.rows.size()); ++i) data.push_back(statement.rows[i]);
    return {{"resultSetMetaData",
             {{"numRows", statement.rows.size()}, {"format", "jsonv2"}, {"partitionInfo", partitions}, {"rowType", row_types()}}},
            {"data", std::move(data)},
            {"code", "090001"},
            {"statementStatusUrl", "/api/v2/statements/" + handle + "?requestId=" + statement.request_id},
            {"requestId", statement.request_id},
            {"sqlState", "00000"},
            {"statementHandle", handle},
            {"message", "Statement executed successfully."},
            {"createdOn", 1765900000000}};
  }

  // The caller lowers polls_left; this only builds the 202 answer that points back to the
  // statement's status path.
  Reply running(const std::string& handle, const Statement& statement) const {
    return Reply::json({{"code", "333334"},
                        {"message",
                         "Asynchronous execution in progress. Use provided query id to perform query monitoring and "
                         "management."},
                        {"statementHandle", handle},
                        {"statementStatusUrl", "/api/v2/statements/" + handle + "?requestId=" + statement.request_id}},
                       202);
  }
};

SnowflakeFake::SnowflakeFake(FakeServer& server, Options options, bool statement_route)
    : server_(server), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // This handler captures `this`, so the fake must outlive the serving of the route. Passing false
  // leaves the POST route to the test, which can call answer_statement from its own handler, for
  // instance to drop rows.
  if (statement_route)
    server.on("POST", "/api/v2/statements", [this](const RecordedRequest& request) { return answer_statement(request); });
  server.on("GET", "/api/v2/statements/*", [state = state_](const RecordedRequest& request) {
    if (auto refusal = state->check_auth(request)) return *refusal;
    const std::string handle = request.path.substr(std::string("/api/v2/statements/").size());
    std::optional<std::size_t> partition;
    for (const auto& [name, value] : request.query_params)
      if (name == "partition") partition = std::stoul(value);
    // Held to the end of the handler, because `statement` below refers into the shared map and its
    // poll count changes.
    std::lock_guard lock(state->mutex);
    auto found = state->statements.find(handle);
    // Not one of this fake's statements: a route registered after it may answer.
    if (found == state->statements.end()) return Reply::pass();
    State::Statement& statement = found->second;
    // Partition 0 is already part of the result set, so asking for it takes the ordinary status
    // path below.
    if (partition && *partition > 0) {
      const std::size_t per = state->options.partition_rows;
      Json data = Json::array();
      // With five rows at two per partition, partition 2 covers index 4 only. A partition past the
      // end, or one asked for when results are not partitioned, gives an empty list.
      for (std::size_t i = *partition * per; per && i < std::min(statement.rows.size(), (*partition + 1) * per); ++i)
        data.push_back(statement.rows[i]);
      return Reply::json({{"data", std::move(data)}}).gzipped();
    }
    if (statement.polls_left > 0) {
      --statement.polls_left;
      return state->running(handle, statement);
    }
    return Reply::json(state->result_set(handle, statement));
  });
}

// Checks run from the outside in: authentication, body shape, statement text, bindings, then the
// special model names. Only a request that passes them all is stored.
Reply SnowflakeFake::answer_statement(const RecordedRequest& request, std::size_t drop) {
  if (auto refusal = state_->check_auth(request)) return *refusal;
  if (!request.json || !request.json->is_object() || !(*request.json)["statement"].is_string())
    return failure(400, "391903", "Unable to parse the request body.", "22000");
  const Json& body = *request.json;
  const Json bindings = body.value("bindings", Json::object());
  // Two bindings belong to each text. The division rounds down, so the size comparison below
  // catches an odd number: three bindings give a count of 1, and 3 differs from 2.
  const std::size_t count = bindings.is_object() ? bindings.size() / 2 : 0;
  if (count == 0 || bindings.size() != 2 * count || body["statement"] != expected_statement(count))
    return failure(422, "001003", "SQL compilation error: the statement is not the AI_EMBED union the fake serves.",
                   "42000");
  std::vector<std::string> texts;
  std::string model;
  for (std::size_t i = 0; i < 2 * count; ++i) {
    // Binding keys are 1-based strings, so for two texts keys "1" and "3" hold the model and "2"
    // and "4" the texts. A gap in the numbering yields a null binding and is refused.
    const Json& binding = bindings.value(std::to_string(i + 1), Json());
    if (!binding.is_object() || binding.value("type", "") != "TEXT" || !binding["value"].is_string())
      return failure(422, "002049", "SQL compilation error: a binding is not a text.", "42601");
    const std::string value = binding["value"].get<std::string>();
    if (i % 2 == 0) {
      if (i > 0 && value != model) return failure(422, "002049", "SQL compilation error: mixed models.", "42601");
      model = value;
    } else {
      texts.push_back(value);
    }
  }
  // Handled before the lock and the handle counter, so a forced status leaves no statement behind;
  // "status-503" answers 503.
  if (model.starts_with("status-")) return error_reply(std::stoi(model.substr(7)));
  std::lock_guard lock(state_->mutex);
  // A repeated POST gets a new handle and a new statement even with the same requestId, which is
  // only echoed back.
  const std::string handle = "01b2c3d4-0000-" + std::to_string(state_->next_handle++);
  if (model == "sql-error")
    return failure(422, "100357", "Unknown model 'sql-error' for function AI_EMBED.", "22023", handle);
  State::Statement statement;
  statement.polls_left = state_->options.polls;
  for (const auto& [name, value] : request.query_params)
    if (name == "requestId") statement.request_id = value;
  // Adding `drop` on the left avoids unsigned underflow: three texts with a drop of 1 keep rows 0
  // and 1, and a drop larger than the number of texts keeps none.
  for (std::size_t i = 0; i + drop < texts.size(); ++i) {
    Json vector = vector_for(i, texts[i]);
    // The position travels as a string even though its column type is "fixed". The vector is
    // indented JSON text unless the options ask for a real list.
    statement.rows.push_back(Json::array({std::to_string(i), state_->options.vectors_as_lists ? vector : Json(vector.dump(2))}));
  }
  // `statement` has been moved from, so everything after this works on the stored entry.
  auto& stored = state_->statements[handle] = std::move(statement);
  // The POST uses up one poll itself. With polls = 2 the POST and the first GET answer 202, and
  // the second GET brings the result.
  if (stored.polls_left > 0) {
    --stored.polls_left;
    return state_->running(handle, stored);
  }
  return Reply::json(state_->result_set(handle, stored));
}

// The port comes from the running server, so settings built from this point at the loopback fake
// over plain HTTP.
Json SnowflakeFake::endpoint() const {
  return {{"host", "127.0.0.1"}, {"port", server_.port()}, {"protocol", "http"}};
}

// Returns a copy made under the lock, so a test can inspect it while requests are still being
// served.
std::vector<std::string> SnowflakeFake::accepted_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t SnowflakeFake::refused_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

}  // namespace zintra_test_support::snowflake_fake
