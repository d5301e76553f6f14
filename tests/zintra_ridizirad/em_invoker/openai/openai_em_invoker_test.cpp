// OpenAIEMInvoker and AzureOpenAIEMInvoker against the loopback OpenAI fake: identity, client
// keyword arguments, client lifecycles, the embeddings request and its encodings, the Azure key
// and endpoint rules, and the provider contract of the road.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/client_management/client_manager.hpp"
#include "zintra_ridizirad/em_invoker/azure_openai_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::openai_fake;
using testing::failure_text;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;

// The invokers with their client keyword arguments open to the tests.
class OpenOpenAI : public OpenAIEMInvoker {
 public:
  using OpenAIEMInvoker::OpenAIEMInvoker;
  static std::shared_ptr<OpenOpenAI> create(Options options) { return make<OpenOpenAI>(std::move(options)); }
  using PersistentClientEMInvoker::client_kwargs;
};

class OpenAzure : public AzureOpenAIEMInvoker {
 public:
  using AzureOpenAIEMInvoker::AzureOpenAIEMInvoker;
  static std::shared_ptr<OpenAzure> create(Options options) { return make<OpenAzure>(std::move(options)); }
  using PersistentClientEMInvoker::client_kwargs;
};

// A subclass of the Azure invoker: its own name on the endpoint refusal.
class TenantAzureEMInvoker : public AzureOpenAIEMInvoker {
 public:
  TenantAzureEMInvoker(Passkey key, Options options) : AzureOpenAIEMInvoker(key, std::move(options), info()) {}
  static const EMInvokerClassInfo& info() {
    static const EMInvokerClassInfo record = [] {
      EMInvokerClassInfo info = AzureOpenAIEMInvoker::info();
      info.class_name = "TenantAzureEMInvoker";
      return info;
    }();
    return record;
  }
  const EMInvokerClassInfo& class_info() const override { return info(); }
  static std::shared_ptr<TenantAzureEMInvoker> create(Options options) {
    return make<TenantAzureEMInvoker>(std::move(options));
  }
};

constexpr const char* kKey = "sk-canary-0123456789abcdef";
constexpr const char* kAzureSuffix = "/openai/v1";

Vector expected_vector(std::size_t index) {
  Vector out;
  for (float value : fake::embedding_for(index)) out.push_back(value);
  return out;
}

OpenAIEMInvoker::Options openai_options(const FakeServer& server, std::string model = "text-embedding-3-small") {
  OpenAIEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = SecretStr(kKey);
  options.base_url = server.base_url() + "/v1";
  return options;
}

// ---- Identity and client keyword arguments ---------------------------------------------------

TEST(OpenAIEMInvokerIdentity, ModelIdFollowsTheBaseUrl) {
  struct Row {
    std::string base_url;
    std::string model_id;
  };
  const std::vector<Row> rows = {
      {"https://api.openai.com/v1", "openai/m"},
      {"https://api.openai.com/v1/", "openai/m"},
      {"https://api.openai.com/v1//", "openai/m"},
      {"http://localhost:8080/v1", "openai/http://localhost:8080/v1:m"},
      {"https://api.openai.com/v2", "openai/https://api.openai.com/v2:m"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base_url);
    auto invoker = OpenAIEMInvoker::create({.model_name = "m", .base_url = row.base_url});
    EXPECT_EQ(invoker->model_id(), row.model_id);
    EXPECT_EQ(invoker->parsed_model_id().to_log_string(), "openai/m");
    EXPECT_EQ(invoker->model_provider(), "openai");
    EXPECT_EQ(invoker->model_name(), "m");
  }
}

