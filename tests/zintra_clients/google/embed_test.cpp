// The Google layer's embed-content call against the loopback fake: the requests of each route
// compared with what the official SDK sends (tests/data/google_embed/sdk_requests.json, written by
// scripts/sdk-check.sh), one answer shape on every route, and the refusals made before sending.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/google_client_kit.hpp"
#include "support/google_fake.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

// Its own namespace: the test executable is built as one unity unit with the layer's other tests.
namespace zintra_clients::google::embed_test {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
namespace fake = zintra_test_support::google_fake;
namespace test_kit = zintra_test_support::google_client_kit;
namespace client_layer = zintra_test_support::client_layer;

// Kept as base64 text because the inlineData part carries its bytes as a JSON string. Both tests
// put this same image in their requests, so a change here also has to agree with the recorded
// fixture.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

ClientOptions gemini(const FakeServer& server) { return test_kit::gemini_options(server); }
ClientOptions vertex(const FakeServer& server) { return test_kit::vertex_options(server); }

// The caller's forms: texts, and a list of a text and an inline part for one content.
Json mixed_contents() {
  // The outer array lists contents and an inner array lists the parts of one content. This gives
  // two contents, the first with one part and the second with two, which is why the cases using it
  // expect the pairs {0, 1} and {1, 2}.
  return Json::array({"T1", Json::array({"T2", {{"inlineData", {{"mimeType", "image/png"}, {"data", kPng}}}}})});
}

// Reduces a reply to its vectors, in reply order. Both lookups use at(), so a reply without
// "embeddings", or an entry without "values", throws instead of comparing as empty.
Json values_of(const Json& reply) {
  Json out = Json::array();
  for (const Json& entry : reply.at("embeddings")) out.push_back(entry.at("values"));
  return out;
}

// Each pair is a content's index and its number of parts. For example, {{0, 1}, {1, 2}} with 3
// dimensions asks the fake for the vector of content 0 with one part, then of content 1 with two
// parts. Order matters, since the result is compared as an array.
Json expected(std::initializer_list<std::pair<std::size_t, std::size_t>> vectors, int dimensions) {
  Json out = Json::array();
  for (const auto& [index, parts] : vectors) out.push_back(fake::embedding_values(index, parts, dimensions));
  return out;
}

// Turns a recorded request into the shape of a fixture entry. The query and body_bytes fields are
// constants here, so an entry matches only if it holds an empty array and null there.
Json describe(const RecordedRequest& r) {
  Json content_type = nullptr;
  // Parameters after the media type are dropped: "application/json; charset=utf-8" becomes
  // "application/json". Without a semicolon, find returns npos and substr keeps the whole value.
  if (auto ct = r.header("content-type")) content_type = ct->substr(0, ct->find(';'));
  Json headers = Json::object();
  // A header that was not sent is written as null rather than skipped, so a header that is missing
  // and one that is sent unexpectedly both show up as a difference.
  for (const char* name : {"authorization", "x-goog-api-key", "x-server-timeout", "x-goog-upload-protocol",
                           "x-goog-upload-command", "x-goog-upload-offset", "x-goog-upload-header-content-length",
                           "x-goog-upload-header-content-type"})
    headers[name] = r.header(name) ? Json(*r.header(name)) : Json(nullptr);
  return {{"method", r.method},   {"path", r.path},       {"query", Json::array()}, {"content_type", content_type},
          {"headers", headers},   {"json", r.json.value_or(Json(nullptr))},         {"body_bytes", nullptr}};
}

// Key order is not part of the wire format.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

TEST(GoogleEmbedContent, RequestsMatchWhatTheOfficialSdkSendsAndEveryRouteAnswersAlike) {
  const Json fixture = client_layer::sdk_requests("google_embed");
  FakeServer server;
  fake::add_routes(server);
  Client google(gemini(server));
  Client vertex_client(vertex(server));
  auto& gm = google.aio().models();
  auto& vm = vertex_client.aio().models();
  struct Case {
    std::string label;
    std::function<Json()> call;
    Json vectors;
  };
  // Labels double as the fixture's keys, so renaming one means renaming it there too. The lambdas
  // capture by reference and run only in the loop below, while the clients are still alive. Cases
  // that set output_dimensionality to 3 expect vectors of that length; the one that omits it
  // expects kEmbeddingDimensions.
  const std::vector<Case> cases = {
      {"gemini batchEmbedContents",
       [&] {
         return syncify(gm.embed_content(fake::kEmbedModel, Json::array({"T1", "T2"}),
                                         {{"task_type", "RETRIEVAL_DOCUMENT"}, {"title", "Doc"}, {"output_dimensionality", 3}}));
       },
       expected({{0, 1}, {1, 1}}, 3)},
      {"gemini batchEmbedContents (mixed content)",
       [&] { return syncify(gm.embed_content(fake::kMultimodalEmbedModel, mixed_contents())); },
       expected({{0, 1}, {1, 2}}, fake::kEmbeddingDimensions)},
      {"vertex embedContent",
       [&] {
         return syncify(vm.embed_content(fake::kEmbedModel, Json::array({"T1"}),
                                         {{"task_type", "RETRIEVAL_QUERY"}, {"output_dimensionality", 3}, {"auto_truncate", true}}));
       },
       expected({{0, 1}}, 3)},
      {"vertex batchEmbedContents",
       [&] { return syncify(vm.embed_content(fake::kMultimodalEmbedModel, mixed_contents(), {{"output_dimensionality", 3}})); },
       expected({{0, 1}, {1, 2}}, 3)},
      {"vertex predict",
       [&] {
         return syncify(vm.embed_content(fake::kTextEmbedModel, Json::array({"T1", "T2"}),
                                         {{"task_type", "RETRIEVAL_DOCUMENT"},
                                          {"title", "Doc"},
                                          {"output_dimensionality", 3},
                                          {"auto_truncate", true},
                                          {"mime_type", "text/plain"}}));
       },
       expected({{0, 1}, {1, 1}}, 3)},
  };
  // Equal sizes here, together with the contains check per label below, pair the cases with the
  // fixture entries one to one, as long as the labels stay distinct.
  ASSERT_EQ(fixture.size(), cases.size()) << "a call of the fixture has no counterpart here, or the reverse";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fixture.contains(c.label));
    // One server serves all the cases and its request list keeps growing, so the count taken
    // before the call marks where this case's own requests begin.
    const std::size_t before = server.requests().size();
    const Json reply = c.call();
    EXPECT_EQ(values_of(reply), c.vectors);
    std::vector<RecordedRequest> sent = server.requests();
    Json ours = Json::array();
    // Requests to /token are left out of the comparison; the others stay in the order they were
    // recorded.
    for (std::size_t i = before; i < sent.size(); ++i)
      if (sent[i].path != "/token") ours.push_back(describe(sent[i]));
    // Whole lists are compared, so an extra, missing or reordered request fails the case as well
    // as a changed one.
    EXPECT_EQ(unordered(ours), unordered(fixture[c.label]));
  }
}

TEST(GoogleEmbedContent, RefusesBeforeSending) {
  FakeServer server;
  fake::add_routes(server);
  Client google(gemini(server));
  Client vertex_client(vertex(server));
  // A single content made of a text and an image, unlike mixed_contents(), so the refusal it
  // triggers cannot be put down to the number of contents.
  const Json image_content = Json::array({Json::array({"T2", {{"inlineData", {{"mimeType", "image/png"}, {"data", kPng}}}}})});
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Each message is searched for as a substring, so a row may give just the part that matters, as
  // the row with two texts of one content does.
  const std::vector<Row> rows = {
      {"a Vertex-only setting on the Gemini API",
       [&] { syncify(google.aio().models().embed_content(fake::kEmbedModel, Json::array({"a"}), {{"auto_truncate", true}})); },
       "auto_truncate parameter is not supported in Gemini API."},
      {"the MIME type on the Gemini API",
       [&] { syncify(google.aio().models().embed_content(fake::kEmbedModel, Json::array({"a"}), {{"mime_type", "text/plain"}})); },
       "mime_type parameter is not supported in Gemini API."},
      {"an unknown setting",
       [&] { syncify(google.aio().models().embed_content(fake::kEmbedModel, Json::array({"a"}), {{"dimensions", 3}})); },
       "1 validation error for EmbedContentConfig\ndimensions\n  Extra inputs are not permitted"},
      {"an image on the predict route",
       [&] { syncify(vertex_client.aio().models().embed_content(fake::kTextEmbedModel, image_content)); },
       "Only text contents can be embedded with model 'text-embedding-005' on Vertex AI. Use a Gemini embedding model "
       "for other contents and retry."},
      {"two texts of one content on the predict route",
       [&] { syncify(vertex_client.aio().models().embed_content(fake::kTextEmbedModel, Json::array({Json::array({"a", "b"})}))); },
       "Only text contents can be embedded with model 'text-embedding-005' on Vertex AI."},
      {"several contents for a MaaS model",
       [&] { syncify(vertex_client.aio().models().embed_content(fake::kMaasEmbedModel, Json::array({"a", "b"}))); },
       "The embedContent API for this model only supports one content at a time."},
      {"no contents",
       [&] { syncify(google.aio().models().embed_content(fake::kEmbedModel, Json::array())); }, "contents are required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      // Reached only when the call returned normally. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const zintra_core::Exception& error) {
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
  }
  // Checked once after all rows, because they share the server. Only /token may have been
  // contacted; any other path means a refused call still sent its request.
  for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/token") << "sent " << request.path;
}

}  // namespace
}  // namespace zintra_clients::google::embed_test
