// PerplexityDMInvoker against a loopback fake of POST /v1/decisions reached through the endpoint
// seam: the key, client keywords, the body, the answers and usage, statuses and transport
// failures through the common extractor.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <limits>

#include "../dm_provider_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/reply_queue.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/perplexity_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/testing/perplexity_endpoint_override.hpp"

namespace zintra_ridizirad::dm_invoker {
namespace {

using schema::DMQuestion;
using schema::DMQuestions;
using schema::DMValue;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using M = DMValue::Mapping;
using S = DMValue::Sequence;

// Keeps the clients it makes, so that a test can check after a call that they were closed, and
// opens client_kwargs.
class Probe : public testing::KeptClients<PerplexityDMInvoker> {
 public:
  using KeptClients::KeptClients;
  static std::shared_ptr<Probe> create(Options options) {
    // A missing key is filled in here, so tests built on the probe need no environment variable.
    // Tests about finding the key must use PerplexityDMInvoker::create instead.
    return make<Probe>(std::move(options), options.api_key.value_or(SecretStr("pplx-test")));
  }
  using PerplexityDMInvoker::client_kwargs;
};

const DMQuestions kQuestion = {{"q", DMQuestion::noul("Spam?")}};
// Holds no usage on purpose of the first usage check, which expects zero counts when the reply
// reports none.
const Json kNoulBody = {{"answers", {{"q", {{"type", "noul"}, {"noul", 0.8}}}}}};

class PerplexityDM : public ::testing::Test {
 protected:
  // The replies of the decisions route, one per request (the route's first match answers, so
  // the route is one handler over a queue).
  PerplexityDM() {
    // No fallback reply is given to this handler, so a test has to queue one reply for each
    // request it expects to reach the route.
    server_.on("POST", "/v1/decisions", queue_.handler());
  }
  void reply(std::vector<Reply> replies) { queue_.push(std::move(replies)); }
  // The default argument carries the key "pplx-key". Options passed without a key get the probe's
  // own "pplx-test" instead.
  std::shared_ptr<Probe> invoker(PerplexityDMInvoker::Options options = {.model_name = "pplx-decider-v1-27b",
                                                                         .api_key = SecretStr("pplx-key")}) {
    return Probe::create(std::move(options));
  }
  std::vector<RecordedRequest> sent() const { return server_.requests_to("/v1/decisions"); }