TEST(OpenAIEMInvokerIdentity, ClientKwargsReplaceTheConnectionKeysAndKeepTheRest) {
  Kwargs model_kwargs{{"api_key", "other"}, {"base_url", "http://elsewhere"}, {"timeout", 1},
                      {"max_retries", 5}, {"organization", "org-1"}};
  const Json caller_before = model_kwargs.values();
  struct Row {
    const char* name;
    std::optional<zintra_core::RetryConfig> retry;
    std::optional<SecretStr> key;
    Json expected;
  };
  zintra_core::RetryConfig unlimited;
  unlimited.timeout = std::nullopt;
  const std::vector<Row> rows = {
      {"defaults", std::nullopt, SecretStr("sk-1"),
       {{"api_key", "sk-1"}, {"base_url", "https://x/v1"}, {"timeout", 30.0}, {"max_retries", 0}, {"organization", "org-1"}}},
      {"no key, no timeout", unlimited, std::nullopt,
       {{"api_key", nullptr}, {"base_url", "https://x/v1"}, {"timeout", nullptr}, {"max_retries", 0}, {"organization", "org-1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OpenAIEMInvoker::Options options{.model_name = "m", .api_key = row.key, .base_url = "https://x/v1",
                                     .model_kwargs = model_kwargs};
    options.common.retry_config = row.retry;
    auto invoker = OpenOpenAI::create(std::move(options));
    // The caller's keys keep their places; the invoker's values replace theirs.
    Json expected = Json::object();
    for (const char* key : {"api_key", "base_url", "timeout", "max_retries", "organization"})
      expected[key] = row.expected[key];
    EXPECT_EQ(invoker->client_kwargs(), expected);
  }
  EXPECT_EQ(model_kwargs.values(), caller_before);

  // Azure: base_url before api_key among the invoker's own keys.
  auto azure = OpenAzure::create({.azure_endpoint = std::string("https://r.example") + kAzureSuffix,
                                  .azure_deployment = "emb",
                                  .api_key = SecretStr("az-key"),
                                  .model_kwargs = Kwargs{{"organization", "org-1"}, {"api_key", "x"}}});
  EXPECT_EQ(azure->client_kwargs().dump(),
            Json({{"organization", "org-1"}, {"api_key", "az-key"}, {"base_url", "https://r.example/openai/v1"},
                  {"timeout", 30.0}, {"max_retries", 0}})
                .dump());
  Json fresh = Json::object();
  fresh["organization"] = "org-1";
  fresh["base_url"] = "https://r.example/openai/v1";
  fresh["api_key"] = "az-key";
  fresh["timeout"] = 30.0;
  fresh["max_retries"] = 0;
  auto azure_plain = OpenAzure::create({.azure_endpoint = std::string("https://r.example") + kAzureSuffix,
                                        .azure_deployment = "emb",
                                        .api_key = SecretStr("az-key"),
                                        .model_kwargs = Kwargs{{"organization", "org-1"}}});
  EXPECT_EQ(azure_plain->client_kwargs().dump(), fresh.dump());
}

TEST(OpenAIEMInvokerIdentity, KeywordConstructionAndRegistration) {
  auto built = build_em_invoker("openai/text-embedding-3-small", "sk-x");
  EXPECT_EQ(built->class_name(), "OpenAIEMInvoker");
  EXPECT_EQ(built->model_id(), "openai/text-embedding-3-small");
  auto azure = build_em_invoker("azure-openai/https://r.example/openai/v1:emb", "az-key");
  EXPECT_EQ(azure->class_name(), "AzureOpenAIEMInvoker");
  EXPECT_EQ(azure->model_id(), "azure-openai/https://r.example/openai/v1:emb");
  EXPECT_EQ(azure->parsed_model_id().to_log_string(), "azure-openai/emb");
  EXPECT_EQ(failure_text([] { OpenAIEMInvoker::from_kwargs(Kwargs{{"model_name", "m"}, {"input_type", "x"}}); }),
            "TypeError: OpenAIEMInvoker.__init__() got an unexpected keyword argument 'input_type'");
  EXPECT_EQ(failure_text([] {
              AzureOpenAIEMInvoker::from_kwargs(
                  Kwargs{{"azure_endpoint", "https://r/openai/v1"}, {"azure_deployment", "d"}, {"base_url", "x"}});
            }),
            "TypeError: AzureOpenAIEMInvoker.__init__() got an unexpected keyword argument 'base_url'");
}

// ---- Requests -------------------------------------------------------------------------------

class OpenAIEMInvoke : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server_); }
  FakeServer server_;
};

TEST_F(OpenAIEMInvoke, EveryEncodingGivesTheSameVectorsInDataOrder) {
  auto invoker = OpenAIEMInvoker::create(openai_options(server_));
  const std::vector<Vector> expected = {expected_vector(0), expected_vector(1), expected_vector(2)};
  struct Row {
    const char* name;
    std::optional<Kwargs> hyperparameters;
    Json sent_format;
  };
  const std::vector<Row> rows = {
      {"default: base64 asked and decoded", std::nullopt, "base64"},
      {"explicit base64 decoded too", Kwargs{{"encoding_format", "base64"}}, "base64"},
      {"float", Kwargs{{"encoding_format", "float"}}, "float"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto vectors = syncify(invoker->invoke({"a", "b", "c"}, {.hyperparameters = row.hyperparameters}));
    EXPECT_EQ(vectors, expected);
    auto sent = server_.requests_to("/v1/embeddings").back();
    EXPECT_EQ((*sent.json)["encoding_format"], row.sent_format);
    EXPECT_EQ((*sent.json)["model"], "text-embedding-3-small");
    EXPECT_EQ((*sent.json)["input"], Json::array({"a", "b", "c"}));
    EXPECT_EQ(sent.header("authorization").value_or(""), std::string("Bearer ") + kKey);
  }
  // A single text: one vector.
  EXPECT_EQ(syncify(invoker->invoke("solo")), expected_vector(0));
}

TEST_F(OpenAIEMInvoke, VectorsGoWhereTheirIndexSays) {
  // The reply lists its items backwards: each vector belongs to the input its index names.
  server_.on("POST", "/v2/embeddings",
             std::vector<Reply>{Reply::json({{"object", "list"},
                                             {"data", Json::array({{{"index", 1}, {"embedding", {2.0}}},
                                                                   {{"index", 0}, {"embedding", {1.0}}}})}})});
  auto options = openai_options(server_);
  options.base_url = server_.base_url() + "/v2";
  auto invoker = OpenAIEMInvoker::create(std::move(options));
  EXPECT_EQ(syncify(invoker->invoke({"a", "b"})), (std::vector<Vector>{{1.0}, {2.0}}));
}

// Replies that are not two usable vectors for two inputs, as the service's JSON would carry them.
TEST_F(OpenAIEMInvoke, HostileVectorsAndPositionsAreRefused) {
  struct Row {
    const char* path;
    const char* name;
    std::string data;  // the reply's "data" list, as JSON text
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"/h1", "NaN literal", R"([{"index": 0, "embedding": [NaN]}, {"index": 1, "embedding": [1.0]}])",
       "no usable embedding vector for input 0 (a non-finite number)"},
      {"/h2", "Infinity literal", R"([{"index": 0, "embedding": [1.0]}, {"index": 1, "embedding": [-Infinity]}])",
       "no usable embedding vector for input 1 (a non-finite number)"},
      {"/h3", "1e400", R"([{"index": 0, "embedding": [1e400]}, {"index": 1, "embedding": [1.0]}])",
       "no usable embedding vector for input 0 (a non-finite number)"},
      {"/h4", "mixed dimensions", R"([{"index": 0, "embedding": [1.0, 2.0]}, {"index": 1, "embedding": [1.0]}])",
       "different dimensions in one answer (2 for input 0, 1 for input 1)"},
      {"/h5", "index twice", R"([{"index": 0, "embedding": [1.0]}, {"index": 0, "embedding": [2.0]}])",
       "unusable positions (index 0 given twice)"},
      {"/h6", "index past the list", R"([{"index": 0, "embedding": [1.0]}, {"index": 2, "embedding": [2.0]}])",
       "unusable positions (index 2 in a list of 2)"},
      {"/h7", "an item without index", R"([{"index": 1, "embedding": [1.0]}, {"embedding": [2.0]}])",
       "unusable positions (item 1 has no index)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.on("POST", std::string(row.path) + "/embeddings",
               std::vector<Reply>{Reply::text(R"({"object": "list", "data": )" + row.data +
                                                  R"(, "model": "text-embedding-3-small"})",
                                              200, "application/json")});
    auto options = openai_options(server_);
    options.base_url = server_.base_url() + row.path;
    auto invoker = OpenAIEMInvoker::create(std::move(options));
    const std::string text =
        failure_text([&] { syncify(invoker->invoke({"a", "b"}, {.hyperparameters = Kwargs{{"encoding_format", "float"}}})); });
    EXPECT_TRUE(text.starts_with("ProviderInternalError")) << text;
    EXPECT_NE(text.find(row.expected), std::string::npos) << text;
  }
}

TEST_F(OpenAIEMInvoke, InputOrModelAmongHyperparametersIsRefusedBeforeSending) {
  auto invoker = OpenAIEMInvoker::create(openai_options(server_));
  for (const char* name : {"input", "model"}) {
    SCOPED_TRACE(name);
    const std::string text =
        failure_text([&] { syncify(invoker->invoke("a", {.hyperparameters = Kwargs{{name, "x"}}})); });
    EXPECT_NE(text.find(std::string("AsyncEmbeddings.create() got multiple values for keyword argument '") + name + "'"),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(server_.requests_to("/v1/embeddings").empty());
}

TEST_F(OpenAIEMInvoke, UnusableVectorsRaiseTheShapeError) {
  struct Row {
    const char* path;
    Json embedding;
    const char* kind;
  };
  const std::vector<Row> rows = {
      {"/s1", nullptr, "null"},
      {"/s2", Json::array(), "an empty list"},
      {"/s3", Json::array({Json::array({1.0}), Json::array({2.0})}), "a list of lists"},
      {"/s4", Json::object({{"values", {1.0}}}), "an object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    server_.on("POST", std::string(row.path) + "/embeddings",
               std::vector<Reply>{Reply::json({{"data", Json::array({{{"embedding", {1.0}}}, {{"embedding", row.embedding}}})}})});
    auto options = openai_options(server_);
    options.base_url = server_.base_url() + row.path;
    auto invoker = OpenAIEMInvoker::create(std::move(options));
    const std::string text = failure_text([&] { syncify(invoker->invoke({"a", "b"})); });
    EXPECT_NE(text.find(std::string("The provider returned no usable embedding vector for input 1 (") + row.kind +
                        "). Try again later."),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("ProviderInternalError")) << text;
  }
}

// The base64 of little-endian float32 values.
std::string float32_text(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return zintra_core::text::base64_encode(bytes);
}

// A call of two texts answered with `reply` at `path`: its vectors, or (`error` set) a failure of
// class `kind` whose text holds `error`.
void expect_two_text_call(FakeServer& server, const std::string& path, const std::string& reply,
                          const std::vector<Vector>& vectors, const char* error, const char* kind) {
  server.on("POST", path + "/embeddings", std::vector<Reply>{Reply::text(reply, 200, "application/json")});
  auto options = openai_options(server);
  options.base_url = server.base_url() + path;
  auto invoker = OpenAIEMInvoker::create(std::move(options));
  if (!error) {
    EXPECT_EQ(syncify(invoker->invoke({"a", "b"})), vectors);
    return;
  }
  const std::string text = failure_text([&] { syncify(invoker->invoke({"a", "b"})); });
  EXPECT_TRUE(text.starts_with(kind)) << text;
  EXPECT_NE(text.find(error), std::string::npos) << text;
}

// Base64 replies, each item decoded where the reply is read: the vectors land by index, escapes
// in the text are JSON's, and vectors that cannot be one fail the vectors' checks.
TEST_F(OpenAIEMInvoke, Base64RepliesAreReadStraightIntoVectors) {
  const std::string a = float32_text({0.5f, -0.25f});
  const std::string b = float32_text({1.0f, 2.0f});
  std::string escaped_b = b;  // "/" may be written "\/" in JSON
  for (std::size_t at = escaped_b.find('/'); at != std::string::npos; at = escaped_b.find('/', at + 2))
    escaped_b.replace(at, 1, "\\/");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A reply over the widening bound: its bytes are kept while the reply is read, and widened after.
  std::vector<float> large_floats(300'000);
  for (std::size_t i = 0; i < large_floats.size(); ++i) large_floats[i] = static_cast<float>(i % 1000) / 8.0f;
  const std::string large = float32_text(large_floats);
  const Vector large_values(large_floats.begin(), large_floats.end());
  large_floats.back() = nan;
  const std::string large_nan = float32_text(large_floats);
  struct Row {
    const char* name;
    std::string data;  // the reply's "data" list, as JSON text
    std::vector<Vector> vectors;
    const char* error;  // what the failure says, when it fails
    const char* kind = "ProviderInternalError";  // and its class
  };
  const std::vector<Row> rows = {
      {"in order", R"([{"index": 0, "embedding": ")" + a + R"("}, {"index": 1, "embedding": ")" + b + R"("}])",
       {{0.5, -0.25}, {1.0, 2.0}}, nullptr},
      {"backwards", R"([{"index": 1, "embedding": ")" + b + R"("}, {"index": 0, "embedding": ")" + a + R"("}])",
       {{0.5, -0.25}, {1.0, 2.0}}, nullptr},
      {"escaped slashes", R"([{"embedding": ")" + a + R"("}, {"embedding": ")" + escaped_b + R"("}])",
       {{0.5, -0.25}, {1.0, 2.0}}, nullptr},
      {"one item as numbers", R"([{"embedding": ")" + a + R"("}, {"embedding": [1.0, 2.0]}])",
       {{0.5, -0.25}, {1.0, 2.0}}, nullptr},
      {"NaN in the bytes", R"([{"embedding": ")" + float32_text({nan, 1.0f}) + R"("}, {"embedding": ")" + b + R"("}])", {},
       "The provider returned no usable embedding vector for input 0 (a non-finite number)"},
      {"an empty text", R"([{"embedding": ""}, {"embedding": ")" + b + R"("}])", {},
       "The provider returned no usable embedding vector for input 0 (an empty list)"},
      {"an item without index beside indexed ones", R"([{"index": 0, "embedding": ")" + a + R"("}, {"embedding": ")" + b + R"("}])",
       {}, "The provider returned embedding vectors at unusable positions (item 1 has no index)"},
      {"padding stripped and doubled", R"([{"embedding": ")" + a.substr(0, a.size() - 1) + R"("}, {"embedding": ")" + b + R"(=="}])",
       {{0.5, -0.25}, {1.0, 2.0}}, nullptr},
      {"a character outside the alphabet", R"([{"embedding": ")" + a + R"("}, {"embedding": "$)" + b.substr(1) + R"("}])", {},
       "Invalid base64-encoded string", "InvokerRuntimeError"},
      {"a text that does not decode after a NaN", R"([{"embedding": ")" + float32_text({nan, 1.0f}) + R"("}, {"embedding": "$)" +
           b.substr(1) + R"("}])", {}, "Invalid base64-encoded string", "InvokerRuntimeError"},
      {"an escaped line break in the text", R"([{"embedding": ")" + a.substr(0, 4) + R"(\n)" + a.substr(4) + R"("}, {"embedding": ")" + b + R"("}])",
       {}, "Invalid base64-encoded string", "InvokerRuntimeError"},
      {"bytes that are no whole number of floats", R"([{"embedding": ")" + a + R"("}, {"embedding": ")" +
           zintra_core::text::base64_encode("abcdef") + R"("}])", {}, "buffer size must be a multiple of element size",
       "InvokerRuntimeError"},
      {"a reply too large to widen as it is read", R"([{"embedding": ")" + large + R"("}, {"embedding": ")" + large + R"("}])",
       {large_values, large_values}, nullptr},
      {"NaN in the bytes of a large reply", R"([{"embedding": ")" + large + R"("}, {"embedding": ")" + large_nan + R"("}])",
       {}, "The provider returned no usable embedding vector for input 1 (a non-finite number)"},
  };
  int route = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_two_text_call(server_, "/b" + std::to_string(route++),
                         R"({"object": "list", "data": )" + row.data + R"(, "model": "m"})", row.vectors, row.error,
                         row.kind);
  }
}

