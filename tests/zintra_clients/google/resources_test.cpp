// The Gemini API's files, batches and file-search stores through our layer against the fake
// (support/google_fake.hpp): resumable uploads in chunks, the upload URL kept on the base URL's
// origin, resource names, listings that stop, and the refusals on Vertex AI.
#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "support/google_client_kit.hpp"
#include "support/google_fake.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::google {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::google_fake;
namespace test_kit = zintra_test_support::google_client_kit;

constexpr const char* kResourcesKey = "AIza-resources-test-key";

// The small chunk size lets a test see several chunks with a few bytes of data; the other tests
// keep the default, under which their short contents fit into one chunk.
ClientOptions resources_gemini(const FakeServer& server, std::size_t chunk_size = kUploadChunkSize) {
  ClientOptions o;
  o.upload_chunk_size = chunk_size;
  return test_kit::gemini_options(server, std::move(o), kResourcesKey);
}

// Matches by path prefix and whatever the method, unlike the server's own requests_to, which takes
// a method and a path. The result holds copies in the order of arrival, so later requests do not
// change it.
std::vector<RecordedRequest> requests_to(const FakeServer& server, std::string_view path_prefix) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path.starts_with(path_prefix)) out.push_back(r);
  return out;
}

TEST(GoogleResources, ResumableUploadSendsChunksAtTheirOffsetsToTheBaseOrigin) {
  FakeServer server;
  fake::add_routes(server);
  Client client(resources_gemini(server, 4));
  const std::string data = "0123456789";  // three chunks of at most four bytes
  // The MIME type steers the fake: with this one it reports the new file as PROCESSING, which the
  // reads further down depend on.
  Json file = syncify(client.aio().files().upload(data, {{"mime_type", fake::kProcessingMimeType}}));
  EXPECT_EQ(file["state"], "PROCESSING");
  EXPECT_EQ(file["sizeBytes"], "10");

  // The fake answered the start with an upload URL on https://uploads.invalid: every chunk
  // still reached the base URL's server, with the key.
  auto sent = requests_to(server, "/upload/");
  // One start request and three chunks. The loop below reads sent[i + 1], so a wrong count must
  // stop the test here.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].header("x-goog-upload-command"), "start");
  EXPECT_EQ(sent[0].header("x-goog-upload-header-content-length"), "10");
  // Ten bytes in chunks of four give offsets 0, 4 and 8, the last chunk holding two bytes. That
  // last one carries "upload, finalize" in a single request, so no separate closing request
  // follows.
  const std::vector<std::tuple<std::string, std::string, std::string>> chunks = {
      {"upload", "0", "0123"}, {"upload", "4", "4567"}, {"upload, finalize", "8", "89"}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordedRequest& r = sent[i + 1];
    EXPECT_EQ(r.header("x-goog-upload-command"), std::get<0>(chunks[i]));
    EXPECT_EQ(r.header("x-goog-upload-offset"), std::get<1>(chunks[i]));
    EXPECT_EQ(r.body, std::get<2>(chunks[i]));
    EXPECT_EQ(r.header("x-goog-api-key"), kResourcesKey);
    // The origin of the upload URL is replaced, but its query must survive, since upload_id is
    // what ties a chunk to the upload that was started.
    EXPECT_TRUE(r.query.starts_with("upload_id=")) << r.query;
  }
  // The file is read until the service is done with it.
  const std::string name = file["name"].get<std::string>();
  // The fake moves on with each read: the first still says PROCESSING, the second ACTIVE. The
  // order of these two lines therefore matters.
  EXPECT_EQ(syncify(client.aio().files().get(name))["state"], "PROCESSING");
  EXPECT_EQ(syncify(client.aio().files().get(name))["state"], "ACTIVE");

  // An empty file is one finalizing request without bytes.
  Json empty = syncify(client.aio().files().upload("", {{"mime_type", "text/plain"}}));
  EXPECT_EQ(empty["sizeBytes"], "0");
}

TEST(GoogleResources, UploadsTheServerDoesNotFinalizeAreRefused) {
  // A case lists the server's replies in order, first to the start request and then to the chunk.
  // "abc" fits into one chunk, so the first chunk is also the last, and its status header decides
  // the error: "cancelled" and "active" lead to different messages.
  const std::vector<std::tuple<std::string, std::vector<Reply>, std::string>> cases = {
      {"no upload URL", {Reply::text("")}, "Failed to get upload url."},
      {"not finalized",
       {Reply::text("").with_header("x-goog-upload-url", "/up?upload_id=1"),
        Reply::json(Json::object()).with_header("x-goog-upload-status", "cancelled")},
       "Failed to upload file: Upload status is not finalized."},
      {"still active after the last byte",
       {Reply::text("").with_header("x-goog-upload-url", "/up?upload_id=1"),
        Reply::text("").with_header("x-goog-upload-status", "active")},
       "All content has been uploaded, but the upload status is not finalized."},
  };
  for (const auto& [label, replies, message] : cases) {
    SCOPED_TRACE(label);
    FakeServer server;
    server.on("POST", "/upload/v1beta/files", {replies[0]});
    // The first case has no second reply, because without an upload URL the client must give up
    // before sending any bytes. In the others the relative URL "/up?upload_id=1" is resolved
    // against the base URL and so reaches this route.
    if (replies.size() > 1) server.on("POST", "/up", {replies[1]});
    Client client(resources_gemini(server));
    try {
      syncify(client.aio().files().upload("abc", {{"mime_type", "text/plain"}}));
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(message)) << e.what();
    }
  }
}

