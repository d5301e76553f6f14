// Canary scenarios of the Bedrock LM invoker: the secret access key and the session token, given
// as arguments and through the environment, sent to a server that echoes the Authorization and
// security-token headers in its refusals (before a stream and inside one), and a call answered;
// what the invoker raises, returns and logs must hold neither.
#include <memory>
#include <string>

#include "canary.hpp"
#include "support/bedrock_fake.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace lm = zintra_ridizirad::lm_invoker;
namespace fake = zintra_test_support::bedrock_fake;

std::string echoed(const RecordedRequest& r) {
  return r.header("authorization").value_or("") + " " + r.header("x-amz-security-token").value_or("");
}

Reply echo_refusal(const RecordedRequest& r) {
  return Reply::json({{"message", "The security token included in the request is invalid: " + echoed(r)}}, 403)
      .with_header("x-amzn-ErrorType", "UnrecognizedClientException:http://internal.amazon.com/coral/com.amazon.coral.service/")
      .with_header("x-amzn-RequestId", echoed(r));
}

Reply echo_in_stream(const RecordedRequest& r) {
  return fake::stream_reply({fake::event_frame("messageStart", {{"role", "assistant"}}),
                             fake::exception_frame("validationException", echoed(r))});
}

// An unmodelled error frame whose code and message repeat the secrets, as a proxy in front of the
// service may send.
Reply echo_in_error_frame(const RecordedRequest& r) {
  return fake::stream_reply({fake::event_frame("messageStart", {{"role", "assistant"}}), fake::error_frame(echoed(r), echoed(r))});
}

// A modelled exception frame whose type repeats the secrets.
Reply echo_in_exception_type(const RecordedRequest& r) {
  return fake::stream_reply({fake::event_frame("messageStart", {{"role", "assistant"}}),
                             fake::exception_frame(echoed(r), "denied")});
}

// An answer whose usage counts are the secrets: the usage is invalid, and the reason says so.
Reply echo_in_usage(const RecordedRequest& r) {
  return fake::converse_reply_of({{{"contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hi"}}}}}},
                                  {{"contentBlockStop", {{"contentBlockIndex", 0}}}},
                                  {{"messageStop", {{"stopReason", "end_turn"}}}},
                                  {{"metadata", {{"usage", {{"inputTokens", echoed(r)}, {"outputTokens", 1}}}}}}});
}

// A plain answer: the output, its usage and the logs of a call that succeeds.
Reply answer(const RecordedRequest&) {
  return fake::converse_reply_of({{{"contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hi"}}}}}},
                                  {{"contentBlockStop", {{"contentBlockIndex", 0}}}},
                                  {{"messageStop", {{"stopReason", "end_turn"}}}},
                                  {{"metadata", {{"usage", {{"inputTokens", 1}, {"outputTokens", 1}}}}}}});
}

void run_invoker(TextCollector& out, const std::string& label, lm::BedrockLMInvoker::Options options) {
  options.common.retry_config = zintra_core::RetryConfig{.max_retries = 0, .timeout = 10.0};
  auto refused = options;
  refused.model_name = "refuse";
  auto invoker = lm::BedrockLMInvoker::create(refused);
  out.expect_error(label + " invoke", [&] { syncify(invoker->invoke(std::string("Hi"))); });
  out.expect_error(label + " stream open", [&] {
    auto emitter = std::make_shared<zintra_core::EventEmitter>();
    syncify(invoker->invoke(std::string("Hi"), {.event_emitter = emitter}));
  });
  auto streaming = options;
  streaming.model_name = "stream-echo";
  out.expect_error(label + " stream event", [&] {
    auto emitter = std::make_shared<zintra_core::EventEmitter>();
    syncify(lm::BedrockLMInvoker::create(streaming)->invoke(std::string("Hi"), {.event_emitter = emitter}));
  });
  for (const char* model : {"error-frame", "exception-type"}) {
    auto echoing = options;
    echoing.model_name = model;
    out.expect_error(label + " " + model, [&] {
      auto emitter = std::make_shared<zintra_core::EventEmitter>();
      syncify(lm::BedrockLMInvoker::create(echoing)->invoke(std::string("Hi"), {.event_emitter = emitter}));
    });
  }
  auto usage = options;
  usage.model_name = "usage-echo";
  out.call(label + " usage", [&] {
    out.json(label + " usage output", syncify(lm::BedrockLMInvoker::create(usage)->invoke(std::string("Hi"))).to_json());
  });
  auto answering = options;
  answering.model_name = "answer";
  out.call(label + " answer", [&] {
    out.json(label + " output", syncify(lm::BedrockLMInvoker::create(answering)->invoke(std::string("Hi"))).to_json());
  });
}

const RegisterCanaryScenarios kBedrockInvoker({
    {"bedrock invoker: secret key and session token as arguments and from the environment",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/model/refuse/converse", echo_refusal);
       server.on("POST", "/model/refuse/converse-stream", echo_refusal);
       server.on("POST", "/model/stream-echo/converse-stream", echo_in_stream);
       server.on("POST", "/model/answer/converse", answer);
       server.on("POST", "/model/error-frame/converse-stream", echo_in_error_frame);
       server.on("POST", "/model/exception-type/converse-stream", echo_in_exception_type);
       server.on("POST", "/model/usage-echo/converse", echo_in_usage);

       lm::BedrockLMInvoker::Options given;
       given.model_name = "m";
       given.access_key_id = "AKIDCANARYTEST";
       given.secret_access_key = SecretStr(canary("secret-", "-key"));
       given.model_kwargs.set("endpoint_url", server.base_url());
       given.model_kwargs.set("aws_session_token", canary("token-", "-given"));
       run_invoker(out, "arguments", given);

       ScopedEnv key_id("AWS_ACCESS_KEY_ID", "AKIDCANARYENV");
       ScopedEnv secret("AWS_SECRET_ACCESS_KEY", canary("env-secret-", "-key"));
       ScopedEnv token("AWS_SESSION_TOKEN", canary("env-token-", "-value"));
       ScopedEnv profile("AWS_PROFILE", nullptr);
       lm::BedrockLMInvoker::Options from_env;
       from_env.model_name = "m";
       from_env.model_kwargs.set("endpoint_url", server.base_url());
       run_invoker(out, "environment", from_env);
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
