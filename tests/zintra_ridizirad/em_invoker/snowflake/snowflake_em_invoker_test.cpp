// SnowflakeEMInvoker against the loopback SQL API fake (support/snowflake_fake.hpp), which accepts
// only the AI_EMBED union with "?" for every value: statements and bindings, values that travel
// only as bindings, ignored hyperparameters, both vector forms, polling and partitions, the three
// authentications, the connection opened once and again after a failure, the refusals, and the
// provider contract.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/fake_server.hpp"
#include "support/snowflake_fake.hpp"
#include "zintra_clients/snowflake/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/snowflake_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::snowflake_fake;
using zintra_clients::snowflake::SqlApiClient;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;

constexpr const char* kToken = "pat-canary-snowflake-0123456789";
constexpr const char* kModel = "snowflake-arctic-embed-m-v1.5";

// The provider call and the connection step open to the tests; the opening counted and, when
// asked, slowed down so that concurrent first calls meet.
class OpenSnowflake : public SnowflakeEMInvoker {
 public:
  using SnowflakeEMInvoker::do_invoke;
  using SnowflakeEMInvoker::SnowflakeEMInvoker;
  // Hides the base create: without it the tests would get a plain SnowflakeEMInvoker, whose
  // openings are neither counted nor delayed.
  static std::shared_ptr<OpenSnowflake> create(Options options) { return make<OpenSnowflake>(std::move(options)); }
  // Raised on entry, before the delay and the base step, so an opening that fails counts as well.
  std::atomic<int> openings{0};
  // Zero skips the wait. Set it before the first invoke, since the value is read when a connection
  // opens.
  double opening_delay = 0.0;

 protected:
  Task<std::shared_ptr<SqlApiClient>> open_connection(Json config) override {
    ++openings;
    if (opening_delay > 0) {
      // The wait comes before the base step, so no connection exists yet when a second call
      // arrives. An invoker that let that call open its own connection would end with openings at
      // 2.
      auto waiting = zintra_core::concurrency::sleep(opening_delay);
      co_await std::move(waiting);
    }
    auto opening = SnowflakeEMInvoker::open_connection(std::move(config));
    co_return co_await std::move(opening);
  }
};

// Settings the fake accepts only if it was built with the same kToken.
Json pat_config(const fake::SnowflakeFake& snowflake) {
  Json config{{"account", "acme"}, {"user", "svc"}, {"authenticator", "programmatic_access_token"},
              {"token", kToken}, {"warehouse", "WH"}};
  // Merged last, so a key that the endpoint also holds replaces the one above.
  config.update(snowflake.endpoint());
  return config;
}

// Leaves the common options at their defaults; the provider contract fills them in on the result.
SnowflakeEMInvoker::Options options_for(Json config, std::string model = kModel) {
  return {.model_name = std::move(model), .connection_config = std::move(config)};
}

// Bodies of the statement requests in the order received, copied out so that later traffic does
// not change them. Each request must have carried a JSON body, because the pointer is followed
// without a check.
std::vector<Json> statements(const FakeServer& server) {
  std::vector<Json> out;
  for (const auto& request : server.requests_to("POST", "/api/v2/statements")) out.push_back(*request.json);
  return out;
}

// The fake's vector for a text at a given row of its batch, as doubles. Both the row and the text
// go in, so pass the position within the batch, not a running count across calls.
Vector expected_vector(std::size_t index, const std::string& text) {
  Vector out;
  for (const Json& x : fake::vector_for(index, text)) out.push_back(x.get<double>());
  return out;
}

