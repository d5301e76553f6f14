// HuggingFaceEMInvoker and its layer against the HuggingFace fake (support/huggingface_fake.hpp),
// reached through model_kwargs "base_url": the key, one request per text in text order, the
// result shapes, the layer's refusals, release, errors and the provider contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/huggingface_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/huggingface/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/huggingface_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::huggingface_fake;
namespace hf = zintra_clients::huggingface;

constexpr const char* kModel = "sentence-transformers/all-MiniLM-L6-v2";
// The environment test gives its own keys. The overload test searches the error text for this
// value, so it must stay a string that could not turn up there by chance.
constexpr const char* kToken = "hf_test_token_0001";

// Each test gets a fresh fixture with its own server, so request counts start at zero and a test
// may check exact totals.
class HuggingFaceEMInvokerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server_); }

  // The path becomes `base_url`, and so picks which of the fake's answers the invoker meets:
  // pooled, batched, per token or overloaded. The key is fixed to kToken here, so a test about
  // keys has to build its own invoker.
  std::shared_ptr<HuggingFaceEMInvoker> invoker(const char* path = fake::kPooledPath, EMInvokerOptions common = {}) {
    return HuggingFaceEMInvoker::create({.model_name = kModel,
                                         .api_key = SecretStr(kToken),
                                         .model_kwargs = Kwargs{{"base_url", server_.url(path)}},
                                         .common = std::move(common)});
  }
  // Returns the recorded requests by value. A reference into the result, such as one to `back()`,
  // dies at the end of the full expression unless the element is copied. `back()` also needs at
  // least one recorded request.
  std::vector<RecordedRequest> sent() const { return server_.requests(); }

  FakeServer server_;
};

// The rows share one server, so the newest request is the current row's. Each row can end in two
// ways: construction succeeds and the header is compared, or RidiziradValueError is caught. Both
// branches check `bearer`, so the wrong outcome fails the row either way.
TEST_F(HuggingFaceEMInvokerTest, TheKeyIsGivenOrReadFromTheEnvironment) {
  struct Row {
    const char* name;
    std::optional<SecretStr> api_key;
    const char* env;
    const char* bearer;  // nullptr: the refusal
  };
  const std::vector<Row> rows = {
      {"given, the variable set", SecretStr("hf_given_key_1"), "hf_env_key_0001", "Bearer hf_given_key_1"},
      {"empty, the variable set", SecretStr(""), "hf_env_key_0001", "Bearer hf_env_key_0001"},
      {"none, the variable empty", std::nullopt, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one pass of the loop and must exist before `create`, because the key is looked up
    // during construction: the refusal is expected with no call made.
    ScopedEnv env("HF_TOKEN", row.env);
    try {
      auto made = HuggingFaceEMInvoker::create(
          {.model_name = kModel, .api_key = row.api_key, .model_kwargs = Kwargs{{"base_url", server_.url(fake::kPooledPath)}}});
      // Reached only when construction succeeded. A row that expects the refusal stops here,
      // before a null `bearer` could be turned into a std::string below.
      ASSERT_NE(row.bearer, nullptr);
      syncify(made->invoke("hi"));
      EXPECT_EQ(sent().back().header("authorization"), std::string(row.bearer));
    } catch (const exceptions::RidiziradValueError& error) {
      EXPECT_EQ(row.bearer, nullptr) << error.what();
      EXPECT_NE(std::string(error.what())
                    .find("The API key is missing. Provide `api_key` or set the 'HF_TOKEN' environment variable and retry."),
                std::string::npos)
          << error.what();
    }
  }
}

// Shows that vectors follow the order of the texts and not the order of the answers. If results
// were gathered as they arrived, the vector for "second" could land at index 0 and the comparison
// by index would fail.
TEST_F(HuggingFaceEMInvokerTest, OneRequestPerTextInTextOrderWithTheHyperparameters) {
  // The first text's answer comes last.
  FakeServer slow_first;
  // The answer is computed from the request's own text, so each vector identifies the text it
  // belongs to. `get<std::string>()` also throws if "inputs" is a list, which holds the invoker to
  // one text per request.
  slow_first.on("POST", "/e", [](const RecordedRequest& request) {
    const std::string text = request.json->at("inputs").get<std::string>();
    Reply reply = Reply::json(fake::vector_of(text));
    // Holds back the first text's response by 150 ms while the other two are answered at once,
    // which makes the arrival order differ from the text order.
    if (text == "first text") reply.head_delay = zintra_test_support::Ms{150};
    return reply;
  });
  auto made = HuggingFaceEMInvoker::create(
      {.model_name = kModel, .api_key = SecretStr(kToken), .model_kwargs = Kwargs{{"base_url", slow_first.url("/e")}}});
  const std::vector<std::string> texts = {"first text", "second", "third one"};
  auto vectors = syncify(made->invoke({texts[0], texts[1], texts[2]},
                                      {.hyperparameters = Kwargs{{"normalize", true}, {"truncate", false}}}));
  ASSERT_EQ(vectors.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Json(vectors[i]), fake::vector_of(texts[i])) << i;
  auto requests = slow_first.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    // The three keys are "inputs", "normalize" and "truncate". Checking the size as well as the
    // values catches any extra field, for instance a model name slipping into the body.
    EXPECT_EQ(request.json->size(), 3u) << request.body;
    EXPECT_EQ(request.json->at("normalize"), true);
    EXPECT_EQ(request.json->at("truncate"), false);
  }
  // An empty batch sends nothing.
  EXPECT_TRUE(syncify(made->invoke(std::vector<EMContent>{})).empty());
  // The server's record is cumulative, so the total stays at the three requests of the earlier
  // batch when the empty one adds none.
  EXPECT_EQ(slow_first.requests().size(), 3u);
}

