// Extractor classes: the factory's checks and names, the registry's order, and resolve.
#include <gtest/gtest.h>

#include "extraction_test_support.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/langchain_extractor.hpp"
#include "zintra_ridizirad/exceptions/error_extractor/package.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/jina_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/openrouter_strategy.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/package.hpp"

namespace {

using namespace zintra_ridizirad::exceptions;
using namespace zintra_ridizirad::exceptions::error_extractor;
using namespace zintra_ridizirad::exceptions::extractor_strategy;
using zintra_ridizirad::schema::ModelProvider;
using namespace extraction_test;

// Keeps the extractor's own order, so comparing the result with a list also checks which strategy
// is asked first.
std::vector<std::string> strategy_names(const BaseErrorExtractor& extractor) {
  std::vector<std::string> out;
  for (const auto& s : extractor.extractors()) out.push_back(s->class_name());
  return out;
}

// Answers with a fixed result and counts its calls.
class CountingStrategy : public BaseExtractionStrategy {
 public:
  // The counter is borrowed, not owned: the int has to outlive the strategy and any extractor that
  // holds it.
  CountingStrategy(int* calls, bool answer) : calls_(calls), answer_(answer) {}
  std::string class_name() const override { return "CountingExtractionStrategy"; }
  BuiltError run_resolution_stages(const RawError& error, const std::string& class_name) const override {
    // Counted before the decision to answer, so a strategy that declines is still seen to have
    // been asked. The count goes through a pointer because this method is const.
    ++*calls_;
    // A null result means "not mine" and lets the extractor go on to its next strategy.
    if (!answer_) return nullptr;
    return error_class<ProviderAuthError>()(class_name, error.ptr(), Json::object());
  }

