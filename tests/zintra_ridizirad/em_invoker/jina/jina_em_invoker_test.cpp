// JinaEMInvoker against the loopback Jina fake: its key, the request body and URL, the answer's
// forms, errors through the Jina strategy, attachments, and the provider contract.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/fake_server.hpp"
#include "support/jina_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/jina_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::jina_fake;
using testing::failure_text;
using testing::png;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;

// The rate limit test puts this key into the provider's answer and then searches the error text
// for it, so it must be distinctive enough not to match by accident.
constexpr const char* kKey = "jina_canary_0123456789abcdef";

// Returns the options as a plain value that tests adjust before `create`. The base URL ends in
// "/v1", which is why most tests look up requests under "/v1/embeddings"; a test that uses another
// prefix replaces `base_url`.
JinaEMInvoker::Options options_for(const FakeServer& server, std::string model = "jina-embeddings-v3") {
  return {.model_name = std::move(model), .api_key = SecretStr(kKey), .base_url = server.base_url() + "/v1"};
}

// The vector expected for the input at `index` of a request. The fake's embedding depends on the
// position, so a single text always compares with index 0.
Vector vector_of(std::size_t index) { return to_vector(fake::embedding_for(index), index); }

// Each row replaces the default key from `options_for`, so the key comes from the row or from
// JINA_API_KEY. Rows with a key check the Authorization header that was really sent; the row
// without one must fail in `create`.
TEST(JinaEMInvokerConstruction, KeyFromTheCallerElseTheEnvironment) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* name;
    std::optional<SecretStr> given;
    const char* env;
    const char* sent;  // nullptr: the missing-key error
  };
  const std::vector<Row> rows = {
      {"given wins", SecretStr("given-key-123"), "env-key-456", "Bearer given-key-123"},
      {"empty falls back to the environment", SecretStr(""), "env-key-456", "Bearer env-key-456"},
      {"none at all", std::nullopt, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("JINA_API_KEY", row.env);
    auto options = options_for(server);
    options.api_key = row.given;
    if (!row.sent) {
      // Compares the whole text, error type included, so any change to the wording or to the
      // variable's name shows up here.
      EXPECT_EQ(failure_text([&] { JinaEMInvoker::create(options); }),
                "RidiziradValueError: The API key is missing. Provide `api_key` or set the 'JINA_API_KEY' environment "
                "variable and retry.");
      continue;
    }
    auto invoker = JinaEMInvoker::create(options);
    syncify(invoker->invoke("a"));
    // All rows use one server and its record keeps growing, so the last entry is the request this
    // row just made.
    auto sent = server.requests_to("/v1/embeddings").back();
    EXPECT_EQ(sent.header("authorization").value_or(""), row.sent);
    // Headers in the documented order.
    std::vector<std::string> names;
    for (const auto& [name, value] : sent.headers) names.push_back(name);
    // Gives the index of a header in the order received, or the number of headers if the name is
    // not found. The comparison respects upper and lower case.
    auto position = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(position("Authorization"), position("Content-Type"));
    EXPECT_LT(position("Content-Type"), position("Accept"));
  }
  auto built = build_em_invoker("jina/jina-embeddings-v3", "k-123456789");
  EXPECT_EQ(built->class_name(), "JinaEMInvoker");
  EXPECT_EQ(built->model_id(), "jina/jina-embeddings-v3");
}

