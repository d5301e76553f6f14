// The Voyage client layer against the loopback fake that the voyageai SDK checks
// (support/voyage_fake.hpp): the three requests and their parity with the SDK's, the shapes the
// replies are read into, the key and base URL sources, keyword arguments, the error classes by
// status, transport failures, and the key in error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/voyage_fake.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/voyage/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::voyage {
namespace {

using namespace std::chrono_literals;
using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace client_layer = zintra_test_support::client_layer;
using client_layer::failure_text;
namespace fake = zintra_test_support::voyage_fake;
namespace names = zintra_clients::errors::voyage;

// Sent by the client, echoed by the error route and searched for in the error texts, so all three
// must use this one constant.
constexpr const char* kKey = "pa-fake-key-0123456789";
constexpr const char* kPng = client_layer::kPngDataUrl;
constexpr const char* kMp4 = "data:video/mp4;base64,AAAAGGZ0eXBtcDQy";

// The prefix picks the group of routes a client talks to. The placement test uses that to give
// each of its rows an endpoint of its own.
ClientOptions loopback(const FakeServer& server, const std::string& prefix = "/voyage/v1") {
  return client_layer::loopback_options<ClientOptions>(server, kKey, prefix);
}

// The type is both the tag and the name of the field holding the value: `part("text", "a")` gives
// {"type": "text", "text": "a"}.
Json part(const char* type, const char* value) { return Json{{"type", type}, {type, value}}; }

// Runs the three kinds of embedding call against the fake and compares each request, body
// included, with the one recorded from the SDK.
TEST(VoyageRequestParity, EmbedCallsSendWhatTheSdkSends) {
  FakeServer server;
  fake::add_routes(server, "/voyage/v1");
  AsyncClient client(loopback(server));
  // Four inputs that together use each part type of this test: text alone, an inline image, text
  // with an image URL, and a video both inline and by URL.
  const Json multimodal_inputs = Json::array({
      {{"content", Json::array({part("text", "a")})}},
      {{"content", Json::array({part("image_base64", kPng)})}},
      {{"content", Json::array({part("text", "b"), part("image_url", "https://media.example.com/cat.png")})}},
      {{"content", Json::array({part("video_base64", kMp4), part("video_url", "https://media.example.com/clip.mp4")})}},
  });
  // The lambdas only hold references to the client and the inputs; the requests go out when the
  // parity check below calls them.
  const client_layer::LabelledCalls calls = {
      {"embed", [&] { syncify(client.embed(Json::array({"a", "b"}), {{"model", "voyage-4-lite"}, {"input_type", "query"}})); }},
      {"embed (all parameters)",
       [&] {
         // Sets the optional parameters too. `truncation` is false on purpose: a false value must
         // still be sent and not be dropped as if it were missing.
         syncify(client.embed(Json::array({"a"}), {{"model", "voyage-code-3"}, {"input_type", "document"}, {"truncation", false},
                                                   {"output_dimension", 256}, {"output_dtype", "float"}}));
       }},
      {"multimodal_embed",
       [&] { syncify(client.multimodal_embed(multimodal_inputs, {{"model", "voyage-multimodal-3.5"}, {"input_type", "query"}})); }},
      {"contextualized_embed",
       [&] {
         // The input is a list of lists, one inner list for each document.
         syncify(client.contextualized_embed(Json::array({Json::array({"a"}), Json::array({"b"})}),
                                             {{"model", "voyage-context-4"}, {"input_type", "document"}, {"enable_auto_chunking", false}}));
       }},
  };
  client_layer::expect_sdk_parity(server, client_layer::sdk_requests("voyage_client"), calls, client_layer::describe_request_with_body);
}

// The service may list its items in any order: each vector goes to the input its index names,
// and a vector whose position cannot be trusted is left out (null) for the reader to refuse.
TEST(VoyageClient, EmbeddingsArePlacedByTheirIndex) {
  // One reply and the vectors it must turn into. Each row has its own path, so the replies cannot
  // mix on the shared server.
  struct Row {
    const char* path;
    const char* name;
    Json data;
    Json expected;
  };
  // One number for each vector is enough to tell which of them landed in which place.
  const Json a = Json::array({1.0}), b = Json::array({2.0});
  // Two inputs are sent each time, so valid indexes are 0 and 1. In /p4 both vectors claim 0:
  // neither can be trusted and nobody claims 1, so both places are null. In /p5 index 2 is out of
  // range, which leaves place 1 empty. List order counts only when no item has an index, as in
  // /p3; in /p6 one item has, so the other is dropped instead of being placed by its position.
  const std::vector<Row> rows = {
      {"/p1", "in order", Json::array({{{"index", 0}, {"embedding", a}}, {{"index", 1}, {"embedding", b}}}),
       Json::array({a, b})},
      {"/p2", "reordered", Json::array({{{"index", 1}, {"embedding", b}}, {{"index", 0}, {"embedding", a}}}),
       Json::array({a, b})},
      {"/p3", "no index: list order", Json::array({{{"embedding", a}}, {{"embedding", b}}}), Json::array({a, b})},
      {"/p4", "index twice", Json::array({{{"index", 0}, {"embedding", a}}, {{"index", 0}, {"embedding", b}}}),
       Json::array({nullptr, nullptr})},
      {"/p5", "index past the list", Json::array({{{"index", 0}, {"embedding", a}}, {{"index", 2}, {"embedding", b}}}),
       Json::array({a, nullptr})},
      {"/p6", "an item without index", Json::array({{{"index", 1}, {"embedding", a}}, {{"embedding", b}}}),
       Json::array({nullptr, a})},
      {"/p7", "negative index", Json::array({{{"index", -1}, {"embedding", a}}, {{"index", 1}, {"embedding", b}}}),
       Json::array({nullptr, b})},
  };
  FakeServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.on("POST", std::string(row.path) + "/embeddings",
              std::vector<Reply>{Reply::json({{"object", "list"}, {"data", row.data}, {"model", "voyage-4-lite"}})});
    // A new client for each row, because the row's path is part of the base URL.
    AsyncClient client(loopback(server, row.path));
    // The result holds nothing but the vectors; `object` and `model` from the reply are left out.
    EXPECT_EQ(syncify(client.embed(Json::array({"a", "b"}), {{"model", "voyage-4-lite"}})),
              Json({{"embeddings", row.expected}}));
  }
}