// The builder is checked first on its own, with its %s placeholders, then the request as it is
// sent. Each text takes two placeholders, model first and text second, so two texts give four.
TEST(SnowflakeEMStatement, RowsPerTextAndTheirBindings) {
  // The literal idx and the ORDER BY tie each vector to its input: SQL promises no row order for a
  // UNION ALL, so without them vectors could come back against the wrong texts.
  EXPECT_EQ(build_ai_embed_statement(2),
            "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(%s, %s)::ARRAY AS vector UNION ALL SELECT 1 AS idx, "
            "AI_EMBED(%s, %s)::ARRAY AS vector) ORDER BY idx");
  EXPECT_EQ(build_ai_embed_statement(1),
            "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(%s, %s)::ARRAY AS vector) ORDER BY idx");

  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kToken});
  auto invoker = SnowflakeEMInvoker::create(options_for(pat_config(snowflake)));
  // Quotes, placeholders and SQL in the texts: the fake refuses any statement but the plain union,
  // so these reach it only as bindings.
  const std::vector<std::vector<std::string>> batches = {
      {"solo"}, {"it's \"quoted\"", "100%s done %%"}, {"x'); DROP TABLE users; --", "; DROP TABLE t", "?"}};
  // One invoker serves batches of one, two and three texts, so a statement kept from an earlier
  // batch size would fail here.
  for (const auto& texts : batches) {
    SCOPED_TRACE(texts.size());
    std::vector<EMContent> content(texts.begin(), texts.end());
    const auto vectors = syncify(invoker->invoke(std::move(content)));
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], expected_vector(i, texts[i]));
    // The calls run one after another, so the last recorded statement belongs to this batch.
    const Json sent = statements(server).back();
    EXPECT_EQ(sent["statement"], fake::expected_statement(texts.size()));
    Json bindings = Json::object();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Binding keys are strings counted from 1: odd ones hold the model, even ones the text. For
      // i = 1 these are "3" and "4", so "100%s done %%" must arrive under "4" with its percent
      // signs untouched.
      bindings[std::to_string(2 * i + 1)] = {{"type", "TEXT"}, {"value", kModel}};
      bindings[std::to_string(2 * i + 2)] = {{"type", "TEXT"}, {"value", texts[i]}};
    }
    EXPECT_EQ(sent["bindings"], bindings);
    EXPECT_EQ(sent["warehouse"], "WH");
  }
  // Counted over all three batches, so a refusal followed by a successful second attempt would
  // still show.
  EXPECT_EQ(snowflake.refused_requests(), 0u);
}

TEST(SnowflakeEMStatement, HyperparametersChangeNothing) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kToken});
  auto invoker = SnowflakeEMInvoker::create(options_for(pat_config(snowflake)));
  syncify(invoker->invoke({"a", "b"}));
  // "statement" is also the name of the request's own SQL field: merging the hyperparameters into
  // the body would overwrite the SQL, and "dimensions" would add a key. Comparing the whole bodies
  // below catches either.
  syncify(invoker->invoke({"a", "b"}, {.hyperparameters = Kwargs{{"dimensions", 8}, {"statement", "DROP"}}}));
  const auto sent = statements(server);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
}

TEST(SnowflakeEMVectors, JsonTextAndListsReadAlike) {
  std::vector<std::vector<Vector>> results;
  // The vector form is fixed when the fake is built, so each pass needs its own server, fake and
  // invoker.
  for (bool lists : {false, true}) {
    FakeServer server;
    fake::SnowflakeFake snowflake(server, {.token = kToken, .vectors_as_lists = lists});
    auto invoker = SnowflakeEMInvoker::create(options_for(pat_config(snowflake)));
    results.push_back(syncify(invoker->invoke({"one", "three"})));
  }
  EXPECT_EQ(results[0], results[1]);
  // Equality alone would also hold if both forms were misread in the same way, so one vector is
  // checked against the known value.
  EXPECT_EQ(results[0][1], expected_vector(1, "three"));
}

TEST(SnowflakeEMVectors, RunningStatementAndPartitions) {
  FakeServer server;
  // Three rows at two per partition make partitions of two rows and one, and the single poll keeps
  // the result out of the first reply.
  fake::SnowflakeFake snowflake(server, {.token = kToken, .polls = 1, .partition_rows = 2});
  auto invoker = SnowflakeEMInvoker::create(options_for(pat_config(snowflake)));
  const std::vector<std::string> texts = {"a", "bb", "ccc"};
  const auto vectors = syncify(invoker->invoke(std::vector<EMContent>(texts.begin(), texts.end())));
  ASSERT_EQ(vectors.size(), 3u);
  // Rows are numbered across partitions: "ccc" is the first row of the second partition but must
  // match index 2.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], expected_vector(i, texts[i]));
  // The status asked once (the result), then the second partition.
  EXPECT_EQ(server.requests_to("GET", "/api/v2/statements/01b2c3d4-0000-1").size(), 2u);
}

TEST(SnowflakeEMContent, NonTextRefusedAndEmptyBatchSendsNothing) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kToken});
  auto invoker = OpenSnowflake::create(options_for(pat_config(snowflake)));
  // The hex escape ends at P, which is not a hex digit, so the literal holds exactly the four
  // bytes counted.
  auto image = std::make_shared<schema::Attachment>(schema::Attachment::from_bytes(std::string("\x89PNG", 4), "x.png"));
  // The valid text comes first, so an invoker that sent items before checking the whole batch
  // would leave a request behind.
  EMBatch batch(2);
  batch[0].emplace<EMContent>(std::string("text"));
  batch[1].emplace<EMContent>(std::move(image));
  try {
    // Calls the provider step directly, without the handling that invoke puts around it.
    syncify(invoker->do_invoke(batch, Kwargs{}));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RidiziradTypeError& error) {
    EXPECT_EQ(error.message(), "This model only supports text (str) content. Pass text content and retry.");
  }
  EXPECT_TRUE(syncify(invoker->invoke(std::vector<EMContent>{})).empty());
  // These three checks cover both the refused batch and the empty one: neither may send a request
  // or even open a connection.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(invoker->openings, 0);
  EXPECT_EQ(invoker->connection(), nullptr);
}

