// Canary scenarios of the gateway invokers on the chat-completions road: Snowflake's programmatic
// access token and the LiteLLM proxy key, through answered invokes and through standard and
// streamed invokes that a server refuses with an error repeating the key it was sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "canary.hpp"
#include "support/datasaur_fake.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/portkey_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/datasaur_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/litellm_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/portkey_lm_invoker.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/utils/jwe.hpp"
#include "zintra_ridizirad/lm_invoker/snowflake_lm_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace lm = zintra_ridizirad::lm_invoker;

// A 401 whose message, parameter and headers repeat the Authorization header it received.
Reply gateway_echo_authorization(const RecordedRequest& request) {
  // A missing header becomes empty text, so the refusal is sent in any case; the counts at the end
  // of the scenarios are what show that a key really arrived.
  const std::string seen = request.header("authorization").value_or("");
  // The value goes back by three roads, because an error may take its text from the message, from
  // the parameter or from the headers.
  return Reply::json({{"error", {{"message", "Invalid token: " + seen}, {"type", "invalid_request_error"},
                                 {"param", seen}, {"code", "invalid_api_key"}}}},
                     401)
      .with_header("x-echo", seen);
}

// A 401 whose message, parameter and headers repeat both keys a gateway request carried, and the
// custom host with its user information.
Reply gateway_echo_portkey_keys(const RecordedRequest& request) {
  // The three values are joined with " / ", and a missing one leaves its place empty, so a request
  // without a custom host ends in " / ".
  const std::string seen = request.header("x-portkey-api-key").value_or("") + " / " +
                           request.header("authorization").value_or("") + " / " +
                           request.header("x-portkey-custom-host").value_or("");
  return Reply::json({{"error", {{"message", "Invalid keys: " + seen}, {"type", "invalid_request_error"},
                                 {"param", seen}, {"code", "invalid_api_key"}}}},
                     401)
      .with_header("x-echo", seen);
}

// Standard and streamed invokes of `answered` and `refused`, their texts and errors collected.
void gateway_invoke_both(TextCollector& out, const std::string& label, lm::BaseLMInvoker& answered, lm::BaseLMInvoker& refused) {
  // One emitter serves both streamed invokes. Passing it is all that sets them apart from the
  // standard ones.
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  // The handler is a coroutine that reaches the collector through its closure, so the closure and
  // the collector must outlive the invokes. The emitter keeps the first, and the second belongs to
  // the caller.
  emitter->add_handler([&out](const zintra_core::Event& event) -> Task<void> {
    out.json("event", event.value);
    co_return;
  });
  out.call(label + " standard", [&] { out.text(label + ".text", syncify(answered.invoke("Hi")).text()); });
  out.call(label + " streamed",
           [&] { out.text(label + ".text", syncify(answered.invoke("Hi", {.event_emitter = emitter})).text()); });
  // Here an error is required: an invoke that got through would mean that the refusing route was
  // not reached.
  out.expect_error(label + " refused", [&] { syncify(refused.invoke("Hi")); });
  out.expect_error(label + " refused streamed", [&] { syncify(refused.invoke("Hi", {.event_emitter = emitter})); });
}