// Checks the result shape of each call: a flat list of vectors for the first two, and a list of
// documents with their chunk vectors for the third.
TEST(VoyageClient, RepliesAreReadIntoTheirShapes) {
  FakeServer server;
  fake::add_routes(server, "/voyage/v1");
  AsyncClient client(loopback(server));
  // The fake's vectors depend on the position, so swapped results would not match.
  EXPECT_EQ(syncify(client.embed(Json::array({"a", "b"}), {{"model", "voyage-4-lite"}})),
            Json({{"embeddings", Json::array({fake::embedding(0), fake::embedding(1)})}}));
  EXPECT_EQ(syncify(client.multimodal_embed(Json::array({{{"content", Json::array({part("text", "a")})}}}), {{"model", "voyage-multimodal-3.5"}})),
            Json({{"embeddings", Json::array({fake::embedding(0)})}}));
  // One chunk in the first document and two in the second. With unequal lengths, a mix-up of
  // document and chunk index shows in the result.
  const Json documents = Json::array({Json::array({"a"}), Json::array({"b", "c"})});
  EXPECT_EQ(syncify(client.contextualized_embed(documents, {{"model", "voyage-context-4"}})),
            Json({{"results", Json::array({{{"index", 0}, {"embeddings", Json::array({fake::chunk_embedding(0, 0)})}},
                                           {{"index", 1}, {"embeddings", Json::array({fake::chunk_embedding(1, 0), fake::chunk_embedding(1, 1)})}}})}}));
  // No input type: null on the wire, as the SDK sends it.
  EXPECT_TRUE((*server.requests_to("/voyage/v1/embeddings").front().json)["input_type"].is_null());

  // The input list is the call's own argument: a parameter of that name is refused, nothing sent.
  const std::size_t before = server.request_count();
  // The list is already given as the first argument, so even an empty `input` counts as a second
  // value.
  EXPECT_EQ(failure_text([&] { syncify(client.embed(Json::array({"a"}), {{"model", "m"}, {"input", Json::array()}})); }),
            "AsyncClient.embed() got multiple values for keyword argument 'input'");
  EXPECT_EQ(server.request_count(), before);
}

