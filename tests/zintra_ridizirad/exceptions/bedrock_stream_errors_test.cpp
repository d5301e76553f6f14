// The AWS layer's stream errors as the Bedrock strategy classifies them: throttling inside a
// ConverseStream carries the status the service model declares (429), so it is a rate limit and
// retried like a 429 reply; a body cut inside a frame is a provider-side failure; a page in the
// stream's place is none of the provider's failures.
#include <gtest/gtest.h>

#include "extraction_test_support.hpp"
#include "support/bedrock_fake.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/aws/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/extractor_strategy/package.hpp"

namespace {

using namespace zintra_ridizirad::exceptions::extractor_strategy;
using namespace extraction_test;
namespace aws = zintra_clients::aws;
namespace fake = zintra_test_support::bedrock_fake;

std::exception_ptr stream_failure(const std::string& model) {
  zintra_test_support::FakeServer server;
  fake::add_routes(server);
  aws::Session session(fake::kKeyId, zintra_core::types::SecretStr(fake::kSecret));
  session.transport.proxy.from_environment = false;
  auto runtime = session.runtime_client({{"region_name", "us-east-1"}, {"endpoint_url", server.base_url()}});
  auto reading = [&]() -> zintra_core::Task<void> {
    auto opening = runtime->converse_stream(model, Json::array({{{"role", "user"}, {"content", Json::array({{{"text", "hi"}}})}}}));
    aws::ConverseStreamResponse reply = co_await std::move(opening);
    while (true) {
      auto next = reply.stream->next();
      if (!co_await std::move(next)) break;
    }
  };
  try {
    zintra_core::concurrency::syncify(reading());
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the stream of " << model << " ended without an error";
  return nullptr;
}

TEST(BedrockStreamErrors, ThrottlingMidStreamIsARateLimitAndACutBodyAnInternalError) {
  BedrockExtractionStrategy strategy;
  EXPECT_EQ(class_of(strategy.parse(stream_failure(fake::kStreamThrottledModel), "BedrockLMInvoker")),
            "ProviderRateLimitError");
  EXPECT_EQ(class_of(strategy.parse(stream_failure(fake::kStreamCutModel), "BedrockLMInvoker")), "ProviderInternalError");
  EXPECT_EQ(class_of(strategy.parse(stream_failure(fake::kThrottledModel), "BedrockLMInvoker")), "ProviderRateLimitError");
}

// A login page at 200, sent as a page or labelled as an event stream, is botocore's
// ResponseParserError with nothing the strategy classifies (no status of the service, no words of
// the page in its message): the extractor makes it InvokerRuntimeError, which is never retried.
TEST(BedrockStreamErrors, APageInTheStreamsPlaceIsNoProviderFailure) {
  BedrockExtractionStrategy strategy;
  for (const char* model : {fake::kStreamPageModel, fake::kStreamLabelledPageModel}) {
    SCOPED_TRACE(model);
    const std::exception_ptr failure = stream_failure(model);
    try {
      std::rethrow_exception(failure);
    } catch (const zintra_core::ExternalError& e) {
      EXPECT_EQ(e.qualified_name(), "botocore.parsers.ResponseParserError");
    } catch (...) {
      ADD_FAILURE() << "no error of the layer";
    }
    EXPECT_EQ(class_of(strategy.parse(failure, "BedrockLMInvoker")), "None");
  }
}

}  // namespace
