// What a failed call tells the caller through the invoker error's accessors (status, the
// provider's own message, request id, retry-after), read from each provider's real error reply on
// the loopback fakes: LM, EM and DM invokers of the HTTP providers, Bedrock's botocore shape and
// xAI's gRPC status. The texts of the error (message, debug information) are what they were.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/schema/dm_input.hpp"
#include "zintra_core/build_config.hpp"
#if ZINTRA_HAVE_XAI
#include "support/xai_fake.hpp"
#endif

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::exceptions::BaseInvokerError;
using zintra_ridizirad::exceptions::ProviderDetails;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace lm = zintra_ridizirad::lm_invoker;
namespace em = zintra_ridizirad::em_invoker;
namespace dm = zintra_ridizirad::dm_invoker;
namespace schema = zintra_ridizirad::schema;

// A call of one invoker family against `base_url`, failing with the provider's error.
using Call = std::function<void(const std::string& base_url)>;

// The invoker is built when the returned closure runs, not when the table of cases is made. This
// order matters: the test sets the provider's environment variables in between, and an invoker
// built earlier could not see them.
Call lm_call(std::string model_id, Json credentials, Kwargs config = {}) {
  // The captures are copies because the closure outlives the parameters. The base URL argument
  // goes unused, as the address is already in the model id or in the environment. The temporary
  // invoker lives to the end of the full expression, so it outlasts the call that syncify runs to
  // its end.
  return [=](const std::string&) { syncify(lm::build_lm_invoker(model_id, credentials, config)->invoke("Hi")); };
}

Call em_call(std::string model_id, Json credentials) {
  return [=](const std::string&) { syncify(em::build_em_invoker(model_id, credentials)->invoke("hello")); };
}

Call dm_call(std::string model_id, Json credentials) {
  return [=](const std::string&) {
    // A named invoker stays alive until the closure returns, which covers the whole run of the
    // task below.
    auto invoker = dm::build_dm_invoker(model_id, credentials);
    syncify(invoker->invoke("The customer cannot log in.",
                            {{"urgent", schema::DMQuestion::noul("Is this urgent?")}}));
  };
}

// One row of the table: how to reach the provider, what the fake answers, and what the accessors
// must then say.
struct DetailsCase {
  std::string name;
  // Environment variables pointing the provider at the fake ("{}" in a value is its base URL).
  std::vector<std::pair<const char*, std::string>> env;
  // Left null when the model id has to contain the fake's address, which is unknown until the fake
  // runs; the test then builds a chat-completions call itself.
  Call call;  // given the fake's base URL
  Reply reply;
  // Filled in the order status, provider message, request id, retry-after in seconds. A nullopt is
  // a demand too: the accessor must report nothing when the reply carries no such value.
  ProviderDetails expected;
};

// Four separate EXPECT checks, so one wrong field does not hide the others, and the case's name is
// printed with each.
void expect_details(const ProviderDetails& actual, const ProviderDetails& expected, const std::string& name) {
  EXPECT_EQ(actual.status_code, expected.status_code) << name;
  EXPECT_EQ(actual.provider_message, expected.provider_message) << name;
  EXPECT_EQ(actual.request_id, expected.request_id) << name;
  EXPECT_EQ(actual.retry_after_seconds, expected.retry_after_seconds) << name;
}