// Whole replies, read as their vectors where they have the service's plain shape and as JSON
// otherwise: the same vectors either way, and the errors of the JSON reading where it fails, also
// where the fault stands after the vectors (the reply's text is read whole before any vector is
// handed on). The large rows are past the size up to which vectors are widened as they are read.
TEST_F(OpenAIEMInvoke, WholeRepliesGiveTheirVectorsOrTheirReadingErrors) {
  const std::string a = float32_text({0.5f, -0.25f});
  const std::string b = float32_text({1.0f, 2.0f});
  std::vector<float> large_a_floats(6'000), large_b_floats(6'000);
  for (std::size_t i = 0; i < large_a_floats.size(); ++i) {
    large_a_floats[i] = static_cast<float>(i % 700) / 16.0f;
    large_b_floats[i] = -static_cast<float>(i % 300) / 4.0f;
  }
  const std::string large_a = float32_text(large_a_floats);
  const std::string large_b = float32_text(large_b_floats);
  const Vector large_a_values(large_a_floats.begin(), large_a_floats.end());
  const Vector large_b_values(large_b_floats.begin(), large_b_floats.end());
  const auto item = [](std::string_view text, int index) {
    return R"({"object": "embedding", "index": )" + std::to_string(index) + R"(, "embedding": ")" + std::string(text) +
           R"("})";
  };
  const auto reply = [](const std::string& data, std::string_view after = "") {
    return R"({"object": "list", "data": [)" + data + R"(], "model": "text-embedding-3-small", )" +
           R"("usage": {"prompt_tokens": 2, "total_tokens": 2})" + std::string(after) + "}";
  };
  // Past the size up to which a reply is tried as the plain shape at all: read as JSON.
  std::vector<float> huge_floats(700'000);
  for (std::size_t i = 0; i < huge_floats.size(); ++i) huge_floats[i] = static_cast<float>(i % 999) / 32.0f;
  const std::string huge = float32_text(huge_floats);
  const Vector huge_values(huge_floats.begin(), huge_floats.end());
  const std::string plain = item(a, 0) + ", " + item(b, 1);
  const std::string large = item(large_a, 0) + ", " + item(large_b, 1);
  const std::vector<Vector> vectors = {{0.5, -0.25}, {1.0, 2.0}};
  const std::vector<Vector> large_vectors = {large_a_values, large_b_values};
  struct Row {
    const char* name;
    std::string body;
    std::vector<Vector> vectors;
    const char* error = nullptr;  // what the failure says, when it fails
    const char* kind = "InvokerRuntimeError";  // and its class
  };
  const std::vector<Row> rows = {
      {"plain", reply(plain), vectors},
      {"plain, large", reply(large), large_vectors},
      // A reply's JSON is read from its bytes: past a UTF-8 byte-order mark opening them.
      {"plain, after a byte-order mark", "\xEF\xBB\xBF" + reply(plain), vectors},
      {"plain, large, after a byte-order mark", "\xEF\xBB\xBF" + reply(large), large_vectors},
      {"plain, after two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + reply(plain), {},
       "Expecting value: line 1 column 1 (char 0)"},
      {"plain, past the size tried as plain", reply(item(huge, 0) + ", " + item(huge, 1)), {huge_values, huge_values}},
      {"text after a reply past that size", reply(item(huge, 0) + ", " + item(huge, 1)) + "x", {}, "Extra data"},
      {"plain, compact and without indexes",
       R"({"data":[{"embedding":")" + a + R"("},{"embedding":")" + b + R"("}],"model":"m"})", vectors},
      {"whitespace and unread members of every kind",
       " \n{\"usage\" : {\"x\": [1, 2.5e3, -0.0, true, null, \"\\u00e9\", {}]}, \"data\" :\t[" + item(a, 0) + ",\r\n" +
           item(b, 1) + "], \"model\": \"\xc3\xa9\\ud800\"}\n",
       vectors},
      {"a repeated data list: the last one", reply(item(b, 0) + ", " + item(a, 1), R"(, "data": [)" + plain + "]"),
       vectors},
      {"a repeated embedding: the last one",
       R"({"data": [{"embedding": ")" + b + R"(", "embedding": ")" + a + R"("}, {"embedding": ")" + b + R"("}]})",
       vectors},
      {"a repeated index: the last one",
       R"({"data": [{"index": 1, "index": 0, "embedding": ")" + a + R"("}, {"index": 1, "embedding": ")" + b + R"("}]})",
       vectors},
      {"an index written 0.0 is no position", reply(item(a, 0) + R"(, {"index": 1.0, "embedding": ")" + b + R"("})"), {},
       "unusable positions (item 1 has an index that is not a non-negative integer)", "ProviderInternalError"},
      {"an embedding that is a number", reply(item(a, 0) + R"(, {"index": 1, "embedding": 7})"), {},
       "no usable embedding vector for input 1", "ProviderInternalError"},
      {"data that is not a list", R"({"data": {"0": ")" + a + R"("}})", {},
       "The provider returned 0 embedding vectors for 2 inputs."},
      {"one vector for two inputs", reply(item(a, 0)), {}, "The provider returned 1 embedding vectors for 2 inputs."},
      {"one vector for two inputs, large", reply(item(large_a, 0)), {},
       "The provider returned 1 embedding vectors for 2 inputs."},
      {"a text outside the alphabet, large", reply(item(large_a, 0) + ", " + item("$" + large_b.substr(1), 1)), {},
       "Invalid base64-encoded string"},
      {"text after the reply", reply(plain) + " x", {}, "Extra data: line 1 column"},
      {"text after the reply, large", reply(large) + " x", {}, "Extra data: line 1 column"},
      {"a malformed unread member after the vectors", reply(plain, R"(, "extra": [1, 2,])"), {},
       "Expecting value: line 1 column"},
      {"a leading zero in an unread number", reply(plain, R"(, "extra": 01)"), {}, "Expecting ',' delimiter"},
      {"a cut reply", reply(plain).substr(0, 40), {}, "Unterminated string starting at"},
      {"a byte that is no UTF-8 in an unread member", reply(plain, ", \"extra\": \"\xff\""), {}, "utf-8"},
  };
  int route = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_two_text_call(server_, "/w" + std::to_string(route++), row.body, row.vectors, row.error, row.kind);
  }
}