// Fixes how the request body is put together. The call's hyperparameters come after "model" and
// "input", then `model_kwargs` is laid over them. The call's "task" of "text-matching" keeps its
// place after "dimensions" but takes the value "retrieval.passage", and "late_chunking", new to
// the body, goes last.
TEST(JinaEMInvokerRequest, BodyOrderOverridesAndUrl) {
  FakeServer server;
  fake::add_routes(server, "/v1");
  fake::add_routes(server, "/v2");
  Kwargs model_kwargs{{"task", "retrieval.passage"}, {"late_chunking", false}};
  auto options = options_for(server);
  options.model_kwargs = model_kwargs;
  auto invoker = JinaEMInvoker::create(options);
  // The caller's later edits do not reach the invoker.
  model_kwargs.update("task", "changed");
  syncify(invoker->invoke({"a", "b"}, {.hyperparameters = Kwargs{{"dimensions", 3}, {"task", "text-matching"}}}));
  auto sent = server.requests_to("/v1/embeddings").back();
  // Compares the serialised text rather than parsed values, so the order of the keys is part of
  // the expectation.
  EXPECT_EQ(sent.body,
            Json({{"model", "jina-embeddings-v3"},
                  {"input", Json::array({{{"text", "a"}}, {{"text", "b"}}})},
                  {"dimensions", 3},
                  {"task", "retrieval.passage"},
                  {"late_chunking", false}})
                .dump());

  // A hyperparameter "model" replaces the body's model, not the invoker's model id.
  testing::RecordingTracer tracer;
  syncify(invoker->invoke("a", {.hyperparameters = Kwargs{{"model", "jina-clip-v2"}}}));
  // "model" can be replaced because it is an ordinary body field that the hyperparameters are
  // written over. The two checks that follow show that the model id and the span name still come
  // from the invoker's own name.
  EXPECT_EQ((*server.requests_to("/v1/embeddings").back().json)["model"], "jina-clip-v2");
  EXPECT_EQ(invoker->model_id(), "jina/jina-embeddings-v3");
  EXPECT_EQ(tracer.spans().back().name, "embeddings jina-embeddings-v3");

  // With and without a trailing "/": one slash before "embeddings".
  for (const std::string& base : {server.base_url() + "/v2", server.base_url() + "/v2/"}) {
    SCOPED_TRACE(base);
    // Starts from fresh options for each spelling of the base URL, as the URL is fixed when the
    // invoker is built.
    auto o = options_for(server);
    o.base_url = base;
    EXPECT_EQ(syncify(JinaEMInvoker::create(o)->invoke("x")), vector_of(0));
    EXPECT_EQ(server.requests_to("/v2/embeddings").back().path, "/v2/embeddings");
  }
}

// Each row puts one element into "data" and states what must come of it. An empty "embedding" list
// counts as absent, so [3.0, 4.0] under "embeddings" is used instead. A nested list there is
// refused as "a list of lists", and an element with neither key is reported as "null".
TEST(JinaEMInvokerAnswer, FormsOfTheAnswer) {
  FakeServer server;
  struct Row {
    const char* name;
    Json element;
    std::optional<Vector> vector;  // unset: the shape error
    const char* kind;
  };
  const std::vector<Row> rows = {
      {"embedding", {{"embedding", {1.0, 2.0}}}, Vector{1.0, 2.0}, ""},
      {"empty embedding, flat embeddings", {{"embedding", Json::array()}, {"embeddings", {3.0, 4.0}}}, Vector{3.0, 4.0}, ""},
      {"empty embedding, multi-vector embeddings",
       {{"embedding", Json::array()}, {"embeddings", Json::array({Json::array({0.1, 0.2})})}}, std::nullopt,
       "a list of lists"},
      {"neither key", {{"index", 0}}, std::nullopt, "null"},
  };
  int route = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives each row its own route, "/a1", "/a2" and so on, so that a row meets just the reply
    // registered for it on the shared server.
    const std::string prefix = "/a" + std::to_string(++route);
    server.on("POST", prefix + "/embeddings", std::vector<Reply>{Reply::json({{"data", Json::array({row.element})}})});
    auto options = options_for(server);
    options.base_url = server.base_url() + prefix;
    auto invoker = JinaEMInvoker::create(options);
    if (row.vector) {
      EXPECT_EQ(syncify(invoker->invoke("a")), *row.vector);
    } else {
      const std::string text = failure_text([&] { syncify(invoker->invoke("a")); });
      // The index 0 is the input's position in the call, and `kind` names the shape that was found
      // in place of a flat vector.
      EXPECT_NE(text.find(std::string("no usable embedding vector for input 0 (") + row.kind + ")"), std::string::npos)
          << text;
    }
  }

  // No "data": the class's default message, and the positional form's warning each time.
  server.on("POST", "/nodata/embeddings", std::vector<Reply>{Reply::json({{"model", "m"}, {"usage", Json::object()}})});
  auto options = options_for(server);
  options.base_url = server.base_url() + "/nodata";
  auto invoker = JinaEMInvoker::create(options);
  // Two passes, because the warning must appear on every call: one that was logged just once per
  // process would fail the second pass. The capture is created inside the loop so that each pass
  // counts from zero.
  for (int call = 1; call <= 2; ++call) {
    LogCapture log;
    const std::string text = failure_text([&] { syncify(invoker->invoke("a")); });
    EXPECT_TRUE(text.starts_with("ProviderInternalError")) << text;
    EXPECT_NE(text.find("[JinaEMInvoker] Internal server error from the model provider. Please try again later."),
              std::string::npos)
        << text;
    int warnings = 0;
    // Adds one for each warning line that holds the phrase, since a true comparison counts as 1.
    // Other warnings do not disturb the count.
    for (const auto& line : log.texts(Level::warning))
      warnings += line.find("Passing class_name as first positional argument") != std::string::npos;
    EXPECT_EQ(warnings, 1);
  }
}

