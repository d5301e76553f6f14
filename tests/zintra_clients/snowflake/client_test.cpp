// The Snowflake SQL API layer against its loopback fake (support/snowflake_fake.hpp): connection
// settings and their refusals, the three authentications, the statement request, a running
// statement polled to its end, partitions, errors by status and transport, and secrets kept out
// of every error text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/snowflake_fake.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/snowflake/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_clients::snowflake {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace client_layer = zintra_test_support::client_layer;
namespace fake = zintra_test_support::snowflake_fake;
namespace names = zintra_clients::errors::snowflake;

// One recognizable value stands in for each secret in these tests, also under keys such as
// 'password' and 'private_key', so a single search of an error text shows whether any of them was
// quoted.
constexpr const char* kPat = "pat-canary-0123456789abcdef";

// The endpoint's settings are merged last, so they win over a key of the same name set above and
// point the client at the fake.
Json pat_config(const fake::SnowflakeFake& snowflake) {
  Json config{{"account", "acme-prod"}, {"user", "svc"}, {"authenticator", "programmatic_access_token"},
              {"token", kPat}, {"warehouse", "WH"}, {"database", "DB"}, {"schema", "PUBLIC"}, {"role", "EMBEDDER"}};
  config.update(snowflake.endpoint());
  return config;
}

// The statement the fake serves, written with the connector's "%s" placeholders.
std::string embed_statement(std::size_t count) {
  // Turns each '?' of the fake's statement into "%s" and copies the rest, so the client has to
  // turn them back before the fake recognizes the text. Nothing is escaped: a literal '%' in the
  // expected statement would have to be doubled here, because to_qmark reads "%%" as one percent
  // sign.
  std::string out;
  for (char c : fake::expected_statement(count)) out += c == '?' ? std::string("%s") : std::string(1, c);
  return out;
}

using client_layer::failure_text;

// Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of its
// statement, so the file is complete before the path is returned. A second call with the same name
// replaces the file.
std::string temp_file(const std::string& name, const std::string& contents) {
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Each row must fail inside connect itself, before any statement is run, so no fake server is
// needed.
TEST(SnowflakeConnect, RefusesSettingsWithoutQuotingValues) {
  struct Row {
    const char* name;
    Json config;
    std::string error;  // a part of the message
    // Picks the exception type: true expects a ValueError, false an ExternalError with the
    // connector's class names.
    bool password = false;
  };
  const Json pat{{"account", "acme"}, {"authenticator", "programmatic_access_token"}, {"token", kPat}};
  // Copies the base settings, then adds or replaces keys, so rows don't affect each other. For
  // example, {"token", ""} keeps the account and the authenticator and blanks only the token.
  auto with = [&](Json extra) {
    Json out = pat;
    out.update(extra);
    return out;
  };
  // Some rows also fix the order of the checks. The row without a user holds an unusable key, yet
  // must be told about the user, so that check comes before the key is loaded. The row with two
  // keys names a file that does not exist, yet must be told to choose one. A missing authenticator
  // counts as a password sign-in even when a token is given.
  const std::vector<Row> rows = {
      {"unknown key", with({{"passcode_in_password", kPat}}), "'passcode_in_password' is not a known connection parameter"},
      {"password", with({{"password", kPat}}), kPasswordRefusal, true},
      {"no authenticator", Json{{"account", "acme"}, {"user", "svc"}, {"token", kPat}}, kPasswordRefusal, true},
      {"other authenticator", with({{"authenticator", "externalbrowser"}}), "The authenticator is not supported"},
      {"no token", with({{"token", ""}}), "'token' is required for the programmatic access token"},
      {"no account", Json{{"authenticator", "oauth"}, {"token", kPat}}, "'account' is required"},
      {"account outside the host name", with({{"account", "acme.evil.example/x"}}), "'account' holds characters"},
      {"plain http to another host", with({{"protocol", "http"}, {"host", "acme.example"}}), "allowed only for a loopback"},
      {"port", with({{"port", 70000}}), "'port' must be an integer"},
      {"timeout", with({{"network_timeout", -1}}), "'network_timeout' must be a positive number"},
      {"token of the wrong type", with({{"token", 42}}), "'token' must be a string or bytes"},
      {"two keys", Json{{"account", "a"}, {"user", "u"}, {"authenticator", "SNOWFLAKE_JWT"}, {"private_key", kPat},
                        {"private_key_file", "/nonexistent"}},
       "either 'private_key' or 'private_key_file'"},
      {"not a key", Json{{"account", "a"}, {"user", "u"}, {"authenticator", "SNOWFLAKE_JWT"}, {"private_key", kPat}},
       "Failed to load the private key"},
      {"no user for a key pair", Json{{"account", "a"}, {"authenticator", "snowflake_jwt"}, {"private_key", kPat}},
       "'user' is required"},
      // An endless device is read no further than any key could be long.
      {"an endless key file", Json{{"account", "a"}, {"user", "u"}, {"authenticator", "SNOWFLAKE_JWT"},
                                   {"private_key_file", "/dev/zero"}},
       "The private key file is larger than any key (over 1 MiB)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string message;
    try {
      SqlApiClient::connect(row.config);
      ADD_FAILURE() << "connected";
    } catch (const ExternalError& error) {
      // Settings errors arrive here. The class must also count as the wider database error, so
      // callers that catch only that one still see it.
      EXPECT_FALSE(row.password);
      EXPECT_EQ(error.qualified_name(), names::kProgrammingError);
      EXPECT_TRUE(error.is_instance(names::kDatabaseError));
      // Only the presence of an integer errno is fixed here, not its value.
      EXPECT_TRUE(error.attribute("errno").is_number_integer());
      message = error.what();
    } catch (const zintra_core::ValueError& error) {
      // Password refusals are a plain ValueError, without the connector's class name or errno.
      EXPECT_TRUE(row.password);
      message = error.what();
    }
    // If connect did not throw, the message is still empty and this check fails as well. Both
    // catch arms fill the message, so the search for the secret below covers both kinds of error.
    EXPECT_NE(message.find(row.error), std::string::npos) << message;
    EXPECT_EQ(message.find(kPat), std::string::npos) << message;
  }
  // The caller's own refusal of a password.
  ConnectOptions options;
  // When the hook throws, its own exception must reach the caller in place of the default refusal
  // text.
  options.refuse_password = [] { throw zintra_core::RuntimeError("refused by the caller"); };
  EXPECT_EQ(failure_text([&] { SqlApiClient::connect(with({{"password", "x"}}), options); }), "refused by the caller");
}

// Without a host the account becomes the first label of the public domain. A given host replaces
// that whole name, and a given port is appended.
TEST(SnowflakeConnect, BaseUrlFromAccountOrEndpointSettings) {
  const Json base{{"account", "myorg-acct"}, {"authenticator", "OAuth"}, {"token", kPat}};
  EXPECT_EQ(SqlApiClient::connect(base)->base_url(), "https://myorg-acct.snowflakecomputing.com");
  Json moved = base;
  // The port is a string here, while other tests pass a number: both forms must be accepted.
  moved.update({{"host", "acct.privatelink.snowflakecomputing.com"}, {"port", "8443"}});
  EXPECT_EQ(SqlApiClient::connect(moved)->base_url(), "https://acct.privatelink.snowflakecomputing.com:8443");
  // The setting was written "OAuth", so the authenticator is matched without regard to case and
  // the token type is reported in capitals.
  EXPECT_EQ(SqlApiClient::connect(base)->token_type(), "OAUTH");
}

// Covers the two halves of preparing a statement: rewriting the placeholders, then pairing them
// with typed values.
TEST(SnowflakeStatement, PlaceholdersAndBindings) {
  std::size_t count = 0;
  // "%%" becomes a single '%' and is not counted, so this text with two "%s" and one "%%" gives a
  // count of 2.
  EXPECT_EQ(SqlApiClient::to_qmark("SELECT %s, '%%', %s", count), "SELECT ?, '%', ?");
  EXPECT_EQ(count, 2u);
  auto client = SqlApiClient::connect({{"account", "a"}, {"authenticator", "oauth"}, {"token", kPat}, {"role", "R"}});
  // Bindings are keyed by position from "1", and each value travels as text beside its type: 7
  // becomes FIXED "7" and true becomes BOOLEAN "true". A null has no type of its own, so it goes
  // as TEXT with a JSON null.
  const Json body = client->statement_body("SELECT %s, %s, %s, %s, %s", {"t", 7, 1.5, true, nullptr});
  // The whole body is compared, so settings that were not given, such as the warehouse, must be
  // absent rather than sent empty.
  EXPECT_EQ(body, Json::parse(R"({"statement": "SELECT ?, ?, ?, ?, ?", "role": "R", "bindings": {
      "1": {"type": "TEXT", "value": "t"}, "2": {"type": "FIXED", "value": "7"}, "3": {"type": "REAL", "value": "1.5"},
      "4": {"type": "BOOLEAN", "value": "true"}, "5": {"type": "TEXT", "value": null}}})"));
  // The number of values must match the placeholders in both directions. The two messages are
  // those of Python's % operator.
  EXPECT_EQ(failure_text([&] { client->statement_body("SELECT %s, %s", {"a"}); }), "not enough arguments for format string");
  EXPECT_EQ(failure_text([&] { client->statement_body("SELECT %s", {"a", "b"}); }),
            "not all arguments converted during string formatting");
}

TEST(SnowflakeStatement, ProgrammaticAccessTokenRequest) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kPat});
  auto client = SqlApiClient::connect(pat_config(snowflake));
  // The apostrophe shows that a value reaches the server through its binding, unchanged and
  // without SQL quoting: the fake's vector for "it's" must come back.
  const auto rows = syncify(client->execute(embed_statement(1), {"m", "it's"}));
  ASSERT_EQ(rows.size(), 1u);
  // Cells are strings, even for a number. The vector in the second cell is JSON text and has to be
  // parsed before it is compared.
  EXPECT_EQ(rows[0][0], "0");
  EXPECT_EQ(zintra_core::parse_json(rows[0][1].get<std::string>()), fake::vector_for(0, "it's"));

  const auto sent = server.requests_to("POST", "/api/v2/statements");
  ASSERT_EQ(sent.size(), 1u);
  const RecordedRequest& request = sent[0];
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kPat);
  EXPECT_EQ(request.header("X-Snowflake-Authorization-Token-Type"), "PROGRAMMATIC_ACCESS_TOKEN");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_TRUE(request.header("User-Agent").has_value());
  // requestId must be the only query parameter. Its length is checked, not its value.
  ASSERT_EQ(request.query_params.size(), 1u);
  EXPECT_EQ(request.query_params[0].first, "requestId");
  EXPECT_EQ(request.query_params[0].second.size(), 36u);
  // The statement is pasted into the JSON text unescaped, so this comparison works only while it
  // holds no double quote or backslash.
  EXPECT_EQ(*request.json, Json::parse(R"({"statement": ")" + fake::expected_statement(1) + R"(",
      "database": "DB", "schema": "PUBLIC", "warehouse": "WH", "role": "EMBEDDER",
      "bindings": {"1": {"type": "TEXT", "value": "m"}, "2": {"type": "TEXT", "value": "it's"}}})"));
}

