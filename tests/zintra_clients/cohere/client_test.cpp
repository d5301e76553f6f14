// The Cohere client layer against the loopback fake that the cohere-ai SDK checks
// (support/cohere_fake.hpp): the embed request and its parity with the SDK's, the key and base URL
// sources, keyword arguments, the error classes by status and the key in their texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/client_layer.hpp"
#include "support/cohere_fake.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/cohere/client.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::cohere {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::ScopedEnv;
namespace client_layer = zintra_test_support::client_layer;
using client_layer::failure_text;
namespace fake = zintra_test_support::cohere_fake;
namespace names = zintra_clients::errors::cohere;

// The error tests search for this exact text, so it must not occur in any message by chance.
constexpr const char* kKey = "co-fake-key-0123456789";
constexpr const char* kPng = client_layer::kPngDataUrl;

// The prefix has to be the one the routes were added under, or the client's requests find no
// route.
ClientOptions loopback(const FakeServer& server, const std::string& prefix = "/cohere") {
  return client_layer::loopback_options<ClientOptions>(server, kKey, prefix);
}

TEST(CohereRequestParity, EmbedSendsWhatTheSdkSends) {
  FakeServer server;
  fake::add_routes(server, "/cohere");
  AsyncClientV2 client(loopback(server));
  // The calls are only stored here and run inside `expect_sdk_parity`. They capture by reference,
  // so the server and the client must outlive that call.
  const client_layer::LabelledCalls calls = {
      {"embed (texts)",
       [&] { syncify(client.embed(Json::array({"a", "b"}), Json::array(), "embed-v4.0", {{"input_type", "search_document"}})); }},
      {"embed (images, all parameters)", [&] {
         // The images go in the second argument with an empty list of texts; everything beyond
         // texts, images and model travels as keywords.
         syncify(client.embed(Json::array(), Json::array({kPng}), "embed-v4.0",
                              {{"input_type", "image"}, {"max_tokens", 512}, {"output_dimension", 256},
                               {"embedding_types", Json::array({"float"})}, {"truncate", "END"}, {"priority", 1}}));
       }},
  };
  client_layer::expect_sdk_parity(server, client_layer::sdk_requests("cohere_client"), calls, client_layer::describe_request_with_body);
}

TEST(CohereClient, EmbedReplyAndItsFixedArguments) {
  FakeServer server;
  fake::add_routes(server, "/cohere");
  AsyncClientV2 client(loopback(server));
  // One call carries both a text and an image, and the reply is expected to list the text's vector
  // before the image's.
  const Json reply = syncify(client.embed(Json::array({"a"}), Json::array({kPng}), "embed-v4.0"));
  EXPECT_EQ(reply["embeddings"]["float"], Json::array({fake::text_embedding(0), fake::image_embedding(0)}));
  EXPECT_EQ(reply["response_type"], "embeddings_by_type");

  // These three are already given by position, so a keyword of the same name is a duplicate, as in
  // Python. The name alone decides: an empty array is refused like any other value.
  for (const char* fixed : {"texts", "images", "model"}) {
    SCOPED_TRACE(fixed);
    const std::size_t before = server.request_count();
    zintra_core::Kwargs params;
    params.set(fixed, Json::array());
    EXPECT_EQ(failure_text([&] { syncify(client.embed(Json::array(), Json::array(), "embed-v4.0", params)); }),
              std::string("AsyncV2Client.embed() got multiple values for keyword argument '") + fixed + "'");
    // An unchanged count shows that the refusal comes before anything is sent.
    EXPECT_EQ(server.request_count(), before);
  }
}

TEST(CohereClient, KeyAndBaseUrlSources) {
  FakeServer server;
  fake::add_routes(server, "/cohere");
  fake::add_routes(server, "/env");
  {
    ScopedEnv key("CO_API_KEY", "co-env-key-9876543210");
    ScopedEnv url("CO_API_URL", (server.base_url() + "/env").c_str());
    // Neither a key nor a base URL is set in the options, so both have to come from the
    // environment.
    ClientOptions options;
    // Keeps proxy variables of the machine running the test from diverting the loopback request.
    options.transport.proxy.from_environment = false;
    AsyncClientV2 client(options);
    EXPECT_EQ(client.base_url(), server.base_url() + "/env");
    syncify(client.embed(Json::array({"a"}), Json::array(), "embed-v4.0"));
    // The path shows that the "/env" part of the base URL is kept in front of the route, and the
    // header that the key came from the variable.
    EXPECT_EQ(server.requests_to("/env/v2/embed").back().header("authorization").value_or(""), "Bearer co-env-key-9876543210");
  }
  {
    // A null value leaves the variable unset for this block, so a key on the developer's machine
    // cannot satisfy the client.
    ScopedEnv key("CO_API_KEY", nullptr);
    ScopedEnv url("CO_API_URL", nullptr);
    // Only the default address is read; no request goes out.
    EXPECT_EQ(AsyncClientV2({.api_key = SecretStr(kKey)}).base_url(), "https://api.cohere.com");
    const ExternalError error = client_layer::error_of([] { AsyncClientV2 client(ClientOptions{}); });
    EXPECT_EQ(error.qualified_name(), names::kApiError);
    EXPECT_NE(std::string(error.what()).find("setting CO_API_KEY"), std::string::npos) << error.what();
  }
  // The invoker's form: the named key and the further keywords.
  EXPECT_EQ(failure_text([] { AsyncClientV2::from_kwargs(SecretStr(kKey), {{"api_key", "other"}}); }),
            "AsyncClientV2() got multiple values for keyword argument 'api_key'");
  EXPECT_EQ(failure_text([] { AsyncClientV2::from_kwargs(SecretStr(kKey), {{"max_retries", 2}}); }),
            "AsyncClientV2.__init__() got an unexpected keyword argument 'max_retries'");
  // The keywords reach different places: `timeout` is read back from the options, while
  // `client_name` shows only as a header of the request sent below.
  auto client = AsyncClientV2::from_kwargs(SecretStr(kKey), {{"base_url", server.base_url() + "/cohere"}, {"timeout", 7.5}, {"client_name", "zr"}});
  EXPECT_EQ(client->options().timeout, 7.5);
  syncify(client->embed(Json::array({"a"}), Json::array(), "embed-v4.0"));
  EXPECT_EQ(server.requests_to("/cohere/v2/embed").back().header("x-client-name").value_or(""), "zr");
}

