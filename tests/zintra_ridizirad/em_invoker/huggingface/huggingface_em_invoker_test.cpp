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
constexpr const char* kToken = "hf_test_token_0001";

class HuggingFaceEMInvokerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server_); }

  std::shared_ptr<HuggingFaceEMInvoker> invoker(const char* path = fake::kPooledPath, EMInvokerOptions common = {}) {
    return HuggingFaceEMInvoker::create({.model_name = kModel,
                                         .api_key = SecretStr(kToken),
                                         .model_kwargs = Kwargs{{"base_url", server_.url(path)}},
                                         .common = std::move(common)});
  }
  std::vector<RecordedRequest> sent() const { return server_.requests(); }

  FakeServer server_;
};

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
    ScopedEnv env("HF_TOKEN", row.env);
    try {
      auto made = HuggingFaceEMInvoker::create(
          {.model_name = kModel, .api_key = row.api_key, .model_kwargs = Kwargs{{"base_url", server_.url(fake::kPooledPath)}}});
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

TEST_F(HuggingFaceEMInvokerTest, OneRequestPerTextInTextOrderWithTheHyperparameters) {
  // The first text's answer comes last.
  FakeServer slow_first;
  slow_first.on("POST", "/e", [](const RecordedRequest& request) {
    const std::string text = request.json->at("inputs").get<std::string>();
    Reply reply = Reply::json(fake::vector_of(text));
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
    EXPECT_EQ(request.json->size(), 3u) << request.body;
    EXPECT_EQ(request.json->at("normalize"), true);
    EXPECT_EQ(request.json->at("truncate"), false);
  }
  // An empty batch sends nothing.
  EXPECT_TRUE(syncify(made->invoke(std::vector<EMContent>{})).empty());
  EXPECT_EQ(slow_first.requests().size(), 3u);
}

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
      ASSERT_EQ(row.error, nullptr);
      EXPECT_EQ(Json(vector), fake::vector_of("abc"));
    } catch (const exceptions::ProviderInternalError& error) {
      ASSERT_NE(row.error, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(row.error), std::string::npos) << error.what();
    }
  }
}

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
    try {
      row.call();
      ADD_FAILURE() << "accepted";
    } catch (const zintra_core::Exception& error) {
      const auto* typed = dynamic_cast<const exceptions::BaseInvokerError*>(&error);
      const std::string text = typed ? typed->verbose() : error.what();
      EXPECT_NE(text.find(row.message), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(HuggingFaceEMInvokerTest, ReleaseLeavesTheInvokerUsableAndTheCallerMappingIsCopied) {
  Kwargs model_kwargs{{"base_url", server_.url(fake::kPooledPath)}};
  auto made = HuggingFaceEMInvoker::create({.model_name = kModel, .api_key = SecretStr(kToken), .model_kwargs = model_kwargs});
  model_kwargs.update("base_url", server_.url(fake::kOverloadedPath));
  syncify(made->invoke("a"));
  syncify(made->release_resources());
  EXPECT_EQ(Json(syncify(made->invoke("bb"))), fake::vector_of("bb"));
  EXPECT_EQ(sent().size(), 2u);
  for (const auto& request : sent()) EXPECT_EQ(request.path, fake::kPooledPath);
}

TEST_F(HuggingFaceEMInvokerTest, AnOverloadedServiceIsTypedByStatus) {
  try {
    syncify(invoker(fake::kOverloadedPath)->invoke("a"));
    ADD_FAILURE() << "accepted";
  } catch (const exceptions::ProviderOverloadedError& error) {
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
    EXPECT_NE(std::string(error.what()).find("503 Server Error: Service Unavailable for url: "), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("Model is overloaded"), std::string::npos) << error.what();
  }
}

TEST_F(HuggingFaceEMInvokerTest, RequestsMatchWhatTheOfficialSdkSends) {
  const Json fixture = zintra_test_support::client_layer::sdk_requests("huggingface_client");
  hf::AsyncInferenceClient client(
      {.model = kModel, .token = SecretStr("hf_fake_token"), .base_url = server_.url(fake::kBatchedPath), .bill_to = "my-org"});
  syncify(client.feature_extraction("Today is a sunny day", {{"normalize", true}, {"truncate", true}}));
  const RecordedRequest request = sent().back();
  const Json& expected = fixture.at("feature_extraction");
  EXPECT_EQ(request.method, expected.at("method"));
  EXPECT_EQ(request.path, expected.at("path"));
  EXPECT_EQ(nlohmann::json::parse(request.body), nlohmann::json::parse(expected.at("json").dump()));
  for (const auto& [name, value] : expected.at("headers").items())
    EXPECT_EQ(request.header(name) ? Json(*request.header(name)) : Json(nullptr), value) << name;
}

TEST_F(HuggingFaceEMInvokerTest, RegisteredAsHuggingFace) {
  auto made = build_em_invoker(std::string("huggingface/") + kModel, kToken,
                               Kwargs{{"model_kwargs", {{"base_url", server_.url(fake::kPooledPath)}}}});
  ASSERT_NE(std::dynamic_pointer_cast<HuggingFaceEMInvoker>(made), nullptr);
  syncify(made->invoke("a"));
  EXPECT_EQ(sent().back().header("authorization"), std::string("Bearer ") + kToken);
}

// The provider contract for a provider with one request per text. check_em_provider_contract
// assumes one request per batch (a retry is one more request, a short reply the road's count
// error), so its checks are made here one by one.
TEST_F(HuggingFaceEMInvokerTest, ProviderContractPerText) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  FakeServer server;
  server.on("POST", "/c", [failures](const RecordedRequest& request) {
    if (failures->fetch_sub(1) > 0) return Reply::json({{"error", "Rate limit reached"}}, 429);
    return Reply::json(fake::vector_of(request.json->at("inputs").get<std::string>()));
  });
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  retry.timeout = 30.0;
  const Kwargs defaults{{"prompt_name", "query"}};
  const Kwargs call{{"prompt_name", "passage"}};
  const Json defaults_before = defaults.values();
  const Json call_before = call.values();
  auto made = HuggingFaceEMInvoker::create({.model_name = kModel,
                                            .api_key = SecretStr(kToken),
                                            .model_kwargs = Kwargs{{"base_url", server.url("/c")}},
                                            .common = {.default_hyperparameters = defaults,
                                                       .retry_config = retry,
                                                       .vector_fuser = schema::VectorFuserType::AVERAGE}});
  RecordingTracer tracer;
  failures->store(1);
  auto vectors = syncify(made->invoke({EMContent("alpha"), tuple_of({"beta", "gamma"})}, {.hyperparameters = call}));
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(Json(vectors[0]), fake::vector_of("alpha"));
  // The tuple went out as its members and came back as their average.
  const Json beta = fake::vector_of("beta");
  const Json gamma = fake::vector_of("gamma");
  for (std::size_t j = 0; j < vectors[1].size(); ++j)
    EXPECT_DOUBLE_EQ(vectors[1][j], (beta[j].get<double>() + gamma[j].get<double>()) / 2);
  // One attempt failed on one of its requests; the retry sent every text again, the same bodies.
  auto requests = server.requests();
  std::vector<std::string> retried;
  for (std::size_t i = requests.size() - 3; i < requests.size(); ++i) {
    retried.push_back(requests[i].json->at("inputs").get<std::string>());
    EXPECT_EQ(requests[i].json->at("prompt_name"), "passage");
  }
  std::sort(retried.begin(), retried.end());
  EXPECT_EQ(retried, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // The defaults again on the next call; the caller's mappings as they were.
  syncify(made->invoke("delta"));
  EXPECT_EQ(server.requests().back().json->at("prompt_name"), "query");
  EXPECT_EQ(defaults.values(), defaults_before);
  EXPECT_EQ(call.values(), call_before);
  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), 2u) << "one span per call, retries inside it";
  for (const auto& span : spans) {
    EXPECT_EQ(span.name, std::string("embeddings ") + kModel);
    EXPECT_EQ(span.attribute(observability::SpanAttribute::PROVIDER_NAME), observability::AttributeValue("huggingface"));
  }
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