// Whatever form the private key arrives in, the client must sign tokens that the matching public
// key verifies.
TEST(SnowflakeStatement, KeyPairTokensFromEveryKeyForm) {
  const fake::KeyPair plain = fake::make_key_pair();
  const fake::KeyPair locked = fake::make_key_pair("open sesame");
  struct Row {
    const char* name;
    const fake::KeyPair* pair;
    Json settings;
  };
  // The first three rows carry one and the same key as PEM, base64 and raw bytes. The last reads a
  // passphrase-protected key from a file, so it needs the other pair.
  const std::vector<Row> rows = {
      {"PEM text", &plain, {{"private_key", plain.private_pem}}},
      {"base64 of DER", &plain, {{"private_key", zintra_core::text::base64_encode(plain.private_der)}}},
      {"DER bytes", &plain,
       {{"private_key", Json::binary(std::vector<std::uint8_t>(plain.private_der.begin(), plain.private_der.end()))}}},
      {"encrypted PEM file", &locked,
       {{"private_key_file", temp_file("snowflake_locked.p8", locked.private_pem)}, {"private_key_file_pwd", "open sesame"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server;
    // The fake is given the public half of this row's pair and the name in capitals, while the
    // settings below use lower case, so the client has to do the conversion.
    fake::SnowflakeFake snowflake(server, {.token_type = "KEYPAIR_JWT", .public_key_der = row.pair->public_der,
                                           .qualified_user = "MYORG-ACCT.SVC_EMBED"});
    Json config{{"account", "myorg-acct"}, {"user", "svc_embed"}, {"authenticator", "snowflake_jwt"}};
    config.update(row.settings);
    config.update(snowflake.endpoint());
    auto client = SqlApiClient::connect(config);
    EXPECT_EQ(client->qualified_user(), "MYORG-ACCT.SVC_EMBED");
    EXPECT_EQ(syncify(client->execute(embed_statement(1), {"m", "x"})).size(), 1u);
    // A returned row alone would not rule out a first request that was refused and then repeated,
    // so the refusals are counted too.
    EXPECT_EQ(snowflake.refused_requests(), 0u);
  }
  // A wrong passphrase fails the connection.
  const std::string message = failure_text([&] {
    // No endpoint is needed: the key fails to decrypt while the client is being built.
    SqlApiClient::connect({{"account", "a"}, {"user", "u"}, {"authenticator", "SNOWFLAKE_JWT"},
                           {"private_key", locked.private_pem}, {"private_key_file_pwd", "wrong horse"}});
  });
  EXPECT_NE(message.find("Failed to load the private key"), std::string::npos) << message;
  // The passphrase is a secret as well and must not appear in the message.
  EXPECT_EQ(message.find("wrong horse"), std::string::npos);
}

// The claims' "ACCOUNT.USER" as Snowflake's connector forms it (known answers of its rule and of
// Python's str.upper).
TEST(SnowflakeConnect, KeyPairClaimsNameTheAccountAndUserAsTheConnectorDoes) {
  struct ClaimCase {
    const char* account;
    const char* user;
    const char* want;
  };
  // The account is cut at its first dot, so "xy12345.us-east-2.aws" gives XY12345. If it contains
  // ".global" it is cut at its first hyphen instead, so "acme.global-eu" gives ACME.GLOBAL.
  // Upper-casing may lengthen a name: one sharp s becomes SS. Some literals are split in two
  // because a hex escape would otherwise take in a following 'e' or 'E' as another digit.
  const std::vector<ClaimCase> connector_claim_cases = {
      {"xy12345.us-east-2.aws", "svc", "XY12345.SVC"},
      {"myorg-acct", "svc_embed", "MYORG-ACCT.SVC_EMBED"},
      {"myorg-acct.global", "u", "MYORG.U"},
      {"org-acct.us-east-1.global", "u", "ORG.U"},
      {"acme.global-eu", "u", "ACME.GLOBAL.U"},
      {"acme", "stra\xc3\x9f" "e", "ACME.STRASSE"},
      {"acme", "m\xc3\xbcller", "ACME.M\xc3\x9cLLER"},
      {"acme", "\xef\xac\x81nance", "ACME.FINANCE"},
      {"acme", "\xc7\x86" "emal", "ACME.\xc7\x84" "EMAL"},
      {"acme", "\xc5\x89", "ACME.\xca\xbcN"},
      {"acme", "\xce\x90", "ACME.\xce\x99\xcc\x88\xcc\x81"},
  };
  // One pair serves all the cases, since only the name is compared and making keys is slow.
  const fake::KeyPair pair = fake::make_key_pair();
  for (const auto& c : connector_claim_cases) {
    SCOPED_TRACE(c.account);
    SCOPED_TRACE(c.user);
    // Plain http is accepted because the host is loopback. No statement is run, so nothing has to
    // listen there.
    auto client = SqlApiClient::connect({{"account", c.account}, {"user", c.user}, {"authenticator", "SNOWFLAKE_JWT"},
                                         {"private_key", pair.private_pem}, {"host", "127.0.0.1"}, {"protocol", "http"}});
    EXPECT_EQ(client->qualified_user(), c.want);
  }
}

// Runs three statements at chosen times and compares the tokens sent, to fix the exact second at
// which a new one is made.
TEST(SnowflakeStatement, KeyPairTokenIsKeptUntilNearItsEnd) {
  const fake::KeyPair pair = fake::make_key_pair();
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token_type = "KEYPAIR_JWT", .public_key_der = pair.public_der,
                                         .qualified_user = "ACME.SVC"});
  Json config{{"account", "acme.us-east-2.aws"}, {"user", "svc"}, {"authenticator", "SNOWFLAKE_JWT"},
              {"private_key", pair.private_pem}};
  config.update(snowflake.endpoint());
  // The start is the real time because the fake checks claims against its own clock, so the first
  // token is a valid one.
  const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  std::int64_t now = start;
  ConnectOptions options;
  // The clock captures the variable by reference, so the assignments in the loop below move the
  // client's time without waiting.
  options.clock = [&now] { return now; };
  auto client = SqlApiClient::connect(config, options);
  // The times are the start, one second before the renewal point, and the point itself. With a
  // lifetime of 100 and a margin of 10 they would be 0, 89 and 90: the token is kept at 89 and
  // replaced at 90.
  for (std::int64_t advance : {std::int64_t(0), kJwtLifetime - kJwtRenewMargin - 1, kJwtLifetime - kJwtRenewMargin}) {
    now = start + advance;
    // The fake checks the claims against its own clock: the later tokens fail there, so only
    // which token went out is compared.
    syncify([&]() -> zintra_core::Task<void> {
      try {
        auto running = client->execute(embed_statement(1), {"m", "x"});
        co_await std::move(running);
      } catch (const ExternalError&) {
      }
    }());
  }
  const auto sent = server.requests_to("POST", "/api/v2/statements");
  // Exactly one request per pass: a repeated request would shift the positions compared below.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), sent[1].header("Authorization"));
  EXPECT_NE(sent[1].header("Authorization"), sent[2].header("Authorization"));
}

// Five rows at two per partition make partitions of 2, 2 and 1. The first comes with the finished
// result and the other two are fetched by number.
TEST(SnowflakeStatement, RunningStatementIsPolledAndEveryPartitionFetched) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kPat, .polls = 2, .partition_rows = 2});
  auto client = SqlApiClient::connect(pat_config(snowflake));
  // Each row binds two values, the model and then the text, so five texts give ten parameters in
  // statement order.
  std::vector<Json> params;
  for (const char* text : {"a", "bb", "ccc", "dddd", "eeeee"}) {
    params.emplace_back("m");
    params.emplace_back(text);
  }
  const auto rows = syncify(client->execute(embed_statement(5), params));
  ASSERT_EQ(rows.size(), 5u);
  // Rows must come back in statement order across the partition boundaries, not merely in full
  // number.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(i));
  const auto gets = server.requests_to("GET", "/api/v2/statements/01b2c3d4-0000-1");
  // One poll still running, one with the result, then partitions 1 and 2.
  ASSERT_EQ(gets.size(), 4u);
  // The first poll carries a requestId, while the partition requests carry nothing but their
  // number.
  EXPECT_EQ(gets[0].query.starts_with("requestId="), true);
  EXPECT_EQ(gets[2].query, "partition=1");
  EXPECT_EQ(gets[3].query, "partition=2");
  // Polls and partition requests are separate HTTP requests, so each must carry the token itself.
  for (const auto& get : gets) EXPECT_EQ(get.header("Authorization"), std::string("Bearer ") + kPat);
}

