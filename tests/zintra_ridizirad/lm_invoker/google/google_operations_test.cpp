// GoogleLMInvoker's files, automatic upload, batches and file-search stores against the loopback
// fake whose replies the official SDK parses (support/google_fake.hpp).
#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/google_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/google_data_store_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/google_file_operations.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/testing/inline_attachment_threshold.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using operations::batch_operations::GOOGLE_BATCH_STATUS_MAP;
using operations::data_store_operations::GoogleDataStoreOperations;
using operations::file_operations::GoogleFileOperations;
using schema::BatchStatus;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::google_fake;

// Fills in just the data and the MIME type. The fake server picks its behaviour from the MIME
// type, so a test chooses an upload's outcome through the second argument and the payload itself
// hardly matters.
std::shared_ptr<schema::Attachment> ops_attachment(std::string data, std::string mime_type) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime_type);
  return a;
}

// Copies the recorded requests that match, in the order the server recorded them. Matching by path
// prefix lets a test count calls whose paths end in an id that the fake made up. The record is not
// reset between the steps of a test, so a count for one step is the difference of two calls,
// before and after it.
std::vector<RecordedRequest> ops_requests(const FakeServer& server, const std::string& method, std::string_view prefix) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
  return out;
}

// Gives each test its own loopback server, the environment variable that points the client at it,
// and a list of the pauses the operations asked for. Tests build their invoker through the helpers
// here, because those replace the polling pauses that would otherwise take real seconds.
class GoogleOperationsTest : public ::testing::Test {
 protected:
  // The routes must exist before a test body sends anything. The Vertex AI test gets them too, so
  // its count of zero requests is due to the refusal and not to a lack of routes.
  void SetUp() override { fake::add_routes(server_); }

  // Fills only the gaps in the options: a model name when it is empty, and a key when none is
  // given and model_kwargs has no "vertexai" entry. The presence of that entry decides, not its
  // value.
  std::shared_ptr<GoogleLMInvoker> invoker(GoogleLMInvoker::Options o = {}) {
    if (o.model_name.empty()) o.model_name = fake::kModel;
    if (!o.api_key && !o.model_kwargs.contains("vertexai")) o.api_key = SecretStr("AIza-ops-test-key");
    auto made = GoogleLMInvoker::create(std::move(o));
    // The pauses between reads only yield, so the tests do not wait seconds.
    auto quick = [this](double seconds) -> Task<void> {
      // Records the pause that was asked for, not the time that passed, so tests can check the
      // polling interval exactly. The lambda captures the fixture by pointer, so the invoker must
      // not poll after the fixture is gone.
      waits_.push_back(seconds);
      co_await zintra_core::concurrency::sleep(0.0);
    };
    // Casting to a reference throws std::bad_cast if the invoker returns another kind of
    // operations object, so a wrong type stops the test here. File and store operations share one
    // hook and therefore one waits_ list.
    dynamic_cast<GoogleFileOperations&>(made->file()).poll_wait = quick;
    dynamic_cast<GoogleDataStoreOperations&>(made->data_store()).poll_wait = quick;
    return made;
  }
  // The "vertexai" entry keeps invoker() from adding the test API key, so this client is built
  // without one.
  std::shared_ptr<GoogleLMInvoker> vertex_invoker() {
    GoogleLMInvoker::Options o;
    o.model_kwargs = Kwargs{{"vertexai", true}};
    return invoker(std::move(o));
  }

