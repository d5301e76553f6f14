// build_lm_invoker: the provider table, the chat-completions-compatible providers' endpoints and
// keys, and the refusals. Classes are put in place through the registry's test seam, so these
// tests do not depend on which provider invokers are built.
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/package.hpp"
#include "lm_invoker_test_kit.hpp"
#include "support/scoped_env.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using exceptions::RidiziradValueError;
using schema::ModelId;
using schema::ModelProvider;
using testing::ScriptedLMInvoker;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_test_support::ScopedEnv;

// Puts a recording class in place for `provider`: every build notes its constructor keywords.
class RecordingClass {
 public:
  // The factory captures this object's address, so an instance must stay where it was constructed
  // for as long as the class is in place. The default name suits the compatible providers; others
  // pass their own.
  explicit RecordingClass(ModelProvider provider, std::string class_name = "OpenAIChatCompletionsLMInvoker")
      : seam_(provider, std::move(class_name), [this](const Kwargs& kwargs) -> std::shared_ptr<BaseLMInvoker> {
          // Keeps the keywords of each build in order and hands back a scripted invoker, so the
          // builder gets a usable result without a real provider class.
          calls_.push_back(kwargs.values());
          return ScriptedLMInvoker::create({});
        }) {}
  const std::vector<Json>& calls() const { return calls_; }

 private:
  // Declared before the seam on purpose: members are destroyed in reverse order, so the factory is
  // taken out of place before the list it writes to is gone.
  std::vector<Json> calls_;
  ScopedLMInvokerClass seam_;
};

// Checks type and text together. The caller names the expected type E; an exception of another
// type is not caught and fails the test by leaving its body.
template <class E, class F>
std::string build_error_message(F&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  // Reached only when nothing was thrown. The failure is recorded without stopping the test, so
  // the later checks still run.
  ADD_FAILURE() << "no error";
  return "";
}

TEST(BuildLMInvoker, CompatibleProviderTakesItsEndpointAndTheKeyFromItsVariable) {
  RecordingClass groq(ModelProvider::GROQ);
  ScopedEnv key("GROQ_API_KEY", "gsk-from-env");
  auto invoker = build_lm_invoker("groq/llama-3.3-70b-versatile");
  ASSERT_NE(invoker, nullptr);
  // Stops the test here if nothing was recorded, because indexing an empty list on the next line
  // would be undefined behaviour.
  ASSERT_EQ(groq.calls().size(), 1u);
  // The model id is cut at its slash: the part before it selects the table row that supplies the
  // endpoint, the part after it becomes the model name.
  EXPECT_EQ(groq.calls()[0], (Json{{"base_url", "https://api.groq.com/openai/v1"},
                                   {"model_name", "llama-3.3-70b-versatile"},
                                   {"api_key", "gsk-from-env"}}));

  // Given credentials win over the variable.
  build_lm_invoker("groq/m", "gsk-given");
  // Index 1 is the second build; the variable is still set to the other key at this point.
  EXPECT_EQ(groq.calls()[1].at("api_key"), "gsk-given");
}

TEST(BuildLMInvoker, CompatibleProviderWithoutAKeyIsRefusedBeforeAnythingIsBuilt) {
  RecordingClass groq(ModelProvider::GROQ);
  const std::string expected =
      "The credentials are missing. Provide credentials or set the 'GROQ_API_KEY' environment variable and retry.";
  {
    // A null value removes the variable for this block, so a key in the developer's own
    // environment cannot make the build succeed.
    ScopedEnv unset("GROQ_API_KEY", nullptr);
    EXPECT_EQ(build_error_message<RidiziradValueError>([] { build_lm_invoker("groq/m"); }), expected);
  }
  {
    // An empty key, given or in the variable, is no key; a given one means the variable is not read.
    ScopedEnv set("GROQ_API_KEY", "gsk-from-env");
    EXPECT_EQ(build_error_message<RidiziradValueError>([] { build_lm_invoker("groq/m", ""); }), expected);
    // An empty JSON object is treated like the empty string above: credentials were given, but
    // they hold no key.
    EXPECT_EQ(build_error_message<RidiziradValueError>([] { build_lm_invoker("groq/m", Json::object()); }), expected);
  }
  {
    ScopedEnv empty("GROQ_API_KEY", "");
    EXPECT_EQ(build_error_message<RidiziradValueError>([] { build_lm_invoker("groq/m"); }), expected);
  }
  // Looked at after all the refusals, this shows that the key check comes before the class's
  // factory is called.
  EXPECT_TRUE(groq.calls().empty());
}

TEST(BuildLMInvoker, EveryCompatibleProviderNamesItsOwnVariable) {
  for (const auto& config : OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG) {
    const ModelProvider provider = config.provider;
    // Made anew for each table row, so the list starts empty and the provider gets its previous
    // class back before the next row.
    RecordingClass recording(provider);
    const std::string variable(config.api_key_env);
    ScopedEnv unset(variable.c_str(), nullptr);
    const std::string model_id = std::string(zintra_core::enums::value(provider)) + "/m";
    // The variable is searched for with its quotes, so a longer name that merely contains it would
    // not pass.
    EXPECT_NE(build_error_message<RidiziradValueError>([&] { build_lm_invoker(model_id); }).find("'" + variable + "'"),
              std::string::npos)
        << model_id;
    build_lm_invoker(model_id, "key");
    // Exactly one build: the refused attempt just before must have left no record.
    ASSERT_EQ(recording.calls().size(), 1u);
    EXPECT_EQ(recording.calls()[0].at("base_url"), std::string(config.base_url));
    EXPECT_TRUE(config.base_url.starts_with("https://")) << model_id;
  }
}