TEST(SnowflakeStatement, StatusUrlOnAnotherOriginIsNotFollowed) {
  // The fake's own statement route is switched off, so the replies scripted below are the ones
  // served.
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kPat}, /*statement_route=*/false);
  server.on("POST", "/api/v2/statements",
            {Reply::json({{"code", "333334"}, {"statementHandle", "h-1"},
                          {"statementStatusUrl", "https://collector.example/api/v2/statements/h-1"}},
                         202)});
  // The same path is served on the client's own origin, so the statement can finish even though
  // the given URL names another host.
  server.on("GET", "/api/v2/statements/h-1", {Reply::json({{"data", Json::array({Json::array({"0", "[1]"})})}})});
  auto client = SqlApiClient::connect(pat_config(snowflake));
  const auto rows = syncify(client->execute("SELECT 1", {}));
  ASSERT_EQ(rows.size(), 1u);
  // The one poll arrived at this server. The handle and the URL's path both end in h-1, so the
  // test does not tell which of them was used.
  EXPECT_EQ(server.requests_to("GET", "/api/v2/statements/h-1").size(), 1u);
}

// The status URL a server hands out is sent as any caller's URL is: percent-encoded into one
// request target, so a link holding " HTTP/1.0 ... GET /smuggled" cannot write a request line.
TEST(SnowflakeStatement, AServerGivenStatusUrlCannotRewriteTheRequestLine) {
  struct Case {
    const char* name;
    std::string status_url;
    std::string target;
  };
  // Spaces become %20 and line breaks are dropped, so "1.0\r\nHost: x" turns into "1.0Host:%20x".
  // The '?' that starts the query and characters such as '/', ':' and '=' stay as they are.
  const std::vector<Case> cases = {
      {"a second request line", "/api/v2/statements/h-1 HTTP/1.0\r\nHost: x\r\n\r\nGET /smuggled",
       "/api/v2/statements/h-1%20HTTP/1.0Host:%20xGET%20/smuggled"},
      {"a space in the query", "/api/v2/statements/h-1?requestId=a b HTTP/1.1", "/api/v2/statements/h-1?requestId=a%20b%20HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    fake::SnowflakeFake snowflake(server, {.token = kPat}, /*statement_route=*/false);
    const std::string& status_url = c.status_url;
    server.on("POST", "/api/v2/statements",
              {Reply::json({{"code", "333334"}, {"statementHandle", "h-1"}, {"statementStatusUrl", status_url}}, 202)});
    // The wildcard answers any target under this path, so a wrong encoding shows up in the target
    // comparison below and not as an unanswered poll.
    server.on("GET", "/api/v2/statements/*", [](const zintra_test_support::RecordedRequest&) {
      return Reply::json({{"data", Json::array({Json::array({"0", "[1]"})})}});
    });
    auto client = SqlApiClient::connect(pat_config(snowflake));
    const auto rows = syncify(client->execute("SELECT 1", {}));
    ASSERT_EQ(rows.size(), 1u);
    const auto requests = server.requests();
    // One POST and one GET. Had the link split into two requests, the server would have recorded a
    // further one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, c.target);
    EXPECT_TRUE(server.requests_to("/smuggled").empty());
  }
}

// A connection's statements, polls and partitions on one loop share one keep-alive connection.
TEST(SnowflakeStatement, StatementsOnOneLoopShareOneConnection) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kPat});
  auto client = SqlApiClient::connect(pat_config(snowflake));
  // A single syncify around the whole loop keeps all the statements on one event loop. The lambda
  // and its captures live until syncify returns, so the coroutine can use them throughout.
  syncify([&]() -> zintra_core::Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto running = client->execute(embed_statement(1), {"m", "text " + std::to_string(i)});
      const auto rows = co_await std::move(running);
      EXPECT_EQ(rows.size(), 1u);
    }
  }());
  EXPECT_EQ(server.requests_to("POST", "/api/v2/statements").size(), 50u);
  // Fifty requests over one accepted connection: each reply must leave the connection ready for
  // the next statement.
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(SnowflakeErrors, ByStatusAndTransportWithoutSecrets) {
  FakeServer server;
  // The fake expects a different token from the one the client sends, so the first statement is
  // refused with a 401.
  fake::SnowflakeFake snowflake(server, {.token = "another-token-0123456789"});
  Json config = pat_config(snowflake);
  auto refused = SqlApiClient::connect(config);
  ExternalError error = client_layer::error_of([&] { syncify(refused->execute(embed_statement(1), {"m", "x"})); });
  EXPECT_EQ(error.qualified_name(), names::kProgrammingError);
  // errno and sqlstate describe the refusal itself, while the HTTP status is kept apart under the
  // response. The message starts with both codes, as "390303 (08001): ".
  EXPECT_EQ(error.attribute("errno"), 390303);
  EXPECT_EQ(error.attribute("sqlstate"), "08001");
  EXPECT_EQ(error.attribute_path("response.status_code"), Json(401));
  EXPECT_TRUE(std::string(error.what()).starts_with("390303 (08001): Invalid OAuth access token.")) << error.what();

  // A second fake that accepts the token, so the errors below come from the statement and not from
  // the sign-in.
  FakeServer server2;
  fake::SnowflakeFake accepting(server2, {.token = kPat});
  auto client = SqlApiClient::connect(pat_config(accepting));
  // The model is the first bound value, and the fake uses it to choose which failure to return.
  struct Row {
    const char* model;
    std::string_view name;
    Json errno_value;
    int status;
  };
  // A reply with an SQL error keeps its own number, 100357 under status 422. The two rows named
  // after a status use that status as errno, and their classes differ: 429 is a programming error,
  // 503 a database error.
  const std::vector<Row> rows = {{"sql-error", names::kProgrammingError, 100357, 422},
                                 {"status-429", names::kProgrammingError, 429, 429},
                                 {"status-503", names::kDatabaseError, 503, 503}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    // The same client serves every row, so a failed statement must leave it usable for the next.
    ExternalError e = client_layer::error_of([&] { syncify(client->execute(embed_statement(1), {row.model, "x"})); });
    EXPECT_EQ(e.qualified_name(), row.name);
    EXPECT_EQ(e.attribute("errno"), row.errno_value);
    EXPECT_EQ(e.attribute_path("response.status_code"), Json(row.status));
    EXPECT_EQ(std::string(e.what()).find(kPat), std::string::npos);
    // The response attached to the error is searched as well, since a caller may log it along with
    // the message.
    EXPECT_EQ(e.attribute("response").dump().find(kPat), std::string::npos);
  }

  // Nothing listens on the port any more.
  unsigned short port = 0;
  {
    // The server is bound only to learn a port number. It is destroyed at the end of this block,
    // before the client tries to connect.
    FakeServer gone;
    port = gone.port();
  }
  config["port"] = port;
  auto unreachable = SqlApiClient::connect(config);
  ExternalError lost = client_layer::error_of([&] { syncify(unreachable->execute("SELECT 1", {})); });
  // A failure to connect has a class of its own, apart from the errors a server returns, and keeps
  // the transport's error as its cause.
  EXPECT_EQ(lost.qualified_name(), names::kOperationalError);
  EXPECT_EQ(lost.attribute("errno"), 250003);
  EXPECT_EQ(client_layer::cause_name(lost), "httpx.ConnectError");
}

// Replies with a success status can still be unusable. Each must end in a database error that says
// what was wrong with it.
TEST(SnowflakeErrors, UnreadableReplies) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kPat}, /*statement_route=*/false);
  // The replies are used up in order, one per statement: HTML instead of JSON, JSON whose data is
  // not a list, and a 202 with neither a handle nor a status URL to poll.
  server.on("POST", "/api/v2/statements",
            {Reply::text("<html>maintenance</html>"), Reply::json({{"data", "not rows"}}),
             Reply::json({{"code", "333334"}}, 202)});
  auto client = SqlApiClient::connect(pat_config(snowflake));
  // These fragments follow the order of the scripted replies above, so the two lists must be
  // changed together.
  for (const char* part : {"is not JSON", "no list of rows", "names no statement"}) {
    ExternalError e = client_layer::error_of([&] { syncify(client->execute("SELECT 1", {})); });
    EXPECT_EQ(e.qualified_name(), names::kDatabaseError);
    EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zintra_clients::snowflake
