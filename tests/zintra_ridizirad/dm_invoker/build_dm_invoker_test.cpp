// build_dm_invoker through the provider table, with recording classes in place of the providers.
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm_invoker_test_kit.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"
#include "zintra_ridizirad/dm_invoker/package.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::dm_invoker::testing {
namespace {

using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

// Every decision provider built by a factory that records the keywords it receives.
class RecordingDMClasses {
 public:
  // Installs a factory for each provider in the table and keeps the scopes for as long as this
  // object lives. The factories capture `this`, so the object has to stay at one address while
  // they can be called.
  RecordingDMClasses() {
    const std::vector<std::pair<ModelProvider, std::string>> table = {
        {ModelProvider::VODIZO, "VodIzoDMInvoker"},
        {ModelProvider::OPENAI, "OpenAIDMInvoker"},
        {ModelProvider::OPENROUTER, "OpenRouterDMInvoker"},
        {ModelProvider::PERPLEXITY, "PerplexityDMInvoker"},
        {ModelProvider::VOZADURU, "VozaDuruDMInvoker"}};
    for (const auto& [provider, name] : table) {
      // The init capture copies the name, because the factory runs after the constructor has
      // returned and its table is gone. Holding each scope by unique_ptr lets the vector grow
      // without moving the scope itself.
      scopes_.push_back(std::make_unique<ScopedDMInvokerClass>(
          provider, name, [this, name = name](const Kwargs& kwargs) -> std::shared_ptr<BaseDMInvoker> {
            // Recording comes before the keyword check, so a call that the class refuses still
            // leaves an entry. The refusal test relies on this when it reads the base_url of a
            // build that threw.
            received.push_back({name, kwargs.values()});
            // The OpenAI class takes no base_url; every class refuses what it does not take.
            if (name == "OpenAIDMInvoker")
              kwargs.expect_only(name + ".__init__", {"model_name", "api_key", "model_kwargs", "default_hyperparameters",
                                                     "retry_config", "client_config"});
            else
              kwargs.expect_only(name + ".__init__", {"model_name", "base_url", "api_key", "model_kwargs",
                                                     "decider_kwargs", "provider", "default_hyperparameters",
                                                     "retry_config", "client_config"});
            // The returned invoker receives none of the keywords; it merely gives build_dm_invoker
            // something non-null to return. What was passed is judged from `received`.
            return ScriptedDMInvoker::create();
          }));
    }
  }
  std::vector<std::pair<std::string, Json>> received;

 private:
  // Declared after `received`, so it is destroyed first, while the vector that the factories write
  // to still exists.
  std::vector<std::unique_ptr<ScopedDMInvokerClass>> scopes_;
};

TEST(BuildDMInvokerTest, ProvidersAndArguments) {
  struct Case {
    const char* name;
    std::string model_id;
    Json credentials;
    Json config;
    std::string class_name;
    Json received;
  };
  // The rows with keys fix an order of precedence: text credentials win over an api_key in the
  // config, null credentials leave the config's key in place, and a mapping adds no key at all. A
  // model_name or base_url in the config loses to the one in the id.
  const std::vector<Case> cases = {
      {"vodizo takes its base url", "vodizo/https://decider.example.com/v1:dec-1", nullptr, Json::object(),
       "VodIzoDMInvoker", {{"base_url", "https://decider.example.com/v1"}, {"model_name", "dec-1"}}},
      {"openai", "openai/dm-1", nullptr, Json::object(), "OpenAIDMInvoker", {{"model_name", "dm-1"}}},
      {"openrouter keeps slashes in the name", "openrouter/vendor/model-x", nullptr, Json::object(),
       "OpenRouterDMInvoker", {{"model_name", "vendor/model-x"}}},
      {"perplexity", "perplexity/sonar-dm", nullptr, Json::object(), "PerplexityDMInvoker", {{"model_name", "sonar-dm"}}},
      {"vozaduru", "vozaduru/vd-1", nullptr, Json::object(), "VozaDuruDMInvoker", {{"model_name", "vd-1"}}},
      {"text credentials become the key", "vozaduru/vd-1", "sk-1", Json::object(), "VozaDuruDMInvoker",
       {{"model_name", "vd-1"}, {"api_key", "sk-1"}}},
      {"mapping credentials add nothing", "perplexity/p", {{"api_key", "sk-1"}}, Json::object(), "PerplexityDMInvoker",
       {{"model_name", "p"}}},
      {"model name and base url in config are replaced", "vodizo/https://a.example.com:dec-1", nullptr,
       {{"model_name", "other"}, {"base_url", "https://b.example.com"}, {"decider_kwargs", {{"seed", 1}}}},
       "VodIzoDMInvoker",
       {{"model_name", "dec-1"}, {"base_url", "https://a.example.com"}, {"decider_kwargs", {{"seed", 1}}}}},
      {"a key in config stays without credentials", "openai/dm-1", nullptr, {{"api_key", "sk-config"}},
       "OpenAIDMInvoker", {{"api_key", "sk-config"}, {"model_name", "dm-1"}}},
      {"text credentials replace a key in config", "openai/dm-1", "sk-given", {{"api_key", "sk-config"}},
       "OpenAIDMInvoker", {{"api_key", "sk-given"}, {"model_name", "dm-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case keeps earlier builds out of the count, so exactly one entry
    // is expected below.
    RecordingDMClasses classes;
    const Kwargs config = Kwargs::from_json(c.config);
    auto invoker = build_dm_invoker(c.model_id, c.credentials, config);
    ASSERT_TRUE(invoker);
    // ASSERT rather than EXPECT, because the next lines index element 0 and must not run on an
    // empty vector.
    ASSERT_EQ(classes.received.size(), 1u);
    EXPECT_EQ(classes.received[0].first, c.class_name);
    EXPECT_EQ(classes.received[0].second, c.received);
    // The caller's configuration stays as it was.
    EXPECT_EQ(config.values(), c.config);
  }
}

TEST(BuildDMInvokerTest, Refusals) {
  RecordingDMClasses classes;
  LogCapture logs;
  // An OpenAI id with a base URL passes it on, and the class refuses it after the log line.
  try {
    build_dm_invoker("openai/https://proxy.example.com/v1:dm-1");
    // Reached when nothing was thrown. Without it the try block would pass silently on a
    // successful build.
    ADD_FAILURE() << "built";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(), "OpenAIDMInvoker.__init__() got an unexpected keyword argument 'base_url'");
  }
  EXPECT_TRUE(logs.contains("Building 'OpenAIDMInvoker' with the following config:\n"));
  ASSERT_EQ(classes.received.size(), 1u);
  EXPECT_EQ(classes.received[0].second["base_url"], "https://proxy.example.com/v1");

  // A misspelt keyword fails at construction, after the log line.
  logs.clear();
  Kwargs misspelt;
  // The key is misspelt on purpose: the builder passes it through unchanged, and the class's own
  // keyword check raises the error.
  misspelt.set("retry_confg", Json{{"timeout", 1}});
  EXPECT_THROW(build_dm_invoker("perplexity/p", nullptr, misspelt), zintra_core::TypeError);
  // Comparing the whole list also shows that nothing else was logged since the clear. The config's
  // own key comes first and the model name taken from the id follows it.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"Building 'PerplexityDMInvoker' with the following config:\n"
                                                   "{'retry_confg': {'timeout': 1}, 'model_name': 'p'}"});

  // A provider without a decision invoker: the five of the table, one per line, in table order.
  try {
    build_dm_invoker("google/gemini-2.5-flash");
    ADD_FAILURE() << "built";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid model provider: 'google'.\nValid providers include:\n- 'vodizo'\n- 'openai'\n- 'openrouter'\n"
              "- 'perplexity'\n- 'vozaduru'. Use one of the valid providers and retry.");
  }

  // A class that is not part of this build.
  ScopedDMInvokerClass missing(ModelProvider::VOZADURU, "VozaDuruDMInvoker", nullptr);
  // The null factory now stands in for the recording one of the same provider. `missing` is
  // declared after `classes` and is therefore destroyed first, which keeps the two overrides
  // nested.
  try {
    build_dm_invoker("vozaduru/vd-1");
    ADD_FAILURE() << "built";
  } catch (const zintra_core::ImportError& e) {
    EXPECT_EQ(e.message(),
              "VozaDuruDMInvoker is not part of this build of zintra_ridizirad, so 'vozaduru' models cannot be used. "
              "Build the library with that provider's invoker and retry.");
  }

  // The table itself, in order.
  std::vector<std::string> names;
  // The overrides above use these same class names, so the check is mainly about order, which has
  // to agree with the provider list in the error message tested earlier.
  for (const auto& [provider, cls] : PROVIDER_TO_DM_INVOKER_MAP()) names.push_back(cls.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VodIzoDMInvoker", "OpenAIDMInvoker", "OpenRouterDMInvoker",
                                             "PerplexityDMInvoker", "VozaDuruDMInvoker"}));
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker::testing