  zintra_test_support::ReplyQueue queue_;
  FakeServer server_;
  // Declared last because its initializer needs the server's URL. Being destroyed first, it also
  // ends the redirection before the server goes away.
  PerplexityEndpointOverrideForTests endpoint_{server_.url("/v1/decisions")};
};

TEST_F(PerplexityDM, KeyComesFromTheArgumentOrTheEnvironmentAndTravelsOnlyInItsHeader) {
  {
    zintra_test_support::ScopedEnv env("PERPLEXITY_API_KEY", "pplx-env");
    reply({Reply::json(kNoulBody)});
    // Built through the class's own create, because the probe would supply a key before the
    // environment was consulted.
    auto built = PerplexityDMInvoker::create({.model_name = "m", .api_key = SecretStr("")});
    syncify(built->invoke("x", kQuestion));
    EXPECT_EQ(sent().back().header("authorization").value_or(""), "Bearer pplx-env");
  }
  {
    zintra_test_support::ScopedEnv env("PERPLEXITY_API_KEY", nullptr);
    try {
      // The error comes from create itself, so a missing key shows up before any call is made and
      // no reply has to be queued.
      PerplexityDMInvoker::create({.model_name = "m"});
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_STREQ(e.what(), "The API key is missing. Provide `api_key` or set the 'PERPLEXITY_API_KEY' environment variable and retry.");
    }
  }
  zintra_core::RetryConfig retry;
  // A value of its own, different from both the 30.0 default and the 5 in the model keywords. The
  // expected result is 5, so the model keyword wins over the retry configuration.
  retry.timeout = 12.0;
  // The key is not among the client keywords, so comparing the whole object also shows that it
  // does not leak into them.
  EXPECT_EQ(invoker()->client_kwargs(), (Json{{"timeout", 30.0}}));
  EXPECT_EQ(invoker({.model_name = "m", .common = {.retry_config = retry}, .model_kwargs = {{"timeout", 5}, {"headers", {{"X-Team", "a"}}}}})
                ->client_kwargs(),
            (Json{{"timeout", 5}, {"headers", {{"X-Team", "a"}}}}));
  reply({Reply::json(kNoulBody)});
  // The custom header is added beside the authorization header and does not displace it; both are
  // checked on the same request.
  syncify(invoker({.model_name = "m", .api_key = SecretStr("pplx-key"), .model_kwargs = {{"headers", {{"X-Team", "a"}}}}})
              ->invoke("x", kQuestion));
  EXPECT_EQ(sent().back().header("x-team").value_or(""), "a");
  EXPECT_EQ(sent().back().header("authorization").value_or(""), "Bearer pplx-key");
  EXPECT_EQ(sent().back().body.find("pplx-key"), std::string::npos);

  // An HTTP setting the client cannot honour fails when the invoker is built.
  EXPECT_ANY_THROW(syncify(invoker({.model_name = "m", .model_kwargs = {{"verify", false}}})->invoke("x", kQuestion)));
}

TEST_F(PerplexityDM, BodyHoldsModelStateQuestionsAndOptionsInPlace) {
  auto photo = std::make_shared<schema::Attachment>();
  // These three bytes appear as "aW1n" in the expected data URL.
  photo->data = "img";
  photo->filename = "a.png";
  photo->mime_type = "image/png";
  const Json image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,aW1n"}}}};
  struct Case {
    const char* name;
    DMValue state;
    Json expected;
  };
  // Images are replaced in place and the scalars around them keep their JSON types, so 2.5, true
  // and null are not turned into text. An image that is the whole state becomes a list of one
  // part, while a plain text stays a string.
  const std::vector<Case> states = {
      {"top-level image", photo, Json::array({image_part})},
      {"image in a mapping", M{{"img", photo}, {"n", 1}}, {{"img", image_part}, {"n", 1}}},
      {"image in a sequence, scalars unchanged", S{photo, "t", 2.5, true, nullptr}, Json::array({image_part, "t", 2.5, true, nullptr})},
      {"text", "Is this spam?", "Is this spam?"},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.name);
    reply({Reply::json(kNoulBody)});
    syncify(invoker()->invoke(c.state, kQuestion));
    EXPECT_EQ((*sent().back().json)["state"], c.expected);
  }

  // An empty "answers" object is a readable reply even though two questions are asked, so the call
  // returns and the body can be examined.
  reply({Reply::json({{"answers", Json::object()}})});
  const DMQuestions questions = {{"n", DMQuestion::noul("Spam?")},
                                 {"c", DMQuestion::choice("Tone?", M{{"calm", nullptr}, {"angry", "Shouting."}})}};
  // "model" is given as an option too. It takes the new value but keeps its first place, while the
  // new "temperature" goes to the end.
  syncify(invoker()->invoke("x", questions, Json{{"temperature", 0.2}, {"model", "other"}}));
  const Json body = *sent().back().json;
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "state", "questions", "temperature"}));
  EXPECT_EQ(body["model"], "other");
  // A question without criteria is sent without that member, but a choice that has no description
  // is kept, with null as its value.
  EXPECT_EQ(body["questions"], (Json{{"n", {{"type", "noul"}, {"instructions", "Spam?"}}},
                                     {"c", {{"type", "choice"}, {"instructions", "Tone?"}, {"criteria", {{"calm", nullptr}, {"angry", "Shouting."}}}}}}));

  // A NaN option fails before anything is sent, translated.
  const auto before = sent().size();
  // JSON has no way to write NaN, so the body cannot be built. The failure reaches the caller as
  // an invoker error, and the request count stays the same.
  EXPECT_THROW(syncify(invoker()->invoke("x", kQuestion, Json{{"temperature", std::numeric_limits<double>::quiet_NaN()}})),
               exceptions::InvokerRuntimeError);
  EXPECT_EQ(sent().size(), before);
}

