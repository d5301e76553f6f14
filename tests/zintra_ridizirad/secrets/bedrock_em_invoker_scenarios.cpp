// Canary scenarios of the Bedrock EM invoker: the secret access key and the session token, given
// as arguments and through the environment, sent to a server that echoes the Authorization and
// security-token headers in its refusals (of InvokeModel, and of the profile lookup made while
// the invoker is built), and a call answered; what the invoker raises, returns and logs must hold
// neither.
#include <string>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/bedrock_em_invoker.hpp"

// A namespace of its own: the folder builds as one unit, beside the LM invoker's helpers.
namespace zintra_secrets_test::bedrock_em_scenarios {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace em = zintra_ridizirad::em_invoker;

constexpr const char* kProfile = "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/refuse";

std::string echoed(const RecordedRequest& r) {
  return r.header("authorization").value_or("") + " " + r.header("x-amz-security-token").value_or("");
}

Reply echo_refusal(const RecordedRequest& r) {
  return Reply::json({{"message", "The security token included in the request is invalid: " + echoed(r)}}, 403)
      .with_header("x-amzn-ErrorType", "UnrecognizedClientException:http://internal.amazon.com/coral/com.amazon.coral.service/")
      .with_header("x-amzn-RequestId", echoed(r));
}

void run_invoker(TextCollector& out, const std::string& label, em::BedrockEMInvoker::Options options) {
  options.common.retry_config = zintra_core::RetryConfig{.max_retries = 0, .timeout = 10.0};
  auto refused = options;
  refused.model_name = "amazon.titan-embed-refuse";
  out.expect_error(label + " invoke", [&] { syncify(em::BedrockEMInvoker::create(refused)->invoke("Hi")); });
  auto profile = options;
  profile.model_name = kProfile;
  out.expect_error(label + " profile lookup", [&] { em::BedrockEMInvoker::create(profile); });
  auto answering = options;
  answering.model_name = "amazon.titan-embed-answer";
  out.call(label + " answer", [&] {
    const auto vector = syncify(em::BedrockEMInvoker::create(answering)->invoke("Hi"));
    out.json(label + " output", Json(vector));
  });
}

const RegisterCanaryScenarios kBedrockEMInvoker({
    {"bedrock EM invoker: secret key and session token as arguments and from the environment",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/model/amazon.titan-embed-refuse/invoke", echo_refusal);
       server.on("GET", "/inference-profiles/" + zintra_clients::transport::quote(kProfile, ""), echo_refusal);
       server.on("POST", "/model/amazon.titan-embed-answer/invoke", [](const RecordedRequest&) {
         return Reply::json({{"embedding", Json::array({0.5, 0.25})}, {"inputTextTokenCount", 1}});
       });
       ScopedEnv lookup("AWS_ENDPOINT_URL_BEDROCK", server.base_url());

       em::BedrockEMInvoker::Options given;
       given.access_key_id = "AKIDCANARYTEST";
       given.secret_access_key = SecretStr(canary("secret-", "-key"));
       given.model_kwargs.set("endpoint_url", server.base_url());
       given.model_kwargs.set("aws_session_token", canary("token-", "-given"));
       run_invoker(out, "arguments", given);

       ScopedEnv key_id("AWS_ACCESS_KEY_ID", "AKIDCANARYENV");
       ScopedEnv secret("AWS_SECRET_ACCESS_KEY", canary("env-secret-", "-key"));
       ScopedEnv token("AWS_SESSION_TOKEN", canary("env-token-", "-value"));
       ScopedEnv profile("AWS_PROFILE", nullptr);
       em::BedrockEMInvoker::Options from_env;
       from_env.model_kwargs.set("endpoint_url", server.base_url());
       run_invoker(out, "environment", from_env);
     }},
});

}  // namespace
}  // namespace zintra_secrets_test::bedrock_em_scenarios
