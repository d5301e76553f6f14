// OpenRouterDMInvoker against the System One fake at OpenRouter's "/api" root: routing
// preferences, every option inside "extra_body", the state as plain JSON with image parts, the
// key, client keywords, retries that send the same body, and the request our invoker sends held
// against the one OpenRouter's official SDK sends (tests/data/openrouter_client/sdk_requests.json).
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "../dm_provider_test_kit.hpp"
#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/reply_queue.hpp"
#include "support/scoped_env.hpp"
#include "support/systemone_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/openrouter_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::dm_invoker {
namespace {

using schema::DMQuestion;
using schema::DMQuestions;
using schema::DMValue;
using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
using M = DMValue::Mapping;
using S = DMValue::Sequence;
namespace fake = zintra_test_support::systemone_fake;
namespace client_layer = zintra_test_support::client_layer;

constexpr const char* kOrKey = "sk-or-fake-key-0123456789";
// One string serves both sides of the comparison: or_png decodes it into the attachment's bytes,
// and kOrPart puts it unchanged into the expected data URL.
constexpr const char* kOrPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Opens client_kwargs to the tests. Its create hands the key straight to the constructor, so the
// keyword checks do not depend on the environment.
class OrProbe : public OpenRouterDMInvoker {
 public:
  using OpenRouterDMInvoker::OpenRouterDMInvoker;
  static std::shared_ptr<OrProbe> create(Options options) {
    // The key is copied out before the options are moved on the next line; read afterwards, it
    // could be gone.
    SecretStr key = options.api_key.value_or(SecretStr(kOrKey));
    return make<OrProbe>(std::move(options), std::move(key), Json(nullptr));
  }
  using OpenRouterDMInvoker::client_kwargs;
  };

// A new attachment is made on each call. Passing other data, as the empty image test does,
// replaces the decoded picture.
std::shared_ptr<schema::Attachment> or_png(std::string data = zintra_core::text::base64_decode(kOrPngBase64)) {
  return testing::image("a.png", std::move(data));
}
const Json kOrPart = {{"type", "image_url"}, {"image_url", {{"url", std::string("data:image/png;base64,") + kOrPngBase64}}}};
const DMQuestions kOrNoul = {{"q", DMQuestion::noul("Refund?")}};

class OpenRouterDM : public ::testing::Test {
 protected:
  OpenRouterDM() {
    fake::add_routes(server_, "/api");
    // The scripted route takes its replies from the queue first and falls back to the fake's
    // normal reply, so a test queues just the replies that should differ.
    server_.on("POST", "/scripted/v1/systemone", queue_.handler(fake::reply_to));
  }
  // A null provider means no routing preference. The root chooses the route: "/api" reaches the
  // plain fake, "/scripted" the queue.
  std::shared_ptr<OpenRouterDMInvoker> invoker(Json provider = nullptr, DMInvokerOptions common = {}, std::string root = "/api") {
    return OpenRouterDMInvoker::create({.model_name = "vozaduru/jev-1.13", .api_key = SecretStr(kOrKey), .provider = std::move(provider),
                                        .common = std::move(common), .model_kwargs = {{"base_url", server_.base_url() + root}}});
  }
  // Needs an earlier request on the "/api" route, since back() on an empty list is undefined.
  // Requests to "/scripted" are not seen here.
  Json last_body() const { return *server_.requests_to("POST", "/api/v1/systemone").back().json; }