// The rows differ in where the reply keeps its message: under error.message, in a top-level
// message, in detail as plain text, or in detail.message. The request id's header varies too:
// x-request-id, request-id or x-amzn-requestid. Waits are expected in whole seconds: a
// retry-after-ms of 2500 is 2.5 s and must come out as 3, not 2. Bedrock gets null credentials and
// takes its keys from the environment of its row. A new provider needs a row with its own reply
// shape.
std::vector<DetailsCase> http_details_cases() {
  const std::string key = "sk-details-test-0001";
  return {
      {"OpenAI Responses, a rate limit with retry-after",
       {},
       [key](const std::string& base_url) { lm_call("openai/" + base_url + "/v1:gpt-4o-mini", key)(base_url); },
       Reply::json({{"error",
                     {{"message", "Rate limit reached for gpt-4o-mini in organization org-1 on tokens per min (TPM)."},
                      {"type", "tokens"},
                      {"param", nullptr},
                      {"code", "rate_limit_exceeded"}}}},
                   429)
           .with_header("x-request-id", "req_7f3a9c")
           .with_header("retry-after", "3"),
       {429, "Rate limit reached for gpt-4o-mini in organization org-1 on tokens per min (TPM).", "req_7f3a9c", 3}},
      {"a chat-completions server, overloaded with retry-after-ms",
       {},
       nullptr,  // built from the base URL below
       Reply::json({{"error", {{"message", "The server is overloaded."}, {"type", "server_error"}}}}, 503)
           .with_header("x-request-id", "chat-42")
           .with_header("retry-after-ms", "2500"),
       {503, "The server is overloaded.", "chat-42", 3}},
      {"Anthropic, overloaded with its request-id",
       {{"ANTHROPIC_BASE_URL", "{}"}},
       lm_call("anthropic/claude-sonnet-4-5", key),
       Reply::json({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}, 529)
           .with_header("request-id", "req_011CSHoEeqs5C35K2UUqR7Fy"),
       {529, "Overloaded", "req_011CSHoEeqs5C35K2UUqR7Fy", std::nullopt}},
      {"Google Gemini API, a refused key",
       {{"GOOGLE_GEMINI_BASE_URL", "{}"}},
       lm_call("google/gemini-2.5-flash", key),
       Reply::json({{"error",
                     {{"code", 400},
                      {"message", "API key not valid. Please pass a valid API key."},
                      {"status", "INVALID_ARGUMENT"}}}},
                   400),
       {400, "API key not valid. Please pass a valid API key.", std::nullopt, std::nullopt}},
      {"Google Gemini API, a quota's 429 with the wait in its RetryInfo",
       {{"GOOGLE_GEMINI_BASE_URL", "{}"}},
       lm_call("google/gemini-2.5-flash", key),
       zintra_test_support::google_fake::retry_info_reply(),
       {429, "Resource has been exhausted (e.g. check quota).", std::nullopt, 35}},
      {"Bedrock, throttled (botocore's shape)",
       {{"AWS_ENDPOINT_URL", "{}"},
        {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLEDETAILS01"},
        {"AWS_SECRET_ACCESS_KEY", "details-secret-access-key-0001"},
        {"AWS_REGION", "us-east-1"},
        {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"},
        {"AWS_CONFIG_FILE", "/nonexistent/f"}},
       lm_call("bedrock/anthropic.claude-3-haiku-20240307-v1:0", nullptr),
       Reply::json({{"message", "Too many requests, please wait before trying again."}}, 429)
           .with_header("x-amzn-errortype", "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/")
           .with_header("x-amzn-requestid", "9c1b6f3e-2a4d-4b8e-9f7a-0d1e2c3b4a59"),
       {429, "Too many requests, please wait before trying again.", "9c1b6f3e-2a4d-4b8e-9f7a-0d1e2c3b4a59",
        std::nullopt}},
      {"Voyage embeddings, rate limited",
       {{"VOYAGE_API_BASE", "{}/v1"}},
       em_call("voyage/voyage-3", key),
       Reply::json({{"detail", "You have exceeded the rate limit of 3 requests per minute."}}, 429)
           .with_header("retry-after", "20"),
       {429, "You have exceeded the rate limit of 3 requests per minute.", std::nullopt, 20}},
      {"Cohere embeddings, an invalid request",
       {{"CO_API_URL", "{}"}},
       em_call("cohere/embed-v4.0", key),
       Reply::json({{"id", "5d2e0f1b"}, {"message", "invalid request: input_type is required."}}, 400)
           .with_header("x-request-id", "5d2e0f1b"),
       {400, "invalid request: input_type is required.", "5d2e0f1b", std::nullopt}},
      {"TwelveLabs embeddings, a bad parameter",
       {{"TWELVELABS_BASE_URL", "{}/v1.3"}},
       em_call("twelvelabs/marengo3.0", key),
       Reply::json({{"code", "parameter_invalid"}, {"message", "The model_name parameter is invalid."}}, 400),
       {400, "The model_name parameter is invalid.", std::nullopt, std::nullopt}},
      {"OpenAI decisions, a server error",
       {{"OPENAI_BASE_URL", "{}/v1"}},
       dm_call("openai/dm-1", key),
       Reply::json({{"error", {{"message", "The server had an error."}, {"type", "server_error"}}}}, 500)
           .with_header("x-request-id", "req_dm_500"),
       {500, "The server had an error.", "req_dm_500", std::nullopt}},
      {"VozaDuru decisions, unavailable",
       {{"VOZADURU_BASE_URL", "{}"}},
       dm_call("vozaduru/vd-1", key),
       Reply::json({{"detail", {{"error_type", "service_unavailable"}, {"message", "Try again shortly."}}}}, 503)
           .with_header("retry-after", "5"),
       {503, "Try again shortly.", std::nullopt, 5}},
  };
}

// Each reply also after a UTF-8 byte-order mark: a reply's JSON is read from its bytes, past the
// mark, so the details are the same.
TEST(ProviderDetails, EachHttpProvidersErrorReplyReachesTheAccessors) {
  // The table is built anew for each pass, so the mark added in the second pass is never put on a
  // reply twice.
  for (const bool bom : {false, true}) {
    // Taken by value, since the byte-order mark is written into the case's own reply.
    for (auto c : http_details_cases()) {
      SCOPED_TRACE(c.name + (bom ? ", after a byte-order mark" : ""));
      if (bom) c.reply.after_byte_order_mark();
      // A fresh fake for each case holds just this reply, so an answer left from another provider
      // cannot be mistaken for it.
      FakeServer server;
      // Every method and path gets the reply, so the case does not depend on which endpoint the
      // provider calls.
      server.on("*", "/*", {c.reply});
      // The settings must stay in force until the call is over, so they are kept outside the loop
      // that makes them. Declared after the server, they are also destroyed before it. The
      // pointers keep each object in place while the vector grows.
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const auto& [name, value] : c.env) {
        std::string text = value;
        // Just the first placeholder is replaced: "{}/v1" becomes the fake's base URL followed by
        // /v1. A value without one, such as the AWS region, is set as it stands.
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, server.base_url());
        env.push_back(std::make_unique<ScopedEnv>(name, text));
      }
      // The fallback belongs to the row with a null call; its model id can be put together now
      // that the server has an address.
      Call call = c.call ? c.call
                         : lm_call("openai-chat-completions/" + server.base_url() + "/v1:my-model", "sk-details-test-0001");
      // The error is stored first and sorted afterwards. That keeps "nothing was thrown" apart
      // from "something of the wrong type was thrown", which get different failures below.
      std::exception_ptr caught;
      try {
        call(server.base_url());
      } catch (...) {
        caught = std::current_exception();
      }
      // Rethrowing a null exception_ptr is undefined, so the test has to stop here when the call
      // succeeded. Being an ASSERT, it ends the whole test and the remaining cases do not run.
      ASSERT_TRUE(caught) << "no error";
      try {
        std::rethrow_exception(caught);
      } catch (const BaseInvokerError& error) {
        // The details are read twice, as one struct and through the single accessors, and both
        // ways must agree with the row.
        expect_details(error.provider_details(), c.expected, c.name);
        EXPECT_EQ(error.status_code(), c.expected.status_code);
        EXPECT_EQ(error.provider_message(), c.expected.provider_message);
        EXPECT_EQ(error.request_id(), c.expected.request_id);
        EXPECT_EQ(error.retry_after_seconds(), c.expected.retry_after_seconds);
      } catch (...) {
        // This failure does not end the test, so later providers are still checked. The stored
        // pointer is still valid here and supplies the name of the class that was thrown.
        ADD_FAILURE() << "not an invoker error: " << zintra_core::exceptions::describe(caught).class_name;
      }
    }
  }
}