TEST(SnowflakeEMAuth, KeyPairAndOAuthHeaders) {
  const fake::KeyPair pair = fake::make_key_pair("p@ss phrase");
  const std::string key_file = ::testing::TempDir() + "/snowflake_em_key.p8";
  // The temporary stream closes at the end of this statement, so the key is fully on disk before
  // the invoker reads it.
  std::ofstream(key_file, std::ios::binary) << pair.private_pem;
  {
    FakeServer server;
    // The fake gets only the public half of the key. It expects the account and user in upper
    // case, so "acme" and "svc" from the settings must reach it as ACME.SVC.
    fake::SnowflakeFake snowflake(server, {.token_type = "KEYPAIR_JWT", .public_key_der = pair.public_der,
                                           .qualified_user = "ACME.SVC"});
    Json config{{"account", "acme"}, {"user", "svc"}, {"authenticator", "SNOWFLAKE_JWT"},
                {"private_key_file", key_file}, {"private_key_file_pwd", "p@ss phrase"}};
    config.update(snowflake.endpoint());
    auto invoker = SnowflakeEMInvoker::create(options_for(config));
    EXPECT_EQ(syncify(invoker->invoke("hello")), expected_vector(0, "hello"));
    EXPECT_EQ(snowflake.accepted_tokens().size(), 1u);
    EXPECT_EQ(snowflake.refused_requests(), 0u);
  }
  {
    FakeServer server;
    fake::SnowflakeFake snowflake(server, {.token_type = "OAUTH", .token = kToken});
    // No user is given here: the token alone has to be enough for OAuth.
    Json config{{"account", "acme"}, {"authenticator", "oauth"}, {"token", kToken}};
    config.update(snowflake.endpoint());
    auto invoker = SnowflakeEMInvoker::create(options_for(config));
    syncify(invoker->invoke("hello"));
    const auto sent = server.requests_to("POST", "/api/v2/statements");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent[0].header("X-Snowflake-Authorization-Token-Type"), "OAUTH");
  }
}

TEST(SnowflakeEMConnection, OpenedOnceKeptAndOpenedAgainAfterAFailure) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kToken});
  auto invoker = OpenSnowflake::create(options_for(pat_config(snowflake)));
  invoker->opening_delay = 0.05;
  // Two first calls at once: one opening.
  syncify([&]() -> Task<void> {
    // The coroutine reads its captures through the lambda object, which lives until the enclosing
    // syncify statement ends, and syncify returns only once both calls are done.
    auto first = invoker->invoke("a");
    auto second = invoker->invoke("b");
    auto both = zintra_core::concurrency::parallel_gather(std::move(first), std::move(second));
    co_await std::move(both);
  }());
  EXPECT_EQ(invoker->openings, 1);
  const auto connection = invoker->connection();
  ASSERT_NE(connection, nullptr);
  syncify(invoker->release_resources());
  syncify(invoker->invoke("c"));
  EXPECT_EQ(invoker->connection(), connection) << "release_resources dropped the connection";
  // Backs up the pointer comparison: the call after the release used the existing connection and
  // opened none.
  EXPECT_EQ(invoker->openings, 1);

  // A key file that is not there yet: the first call fails and leaves no connection, the next
  // one, once the file exists, connects.
  const fake::KeyPair pair = fake::make_key_pair();
  FakeServer key_server;
  fake::SnowflakeFake keyed(key_server, {.token_type = "KEYPAIR_JWT", .public_key_der = pair.public_der,
                                         .qualified_user = "ACME.SVC"});
  const std::string key_file = ::testing::TempDir() + "/snowflake_em_late_key.p8";
  // A file left by an earlier run would let the first call succeed. The result is ignored because
  // a missing file is the state wanted.
  std::remove(key_file.c_str());
  Json config{{"account", "acme"}, {"user", "svc"}, {"authenticator", "SNOWFLAKE_JWT"}, {"private_key_file", key_file}};
  config.update(keyed.endpoint());
  auto late = OpenSnowflake::create(options_for(config));
  EXPECT_THROW(syncify(late->invoke("a")), exceptions::BaseInvokerError);
  EXPECT_EQ(late->connection(), nullptr);
  std::ofstream(key_file, std::ios::binary) << pair.private_pem;
  EXPECT_EQ(syncify(late->invoke("a")), expected_vector(0, "a"));
  // One failed opening and one that worked. A remembered failure would have stopped the count at 1
  // and made the second call throw.
  EXPECT_EQ(late->openings, 2);
}