// The pooled and the batched path must both give the same flat vector for "abc". The path with one
// vector per token cannot be reduced to a single vector and must raise ProviderInternalError,
// naming the input's index and the shape that was found.
TEST_F(HuggingFaceEMInvokerTest, ResultShapes) {
  struct Row {
    const char* path;
    const char* error;  // nullptr: the pooled vector
  };
  const std::vector<Row> rows = {
      {fake::kPooledPath, nullptr},
      {fake::kBatchedPath, nullptr},
      {fake::kTokensPath, "The provider returned no usable embedding vector for input 0 (a list of lists)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    try {
      Vector vector = syncify(invoker(row.path)->invoke("abc"));
      // Fails a row that expected an error but got a vector. The catch block holds the opposite
      // check, so neither outcome can pass unnoticed.
      ASSERT_EQ(row.error, nullptr);
      EXPECT_EQ(Json(vector), fake::vector_of("abc"));
    } catch (const exceptions::ProviderInternalError& error) {
      ASSERT_NE(row.error, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(row.error), std::string::npos) << error.what();
    }
  }
}

// The calls are stored as functions and run one by one in the loop, so a throwing row does not
// keep the later ones from running. They cover three layers: the invoker's construction, the
// client's keyword form and the check of a single call's arguments.
TEST_F(HuggingFaceEMInvokerTest, RefusalsAtConstructionAndBeforeSending) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"model in model_kwargs",
       [&] { HuggingFaceEMInvoker::create({.model_name = kModel, .api_key = SecretStr(kToken), .model_kwargs = Kwargs{{"model", "x"}}}); },
       "AsyncInferenceClient.__init__() got multiple values for keyword argument 'model'"},
      {"token in model_kwargs",
       [&] { HuggingFaceEMInvoker::create({.model_name = kModel, .api_key = SecretStr(kToken), .model_kwargs = Kwargs{{"token", "x"}}}); },
       "AsyncInferenceClient.__init__() got multiple values for keyword argument 'token'"},
      {"another provider",
       [&] { HuggingFaceEMInvoker::create({.model_name = kModel, .api_key = SecretStr(kToken), .model_kwargs = Kwargs{{"provider", "together"}}}); },
       "Provider 'together' is not supported"},
      {"a model name stepping up",
       [&] { HuggingFaceEMInvoker::create({.model_name = "org/../../api/whoami", .api_key = SecretStr(kToken)}); },
       "Invalid model name: 'org/../../api/whoami'."},
      {"a model name with a query",
       [&] {
         // The client is built without a model, and the bad name comes as a keyword of the call.
         // This reaches the name check made per call, whereas the row before it is refused during
         // construction.
         hf::AsyncInferenceClient client({.token = SecretStr(kToken)});
         syncify(client.feature_extraction("a", {{"model", "org/m?x=1"}}));
       },
       "Invalid model name: 'org/m?x=1'."},
      {"an unknown keyword",
       [&] { syncify(invoker()->invoke("a", {.hyperparameters = Kwargs{{"dimensions", 3}}})); },
       "feature_extraction() got an unexpected keyword argument 'dimensions'"},
      {"api_key beside token",
       [&] { hf::AsyncInferenceClient::from_kwargs({{"token", "a-token-1"}, {"api_key", "a-token-2"}}); },
       "Received both `token` and `api_key` arguments."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = refusal_text(row.call);
    EXPECT_NE(text.find(row.message), std::string::npos) << text;
  }
  // The unknown keyword row uses an invoker aimed at this server, so an empty record shows that
  // the keyword was refused before any request went out.
  EXPECT_TRUE(sent().empty());
}