 private:
  int* calls_;
  bool answer_;
};

// Declaring a constructor with a parameter removes the default one. The base class and the ending
// of the name are in order, so only the check for construction without arguments can refuse it.
struct NeedsArgument : BaseExtractionStrategy {
  static constexpr std::string_view NAME = "NeedsArgumentExtractionStrategy";
  explicit NeedsArgument(int) {}
};
// The name ends as required, so the missing base class is the only thing to refuse.
struct NotAStrategy {
  static constexpr std::string_view NAME = "NotAStrategyExtractionStrategy";
};
// Derives from the right base, but its name lacks the "ExtractionStrategy" ending that the
// extractor's name is made from.
struct BadlyNamed : BaseExtractionStrategy {
  static constexpr std::string_view NAME = "BadlyNamed";
};

// The class name is the first strategy's name with "ExtractionStrategy" replaced by
// "ErrorExtractor": "OpenAIExtractionStrategy" gives "OpenAIErrorExtractor". The common strategy
// is added at the end without being asked for.
TEST(MakeProviderExtractor, AppendsCommonAndNamesTheClass) {
  auto cls = make_provider_extractor(StrategyClass::of<OpenAIExtractionStrategy>());
  EXPECT_EQ(cls->name(), "OpenAIErrorExtractor");
  auto extractor = cls->instantiate();
  EXPECT_EQ(extractor->class_name(), "OpenAIErrorExtractor");
  EXPECT_EQ(strategy_names(*extractor), (std::vector<std::string>{"OpenAIExtractionStrategy", "CommonExtractionStrategy"}));
  // Each instance owns its strategies.
  auto other = cls->instantiate();
  EXPECT_NE(other->extractors()[0].get(), extractor->extractors()[0].get());

  // With the common strategy already in the list it is not added again, so there are two entries
  // and not three, and it keeps the first place it was given. Being first, it also names the
  // class.
  auto common_first = make_provider_extractor(
      {StrategyClass::of<CommonExtractionStrategy>(), StrategyClass::of<OpenAIExtractionStrategy>()});
  EXPECT_EQ(common_first->name(), "CommonErrorExtractor");
  // Equal names don't make equal classes: this one is a new object beside the shared
  // `CommonErrorExtractor`.
  EXPECT_NE(common_first, CommonErrorExtractor::klass());
  EXPECT_EQ(strategy_names(*common_first->instantiate()),
            (std::vector<std::string>{"CommonExtractionStrategy", "OpenAIExtractionStrategy"}));
  EXPECT_EQ(make_provider_extractor(StrategyClass::of<OpenRouterOpenAIExtractionStrategy>())->name(),
            "OpenRouterOpenAIErrorExtractor");
}

TEST(MakeProviderExtractor, RefusesBadStrategyClasses) {
  // Returns "none" when nothing is thrown, so a missing refusal shows up as a plain mismatch of
  // strings. Exceptions outside the library's own base pass through and fail the test.
  auto message_of = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const zintra_core::Exception& e) {
      return e.class_name() + ": " + e.message();
    }
    return "none";
  };
  EXPECT_EQ(message_of([] { make_provider_extractor(std::vector<StrategyClass>{}); }),
            "RidiziradValueError: strategy_classes cannot be empty. Provide at least one strategy class and retry.");
  EXPECT_EQ(message_of([] {
              // `value` stands for an argument that is no class at all. Its text is used as the
              // subject of the message, so a tuple passed as one argument is reported whole.
              make_provider_extractor(StrategyClass::value(
                  "(<class 'OpenAIExtractionStrategy'>, <class 'CommonExtractionStrategy'>)"));
            }),
            "RidiziradTypeError: (<class 'OpenAIExtractionStrategy'>, <class 'CommonExtractionStrategy'>) must be a "
            "class. Pass a class and retry.");
  // Item checks run before the primary's name check.
  EXPECT_EQ(message_of([] { make_provider_extractor({StrategyClass::of<BadlyNamed>(), StrategyClass::value("42")}); }),
            "RidiziradTypeError: 42 must be a class. Pass a class and retry.");
  EXPECT_EQ(message_of([] { make_provider_extractor(StrategyClass::of<NotAStrategy>()); }),
            "RidiziradTypeError: Each strategy class must inherit from BaseExtractionStrategy. Use a subclass of "
            "BaseExtractionStrategy and retry.");
  // The class that passed unnoticed in the mixed list above is refused here, now that no bad item
  // comes before the name check.
  EXPECT_EQ(message_of([] { make_provider_extractor(StrategyClass::of<BadlyNamed>()); }),
            "RidiziradValueError: The primary strategy class name must end with 'ExtractionStrategy'. Rename the "
            "strategy class and retry.");
  try {
    // Uses its own try block because the cause and the debug info are examined as well, which
    // `message_of` would throw away.
    make_provider_extractor(StrategyClass::of<NeedsArgument>());
    FAIL();
  } catch (const RidiziradTypeError& e) {
    EXPECT_EQ(std::string(e.message()),
              "Each strategy class must be instantiable with no arguments. Remove required constructor arguments and retry.");
    EXPECT_EQ(zintra_core::exceptions::class_name_of(e.cause()), "TypeError");
    EXPECT_EQ(e.debug_info()["error_type"], "TypeError");
  }
  // Other construction errors pass unchanged.
  StrategyClass exploding("ExplodingExtractionStrategy", []() -> std::unique_ptr<BaseExtractionStrategy> {
    throw zintra_core::RuntimeError("no");
  });
  // Strategies are constructed once while the extractor class is being made, so the error appears
  // here and not at a later `instantiate()`. Only the failure over missing arguments is turned
  // into a `RidiziradTypeError`.
  EXPECT_EQ(message_of([&] { make_provider_extractor(exploding); }), "RuntimeError: no");
}

TEST(Registry, OrderNamesAndStrategies) {
  struct Row {
    ModelProvider provider;
    std::string name;
    std::vector<std::string> strategies;
  };
  const std::string common = "CommonExtractionStrategy";
  const std::string openai = "OpenAIExtractionStrategy";
  // Rows are compared with the registry by position, so a new provider has to be added at the same
  // place in both. Each strategy list is in the order of asking, with the common one last. The
  // extractor's name comes from the first strategy, not from the provider: OPENROUTER has a
  // "VozaDuruErrorExtractor".
  const std::vector<Row> expected = {
      {ModelProvider::ANTHROPIC, "AnthropicErrorExtractor", {"AnthropicExtractionStrategy", common}},
      {ModelProvider::AZURE_OPENAI, "OpenAIErrorExtractor", {openai, common}},
      {ModelProvider::BEDROCK, "BedrockErrorExtractor", {"BedrockExtractionStrategy", common}},
      {ModelProvider::COHERE, "CohereErrorExtractor", {"CohereExtractionStrategy", common}},
      {ModelProvider::DATASAUR, "OpenAIErrorExtractor", {openai, common}},
      {ModelProvider::DEEPSEEK, "OpenAIErrorExtractor", {openai, common}},
      {ModelProvider::GOOGLE, "GoogleErrorExtractor", {"GoogleExtractionStrategy", common}},
      {ModelProvider::JINA, "JinaErrorExtractor", {"JinaExtractionStrategy", common}},
      {ModelProvider::LANGCHAIN,
       "LangChainErrorExtractor",
       {"LangChainExtractionStrategy", openai, "AnthropicExtractionStrategy", "BedrockExtractionStrategy",
        "CohereExtractionStrategy", "GoogleExtractionStrategy", common}},
      {ModelProvider::LITELLM, "LiteLLMErrorExtractor", {"LiteLLMExtractionStrategy", common}},
      {ModelProvider::OPENAI, "OpenAIErrorExtractor", {openai, common}},
      {ModelProvider::OPENAI_CHAT_COMPLETIONS, "OpenRouterOpenAIErrorExtractor", {"OpenRouterOpenAIExtractionStrategy", openai, common}},
      {ModelProvider::OPENROUTER, "VozaDuruErrorExtractor", {"VozaDuruExtractionStrategy", "OpenRouterOpenAIExtractionStrategy", common}},
      {ModelProvider::PORTKEY, "OpenAIErrorExtractor", {openai, common}},
      {ModelProvider::SEA_LION, "OpenAIErrorExtractor", {openai, common}},
      {ModelProvider::TWELVELABS, "TwelveLabsErrorExtractor", {"TwelveLabsExtractionStrategy", common}},
      {ModelProvider::VOZADURU, "VozaDuruErrorExtractor", {"VozaDuruExtractionStrategy", common}},
      {ModelProvider::VOYAGE, "VoyageErrorExtractor", {"VoyageExtractionStrategy", common}},
      {ModelProvider::XAI, "XAIErrorExtractor", {"XAIExtractionStrategy", common}},
  };
  const auto& map = EXTRACTOR_MAP();
  // Stops the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(map.size(), expected.size());
  for (std::size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i].first, expected[i].provider) << i;
    EXPECT_EQ(map[i].second->name(), expected[i].name) << i;
    // Compares identity: the lookup has to return the registry's own class object, not an equal
    // one made anew.
    EXPECT_EQ(get_error_extractor(expected[i].provider), map[i].second);
    EXPECT_EQ(strategy_names(*map[i].second->instantiate()), expected[i].strategies) << expected[i].name;
  }
  // Rows made from the same strategies are distinct classes.
  EXPECT_NE(get_error_extractor(ModelProvider::OPENAI), get_error_extractor(ModelProvider::AZURE_OPENAI));
  EXPECT_NE(get_error_extractor(ModelProvider::LANGCHAIN), LangChainErrorExtractor::klass());
  // Index 8 is the LANGCHAIN row; adding a row before it means changing this number.
  EXPECT_EQ(strategy_names(LangChainErrorExtractor()), expected[8].strategies);

  // Providers without a row in the registry get the one shared common class, so the lookup gives
  // an extractor for them instead of failing.
  for (auto provider : {ModelProvider::GROQ, ModelProvider::ALIBABA, ModelProvider::VLLM, ModelProvider::ZAI})
    EXPECT_EQ(get_error_extractor(provider), CommonErrorExtractor::klass());
  EXPECT_EQ(strategy_names(*CommonErrorExtractor::klass()->instantiate()), std::vector<std::string>{common});

  auto all = get_all_provider_extractors();
  ASSERT_EQ(all.size(), 19u);
  // Six rows are led by the OpenAI strategy and so share its extractor name: Azure OpenAI,
  // Datasaur, DeepSeek, OpenAI, Portkey and SEA-LION. A name alone therefore can't identify a
  // provider.
  int openai_named = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->extractor_class(), map[i].second);
    openai_named += all[i]->class_name() == "OpenAIErrorExtractor";
  }
  EXPECT_EQ(openai_named, 6);
  // Each call makes new extractors. The first list is still alive here, so its address can't have
  // been reused for the new object.
  EXPECT_NE(get_all_provider_extractors()[0].get(), all[0].get());
}