TEST(GoogleResources, ResourceNamesAreCheckedSegmentBySegment) {
  FakeServer server;
  fake::add_routes(server);
  Client client(resources_gemini(server));
  auto& aio = client.aio();
  // Refused before anything is sent.
  for (const std::string bad : {"", "files/", "files/..", "..", "files/a/b", "batches/x", "files/./x", "/files/a"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(syncify(aio.files().get(bad)), zintra_core::ValueError);
    EXPECT_THROW(syncify(aio.files().delete_(bad)), zintra_core::ValueError);
  }
  for (const std::string bad : {"files/x", "batches/..", "batches/x/y"})
    EXPECT_THROW(syncify(aio.batches().get(bad)), zintra_core::ValueError) << bad;
  for (const std::string bad : {"fileSearchStores/s", "fileSearchStores/s/documents/d", "fileSearchStores/s/upload/x/o",
                                "fileSearchStores/../operations/o", "files/s/operations/o"})
    EXPECT_THROW(syncify(aio.operations().get(bad)), zintra_core::ValueError) << bad;
  EXPECT_THROW(syncify(aio.file_search_stores().delete_("fileSearchStores/a/b")), zintra_core::ValueError);
  // Checked before the valid names below send their requests. It shows that the errors above came
  // from the local name check and not from an answer of the server.
  EXPECT_EQ(server.request_count(), 0u);

  // A bare id gets its collection; a name is percent-encoded segment by segment.
  server.on("GET", "/v1beta/files/a%3Fb", {Reply::json({{"name", "files/a?b"}})});
  EXPECT_EQ(syncify(aio.files().get("a?b"))["name"], "files/a?b");
  EXPECT_THROW(syncify(aio.files().get("missing")), zintra_core::ExternalError);  // the service's 404
}

TEST(GoogleResources, ListingsFollowEveryPageAndStopWhenATokenRepeats) {
  FakeServer server;
  // The first page has two files and the token t1, the second has one file and t1 again. The
  // listing keeps all three files and stops there, since following a repeated token could go on
  // forever.
  server.on("GET", "/v1beta/files",
            {Reply::json({{"files", Json::array({{{"name", "files/a"}}, {{"name", "files/b"}}})}, {"nextPageToken", "t1"}}),
             Reply::json({{"files", Json::array({{{"name", "files/c"}}})}, {"nextPageToken", "t1"}})});
  // Batches come back under the key "operations". The first page has no token and so ends the
  // listing; the second reply would be used only if the client asked once more.
  server.on("GET", "/v1beta/batches", {Reply::json({{"operations", Json::array({{{"name", "batches/x"}}})}}),
                                       Reply::json({{"operations", Json::array()}})});
  // A collection without entries is answered with an empty object, and the missing list must read
  // as an empty listing, not as an error.
  server.on("GET", "/v1beta/fileSearchStores", {Reply::json(Json::object())});
  Client client(resources_gemini(server));
  auto files = syncify(client.aio().files().list({{"page_size", 2}}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]["name"], "files/c");
  auto sent = requests_to(server, "/v1beta/files");
  ASSERT_EQ(sent.size(), 2u);  // the second page repeated its token: no third request
  // The page size is repeated along with the token on the second request, and both names are
  // converted to camelCase.
  EXPECT_EQ(sent[1].query, "pageSize=2&pageToken=t1");
  EXPECT_EQ(syncify(client.aio().batches().list()).size(), 1u);
  EXPECT_TRUE(syncify(client.aio().file_search_stores().list()).empty());
  EXPECT_THROW(syncify(client.aio().files().list({{"filter", "x"}})), zintra_core::ValueError);  // not a field
}

TEST(GoogleResources, VertexAiRefusesEveryGeminiOnlyServiceBeforeAnyRequest) {
  FakeServer server;
  fake::add_routes(server);
  ClientOptions o;
  o.vertexai = true;
  o.project = fake::kProject;
  o.location = fake::kLocation;
  // The signer's token URL points at the same server, so even a token fetch made ahead of the
  // refusal would show in the request count at the end.
  o.credentials = std::make_shared<const test_kit::FixedSigner>(server.url("/token"), "assertion");
  o.http_options.base_url = server.base_url();
  // Keeps proxy variables of the machine that runs the test from changing where requests go.
  o.transport.proxy.from_environment = false;
  Client client(std::move(o));
  auto& aio = client.aio();
  // Wrapped as functions so that one loop can check them alike: each must throw a ValueError with
  // the identical message. A new service that exists just on the Gemini API needs its own entry
  // here to be covered.
  const std::vector<std::function<void()>> calls = {
      [&] { syncify(aio.files().upload("x", {{"mime_type", "text/plain"}})); },
      [&] { syncify(aio.files().get("files/a")); },
      [&] { syncify(aio.files().list()); },
      [&] { syncify(aio.files().delete_("files/a")); },
      [&] { syncify(aio.batches().create(fake::kModel, {})); },
      [&] { syncify(aio.batches().get("batches/a")); },
      [&] { syncify(aio.batches().list()); },
      [&] { syncify(aio.batches().cancel("batches/a")); },
      [&] { syncify(aio.file_search_stores().create()); },
      [&] { syncify(aio.file_search_stores().list()); },
      [&] { syncify(aio.file_search_stores().delete_("fileSearchStores/a")); },
      [&] { syncify(aio.file_search_stores().upload_to_file_search_store("fileSearchStores/a", "x", {{"mime_type", "text/plain"}})); },
      [&] { syncify(aio.operations().get("fileSearchStores/a/operations/o")); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      calls[i]();
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_STREQ(e.what(), kGeminiOnlyMessage);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zintra_clients::google
