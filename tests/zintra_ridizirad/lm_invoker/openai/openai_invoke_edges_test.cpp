// The OpenAI and Azure OpenAI invokers built by name and called against the loopback fake, and the
// requests they refuse before anything is sent: a failed MCP token, a configuration key that
// collides with a parameter of the call.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using schema::NativeTool;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::openai_fake;

class OpenAIEdges : public ::testing::Test {
 protected:
  OpenAIEdges() {
    fake::add_routes(server_);
    fake::add_routes(server_, "/openai/v1");
  }

  FakeServer server_;
};

// ---- Built by name -------------------------------------------------------------------------------

// Both providers through the builder: the model id's base URL (OpenAI) or endpoint (Azure) is
// where the requests go, its name is the model sent, and the key is the one given or, without
// one, the provider's variable. Each call is traced under the provider's tracing name.
TEST_F(OpenAIEdges, BothProvidersBuiltByNameCallTheirEndpointWithTheirKey) {
  struct Case {
    std::string model_id;
    Json credentials;
    const char* env_name;
    const char* env_value;
    std::string class_name;
    std::string path;
    std::string model;
    std::string authorization;
    std::string otel_provider;
  };
  const std::string base = server_.base_url();
  const std::vector<Case> cases = {
      {"openai/" + base + "/v1:gpt-4.1-mini", "sk-given", "OPENAI_API_KEY", "sk-env", "OpenAILMInvoker", "/v1/responses",
       "gpt-4.1-mini", "Bearer sk-given", "openai"},
      {"openai/" + base + "/v1:gpt-4.1-mini", nullptr, "OPENAI_API_KEY", "sk-env", "OpenAILMInvoker", "/v1/responses",
       "gpt-4.1-mini", "Bearer sk-env", "openai"},
      {"azure-openai/" + base + "/openai/v1:my-deployment", "azure-given", "AZURE_OPENAI_API_KEY", "azure-env",
       "AzureOpenAILMInvoker", "/openai/v1/responses", "my-deployment", "Bearer azure-given", "azure.ai.openai"},
      {"azure-openai/" + base + "/openai/v1:my-deployment", nullptr, "AZURE_OPENAI_API_KEY", "azure-env",
       "AzureOpenAILMInvoker", "/openai/v1/responses", "my-deployment", "Bearer azure-env", "azure.ai.openai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_id + (c.credentials.is_null() ? " (key from the environment)" : " (key given)"));
    ScopedEnv env(c.env_name, c.env_value);
    RecordingTracer tracer;
    auto invoker = build_lm_invoker(c.model_id, c.credentials);
    ASSERT_NE(invoker, nullptr);
    EXPECT_EQ(invoker->class_name(), c.class_name);
    EXPECT_EQ(invoker->model_name(), c.model);
    EventCollector events;
    auto standard = syncify(invoker->invoke("Say something."));
    auto streamed = syncify(invoker->invoke("Say something.", {.event_emitter = events.emitter()}));
    EXPECT_EQ(standard.text(), fake::kText);
    EXPECT_EQ(comparable_output(streamed), comparable_output(standard));
    EXPECT_EQ(events.text(), fake::kText);
    const auto requests = server_.requests_to(c.path);
    ASSERT_GE(requests.size(), 2u);
    for (std::size_t i = requests.size() - 2; i < requests.size(); ++i) {
      EXPECT_EQ((*requests[i].json)["model"], c.model);
      EXPECT_EQ(requests[i].header("Authorization"), c.authorization);
    }
    const auto spans = tracer.spans();
    ASSERT_EQ(spans.size(), 2u);
    for (const auto& span : spans) {
      Json provider;
      for (const auto& [key, value] : span.attributes)
        if (key == observability::SpanAttribute::PROVIDER_NAME) provider = value.to_json();
      EXPECT_EQ(provider, c.otel_provider);
    }
  }
}

// ---- Azure construction ----------------------------------------------------------------------------

// AzureOpenAILMInvoker with the keyword arguments of its client open to the tests.
class EdgesAzureInvoker : public AzureOpenAILMInvoker {
 public:
  using AzureOpenAILMInvoker::AzureOpenAILMInvoker;
  static std::shared_ptr<EdgesAzureInvoker> create(Options options) { return make<EdgesAzureInvoker>(std::move(options)); }
  using PersistentClientLMInvoker::client_kwargs;
};

TEST_F(OpenAIEdges, AzureChecksTheKeyFirstAndItsOwnClientKeywordsWin) {
  {
    // No key anywhere: refused for the key, even with an endpoint that is wrong as well.
    ScopedEnv env("AZURE_OPENAI_API_KEY", "");
    for (const std::string endpoint : {"https://x.example/openai/v1", "https://x.example/openai"}) {
      for (const std::optional<SecretStr>& key : {std::optional<SecretStr>(), std::optional<SecretStr>(SecretStr(""))}) {
        SCOPED_TRACE(endpoint + (key ? ", empty key" : ", no key"));
        try {
          AzureOpenAILMInvoker::create({.azure_endpoint = endpoint, .azure_deployment = "d", .api_key = key});
          ADD_FAILURE() << "no error";
        } catch (const exceptions::RidiziradValueError& error) {
          EXPECT_EQ(error.message(),
                    "The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' environment variable and retry.");
        }
      }
    }
  }
  ScopedEnv env("AZURE_OPENAI_API_KEY", nullptr);
  const std::string endpoint = server_.base_url() + "/openai/v1";
  zintra_core::RetryConfig retry;
  retry.timeout = 90.0;
  auto azure = EdgesAzureInvoker::create(
      {.azure_endpoint = endpoint,
       .azure_deployment = "my-deployment",
       .api_key = SecretStr("azure-key"),
       .model_kwargs = Kwargs{{"timeout", 1}, {"api_key", "no"}, {"base_url", "https://elsewhere.example/v1"},
                              {"max_retries", 5}, {"default_headers", {{"x-extra", "1"}}}},
       .common = {.retry_config = retry}});
  const Json kwargs = azure->client_kwargs();
  EXPECT_EQ(kwargs.size(), 5u) << kwargs;
  EXPECT_EQ(kwargs["base_url"], endpoint);
  EXPECT_EQ(kwargs["api_key"], "azure-key");
  EXPECT_EQ(kwargs["timeout"], 90.0);
  EXPECT_EQ(kwargs["max_retries"], 0);
  EXPECT_EQ(kwargs["default_headers"], (Json{{"x-extra", "1"}}));
  // The default retry configuration's timeout otherwise.
  auto plain = EdgesAzureInvoker::create({.azure_endpoint = endpoint, .azure_deployment = "d", .api_key = SecretStr("k")});
  EXPECT_EQ(plain->client_kwargs()["timeout"], 30.0);
  // And the call goes where the endpoint says, with the resolved key.
  EXPECT_EQ(syncify(azure->invoke("hi")).text(), fake::kText);
  const auto request = server_.requests().back();
  EXPECT_EQ(request.path, "/openai/v1/responses");
  EXPECT_EQ(request.header("Authorization"), "Bearer azure-key");
  EXPECT_EQ(request.header("x-extra"), "1");
}

// ---- Refused before sending -----------------------------------------------------------------------

// A token that cannot be had ends the request before it is sent, with the error as raised: a
// refresh the token endpoint refuses, or a token function that fails.
TEST_F(OpenAIEdges, AFailedMcpTokenStopsTheRequestBeforeItIsSent) {
  server_.on("POST", "/token", std::vector<Reply>{Reply::json({{"error", "invalid_grant"}}, 400)});
  auto credentials = std::make_shared<schema::OAuthCredentials>(
      SecretStr("id"), SecretStr("secret"), SecretStr("refresh"), schema::OAuthCredentialsOptions{.token_url = server_.url("/token")});
  auto failing_function = schema::McpAuthFunction([](const Kwargs&) -> Task<std::string> {
    throw exceptions::RidiziradValueError("The token service is unavailable. Try again later and retry.");
    co_return "";
  });
  const std::vector<std::pair<schema::McpAuth, std::string>> cases = {
      {credentials, "Failed to refresh the access token. Check the credentials and retry."},
      {failing_function, "The token service is unavailable. Try again later and retry."},
  };
  for (const auto& [authorization, message] : cases) {
    SCOPED_TRACE(message);
    auto o = options_for("gpt-4.1-mini");
    o.base_url = server_.base_url() + "/v1";
    // A fixed token before the failing one: nothing at all is sent.
    o.common.tools = {NativeTool::mcp_connector("connector_dropbox", "dropbox", std::string("fixed-token")),
                      NativeTool::mcp_connector("connector_gmail", "gmail", authorization)};
    auto invoker = OpenAILMInvoker::create(std::move(o));
    try {
      syncify(invoker->invoke("mail?"));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
  EXPECT_TRUE(server_.requests_to("/v1/responses").empty());
  EXPECT_EQ(server_.requests_to("/token").size(), 1u);
}

// Parameters the call sets itself cannot come from the configuration: the client refuses the
// duplicate as a call with a repeated keyword would be, before sending.
TEST_F(OpenAIEdges, AConfigurationKeyThatTheCallSetsIsRefusedBeforeSending) {
  auto invoker = OpenAILMInvoker::create([&] {
    auto o = options_for("gpt-4.1-mini");
    o.base_url = server_.base_url() + "/v1";
    return o;
  }());
  for (const std::string key : {"model", "input", "stream"}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(key + (stream ? " streamed" : " standard"));
      EventCollector events;
      InvokeOptions invoke_options{.hyperparameters = Kwargs{{key, "other"}}};
      if (stream) invoke_options.event_emitter = events.emitter();
      try {
        syncify(invoker->invoke("hi", std::move(invoke_options)));
        ADD_FAILURE() << "no error";
      } catch (const exceptions::InvokerRuntimeError& error) {
        const std::string shown = zintra_core::pyfmt::str(error.debug_info());
        EXPECT_NE(shown.find("got multiple values for keyword argument '" + key + "'"), std::string::npos) << shown;
      }
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
