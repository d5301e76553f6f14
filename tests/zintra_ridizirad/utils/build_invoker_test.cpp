/*
 * Checks how a model id, credentials and a configuration are merged into the constructor arguments
 * of an invoker, and what of them reaches the log. A fake invoker class stands in for the real
 * ones and simply stores the arguments it was built with, so each test compares plain JSON. The
 * helper build() runs the real build_invoker over a table in which every listed provider leads to
 * that fake. The later tests cover an unknown provider, the caller's configuration staying
 * unchanged, and the redaction of the logged configuration.
 */
#include "zintra_ridizirad/utils/build_invoker.hpp"

#include <gtest/gtest.h>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

struct FakeInvoker {
  Json arguments;
};

// All providers share one factory, so differences between results come from build_invoker's own
// handling of the provider and not from the invoker classes.
ProviderToInvokerMap<FakeInvoker> table() {
  ProviderToInvokerMap<FakeInvoker> map;
  for (auto provider : {ModelProvider::OPENAI, ModelProvider::AZURE_OPENAI, ModelProvider::LANGCHAIN,
                        ModelProvider::VODIZO, ModelProvider::DATASAUR, ModelProvider::LITELLM, ModelProvider::GOOGLE,
                        ModelProvider::BEDROCK, ModelProvider::PORTKEY, ModelProvider::ANTHROPIC})
    map.emplace_back(provider, InvokerClass<FakeInvoker>{
                                   "FakeInvoker", [](const Kwargs& kw) { return std::make_shared<FakeInvoker>(FakeInvoker{kw.values()}); }});
  return map;
}

// Without credentials and configuration, the result holds only what the model id itself
// contributed.
Json build(std::string_view model_id, const Json& credentials = nullptr, const Kwargs& config = {}) {
  return build_invoker<FakeInvoker>(model_id, credentials, config, table())->arguments;
}

TEST(BuildInvoker, ModelIdPartsGoUnderEachProvidersKeys) {
  struct Case {
    std::string model_id;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-4o", {{"model_name", "gpt-4o"}}},
      {"openai/https://proxy.example.com/v1:gpt-4o", {{"base_url", "https://proxy.example.com/v1"}, {"model_name", "gpt-4o"}}},
      {"azure-openai/https://x.openai.azure.com:dep",
       {{"azure_endpoint", "https://x.openai.azure.com"}, {"azure_deployment", "dep"}}},
      {"langchain/langchain_openai.ChatOpenAI:gpt-4o",
       {{"model_class_path", "langchain_openai.ChatOpenAI"}, {"model_name", "gpt-4o"}}},
      {"vodizo/https://vodizo.example.com:m", {{"base_url", "https://vodizo.example.com"}, {"model_name", "m"}}},
      {"datasaur/https://deploy.datasaur.ai/x", {{"base_url", "https://deploy.datasaur.ai/x"}}},
      {"litellm/openai/gpt-4o", {{"model_id", "openai/gpt-4o"}}},
      {"anthropic/claude", {{"model_name", "claude"}}},
  };
  // Whole objects are compared, so an additional key, even a null one, would fail.
  for (const auto& c : cases) EXPECT_EQ(build(c.model_id), c.expected) << c.model_id;
}

TEST(BuildInvoker, CredentialsBecomeConstructorArguments) {
  struct Case {
    std::string model_id;
    Json credentials;
    Json expected_extra;  // entries after the model-id ones
  };
  // The form of the credentials decides the key. For google, a text ending in lowercase ".json" is
  // a path, "key.JSON" counts as an API key and an object is passed whole. An object for openai,
  // or a number, adds nothing. A bedrock object without its secret half gets that key as null.
  const std::vector<Case> cases = {
      {"openai/m", "sk-1", {{"api_key", "sk-1"}}},
      {"google/m", "key.json", {{"credentials_path", "key.json"}}},
      {"google/m", "key.JSON", {{"api_key", "key.JSON"}}},
      {"google/m", {{"type", "service_account"}}, {{"credentials_info", {{"type", "service_account"}}}}},
      {"datasaur/https://d.example.com", std::string(DATASAUR_API_KEY_PREFIX) + "abc",
       {{"api_key", std::string(DATASAUR_API_KEY_PREFIX) + "abc"}}},
      {"datasaur/https://d.example.com", "jwe-secret", {{"jwe_secret_or_config", "jwe-secret"}}},
      {"openai/m", {{"api_key", "ignored"}}, Json::object()},
      {"bedrock/m", {{"access_key_id", "AK"}}, {{"access_key_id", "AK"}, {"secret_access_key", nullptr}}},
      {"portkey/m", {{"provider_api_key", "p"}}, {{"provider_api_key", "p"}}},
      {"openai/m", 42, Json::object()},
  };
  for (const auto& c : cases) {
    Json arguments = build(c.model_id, c.credentials);
    for (const auto& [key, value] : c.expected_extra.items()) EXPECT_EQ(arguments.at(key), value) << c.model_id << key;
    // The loop above finds only missing or wrong entries. Comparing with the size of a build
    // without credentials also catches unexpected ones.
    EXPECT_EQ(arguments.size(), build(c.model_id).size() + c.expected_extra.size()) << c.model_id;
  }
  // The new key must replace "old" inside the nested model_kwargs, while the temperature beside it
  // survives the merge.
  Kwargs config{{"model_kwargs", {{"temperature", 0.1}, {"api_key", "old"}}}};
  Json langchain = build("langchain/pkg.Chat:m", {{"api_key", "new"}}, config);
  EXPECT_EQ(langchain["model_kwargs"], (Json{{"temperature", 0.1}, {"api_key", "new"}}));
}