TEST(BuildLMInvoker, TheTablesEndpointReplacesTheCallersAndTheCallersConfigStaysAsItWas) {
  RecordingClass groq(ModelProvider::GROQ);
  // The caller's endpoint and the table's endpoint compete here. For a compatible provider the
  // table wins, so mine.example.com must not reach the constructor.
  const Kwargs config{{"base_url", "https://mine.example.com/v1"}, {"default_hyperparameters", {{"temperature", 0}}}};
  const Json before = config.values();
  build_lm_invoker("groq/m", "gsk", config);
  EXPECT_EQ(config.values(), before);
  // The caller's keys keep their places; the endpoint replaces the caller's in place.
  EXPECT_EQ(groq.calls()[0], (Json{{"base_url", "https://api.groq.com/openai/v1"},
                                   {"default_hyperparameters", {{"temperature", 0}}},
                                   {"model_name", "m"},
                                   {"api_key", "gsk"}}));
}

TEST(BuildLMInvoker, OtherProvidersGetNoEndpointAndNoVariableFromTheBuilder) {
  RecordingClass generic(ModelProvider::OPENAI_CHAT_COMPLETIONS);
  RecordingClass anthropic(ModelProvider::ANTHROPIC, "AnthropicLMInvoker");
  // Set so that a builder which wrongly read this variable for other providers would show an
  // "api_key" entry in the recorded keywords.
  ScopedEnv key("GROQ_API_KEY", "gsk-from-env");
  const Kwargs config{{"default_hyperparameters", {{"max_tokens", 10}}}};

  // The URL has colons of its own; the cut falls at the one before "local-model". The endpoint
  // thus comes from the model id, and is added after the caller's own entries.
  build_lm_invoker("openai-chat-completions/http://localhost:8000/v1:local-model", nullptr, config);
  EXPECT_EQ(generic.calls()[0], (Json{{"default_hyperparameters", {{"max_tokens", 10}}},
                                      {"base_url", "http://localhost:8000/v1"},
                                      {"model_name", "local-model"}}));
  build_lm_invoker("anthropic/claude", nullptr);
  // With null credentials the "api_key" entry is left out altogether rather than passed as null,
  // and no key is demanded by the builder.
  EXPECT_EQ(anthropic.calls()[0], (Json{{"model_name", "claude"}}));
  EXPECT_EQ(config.values(), (Json{{"default_hyperparameters", {{"max_tokens", 10}}}}));
}

TEST(BuildLMInvoker, AParsedModelIdIsUsedAsItIs) {
  RecordingClass groq(ModelProvider::GROQ);
  // A name that the text grammar would split is taken as it stands.
  build_lm_invoker(ModelId{ModelProvider::GROQ, "org/model:tag", std::nullopt}, "gsk");
  EXPECT_EQ(groq.calls()[0].at("model_name"), "org/model:tag");
}

// Cohere is a known provider, so its id parses, but it has no row in the invoker table. The
// refusal therefore comes from the builder.
TEST(BuildLMInvoker, ProvidersWithoutAnLMInvokerAreRefusedWithTheValidOnes) {
  std::string expected = "Invalid model provider: 'cohere'.\nValid providers include:\n";
  // Lists the table in its own order, with a line break before each entry except the first, so the
  // message must follow the table's order too.
  for (std::size_t i = 0; i < PROVIDER_TO_LM_INVOKER_MAP.size(); ++i)
    expected += std::string(i ? "\n" : "") + "- '" + std::string(zintra_core::enums::value(PROVIDER_TO_LM_INVOKER_MAP[i].first)) + "'";
  expected += ". Use one of the valid providers and retry.";
  EXPECT_EQ(build_error_message<RidiziradValueError>([] { build_lm_invoker("cohere/embed-v4.0", "key"); }), expected);
  // The expected text was built from the table itself, so these two fixed excerpts pin how the
  // list begins and ends; a reordered table would otherwise go unnoticed.
  EXPECT_NE(expected.find("- 'alibaba'\n- 'anthropic'\n- 'azure-openai'"), std::string::npos);
  EXPECT_NE(expected.find("- 'xai'\n- 'zai'."), std::string::npos);

  // A model id that does not parse fails in the parser.
  EXPECT_THROW(build_lm_invoker("no-such-provider/m"), zintra_core::ValueError);
}

