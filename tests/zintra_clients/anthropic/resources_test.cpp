// The Message Batches, Files and Skills calls of the Anthropic client layer against the loopback
// fake (support/anthropic_fake.hpp): results read as JSON lines and where they are fetched from,
// paging, exact download bytes, multipart forms, ids in paths and the status errors.
#include <gtest/gtest.h>

#include "support/anthropic_fake.hpp"
#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::anthropic {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
namespace client_layer = zintra_test_support::client_layer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::anthropic_fake;

constexpr const char* kResourcesKey = "sk-ant-resources-7f3a9c21";

class AnthropicResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server); }

  AsyncAnthropic& client() {
    if (!client_) {
      ClientOptions options{.api_key = SecretStr(kResourcesKey), .base_url = server.base_url(), .timeout = 5.0};
      options.transport.proxy.from_environment = false;
      client_ = std::make_unique<AsyncAnthropic>(std::move(options));
    }
    return *client_;
  }


  std::vector<Json> results_of(const std::string& batch_id) {
    return client_layer::read_stream([&] { return client().beta().messages().batches().results(batch_id); });
  }


  FakeServer server;

 private:
  std::unique_ptr<AsyncAnthropic> client_;
};

TEST_F(AnthropicResourcesTest, BatchResultsArriveAsJsonLinesInTheFilesOrder) {
  const std::vector<Json> lines = results_of(fake::kBatchId);
  EXPECT_EQ(lines, fake::batch_result_lines());
  const auto fetched = server.requests_to(std::string("/v1/messages/batches/") + fake::kBatchId + "/results");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].header("accept"), "application/binary");
  EXPECT_EQ(fetched[0].header("anthropic-beta"), kMessageBatchesBeta);
  EXPECT_EQ(fetched[0].header("x-api-key"), kResourcesKey);
}

TEST_F(AnthropicResourcesTest, BatchResultsUrlIsFollowedOnlyOnTheConfiguredOrigin) {
  // Another origin: the key is not sent there; the batch's results path here is asked instead.
  EXPECT_EQ(results_of(fake::kForeignResultsBatchId), fake::batch_result_lines());
  EXPECT_EQ(server.requests_to(std::string("/v1/messages/batches/") + fake::kForeignResultsBatchId + "/results").size(), 1u);

  // The configured origin: the URL the service gave is used as it stands.
  server.on("GET", "/v1/messages/batches/msgbatch_fake_elsewhere", [this](const RecordedRequest&) {
    return Reply::json(fake::batch_object("msgbatch_fake_elsewhere", "ended", server.url("/exports/results.jsonl?part=1")));
  });
  server.on("GET", "/exports/results.jsonl",
            [](const RecordedRequest&) { return Reply::text(fake::batch_result_lines()[2].dump() + "\n", 200, "application/binary"); });
  EXPECT_EQ(results_of("msgbatch_fake_elsewhere"), std::vector<Json>{fake::batch_result_lines()[2]});
  const auto exported = server.requests_to("/exports/results.jsonl");
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].query, "part=1");
}

TEST_F(AnthropicResourcesTest, ResultsUrlAnsweringARedirectRaisesInsteadOfGivingNoResults) {
  // Redirects are not followed (the key would go along): each is a failed call, never zero results.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const std::string id = "msgbatch_redirect_" + std::to_string(status);
    server.on("GET", "/v1/messages/batches/" + id, [this, id](const RecordedRequest&) {
      return Reply::json(fake::batch_object(id, "ended", server.url("/exports/" + id + ".jsonl")));
    });
    server.on("GET", "/exports/" + id + ".jsonl", {Reply::text("", status).with_header("location", "https://elsewhere.example/r")});
    try {
      results_of(id);
      ADD_FAILURE() << "a redirect read as a batch without results";
    } catch (const ExternalError& e) {
      EXPECT_EQ(e.qualified_name(), "anthropic.APIStatusError");
      EXPECT_EQ(e.attributes()["status_code"], status);
      EXPECT_EQ(std::string(e.what()).find(kResourcesKey), std::string::npos);
    }
  }
}

TEST_F(AnthropicResourcesTest, ResultLinesAreHandedOutAsSentAndALongLineOnlyAsItsHead) {
  // Pieces that cut lines anywhere, CRLF ends, a blank line, a line longer than the limit (its
  // head only, the rest skipped across reads) and a last line without its end.
  const std::string long_line(40, 'x');
  server.on("GET", "/v1/messages/batches/msgbatch_lines", [this](const RecordedRequest&) {
    return Reply::json(fake::batch_object("msgbatch_lines", "ended", server.url("/exports/lines.jsonl")));
  });
  server.on("GET", "/exports/lines.jsonl",
            {Reply::chunks({"{\"a\":1}\r\n\n{\"b\"", ":2}\n" + long_line.substr(0, 25), long_line.substr(25) + "\n{\"c\":3}"})});
  std::vector<std::string> lines;
  syncify([&]() -> Task<void> {
    auto opening = client().beta().messages().batches().results("msgbatch_lines");
    auto stream = co_await std::move(opening);
    while (true) {
      auto next = stream->next_line(10);
      std::optional<std::string> line = co_await std::move(next);
      if (!line) break;
      lines.push_back(*line);
    }
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}\r", "", "{\"b\":2}", std::string(11, 'x'), "{\"c\":3}"}));
}

TEST_F(AnthropicResourcesTest, BatchWithoutResultsUrlRaisesTheSdksError) {
  try {
    results_of(fake::kRunningBatchId);
    FAIL() << "expected anthropic.AnthropicError";
  } catch (const ExternalError& e) {
    EXPECT_EQ(e.qualified_name(), "anthropic.AnthropicError");
    EXPECT_EQ(std::string(e.what()), "No `results_url` for the given batch; Has it finished processing? in_progress");
  }
}

TEST_F(AnthropicResourcesTest, FileListingFollowsNextPageUntilTheLastPage) {
  const std::vector<Json> files = client_layer::read_stream([&]() -> Task<std::unique_ptr<PagedItems>> { co_return client().beta().files().list(); });
  ASSERT_EQ(files.size(), static_cast<std::size_t>(fake::kListedFiles));
  EXPECT_EQ(files[0]["id"], fake::kFileId);
  EXPECT_EQ(files[4]["filename"], "Grüße.md");
  EXPECT_EQ(server.requests_to("/v1/files").size(), 3u);
}

TEST_F(AnthropicResourcesTest, FileListingStopsAtATokenItHasAlreadyUsed) {
  FakeServer looping;
  Json page = {{"data", Json::array({fake::file_metadata("file_loop", "loop.txt", "text/plain", 4)})},
               {"has_more", true},
               {"next_page", "same_page"}};
  looping.on("GET", "/v1/files", {Reply::json(page)});
  ClientOptions options{.api_key = SecretStr(kResourcesKey), .base_url = looping.base_url(), .timeout = 5.0};
  options.transport.proxy.from_environment = false;
  AsyncAnthropic looping_client(std::move(options));
  const std::vector<Json> files = client_layer::read_stream([&]() -> Task<std::unique_ptr<PagedItems>> { co_return looping_client.beta().files().list(); });
  // The first page, then the page the token names, which names itself again: two requests.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(looping.request_count(), 2u);
}

TEST_F(AnthropicResourcesTest, DownloadKeepsEveryByteAndUploadSendsTheFilePart) {
  EXPECT_EQ(syncify(client().beta().files().download(fake::kFileId)), fake::file_content());

  const std::string data("a\0b\xff", 4);
  const Json uploaded = syncify(client().beta().files().upload({"Grüße.bin", data, "application/octet-stream"}));
  EXPECT_EQ(uploaded["size_bytes"], 4);
  EXPECT_EQ(uploaded["filename"], "Grüße.bin");
  const auto posts = server.requests_to("/v1/files");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].parts.size(), 1u);
  EXPECT_EQ(posts[0].parts[0].data, data);
}

TEST_F(AnthropicResourcesTest, SkillUploadsSendTheirFilesAndFieldsAsAForm) {
  const FileUpload zip{"pdf-tools.zip", std::string("PK\x03\x04", 4), "application/zip"};
  const Json skill = syncify(client().beta().skills().create({zip}, {{"display_title", "PDF tools"}, {"betas", {"x-1"}}}));
  EXPECT_EQ(skill["display_title"], "PDF tools");
  const auto posts = server.requests_to("/v1/skills");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("anthropic-beta"), "x-1,skills-2025-10-02");
  ASSERT_EQ(posts[0].parts.size(), 2u);
  EXPECT_EQ(posts[0].parts[0].name, "display_title");
  EXPECT_EQ(posts[0].parts[0].data, "PDF tools");
  EXPECT_EQ(posts[0].parts[1].name, "files[]");
  EXPECT_EQ(posts[0].parts[1].filename, "pdf-tools.zip");
  EXPECT_EQ(posts[0].parts[1].content_type, "application/zip");
  EXPECT_EQ(posts[0].parts[1].data, zip.data);

  // A "files" keyword would be a second value for the files.
  EXPECT_THROW(syncify(client().beta().skills().versions().create(fake::kSkillId, {zip}, {{"files", "x"}})),
               zintra_core::TypeError);
}

TEST_F(AnthropicResourcesTest, IdsArePathSegmentsAndAnEmptyIdIsRefused) {
  EXPECT_THROW(syncify(client().beta().files().retrieve_metadata("a/b c?d")), ExternalError);
  EXPECT_EQ(server.requests().back().target, "/v1/files/a%2Fb%20c%3Fd");
  EXPECT_EQ(server.requests().back().header("anthropic-beta"), kFilesBeta);

  const std::size_t before = server.request_count();
  for (auto call : std::vector<std::function<void()>>{
           [&] { syncify(client().beta().files().del("")); },
           [&] { syncify(client().beta().messages().batches().cancel("")); },
           [&] { syncify(client().beta().skills().versions().retrieve("", fake::kSkillId)); },
       })
    EXPECT_THROW(call(), zintra_core::ValueError);
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(AnthropicResourcesTest, StatusRepliesRaiseTheSdksStatusErrors) {
  struct Case {
    std::function<void()> call;
    const char* error;
    int status;
  };
  const std::vector<Case> cases = {
      {[&] { syncify(client().beta().files().retrieve_metadata(fake::kMissingFileId)); }, "anthropic.NotFoundError", 404},
      {[&] { syncify(client().beta().skills().retrieve(fake::kMissingSkillId)); }, "anthropic.NotFoundError", 404},
      {[&] { syncify(client().beta().skills().versions().del(fake::kFlakyVersion, fake::kFlakySkillId)); },
       "anthropic.InternalServerError", 500},
      {[&] { syncify(client().beta().messages().batches().create({})); }, "anthropic.BadRequestError", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      c.call();
      ADD_FAILURE() << "expected " << c.error;
    } catch (const ExternalError& e) {
      EXPECT_EQ(e.qualified_name(), c.error);
      EXPECT_EQ(e.attribute("status_code"), c.status);
    }
  }
}

// Each call's task owns its ids: the tasks are made from temporary texts, stored, and awaited
// once the texts are gone.
TEST_F(AnthropicResourcesTest, StoredTasksOwnTheirIds) {
  auto id = [](const char* text) { return std::string(text); };
  const std::string version = fake::versions_of(fake::kSkillId).at(0);
  auto batch = client().beta().messages().batches().retrieve(id(fake::kBatchId));
  auto cancelling = client().beta().messages().batches().cancel(id(fake::kBatchId));
  auto file = client().beta().files().retrieve_metadata(id(fake::kFileId));
  auto skill = client().beta().skills().retrieve(id(fake::kSkillId));
  auto skill_version = client().beta().skills().versions().retrieve(std::string(version), id(fake::kSkillId));
  EXPECT_EQ(syncify(std::move(batch))["id"], fake::kBatchId);
  EXPECT_EQ(syncify(std::move(cancelling))["processing_status"], "canceling");
  EXPECT_EQ(syncify(std::move(file))["id"], fake::kFileId);
  EXPECT_EQ(syncify(std::move(skill))["id"], fake::kSkillId);
  EXPECT_EQ(syncify(std::move(skill_version))["version"], version);
  EXPECT_EQ(server.requests().back().target, std::string("/v1/skills/") + fake::kSkillId + "/versions/" + version);
}

}  // namespace
}  // namespace zintra_clients::anthropic