TEST(CohereErrors, EachStatusIsTheSdkClassAndTheKeyNeverShows) {
  FakeServer server;
  // The error body repeats the key, as a proxy echoing the request might; a model "status-N-bom"
  // has its body opened by a UTF-8 byte-order mark, which the SDK reads past.
  server.on("POST", "/cohere/v2/embed", [](const RecordedRequest& request) {
    // The model name selects the reply. "status-" has 7 characters, so "status-503-bom" leaves
    // "503-bom", and `stoi` stops at the hyphen and gives 503.
    const std::string model = (*request.json)["model"];
    const int status = std::stoi(model.substr(7));
    zintra_test_support::Reply reply =
        zintra_test_support::Reply::json({{"message", std::string("bad key ") + kKey}}, status);
    if (model.ends_with("-bom")) reply.after_byte_order_mark();
    return reply;
  });
  AsyncClientV2 client(loopback(server));
  struct Row {
    int status;
    std::string_view name;
    bool bom = false;
  };
  // 502 and 418 have no class of their own and fall back to the base ApiError. The last two rows
  // repeat 503 and 429 with the byte-order mark and expect the same classes.
  const std::vector<Row> table = {
      {400, names::kBadRequestError},          {401, names::kUnauthorizedError},
      {403, names::kForbiddenError},           {404, names::kNotFoundError},
      {422, names::kUnprocessableEntityError}, {429, names::kTooManyRequestsError},
      {498, names::kInvalidTokenError},        {499, names::kClientClosedRequestError},
      {500, names::kInternalServerError},      {501, names::kNotImplementedError},
      {503, names::kServiceUnavailableError},  {504, names::kGatewayTimeoutError},
      {502, names::kApiError},                 {418, names::kApiError},
      {503, names::kServiceUnavailableError, true}, {429, names::kTooManyRequestsError, true},
  };
  for (const auto& [status, name, bom] : table) {
    SCOPED_TRACE(std::to_string(status) + (bom ? " after a byte-order mark" : ""));
    // `status` and `bom` are structured bindings, which C++17 does not let a lambda capture
    // directly; the initialisers copy them into ordinary captures.
    const ExternalError error = client_layer::error_of([&, status = status, bom = bom] {
      syncify(client.embed(Json::array({"a"}), Json::array(), "status-" + std::to_string(status) + (bom ? "-bom" : "")));
    });
    EXPECT_EQ(error.qualified_name(), name);
    EXPECT_TRUE(error.is_instance(names::kApiError));
    EXPECT_EQ(error.attribute("status_code"), status);
    EXPECT_EQ(error.attribute("response")["status_code"], status);
    // The body is still there as parsed JSON, so the key is masked inside it and the body is not
    // simply dropped.
    EXPECT_TRUE(error.attribute("body").contains("message"));
    // The text shows the body as Python prints a dict, with single quotes.
    EXPECT_TRUE(std::string(error.what()).starts_with("status_code: " + std::to_string(status) + ", body: {'message': "))
        << error.what();
    // The key is looked for in the stored body as well as in the text, since a caller may log
    // either.
    EXPECT_EQ(error.attribute("body").dump().find(kKey), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
  }
}

TEST(CohereErrors, TransportFailuresKeepTheTransportNames) {
  ClientOptions options;
  options.api_key = SecretStr(kKey);
  {
    // The server is destroyed at the end of this block while its address is kept. Nothing listens
    // on that port afterwards, so the connection is refused.
    FakeServer closed;
    options.base_url = closed.base_url();
  }
  options.transport.proxy.from_environment = false;
  AsyncClientV2 client(options);
  const ExternalError error = client_layer::error_of([&] { syncify(client.embed(Json::array({"a"}), Json::array(), "embed-v4.0")); });
  // No reply arrived, so there is no status to choose a Cohere class from, and the error keeps the
  // HTTP library's name.
  EXPECT_EQ(error.qualified_name(), "httpx.ConnectError");
}

}  // namespace
}  // namespace zintra_clients::cohere
