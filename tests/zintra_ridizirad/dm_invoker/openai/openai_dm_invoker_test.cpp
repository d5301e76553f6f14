// OpenAIDMInvoker: construction and client keywords, the client lifecycle, the Decisions request
// the fake receives, and the state's "input" table.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <limits>

#include "openai_dm_test_support.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace zintra_ridizirad::dm_invoker::testing {
namespace {

using schema::DMQuestion;
using schema::DMQuestions;
using schema::DMValue;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
namespace fake = zintra_test_support::openai_fake;

// One question is enough here, and the persistent client test counts on it: it expects one answer
// in the output of each call.
const DMQuestions kOneQuestion = {{"spam", DMQuestion::noul("Is it spam?")}};

// ---- Construction --------------------------------------------------------------------------------

TEST(OpenAIDMConstruction, ClientKeywordsFollowTheRetryConfigurationAndModelKeywords) {
  // The 12.0 differs from the 30.0 that appears without a retry configuration, so the "retry
  // timeout" case shows where the value came from.
  zintra_core::RetryConfig retry_12;
  retry_12.timeout = 12.0;
  struct Case {
    const char* name;
    OpenAIDMInvoker::Options options;
    Json expected;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing given", {.model_name = "gpt-6-luna"}, {{"api_key", nullptr}, {"timeout", 30.0}, {"max_retries", 0}}});
  // The expected text shows the merge rule. "max_retries" comes first among the model keywords yet
  // stays third in the result, because a keyword that is already there keeps its place and takes
  // the new value. "organization" is new and goes to the end. The key from the model keywords,
  // "sk-model", wins over the `api_key` option, "sk-arg".
  cases.push_back({"model keywords replace in place",
                   {.model_name = "m", .api_key = zintra_core::SecretStr("sk-arg"),
                    .model_kwargs = Kwargs{{"max_retries", 3}, {"timeout", 5}, {"api_key", "sk-model"}, {"organization", "org"}}},
                   {{"api_key", "sk-model"}, {"timeout", 5}, {"max_retries", 3}, {"organization", "org"}}});
  cases.push_back({"retry timeout", {.model_name = "m", .common = {.retry_config = retry_12}},
                   {{"api_key", nullptr}, {"timeout", 12.0}, {"max_retries", 0}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are moved out of the case, which is why the loop takes its cases by non-const
    // reference. The name and the expected value stay intact for the checks.
    auto invoker = OpenAIDMProbe::create(std::move(c.options));
    // Comparing the dumped text makes the order of the keywords count, and the number type too: 5
    // and 5.0 are equal as JSON values but are written differently.
    EXPECT_EQ(invoker->client_kwargs().dump(), c.expected.dump());
  }
}

TEST(OpenAIDMConstruction, KeywordFormAndFactoryBuildTheClass) {
  auto invoker = OpenAIDMInvoker::from_kwargs(Kwargs{{"model_name", "gpt-6-luna"}, {"api_key", "sk-x"}});
  EXPECT_EQ(invoker->class_name(), "OpenAIDMInvoker");
  EXPECT_EQ(invoker->model_id(), "openai/gpt-6-luna");
  // "base_url" is no keyword of the invoker itself: it belongs in the model keywords, as in
  // fake_options, and is refused at the top level.
  EXPECT_THROW(OpenAIDMInvoker::from_kwargs(Kwargs{{"model_name", "m"}, {"base_url", "http://x"}}), zintra_core::TypeError);
  auto built = build_dm_invoker("openai/gpt-6-luna", Json("sk-x"));
  EXPECT_EQ(built->class_name(), "OpenAIDMInvoker");
}

// ---- The call and the client lifecycle -----------------------------------------------------------

class OpenAIDMCall : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the server and its request log start afresh
  // and the tests can compare exact request counts.
  void SetUp() override { fake::add_routes(server_); }
  std::vector<zintra_test_support::RecordedRequest> decisions() const { return server_.requests_to("/v1/decisions"); }
  FakeServer server_;
};

TEST_F(OpenAIDMCall, BodyHoldsTheModelNameInputQuestionsAndHyperparameters) {
  auto invoker = OpenAIDMProbe::create(fake_options(server_));
  syncify(invoker->invoke("Buy now!", kOneQuestion));
  syncify(invoker->invoke("Buy now!", kOneQuestion, Json{{"prompt_cache_key", "k"}, {"safety_identifier", "u1"}}));
  const auto sent = decisions();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> keys;
  // Walking the members in their stored order lets the comparison pin both the set and the order:
  // without hyperparameters nothing follows "questions".
  for (auto it = sent[0].json->begin(); it != sent[0].json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "input", "questions"}));
  EXPECT_EQ((*sent[0].json)["model"], "gpt-6-luna");
  EXPECT_EQ((*sent[0].json)["input"],
            Json::parse(R"([{"role": "user", "content": [{"type": "input_text", "text": "Buy now!"}]}])"));
  EXPECT_EQ((*sent[1].json)["prompt_cache_key"], "k");
  EXPECT_EQ((*sent[1].json)["safety_identifier"], "u1");
  EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer sk-fake");

  // A hyperparameter named like a fixed argument: refused before anything is sent (the invoker's
  // translator wraps the TypeError).
  try {
    syncify(invoker->invoke("x", kOneQuestion, Json{{"model", "other"}}));
    // Reached when invoke returns normally. ADD_FAILURE records the failure without throwing, so
    // the handler below cannot swallow it.
    ADD_FAILURE() << "no error";
  } catch (const exceptions::BaseInvokerError& e) {
    const std::string dump = e.verbose();
    EXPECT_NE(dump.find("TypeError"), std::string::npos) << dump;
    EXPECT_NE(dump.find("create() got multiple values for keyword argument 'model'"), std::string::npos) << dump;
  }
  EXPECT_EQ(decisions().size(), 2u);
  const auto clients = invoker->clients();
  // Three calls made three clients although two requests were sent: the refused call already had
  // its client when its arguments were checked, and that client has to be closed as well.
  ASSERT_EQ(clients.size(), 3u);
  for (const auto& client : clients) EXPECT_TRUE(client->is_closed());
}

TEST_F(OpenAIDMCall, EphemeralClientsArePerCallAndClosedOnEveryFailure) {
  // With this model the first call fails on the fake's reply, while the second fails before it
  // sends anything, so the closing is checked on both sides of the request.
  auto invoker = OpenAIDMProbe::create(fake_options(server_, fake::kDecisionServerErrorModel));
  EXPECT_TRUE(invoker->clients().empty());
  EXPECT_THROW(syncify(invoker->invoke("a", kOneQuestion)), exceptions::BaseInvokerError);
  // A state that yields no part fails while formatting, inside the client's scope.
  EXPECT_THROW(syncify(invoker->invoke(DMValue(DMValue::Sequence{DMValue(DMValue::Sequence{})}), kOneQuestion)),
               exceptions::RidiziradValueError);
  const auto clients = invoker->clients();
  ASSERT_EQ(clients.size(), 2u);
  // The probe still holds both clients, so different addresses do mean different objects.
  EXPECT_NE(clients[0], clients[1]);
  for (const auto& client : clients) EXPECT_TRUE(client->is_closed());
  EXPECT_EQ(decisions().size(), 1u);
}

TEST_F(OpenAIDMCall, PersistentClientWithAnInjectedHttpClientReusesOneConnection) {
  // The HTTP client is bound to the executor of this coroutine, so creating it, both calls and the
  // release stay inside one syncify run. The lambda is a temporary, but it lives until the full
  // expression ends, so its captures outlast the coroutine.
  const int accepted = syncify([&]() -> Task<int> {
    auto http = std::make_shared<zintra_clients::transport::HttpClient>(co_await boost::asio::this_coro::executor);
    auto options = fake_options(server_, fake::kNoUsageModel);
    options.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT, .http_client = http});
    auto invoker = OpenAIDMProbe::create(std::move(options));
    for (const char* state : {"a", "b"}) {
      auto call = invoker->invoke(state, kOneQuestion);
      auto output = co_await std::move(call);
      EXPECT_EQ(output.answers.size(), 1u);
    }
    EXPECT_EQ(invoker->clients().size(), 1u);
    // The release is awaited while the executor of the injected client is still running; after the
    // coroutine returns there would be no loop left to run it on.
    auto released = invoker->release_resources();
    co_await std::move(released);
    co_return server_.connections_accepted();
  }());
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(decisions().size(), 2u);
}

// ---- State formatting ----------------------------------------------------------------------------

Json text_part(const std::string& text) { return {{"type", "input_text"}, {"text", text}}; }
// The default is the base64 text of the data that the image() helper supplies when a test passes a
// file name alone.
Json image_part(const std::string& data = "aW1n") {
  return {{"type", "input_image"}, {"image_url", "data:image/png;base64," + data}};
}
// The parts as a vector: a braced list of one part given as Json is that part itself to clang.
Json message(std::vector<Json> parts) { return Json::array({{{"role", "user"}, {"content", std::move(parts)}}}); }

TEST(OpenAIDMState, StatesBecomeOneUserMessageOfTextAndImageParts) {
  auto invoker = OpenAIDMProbe::create({.model_name = "m"});
  using M = DMValue::Mapping;
  using S = DMValue::Sequence;
  auto photo = image("photo.png");
  auto styled = image("styled.png");
  // "type" and "image_url" are set here to values the formatter must override, while "detail" has
  // to survive. In the expected part "detail" comes first, since the provider options are laid
  // down before the formatter's own members.
  styled->provider_config = {{"openai", {{"detail", "low"}, {"type", "x"}, {"image_url", "y"}}}};
  struct Case {
    const char* name;
    DMValue state;
    Json expected;
  };
  // A mapping becomes one indented JSON text with a placeholder for each image, and the images
  // follow that text as parts of their own. The numbering runs through the whole message: a
  // top-level image has no placeholder but still counts, so the image in the mapping after it is
  // #2. The same attachment used twice gets two numbers and two parts.
  const std::vector<Case> cases = {
      {"text", "Is this spam?", message({text_part("Is this spam?")})},
      {"empty text", "", message({text_part("")})},
      {"scalar sequence", S{"t", 2, true, nullptr, 2.5},
       message({text_part("t"), text_part("2"), text_part("true"), text_part("null"), text_part("2.5")})},
      {"empty mapping", M{}, message({text_part("{}")})},
      {"nested sequences", M{{"tags", S{"a", S{}}}, {"none", S{}}},
       message({text_part("{\n  \"tags\": [\n    \"a\",\n    []\n  ],\n  \"none\": []\n}")})},
      {"image in a mapping", M{{"img", photo}, {"n", 1}},
       message({text_part("{\n  \"img\": \"<image #1: photo.png>\",\n  \"n\": 1\n}"), image_part()})},
      {"two mappings", S{M{{"a", photo}}, M{{"b", photo}}},
       message({text_part("{\n  \"a\": \"<image #1: photo.png>\"\n}"), image_part(),
                text_part("{\n  \"b\": \"<image #2: photo.png>\"\n}"), image_part()})},
      {"top-level image before a mapping", S{photo, M{{"b", photo}}},
       message({image_part(), text_part("{\n  \"b\": \"<image #2: photo.png>\"\n}"), image_part()})},
      {"image in a list in a mapping", M{{"l", S{"x", photo}}},
       message({text_part("{\n  \"l\": [\n    \"x\",\n    \"<image #1: photo.png>\"\n  ]\n}"), image_part()})},
      {"the same attachment twice", M{{"a", photo}, {"b", photo}},
       message({text_part("{\n  \"a\": \"<image #1: photo.png>\",\n  \"b\": \"<image #2: photo.png>\"\n}"), image_part(),
                image_part()})},
      {"non-ASCII kept, keys in order", M{{"z", "Grüße"}, {"a", "日本"}},
       message({text_part("{\n  \"z\": \"Grüße\",\n  \"a\": \"日本\"\n}")})},
      {"non-finite floats", M{{"x", std::numeric_limits<double>::quiet_NaN()}},
       message({text_part("{\n  \"x\": NaN\n}")})},
      {"provider options first", S{styled},
       message({Json{{"detail", "low"}, {"type", "input_image"}, {"image_url", "data:image/png;base64,aW1n"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dumped text is compared so that the order of the members counts, which the provider
    // options case depends on.
    EXPECT_EQ(invoker->format_state(c.state).dump(), c.expected.dump());
  }

  // Empty sequences add no part, however they are nested at the top level. Inside a mapping they
  // are kept as "[]", and an empty mapping still yields the text "{}", so neither of those is an
  // empty state.
  for (const auto& empty : {DMValue(S{}), DMValue(S{S{}, S{S{}}})}) {
    try {
      invoker->format_state(empty);
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_STREQ(e.what(), "State must contain at least one input part. Provide at least one input part and retry.");
    }
  }
  try {
    // The MIME type decides, and it is repeated in the message. The hook is called directly, so no
    // client or request is involved.
    invoker->format_attachment(*image("a.pdf", "%PDF", "application/pdf"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_STREQ(e.what(),
                 "OpenAIDMInvoker only supports image attachments, got 'application/pdf'. Use image attachments only and retry.");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker::testing
