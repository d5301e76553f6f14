// The OpenAI invoker at the limits of a model, through its public coroutines against the loopback
// fake: input-token counting, an input over the context window (counted or invoked), the context
// window query that the Responses API cannot answer, and rate limits whose retry-after hint the
// retry honours.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using schema::MessageRole;
using schema::NativeTool;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::openai_fake;

// No back-off of its own and a short cap: a retry waits exactly as long as a hint makes it,
// capped at 20 ms.
zintra_core::RetryConfig limits_retry(int max_retries) {
  zintra_core::RetryConfig retry;
  retry.max_retries = max_retries;
  retry.base_delay = 0.0;
  retry.max_delay = 0.02;
  retry.jitter = false;
  retry.timeout = 30.0;
  return retry;
}

class OpenAILimits : public ::testing::Test {
 protected:
  OpenAILimits() { fake::add_routes(server_); }

  std::shared_ptr<OpenAILMInvoker> limits_invoker(const std::string& model, int max_retries,
                                                  const std::string& prefix = "/v1") const {
    auto o = options_for(model);
    o.base_url = server_.base_url() + prefix;
    o.common.retry_config = limits_retry(max_retries);
    return OpenAILMInvoker::create(std::move(o));
  }

  FakeServer server_;
};

// The three roads a request to the Responses API takes, each run to its result.
struct LimitsRoad {
  std::string name;
  std::string path;  // below the base URL
  std::function<void(OpenAILMInvoker&)> run;
};

std::vector<LimitsRoad> limits_roads() {
  return {
      {"standard invoke", "/responses", [](OpenAILMInvoker& invoker) { syncify(invoker.invoke("Say something.")); }},
      {"streamed invoke", "/responses",
       [](OpenAILMInvoker& invoker) {
         EventCollector events;
         syncify(invoker.invoke("Say something.", {.event_emitter = events.emitter()}));
       }},
      {"count", "/responses/input_tokens",
       [](OpenAILMInvoker& invoker) { EXPECT_EQ(syncify(invoker.count_input_tokens("Say something.")), fake::kInputTokens); }},
  };
}

// ---- Counting -----------------------------------------------------------------------------------

TEST_F(OpenAILimits, CountingSendsTheRequestSettingsWithoutDefaultsIncludeOrAuthKeywords) {
  auto token_calls = std::make_shared<int>(0);
  auto o = options_for("gpt-4.1-mini");
  o.base_url = server_.base_url() + "/v1";
  o.common.tools = {NativeTool::code_interpreter(),
                    NativeTool::mcp_connector("c", "gmail", schema::McpAuthFunction([token_calls](const Kwargs&) -> Task<std::string> {
                                                ++*token_calls;
                                                co_return "count-tok";
                                              }))};
  o.common.thinking = true;
  // Default hyperparameters are a call's, not the request's: a count leaves them out.
  o.common.default_hyperparameters = Kwargs{{"temperature", 0.2}, {"mcp_connector_auth_kwargs", {{"user", "ann"}}}};
  auto invoker = OpenHooksInvoker::create(std::move(o));
  const Json before = builtin_tools(*invoker);

  const auto counted = syncify(invoker->count_input_tokens(std::vector<schema::Message>{
      message(MessageRole::SYSTEM, {std::string("Be brief.")}), message(MessageRole::USER, {std::string("Hi")})}));
  EXPECT_EQ(counted, fake::kInputTokens);
  // A plain text counts as one user message.
  EXPECT_EQ(syncify(invoker->count_input_tokens("Hi")), fake::kInputTokens);

  const auto requests = server_.requests_to("/v1/responses/input_tokens");
  ASSERT_EQ(requests.size(), 2u);
  const Json& body = *requests[0].json;
  EXPECT_EQ(body["model"], "gpt-4.1-mini");
  EXPECT_EQ(body["instructions"], "Be brief.");
  EXPECT_EQ(body["input"], (*requests[1].json)["input"]);
  ASSERT_EQ(body["input"].size(), 1u);
  EXPECT_EQ(body["input"][0]["role"], "user");
  EXPECT_EQ(body["reasoning"]["summary"], "detailed");
  ASSERT_EQ(body["tools"].size(), 2u);
  EXPECT_EQ(body["tools"][0]["type"], "code_interpreter");
  EXPECT_EQ(body["tools"][1]["authorization"], "count-tok");
  for (const char* absent : {"include", "stream", "temperature", "mcp_connector_auth_kwargs"})
    EXPECT_FALSE(body.contains(absent)) << absent;
  EXPECT_EQ(*token_calls, 2);
  EXPECT_EQ(builtin_tools(*invoker), before);
  // Nothing was generated.
  EXPECT_TRUE(server_.requests_to("/v1/responses").empty());
}

// ---- The context window -------------------------------------------------------------------------

TEST_F(OpenAILimits, InputOverTheContextWindowIsRefusedOnEveryRoadAndNotRetried) {
  for (const auto& road : limits_roads()) {
    SCOPED_TRACE(road.name);
    auto invoker = limits_invoker(fake::kContextOverflowModel, /*max_retries=*/2);
    const auto before = server_.requests_to("/v1" + road.path).size();
    try {
      road.run(*invoker);
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ContextOverflowError& error) {
      EXPECT_EQ(error.invoker_class_name(), "OpenAILMInvoker");
      // The client's error text, as the SDK prints it, with the service's own message in it.
      const std::string original = error.debug_info().value("original_message", "");
      EXPECT_NE(original.find("Error code: 400 - "), std::string::npos) << original;
      EXPECT_NE(original.find("Your input exceeds the context window of this model."), std::string::npos) << original;
    }
    EXPECT_EQ(server_.requests_to("/v1" + road.path).size(), before + 1) << "an overflow is not worth a retry";
  }
}

TEST_F(OpenAILimits, TheContextWindowQueryIsRefusedNamingTheModelWithoutAskingTheServer) {
  const std::string suffix = " does not support getting the context window. Use a model that supports it.";
  auto openai = limits_invoker("gpt-4.1-mini", /*max_retries=*/2);
  auto azure = AzureOpenAILMInvoker::create({.azure_endpoint = server_.base_url() + "/openai/v1",
                                             .azure_deployment = "my-deployment",
                                             .api_key = SecretStr("azure-key")});
  // A base URL's user information never reaches the text.
  auto o = options_for("gpt-4.1-mini");
  o.base_url = "http://user:pw-s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/v1";
  auto with_userinfo = OpenAILMInvoker::create(std::move(o));
  const std::vector<std::pair<std::shared_ptr<OpenAILMInvoker>, std::string>> cases = {
      {openai, "The model 'openai/" + server_.base_url() + "/v1:gpt-4.1-mini'" + suffix},
      {azure, "The model 'azure-openai/" + server_.base_url() + "/openai/v1:my-deployment'" + suffix},
      {with_userinfo, "The model 'openai/http://***@127.0.0.1:" + std::to_string(server_.port()) + "/v1:gpt-4.1-mini'" + suffix},
  };
  for (const auto& [invoker, expected] : cases) {
    try {
      syncify(invoker->get_context_window());
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradNotImplementedError& error) {
      EXPECT_EQ(error.message(), expected);
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// ---- Stalls --------------------------------------------------------------------------------------

// A server that answers the head and then nothing: every road ends with a timeout after the
// attempt's own limit, and the stalled attempt is retried like any timeout.
TEST_F(OpenAILimits, AStalledReplyTimesOutOnEveryRoadAndIsRetried) {
  for (const auto& road : limits_roads()) {
    SCOPED_TRACE(road.name);
    server_.on("POST", "/stalled/v1" + road.path, [](const RecordedRequest& request) {
      const bool stream = request.json && request.json->value("stream", false);
      return (stream ? Reply::sse({{.data = "{}"}}) : Reply::json({{"object", "response"}})).stall_after(0);
    });
    auto o = options_for("gpt-4.1-mini");
    o.base_url = server_.base_url() + "/stalled/v1";
    auto retry = limits_retry(/*max_retries=*/1);
    retry.timeout = 0.4;  // room for the request to reach the server on a loaded machine
    o.common.retry_config = retry;
    auto invoker = OpenAILMInvoker::create(std::move(o));
    const auto before = server_.requests_to("/stalled/v1" + road.path).size();
    try {
      road.run(*invoker);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
    }
    EXPECT_EQ(server_.requests_to("/stalled/v1" + road.path).size(), before + 2);
  }
}

// ---- Rate limits --------------------------------------------------------------------------------

// A 429's retry-after hint, in seconds or milliseconds, reaches the retry on every road: the
// refused attempt's error carries it (rounded up to whole seconds), the wait the retry chooses
// for that error is the hint (within max_delay) although the retry's own back-off is nil, and
// the retried attempt is answered.
TEST_F(OpenAILimits, ARetryAfterHintIsHonouredAndTheCallRetriedOnEveryRoad) {
  struct Hint {
    std::string header;
    std::string value;
    double seconds;
  };
  const std::vector<Hint> hints = {{"retry-after-ms", fake::kBriefRetryAfterMs, 1.0}, {"retry-after", "2", 2.0}};
  int n = 0;
  for (const auto& hint : hints) {
    for (const auto& road : limits_roads()) {
      SCOPED_TRACE(hint.header + ": " + hint.value + ", " + road.name);
      const std::string prefix = "/limited" + std::to_string(n++) + "/v1";
      // The first two requests are limited (one per invoker below); the fake answers the rest.
      server_.on("POST", prefix + road.path,
                 [hint, count = std::make_shared<int>(0)](const RecordedRequest&) {
                   return ++*count <= 2 ? fake::rate_limited(hint.header, hint.value) : Reply::pass();
                 });
      fake::add_routes(server_, prefix);

      // Without retries the hint comes out on the error.
      std::exception_ptr refused;
      try {
        road.run(*limits_invoker("gpt-4.1-mini", /*max_retries=*/0, prefix));
        ADD_FAILURE() << "no error";
      } catch (const exceptions::ProviderRateLimitError&) {
        refused = std::current_exception();
      }
      ASSERT_TRUE(refused);
      EXPECT_EQ(zintra_core::retry::retry_after_of(refused), hint.seconds);
      zintra_core::RetryConfig uncapped = limits_retry(1);
      uncapped.max_delay = 60.0;
      EXPECT_EQ(zintra_core::retry::retry_delay(uncapped, 0, zintra_core::retry::retry_after_of(refused), 0.0), hint.seconds);
      EXPECT_EQ(zintra_core::retry::retry_delay(limits_retry(1), 0, zintra_core::retry::retry_after_of(refused), 0.0), 0.02);
      EXPECT_EQ(zintra_core::retry::retry_delay(limits_retry(1), 0, std::nullopt, 0.0), 0.0);

      // With one retry the call is answered after the refused attempt.
      const auto before = server_.requests_to(prefix + road.path).size();
      road.run(*limits_invoker("gpt-4.1-mini", /*max_retries=*/1, prefix));
      EXPECT_EQ(server_.requests_to(prefix + road.path).size(), before + 2);
    }
  }
  // The fake's own briefly limited model gives the same hint.
  try {
    syncify(limits_invoker(fake::kBrieflyRateLimitedModel, 0)->invoke("hi"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::ProviderRateLimitError&) {
    EXPECT_EQ(zintra_core::retry::retry_after_of(std::current_exception()), 1.0);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