const RegisterCanaryScenarios kGatewayInvokers({
    {"snowflake invoker: the access token through answered and refused invokes",
     [](TextCollector& out) {
       FakeServer server;
       zintra_test_support::openai_fake::add_routes(server, "/api/v2/cortex/v1");
       server.on("POST", "/refusing/chat/completions", gateway_echo_authorization);
       // The invoker appends "/chat/completions" to its base address, so the prefix alone picks
       // the route: "/refusing" leads to the handler that echoes the header.
       auto make = [&](const std::string& prefix) {
         return lm::SnowflakeLMInvoker::create(
             {.model_name = "gpt-4o-mini", .base_url = server.url(prefix), .api_key = SecretStr(canary("pat-"))});
       };
       auto answered = make("/api/v2/cortex/v1");
       auto refused = make("/refusing");
       gateway_invoke_both(out, "snowflake", *answered, *refused);
       // The token from the environment is kept as well as a given one.
       zintra_test_support::ScopedEnv pat("SNOWFLAKE_PAT", canary("env-pat-"));
       // No key is given, so the token can only come from the variable set just above, which stays
       // set until the scenario ends.
       auto from_env = lm::SnowflakeLMInvoker::create({.model_name = "gpt-4o-mini", .base_url = server.url("/refusing")});
       out.expect_error("snowflake env token refused", [&] { syncify(from_env->invoke("Hi")); });
       // Four invokes from the shared helper and one with the token from the environment make
       // five. Without this count the scenario would also pass if no token were ever sent. It is a
       // lower bound, so repeated requests do no harm.
       int authorized = 0;
       for (const auto& request : server.requests())
         if (request.header("authorization").value_or("").find(CANARY) != std::string::npos) ++authorized;
       EXPECT_GE(authorized, 5) << "the invokes did not carry the token";
     }},
    {"litellm invoker: the proxy key through answered and refused invokes",
     [](TextCollector& out) {
       FakeServer server;
       zintra_test_support::openai_fake::add_routes(server, "/proxy");
       server.on("POST", "/refusing/chat/completions", gateway_echo_authorization);
       // The key stays set for the whole scenario, while the address changes from block to block.
       zintra_test_support::ScopedEnv key("LITELLM_PROXY_API_KEY", canary("sk-proxy-"));
       // Declared outside the blocks, because an invoker is created under one setting of the
       // address and used under a later one.
       std::shared_ptr<lm::LiteLLMLMInvoker> answered, refused;
       {
         zintra_test_support::ScopedEnv base("LITELLM_PROXY_API_BASE", server.url("/proxy"));
         answered = lm::LiteLLMLMInvoker::create({.model_id = "openai/gpt-4o-mini"});
       }
       // The proxy address is read per call: each invoker's calls run under their own.
       {
         // The variable set at creation is gone by now, so it has to be set again before the
         // invoke.
         zintra_test_support::ScopedEnv base("LITELLM_PROXY_API_BASE", server.url("/proxy"));
         out.call("litellm standard", [&] { out.text("litellm.text", syncify(answered->invoke("Hi")).text()); });
       }
       {
         zintra_test_support::ScopedEnv base("LITELLM_PROXY_API_BASE", server.url("/refusing"));
         refused = lm::LiteLLMLMInvoker::create({.model_id = "openai/gpt-4o-mini"});
         // Under this address `answered` would reach the refusing route as well, which is why it
         // was invoked on its own above. The same invoker therefore takes both roles here, and its
         // four invokes all meet the refusal.
         gateway_invoke_both(out, "litellm", *refused, *refused);
       }
       int authorized = 0;
       for (const auto& request : server.requests())
         if (request.header("authorization").value_or("").find(CANARY) != std::string::npos) ++authorized;
       EXPECT_GE(authorized, 4) << "the invokes did not carry the proxy key";
     }},
    {"portkey invoker: the gateway key and the provider key through answered and refused invokes",
     [](TextCollector& out) {
       FakeServer server;
       zintra_test_support::portkey_fake::add_routes(server, "/portkey/v1");
       server.on("POST", "/refusing/chat/completions", gateway_echo_portkey_keys);
       // The flag decides when the address is fixed: a persistent invoker keeps its client, while
       // without the flag no client configuration is given and the default lifecycle applies.
       auto make = [&](bool persistent) {
         lm::LMInvokerOptions common;
         common.thinking = true;
         if (persistent)
           common.client_config =
               zintra_ridizirad::schema::ClientConfig::create({.lifecycle = zintra_ridizirad::schema::ClientLifecycle::PERSISTENT});
         return lm::PortkeyLMInvoker::create({.model_name = zintra_test_support::portkey_fake::kReasoningModel,
                                              .provider = "anthropic",
                                              .api_key = SecretStr(canary("pk-")),
                                              .provider_api_key = SecretStr(canary("sk-provider-")),
                                              .custom_host = "https://host-user:" + canary("host-password-") + "@llm.example/v1",
                                              .common = std::move(common)});
       };
       // The gateway's address is read when a client is built: per call in the ephemeral lifecycle.
       std::shared_ptr<lm::PortkeyLMInvoker> answered, refused;
       {
         // The address must be in place when `answered` is made. It is invoked only in the next
         // block, where the variable already names the refusing route, and a client built for each
         // call would follow it there.
         zintra_test_support::ScopedEnv base("PORTKEY_BASE_URL", server.url("/portkey/v1"));
         answered = make(true);
       }
       {
         zintra_test_support::ScopedEnv base("PORTKEY_BASE_URL", server.url("/refusing"));
         refused = make(false);
         // This has to stay inside the block, since `refused` reads the address again for each
         // call.
         gateway_invoke_both(out, "portkey", *answered, *refused);
       }
       // A request counts only if both headers hold the canary, so one key sent without the other
       // is not enough.
       int keyed = 0;
       for (const auto& request : server.requests())
         if (request.header("x-portkey-api-key").value_or("").find(CANARY) != std::string::npos &&
             request.header("authorization").value_or("").find(CANARY) != std::string::npos)
           ++keyed;
       EXPECT_GE(keyed, 4) << "the invokes did not carry both keys";
     }},
    {"datasaur invoker: the API key, the JWE secret, its key and its tokens through answered and refused invokes",
     [](TextCollector& out) {
       // The secret is the canary: the derived key (its first 32 bytes) and every token's
       // plaintext hold it too; the tokens themselves are echoed back by the refusing route.
       const std::string secret = canary("jwe-secret-");
       std::string key = secret;
       // Brings the key to exactly 32 bytes: a longer secret is cut and a shorter one filled with
       // zero bytes. The prefix "jwe-secret-" takes 11 of them, so at most 21 bytes of the canary
       // remain in the key.
       key.resize(32, '\0');
       FakeServer server;
       // The route decrypts with a copy of the derived key, so a token is accepted only if the
       // invoker derived the same key from the secret.
       zintra_test_support::datasaur_fake::add_routes(
           server, {.decrypt = [key](const std::string& token) {
             return zintra_ridizirad::utils::jwe_decrypt_compact(token, SecretStr(key));
           }});
       // The second server expects an API key instead of a token. Keeping the two apart gives each
       // kind of login its own request count.
       FakeServer keyed;
       zintra_test_support::datasaur_fake::add_routes(keyed, {.api_key = canary("ds-")});
       server.on("POST", "/refusing/chat/completions", gateway_echo_authorization);
       keyed.on("POST", "/refusing/chat/completions", gateway_echo_authorization);
       // This helper and the next differ only in the server and the credential, so the same two
       // paths can be run for both.
       auto jwe = [&](const std::string& path) {
         return lm::DatasaurLMInvoker::create({.base_url = server.url(path), .jwe_secret_or_config = SecretStr(secret),
                                               .citations = true});
       };
       auto api = [&](const std::string& path) {
         return lm::DatasaurLMInvoker::create({.base_url = keyed.url(path), .api_key = SecretStr(canary("ds-")), .citations = true});
       };
       auto answered = jwe("/datasaur/cited");
       auto refused = jwe("/refusing");
       gateway_invoke_both(out, "datasaur jwe", *answered, *refused);
       auto answered_key = api("/datasaur/cited");
       auto refused_key = api("/refusing");
       gateway_invoke_both(out, "datasaur api key", *answered_key, *refused_key);
       // A token that cannot be made: its failure is kept as the cause, the secret nowhere.
       auto unusable = lm::DatasaurLMInvoker::create(
           {.base_url = server.url("/datasaur/cited"),
            .jwe_secret_or_config = zintra_core::Json{{"secret", secret}, {"claims", {{"note", secret}}}}});
       // Only the length is collected and not the token itself. If making it fails, the error is
       // what gets examined.
       out.call("datasaur token", [&] { out.text("datasaur.token.length", std::to_string(unusable->create_jwe_token().size())); });
       // Two answered and two refused invokes went to each server. Requests are counted instead of
       // searched, because an encrypted token does not show the canary in its header.
       EXPECT_GE(server.request_count(), 4u);
       EXPECT_GE(keyed.request_count(), 4u);
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
