// BedrockEMInvoker against the loopback Bedrock fake: the family of a name and of an inference
// profile, the Cohere input type, the bodies of each family (exact text included), one request
// after another for Titan and Marengo, image refusals, answers without their vectors, errors
// through the Bedrock strategy, the provider contract, and the bodies the SDK check sends again.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/bedrock_fake.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/em_invoker/bedrock_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::bedrock_fake;
using bedrock_schema::ModelType;
using testing::failure_text;
using testing::png;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;

// No credentials, endpoints or regions of the machine reach a test; the lookup goes to `server`.
struct AwsEnv {
  // Needs a running server, since its base URL becomes the value; that is why j is the one member
  // without a default initializer. Each test therefore declares the server first and this struct
  // second, and keeps both alive until its last invoker has been built.
  explicit AwsEnv(const FakeServer& server) : j{"AWS_ENDPOINT_URL_BEDROCK", server.base_url()} {}
  // The two file variables point at paths that do not exist instead of being cleared, because AWS
  // tooling falls back to the files in the home directory when they are unset.
  ScopedEnv a{"AWS_ACCESS_KEY_ID", nullptr}, b{"AWS_SECRET_ACCESS_KEY", nullptr}, c{"AWS_SESSION_TOKEN", nullptr},
      d{"AWS_PROFILE", nullptr}, e{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"}, f{"AWS_CONFIG_FILE", "/nonexistent/f"},
      g{"AWS_ENDPOINT_URL", nullptr}, h{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", nullptr}, j;
};

// Two routes lead to the fake: endpoint_url here covers the invoke calls, while the profile lookup
// follows the variable set by AwsEnv. The region is left unset, and the lookup test expects such a
// request to be signed for us-east-1.
BedrockEMInvoker::Options options_for(const FakeServer& server, std::string model) {
  BedrockEMInvoker::Options options;
  options.model_name = std::move(model);
  options.access_key_id = fake::kKeyId;
  options.secret_access_key = SecretStr(fake::kSecret);
  options.model_kwargs = Kwargs{{"endpoint_url", server.base_url()}};
  return options;
}

// The id is quoted before it joins the path because model names here contain ':' and profile ARNs
// contain '/' as well, which would otherwise split the id into several path segments.
std::string invoke_path(const std::string& model) {
  return "/model/" + zintra_clients::transport::quote(model, "") + "/invoke";
}

// Callers read back() as the latest request and compare whole lists, so the order of arrival
// matters. A body that did not parse becomes a JSON string, which makes a comparison fail with the
// raw text on show instead of dropping the request.
std::vector<Json> bodies_to(const FakeServer& server, const std::string& model) {
  std::vector<Json> bodies;
  for (const auto& r : server.requests_to("POST", invoke_path(model))) bodies.push_back(r.json ? *r.json : Json(r.body));
  return bodies;
}

// The fake derives its embedding from the input text, so comparing with this value shows which
// input was sent and that the answers came back in the right places. For an image the input is its
// base64 text.
Vector vector_of(const std::string& input) { return to_vector(fake::embedding_of(input), 0); }

// Only the start of the message: the tests append the name and ". Use a supported embedding model
// and retry." For a profile, that name is the one found by the lookup, not the ARN the caller
// passed.
const std::string kUnsupported =
    "RidiziradValueError: Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs Marengo "
    "embedding models. Unsupported model name: ";
const std::string kNoModels =
    "RidiziradValueError: Ridizirad profile has no associated models. Use an inference profile that has models and "
    "retry.";

// Pins how a plain name selects a family, which constructor settings win over model_kwargs, and
// that the generic builder reaches the same class.
TEST(BedrockEMInvokerConstruction, FamilyOfTheName) {
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  const std::string slashless_arn = "arn:aws:bedrock:us-east-1:123456789012:foundation-model/cohere.embed-english-v3";
  struct Row {
    std::string name;
    std::optional<ModelType> type;  // nullopt: refused, the name in the message
  };
  // The rows fix how strict the match is. Case counts, so "Cohere." is refused. A "us." prefix
  // makes a Cohere name unknown, yet the Marengo name is accepted with it and refused without it.
  const std::vector<Row> rows = {
      {"cohere.embed-english-v3", ModelType::COHERE},
      {"cohere.embed-multilingual-v3", ModelType::COHERE},
      {"amazon.titan-embed-text-v2:0", ModelType::TITAN},
      {"amazon.titan-embed-image-v1", ModelType::TITAN},
      {"us.twelvelabs.marengo-embed-2-7-v1:0", ModelType::MARENGO},
      {"us.cohere.embed-v4:0", std::nullopt},
      {"Cohere.embed-english-v3", std::nullopt},
      {"twelvelabs.marengo-embed-2-7-v1:0", std::nullopt},
      // An ARN without the profile mark is not looked up.
      {slashless_arn, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.type) {
      // The refusal comes from create itself, so a wrong name surfaces at construction and not at
      // the first invoke.
      EXPECT_EQ(failure_text([&] { BedrockEMInvoker::create(options_for(server, row.name)); }),
                kUnsupported + row.name + ". Use a supported embedding model and retry.");
      continue;
    }
    auto invoker = BedrockEMInvoker::create(options_for(server, row.name));
    EXPECT_EQ(invoker->model_type(), *row.type);
    EXPECT_EQ(invoker->model_id(), "bedrock/" + row.name);
  }
  // The ARN in the rows must not cause a lookup of its own path. The loop after it widens the
  // check to every request so far, since none of the plain names may trigger a lookup either.
  EXPECT_TRUE(server.requests_to("GET", fake::profile_path(slashless_arn)).empty());
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.starts_with("/inference-profiles/")) << r.path;

  // The caller's model_kwargs are copied; service and region are the invoker's.
  auto options = options_for(server, fake::kTitanModel);
  // Set against a different region_name in model_kwargs to show which one wins: eu-west-1 replaces
  // us-west-2, and service_name "bedrock" becomes "bedrock-runtime", while endpoint_url passes
  // through unchanged.
  options.region_name = "eu-west-1";
  options.model_kwargs = Kwargs{{"service_name", "bedrock"}, {"region_name", "us-west-2"}, {"endpoint_url", server.base_url()}};
  // Snapshot taken before create, so that a write into the caller's own Kwargs would show up in
  // the comparison below.
  const Json before = options.model_kwargs.values();
  auto invoker = BedrockEMInvoker::create(options);
  EXPECT_EQ(invoker->client_kwargs().values(),
            Json({{"service_name", "bedrock-runtime"}, {"region_name", "eu-west-1"}, {"endpoint_url", server.base_url()}}));
  EXPECT_EQ(options.model_kwargs.values(), before);
  EXPECT_EQ(syncify(invoker->invoke("a")), vector_of("a"));
  const auto sent = server.requests_to("POST", invoke_path(fake::kTitanModel)).back();
  // The credential scope of an AWS signature ends in region/service/aws4_request. The region is
  // the overriding one, and the signing service is "bedrock" although the client's service_name is
  // "bedrock-runtime".
  EXPECT_NE(sent.header("authorization")->find("/eu-west-1/bedrock/aws4_request"), std::string::npos);

  // The part before the slash picks the invoker class and the rest is the model name. Options
  // arrive as JSON here, and the invoke proves that keys and endpoint got through to the client.
  auto built = build_em_invoker("bedrock/amazon.titan-embed-text-v2:0", nullptr,
                                {{"access_key_id", fake::kKeyId}, {"secret_access_key", fake::kSecret},
                                 {"model_kwargs", {{"endpoint_url", server.base_url()}}}});
  EXPECT_EQ(built->class_name(), "BedrockEMInvoker");
  EXPECT_EQ(syncify(built->invoke("b")), vector_of("b"));
}

// Covers an application inference profile, whose ARN does not tell the family: the constructor has
// to ask the control plane for the profile's models and derive the family from the answer.
TEST(BedrockEMInvokerConstruction, InferenceProfileLookup) {
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  const std::string prefix = "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/";
  auto profile = [](Json models) {
    return Reply::json({{"inferenceProfileArn", "x"}, {"models", std::move(models)}, {"status", "ACTIVE"}});
  };
  struct Row {
    std::string id;
    Reply reply;
    std::string expected;
  };
  // Only the first model counts: "no-arn" fails although its second entry is a valid Cohere ARN.
  // The model name is what follows the slash, so "slashless" counts as having no model, and
  // "unmatched" gives meta.llama3, which is then refused as an unsupported name.
  const std::vector<Row> rows = {
      {"empty", profile(Json::array()), kNoModels},
      {"absent", Reply::json({{"inferenceProfileArn", "x"}}), kNoModels},
      {"no-arn", profile(Json::array({{{"other", 1}}, {{"modelArn", "a/cohere.embed-english-v3"}}})), kNoModels},
      {"empty-arn", profile(Json::array({{{"modelArn", ""}}})), kNoModels},
      {"slashless", profile(Json::array({{{"modelArn", "cohere.embed-english-v3"}}})), kNoModels},
      {"unmatched", profile(Json::array({{{"modelArn", "arn:aws:bedrock:us-east-1::foundation-model/meta.llama3"}}})),
       kUnsupported + "meta.llama3. Use a supported embedding model and retry."},
      // The botocore error as the lookup raised it: construction is outside the translation.
      {"denied", fake::error_reply("AccessDeniedException", "You don't have access to the profile.", 403),
       "AccessDeniedException: An error occurred (AccessDeniedException) when calling the GetInferenceProfile "
       "operation: You don't have access to the profile."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const std::string arn = prefix + row.id;
    // Each row's id ends up in its ARN and so in its path, which keeps the routes and the request
    // counts of the rows apart. The reply is copied into the handler, so the handler does not
    // depend on the loop's row.
    fake::add_signed(server, "GET", fake::profile_path(arn), [reply = row.reply](const RecordedRequest&) { return reply; });
    EXPECT_EQ(failure_text([&] { BedrockEMInvoker::create(options_for(server, arn)); }), row.expected);
    // Exactly one lookup per construction, the 403 row included: a failed lookup is not repeated.
    // ASSERT is used because the next check indexes the first request.
    ASSERT_EQ(server.requests_to("GET", fake::profile_path(arn)).size(), 1u);
    EXPECT_NE(server.requests_to("GET", fake::profile_path(arn))[0].header("authorization")->find("/us-east-1/bedrock/aws4_request"),
              std::string::npos);
  }

  // A Cohere profile: the ARN stays the model name and the request's modelId.
  auto invoker = BedrockEMInvoker::create(options_for(server, fake::kCohereProfileArn));
  // The fake's answer for this ARN leads to the Cohere family, yet the ARN itself is kept as the
  // name, so the later POST goes to the path built from the ARN.
  EXPECT_EQ(invoker->model_type(), ModelType::COHERE);
  EXPECT_EQ(invoker->model_name(), fake::kCohereProfileArn);
  EXPECT_EQ(syncify(invoker->invoke("q")), vector_of("q"));
  EXPECT_EQ(bodies_to(server, fake::kCohereProfileArn).back()["input_type"], "search_query");

  // Built inside a task: the blocking lookup runs off the task's thread and still answers.
  auto build = [&]() -> zintra_core::Task<std::shared_ptr<BedrockEMInvoker>> {
    // The lambda has a name and outlives the task on purpose: a coroutine lambda reads its
    // captures through the lambda object, so calling a temporary one could leave them dangling
    // once the body resumes.
    co_return BedrockEMInvoker::create(options_for(server, fake::kCohereProfileArn));
  };
  EXPECT_EQ(syncify(build())->model_type(), ModelType::COHERE);
}

// The profile lookup in the constructor keeps to the invoker's timeout as a total deadline: a
// control plane that answers late, trickles its reply a piece at a time within every read limit,
// or stalls after its head, ends construction with TimeoutError within the timeout, not after the
// layer's 60-second read limit (or never, for the trickle).
TEST(BedrockEMInvokerConstruction, TheProfileLookupKeepsToTheInvokersTimeout) {
  using Ms = std::chrono::milliseconds;
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  const std::string prefix = "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/";
  // A complete and valid Cohere answer, so that timing alone can make the rows below fail. The
  // last case sends the same body promptly and succeeds.
  const std::string body =
      Json({{"inferenceProfileArn", "x"}, {"models", Json::array({{{"modelArn", "a/cohere.embed-english-v3"}}})}}).dump();
  // One piece per byte with 100 ms each. The body has about 80 bytes, so the whole reply takes
  // close to 8 seconds although no single wait comes near the 300 ms timeout; only a deadline over
  // the whole lookup can end it.
  auto trickled = [&] {
    Reply reply = Reply::chunks({}, "application/json");
    for (char c : body) reply.pieces.push_back({std::string(1, c), Ms(100)});
    return reply;
  };
  struct Row {
    std::string id;
    Reply reply;
  };
  const std::vector<Row> rows = {
      {"late", Reply::text(body, 200, "application/json").with_delay(Ms(4000))},
      {"trickle", trickled()},
      {"stall", Reply::text(body, 200, "application/json").stall_after(10)},
  };
  zintra_core::RetryConfig retry;
  // In seconds. It is passed through common.retry_config, the same setting the invoker gets for
  // its calls, and the value appears again in the expected message as "0.3 seconds".
  retry.timeout = 0.3;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const std::string arn = prefix + row.id;
    fake::add_signed(server, "GET", fake::profile_path(arn), [reply = row.reply](const RecordedRequest&) { return reply; });
    auto options = options_for(server, arn);
    options.common.retry_config = retry;
    // A steady clock, so that an adjustment of the system time during the test cannot distort the
    // measured duration.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_text([&] { BedrockEMInvoker::create(options); }),
              "TimeoutError: The operation timed out after 0.3 seconds.");
    // Well inside what the server takes to answer (seconds), whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  }
  // A lookup that answers within the timeout resolves the family as before.
  fake::add_signed(server, "GET", fake::profile_path(prefix + "prompt"),
                   [body](const RecordedRequest&) { return Reply::text(body, 200, "application/json"); });
  auto options = options_for(server, prefix + "prompt");
  options.common.retry_config = retry;
  EXPECT_EQ(BedrockEMInvoker::create(options)->model_type(), ModelType::COHERE);
}

// The input type depends on whether the caller passed a single content or a list, not on the
// number of texts: "q" is a query, while a list of one is already a document batch.
TEST(BedrockEMInvokerRequest, CohereInputTypeFollowsTheInputsShape) {
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  auto invoker = BedrockEMInvoker::create(options_for(server, fake::kCohereModel));
  struct Row {
    const char* name;
    // Wraps single and batch calls into the same result type, a list of vectors, so one set of
    // checks serves all rows.
    std::function<std::vector<Vector>(const std::optional<Kwargs>&)> call;
    Json texts;
    const char* input_type;
  };
  const std::vector<Row> rows = {
      {"single", [&](const auto& h) { return std::vector<Vector>{syncify(invoker->invoke("q", {.hyperparameters = h}))}; },
       Json::array({"q"}), "search_query"},
      {"list of one", [&](const auto& h) { return syncify(invoker->invoke({"d"}, {.hyperparameters = h})); },
       Json::array({"d"}), "search_document"},
      {"list of two", [&](const auto& h) { return syncify(invoker->invoke({"d", "e"}, {.hyperparameters = h})); },
       Json::array({"d", "e"}), "search_document"},
  };
  for (const auto& row : rows) {
    for (const bool callers : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (callers ? " with the caller's input_type" : ""));
      // Two keys with opposite fates: input_type is overruled by the invoker, while truncate has
      // to reach the body. For the single row, "classification" goes out as "search_query".
      const Kwargs call{{"input_type", "classification"}, {"truncate", "END"}};
      const auto vectors = row.call(callers ? std::optional<Kwargs>(call) : std::nullopt);
      // ASSERT, because the loop below indexes row.texts by the position of each vector.
      ASSERT_EQ(vectors.size(), row.texts.size());
      for (std::size_t i = 0; i < vectors.size(); ++i) EXPECT_EQ(vectors[i], vector_of(row.texts[i]));
      // Requests pile up on the same path over all rows and both passes, so the last one belongs
      // to the call just made.
      const Json body = bodies_to(server, fake::kCohereModel).back();
      EXPECT_EQ(body["texts"], row.texts);
      EXPECT_EQ(body["input_type"], row.input_type);
      EXPECT_EQ(body.contains("truncate"), callers);
      // The overruled input_type must not be written back into the caller's Kwargs, which may be
      // used again for another call.
      EXPECT_EQ(call.values(), Json({{"input_type", "classification"}, {"truncate", "END"}}));
    }
  }
  // Cohere's by-type answer (embedding_types given): the float vectors.
  EXPECT_EQ(syncify(invoker->invoke({"x", "y"}, {.hyperparameters = Kwargs{{"embedding_types", Json::array({"float", "int8"})}}})),
            (std::vector<Vector>{vector_of("x"), vector_of("y")}));
}

// These two families take one input per request, so a batch becomes a sequence of requests whose
// order and early stop are checked here, together with empty batches and refused images.
TEST(BedrockEMInvokerRequest, TitanAndMarengoSendOneItemAfterAnother) {
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  auto titan = BedrockEMInvoker::create(options_for(server, fake::kTitanModel));
  EXPECT_EQ(syncify(titan->invoke({"one", "two", "three"}, {.hyperparameters = Kwargs{{"dimensions", 256}}})),
            (std::vector<Vector>{vector_of("one"), vector_of("two"), vector_of("three")}));
  // Comparing the full list checks number, order and content at once: three texts give three
  // requests, and the hyperparameters are repeated in each of them.
  EXPECT_EQ(bodies_to(server, fake::kTitanModel),
            (std::vector<Json>{{{"inputText", "one"}, {"dimensions", 256}},
                               {{"inputText", "two"}, {"dimensions", 256}},
                               {{"inputText", "three"}, {"dimensions", 256}}}));

  // The second fails: the third is never sent, nothing comes back.
  const std::size_t before = bodies_to(server, fake::kTitanModel).size();
  const std::string text = failure_text([&] { syncify(titan->invoke({"first", fake::kFailingText, "third"})); });
  EXPECT_TRUE(text.starts_with("ProviderInvalidArgsError")) << text;
  const auto sent = bodies_to(server, fake::kTitanModel);
  // Two more requests, "first" and the failing text. A third would mean that the batch went on
  // after the error or that the invalid request was tried again.
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent.back()["inputText"], fake::kFailingText);

  auto marengo = BedrockEMInvoker::create(options_for(server, fake::kMarengoModel));
  // "inputType" is never sent; other keys replace the parsed fields.
  const Kwargs hyperparameters{{"inputType", "video"}, {"inputText", "replaced"}, {"textTruncate", "end"}};
  // The hyperparameters are merged over the parsed fields, so "words" goes out as "replaced" and
  // its vector changes with it. The image request carries the same inputText, but its vector is
  // still that of the image data.
  EXPECT_EQ(syncify(marengo->invoke(std::vector<EMContent>{"words", png()}, {.hyperparameters = hyperparameters})),
            (std::vector<Vector>{vector_of("replaced"), vector_of(png()->to_base64())}));
  // inputType follows the content of each item, "text" and then "image"; the caller's "video"
  // appears in neither body.
  EXPECT_EQ(bodies_to(server, fake::kMarengoModel),
            (std::vector<Json>{{{"inputType", "text"}, {"inputText", "replaced"}, {"textTruncate", "end"}},
                               {{"inputType", "image"},
                                {"mediaSource", {{"base64String", png()->to_base64()}}},
                                {"inputText", "replaced"},
                                {"textTruncate", "end"}}}));

  // Empty batches: no request for Titan or Marengo, one with no texts for Cohere.
  const std::size_t requests = server.requests().size();
  EXPECT_TRUE(syncify(titan->invoke(std::vector<EMContent>{})).empty());
  EXPECT_TRUE(syncify(marengo->invoke(std::vector<EMContent>{})).empty());
  EXPECT_EQ(server.requests().size(), requests);
  auto cohere = BedrockEMInvoker::create(options_for(server, fake::kCohereModel));
  // Cohere takes the batch as a single request, so an empty list still makes one call. It is a
  // list, hence "search_document", and the result is empty.
  EXPECT_TRUE(syncify(cohere->invoke(std::vector<EMContent>{})).empty());
  EXPECT_EQ(bodies_to(server, fake::kCohereModel).back(), Json({{"texts", Json::array()}, {"input_type", "search_document"}}));

  // Images on Cohere or Titan: refused before anything is sent, texts of the batch included.
  for (const char* model : {fake::kCohereModel, fake::kTitanModel}) {
    SCOPED_TRACE(model);
    auto invoker = BedrockEMInvoker::create(options_for(server, model));
    const std::size_t count = server.requests().size();
    // The text comes before the image on purpose: if contents were checked one at a time while
    // sending, Titan would already have sent "text" by the time the image was refused.
    EXPECT_EQ(failure_text([&] { syncify(invoker->invoke(std::vector<EMContent>{"text", png()})); }),
              std::string("RidiziradValueError: The '") + model +
                  "' model does not support attachments. Pass text only or use a model that supports attachments.");
    EXPECT_EQ(server.requests().size(), count);
  }
}

// Compares the raw body text, because parsed JSON would hide differences in spacing and escaping
// that still change the bytes being signed.
TEST(BedrockEMInvokerRequest, BodiesAreJsonDumpsText) {
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  struct Row {
    const char* model;
    const char* body;
  };
  for (const Row& row : {Row{fake::kCohereModel, R"({"texts": ["caf\u00e9"], "truncate": "END", "input_type": "search_query"})"},
                         Row{fake::kTitanModel, R"({"inputText": "caf\u00e9", "truncate": "END"})"},
                         Row{fake::kMarengoModel, R"({"inputType": "text", "inputText": "caf\u00e9", "truncate": "END"})"}}) {
    SCOPED_TRACE(row.model);
    auto invoker = BedrockEMInvoker::create(options_for(server, row.model));
    EXPECT_EQ(syncify(invoker->invoke("café", {.hyperparameters = Kwargs{{"truncate", "END"}}})), vector_of("café"));
    const auto sent = server.requests_to("POST", invoke_path(row.model)).back();
    EXPECT_EQ(sent.body, row.body);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("accept"), "*/*");
  }
}

// Checks two kinds of failure through the same translation: error replies from the service, and
// answers that arrive without a usable vector.
TEST(BedrockEMInvokerErrors, StrategyAndAnswersWithoutVectors) {
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  struct Row {
    const char* model;
    std::optional<Kwargs> hyperparameters;
    const char* error;   // the translated class
    std::string detail;  // in its message
  };
  // The index is 0 because each row sends a single input, and null stands where the vector was
  // expected.
  const std::string shape = "The provider returned no usable embedding vector for input 0 (null).";
  const std::vector<Row> rows = {
      {fake::kThrottledTitanModel, std::nullopt, "ProviderRateLimitError", "Too many requests"},
      {fake::kInvalidTitanModel, std::nullopt, "ProviderInvalidArgsError", "Malformed input request"},
      {fake::kBareTitanModel, std::nullopt, "ProviderInternalError", shape},
      {fake::kBareMarengoModel, std::nullopt, "ProviderInternalError", shape},
      // Cohere's by-type answer without "float".
      {fake::kCohereModel, Kwargs{{"embedding_types", Json::array({"int8"})}}, "ProviderInternalError", shape},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    auto invoker = BedrockEMInvoker::create(options_for(server, row.model));
    const std::string text = failure_text([&] { syncify(invoker->invoke("a", {.hyperparameters = row.hyperparameters})); });
    // The colon closes the class name, so a longer name that merely begins the same way would not
    // pass.
    EXPECT_TRUE(text.starts_with(std::string(row.error) + ":")) << text;
    EXPECT_NE(text.find(row.detail), std::string::npos) << text;
    EXPECT_EQ(text.find(fake::kSecret), std::string::npos) << text;
  }
}

TEST(BedrockEMInvokerContract, KeepsIt) {
  FakeServer server;
  AwsEnv env(server);
  // Builds a Cohere answer from the texts of the request and then drops vectors from the end: for
  // two texts and fewer = 1, one vector remains while "texts" still lists both. The empty check
  // keeps the erase valid for a request without texts.
  auto reply = [](const RecordedRequest& r, std::size_t fewer) {
    Json vectors = Json::array();
    for (const Json& text : r.json->at("texts")) vectors.push_back(fake::embedding_of(text.get<std::string>()));
    for (std::size_t i = 0; i < fewer && !vectors.empty(); ++i) vectors.erase(vectors.end() - 1);
    return Reply::json({{"embeddings", vectors}, {"id", "emb"}, {"response_type", "embeddings_floats"}, {"texts", r.json->at("texts")}});
  };
  // Hands the shared contract check what is specific to Bedrock. Since Cohere sends a whole batch
  // in one body, input_count reads the length of "texts". The default and per-call values of
  // truncate differ, so the two can be told apart in a body.
  testing::check_em_provider_contract(testing::contract_on_fake(
      server,
      {.path = invoke_path(fake::kCohereModel),
       .answer = [reply](const RecordedRequest& r) { return reply(r, 0); },
       .one_short = [reply](const RecordedRequest& r) { return reply(r, 1); },
       .retryable_error = fake::error_reply("ThrottlingException", "Too many requests, please wait before trying again.", 429),
       .input_count = [](const Json& body) { return body.at("texts").size(); }},
      {.build = testing::build_with<BedrockEMInvoker>(options_for(server, fake::kCohereModel)),
       .hyperparameter = "truncate",
       .default_value = "END",
       .call_value = "START",
       .provider_name = "aws.bedrock"}));
}