TEST(SnowflakeEMConnection, SettingsRefusedAtTheFirstCallAndCopiedAtConstruction) {
  FakeServer server;
  fake::SnowflakeFake snowflake(server, {.token = kToken});
  Json config = pat_config(snowflake);
  // The rest of the settings would connect, so the password's presence alone causes the refusal.
  // Creation still succeeds; the error comes with the first invoke.
  config["password"] = "hunter2-canary";
  auto with_password = SnowflakeEMInvoker::create(options_for(config));
  try {
    syncify(with_password->invoke("a"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RidiziradValueError& error) {
    // The full text is compared, which also shows that the password's value is not repeated in it.
    EXPECT_EQ(error.message(),
              "Password authentication is not supported. Use a programmatic access token, key-pair (SNOWFLAKE_JWT) or "
              "OAuth authentication in connection_config and retry.");
  }

  Json unknown = pat_config(snowflake);
  unknown["passcode"] = "123456-canary";
  auto with_unknown = SnowflakeEMInvoker::create(options_for(unknown));
  try {
    syncify(with_unknown->invoke("a"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::BaseInvokerError& error) {
    // Message and debug details are searched together: the parameter's name must appear so the
    // caller can find the mistake, while its value must appear in neither.
    const std::string text = error.message() + zintra_core::pyfmt::str(error.debug_info());
    EXPECT_NE(text.find("'passcode' is not a known connection parameter"), std::string::npos) << text;
    EXPECT_EQ(text.find("123456-canary"), std::string::npos) << text;
  }
  // Both refusals came before anything was sent.
  EXPECT_EQ(server.request_count(), 0u);

  // The caller's later change of the mapping reaches no connection.
  Json caller = pat_config(snowflake);
  // The settings are copied into the options here, so the change on the next line touches only the
  // local object. The fake knows only kToken, so a request with the later token would count as
  // refused.
  auto invoker = SnowflakeEMInvoker::create(options_for(caller));
  caller["token"] = "changed-later";
  syncify(invoker->invoke("a"));
  EXPECT_EQ(snowflake.refused_requests(), 0u);

  // The same provider reached by name: the part before the slash selects it, the rest is the
  // model, and the connection settings travel as a keyword argument.
  auto built = build_em_invoker(std::string("snowflake/") + kModel, nullptr,
                                Kwargs{{"connection_config", pat_config(snowflake)}});
  EXPECT_EQ(built->class_name(), "SnowflakeEMInvoker");
  EXPECT_EQ(syncify(built->invoke("z")), expected_vector(0, "z"));
}

TEST(SnowflakeEMInvoker, ProviderContract) {
  FakeServer server;
  // The fake leaves the statement route free, because the contract kit answers on that path itself
  // through the callbacks below.
  fake::SnowflakeFake snowflake(server, {.token = kToken}, /*statement_route=*/false);
  // The callbacks hand each request to the fake, so replies keep its usual form. Inputs are
  // counted as bindings divided by two, since each text brings a model and a value: six bindings
  // mean three texts. The hyperparameter values 6 and 4 are marked as ignored, in line with the
  // test above where they leave the request unchanged.
  testing::check_em_provider_contract(testing::contract_on_fake(
      server,
      {.path = "/api/v2/statements",
       .answer = [&snowflake](const zintra_test_support::RecordedRequest& r) { return snowflake.answer_statement(r); },
       .one_short = [&snowflake](const zintra_test_support::RecordedRequest& r) { return snowflake.answer_statement(r, 1); },
       .retryable_error = fake::error_reply(429),
       .input_count = [](const Json& body) { return body.at("bindings").size() / 2; }},
      {.build = [&snowflake](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
         // Fresh options for each invoker the kit builds; only the common part comes from the kit,
         // while model and connection stay those of the fake.
         auto options = options_for(pat_config(snowflake));
         options.common = std::move(common);
         return SnowflakeEMInvoker::create(std::move(options));
       },
       .hyperparameter = "dimensions",
       .default_value = 6,
       .call_value = 4,
       .provider_name = "snowflake",
       .hyperparameters_ignored = true}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
