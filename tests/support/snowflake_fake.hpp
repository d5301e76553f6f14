#pragma once
// FakeServer dressed as Snowflake's SQL API v2 for the AI_EMBED statements of the Snowflake EM
// invoker: POST /api/v2/statements, GET /api/v2/statements/<handle> (the status of a running
// statement, and ?partition=N for a result's further partitions).
//
// No official TypeScript SDK speaks the SQL API v2 (the snowflake-sdk connector speaks the
// connector's own protocol), so these shapes are not in the SDK check: they follow Snowflake's
// published SQL API reference: the ResultSet {"resultSetMetaData": {"numRows", "format": "jsonv2",
// "partitionInfo": [{"rowCount", "uncompressedSize"}], "rowType": [...]}, "data": [[texts]], "code":
// "090001", "statementStatusUrl", "requestId", "sqlState": "00000", "statementHandle", "message",
// "createdOn"}; the QueryStatus of a running statement (202, code "333334"); the
// QueryFailureStatus of a failed one (422, {"code", "message", "sqlState", "statementHandle"});
// a further partition as {"data": [...]}, gzip-encoded; errors of authentication as 401 with the
// service's code and message. An ARRAY column comes as its JSON text, indented as Snowflake
// writes it.
//
// The fake checks what a request carries: the token type header and the bearer (a token, or a
// key-pair JWT verified with the public key: RS256 signature, iss "<ACCOUNT>.<USER>.SHA256:<fp>",
// sub "<ACCOUNT>.<USER>", iat not in the future, exp after now and at most an hour after iat),
// and that the statement is exactly the AI_EMBED union for its number of texts with "?" in place
// of every value: the text holds only the integer positions. Bindings are 1..2n of type TEXT,
// the model name then the text. Text i gets the vector {0.5 + i, byte length of the text, 0.25}.
// The model "status-<n>" answers status n; "sql-error" a failed statement (422).
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::snowflake_fake {

// An RSA key pair made at test time: the private key as PKCS#8 PEM (encrypted with AES-256 when a
// passphrase is given) and the public key as DER SubjectPublicKeyInfo.
struct KeyPair {
  std::string private_pem;
  std::string private_der;  // unencrypted PKCS#8 DER
  std::string public_der;
};
KeyPair make_key_pair(const std::string& passphrase = "");

struct Options {
  // The expected X-Snowflake-Authorization-Token-Type.
  std::string token_type = "PROGRAMMATIC_ACCESS_TOKEN";
  // PROGRAMMATIC_ACCESS_TOKEN and OAUTH: the expected bearer token.
  std::string token;
  // KEYPAIR_JWT: the public key (DER) and "<ACCOUNT>.<USER>" of the claims.
  std::string public_key_der;
  std::string qualified_user;
  // 202 answers before a statement's result (the POST's own included).
  int polls = 0;
  // Rows per partition; 0: one partition.
  std::size_t partition_rows = 0;
  // Vectors as JSON lists instead of the JSON text the SQL API sends (a connector may hand either
  // to the invoker; this one checks the invoker's reading of a list).
  bool vectors_as_lists = false;
};

Json vector_for(std::size_t index, const std::string& text);
// Status `status` with the service's error body (retry-after: 0 on 429).
Reply error_reply(int status);
// The statement the fake accepts for `count` texts.
std::string expected_statement(std::size_t count);

class SnowflakeFake {
 public:
  SnowflakeFake(FakeServer& server, Options options, bool statement_route = true);
  // The answer to a POST of a statement, with the last `drop` rows left out.
  Reply answer_statement(const RecordedRequest& request, std::size_t drop = 0);
  // host, port and protocol for the connection settings.
  Json endpoint() const;
  // The bearer tokens the fake accepted, in order.
  std::vector<std::string> accepted_tokens() const;
  std::size_t refused_requests() const;

  struct State;

 private:
  FakeServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace zintra_test_support::snowflake_fake