TEST(BuildInvoker, WorksOnACopyOfTheCallersConfiguration) {
  Kwargs config{{"model_name", "caller"}, {"temperature", 0.5}};
  Json arguments = build("openai/gpt-4o", "sk-secret", config);
  // The model id wins over a model_name in the configuration.
  EXPECT_EQ(arguments["model_name"], "gpt-4o");
  EXPECT_EQ(arguments["api_key"], "sk-secret");
  // Neither the overwritten name nor the added key may leak back into the caller's object.
  EXPECT_EQ(config.values(), (Json{{"model_name", "caller"}, {"temperature", 0.5}}));
  // A second build with another provider does not inherit the first one's key.
  Json second = build("anthropic/claude", nullptr, config);
  EXPECT_FALSE(second.contains("api_key"));
}

TEST(BuildInvoker, InvalidProviderListsTheTable) {
  // The factories are null because the lookup has to fail before one is called. The error lists
  // just these two providers, so the text is made from the table passed in and not from all known
  // providers.
  ProviderToInvokerMap<FakeInvoker> map = {
      {ModelProvider::OPENAI, {"A", nullptr}}, {ModelProvider::GOOGLE, {"B", nullptr}}};
  try {
    build_invoker<FakeInvoker>("cohere/x", nullptr, {}, map);
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid model provider: 'cohere'.\nValid providers include:\n- 'openai'\n- 'google'. Use one of the "
              "valid providers and retry.");
  }
}

TEST(BuildInvoker, LogLineHoldsNoSecret) {
  // One recognisable text is placed as credential, URL password, query value, header and nested
  // key, so a single search finds a leak from any of these places.
  const std::string canary = "CANARY-7f3a";
  zintra_core::logging::LogCapture capture;
  Kwargs config{{"temperature", 0.5},
                {"base_url_override", "https://user:" + canary + "@proxy.example.com/v1?token=" + canary},
                {"default_headers", {{"Authorization", "Bearer " + canary}, {"X-Trace", "ok"}}},
                {"model_kwargs", {{"nested", {{"api_key", canary}, {"refresh_token", canary}}}, {"top_p", 1}}},
                {"portkey_api_key", canary},
                {"client_secret", canary}};
  build("openai/gpt-4o", canary, config);
  auto lines = capture.texts();
  ASSERT_FALSE(lines.empty());
  bool found = false;
  for (const auto& line : lines) {
    // Applies to every captured line, not only to the one with the configuration.
    EXPECT_EQ(line.find(canary), std::string::npos) << line;
    if (line.starts_with("Building 'FakeInvoker' with the following config:\n")) {
      found = true;
      // Harmless values must stay readable, since dropping the whole configuration would also pass
      // the search for the canary.
      EXPECT_NE(line.find("'model_name': 'gpt-4o'"), std::string::npos) << line;
      EXPECT_NE(line.find("'X-Trace': 'ok'"), std::string::npos) << line;
      EXPECT_NE(line.find("https://***@proxy.example.com/v1"), std::string::npos) << line;
    }
  }
  // Without this, the checks inside the branch would be skipped unnoticed if the line's opening
  // words changed.
  EXPECT_TRUE(found);
}

// Every key the transport treats as a credential header is also left out of the log line, and a
// proxy written without its scheme ("user:pass@host:port", as the proxy settings take it) is
// redacted like a URL.
TEST(BuildInvoker, LogLineUsesTheOneCredentialRule) {
  Kwargs config;
  for (const char* key : {"Cookie", "X-Auth", "auth", "pwd", "passphrase", "session", "bearer", "signature", "jwt",
                          "sig", "cookies", "accessToken"})
    config.set(key, "hidden");
  // The slash inside the password matters: a rule that ends the host part at the first slash would
  // never reach the @ and would print the password.
  config.set("proxy", "user:pa/ss@proxy.example.com:3128");
  config.set("max_tokens", 100);
  // This key and max_tokens contain "token" but hold no credential, so matching on that part of a
  // name would hide too much.
  config.set("token_usage", "shown");
  // Credential keys vanish completely, name included, instead of being masked, and the rest keeps
  // the order in which it was set.
  EXPECT_EQ(safe_config_text(config),
            "{'proxy': '***@proxy.example.com:3128', 'max_tokens': 100, 'token_usage': 'shown'}");
}

}  // namespace
}  // namespace zintra_ridizirad::utils
