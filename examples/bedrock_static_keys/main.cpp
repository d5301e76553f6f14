// Amazon Bedrock with static keys: an access key id and a secret access key given in code (here
// read from the usual variables), signed with SigV4 on every request.
//
// With AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY set it calls Bedrock in AWS_REGION (us-east-1
// when unset); otherwise a loopback fake speaking the Converse API.
#include <cstdlib>
#include <iostream>
#include <optional>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"

#include "fake/fake_server.hpp"

#include <nlohmann/json.hpp>

using zintra_ridizirad::lm_invoker::BedrockLMInvoker;

// The fake Converse endpoint: POST /model/{modelId}/converse.
example_fake::Reply fake_bedrock(const example_fake::Request& request) {
  if (request.method != "POST" || request.target.find("/converse") == std::string::npos) return {.status = 404, .body = "{}"};
  nlohmann::ordered_json reply = {
      {"output", {{"message", {{"role", "assistant"}, {"content", {{{"text", "Bonjour ! Paris is the capital of France."}}}}}}}},
      {"stopReason", "end_turn"},
      {"usage", {{"inputTokens", 14}, {"outputTokens", 9}, {"totalTokens", 23}}},
      {"metrics", {{"latencyMs", 120}}}};
  return {.body = reply.dump()};
}

int main() {
  BedrockLMInvoker::Options options{.model_name = "anthropic.claude-3-5-haiku-20241022-v1:0"};
  std::optional<example_fake::FakeServer> fake;
  const char* key_id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (key_id && secret) {
    options.access_key_id = key_id;
    options.secret_access_key = zintra_core::SecretStr(secret);
    if (const char* region = std::getenv("AWS_REGION")) options.region_name = region;
  } else {
    fake.emplace(fake_bedrock);
    options.access_key_id = "AKIAIOSFODNN7EXAMPLE";
    options.secret_access_key = zintra_core::SecretStr("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    options.model_kwargs = {{"endpoint_url", fake->base_url()}};
    std::cout << "(AWS keys are not set: using a loopback fake at " << fake->base_url() << ")\n";
  }
  auto invoker = BedrockLMInvoker::create(std::move(options));

  auto output = zintra_core::concurrency::syncify(invoker->invoke("Greet me in French and name the capital of France."));
  std::cout << output.text() << "\n";
  return output.text().empty() ? EXIT_FAILURE : EXIT_SUCCESS;
}
