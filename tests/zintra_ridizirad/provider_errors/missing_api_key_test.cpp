// An invoker built with no key, none in its provider's environment variable, says that the key is
// missing, at construction or when called: never the "unexpected error ... contact support" of an
// unknown failure. Each row builds an LM, EM or DM invoker through its builder and calls it
// against a loopback fake (a call that went out anyway is refused there).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/schema/dm_input.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace lm = zintra_ridizirad::lm_invoker;
namespace em = zintra_ridizirad::em_invoker;
namespace dm = zintra_ridizirad::dm_invoker;
namespace schema = zintra_ridizirad::schema;

// Every variable a provider reads its key from.
constexpr const char* kKeyVariables[] = {
    "OPENAI_API_KEY",   "AZURE_OPENAI_API_KEY", "ANTHROPIC_API_KEY",  "GOOGLE_API_KEY",     "GEMINI_API_KEY",
    "DEEPSEEK_API_KEY", "SEA_LION_API_KEY",     "OPENROUTER_API_KEY", "GROQ_API_KEY",       "XAI_API_KEY",
    "CO_API_KEY",       "JINA_API_KEY",         "VOYAGE_API_KEY",     "TWELVELABS_API_KEY", "PERPLEXITY_API_KEY",
    "VOZADURU_API_KEY", "VODIZO_API_KEY",       "DATASAUR_API_KEY",   "PORTKEY_API_KEY"};

// The base-URL variables of the providers whose model id cannot carry one: the fake's address.
constexpr const char* kBaseUrlVariables[] = {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "GOOGLE_GEMINI_BASE_URL",
                                             "CO_API_URL", "VOYAGE_API_BASE", "TWELVELABS_BASE_URL",
                                             "VOZADURU_BASE_URL"};

struct MissingKeyCase {
  std::string model_id;
  std::function<void(const std::string& model_id)> build_and_call;
  // What the error says; most say this, where the invoker reads the key itself or the translation
  // recognises the provider layer's missing-key error.
  std::string says = "The API key is missing.";
};

void call_lm(const std::string& model_id) { syncify(lm::build_lm_invoker(model_id)->invoke("Hi")); }
void call_em(const std::string& model_id) { syncify(em::build_em_invoker(model_id)->invoke("hello")); }
void call_dm(const std::string& model_id) {
  auto invoker = dm::build_dm_invoker(model_id);
  syncify(invoker->invoke("The customer cannot log in.", {{"urgent", schema::DMQuestion::noul("Is this urgent?")}}));
}

// "Class: message" of what building and calling raised; "" when nothing was raised.
std::string failure_of(const MissingKeyCase& c, const std::string& model_id) {
  try {
    c.build_and_call(model_id);
  } catch (...) {
    auto described = zintra_core::exceptions::describe(std::current_exception());
    return described.class_name + ": " + described.message;
  }
  return "";
}

TEST(MissingApiKey, EveryInvokerFamilySaysTheKeyIsMissing) {
  FakeServer server;
  // A request that went out without a key is refused as the providers refuse it.
  server.on("*", "/*", {Reply::json({{"error", {{"message", "No key."}, {"type", "invalid_request_error"}}}}, 401)});
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : kKeyVariables) env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  for (const char* name : kBaseUrlVariables) env.push_back(std::make_unique<ScopedEnv>(name, server.base_url()));
  const std::string at = server.base_url();

  std::vector<MissingKeyCase> cases = {
      {"openai/" + at + "/v1:gpt-4o-mini", call_lm},
      {"azure-openai/https://my-resource.openai.azure.com:gpt-4o", call_lm},
      {"anthropic/claude-sonnet-4-5", call_lm},
      {"google/gemini-2.5-flash", call_lm},
      {"deepseek/deepseek-chat", call_lm},
      {"sea-lion/aisingapore/Gemma-SEA-LION-v3-9B-IT", call_lm},
      {"openrouter/vendor/model", call_lm},
      // The builder, which gives the chat-completions-compatible providers their key variable.
      {"groq/llama-3.3-70b-versatile", call_lm,
       "The credentials are missing. Provide credentials or set the 'GROQ_API_KEY' environment variable"},
      {"openai-chat-completions/" + at + "/v1:my-model", call_lm},
      {"openai/text-embedding-3-small", call_em},
      {"azure-openai/https://my-resource.openai.azure.com:text-embedding-3-small", call_em},
      // The client is made with the invoker: the SDK's own missing-key error, at construction.
      {"cohere/embed-v4.0", call_em,
       "ApiError: status_code: None, body: The client must be instantiated be either passing in token or setting "
       "CO_API_KEY"},
      {"google/gemini-embedding-001", call_em},
      {"jina/jina-embeddings-v3", call_em},
      {"voyage/voyage-3", call_em},
      {"twelvelabs/marengo3.0", call_em},
      {"openai/dm-1", call_dm},
      {"openrouter/vendor/model", call_dm},
      {"perplexity/sonar", call_dm},
      {"vozaduru/vd-1", call_dm},
      {"vodizo/" + at + "/v1:dec-1", call_dm},
  };
#if ZINTRA_HAVE_XAI
  cases.push_back({"xai/grok-4", [](const std::string& model_id) {
                     syncify(lm::build_lm_invoker(model_id, nullptr,
                                                  {{"model_kwargs", {{"api_host", "127.0.0.1:9"}, {"use_insecure_channel", true}}}})
                                 ->invoke("Hi"));
                   }});
#endif
  for (const auto& c : cases) {
    const std::string failure = failure_of(c, c.model_id);
    SCOPED_TRACE(c.model_id + " -> " + failure);
    EXPECT_NE(failure.find(c.says), std::string::npos);
    EXPECT_EQ(failure.find("unexpected error"), std::string::npos);
  }
}

}  // namespace