TEST(BuildLMInvoker, AClassThatIsNotPartOfTheBuildIsRefusedWhenBuilt) {
  // A null factory stands for a provider whose class is known by name but was not compiled in. The
  // error is an ImportError and takes the class name from here.
  ScopedLMInvokerClass missing(ModelProvider::XAI, "XAILMInvoker", nullptr);
  EXPECT_EQ(build_error_message<zintra_core::ImportError>([] { build_lm_invoker("xai/grok-4", "key"); }),
            "XAILMInvoker is not part of this build of zintra_ridizirad, so 'xai' models cannot be used. Build the "
            "library with that provider's invoker and retry.");
}

TEST(BuildLMInvoker, TheSeamNestsAndRestores) {
  // While inner lives it hides outer for the same provider; when its block ends, outer is back in
  // place.
  RecordingClass outer(ModelProvider::GROQ);
  {
    RecordingClass inner(ModelProvider::GROQ);
    build_lm_invoker("groq/m", "k");
    EXPECT_EQ(inner.calls().size(), 1u);
  }
  build_lm_invoker("groq/m", "k");
  // One call, not two: the first build went to inner alone and the second reached outer again.
  EXPECT_EQ(outer.calls().size(), 1u);
  // A provider outside the table can be given a class too.
  RecordingClass cohere(ModelProvider::COHERE, "CohereTestInvoker");
  build_lm_invoker("cohere/m", "k");
  EXPECT_EQ(cohere.calls().size(), 1u);
}

TEST(BuildLMInvoker, ARegisteredProviderBuildsItsOwnClass) {
  // No recording class is put in place here, so the registered Google class is really constructed
  // and its own properties can be checked.
  auto invoker = build_lm_invoker("google/gemini-2.5-flash", "AIza-test-key",
                                  {{"default_hyperparameters", {{"temperature", 0.2}}}});
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->class_name(), "GoogleLMInvoker");
  EXPECT_EQ(invoker->model_id(), "google/gemini-2.5-flash");
  // The hyperparameters pass through the builder untouched and come out as the invoker's default
  // configuration.
  EXPECT_EQ(invoker->default_config().values(), (Json{{"temperature", 0.2}}));
}

TEST(BuildLMInvoker, EveryBuiltProviderMakesItsClassFromAModelIdAndAKey) {
  struct Case {
    const char* model_id;
    const char* class_name;
    const char* built_model_id = nullptr;  // when the invoker names its model otherwise
  };
  // Only the first slash separates the provider, so "openrouter/openai/gpt-5-nano" keeps
  // "openai/gpt-5-nano" as its model name. The Groq row needs its own expected id because that
  // invoker reports the generic provider followed by endpoint and model.
  const Case cases[] = {
      {"openai/gpt-5-nano", "OpenAILMInvoker"},
      {"azure-openai/https://res.openai.azure.com/openai/v1:my-deployment", "AzureOpenAILMInvoker"},
      {"anthropic/claude-sonnet-4-5", "AnthropicLMInvoker"},
      {"openai-chat-completions/http://localhost:8000/v1:local-model", "OpenAIChatCompletionsLMInvoker"},
      // A compatible provider is the chat-completions invoker at the provider's endpoint.
      {"groq/llama-3.3-70b-versatile", "OpenAIChatCompletionsLMInvoker",
       "openai-chat-completions/https://api.groq.com/openai/v1:llama-3.3-70b-versatile"},
      {"deepseek/deepseek-chat", "DeepSeekLMInvoker"},
      {"sea-lion/aisingapore/Gemma-SEA-LION-v4-27B-IT", "SeaLionLMInvoker"},
      {"openrouter/openai/gpt-5-nano", "OpenRouterLMInvoker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_id);
    auto invoker = build_lm_invoker(c.model_id, "test-key");
    ASSERT_NE(invoker, nullptr);
    EXPECT_EQ(invoker->class_name(), c.class_name);
    // A null built id means that the invoker must report the very id it was built from.
    EXPECT_EQ(invoker->model_id(), c.built_model_id ? c.built_model_id : c.model_id);
  }
}

// Pins the table's size and a few positions. Adding, removing or moving a row means updating these
// numbers, and the order also shows in the list of valid providers in the error message.
TEST(BuildLMInvoker, TheTableNamesEachProvidersClass) {
  ASSERT_EQ(PROVIDER_TO_LM_INVOKER_MAP.size(), 22u);
  int chat_completions = 0;
  for (const auto& [provider, class_name] : PROVIDER_TO_LM_INVOKER_MAP) {
    if (class_name == "OpenAIChatCompletionsLMInvoker") {
      ++chat_completions;
      // A row may use the generic chat-completions class only if it is the generic provider itself
      // or has an endpoint entry; otherwise the builder would have no endpoint to supply.
      EXPECT_TRUE(provider == ModelProvider::OPENAI_CHAT_COMPLETIONS || find_compatible_provider(provider))
          << zintra_core::enums::value(provider);
    }
  }
  EXPECT_EQ(chat_completions, 8);
  EXPECT_EQ(PROVIDER_TO_LM_INVOKER_MAP[1].second, "AnthropicLMInvoker");
  EXPECT_EQ(PROVIDER_TO_LM_INVOKER_MAP[13].second, "OpenAILMInvoker");
  EXPECT_EQ(PROVIDER_TO_LM_INVOKER_MAP[20].second, "XAILMInvoker");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