// The bodies of each family as the invoker sends them, kept in tests/data/bedrock_em/ for the SDK
// check, which sends each through InvokeModelCommand and compares what leaves the SDK.
TEST(BedrockEMInvokerRequest, BodiesForTheSdkCheck) {
  FakeServer server;
  fake::add_routes(server);
  AwsEnv env(server);
  Json bodies = Json::object();
  // Takes the latest request to the model's path, so it has to run directly after the invoke it
  // labels. Marengo is recorded twice on one path, and a delayed call would store the text body
  // under the image label.
  auto record = [&](const std::string& label, const std::string& model) {
    const auto sent = server.requests_to("POST", invoke_path(model)).back();
    bodies[label] = {{"path", sent.path}, {"contentType", *sent.header("content-type")},
                     {"accept", *sent.header("accept")}, {"body", sent.body}};
  };
  // The accented letters here and in the Titan call put escaped characters into the stored bodies,
  // so the fixture covers them too.
  syncify(BedrockEMInvoker::create(options_for(server, fake::kCohereModel))->invoke({"café", "b"}));
  record("cohere", fake::kCohereModel);
  // Recorded next to the plain Cohere call because its path is built from an ARN, with both ':'
  // and '/' in the model id.
  syncify(BedrockEMInvoker::create(options_for(server, fake::kCohereProfileArn))->invoke("q"));
  record("cohere profile", fake::kCohereProfileArn);
  syncify(BedrockEMInvoker::create(options_for(server, fake::kTitanModel))->invoke("naïve", {.hyperparameters = Kwargs{{"dimensions", 256}, {"normalize", true}}}));
  record("titan", fake::kTitanModel);
  syncify(BedrockEMInvoker::create(options_for(server, fake::kMarengoModel))->invoke(png()));
  record("marengo image", fake::kMarengoModel);
  syncify(BedrockEMInvoker::create(options_for(server, fake::kMarengoModel))->invoke("words"));
  record("marengo text", fake::kMarengoModel);

  const std::string path = zintra_test_support::test_data_path("bedrock_em/request_bodies.json");
  // With the variable set to 1, the fixture is rewritten from the current bodies and then read
  // back, so such a run compares the output with itself. The stream is a temporary that closes at
  // the end of its statement, before the file is opened for reading.
  if (const char* update = std::getenv("ZINTRA_UPDATE_FIXTURES"); update && std::string(update) == "1")
    std::ofstream(path) << bodies.dump(2) << "\n";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const Json fixture = Json::parse(text.str());
  // The loop below walks only the labels recorded in this run, so the size check is what notices
  // an extra entry left in the fixture.
  ASSERT_EQ(fixture.size(), bodies.size());
  for (const auto& [label, entry] : bodies.items()) EXPECT_EQ(entry, fixture[label]) << label;
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