TEST_F(PerplexityDM, AnswersAndUsageAreReadByTheRecordsRules) {
  reply({Reply::json(kNoulBody)});
  auto out = syncify(invoker()->invoke("x", kQuestion));
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_DOUBLE_EQ(std::get<schema::NoulAnswer>(out.answers[0].second).noul, 0.8);
  // The usage is present although the reply has none, with both counts at zero. The assertion
  // comes first because the next lines dereference it.
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_tokens, 0);
  EXPECT_EQ(out.token_usage->output_tokens, 0);
  EXPECT_EQ(out.metadata, Json::object());

  // The reply answers "s", "c" and "extra" while the call asks just "q". All three are kept, in
  // the order of the reply, so the later indexes 0 and 1 are the score and the choice.
  reply({Reply::json({{"answers",
                       {{"s", {{"type", "score"}, {"score", 2}, {"legend", {{"1", "Low"}, {" +2 ", "High"}}}, {"probabilities", {{"1", 0.2}, {"2", 0.8}}}}},
                        {"c", {{"type", "choice"}, {"choice", "10"}, {"probabilities", {{"10", 0.9}, {"x", 0.1}}}}},
                        {"extra", {{"type", "noul"}, {"noul", 0.1}}}}},
                      {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}})});
  auto scored = syncify(invoker()->invoke("x", kQuestion));
  ASSERT_EQ(scored.answers.size(), 3u);
  const auto& score = std::get<schema::ScoreAnswer>(scored.answers[0].second);
  // The levels of a score are JSON member names and are turned into integers, "1" into 1 and "2"
  // into 2.
  EXPECT_EQ(score.probabilities, (std::vector<std::pair<std::int64_t, double>>{{1, 0.2}, {2, 0.8}}));
  ASSERT_EQ(score.legend.size(), 2u);
  // The legend key " +2 " is read as 2: surrounding spaces and a plus sign are accepted. The level
  // "1.5" below is not.
  EXPECT_EQ(score.legend[1].first, 2);
  // The labels of a choice stay texts even when they look like numbers.
  EXPECT_EQ(std::get<schema::ChoiceAnswer>(scored.answers[1].second).probabilities[0].first, "10");
  EXPECT_EQ(scored.token_usage->input_tokens, 7);

  // All of these are valid JSON sent with status 200, so they fail while the answers are read and
  // not while the body is decoded. An answer with an undeclared member is refused as a whole.
  const std::vector<std::pair<const char*, Json>> unreadable = {
      {"level 1.5", {{"answers", {{"s", {{"type", "score"}, {"score", 1}, {"probabilities", {{"1.5", 0.2}}}}}}}}},
      {"refusal", {{"answers", {{"q", {{"type", "refusal"}}}}}}},
      {"undeclared member", {{"answers", {{"q", {{"type", "noul"}, {"noul", 0.5}, {"why", "x"}}}}}}},
      {"no answers", Json::object()},
  };
  for (const auto& [name, body] : unreadable) {
    SCOPED_TRACE(name);
    reply({Reply::json(body)});
    try {
      syncify(invoker()->invoke("x", kQuestion));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::InvokerRuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("could not be parsed"), std::string::npos) << e.what();
      // The name is a C string, so it is wrapped for a comparison by content and not by address.
      if (std::string(name) == "refusal") {
        try {
          // Rethrowing is how the stored cause gets its type back. A cause of some other type
          // would leave this handler and fail the test.
          std::rethrow_exception(e.cause());
        } catch (const exceptions::RidiziradValueError& cause) {
          EXPECT_NE(std::string(cause.what()).find("The decisions answer has an unknown type. Retry the request."), std::string::npos);
        }
      }
    }
  }
}

// A persistent client lives as long as the invoker: calls one after another on one loop ride one
// connection to the provider (the default lifecycle makes a client, and so a connection, per call).
TEST_F(PerplexityDM, FiftyCallsOfAPersistentClientRideOneConnection) {
  // One reply is queued for each of the fifty calls before the first one starts.
  std::vector<Reply> replies(50, Reply::json(kNoulBody));
  reply(std::move(replies));
  auto built = PerplexityDMInvoker::create(
      {.model_name = "pplx-decider-v1-27b",
       .api_key = SecretStr("pplx-key"),
       .common = {.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT})}});
  syncify([&]() -> zintra_core::Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto invoking = built->invoke("text " + std::to_string(i), kQuestion);
      auto output = co_await std::move(invoking);
      EXPECT_EQ(output.answers.size(), 1u);
    }
  }());
  // The request count gives the connection count its meaning: all fifty calls did reach the
  // server.
  EXPECT_EQ(sent().size(), 50u);
  EXPECT_EQ(server_.connections_accepted(), 1);
}

TEST_F(PerplexityDM, StatusesAndUndecodableBodiesAreTranslated) {
  // A non-JSON 200 and a redirect are never decoded as answers.
  for (Reply r : {Reply::text("<html>oops</html>"), Reply::text("", 302).with_header("location", "/elsewhere")}) {
    reply({r});
    // Held in a variable so that its clients can still be examined after the call has thrown.
    auto probe = invoker();
    try {
      syncify(probe->invoke("x", kQuestion));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::InvokerRuntimeError& e) {
      // The missing phrase separates these failures from the unreadable answers of the earlier
      // test: here the reply is turned down before any answer is parsed.
      EXPECT_EQ(std::string(e.what()).find("could not be parsed"), std::string::npos) << e.what();
    }
    // The assertion guards the index on the next line, and shows that the failed call made exactly
    // one client.
    ASSERT_EQ(probe->clients().size(), 1u);
    EXPECT_TRUE(probe->clients()[0]->is_closed());
  }
  auto error_body = [](const char* message) { return Json{{"error", {{"message", message}, {"type", "error"}, {"code", 0}}}}; };
  reply({Reply::json(error_body("bad key"), 401)});
  EXPECT_THROW(syncify(invoker()->invoke("x", kQuestion)), exceptions::ProviderAuthError);
  // For 404 just the common base class is expected, while 401, 429 and 500 each have an error type
  // of their own.
  reply({Reply::json(error_body("no such model"), 404)});
  EXPECT_THROW(syncify(invoker()->invoke("x", kQuestion)), exceptions::BaseInvokerError);
  // The common extraction strategy reads no headers, so the retry-after hint is not carried.
  reply({Reply::json(error_body("slow down"), 429).with_header("retry-after", "7")});
  EXPECT_THROW(syncify(invoker()->invoke("x", kQuestion)), exceptions::ProviderRateLimitError);
  reply({Reply::json(error_body("boom"), 500)});
  EXPECT_THROW(syncify(invoker()->invoke("x", kQuestion)), exceptions::ProviderInternalError);
}

TEST(PerplexityDMTransport, RefusedConnectionsAndReadTimeoutsBecomeTheirErrors) {
  int port = 0;
  {
    // The server lives just long enough to be given a port. Once this block ends nothing of the
    // test listens there, so a connection to that port is refused.
    FakeServer closed;
    port = closed.port();
  }
  {
    // The override is confined to this block, so it has ended before the one for the slow server
    // is set.
    PerplexityEndpointOverrideForTests endpoint("http://127.0.0.1:" + std::to_string(port) + "/v1/decisions");
    auto invoker = PerplexityDMInvoker::create({.model_name = "m", .api_key = SecretStr("k")});
    EXPECT_THROW(syncify(invoker->invoke("x", kQuestion)), exceptions::APIConnectionError);
  }
  FakeServer slow;
  Reply late = Reply::json(kNoulBody);
  // The reply is held back for 2 seconds while the client waits 0.2, a margin wide enough that the
  // timeout comes first even on a slow machine.
  late.head_delay = std::chrono::milliseconds(2000);
  slow.on("POST", "/v1/decisions", {late});
  PerplexityEndpointOverrideForTests endpoint(slow.url("/v1/decisions"));
  auto invoker = PerplexityDMInvoker::create({.model_name = "m", .api_key = SecretStr("k"), .model_kwargs = {{"timeout", 0.2}}});
  EXPECT_THROW(syncify(invoker->invoke("x", kQuestion)), exceptions::APITimeoutError);
}

TEST(PerplexityDMBuild, TheFactoryBuildsTheClass) {
  // The part before the slash selects the class, and the key is passed as a separate argument, so
  // no environment variable is needed.
  auto built = build_dm_invoker("perplexity/pplx-decider-v1-27b", Json("pplx-k"));
  EXPECT_EQ(built->class_name(), "PerplexityDMInvoker");
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker
