// GoogleEMInvoker against the Google fake (support/google_fake.hpp), reached through
// GOOGLE_GEMINI_BASE_URL and GOOGLE_VERTEX_BASE_URL: client parameters, the content forms and the
// one request per batch, the client kept across calls, the refusals before sending, the contract.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/test_ca.hpp"
#include "support/google_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/google/credentials.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/google_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::google_fake;

// Exercises GoogleEMInvoker from construction to the decoded vectors, with a loopback server
// standing in for both the Gemini and the Vertex AI endpoints. The fixture points two environment
// variables at its server, and its two helpers build invokers that differ in how they
// authenticate: by API key or by service account. Tests then either inspect the client parameters
// an invoker settled on, or run a call and read back what the server recorded. Two tests set up a
// server of their own and override the Gemini address, which must happen before the invoker's
// first call.
constexpr const char* kApiKey = "AIza-em-test-key-0001";

const std::string& private_key_pem() { return zintra_test_support::rsa_private_key_pem(); }

// Builds credentials whose token_uri the caller chooses. Pointing it at the fake's "/token" makes
// token fetches countable with token_requests(), while the tests that only construct an invoker
// can pass an address that is never called.
Json service_account(const std::string& token_uri, const std::string& project = fake::kProject) {
  return {{"type", "service_account"},
          {"client_email", "svc@fake-project.iam.gserviceaccount.com"},
          {"private_key", private_key_pem()},
          {"private_key_id", "kid1"},
          {"token_uri", token_uri},
          {"project_id", project}};
}

// Fills the attachment's fields directly, so the bytes need not be a real PNG: the declared MIME
// type is what reaches the wire. The default data "png-bytes" is "cG5nLWJ5dGVz" in base64, the
// value the tuple test expects.
std::shared_ptr<schema::Attachment> image(std::string data = "png-bytes") {
  auto attachment = std::make_shared<schema::Attachment>();
  attachment->data = std::move(data);
  attachment->mime_type = "image/png";
  attachment->extension = "png";
  attachment->filename = "a.png";
  return attachment;
}

// Keeps only embedding traffic, in the order the server lists it, so that token fetches do not
// shift the indexes the tests use.
std::vector<RecordedRequest> embed_requests(const FakeServer& server) {
  std::vector<RecordedRequest> out;
  // The search text leaves out the first letter because its case differs: "mbedContent" is found
  // in both ":embedContent" and ":batchEmbedContents". Vertex AI's text route has neither and is
  // matched by its ":predict" ending.
  for (auto& request : server.requests())
    if (request.path.find("mbedContent") != std::string::npos || request.path.ends_with(":predict"))
      out.push_back(std::move(request));
  return out;
}

std::size_t token_requests(const FakeServer& server) {
  std::size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& request : server.requests()) n += request.path == "/token";
  return n;
}

class GoogleEMInvokerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server_); }

  // Takes no address: the invoker finds the server through GOOGLE_GEMINI_BASE_URL. A test that
  // sets that variable again can therefore redirect this helper to its own server.
  std::shared_ptr<GoogleEMInvoker> gemini(std::string model, EMInvokerOptions common = {}) {
    return GoogleEMInvoker::create(
        {.model_name = std::move(model), .api_key = SecretStr(kApiKey), .common = std::move(common)});
  }
  // Authenticates with a service account whose token endpoint is the fixture's server, so the
  // token exchange is recorded beside the embedding requests.
  std::shared_ptr<GoogleEMInvoker> vertex(std::string model, EMInvokerOptions common = {}) {
    return GoogleEMInvoker::create({.model_name = std::move(model),
                                    .credentials_info = service_account(server_.url("/token")),
                                    .common = std::move(common)});
  }

  // Must stay ahead of the two environment members. Members are initialised in declaration order
  // and both of those call server_.base_url(); they are also destroyed first, while the server
  // still exists.
  FakeServer server_;
  ScopedEnv gemini_base_{"GOOGLE_GEMINI_BASE_URL", server_.base_url()};
  ScopedEnv vertex_base_{"GOOGLE_VERTEX_BASE_URL", server_.base_url()};
};

// ---------------------------------------------------------------------------------------------
// Client parameters

TEST_F(GoogleEMInvokerTest, AuthenticationSettlesTheClientParameters) {
  const std::string path = ::testing::TempDir() + "google_em_service_account.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a row reads it.
  std::ofstream(path) << service_account("https://oauth2.googleapis.com/token", "file-project").dump();
  struct Row {
    const char* name;
    GoogleEMInvoker::Options options;
    // The authentication entries expected in the client parameters (a "credentials" handle is
    // looked for apart), or the refusal.
    Json entries;
    bool credentials = false;
    // Null means that construction must succeed; otherwise it is the text that the refusal must
    // contain.
    const char* error = nullptr;
  };
  // The rows fix the precedence. With an API key, a given project and location are left out of the
  // parameters. With a service account, the project comes from the credentials unless project_id
  // is set, so "mine" beats "file-project", and the location falls back to "us-central1".
  const std::vector<Row> rows = {
      {"api_key", {.model_name = "m", .api_key = SecretStr("k1")}, {{"api_key", "k1"}}},
      {"api_key with a project and a location",
       {.model_name = "m", .api_key = SecretStr("k1"), .project_id = "p", .location = "europe-west4"},
       {{"api_key", "k1"}}},
      {"credentials_path", {.model_name = "m", .credentials_path = path},
       {{"vertexai", true}, {"project", "file-project"}, {"location", "us-central1"}}, true},
      {"credentials_path, project_id wins", {.model_name = "m", .credentials_path = path, .project_id = "mine"},
       {{"vertexai", true}, {"project", "mine"}, {"location", "us-central1"}}, true},
      {"credentials_info", {.model_name = "m", .credentials_info = service_account("https://t", "info-project"), .location = "global"},
       {{"vertexai", true}, {"project", "info-project"}, {"location", "global"}}, true},
      {"none", {.model_name = "m"}, Json::object()},
      {"two given",
       {.model_name = "m", .api_key = SecretStr("k1"), .credentials_info = service_account("https://t")},
       nullptr, false,
       "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      auto invoker = GoogleEMInvoker::create(row.options);
      // Reaching this line means nothing was refused, so a row that expects an error fails here.
      ASSERT_EQ(row.error, nullptr);
      const Kwargs& params = invoker->client_params();
      // Each key is checked in both directions, so an extra entry fails as surely as a missing
      // one. For the row with project "p" and location "europe-west4", only "api_key" may be
      // present.
      for (const char* key : {"api_key", "vertexai", "project", "location"}) {
        if (row.entries.contains(key)) {
          EXPECT_EQ(params.find(key), row.entries[key]) << key;
        } else {
          EXPECT_FALSE(params.contains(key)) << key;
        }
      }
      EXPECT_EQ(params.contains("credentials"), row.credentials);
      if (row.credentials) {
        // The credentials are held as a typed handle and not as a JSON value, hence the separate
        // lookup by type.
        EXPECT_NE(params.handle<std::shared_ptr<const zintra_clients::google::ServiceAccountSigner>>("credentials"), nullptr);
      }
      EXPECT_EQ(invoker->get_otel_provider_name(), row.credentials ? "gcp.vertex_ai" : "gcp.gen_ai");
    } catch (const exceptions::RidiziradValueError& error) {
      // A refusal in a row that expects success stops the test here and prints the message.
      ASSERT_NE(row.error, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(row.error), std::string::npos) << error.what();
    }
  }
  std::remove(path.c_str());
  // A "vertexai" of the caller's own counts for the span's provider name.
  auto own = GoogleEMInvoker::create({.model_name = "m", .model_kwargs = Kwargs{{"vertexai", true}}});
  EXPECT_EQ(own->get_otel_provider_name(), "gcp.vertex_ai");
}