TEST_F(OpenAIEMInvoke, EphemeralClientsConnectPerCallPersistentOnesReuse) {
  auto ephemeral = OpenAIEMInvoker::create(openai_options(server_));
  syncify(ephemeral->invoke("a"));
  syncify(ephemeral->invoke("b"));
  EXPECT_EQ(server_.connections_accepted(), 2);

  // An injected HTTP client: one connection for both calls; release leaves the caller's client open.
  const int injected = syncify([&]() -> Task<int> {
    auto http = std::make_shared<zintra_clients::transport::HttpClient>(co_await boost::asio::this_coro::executor);
    auto options = openai_options(server_);
    options.common.client_config =
        schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT, .http_client = http});
    auto persistent = OpenAIEMInvoker::create(std::move(options));
    auto first = persistent->invoke("c");
    co_await std::move(first);
    auto second = persistent->invoke("d");
    co_await std::move(second);
    auto released = persistent->release_resources();
    co_await std::move(released);
    // The injected client still serves its owner after the release.
    auto again = persistent->invoke("e");
    co_await std::move(again);
    co_return server_.connections_accepted();
  }());
  EXPECT_EQ(injected, 3);

  // A persistent client the invoker owns: released, then rebuilt by the next call.
  auto options = openai_options(server_);
  options.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
  auto persistent = OpenAIEMInvoker::create(std::move(options));
  syncify(persistent->invoke("f"));
  syncify(persistent->release_resources());
  EXPECT_EQ(syncify(persistent->invoke("g")), expected_vector(0));
}

TEST_F(OpenAIEMInvoke, ModelKwargsHttpClientWinsOverTheInjectedOne) {
  // The caller's own client caps bodies at ten bytes: a refused reply shows which client sent.
  const std::string text = failure_text([&] {
    syncify([&]() -> Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto injected = std::make_shared<zintra_clients::transport::HttpClient>(executor);
      auto own = std::make_shared<zintra_clients::transport::HttpClient>(
          executor, zintra_clients::transport::ClientOptions{.max_response_bytes = 10});
      auto options = openai_options(server_);
      options.model_kwargs.set_handle("http_client", own);
      options.common.client_config =
          schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT, .http_client = injected});
      auto invoker = OpenAIEMInvoker::create(std::move(options));
      auto call = invoker->invoke("a");
      co_await std::move(call);
    }());
  });
  EXPECT_NE(text.find("ResponseTooLarge"), std::string::npos) << text;
}

TEST_F(OpenAIEMInvoke, TheKeyNeverReachesAnErrorText) {
  server_.on("POST", "/v5/embeddings",
             std::vector<Reply>{Reply::json(
                 {{"error", {{"message", std::string("Incorrect API key provided: ") + kKey}, {"type", "invalid_request_error"},
                             {"code", "invalid_api_key"}}}},
                 401)});
  auto options = openai_options(server_);
  options.base_url = server_.base_url() + "/v5";
  auto invoker = OpenAIEMInvoker::create(std::move(options));
  const std::string text = failure_text([&] { syncify(invoker->invoke("a")); });
  EXPECT_TRUE(text.starts_with("ProviderAuthError")) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

// ---- Azure key and endpoint ------------------------------------------------------------------

TEST(AzureOpenAIEMInvokerConstruction, KeyAndEndpointRules) {
  const std::string endpoint = std::string("https://res.openai.azure.com") + kAzureSuffix;
  struct KeyRow {
    const char* name;
    std::optional<SecretStr> given;
    const char* env;
    std::optional<std::string> key;  // unset: the missing-key error
  };
  const std::vector<KeyRow> key_rows = {
      {"given wins over the environment", SecretStr("given-key"), "env-key", "given-key"},
      {"empty falls back to the environment", SecretStr(""), "env-key", "env-key"},
      {"none and no environment", std::nullopt, nullptr, std::nullopt},
      {"empty and empty environment", SecretStr(""), "", std::nullopt},
  };
  for (const auto& row : key_rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("AZURE_OPENAI_API_KEY", row.env);
    if (row.key) {
      auto invoker = OpenAzure::create({.azure_endpoint = endpoint, .azure_deployment = "emb", .api_key = row.given});
      EXPECT_EQ(invoker->client_kwargs()["api_key"], *row.key);
    } else {
      // The key is checked before the endpoint.
      EXPECT_EQ(failure_text([&] {
                  AzureOpenAIEMInvoker::create({.azure_endpoint = "bad", .azure_deployment = "emb", .api_key = row.given});
                }),
                "RidiziradValueError: The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' "
                "environment variable and retry.");
    }
  }

  struct EndpointRow {
    std::string endpoint;
    const char* shown;  // nullptr: accepted
  };
  const std::vector<EndpointRow> endpoint_rows = {
      {endpoint, nullptr},
      {"no-scheme/openai/v1", nullptr},
      {endpoint + "/", "'https://res.openai.azure.com/openai/v1/'"},
      {"https://res.openai.azure.com/OpenAI/v1", "'https://res.openai.azure.com/OpenAI/v1'"},
      // User information and a key in the query never reach the text.
      {"https://user:hunter2-secret@res.example/openai?api-key=query-secret-123", nullptr},
  };
  for (const auto& row : endpoint_rows) {
    SCOPED_TRACE(row.endpoint);
    auto make = [&] {
      AzureOpenAIEMInvoker::create({.azure_endpoint = row.endpoint, .azure_deployment = "emb", .api_key = SecretStr("k")});
    };
    if (row.endpoint.ends_with(kAzureSuffix)) {
      EXPECT_NO_THROW(make());
      continue;
    }
    const std::string text = failure_text(make);
    // The text after the class prefix; invoker errors add their debug information after it.
    EXPECT_NE(text.find("[AzureOpenAIEMInvoker] The Azure OpenAI endpoint '"), std::string::npos) << text;
    EXPECT_NE(text.find(" is invalid. Use an endpoint that ends with '/openai/v1' and retry."), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("ProviderInvalidArgsError")) << text;
    if (row.shown) {
      EXPECT_NE(text.find(row.shown), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("query-secret-123"), std::string::npos) << text;
  }

  const std::string subclass = failure_text(
      [] { TenantAzureEMInvoker::create({.azure_endpoint = "https://x/v1", .azure_deployment = "d", .api_key = SecretStr("k")}); });
  EXPECT_NE(subclass.find("[TenantAzureEMInvoker] The Azure OpenAI endpoint 'https://x/v1'"), std::string::npos)
      << subclass;
}

TEST(AzureOpenAIEMInvokerConstruction, DeploymentIsTheModelSentToTheEndpoint) {
  FakeServer server;
  server.on("POST", "/openai/v1/embeddings", [](const RecordedRequest& r) { return fake::embeddings_reply(r); });
  auto invoker = AzureOpenAIEMInvoker::create(
      {.azure_endpoint = server.base_url() + kAzureSuffix, .azure_deployment = "my-deployment", .api_key = SecretStr(kKey)});
  EXPECT_EQ(syncify(invoker->invoke({"a", "b"})), (std::vector<Vector>{expected_vector(0), expected_vector(1)}));
  auto sent = server.requests_to("/openai/v1/embeddings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].json)["model"], "my-deployment");
  EXPECT_EQ(sent[0].header("authorization").value_or(""), std::string("Bearer ") + kKey);
  EXPECT_EQ(invoker->get_otel_provider_name(), "azure.ai.openai");
}

// ---- The provider contract -------------------------------------------------------------------

testing::FakeEmbeddingRoute embeddings_route(std::string path) {
  return {
      .path = std::move(path),
      .answer = [](const RecordedRequest& r) { return fake::embeddings_reply(r); },
      .one_short = [](const RecordedRequest& r) { return fake::embeddings_reply(r, 1); },
      .retryable_error =
          Reply::json({{"error", {{"message", "Slow down."}, {"type", "requests"}, {"code", "rate_limit_exceeded"}}}}, 429)
              .with_header("retry-after", "0"),
      .input_count = [](const Json& body) { return body.at("input").size(); },
  };
}

TEST(OpenAIEMInvokerContract, OpenAIKeepsIt) {
  FakeServer server;
  testing::check_em_provider_contract(testing::contract_on_fake(
      server, embeddings_route("/v1/embeddings"),
      {.build = testing::build_with<OpenAIEMInvoker>(openai_options(server)),
       .hyperparameter = "dimensions",
       .default_value = 6,
       .call_value = 4,
       .provider_name = "openai"}));
}

TEST(OpenAIEMInvokerContract, AzureOpenAIKeepsIt) {
  FakeServer server;
  testing::check_em_provider_contract(testing::contract_on_fake(
      server, embeddings_route("/openai/v1/embeddings"),
      {.build = [&server](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
         return AzureOpenAIEMInvoker::create({.azure_endpoint = server.base_url() + kAzureSuffix,
                                              .azure_deployment = "emb",
                                              .api_key = SecretStr(kKey),
                                              .common = std::move(common)});
       },
       .hyperparameter = "dimensions",
       .default_value = 6,
       .call_value = 4,
       .provider_name = "azure.ai.openai"}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