TEST(Resolve, InvokerErrorsPassOtherErrorsGoThroughStrategies) {
  // Declared ahead of the strategies that point to them, so they are still there when the
  // extractor is destroyed.
  int first = 0, second = 0, third = 0;
  BaseErrorExtractor::Strategies strategies;
  strategies.push_back(std::make_unique<CountingStrategy>(&first, false));
  strategies.push_back(std::make_unique<CountingStrategy>(&second, true));
  strategies.push_back(std::make_unique<CountingStrategy>(&third, true));
  BaseErrorExtractor extractor(std::move(strategies));

  auto rate_limited = ProviderRateLimitError({.class_name = "X"}).to_exception_ptr();
  // An error that is already an invoker error comes back as the same exception object, and the
  // zero count shows that the first strategy wasn't even asked.
  EXPECT_EQ(extractor.resolve(rate_limited, "I"), rate_limited);
  EXPECT_EQ(first, 0);

  auto resolved = extractor.resolve(provider_error("x.E"), "I");
  EXPECT_EQ(class_of(resolved), "ProviderAuthError");
  // The first declines, the second answers and the third is never reached, hence {1, 1, 0}.
  EXPECT_EQ((std::tuple{first, second, third}), (std::tuple{1, 1, 0}));

  // With no strategy to answer, the extractor still returns an error of its own. A
  // `RidiziradValueError` isn't an invoker error, so it is wrapped and not passed through; its
  // type survives only in the debug info.
  BaseErrorExtractor empty({});
  auto value_error = std::make_exception_ptr(RidiziradValueError("bad"));
  auto wrapped = empty.resolve(value_error, "OpenAILMInvoker");
  const auto* runtime = invoker_error(wrapped);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->class_name(), "InvokerRuntimeError");
  EXPECT_EQ(runtime->message(),
            "[OpenAILMInvoker] An unexpected error occurred during model invocation. Please try again or contact "
            "support if the problem persists.");
  EXPECT_EQ(runtime->debug_info()["error_type"], "RidiziradValueError");
  EXPECT_FALSE(runtime->retryable());
}

TEST(Resolve, ResultKeepsItsDynamicType) {
  auto extractor = get_error_extractor(ModelProvider::ANTHROPIC)->instantiate();
  auto resolved = extractor->resolve(provider_error("anthropic.APITimeoutError", "timed out"), "AnthropicLMInvoker");
  // The exception is thrown as its concrete C++ type. If it had been copied into a base object on
  // the way, the base handler would still match but this one would not.
  EXPECT_THROW(std::rethrow_exception(resolved), APITimeoutError);
  EXPECT_THROW(std::rethrow_exception(resolved), BaseInvokerError);
}

}  // namespace