  // The order of these members matters: base_ reads server_.base_url() while it is being
  // constructed, so server_ has to be declared first. Destruction runs the other way round, so
  // base_ goes while the server still exists.
  FakeServer server_;
  ScopedEnv base_{"GOOGLE_GEMINI_BASE_URL", server_.base_url()};
  std::vector<double> waits_;
};

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(GoogleOperationsTest, UploadWaitsUntilTheFileIsActiveOrFailed) {
  // Each case is one upload with a known number of status reads and a known outcome. The same
  // checks after the try block hold for successes and failures alike.
  auto google = invoker();
  struct Case {
    const char* mime_type;
    std::size_t reads;  // status reads after the upload
    bool fails;
  };
  // The four rows cover active at once (0 reads), active after polling (2 reads), failed while
  // polling (1 read), and failed in the upload's own reply (0 reads).
  for (const Case& c : {Case{"text/plain", 0, false}, Case{fake::kProcessingMimeType, 2, false},
                        Case{fake::kFailingMimeType, 1, true}, Case{fake::kRejectedMimeType, 0, true}}) {
    SCOPED_TRACE(c.mime_type);
    waits_.clear();
    // The trailing slash restricts the count to reads of single files; a listing of /v1beta/files
    // does not match. waits_ can be cleared for each case, but the server's record keeps growing,
    // hence the count taken beforehand.
    const std::size_t reads_before = ops_requests(server_, "GET", "/v1beta/files/").size();
    zintra_core::logging::LogCapture logs;
    try {
      schema::UploadedAttachment up = syncify(google->file().upload(ops_attachment("payload", c.mime_type)));
      // Catches an upload that returns normally although the case should fail. The matching check
      // in the handler catches the opposite.
      EXPECT_FALSE(c.fails);
      EXPECT_TRUE(up.id.starts_with("files/file-")) << up.id;
      EXPECT_EQ(up.provider, "google");
      // The URL has the public service host although the request went to the loopback server, so
      // it must not be built from the overridden base URL.
      EXPECT_EQ(up.url, "https://generativelanguage.googleapis.com/v1beta/" + up.id);
      // The MIME type is reported in the metadata and the attachment's own field stays empty.
      // Likewise the name and the uri are not repeated in the metadata, since the id and the url
      // already identify the file.
      EXPECT_EQ(up.mime_type, "");
      EXPECT_FALSE(up.metadata.contains("name"));
      EXPECT_FALSE(up.metadata.contains("uri"));
      EXPECT_EQ(up.metadata["mime_type"], c.mime_type);
      // "payload" is seven bytes long.
      EXPECT_EQ(up.metadata["size_bytes"], 7);
      EXPECT_EQ(up.metadata["state"], "ACTIVE");
      // The display name has to be present and null. Checking for the key first keeps a missing
      // entry from passing as null.
      EXPECT_TRUE(up.metadata.contains("display_name") && up.metadata["display_name"].is_null());
      EXPECT_TRUE(logs.contains("Uploaded file with ID: '" + up.id + "'."));
    } catch (const exceptions::FileOperationError& e) {
      EXPECT_TRUE(c.fails);
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("[GoogleFileOperations] Failed to upload file with ID: 'files/file-")) << message;
      EXPECT_TRUE(message.ends_with("'. Check that the file is valid and supported, then retry.")) << message;
      // The service's own explanation and the file id are kept in the debug info, where a caller
      // can read them without parsing the message.
      EXPECT_EQ(e.debug_info()["error_message"], fake::kFileFailureMessage);
      EXPECT_TRUE(e.debug_info()["file_id"].get<std::string>().starts_with("files/file-"));
    }
    EXPECT_EQ(ops_requests(server_, "GET", "/v1beta/files/").size() - reads_before, c.reads);
    // One pause of 1.0 second goes with each status read: two reads give {1.0, 1.0}, and a file
    // settled by the upload reply gives an empty list.
    EXPECT_EQ(waits_, std::vector<double>(c.reads, 1.0));
  }

  // Listing (every page), retrieval and deletion name files by their ids.
  auto files = syncify(google->file().list());
  // All four uploads are listed, the two that failed included, because a failed upload is not
  // removed from the service. Stopping here on a wrong count protects the files[0] access below.
  ASSERT_EQ(files.size(), 4u);  // more than one page of the fake's two
  schema::UploadedAttachment first = syncify(google->file().retrieve(files[0].id));
  EXPECT_EQ(first.id, files[0].id);
  // Deletion is given the whole attachment here, whereas retrieval was given the bare id string.
  // The list then shrinks from four to three.
  syncify(google->file().delete_(first));
  EXPECT_EQ(syncify(google->file().list()).size(), 3u);
  // The service's own failure (here a 404 for the deleted file) is wrapped.
  try {
    syncify(google->file().retrieve(first.id));
    FAIL();
  } catch (const exceptions::FileOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[GoogleFileOperations] Failed to execute `file.retrieve()`. Retry, and if it keeps failing, report the "
              "issue with the error code.");
  }
  EXPECT_EQ(google->file().supported_methods(), (operations::MethodSet{"upload", "list", "retrieve", "delete"}));
  // Download is missing from the supported set and raises the unsupported-operation error, not the
  // wrapped service failure seen above.
  EXPECT_THROW(syncify(google->file().download("files/x")), exceptions::OperationUnsupportedError);
}

// ---------------------------------------------------------------------------------------------
// Automatic upload

TEST_F(GoogleOperationsTest, AutoUploadReplacesInlineAttachmentsOnceTheInputReachesTheThreshold) {
  // A concurrency of one makes the upload order predictable and lets the peak of requests in
  // flight be checked at the end.
  GoogleLMInvoker::Options o;
  o.auto_upload = schema::AutoUploadConfig(schema::AutoUploadConfig::Fields{.enabled = true, .max_concurrency = 1});
  auto google = invoker(std::move(o));
  // The threshold measured at one megabyte instead of a hundred: the same road with small inputs.
  InlineAttachmentThresholdForTests threshold(1.0);
  const std::size_t mib = 1024 * 1024;
  // Two attachments hold inline data (image and video) and two merely refer to content kept
  // elsewhere (url and already). Only the first two are candidates for uploading.
  auto url = std::make_shared<schema::URLAttachment>();
  url->url = "https://example.com/a.pdf";
  url->mime_type = "application/pdf";
  auto already = std::make_shared<schema::UploadedAttachment>("files/old", "google");
  auto image = ops_attachment("png-bytes", "image/png");
  auto video = ops_attachment("mp4-bytes", fake::kProcessingMimeType);
  // Builds three messages. The first holds the text at index 0, the image at 1, the URL at 2 and
  // the earlier upload at 3; the last holds a text at 0 and the video at 1. The size of the text
  // is the one thing that varies, so it alone moves the input across the threshold.
  auto messages_with = [&](std::size_t text_bytes) {
    std::vector<schema::Message> out(3);
    out[0].contents.emplace_back(std::string(text_bytes, 'x'));
    for (std::shared_ptr<schema::Attachment> a : {image, std::shared_ptr<schema::Attachment>(url),
                                                  std::shared_ptr<schema::Attachment>(already)})
      out[0].contents.emplace_back(std::move(a));
    out[1].role = schema::MessageRole::ASSISTANT;
    out[1].contents.emplace_back(std::string("ok"));
    out[2].contents.emplace_back(std::string("see"));
    out[2].contents.emplace_back(std::shared_ptr<schema::Attachment>(video));
    return out;
  };
  // Just below the threshold nothing is uploaded; from it on every inline attachment is, however small.
  EXPECT_TRUE(google->get_upload_items(messages_with(mib - 4096)).empty());
  // Text counts toward the measured size. Here it is 1,048,576 bytes by itself, which is the whole
  // megabyte, while the two payloads add nine bytes each. With 4096 bytes less, the payloads are
  // far too small to close the gap.
  const auto messages = messages_with(mib);
  zintra_core::logging::LogCapture logs;
  auto items = google->get_upload_items(messages);
  ASSERT_EQ(items.size(), 2u);
  // An item locates an attachment by message index and content index: the image is at (0, 1) and
  // the video at (2, 1). The replacement below depends on these positions, so the items must be
  // used with the same messages they were computed from.
  EXPECT_EQ(std::make_pair(items[0].message_index, items[0].content_index), std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(std::make_pair(items[1].message_index, items[1].content_index), std::make_pair(std::size_t{2}, std::size_t{1}));
  EXPECT_TRUE(logs.contains("Inputs size (1.00 MB) exceeds the threshold (1.00 MB) for inline attachments usage. "
                            "Auto uploading attachments to Google's files API."));

  auto uploaded = syncify(google->auto_upload(messages, items));
  // std::get throws if the content is a text, and the pointer cast gives null if the attachment is
  // not an uploaded one. That is why both results are asserted before the id is read.
  auto as_uploaded = [](const schema::MessageContent& c) {
    return std::dynamic_pointer_cast<schema::UploadedAttachment>(std::get<std::shared_ptr<schema::Attachment>>(c));
  };
  ASSERT_TRUE(as_uploaded(uploaded[0].contents[1]));
  ASSERT_TRUE(as_uploaded(uploaded[2].contents[1]));
  EXPECT_TRUE(as_uploaded(uploaded[0].contents[1])->id.starts_with("files/file-"));
  // These compare pointers, so the untouched attachments must be the same objects and not equal
  // copies.
  EXPECT_EQ(std::get<std::shared_ptr<schema::Attachment>>(uploaded[0].contents[2]), url);      // kept as it was
  EXPECT_EQ(std::get<std::shared_ptr<schema::Attachment>>(uploaded[0].contents[3]), already);  // kept as it was
  EXPECT_EQ(std::get<std::shared_ptr<schema::Attachment>>(messages[0].contents[1]), image);    // the input unchanged
  EXPECT_EQ(server_.peak_in_flight(), 1);  // max_concurrency 1: one upload request at a time

  // Turned off, nothing is measured or uploaded.
  GoogleLMInvoker::Options off;
  off.auto_upload = false;
  EXPECT_TRUE(invoker(std::move(off))->get_upload_items(messages).empty());
}

// Auto upload is left at its default here, so this also covers an invoker whose options do not
// mention it. The messages go through invoke(), because the point is that the failure stops the
// whole call before the model request.
TEST_F(GoogleOperationsTest, AFailedAutoUploadCancelsTheOthersAndTheModelIsNotCalled) {
  auto google = invoker();
  // The pauses of the slow files never end by themselves: only the failure's cancellation ends them.
  dynamic_cast<GoogleFileOperations&>(google->file()).poll_wait = [](double) -> Task<void> {
    // Replaces the quick pause installed by invoker(). The event is local and nothing sets it, so
    // if the failure did not cancel the waiting uploads, this test would hang instead of failing.
    zintra_core::concurrency::AsyncEvent never;
    co_await never.wait();
  };
  InlineAttachmentThresholdForTests threshold(1.0);
  std::vector<schema::Message> messages(1);
  messages[0].contents.emplace_back(std::string(1024 * 1024, 'x'));
  // The rejected file stands between two slow ones. It fails in its upload reply, without a status
  // read, so the error does not depend on the pauses that never end.
  for (const char* mime_type : {fake::kProcessingMimeType, fake::kRejectedMimeType, fake::kProcessingMimeType})
    messages[0].contents.emplace_back(ops_attachment("bytes", mime_type));
  try {
    syncify(google->invoke(schema::LMInput(std::move(messages))));
    FAIL() << "the upload failure must reach the caller";
  } catch (const exceptions::FileOperationError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("[GoogleFileOperations] Failed to upload file with ID: ")) << e.what();
  }
  EXPECT_TRUE(ops_requests(server_, "POST", "/v1beta/models/").empty());
  // A status read comes after a pause, and no pause here ends normally, so a recorded read would
  // mean that a cancelled upload had carried on.
  EXPECT_TRUE(ops_requests(server_, "GET", "/v1beta/files/").empty());
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(GoogleOperationsTest, BatchRequestsCarryTheWholeRequestAndResultsAreKeyedByRequestId) {
  // The tools are set on the invoker and not on the requests, so finding them in the batch body
  // below shows that its options reach the batched requests.
  GoogleLMInvoker::Options o;
  o.common.tools = {zintra_core::Tool("get_weather", "Weather of a city.",
                                      Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}})};
  auto google = invoker(std::move(o));
  using operations::batch_operations::BatchRequests;
  // The ids are deliberately not in alphabetical order: "q-first" comes before "q-broken". The
  // checks on sent[0] and sent[1] therefore show that the given order is kept and not a sorted
  // one.
  BatchRequests requests = {
      {"q-first", schema::LMInput(std::vector<schema::Message>{
                      schema::Message::system(schema::MessageContent(std::string("Be brief."))),
                      schema::Message::user(schema::MessageContent(std::string("first")))})},
      {"q-broken", schema::LMInput(std::string(fake::kBatchFailingText))},
  };
  // One set of parameters is split between two places: temperature goes into the generation
  // configuration of the requests, and display_name names the batch itself.
  auto results = syncify(google->batch().invoke(requests, Kwargs{{"temperature", 0.2}, {"display_name", "nightly"}}, 0.0));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("q-first").text(), "Answer: first");
  // One failing request does not fail the batch. Its entry is still there under its id, with no
  // outputs and the service's status in the finish details.
  EXPECT_TRUE(results.at("q-broken").outputs.empty());
  EXPECT_EQ(results.at("q-broken").finish_details["status"], "INVALID_ARGUMENT");

  const auto created = ops_requests(server_, "POST", "/v1beta/models/");
  // A single POST below the model path creates the batch with both requests inside it. The vector
  // has to stay alive, because batch and sent are references into its first element.
  ASSERT_EQ(created.size(), 1u);
  const Json& batch = (*created[0].json)["batch"];
  EXPECT_EQ(batch["displayName"], "nightly");
  const Json& sent = batch["inputConfig"]["requests"]["requests"];
  ASSERT_EQ(sent.size(), 2u);
  // The request id travels as metadata, and this key is what ties a result back to its request.
  EXPECT_EQ(sent[0]["metadata"], (Json{{"key", "q-first"}}));
  EXPECT_EQ(sent[0]["request"]["systemInstruction"]["parts"][0]["text"], "Be brief.");
  EXPECT_EQ(sent[0]["request"]["tools"][0]["functionDeclarations"][0]["name"], "get_weather");
  EXPECT_EQ(sent[0]["request"]["generationConfig"]["temperature"], 0.2);
  EXPECT_FALSE(sent[0]["request"]["generationConfig"].contains("displayName"));
  // Without a system message the field is left out altogether, not sent empty.
  EXPECT_FALSE(sent[1]["request"].contains("systemInstruction"));
  EXPECT_EQ(sent[1]["metadata"], (Json{{"key", "q-broken"}}));

  // The primitives: keys from custom ids, a count that does not match, listing and cancelling.
  const std::string id = syncify(google->batch().create(requests));
  // The fake moves the job forward as its status is read, so these two calls differ only in their
  // order. The job has to be finished before results are retrieved from it.
  EXPECT_EQ(syncify(google->batch().status(id)), BatchStatus::IN_PROGRESS);  // running
  EXPECT_EQ(syncify(google->batch().status(id)), BatchStatus::FINISHED);
  // Custom ids replace the keys by position: "x" names the result of q-first and "y" that of
  // q-broken. There must be one id per result, so a single id for two results is refused.
  auto custom = syncify(google->batch().retrieve(id, Kwargs{{"custom_request_ids", Json::array({"x", "y"})}}));
  EXPECT_EQ(custom.at("x").text(), "Answer: first");
  EXPECT_THROW(syncify(google->batch().retrieve(id, Kwargs{{"custom_request_ids", Json::array({"x"})}})),
               exceptions::RidiziradValueError);
  const std::string cancelled = syncify(google->batch().create(requests));
  syncify(google->batch().cancel(cancelled));
  // BatchStatus gives a cancelled job no state of its own in this mapping; it is reported as
  // failed. Retrieving from it yields an empty result and not an error.
  EXPECT_EQ(syncify(google->batch().status(cancelled)), BatchStatus::FAILED);
  EXPECT_TRUE(syncify(google->batch().retrieve(cancelled)).empty());  // not succeeded: no results
  auto jobs = syncify(google->batch().list());
  // The three jobs are the one from batch().invoke and the two made with create, listed in the
  // order of creation, so the cancelled one is last.
  ASSERT_EQ(jobs.size(), 3u);  // two pages of the fake's two
  EXPECT_EQ(jobs[2], (Json{{"id", cancelled}, {"status", "failed"}}));
}

// A batch result whose usage the usage record refuses keeps its answer, as a standard reply does:
// no usage, marked invalid, one warning each; the other results keep their usage.
TEST_F(GoogleOperationsTest, RefusedUsageInBatchResultsKeepsTheAnswers) {
  auto google = invoker();
  using operations::batch_operations::BatchRequests;
  // The prompt text steers the fake here: the first two requests send the name of a faulty-usage
  // model as their text, and the answer echoes it, which is why the expected text is built from
  // the same constant.
  const BatchRequests requests = {{"cached", schema::LMInput(std::string(fake::kUsageCachedAbovePromptModel))},
                                  {"negative", schema::LMInput(std::string(fake::kUsageNegativeCandidatesModel))},
                                  {"plain", schema::LMInput(std::string("plain"))}};
  zintra_core::logging::LogCapture logs;
  auto results = syncify(google->batch().invoke(requests, std::nullopt, 0.0));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [key, model] : std::vector<std::pair<std::string, std::string>>{
           {"cached", fake::kUsageCachedAbovePromptModel}, {"negative", fake::kUsageNegativeCandidatesModel}}) {
    SCOPED_TRACE(key);
    const schema::LMOutput& out = results.at(key);
    EXPECT_EQ(out.text(), "Answer: " + model);
    EXPECT_FALSE(out.token_usage);
    EXPECT_EQ(out.metadata["zintra.usage.status"], "invalid");
    EXPECT_FALSE(out.metadata["zintra.usage.invalid_reason"].get<std::string>().empty());
  }
  // The valid result has its usage and no status key at all, so a reader of the metadata must
  // treat a missing key as the normal case.
  EXPECT_TRUE(results.at("plain").token_usage);
  EXPECT_FALSE(results.at("plain").metadata.contains("zintra.usage.status"));
  EXPECT_EQ(logs.texts(zintra_core::logging::Level::warning).size(), 2u);
}

TEST(GoogleBatchStatusMap, BothPrefixesOfEveryState) {
  const std::vector<std::pair<std::string, BatchStatus>> expected = {
      {"PENDING", BatchStatus::IN_PROGRESS}, {"RUNNING", BatchStatus::IN_PROGRESS}, {"SUCCEEDED", BatchStatus::FINISHED},
      {"FAILED", BatchStatus::FAILED},       {"CANCELLED", BatchStatus::FAILED},    {"EXPIRED", BatchStatus::EXPIRED}};
  // Six states under two prefixes make twelve keys. The size check also catches an extra entry,
  // which the lookups below would not notice.
  EXPECT_EQ(GOOGLE_BATCH_STATUS_MAP().size(), 12u);
  for (const auto& [state, status] : expected)
    for (const char* prefix : {"JOB_STATE_", "BATCH_STATE_"}) EXPECT_EQ(GOOGLE_BATCH_STATUS_MAP().at(prefix + state), status);
}

// ---------------------------------------------------------------------------------------------
// File-search stores

TEST_F(GoogleOperationsTest, DataStoresAndAddingFilesThatIndexOrFail) {
  // The store operations belong to the invoker and are held by reference, so google has to outlive
  // stores.
  auto google = invoker();
  auto& stores = google->data_store();
  schema::AttachmentStore store = syncify(stores.create(Kwargs{{"display_name", "docs"}}));
  EXPECT_TRUE(store.id.starts_with("fileSearchStores/store-")) << store.id;
  EXPECT_EQ(store.provider, "google");
  EXPECT_EQ(store.metadata["display_name"], "docs");
  EXPECT_FALSE(store.metadata.contains("name"));
  EXPECT_TRUE(store.metadata["active_documents_count"].is_null());

  // Done at once (no read), done at the first read, and ended with an error.
  syncify(stores.add_file(store, ops_attachment("plain", "text/plain")));
  EXPECT_TRUE(waits_.empty());
  syncify(stores.add_file(store, ops_attachment("slow", fake::kProcessingMimeType), Kwargs{{"display_name", "notes"}}));
  // The first file added no pause, so the list holds just the one from the slow file. It is not
  // cleared between the steps, which makes their order part of the check.
  EXPECT_EQ(waits_, std::vector<double>{1.0});
  // The requests of the first add_file come earlier in this list, so entry 2 is the one that
  // describes the second file. Its MIME type comes from the attachment and its display name from
  // the extra arguments.
  auto uploads = ops_requests(server_, "POST", "/upload/v1beta/" + store.id);
  EXPECT_EQ((*uploads[2].json), (Json{{"mimeType", fake::kProcessingMimeType}, {"displayName", "notes"}}));
  try {
    syncify(stores.add_file(store, ops_attachment("broken", fake::kFailingMimeType)));
    FAIL() << "an indexing that failed must not pass for a success";
  } catch (const exceptions::RidiziradRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to add file to data store with ID: '" + store.id +
                                         "': 'The document could not be parsed.'. Check that the file is valid and "
                                         "supported, then retry.");
    EXPECT_EQ(e.debug_info()["operation_error"]["message"], fake::kStoreFailureMessage);
    EXPECT_EQ(e.debug_info()["data_store_id"], store.id);
  }
  const std::size_t sent = server_.request_count();
  // The MIME type is taken from the attachment, so passing another as an extra argument is refused
  // as a type error, even though the attachment itself is valid.
  EXPECT_THROW(syncify(stores.add_file(store, ops_attachment("x", "text/plain"), Kwargs{{"mime_type", "text/csv"}})),
               zintra_core::TypeError);
  EXPECT_EQ(server_.request_count(), sent);  // refused before anything was sent

  schema::AttachmentStore other = syncify(stores.create());
  auto listed = syncify(stores.list());
  ASSERT_EQ(listed.size(), 2u);
  // Stores are listed in the order of creation, so the one made without a name comes second.
  EXPECT_EQ(listed[1].id, other.id);
  syncify(stores.delete_(store));  // the fake refuses a deletion without force
  EXPECT_EQ(syncify(stores.list()).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Vertex AI

TEST_F(GoogleOperationsTest, VertexAiRefusesFilesBatchesAndStoresBeforeAnyRequest) {
  // Building the invoker still succeeds, and it still hands out file and store operations. The
  // refusal comes when one of their methods is called.
  auto google = vertex_invoker();
  EXPECT_TRUE(google->file().supported_methods().empty());
  try {
    syncify(google->file().upload(ops_attachment("x", "text/plain")));
    FAIL();
  } catch (const exceptions::FileOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[GoogleFileOperations] File operations are not supported with Google Vertex AI authentication. Use "
              "Google Vev UZ authentication with an API key and retry.");
  }
  EXPECT_THROW(syncify(google->file().list()), exceptions::FileOperationError);
  // Wrapping the calls as functions without a result lets operations with different return types
  // share one loop. The ids are made up, which does not matter because the refusal comes before
  // any lookup.
  const std::vector<std::function<void()>> refused = {
      [&] { syncify(google->batch().create({{"a", schema::LMInput(std::string("Hi"))}})); },
      [&] { syncify(google->batch().status("batches/a")); },
      [&] { syncify(google->batch().list()); },
      [&] { syncify(google->batch().cancel("batches/a")); },
      [&] { syncify(google->data_store().create()); },
      [&] { syncify(google->data_store().list()); },
      [&] { syncify(google->data_store().add_file({.id = "fileSearchStores/a", .provider = "google"},
                                                  ops_attachment("x", "text/plain"))); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      refused[i]();
      // Unlike FAIL, this records the failure without leaving the test, so the remaining calls are
      // still checked.
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::ValueError& e) {
      // Batches and stores raise a plain value error with one common text, whereas the file
      // operations above use their own error type and message.
      EXPECT_STREQ(e.what(), "This method is only supported in the Gemini Developer client.");
    }
  }
  // Counts requests of every method and path, so an attempt on a route that the fake does not know
  // would show up as well.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