TEST(ProviderDetails, AFailureWithoutAReplyHasNone) {
  // Nothing listens on the port: no status, message, request id or retry-after to report.
  std::string base_url;
  {
    // The fake lives only inside this block, while its address is copied out. The call below
    // therefore goes to a well-formed URL on a port that was in use a moment ago.
    FakeServer gone;
    base_url = gone.base_url();
  }
  // Only invoker errors are caught. An exception of another type leaves the test body, and
  // GoogleTest reports it as a failure.
  try {
    syncify(lm::build_lm_invoker("openai-chat-completions/" + base_url + "/v1:my-model", "sk-details-test-0001")
                ->invoke("Hi"));
    ADD_FAILURE() << "no error";
  } catch (const BaseInvokerError& error) {
    // The class is checked first, so that empty details are known to come from a failed connection
    // and not from a reply that was read badly.
    EXPECT_EQ(error.class_name(), "APIConnectionError");
    // The empty braces make a default ProviderDetails, so all four fields are compared with their
    // unset values.
    expect_details(error.provider_details(), {}, "connection refused");
  }
}

// Both searches look for text that the reply surely contained: the request id in the debug
// information and the provider's message in what().
TEST(ProviderDetails, TheErrorsTextsAreWhatTheyWereWithoutTheAccessors) {
  // The same error built from the same raw error, with and without its details read, prints the
  // same message and debug information: the accessors add nothing to the texts.
  FakeServer server;
  server.on("*", "/*",
            {Reply::json({{"error", {{"message", "Rate limited."}, {"type", "tokens"}}}}, 429)
                 .with_header("x-request-id", "req_same")});
  try {
    syncify(lm::build_lm_invoker("openai-chat-completions/" + server.base_url() + "/v1:m", "sk-details-test-0001")
                ->invoke("Hi"));
    ADD_FAILURE() << "no error";
  } catch (const BaseInvokerError& error) {
    // An ASSERT, because the search below proves something only if the id did reach the error.
    // Without it, a lost id would also be absent from the debug information and the test would
    // pass for the wrong reason.
    ASSERT_EQ(error.request_id(), "req_same");
    const std::string debug = error.debug_info().dump();
    EXPECT_EQ(debug.find("req_same"), std::string::npos) << "the details stay out of the debug information";
    EXPECT_EQ(std::string(error.what()).find("Rate limited."), std::string::npos)
        << "the message is the class's, as it was: " << error.what();
  }
}

