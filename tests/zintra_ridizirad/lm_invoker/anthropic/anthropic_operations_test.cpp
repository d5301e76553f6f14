// The batch and file namespaces of the Anthropic invoker against the loopback fake
// (support/anthropic_fake.hpp): the create call and its prepared requests, statuses, every result
// kind, listing, cancelling and invoke(); files over pages, exact downloads and the wrapping of
// failures.
#include <gtest/gtest.h>

#include "anthropic_test_support.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using operations::batch_operations::BatchRequests;
using schema::BatchStatus;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::anthropic_fake;

// Runs the batch and file operations of an invoker against a scripted loopback server and checks
// what each call returned, which HTTP requests it made and which log lines it wrote. The fixture
// owns the server and fills it with the fake's routes before a test body starts, and a test then
// builds its own invoker pointing at that server. Operations are awaited through `syncify`, so
// their requests are already recorded when the checks read them. A LogCapture has to exist before
// the call whose lines it is to hold. Batch failures come through as the client's own errors,
// while file failures arrive wrapped in a FileOperationError.
class AnthropicOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server); }

  // Left out, `defaults` stays nullopt and the invoker gets no default hyperparameters. The
  // options hold a pointer to the fixture's server, so the invoker must not outlive the fixture;
  // the tests keep it as a local of the test body.
  std::shared_ptr<OpenAnthropicInvoker> make_invoker(std::optional<Kwargs> defaults = std::nullopt) {
    auto options = options_for(&server);
    options.common.default_hyperparameters = std::move(defaults);
    return OpenAnthropicInvoker::create(std::move(options));
  }


  // GoogleTest builds a new fixture object for each test, so the request log starts empty and the
  // counts below need no offset.
  FakeServer server;
};

TEST_F(AnthropicOperationsTest, BatchCreateLiftsTheBatchOptionsAndPreparesEachRequestAsAStandardCall) {
  auto invoker = make_invoker();
  // Opened before the create call, because the check below compares the complete list of info
  // lines: one more line at that level would fail it.
  LogCapture logs;
  const BatchRequests requests = {
      {"plain", schema::LMInput("Hello")},
      {"with system", schema::LMInput(std::vector<schema::Message>{message(schema::MessageRole::SYSTEM, {"Be brief."}),
                                                                   message(schema::MessageRole::USER, {"Bye"})})},
  };
  // The two options part ways here: `timeout` steers the HTTP call and must not reach the
  // requests, while `temperature` is copied into the params of both.
  const std::string id =
      syncify(invoker->batch().create(requests, Kwargs{{"timeout", 30}, {"temperature", 0.2}}));
  EXPECT_EQ(id, fake::kBatchId);
  EXPECT_EQ(logs.texts(Level::info), std::vector<std::string>{"Created batch job with ID 'msgbatch_fake_0001' with 2 requests."});

  const auto sent = server.requests_to("POST", "/v1/messages/batches");
  // An ASSERT, not an EXPECT, since `sent[0]` is indexed right after and would be out of range if
  // nothing had been posted.
  ASSERT_EQ(sent.size(), 1u);
  // The invoker's betas go once, as the create call's header; the timeout is the call's own.
  EXPECT_EQ(sent[0].header("anthropic-beta"), "files-api-2025-04-14,message-batches-2024-09-24");
  const Json& body = *sent[0].json;
  // The body holds `requests` and nothing else, so neither the timeout nor the betas leaked to the
  // top level.
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["requests"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Json& request = body["requests"][i];
    EXPECT_EQ(request["custom_id"], requests[i].first);
    // The same parameters as a standard call of the same input, the batch options left out.
    auto [messages, config] = invoker->process_input(requests[i].second, Kwargs{{"temperature", 0.2}});
    // The expected params are built by the invoker's own standard path: `process_input` splits the
    // input into messages and config, `format_messages` shapes the messages, and the config keys
    // are added beside the model. A change to standard calls therefore has to reach batches as
    // well.
    Json expected = {{"model", fake::kModel}, {"messages", invoker->format_messages(messages)}};
    // `betas` is skipped because it travels in the header checked above, not in the params of a
    // request.
    for (const auto& key : config.keys())
      if (key != "betas") expected[key] = *config.find(key);
    EXPECT_EQ(request["params"], expected);
    // Stated apart from the comparison above, because `expected` comes from the invoker too and
    // could not reveal a key that both sides wrongly carry.
    EXPECT_FALSE(request["params"].contains("timeout"));
    EXPECT_FALSE(request["params"].contains("betas"));
  }
  // The system message leaves the message list and becomes the `system` param of its own request
  // only; the request without one gets no such key, not an empty value.
  EXPECT_FALSE(body["requests"][0]["params"].contains("system"));
  EXPECT_EQ(body["requests"][1]["params"]["system"], "Be brief.");
}

// Absent and empty hyperparameters differ: with no argument the default 0.7 is sent, while an
// empty Kwargs replaces the defaults as a whole, so no temperature is sent at all.
TEST_F(AnthropicOperationsTest, BatchCreateUsesTheDefaultHyperparametersOnlyWhenNoneAreGiven) {
  auto invoker = make_invoker(Kwargs{{"temperature", 0.7}});
  const BatchRequests one = {{"only", schema::LMInput("Hello")}};
  syncify(invoker->batch().create(one));
  EXPECT_EQ(server.requests().back().json->at("requests")[0]["params"]["temperature"], 0.7);
  syncify(invoker->batch().create(one, Kwargs{}));
  EXPECT_FALSE(server.requests().back().json->at("requests")[0]["params"].contains("temperature"));
}

// Both refusals have to come before any HTTP traffic; the request count at the end covers the
// empty batch and the two clashing parameter names together.
TEST_F(AnthropicOperationsTest, BatchCreateRefusesBeforeSendingAnything) {
  auto invoker = make_invoker();
  try {
    syncify(invoker->batch().create({}));
    // Reached only when create returns normally; without it a missing exception would let the test
    // pass.
    FAIL() << "expected RidiziradValueError";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "Requests cannot be empty. Provide at least one request and retry.");
  }
  // A parameter named like a field of the request would stand twice in it.
  for (const char* key : {"model", "messages"})
    EXPECT_THROW(syncify(invoker->batch().create({{"a", schema::LMInput("Hi")}}, Kwargs{{key, "x"}})), zintra_core::TypeError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AnthropicOperationsTest, BatchStatusFollowsTheProcessingStatusAlone) {
  auto invoker = make_invoker();
  const std::vector<std::pair<std::string, BatchStatus>> cases = {
      {fake::kBatchId, BatchStatus::FINISHED},  // ended, with errored and expired requests
      {fake::kRunningBatchId, BatchStatus::IN_PROGRESS},
      {fake::kCancelingBatchId, BatchStatus::CANCELING},
      {fake::kNewStateBatchId, BatchStatus::UNKNOWN},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    // A new capture per case keeps the lines of one status call out of the comparison for the
    // next.
    LogCapture logs;
    EXPECT_EQ(syncify(invoker->batch().status(id)), expected);
    const std::string value(zintra_core::enums::value(expected));
    EXPECT_EQ(logs.texts(Level::info), std::vector<std::string>{"Batch job '" + id + "' status: '" + value + "'"});
    // A processing status that maps to UNKNOWN adds one warning beside the info line; the three
    // known ones add none.
    EXPECT_EQ(logs.texts(Level::warning).size(), expected == BatchStatus::UNKNOWN ? 1u : 0u);
  }
}

// Runs the same checks on two batches, the second of which names a results URL on another host.
// The results must be equal in both rounds, and the count at the end shows that they were fetched
// from this server.
TEST_F(AnthropicOperationsTest, BatchRetrieveGivesOneOutputPerResultOfEveryKind) {
  auto invoker = make_invoker();
  for (const char* batch_id : {fake::kBatchId, fake::kForeignResultsBatchId}) {
    SCOPED_TRACE(batch_id);
    LogCapture logs;
    // The extra keyword has no effect on the results and does not make the call fail.
    const auto results = syncify(invoker->batch().retrieve(batch_id, Kwargs{{"ignored", true}}));
    ASSERT_EQ(results.size(), 4u);
    // The succeeded entry must equal what the standard path makes of the same message. Both sides
    // go through `comparable_output`, which drops the duration and the citation ids, as these
    // differ between runs.
    const schema::LMOutput standard = syncify(invoker->process_standard_output(fake::message_for(fake::kModel)));
    EXPECT_EQ(comparable_output(results.at(fake::kSucceededId)), comparable_output(standard));
    const std::vector<Json> lines = fake::batch_result_lines();
    // For an errored result the details are the inner `error` object, while canceled and expired
    // results keep their whole result object, which holds just the type. Index 1 relies on the
    // errored line standing second in the fake's result lines.
    EXPECT_EQ(results.at(fake::kErroredId).finish_details, lines[1]["result"]["error"]);
    EXPECT_EQ(results.at(fake::kCanceledId).finish_details, Json({{"type", "canceled"}}));
    EXPECT_EQ(results.at(fake::kExpiredId).finish_details, Json({{"type", "expired"}}));
    // A request that failed still has its entry in the map, so callers can tell it by empty
    // outputs and a missing token usage instead of a missing key.
    for (const char* failed : {fake::kErroredId, fake::kCanceledId, fake::kExpiredId}) {
      EXPECT_TRUE(results.at(failed).outputs.empty());
      EXPECT_FALSE(results.at(failed).token_usage);
    }
    EXPECT_EQ(logs.texts(Level::info),
              std::vector<std::string>{"Retrieved results for batch job with ID: '" + std::string(batch_id) + "'."});
  }
  // The foreign results URL was never asked: its results came from this server.
  EXPECT_EQ(server.requests_to("GET", std::string("/v1/messages/batches/") + fake::kForeignResultsBatchId + "/results").size(), 1u);
}

TEST_F(AnthropicOperationsTest, BatchListCancelAndProviderFailures) {
  auto invoker = make_invoker();
  LogCapture logs;
  const auto listed = syncify(invoker->batch().list());
  Json statuses = Json::array();
  for (const auto& batch : listed) statuses.push_back(batch["status"]);
  // The order is the server's own, and a state the invoker does not know is listed as `unknown`
  // instead of failing the listing.
  EXPECT_EQ(statuses, Json({"finished", "in_progress", "canceling", "unknown", "finished"}));
  // Each listed entry is reduced to id and status; the equality would fail if another field of the
  // provider's batch object came along.
  EXPECT_EQ(listed[0], Json({{"id", fake::kBatchId}, {"status", "finished"}}));
  // Only the first page, however many more there are.
  EXPECT_EQ(server.requests_to("GET", "/v1/messages/batches").size(), 1u);
  EXPECT_TRUE(logs.contains("Found 5 batch jobs."));

  syncify(invoker->batch().cancel(fake::kBatchId));
  EXPECT_EQ(server.requests_to("POST", std::string("/v1/messages/batches/") + fake::kBatchId + "/cancel").size(), 1u);
  EXPECT_TRUE(logs.contains("Cancelled batch job with ID: 'msgbatch_fake_0001'."));

  // The provider's error, unchanged.
  try {
    // An unknown id makes the server answer with an error, which batch operations pass on as it
    // is, unlike the file operations further down.
    syncify(invoker->batch().status("msgbatch_fake_unknown"));
    FAIL() << "expected the client's error";
  } catch (const zintra_core::ExternalError& e) {
    EXPECT_EQ(e.qualified_name(), "anthropic.NotFoundError");
  }
  EXPECT_EQ(invoker->batch().supported_methods(),
            (operations::MethodSet{"create", "status", "retrieve", "list", "cancel", "invoke"}));
}

TEST_F(AnthropicOperationsTest, BatchInvokeCreatesPollsAndRetrieves) {
  auto invoker = make_invoker();
  // Create answers with the id of a batch that has already ended, so the first status check is
  // enough and polling stops there. The map has four entries although one request was sent, since
  // it is built from the fake's results and not from the input.
  const auto results = syncify(invoker->batch().invoke({{"q1", schema::LMInput("Hello")}}, std::nullopt, 0.0));
  EXPECT_EQ(results.size(), 4u);
  EXPECT_EQ(server.requests_to("POST", "/v1/messages/batches").size(), 1u);
  EXPECT_EQ(server.requests_to("GET", std::string("/v1/messages/batches/") + fake::kBatchId).size(), 2u);  // status, results
}

// ---------------------------------------------------------------------------------------------
// Files

void expect_stored_file(const schema::UploadedAttachment& file, const std::string& id, const std::string& mime_type) {
  EXPECT_EQ(file.id, id);
  EXPECT_EQ(file.provider, "anthropic");
  EXPECT_EQ(file.mime_type, mime_type);
  // A stored file is a reference by id: no bytes are held, and the name is found in the metadata,
  // not in the `filename` member.
  EXPECT_TRUE(file.data.empty());
  EXPECT_TRUE(file.filename.empty());
  // Id and MIME type were lifted into members of their own, so the metadata must not repeat them;
  // the remaining fields stay there.
  EXPECT_FALSE(file.metadata.contains("id"));
  EXPECT_FALSE(file.metadata.contains("mime_type"));
  EXPECT_TRUE(file.metadata.contains("filename"));
  EXPECT_TRUE(file.metadata.contains("size_bytes"));
}

TEST_F(AnthropicOperationsTest, FilesUploadListAndRetrieveGiveStoredAttachments) {
  auto invoker = make_invoker();
  LogCapture logs;
  auto notes = attachment("hello world", "text/plain");
  notes->filename = "notes.txt";
  const auto uploaded = syncify(invoker->file().upload(notes));
  expect_stored_file(uploaded, fake::kUploadedFileId, "text/plain");
  EXPECT_EQ(uploaded.metadata["filename"], "notes.txt");
  // "hello world" is 5 + 1 + 5 = 11 bytes.
  EXPECT_EQ(uploaded.metadata["size_bytes"], 11);
  const auto posted = server.requests_to("POST", "/v1/files");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].parts.at(0).data, "hello world");

  const auto listed = syncify(invoker->file().list());
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(fake::kListedFiles));
  expect_stored_file(listed[2], "file_fake_0003", "image/png");
  // The five files are spread over pages, and listing follows them to the end with three requests,
  // whereas batch listing stops after its first page.
  EXPECT_EQ(server.requests_to("GET", "/v1/files").size(), 3u);

  expect_stored_file(syncify(invoker->file().retrieve(fake::kFileId)), fake::kFileId, "text/plain");
  EXPECT_EQ(logs.texts(Level::info), (std::vector<std::string>{"Uploaded file with ID: 'file_fake_upload'.", "Found 5 files.",
                                                               "Retrieved file with ID: 'file_fake_0001'."}));
}

TEST_F(AnthropicOperationsTest, FilesDownloadKeepsTheBytesAndDeleteUsesTheIdAlone) {
  auto invoker = make_invoker();
  LogCapture logs;
  const auto content = syncify(invoker->file().download(fake::kFileId));
  EXPECT_EQ(content->data, fake::file_content());
  // The retrieve test reads this same id as `text/plain`, so type and extension here do not come
  // from the stored record. The name is a new one as well, with the extension added.
  EXPECT_EQ(content->mime_type, "image/png");
  EXPECT_EQ(content->extension, "png");
  EXPECT_NE(content->filename, "notes.txt");
  EXPECT_TRUE(content->filename.ends_with(".png"));
  EXPECT_EQ(content->metadata, Json::object());

  // The provider name is deliberately a different one: deletion looks at the id alone and still
  // goes to this server.
  schema::UploadedAttachment stored(fake::kFileId, "someone-else");
  syncify(invoker->file().delete_(stored));
  EXPECT_EQ(server.requests_to("DELETE", std::string("/v1/files/") + fake::kFileId).size(), 1u);
  EXPECT_EQ(logs.texts(Level::info), (std::vector<std::string>{"Downloaded content for file with ID: 'file_fake_0001'.",
                                                               "Deleted file with ID: 'file_fake_0001'."}));
  EXPECT_EQ(invoker->file().supported_methods(), (operations::MethodSet{"upload", "list", "retrieve", "download", "delete"}));
}

TEST_F(AnthropicOperationsTest, FileFailuresBecomeFileOperationErrorsOfTheirOperation) {
  auto invoker = make_invoker();
  LogCapture logs;
  try {
    syncify(invoker->file().retrieve(fake::kMissingFileId));
    FAIL() << "expected FileOperationError";
  } catch (const exceptions::FileOperationError& e) {
    EXPECT_EQ(e.invoker_class_name(), "AnthropicFileOperations");
    EXPECT_EQ(e.message(), "[AnthropicFileOperations] Failed to execute `file.retrieve()`. Retry, and if it keeps failing, "
                           "report the issue with the error code.");
    try {
      // An exception_ptr can be inspected only by rethrowing it. A cause of another type would
      // pass this handler, leave the test body and be reported by GoogleTest as a failure.
      std::rethrow_exception(e.cause());
    } catch (const zintra_core::ExternalError& cause) {
      EXPECT_EQ(cause.qualified_name(), "anthropic.NotFoundError");
    }
  }
  // Success lines are written after the operation has succeeded, so a failed retrieve leaves none
  // behind.
  EXPECT_TRUE(logs.texts(Level::info).empty());

  // A record that cannot become an attachment fails the whole listing.
  FakeServer broken;
  Json record = fake::file_metadata("file_broken", "x.txt", "text/plain", 1);
  // The listing holds one good record and this one without its MIME type. The good one is not
  // returned alone: the call raises the wrapped error, labelled with `file.list()`.
  record.erase("mime_type");
  broken.on("GET", "/v1/files", {Reply::json({{"data", Json::array({fake::file_metadata(fake::kFileId, "notes.txt", "text/plain", 100), record})}, {"has_more", false}})});
  auto broken_invoker = OpenAnthropicInvoker::create(options_for(&broken));
  try {
    syncify(broken_invoker->file().list());
    FAIL() << "expected FileOperationError";
  } catch (const exceptions::FileOperationError& e) {
    EXPECT_NE(e.message().find("`file.list()`"), std::string::npos);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