// The provider's answer repeats the key in its "detail" field. The 429 must arrive as
// ProviderRateLimitError, and its text must not pass that key on.
TEST(JinaEMInvokerErrors, RateLimitThroughTheJinaStrategyAndTheKeyNeverShown) {
  FakeServer server;
  server.on("POST", "/v1/embeddings",
            std::vector<Reply>{Reply::json({{"detail", std::string("Invalid key ") + kKey}}, 429).with_header("retry-after", "7")});
  auto invoker = JinaEMInvoker::create(options_for(server));
  try {
    syncify(invoker->invoke("a"));
    FAIL() << "no error";
  } catch (const exceptions::ProviderRateLimitError& error) {
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos) << error.what();
  }
}

// One model accepts images and two names do not. "JINA-CLIP-V2" differs from the accepted name
// just in case, so the lookup of multimodal models has to stay case-sensitive.
TEST(JinaEMInvokerAttachments, ImagesOnlyOnMultimodalModels) {
  FakeServer server;
  fake::add_routes(server);
  auto multimodal = JinaEMInvoker::create(options_for(server, "jina-clip-v2"));
  syncify(multimodal->invoke(std::vector<EMContent>{"caption", png()}));
  auto sent = server.requests_to("/v1/embeddings").back();
  // Text and image each become an object of their own in "input", in the caller's order, with the
  // image embedded as a data URL.
  EXPECT_EQ((*sent.json)["input"], Json::array({{{"text", "caption"}}, {{"image", png()->to_data_url()}}}));

  for (const char* model : {"jina-embeddings-v3", "JINA-CLIP-V2"}) {
    SCOPED_TRACE(model);
    // The earlier multimodal call is already in the server's record, so the check compares with
    // this count instead of zero.
    const std::size_t before = server.requests_to("/v1/embeddings").size();
    auto text_only = JinaEMInvoker::create(options_for(server, model));
    // The caption alone would be acceptable, but an attachment in the batch refuses the whole
    // call, and the unchanged count below shows that no part of it was sent.
    const std::string text = failure_text([&] { syncify(text_only->invoke(std::vector<EMContent>{"caption", png()})); });
    EXPECT_NE(text.find(std::string("The '") + model +
                        "' model does not support attachments. Pass text only or use a model that supports attachments."),
              std::string::npos)
        << text;
    EXPECT_EQ(server.requests_to("/v1/embeddings").size(), before);
  }
}

TEST(JinaEMInvokerContract, KeepsIt) {
  FakeServer server;
  // The base URL from `options_for` plus "/embeddings" must equal the fake's `path`, or the
  // contract's requests would miss the route. Here a whole batch travels in one request, so
  // `input_count` is the length of the "input" list. The hyperparameter has different default and
  // call values, 6 and 4, so the one that was sent can be told apart.
  testing::check_em_provider_contract(testing::contract_on_fake(
      server,
      {.path = "/v1/embeddings",
       .answer = [](const RecordedRequest& r) { return fake::embeddings_reply(r); },
       .one_short = [](const RecordedRequest& r) { return fake::embeddings_reply(r, 1); },
       .retryable_error = fake::rate_limited_reply(),
       .input_count = [](const Json& body) { return body.at("input").size(); }},
      {.build = testing::build_with<JinaEMInvoker>(options_for(server)),
       .hyperparameter = "dimensions",
       .default_value = 6,
       .call_value = 4,
       .provider_name = "jina"}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