TEST_F(HuggingFaceEMInvokerTest, ReleaseLeavesTheInvokerUsableAndTheCallerMappingIsCopied) {
  Kwargs model_kwargs{{"base_url", server_.url(fake::kPooledPath)}};
  auto made = HuggingFaceEMInvoker::create({.model_name = kModel, .api_key = SecretStr(kToken), .model_kwargs = model_kwargs});
  // Redirects the caller's mapping after construction. An invoker that kept a reference to it
  // would now call the overloaded path, and both the invokes and the path check at the end would
  // fail.
  model_kwargs.update("base_url", server_.url(fake::kOverloadedPath));
  syncify(made->invoke("a"));
  // Placed between two invokes on purpose: the second has to work after the release, and the total
  // of two requests shows that both really reached the server.
  syncify(made->release_resources());
  EXPECT_EQ(Json(syncify(made->invoke("bb"))), fake::vector_of("bb"));
  EXPECT_EQ(sent().size(), 2u);
  for (const auto& request : sent()) EXPECT_EQ(request.path, fake::kPooledPath);
}

// The same overloaded answer is checked at two levels: first as the invoker's typed
// ProviderOverloadedError, then as the client's ExternalError, whose name, attributes and text
// carry the details of the HTTP failure.
TEST_F(HuggingFaceEMInvokerTest, AnOverloadedServiceIsTypedByStatus) {
  try {
    syncify(invoker(fake::kOverloadedPath)->invoke("a"));
    // ADD_FAILURE records the failure without leaving the test, so the client half below still
    // runs.
    ADD_FAILURE() << "accepted";
  } catch (const exceptions::ProviderOverloadedError& error) {
    // The longer text of the error is the one searched, since it is where request details such as
    // the key would be most likely to appear.
    const std::string text = error.verbose();
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
  // The layer's own error, as the extractors see it.
  hf::AsyncInferenceClient client({.token = SecretStr(kToken), .base_url = server_.url(fake::kOverloadedPath)});
  try {
    syncify(client.feature_extraction("a"));
    ADD_FAILURE() << "accepted";
  } catch (const zintra_core::ExternalError& error) {
    EXPECT_EQ(error.qualified_name(), "huggingface_hub.errors.HfHubHTTPError");
    EXPECT_EQ(error.attributes()["response"]["status_code"], 503);
    // The expected text stops right before the URL, which depends on the fake server. The body's
    // own message is looked for separately below.
    EXPECT_NE(std::string(error.what()).find("503 Server Error: Service Unavailable for url: "), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("Model is overloaded"), std::string::npos) << error.what();
  }
}

// Compares a request with a stored fixture. The token, the `bill_to` value, the path and the
// call's arguments here must agree with those the fixture was made from, so a change to one needs
// a change to the other.
TEST_F(HuggingFaceEMInvokerTest, RequestsMatchWhatTheOfficialSdkSends) {
  const Json fixture = zintra_test_support::client_layer::sdk_requests("huggingface_client");
  hf::AsyncInferenceClient client(
      {.model = kModel, .token = SecretStr("hf_fake_token"), .base_url = server_.url(fake::kBatchedPath), .bill_to = "my-org"});
  syncify(client.feature_extraction("Today is a sunny day", {{"normalize", true}, {"truncate", true}}));
  // Copied rather than bound to a reference into the vector, because `sent()` returns a temporary
  // that is gone after this statement.
  const RecordedRequest request = sent().back();
  const Json& expected = fixture.at("feature_extraction");
  EXPECT_EQ(Json(request.method), expected.at("method"));
  EXPECT_EQ(Json(request.path), expected.at("path"));
  // Both sides are parsed as plain nlohmann::json, whose objects are sorted by key. The fields and
  // values must match, but their order in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(request.body), nlohmann::json::parse(expected.at("json").dump()));
  for (const auto& [name, value] : expected.at("headers").items())
    EXPECT_EQ(request.header(name) ? Json(*request.header(name)) : Json(nullptr), value) << name;
}

TEST_F(HuggingFaceEMInvokerTest, RegisteredAsHuggingFace) {
  // The full id holds two slashes, since the model name has one of its own. The provider is just
  // the part before the first slash, and the rest has to stay whole as the model name.
  auto made = build_em_invoker(std::string("huggingface/") + kModel, kToken,
                               Kwargs{{"model_kwargs", {{"base_url", server_.url(fake::kPooledPath)}}}});
  // Asserts the concrete type behind the base pointer: an id routed to another invoker stops the
  // test here, before any call is made.
  ASSERT_NE(std::dynamic_pointer_cast<HuggingFaceEMInvoker>(made), nullptr);
  syncify(made->invoke("a"));
  EXPECT_EQ(sent().back().header("authorization"), std::string("Bearer ") + kToken);
}

// The provider contract for a provider that sends its texts together, one request each.
TEST(HuggingFaceEMInvokerContract, KeepsIt) {
  FakeServer server;
  // Serves as both the full and the short answer in the contract below. A request carries one text
  // and gets one vector, so there is no list in the reply that could be cut short.
  const auto answer = [](const RecordedRequest& request) {
    return Reply::json(fake::vector_of(request.json->at("inputs").get<std::string>()));
  };
  // `input_count` gives 1 for a string in "inputs" and 0 for anything else, so texts packed into
  // one list would not be counted. Together with `request_per_item` this describes a provider
  // whose batch of three texts means three requests.
  check_em_provider_contract(contract_on_fake(
      server,
      {.path = "/c",
       .answer = answer,
       .one_short = answer,
       .retryable_error = Reply::json({{"error", "Rate limit reached"}}, 429),
       .input_count = [](const Json& body) -> std::size_t { return body.at("inputs").is_string() ? 1 : 0; }},
      {.build = [&server](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
         // The contract's checks build invokers with differing common options through this
         // function. The URL must end in the same "/c" that the fake is told to answer, and the
         // lambda holds `server` by reference, so the server has to outlive the check.
         return HuggingFaceEMInvoker::create({.model_name = kModel,
                                              .api_key = SecretStr(kToken),
                                              .model_kwargs = Kwargs{{"base_url", server.url("/c")}},
                                              .common = std::move(common)});
       },
       .hyperparameter = "prompt_name",
       .default_value = "query",
       .call_value = "passage",
       .provider_name = "huggingface",
       .request_per_item = true,
       .one_connection = false,
       .vector_of = [](const std::string& text) { return to_vector(fake::vector_of(text), 0); }}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