TEST_F(GoogleEMInvokerTest, TimeoutGoesToTheHttpOptionsInMilliseconds) {
  // Builds a retry configuration that is present even when its timeout is empty. That case differs
  // from having no configuration at all, and the rows below expect different results for the two.
  auto with_timeout = [](std::optional<double> seconds) {
    zintra_core::RetryConfig retry;
    retry.timeout = seconds;
    return retry;
  };
  struct Row {
    const char* name;
    std::optional<zintra_core::RetryConfig> retry;
    Json timeout;
  };
  // Seconds are multiplied by 1000, so 2.5 becomes 2500.0. Without a retry configuration the value
  // is 30000.0, that is 30 seconds. An empty timeout and a timeout of zero both become null, so
  // zero does not mean "expire at once".
  const std::vector<Row> rows = {
      {"no retry configuration", std::nullopt, 30000.0},
      {"2.5 seconds", with_timeout(2.5), 2500.0},
      {"no timeout", with_timeout(std::nullopt), nullptr},
      {"a zero timeout", with_timeout(0.0), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The caller's HTTP options are replaced whole, and the caller's mapping stays as it was.
    const Kwargs model_kwargs{{"http_options", {{"base_url", "https://elsewhere.example"}, {"timeout", 1}}},
                              {"debug_config", Json::object()}};
    // Snapshot taken before construction, to show afterwards that building the invoker did not
    // write into the caller's mapping.
    const Json before = model_kwargs.values();
    auto invoker = GoogleEMInvoker::create({.model_name = "m",
                                            .api_key = SecretStr(kApiKey),
                                            .model_kwargs = model_kwargs,
                                            .common = {.retry_config = row.retry}});
    const Json http_options = *invoker->client_params().find("http_options");
    // Comparing the whole object also proves that the caller's "base_url" is gone, not just that
    // the timeout was overwritten. The unrelated "debug_config" entry has to survive.
    EXPECT_EQ(http_options, Json({{"timeout", row.timeout}}));
    EXPECT_TRUE(invoker->client_params().contains("debug_config"));
    EXPECT_EQ(model_kwargs.values(), before);
  }
}

TEST_F(GoogleEMInvokerTest, MixedModalitiesFollowTheModelNamePrefix) {
  // The match is on the start of the name and is case-sensitive: "gemini-embedding-2-preview"
  // mixes, "Gemini-embedding-2" does not.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"gemini-embedding-2-preview", true}, {"gemini-embedding-2", true}, {"Gemini-embedding-2", false},
      {"gemini-embedding-001", false},     {"text-embedding-005", false}};
  for (const auto& [model, mixed] : rows) EXPECT_EQ(gemini(model)->mix_modalities(), mixed) << model;
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST_F(GoogleEMInvokerTest, ATupleIsOneContentWithoutAFuserAndItsMembersWithOne) {
  // Returns the contents of the embedding request at the given index, counted from the start of
  // the test: 0 is the native call, 1 the fused one.
  auto contents_of = [&](std::size_t at) {
    auto sent = embed_requests(server_);
    Json contents = Json::array();
    for (const Json& request : sent.at(at).json->at("requests")) contents.push_back(request.at("content"));
    return contents;
  };
  const Json text1 = {{"role", "user"}, {"parts", Json::array({{{"text", "T1"}}})}};
  const Json text2 = {{"text", "T2"}};
  const Json png = {{"inlineData", {{"mimeType", "image/png"}, {"data", "cG5nLWJ5dGVz"}}}};
  // Two inputs, the second a tuple of a text and an image. Both invokers below get this same
  // batch, so any difference in what is sent comes from the fuser.
  const std::vector<EMContent> batch = {"T1", tuple_of({"T2", image()})};

  auto native = gemini(fake::kMultimodalEmbedModel);
  auto vectors = syncify(native->invoke(batch));
  ASSERT_EQ(vectors.size(), 2u);
  // The fake's values depend on a content's position and its number of parts. Position 1 with two
  // parts shows that the tuple arrived as a single content.
  EXPECT_EQ(Json(vectors[1]), fake::embedding_values(1, 2, fake::kEmbeddingDimensions));
  EXPECT_EQ(contents_of(0), Json::array({text1, {{"role", "user"}, {"parts", Json::array({text2, png})}}}));

  // With a fuser the tuple is split even on a model that can mix. Three contents go out at
  // positions 0, 1 and 2, and the last two vectors are merged, so the caller still gets two
  // vectors for two inputs.
  auto fused = gemini(fake::kMultimodalEmbedModel, {.vector_fuser = schema::VectorFuserType::AVERAGE});
  vectors = syncify(fused->invoke(batch));
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(contents_of(1), Json::array({text1,
                                         {{"role", "user"}, {"parts", Json::array({text2})}},
                                         {{"role", "user"}, {"parts", Json::array({png})}}}));
  // The average of the members' vectors (positions 1 and 2, one part each).
  const Json first = fake::embedding_values(1, 1, fake::kEmbeddingDimensions);
  const Json second = fake::embedding_values(2, 1, fake::kEmbeddingDimensions);
  for (std::size_t j = 0; j < vectors[1].size(); ++j)
    EXPECT_DOUBLE_EQ(vectors[1][j], (first[j].get<double>() + second[j].get<double>()) / 2);
  // One request from each of the two invokers. Splitting the tuple adds contents to the batch, not
  // requests.
  EXPECT_EQ(embed_requests(server_).size(), 2u) << "one request per batch";
}

TEST_F(GoogleEMInvokerTest, RefusalsLeaveNothingSent) {
  auto url = std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = "https://cdn.example.com/a.png", .mime_type = "image/png"});
  struct Row {
    const char* name;
    // Holds both the building of the invoker and the call, so nothing runs until the loop reaches
    // the row.
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"a URL attachment", [&] { syncify(gemini(fake::kEmbedModel)->invoke(EMContent(url))); },
       "URL attachments are not supported. Use a supported content type and retry."},
      {"a URL attachment inside a tuple on a mixing model",
       [&] { syncify(gemini(fake::kMultimodalEmbedModel)->invoke(tuple_of({std::string("a"), url}))); },
       "URL attachments are not supported. Use a supported content type and retry."},
      {"an unknown configuration key",
       [&] {
         // The key is refused because the configuration does not know "dimensions"; the name
         // accepted elsewhere in these tests is "output_dimensionality".
         syncify(gemini(fake::kEmbedModel)->invoke("a", {.hyperparameters = Kwargs{{"dimensions", 3}}}));
       },
       "1 validation error for EmbedContentConfig"},
      {"an image on Vertex AI's predict route", [&] { syncify(vertex(fake::kTextEmbedModel)->invoke(EMContent(image()))); },
       "Only text contents can be embedded with model 'text-embedding-005' on Vertex AI. Use a Gemini embedding "
       "model for other contents and retry."},
      {"a tuple without a fuser on a model that does not mix",
       [&] { syncify(gemini(fake::kEmbedModel)->invoke(tuple_of({"a", image()}))); },
       "does not support mixed modalities"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = refusal_text(row.call);
    EXPECT_NE(text.find(row.message), std::string::npos) << text;
  }
  // Checked once after all rows, so a single embedding request from any of them fails the test.
  // Token fetches are filtered out and would not show here.
  EXPECT_TRUE(embed_requests(server_).empty());
}

TEST_F(GoogleEMInvokerTest, VertexRoutesAndOneTokenForTheInvokersLife) {
  // Concurrent first calls build one client, whose token serves every later call.
  auto invoker = vertex(fake::kEmbedModel);
  syncify([&]() -> zintra_core::Task<void> {
    std::vector<zintra_core::Task<Vector>> calls;
    // All hundred tasks are created before the first is awaited, and gathering them lets the first
    // calls overlap while the invoker has no client yet.
    for (int i = 0; i < 100; ++i) calls.push_back(invoker->invoke("text " + std::to_string(i)));
    auto all = zintra_core::concurrency::parallel_gather(std::move(calls));
    auto vectors = co_await std::move(all);
    EXPECT_EQ(vectors.size(), 100u);
  }());
  // Read before the second Vertex invoker is built further down, so the count belongs to this
  // invoker alone. A client built per call would have fetched more than one token.
  EXPECT_EQ(token_requests(server_), 1u);
  auto sent = embed_requests(server_);
  // Each call carried one text, so there is one ":embedContent" request per call and no merging
  // across calls.
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_TRUE(sent[0].path.ends_with("/publishers/google/models/gemini-embedding-001:embedContent")) << sent[0].path;
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + fake::kAccessToken);

  // Several contents on a Gemini model: one batch request; a text model: predict.
  auto vectors = syncify(invoker->invoke({"a", "b"}, {.hyperparameters = Kwargs{{"output_dimensionality", 2}}}));
  // Positions restart with each request, so the two texts are 0 and 1 despite the hundred calls
  // before. The last argument, 2, is the output size set for this call only.
  EXPECT_EQ(Json(vectors), Json::array({fake::embedding_values(0, 1, 2), fake::embedding_values(1, 1, 2)}));
  EXPECT_TRUE(embed_requests(server_).back().path.ends_with(":batchEmbedContents"));
  auto predicted = syncify(vertex(fake::kTextEmbedModel)->invoke({"a", "b", "c"}));
  EXPECT_EQ(Json(predicted[2]), fake::embedding_values(2, 1, fake::kEmbeddingDimensions));
  // back() is the latest embedding request, here the predict call. Its three texts travel as three
  // instances in one body.
  EXPECT_EQ(embed_requests(server_).back().json->at("instances").size(), 3u);
}