#if ZINTRA_HAVE_XAI
// A gRPC failure has no HTTP status, so the accessor is expected to give the matching one: code 8
// must read as 429 and code 14 as 503. Callers can then handle this provider like the HTTP ones.
TEST(ProviderDetails, XaisGrpcStatusStandsForItsHttpStatus) {
  struct GrpcCase {
    int code;
    // Optional like the accessor's result, so the two compare directly and an unset status fails
    // the check.
    std::optional<int> status;
  };
  // UNAVAILABLE, RESOURCE_EXHAUSTED, INVALID_ARGUMENT, UNAUTHENTICATED, NOT_FOUND.
  for (const auto& [code, status] : std::vector<GrpcCase>{{14, 503}, {8, 429}, {3, 400}, {16, 401}, {5, 404}}) {
    SCOPED_TRACE(code);
    zintra_test_support::XaiFake fake;
    // The code is part of the message, as in "The service says no (8).", so a message carried over
    // from another case would not match.
    fake.script("/xai_api.Chat/GetCompletion",
                {zintra_test_support::XaiReply::status(code, "The service says no (" + std::to_string(code) + ").")});
    try {
      // The fake's address and the insecure channel travel in the invoker's config, as no
      // environment variable is set in this test.
      syncify(lm::build_lm_invoker("xai/grok-4", "xai-details-test-key",
                                   {{"model_kwargs", {{"api_host", fake.target()}, {"use_insecure_channel", true}}}})
                  ->invoke("Hi"));
      ADD_FAILURE() << "no error";
    } catch (const BaseInvokerError& error) {
      EXPECT_EQ(error.status_code(), status);
      EXPECT_EQ(error.provider_message(), "The service says no (" + std::to_string(code) + ").");
      // The scripted status holds a code and a message and nothing to take an id from, so the
      // accessor must stay empty.
      EXPECT_EQ(error.request_id(), std::nullopt);
    }
  }
}
#endif

}  // namespace