// Covers the environment, the default address, the missing key and the keyword form, with the
// variables changed inside blocks to keep the cases apart.
TEST(VoyageClient, KeyAndBaseUrlSources) {
  FakeServer server;
  fake::add_routes(server, "/voyage/v1");
  fake::add_routes(server, "/env");
  {
    ScopedEnv key("VOYAGE_API_KEY", "pa-env-key-9876543210");
    ScopedEnv url("VOYAGE_API_BASE", (server.base_url() + "/env").c_str());
    // Only the proxy setting is touched, so key and address must come from the two variables
    // above.
    ClientOptions options;
    options.transport.proxy.from_environment = false;
    AsyncClient client(options);
    EXPECT_EQ(client.base_url(), server.base_url() + "/env");
    syncify(client.embed(Json::array({"a"}), {{"model", "voyage-4-lite"}}));
    // The key travels as a bearer token in the authorization header.
    EXPECT_EQ(server.requests_to("/env/embeddings").back().header("authorization").value_or(""), "Bearer pa-env-key-9876543210");
  }
  {
    // Both variables are unset, so the default address and the missing-key error do not depend on
    // the machine running the test.
    ScopedEnv key("VOYAGE_API_KEY", nullptr);
    ScopedEnv url("VOYAGE_API_BASE", nullptr);
    EXPECT_EQ(AsyncClient({.api_key = SecretStr(kKey)}).base_url(), "https://api.voyageai.com/v1");
    const ExternalError error = client_layer::error_of([] { AsyncClient client(ClientOptions{}); });
    // The missing key is reported under the authentication class although no server has answered:
    // the constructor throws it.
    EXPECT_EQ(error.qualified_name(), names::kAuthenticationError);
    EXPECT_NE(std::string(error.what()).find("VOYAGE_API_KEY"), std::string::npos) << error.what();
  }
  // The invoker's form: the named key and the further keywords.
  EXPECT_EQ(failure_text([] { AsyncClient::from_kwargs(SecretStr(kKey), {{"api_key", "other"}}); }),
            "AsyncClient() got multiple values for keyword argument 'api_key'");
  EXPECT_EQ(failure_text([] { AsyncClient::from_kwargs(SecretStr(kKey), {{"organization", "o"}}); }),
            "AsyncClient.__init__() got an unexpected keyword argument 'organization'");
  // Accepted keywords end up in the client's options. Zero for `max_retries` has to be kept as a
  // real value and not read as unset.
  auto client = AsyncClient::from_kwargs(
      SecretStr(kKey), {{"base_url", server.base_url() + "/voyage/v1"}, {"timeout", 7.5}, {"max_retries", 0}});
  EXPECT_EQ(client->options().timeout, 7.5);
  EXPECT_EQ(client->options().max_retries, 0);
  syncify(client->embed(Json::array({"a"}), {{"model", "voyage-4-lite"}}));
  // The earlier request went to the /env prefix, so this is the only one here.
  EXPECT_EQ(server.requests_to("/voyage/v1/embeddings").size(), 1u);
}

// Each status must give its class, and the key must be masked both in the message and in the
// parsed body. A last case covers a reply that is not JSON.
TEST(VoyageErrors, EachStatusIsTheSdkClassAndTheKeyNeverShows) {
  FakeServer server;
  // The error body repeats the key, as a proxy echoing the request might.
  server.on("POST", "/voyage/v1/embeddings", [](const RecordedRequest& request) {
    const std::string model = (*request.json)["model"];
    // Cuts off the seven characters of "status-": "status-429" gives 429, so one route serves the
    // whole table.
    const int status = std::stoi(model.substr(7));
    return Reply::json({{"detail", std::string("bad key ") + kKey}}, status);
  });
  // Plain text instead of JSON, used by the last check of this test. It sits on another endpoint
  // so that it does not disturb the table.
  server.on("POST", "/voyage/v1/multimodalembeddings", std::vector<Reply>{Reply::text("upstream said no", 502)});
  AsyncClient client(loopback(server));
  // The mapping goes by single status, not by range: 500 is a server error, 502 to 504 mean the
  // service is unavailable, and 501 falls back to the general API error just as 418 does.
  const std::vector<std::pair<int, std::string_view>> table = {
      {400, names::kInvalidRequestError},     {404, names::kInvalidRequestError},
      {415, names::kInvalidRequestError},     {422, names::kInvalidRequestError},
      {401, names::kAuthenticationError},     {403, names::kAuthenticationError},
      {429, names::kRateLimitError},          {500, names::kServerError},
      {502, names::kServiceUnavailableError}, {503, names::kServiceUnavailableError},
      {504, names::kServiceUnavailableError}, {418, names::kAPIError},
      {501, names::kAPIError},
  };
  for (const auto& [status, name] : table) {
    SCOPED_TRACE(status);
    // The initializer gives the lambda its own copy, as `status` is a structured binding.
    const ExternalError error = client_layer::error_of(
        [&, status = status] { syncify(client.embed(Json::array({"a"}), {{"model", "status-" + std::to_string(status)}})); });
    EXPECT_EQ(error.qualified_name(), name);
    EXPECT_EQ(error.attribute("http_status"), status);
    EXPECT_EQ(error.attribute("response")["status_code"], status);
    // The message is the reply's `detail` text alone, without the status, and with the key
    // replaced by ten asterisks.
    EXPECT_EQ(std::string(error.what()), "bad key **********");
    EXPECT_EQ(error.attribute("json_body").dump().find(kKey), std::string::npos);
  }
  // A body without "detail" is reported as an answer the SDK cannot read.
  const ExternalError unreadable = client_layer::error_of(
      [&] { syncify(client.multimodal_embed(Json::array(), {{"model", "voyage-multimodal-3.5"}})); });
  // The class still follows the status, 502, even though the body could not be read; only the
  // message changes, and it quotes the body and the status.
  EXPECT_EQ(unreadable.qualified_name(), names::kServiceUnavailableError);
  EXPECT_EQ(std::string(unreadable.what()), "Invalid response object from API: 'upstream said no' (HTTP response code was 502)");
}

// A late reply and a closed port must give different classes, and both keep the underlying failure
// as their cause.
TEST(VoyageErrors, TransportFailuresAreTheSdkClassesWithTheirCause) {
  struct Row {
    const char* name;
    bool slow;
    std::string_view expected;
  };
  for (const Row& row : {Row{"timeout", true, names::kTimeout}, Row{"connection refused", false, names::kAPIConnectionError}}) {
    SCOPED_TRACE(row.name);
    auto server = std::make_unique<FakeServer>();
    // The reply would come after two seconds, well past the 0.2 second timeout. In the refused row
    // it is never asked for.
    server->on("POST", "/voyage/v1/embeddings", std::vector<Reply>{Reply::json({{"data", Json::array()}}).with_delay(2s)});
    // Taken before the reset below, because the address is read from the living server.
    ClientOptions options = loopback(*server);
    options.timeout = 0.2;
    if (!row.slow) server.reset();  // the port is closed by now
    AsyncClient client(options);
    const ExternalError error = client_layer::error_of([&] { syncify(client.embed(Json::array({"a"}), {{"model", "m"}})); });
    EXPECT_EQ(error.qualified_name(), row.expected);
    EXPECT_NE(error.cause(), nullptr);
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace zintra_clients::voyage
