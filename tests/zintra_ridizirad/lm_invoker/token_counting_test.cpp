// The queries that are not invocations: the context window and the input token count, each a
// provider hook under the invoker's retry configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "lm_invoker_test_kit.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

namespace zc = zintra_core::concurrency;
using exceptions::ProviderRateLimitError;
using exceptions::RidiziradNotImplementedError;
using exceptions::RidiziradValueError;
using schema::ContextWindow;
using schema::Message;
using testing::ScriptedLMInvoker;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// Zero delays and no jitter let the retries follow at once. The limit counts attempts after the
// first, so max_retries = 2 allows three calls of the hook.
zintra_core::RetryConfig count_retries(int max_retries) {
  zintra_core::RetryConfig config;
  config.max_retries = max_retries;
  config.base_delay = 0.0;
  config.max_delay = 0.0;
  config.jitter = false;
  config.timeout = 30.0;
  return config;
}

// A provider that answers both queries after failing `failures` times with a retryable error,
// and records what its hooks received.
class CountingLMInvoker final : public ScriptedLMInvoker {
 public:
  struct Setup {
    Options options;
    // Number of leading hook calls that throw; zero makes the first attempt succeed.
    int failures = 0;
  };
  static std::shared_ptr<CountingLMInvoker> create(Setup setup) { return make<CountingLMInvoker>(std::move(setup)); }
  CountingLMInvoker(Passkey key, Setup setup)
      : ScriptedLMInvoker(key, std::move(setup.options)), failures_(setup.failures) {}

  // Shared by both hooks, and also compared with failures_ to decide the outcome, so an instance
  // that ran both queries would mix their attempts.
  int hook_calls = 0;
  int prepare_calls = 0;
  // These hold what the latest attempt received. They are stored before the throw, so a failed
  // attempt leaves its values here as well.
  Json counted_messages;
  Json counted_config;

 protected:
  // Passes the messages through unchanged; the counter shows whether this step is repeated on a
  // retry.
  Task<std::vector<Message>> prepare_messages(std::vector<Message> messages) override {
    ++prepare_calls;
    co_return messages;
  }
  Task<std::int64_t> do_count_input_tokens(Json messages, const Kwargs& config) override {
    ++hook_calls;
    counted_messages = std::move(messages);
    counted_config = config.values();
    co_await zc::sleep(0.0);
    // hook_calls was already raised for this attempt: with failures_ = 2, calls 1 and 2 throw and
    // call 3 returns 42.
    if (hook_calls <= failures_) throw ProviderRateLimitError({.message = "slow down"});
    co_return 42;
  }
  Task<ContextWindow> do_get_context_window() override {
    ++hook_calls;
    co_await zc::sleep(0.0);
    if (hook_calls <= failures_) throw ProviderRateLimitError({.message = "slow down"});
    co_return ContextWindow(200000, 8192);
  }

 private:
  int failures_;
};

// E is named by the caller and F is deduced. An exception of another type is not caught and fails
// the test by itself, and a call that doesn't throw is reported here and yields an empty text.
template <class E, class F>
std::string count_error_message(F&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(ContextWindowAndTokenCounting, ABaseClassRefusesBothQueriesNamingTheModel) {
  auto invoker = ScriptedLMInvoker::create({});
  EXPECT_EQ(count_error_message<RidiziradNotImplementedError>([&] { zc::syncify(invoker->get_context_window()); }),
            "The model 'openai/gpt-test' does not support getting the context window. Use a model that supports it.");
  EXPECT_EQ(count_error_message<RidiziradNotImplementedError>([&] { zc::syncify(invoker->count_input_tokens("hi")); }),
            "The model 'openai/gpt-test' does not support counting input tokens. Use a model that supports it.");
}

// Two failures use up both retries, giving three hook calls, while the single prepare call shows
// that the retry wraps the hook and not the steps before it.
TEST(ContextWindowAndTokenCounting, OnlyTheProviderHookIsRetried) {
  ScriptedLMInvoker::Options options;
  options.common.retry_config = count_retries(2);
  auto counting = CountingLMInvoker::create({.options = options, .failures = 2});
  EXPECT_EQ(zc::syncify(counting->count_input_tokens("How long is this?")), 42);
  EXPECT_EQ(counting->hook_calls, 3);
  EXPECT_EQ(counting->prepare_calls, 1);  // the input is processed and prepared once
  // A text is one user message, formatted by the provider.
  EXPECT_EQ(counting->counted_messages, Json::array({Message::user(std::string("How long is this?")).to_json()}));

  // The context window query follows the same retry configuration: one failure, then success on
  // the second of three possible attempts.
  auto window = CountingLMInvoker::create({.options = options, .failures = 1});
  EXPECT_EQ(zc::syncify(window->get_context_window()), ContextWindow(200000, 8192));
  EXPECT_EQ(window->hook_calls, 2);

  // Without retries the provider's error reaches the caller after one attempt.
  auto once = CountingLMInvoker::create({.failures = 1});
  EXPECT_THROW(zc::syncify(once->get_context_window()), ProviderRateLimitError);
  EXPECT_EQ(once->hook_calls, 1);
}

// An empty message list is refused before preparation, so both counters stay at zero.
TEST(ContextWindowAndTokenCounting, InvalidInputIsRefusedBeforeTheProviderIsAsked) {
  auto counting = CountingLMInvoker::create({});
  EXPECT_THROW(zc::syncify(counting->count_input_tokens(std::vector<Message>{})), RidiziradValueError);
  EXPECT_EQ(counting->hook_calls, 0);
  EXPECT_EQ(counting->prepare_calls, 0);
}

// Gives tools two values, so that the precedence of the sources can be seen, and a default
// temperature that must not reach the hook.
TEST(ContextWindowAndTokenCounting, TheCountSeesTheRequestSettingsButNotTheDefaultHyperparameters) {
  ScriptedLMInvoker::Options options;
  options.common.default_hyperparameters = Kwargs{{"temperature", 0.5}};
  options.info.required_config = Kwargs{{"store", false}, {"tools", "required"}};
  options.builtin_config = Kwargs{{"tools", Json::array({"search"})}};
  options.system_config_key = "instructions";
  auto counting = CountingLMInvoker::create({.options = options});
  // Has to exist before the query runs in order to catch the warning it logs.
  zintra_core::logging::LogCapture logs;
  const std::vector<Message> input = {Message::system(std::string("Be brief.")), Message::user(std::string("Hello"))};
  EXPECT_EQ(zc::syncify(counting->count_input_tokens(input)), 42);
  // System-message, built-in and required settings, later ones winning; no default
  // hyperparameter.
  EXPECT_EQ(counting->counted_config, (Json{{"instructions", "Be brief."}, {"tools", "required"}, {"store", false}}));
  // The system message has moved into the configuration, so just the user message is left to
  // count.
  EXPECT_EQ(counting->counted_messages, Json::array({Message::user(std::string("Hello")).to_json()}));
  // The same overwrite warning as an invocation.
  const auto warnings = logs.texts(zintra_core::logging::Level::warning);
  // Only tools is set by two sources, so one warning naming that key is expected.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("{'tools'}"), std::string::npos);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