TEST_F(GoogleEMInvokerTest, AnEntryWithoutValuesIsAShapeErrorAndAFailedClientIsRetriedAtTheNextCall) {
  FakeServer odd;
  // The first entry is usable and the second is an empty object, so the error has to name input 1,
  // counting from zero, and not reject the reply as a whole.
  odd.on("POST", "/v1beta/models/m:batchEmbedContents",
         [](const RecordedRequest&) { return Reply::json({{"embeddings", Json::array({{{"values", {1.0}}}, Json::object()})}}); });
  // Set after the fixture's own value, so the invoker built next talks to this server.
  ScopedEnv base("GOOGLE_GEMINI_BASE_URL", odd.base_url());
  try {
    syncify(gemini("m")->invoke({"a", "b"}));
    ADD_FAILURE() << "an entry without values was taken";
  } catch (const exceptions::ProviderInternalError& error) {
    EXPECT_NE(std::string(error.what()).find("no usable embedding vector for input 1 (null)"), std::string::npos)
        << error.what();
  }
  // Without any key the client refuses to be built: inside the call, typed, and again at the next
  // call, since no client was kept.
  ScopedEnv no_key("GOOGLE_API_KEY", "");
  ScopedEnv no_gemini_key("GEMINI_API_KEY", "");
  // Construction succeeds without a key. It sits outside the expectation, so an exception thrown
  // here would fail the test.
  auto keyless = GoogleEMInvoker::create({.model_name = "m"});
  // Both attempts use the same invoker, so the second shows that the first failure left nothing
  // behind that changes the outcome.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_THROW(syncify(keyless->invoke("a")), exceptions::BaseInvokerError);
}

TEST_F(GoogleEMInvokerTest, RegisteredAsGoogle) {
  // The part before the slash selects the provider, the rest is the model name, and the credential
  // string ends up as the "api_key" client parameter.
  auto invoker = build_em_invoker("google/gemini-embedding-001", kApiKey, {});
  ASSERT_NE(std::dynamic_pointer_cast<GoogleEMInvoker>(invoker), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<GoogleEMInvoker>(invoker)->client_params().find("api_key"), Json(kApiKey));
}

TEST_F(GoogleEMInvokerTest, ProviderContract) {
  // The fake's 429 once, or a reply one vector short, through a wrap of its embedding routes.
  auto script = std::make_shared<std::deque<std::string>>();
  // The hooks push steps from the test's side while the server's handler pops them, so each access
  // to the queue takes this lock. Queue and mutex are shared pointers copied into every closure,
  // which keeps them alive as long as any closure is.
  auto mutex = std::make_shared<std::mutex>();
  FakeServer server;
  // The function receives each embedding route's handler and returns a replacement for it. All
  // wrapped routes draw on the same queue, so a scripted step applies to the next embedding
  // request whichever route it takes.
  fake::add_embed_routes(server, [script, mutex](zintra_test_support::Handler inner) -> zintra_test_support::Handler {
    return [script, mutex, inner](const RecordedRequest& request) -> Reply {
      // Stays empty when nothing is scripted, and the inner handler's reply then passes through
      // unchanged.
      std::string step;
      {
        // The lock covers only the pop and is released before the inner handler runs, so answering
        // a request does not block the hooks.
        std::lock_guard lock(*mutex);
        if (!script->empty()) {
          step = script->front();
          script->pop_front();
        }
      }
      // Returns before the inner handler is called. The step has already been popped, so a retry
      // gets the next step or a normal answer.
      if (step == "fail") return fake::rate_limited_reply();
      Reply reply = inner(request);
      if (step == "short") {
        // The reply holds its body in pieces, which have to be joined before the JSON can be
        // parsed.
        std::string text;
        for (const auto& piece : reply.pieces) text += piece.bytes;
        Json body = Json::parse(text);
        // Drops the last vector, so a reply to three inputs carries two. This relies on the batch
        // reply having at least one embedding.
        body["embeddings"].erase(body["embeddings"].size() - 1);
        return Reply::json(body);
      }
      return reply;
    };
  });
  // Replaces the fixture's address, so the gemini() helper used by the build hook reaches the
  // scripted server instead of server_.
  ScopedEnv base("GOOGLE_GEMINI_BASE_URL", server.base_url());
  check_em_provider_contract(EMProviderContract{
      .build = [&](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
        return gemini(fake::kEmbedModel, std::move(common));
      },
      .fail_next = [=] { std::lock_guard lock(*mutex); script->push_back("fail"); },
      .answer_next_short = [=] { std::lock_guard lock(*mutex); script->push_back("short"); },
      .requests =
          [&] {
            // Each request as the inputs it carried and the dimensionality it asked for.
            std::vector<Json> out;
            for (const auto& request : embed_requests(server)) {
              const Json& requests = request.json->at("requests");
              // The dimensionality is read from the first entry and stands for the whole batch;
              // when the request does not set it, null is recorded. Two inputs with the default
              // give inputs 2 and output_dimensionality 3.
              out.push_back({{"inputs", requests.size()},
                             {"output_dimensionality", requests.front().value("outputDimensionality", Json())}});
            }
            return out;
          },
      .input_count = [](const Json& request) { return request.at("inputs").get<std::size_t>(); },
      .hyperparameter = "output_dimensionality",
      .default_value = 3,
      .call_value = 2,
      .provider_name = "gcp.gen_ai",
  });
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