  // Declared before the server and therefore destroyed after it: the server's scripted route uses
  // a handler taken from this queue.
  zintra_test_support::ReplyQueue queue_;
  FakeServer server_;
};

TEST_F(OpenRouterDM, ProviderPreferencesBecomeTheBuiltInOption) {
  // A single name becomes an "order" list of one, a list becomes "order" as it stands, even when
  // empty, and an object is taken as the whole preference. With null there is no "provider" option
  // at all, which differs from the empty object, where the member is present but empty.
  const std::vector<std::pair<Json, Json>> cases = {
      {"x", {{"provider", {{"order", {"x"}}}}}},
      {Json::array({"a", "b"}), {{"provider", {{"order", {"a", "b"}}}}}},
      {Json::array(), {{"provider", {{"order", Json::array()}}}}},
      {"", {{"provider", {{"order", {""}}}}}},
      {Json::object(), {{"provider", Json::object()}}},
      {nullptr, Json::object()},
  };
  for (const auto& [provider, builtin] : cases) {
    SCOPED_TRACE(provider.dump());
    auto built = invoker(provider);
    EXPECT_EQ(built->builtin_config(), builtin);
    syncify(built->invoke("x", kOrNoul));
    const Json body = last_body();
    // For the null case the member must be missing from the body, not sent as null.
    if (builtin.contains("provider")) {
      EXPECT_EQ(body["provider"], builtin["provider"]);
    } else {
      EXPECT_FALSE(body.contains("provider"));
    }
  }
  EXPECT_EQ(invoker("x")->model_provider(), "openrouter");
  // The model name contains a slash of its own and is kept whole behind the provider prefix.
  EXPECT_EQ(invoker("x")->model_id(), "openrouter/vozaduru/jev-1.13");
}

TEST_F(OpenRouterDM, EveryOptionTravelsInTheBody) {
  {
    // The capture has to exist before the call, because the warning is logged while the options
    // are merged.
    LogCapture logs;
    // The call's "provider" replaces the built-in one as a whole: the body carries the order "y"
    // with no trace of "x".
    syncify(invoker("x")->invoke("s", kOrNoul, Json{{"provider", {{"order", {"y"}}}}, {"temperature", 0}}));
    EXPECT_EQ(last_body()["provider"], (Json{{"order", {"y"}}}));
    EXPECT_EQ(last_body()["temperature"], 0);
    bool warned = false;
    // Other records may be captured too, so the flag stays set once one text matches.
    for (const auto& text : logs.texts()) warned = warned || text.find("overwrite the builtin config: {'provider'}") != std::string::npos;
    EXPECT_TRUE(warned);
  }
  // Empty call options replace the defaults whole: nothing beyond the call's own members.
  syncify(invoker(nullptr, {.default_hyperparameters = Json{{"temperature", 1}}})->invoke("s", kOrNoul, Json::object()));
  const Json bare = last_body();
  std::vector<std::string> keys;
  for (auto it = bare.begin(); it != bare.end(); ++it) keys.push_back(it.key());
  // The default temperature of 1 is missing because an empty object was passed for this call. The
  // null provider leaves out "provider" as well, so three members remain.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "state", "questions"}));

  // "extra_body" and "extra_headers" get no special treatment: they arrive as ordinary members of
  // the body, "seed" is not lifted to the top level, and no X-Team header is sent.
  const Json options = {{"extra_body", {{"seed", 7}}},
                        {"extra_headers", {{"X-Team", "a"}}},
                        {"state", "other"},
                        {"questions", "other"}};
  syncify(invoker()->invoke("s", kOrNoul, options));
  const auto sent = server_.requests_to("POST", "/api/v1/systemone").back();
  const Json body = *sent.json;
  EXPECT_EQ(body["extra_body"], (Json{{"seed", 7}}));
  EXPECT_EQ(body["extra_headers"], (Json{{"X-Team", "a"}}));
  EXPECT_FALSE(sent.header("x-team").has_value());
  // The options are merged after the call's own members, so an option named like one replaces it
  // in the body; it never collides with the call's arguments.
  EXPECT_EQ(body["state"], "other");
  EXPECT_EQ(body["questions"], "other");
}

TEST_F(OpenRouterDM, TheStateIsPlainJsonWithImageParts) {
  struct StateCase {
    const char* name;
    DMValue state;
    Json expected;
  };
  // An image is replaced by its part right where it stands, at whatever depth these cases reach,
  // and text and numbers pass through unchanged. A lone image is the exception in shape: it
  // becomes a list holding that one part, while a lone text stays a bare string.
  const std::vector<StateCase> cases = {
      {"plain text", "A customer requests a refund.", "A customer requests a refund."},
      {"a lone image", or_png(), Json::array({kOrPart})},
      {"images in a mapping and a sequence", M{{"shots", S{or_png(), "t"}}, {"one", or_png()}},
       {{"shots", Json::array({kOrPart, "t"})}, {"one", kOrPart}}},
      {"image and scalars", M{{"a", or_png()}, {"b", S{1, "x"}}}, {{"a", kOrPart}, {"b", {1, "x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    syncify(invoker()->invoke(c.state, kOrNoul));
    const auto sent = server_.requests_to("POST", "/api/v1/systemone").back();
    EXPECT_EQ((*sent.json)["state"], c.expected);
    EXPECT_FALSE(sent.header("vozaduru-danger-zone-images").has_value());
  }
  // Empty image data fails while the state is formatted, before anything is sent.
  const auto before = server_.requests_to("POST", "/api/v1/systemone").size();
  try {
    syncify(invoker()->invoke(M{{"a", or_png("")}}, kOrNoul));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "Attachment data is empty. Provide non-empty attachment data and retry.");
  }
  // The cases above have already sent requests, so the count is compared with the one taken just
  // before instead of with zero.
  EXPECT_EQ(server_.requests_to("POST", "/api/v1/systemone").size(), before);
  // Questions take no attachments.
  EXPECT_THROW(syncify(invoker()->invoke("s", {{"q", DMQuestion::noul(S{"Is it?", or_png()})}})), exceptions::RidiziradValueError);
}

TEST_F(OpenRouterDM, KeyAndClientKeywords) {
  {
    // The variable is set for this block alone and has to cover the creation of the invoker, where
    // the key is looked up.
    ScopedEnv env("OPENROUTER_API_KEY", "sk-or-env-123456789");
    syncify(OpenRouterDMInvoker::create({.model_name = "m", .api_key = SecretStr(""), .model_kwargs = {{"base_url", server_.base_url() + "/api"}}})
                ->invoke("s", kOrNoul));
    EXPECT_EQ(server_.requests_to("POST", "/api/v1/systemone").back().header("authorization").value_or(""), "Bearer sk-or-env-123456789");
  }
  {
    // Passing nullptr removes the variable for this block. Two tempting sources are then offered
    // and must both be ignored: the key variable of another provider, and an "api_key" inside the
    // model keywords.
    ScopedEnv env("OPENROUTER_API_KEY", nullptr);
    ScopedEnv other("VOZADURU_API_KEY", "vd-not-this-one-123");
    try {
      OpenRouterDMInvoker::create({.model_name = "m", .model_kwargs = {{"api_key", "sk-or-in-kwargs"}}});
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.message(), "The API key is missing. Provide `api_key` or set the 'OPENROUTER_API_KEY' environment variable and retry.");
    }
  }
  auto plain = OrProbe::create({.model_name = "m", .api_key = SecretStr(kOrKey)});
  // With no retry configuration the client gets zero retries of its own and a timeout of 30.0.
  EXPECT_EQ(plain->client_kwargs(), (Json{{"api_key", kOrKey}, {"base_url", "https://openrouter.ai/api"}, {"model", "m"},
                                           {"retry", {{"max_retries", 0}}}, {"timeout", 30.0}}));
  // The model keywords replace the defaults one by one: the two given here change, and the 4 takes
  // the place of the 30.0.
  auto custom = OrProbe::create({.model_name = "m", .api_key = SecretStr(kOrKey), .model_kwargs = {{"base_url", "http://b"}, {"timeout", 4}}});
  EXPECT_EQ(custom->client_kwargs()["base_url"], "http://b");
  EXPECT_EQ(custom->client_kwargs()["timeout"], 4);
}

TEST_F(OpenRouterDM, EveryRetrySendsTheSameBody) {
  // One queued error is enough: the first attempt gets the 500, and the second finds the queue
  // empty and gets the fake's normal reply. With max_retries at 1 that makes two requests.
  queue_.push({fake::error_reply(500)});
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  // Zero delay without jitter lets the retry follow at once, so the test does not wait.
  retry.base_delay = 0.0;
  retry.jitter = false;
  retry.timeout = 10.0;
  auto built = invoker("x", {.retry_config = retry}, "/scripted");
  auto out = syncify(built->invoke("s", kOrNoul, Json{{"temperature", 0.5}}));
  EXPECT_EQ(out.answers.size(), 1u);
  const auto sent = server_.requests_to("POST", "/scripted/v1/systemone");
  ASSERT_EQ(sent.size(), 2u);
  // The raw texts are compared, so even a changed member order between the two attempts would
  // fail.
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ((*sent[1].json)["temperature"], 0.5);
  EXPECT_EQ((*sent[1].json)["provider"], (Json{{"order", {"x"}}}));
}

TEST_F(OpenRouterDM, OurRequestIsTheOneTheOfficialSdkSends) {
  const Json fixture = client_layer::sdk_requests("openrouter_client");
  // The provider, the questions and the state of this call must stay in step with the recorded
  // fixture; changing one side alone breaks the comparison.
  auto built = invoker(Json::array({"vozaduru"}));
  const DMQuestions questions = {
      {"refund", DMQuestion::noul("Should we refund?", M{{"true", "Refund it."}, {"false", "Decline."}})},
      {"team", DMQuestion::choice("Which team?", M{{"billing", nullptr}, {"support", "Login problems"}})},
      {"urgency", DMQuestion::score("How urgent?", S{"Low", "Mid", "High"})}};
  // The fixture must hold this one operation. If another is recorded, the test fails here until a
  // comparison for it is written.
  ASSERT_EQ(fixture.size(), 1u);
  ASSERT_TRUE(fixture.contains("system_one"));
  // Counted over all routes, so the later check for one more request also catches a stray call to
  // some other path.
  const std::size_t seen = server_.request_count();
  syncify(built->invoke(M{{"ticket", "The customer asks for a refund."}, {"shot", or_png()}}, questions));
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), seen + 1);
  // This is a reference into `log`, which therefore has to stay alive until the last comparison.
  const RecordedRequest& ours = log.back();
  const Json& sdk = fixture["system_one"][0];
  EXPECT_EQ(Json(ours.method), sdk["method"]);
  EXPECT_EQ(Json(ours.path), sdk["path"]);
  EXPECT_EQ(Json(ours.header("authorization").value_or("")), sdk["headers"]["authorization"]);
  // The SDK writes the keys of its schema objects sorted: compared as JSON values, not as texts.
  const nlohmann::json our_body = nlohmann::json::parse(ours.body);
  // The fixture is written out and parsed again to turn it into nlohmann::json, whose objects
  // compare without regard to member order. The order of lists still counts.
  const nlohmann::json sdk_body = nlohmann::json::parse(sdk["json"].dump());
  EXPECT_EQ(our_body, sdk_body) << "ours: " << our_body.dump(1) << "\nSDK's: " << sdk_body.dump(1);
}

TEST_F(OpenRouterDM, TheFactoryBuildsTheClass) {
  // The keywords in the third argument reach the class: the list given as "provider" comes back as
  // the "order" of the built-in option.
  auto built = build_dm_invoker("openrouter/vozaduru/jev-1.13", Json(kOrKey), zintra_core::Kwargs::from_json({{"provider", {"vozaduru"}}}));
  EXPECT_EQ(built->class_name(), "OpenRouterDMInvoker");
  EXPECT_EQ(built->builtin_config(), (Json{{"provider", {{"order", {"vozaduru"}}}}}));
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker
