// The translator in front of the core retry loop, alone and end to end against a loopback server.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "extraction_test_support.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/exceptions/package.hpp"

namespace {

using namespace zintra_ridizirad::exceptions;
using zintra_ridizirad::schema::ModelProvider;
using namespace extraction_test;
using zintra_core::Task;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// Two exception_ptr values compare equal when they refer to the same exception object, so these
// checks demand the very object that went in, not an equal copy. The third case feeds a translated
// error back in: an error that is already one of the library's own must not be wrapped a second
// time. Cancellation passes too, so that it stays recognisable as such to the caller.
TEST(InvokerErrorTranslator, LibraryErrorsPassThroughUnchanged) {
  InvokerErrorTranslator translate(ModelProvider::OPENAI, "OpenAILMInvoker");
  auto value_error = std::make_exception_ptr(RidiziradValueError("bad"));
  EXPECT_EQ(translate(value_error), value_error);
  auto rate_limited = ProviderRateLimitError({.class_name = "X"}).to_exception_ptr();
  EXPECT_EQ(translate(rate_limited), rate_limited);
  auto once = translate(provider_error("openai.RateLimitError", "slow down"));
  EXPECT_EQ(translate(once), once);
  auto cancelled = std::make_exception_ptr(zintra_core::CancelledError());
  EXPECT_EQ(translate(cancelled), cancelled);
}

// Nothing is dialled here; the ConnectError is built by hand. The test shows that a transport
// failure still ends up as a retryable APIConnectionError when the provider has no extractor of
// its own.
TEST(InvokerErrorTranslator, ProvidersWithoutExtractorUseTheCommonOne) {
  InvokerErrorTranslator translate(ModelProvider::GROQ, "GroqLMInvoker");
  EXPECT_EQ(translate.extractor().class_name(), "CommonErrorExtractor");
  auto connect = translate(zintra_clients::transport::ConnectError("refused", "POST", "http://127.0.0.1:1/x").to_exception_ptr());
  EXPECT_EQ(class_of(connect), "APIConnectionError");
  EXPECT_TRUE(invoker_error(connect)->retryable());
}

TEST(InvokerErrorTranslator, UnrecognisedErrorsBecomeRuntimeErrors) {
  InvokerErrorTranslator translate(ModelProvider::OPENAI, "OpenAILMInvoker");
  for (auto error : {provider_error("somelib.Weird", "odd"), std::make_exception_ptr(std::out_of_range("range")),
                     std::make_exception_ptr(zintra_core::KeyError("k"))}) {
    // The named variable keeps the exception object alive while the raw pointer taken from it is
    // read below.
    auto translated = translate(error);
    const auto* runtime = invoker_error(translated);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->class_name(), "InvokerRuntimeError");
    EXPECT_EQ(runtime->message(),
              "[OpenAILMInvoker] An unexpected error occurred during model invocation. Please try again or contact "
              "support if the problem persists.");
    // The message is now the generic text, so debug info is where the wording of the original
    // error has to survive.
    EXPECT_TRUE(runtime->debug_info().contains("original_message"));
  }
}

// Both translators get the same arguments, and still the extractor addresses must differ: no
// extractor object is shared between translators.
TEST(InvokerErrorTranslator, EachTranslatorBuildsItsOwnExtractor) {
  InvokerErrorTranslator a(ModelProvider::ANTHROPIC, "A");
  InvokerErrorTranslator b(ModelProvider::ANTHROPIC, "A");
  EXPECT_NE(&a.extractor(), &b.extractor());
  EXPECT_EQ(a.extractor().class_name(), "AnthropicErrorExtractor");
}

TEST(InvokerErrorTranslator, ReachableThroughThePackage) {
  EXPECT_EQ(get_error_extractor(ModelProvider::XAI)->name(), "XAIErrorExtractor");
  EXPECT_EQ(get_all_provider_extractors().size(), 19u);
}

// A minimal provider layer in the agreed shape: an unsuccessful response becomes the Anthropic
// client's status error carrying `status_code` and the transport's `response` attribute.
Task<std::string> call_provider(zintra_clients::transport::HttpClient& client, const std::string& url) {
  // GCC 12 mishandles temporaries inside a co_await expression: name them first.
  zintra_clients::transport::Request request;
  request.method = "POST";
  request.url = url;
  request.body = "{}";
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (response.is_success()) co_return response.body;
  // Any other unsuccessful status, for example 500, falls through to the general status error
  // name.
  std::string name = response.status_code == 429   ? "anthropic.RateLimitError"
                     : response.status_code == 401 ? "anthropic.AuthenticationError"
                                                   : "anthropic.APIStatusError";
  // The Retry-After header can reach the translator through the `response` attribute alone, since
  // neither the name, the message nor the status code holds it. The last list names the error's
  // base classes.
  throw zintra_core::ExternalError(name, "Error code: " + std::to_string(response.status_code),
                                   {{"status_code", response.status_code}, {"response", response.to_error_attribute()}},
                                   {"anthropic.APIStatusError", "anthropic.APIError", "anthropic.AnthropicError"});
}

// The server and the recorded waits outlive a single run, so request and wait counts add up over
// all calls made through one instance.
struct EndToEnd {
  FakeServer server;
  std::vector<double> waits;

  zintra_core::RetryConfig config() {
    zintra_core::RetryConfig c;
    c.max_retries = 3;
    // Far below the server's 7 second hint, and without jitter, so a recorded wait shows plainly
    // which of the two was used.
    c.base_delay = 0.01;
    c.max_delay = 10.0;
    c.jitter = false;
    c.error_translators.push_back(InvokerErrorTranslator(ModelProvider::ANTHROPIC, "AnthropicLMInvoker"));
    return c;
  }

  // The path is taken by value because a coroutine keeps its by-value parameters in its own frame,
  // where they outlast the caller's temporary.
  Task<std::string> run(std::string path) {
    auto executor = co_await boost::asio::this_coro::executor;
    zintra_clients::transport::ClientOptions options;
    // A proxy set in the environment could otherwise draw the loopback requests away from the fake
    // server.
    options.proxy.from_environment = false;
    zintra_clients::transport::HttpClient client(executor, options);
    // Records the requested wait and finishes at once, so the test does not really sleep for 7
    // seconds.
    zintra_core::retry::RetryHooks hooks{[this](double seconds) -> Task<void> {
                                           waits.push_back(seconds);
                                           co_return;
                                         },
                                         [] { return 0.0; }};
    const std::string url = server.url(path);
    // The lambda holds the client and the URL by reference. Both are locals of this coroutine,
    // which stays suspended in the co_await below until retrying has ended, so they live through
    // each attempt.
    auto retrying = zintra_core::retry::retry(config(), [&] { return call_provider(client, url); }, hooks);
    co_return co_await std::move(retrying);
  }
};

TEST(InvokerErrorTranslatorEndToEnd, RetriesA429AfterItsRetryAfterAndGivesUpOnA401) {
  EndToEnd e2e;
  // Replies are served in order: the first attempt gets the 429, the second the success that ends
  // the loop.
  e2e.server.on("POST", "/v1/messages",
                {Reply::json({{"type", "error"}, {"error", {{"type", "rate_limit_error"}}}}, 429).with_header("Retry-After", "7"),
                 Reply::json({{"id", "msg_1"}})});
  e2e.server.on("POST", "/v1/denied", {Reply::json({{"type", "error"}, {"error", {{"type", "authentication_error"}}}}, 401)});

  EXPECT_EQ(zintra_core::concurrency::syncify(e2e.run("/v1/messages")), R"({"id":"msg_1"})");
  EXPECT_EQ(e2e.server.request_count(), 2u);
  EXPECT_EQ(e2e.waits, std::vector<double>{7.0});  // the hint, not the 0.01 s back-off

  try {
    // Raised out of the retry loop as the translated type, which shows that the translator's
    // result, not the ExternalError, is what the caller sees.
    zintra_core::concurrency::syncify(e2e.run("/v1/denied"));
    FAIL() << "the 401 was not raised";
  } catch (const ProviderAuthError& e) {
    EXPECT_EQ(e.message(),
              "[AnthropicLMInvoker] Authorization failed due to issue with API Key. Check your API key and try again.");
    EXPECT_EQ(e.debug_info()["status_code"], 401);
  }
  EXPECT_EQ(e2e.server.request_count(), 3u);  // no retry of the 401
  EXPECT_EQ(e2e.waits.size(), 1u);
}

}  // namespace
