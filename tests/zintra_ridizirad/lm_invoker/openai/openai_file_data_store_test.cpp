// The file and data-store namespaces of the OpenAI invokers against the loopback fake: what each
// operation sends and makes of the reply, the wrapping of file operations, the processing wait of
// add_file with its failure details, and Azure invokers accepting what they uploaded.
#include <gtest/gtest.h>

#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/openai_file_operations.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using operations::data_store_operations::OpenAIDataStoreOperations;
using operations::file_operations::OpenAIFileOperations;
using schema::UploadedAttachment;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::openai_fake;

// Each test starts with a fresh server and an empty list of sleeps. Tests that need another base
// URL or a server per case build their own invoker but can still pass it to data_stores().
class OpenAIStoreOperations : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAILMInvoker> invoker() const {
    auto options = options_for();
    options.base_url = server_.base_url() + "/v1";
    return OpenAILMInvoker::create(std::move(options));
  }
  // The data-store namespace with its waits recorded instead of slept.
  OpenAIDataStoreOperations& data_stores(OpenAILMInvoker& invoker) {
    // Works on the object the invoker itself owns, not a copy, so the replaced hook also applies
    // when a test goes through the invoker again.
    auto& operations = dynamic_cast<OpenAIDataStoreOperations&>(invoker.data_store());
    // The lambda captures the fixture, which outlives the invokers created inside a test. It is
    // stored in the hook, so the closure stays alive while its coroutine runs.
    operations.add_file_hooks.sleep = [this](double seconds) -> Task<void> {
      sleeps_.push_back(seconds);
      co_return;
    };
    return operations;
  }

  FakeServer server_;
  // Grows over all add_file calls of a test; clear it before checking a later call alone.
  std::vector<double> sleeps_;
};

// ---- Files --------------------------------------------------------------------------------------

TEST_F(OpenAIStoreOperations, FileOperationsSendOneCallEachAndTagTheInvokersProvider) {
  // Holds a NUL and a byte that is not valid UTF-8, to catch text handling on the download path.
  // The space after \x01 matters: "b" is a hex digit and would otherwise be read as part of the
  // escape.
  constexpr char kPdfBytes[] = "%PDF-1.4\n\x00\xff\x01 binary";
  // The explicit length keeps the bytes after the embedded NUL, where a plain C-string constructor
  // would stop. The minus one drops the literal's own terminator.
  const std::string binary(kPdfBytes, sizeof(kPdfBytes) - 1);
  // Registered before the shared routes so that this reply is the one used for file-pdf.
  server_.on("GET", "/v1/files/file-pdf/content", {Reply::text(binary, 200, "application/octet-stream")});
  fake::add_routes(server_);
  auto openai = invoker();
  auto& files = openai->file();
  LogCapture logs;

  const UploadedAttachment uploaded = syncify(files.upload(attachment("hello world", "text/plain", "notes.txt")));
  const auto upload = server_.requests_to("POST", "/v1/files").at(0);
  ASSERT_EQ(upload.parts.size(), 2u);
  EXPECT_EQ(upload.parts[0].filename, "notes.txt");
  EXPECT_EQ(upload.parts[0].content_type, "text/plain");
  EXPECT_EQ(upload.parts[0].data, "hello world");
  // The second part is the purpose. A direct upload uses "user_data", whereas add_file below sends
  // "assistants".
  EXPECT_EQ(upload.parts[1].data, "user_data");
  EXPECT_EQ(uploaded.id, fake::kFileId);
  EXPECT_EQ(uploaded.provider, "openai");
  // The ID moves to its own field and is left out of metadata, which keeps the remaining fields of
  // the reply.
  EXPECT_FALSE(uploaded.metadata.contains("id"));
  EXPECT_EQ(uploaded.metadata["filename"], "notes.txt");
  // The length of "hello world", 11 bytes.
  EXPECT_EQ(uploaded.metadata["bytes"], 11);
  // The result is a reference to the stored file: the content, name and type that were sent are
  // not copied into its attachment fields.
  EXPECT_TRUE(uploaded.data.empty() && uploaded.filename.empty() && uploaded.mime_type.empty());
  EXPECT_TRUE(logs.contains("Uploaded file with ID: 'file-abc123'."));

  // Every page, in order.
  const auto listed = syncify(files.list());
  // Stops the test before the loop indexes a list that is too short. The IDs count from 1 and the
  // vector from 0, hence listed[n - 1].
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(fake::kListedFiles));
  for (int n = 1; n <= fake::kListedFiles; ++n) EXPECT_EQ(listed[n - 1].id, "file-list" + std::to_string(n));
  // Five files arrive over three GETs, so list() has to keep asking until the last page.
  EXPECT_EQ(server_.requests_to("GET", "/v1/files").size(), 3u);
  EXPECT_TRUE(logs.contains("Found 5 files."));

  const UploadedAttachment retrieved = syncify(files.retrieve(fake::kFileId));
  EXPECT_EQ(retrieved.metadata["purpose"], "user_data");
  EXPECT_TRUE(logs.contains("Retrieved file with ID: 'file-abc123'."));

  const auto downloaded = syncify(files.download("file-pdf"));
  EXPECT_EQ(downloaded->data, binary);
  // The reply is labelled application/octet-stream, yet the attachment is a PDF, so the response
  // header does not decide the type.
  EXPECT_EQ(downloaded->mime_type, "application/pdf");
  // The file's ID must not be passed off as its filename.
  EXPECT_NE(downloaded->filename, "file-pdf");
  EXPECT_TRUE(logs.contains("Downloaded content for file with ID: 'file-pdf'."));

  // Takes the attachment returned by retrieve() and deletes by its ID. The trailing underscore is
  // there because delete is a C++ keyword; the method is advertised as "delete".
  syncify(files.delete_(retrieved));
  EXPECT_EQ(server_.requests_to("DELETE", std::string("/v1/files/") + fake::kFileId).size(), 1u);
  EXPECT_TRUE(logs.contains("Deleted file with ID: 'file-abc123'."));
  EXPECT_EQ(files.supported_methods(), (operations::MethodSet{"upload", "list", "retrieve", "download", "delete"}));
}

TEST_F(OpenAIStoreOperations, FileOperationFailuresAreWrappedWithTheirLabel) {
  // No routes: every call answers 404.
  auto openai = invoker();
  auto& files = openai->file();
  const UploadedAttachment missing("file-missing", "openai");
  // Each label is both the key of a case and the operation name expected inside the error message,
  // so the loop below can build the full text from it.
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"file.upload", [&] { syncify(files.upload(attachment("x", "text/plain", "x.txt"))); }},
      {"file.list", [&] { syncify(files.list()); }},
      {"file.retrieve", [&] { syncify(files.retrieve("file-missing")); }},
      {"file.download", [&] { syncify(files.download("file-missing")); }},
      {"file.delete", [&] { syncify(files.delete_(missing)); }},
  };
  LogCapture logs;
  for (const auto& [label, run] : operations) {
    try {
      run();
      ADD_FAILURE() << label << " did not fail";
    } catch (const exceptions::FileOperationError& error) {
      EXPECT_EQ(error.message(), "[OpenAIFileOperations] Failed to execute `" + label +
                                     "()`. Retry, and if it keeps failing, report the issue with the error code.");
      // An ASSERT, because std::rethrow_exception has undefined behaviour on a null pointer.
      ASSERT_TRUE(error.cause()) << label;
      // An exception_ptr can be inspected only by rethrowing it. A cause of another type passes
      // both handlers and fails the test.
      try {
        std::rethrow_exception(error.cause());
      } catch (const zintra_core::ExternalError& cause) {
        EXPECT_TRUE(cause.is_instance("openai.NotFoundError")) << label;
      }
    }
  }
  // The success messages are logged at info level, so an empty list shows that no operation
  // reports success before its call has succeeded.
  EXPECT_TRUE(logs.texts(zintra_core::logging::Level::info).empty());
}

// ---- Data stores --------------------------------------------------------------------------------

TEST_F(OpenAIStoreOperations, DataStoresAreVectorStoresOfProviderOpenAI) {
  fake::add_routes(server_);
  auto openai = invoker();
  auto& stores = data_stores(*openai);
  LogCapture logs;

  // Options are passed through to the request body, nested objects included. The size check below
  // makes sure that nothing is added to the two given here.
  const schema::AttachmentStore created = syncify(stores.create(Kwargs{{"name", "docs"}, {"expires_after", {{"anchor", "last_active_at"}, {"days", 7}}}}));
  const Json body = *server_.requests_to("POST", "/v1/vector_stores").at(0).json;
  EXPECT_EQ(body["name"], "docs");
  EXPECT_EQ(body["expires_after"]["days"], 7);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(created.id, fake::kVectorStoreId);
  EXPECT_EQ(created.provider, "openai");
  // Unlike the metadata of an uploaded file, a store's metadata keeps the ID; the name, by
  // contrast, is not there.
  EXPECT_EQ(created.metadata["id"], fake::kVectorStoreId);
  EXPECT_FALSE(created.metadata.contains("name"));
  EXPECT_TRUE(logs.contains("Created vector store with ID: 'vs_abc123'."));

  const auto listed = syncify(stores.list());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, "vs_def456");
  EXPECT_TRUE(logs.contains("Found 2 vector stores."));

  // The provider is deliberately a foreign one: deletion goes by ID and does not check where the
  // store came from.
  syncify(stores.delete_(schema::AttachmentStore{.id = fake::kVectorStoreId, .provider = "elsewhere"}));
  EXPECT_EQ(server_.requests_to("DELETE", std::string("/v1/vector_stores/") + fake::kVectorStoreId).size(), 1u);
  EXPECT_TRUE(logs.contains("Deleted vector store with ID: 'vs_abc123'."));
  EXPECT_EQ(stores.supported_methods(), (operations::MethodSet{"create", "list", "delete", "add_file"}));
}

// Follows the three steps of add_file in order: upload the file, attach its ID to the store, then
// poll the store's entry for the file until it is processed.
TEST_F(OpenAIStoreOperations, AddFileUploadsAttachesAndWaitsUntilProcessed) {
  const std::string status_path = std::string("/v1/vector_stores/") + fake::kVectorStoreId + "/files/" + fake::kFileId;
  // "queued" sits between the other two to show that it also counts as unfinished and keeps the
  // polling going.
  server_.on("GET", status_path,
             {Reply::json(fake::vector_store_file("in_progress")), Reply::json(fake::vector_store_file("queued")),
              Reply::json(fake::vector_store_file("completed"))});
  fake::add_routes(server_);
  auto openai = invoker();
  auto& stores = data_stores(*openai);
  const schema::AttachmentStore store{.id = fake::kVectorStoreId, .provider = "openai"};
  LogCapture logs;

  syncify(stores.add_file(store, attachment("report", "text/plain", "report.txt"), Kwargs{{"attributes", {{"team", "docs"}}}}));
  const auto upload = server_.requests_to("POST", "/v1/files").at(0);
  EXPECT_EQ(upload.parts[0].data, "report");
  EXPECT_EQ(upload.parts[1].data, "assistants");
  // The attributes option belongs to the attach step, so it is looked for in this body next to the
  // file ID that the upload returned.
  const Json attach = *server_.requests_to("POST", std::string("/v1/vector_stores/") + fake::kVectorStoreId + "/files").at(0).json;
  EXPECT_EQ(attach["file_id"], fake::kFileId);
  EXPECT_EQ(attach["attributes"], (Json{{"team", "docs"}}));
  EXPECT_EQ(server_.requests_to("GET", status_path).size(), 3u);
  // Three polls with two pauses of one second: the status is read before the first sleep, and no
  // sleep follows "completed".
  EXPECT_EQ(sleeps_, (std::vector<double>{1.0, 1.0}));
  // Compares the whole info log, so order and count matter as well as wording: polling adds no
  // messages of its own, and the final one comes after processing.
  EXPECT_EQ(logs.texts(zintra_core::logging::Level::info),
            (std::vector<std::string>{"Uploading file 'report.txt' to OpenAI Files API.",
                                      "Adding file 'file-abc123' to vector store AttachmentStore(id='vs_abc123', provider='openai', metadata={}).",
                                      "Added file to data store with ID: 'vs_abc123'."}));

  // Processed at once: no wait. An option that would replace the attach step's own arguments
  // fails that step, after the upload.
  sleeps_.clear();
  syncify(stores.add_file(store, attachment("again", "text/plain", "again.txt")));
  EXPECT_TRUE(sleeps_.empty());
  // Earlier calls in this test have uploaded too, so the check compares against the count so far
  // instead of a fixed number.
  const auto uploads_before = server_.requests_to("POST", "/v1/files").size();
  EXPECT_THROW(syncify(stores.add_file(store, attachment("x", "text/plain", "x.txt"), Kwargs{{"file_id", "other"}})),
               zintra_core::TypeError);
  // One more upload although the call threw: the clash over file_id is noticed at the attach step,
  // when the file is already with the service.
  EXPECT_EQ(server_.requests_to("POST", "/v1/files").size(), uploads_before + 1);
}

TEST_F(OpenAIStoreOperations, AddFileFailureCarriesTheServicesError) {
  // One final status with the service's last_error, followed by the code and message expected in
  // the error's debug info.
  struct Case {
    std::string status;
    Json last_error;
    std::string code;
    std::string message;
  };
  // The second case has no last_error, so the code and message fall back to "unknown_error" and
  // "Unknown error" instead of failing on the null.
  const std::vector<Case> cases = {
      {"failed", {{"code", "unsupported_file"}, {"message", "The file type is not supported."}}, "unsupported_file",
       "The file type is not supported."},
      {"cancelled", nullptr, "unknown_error", "Unknown error"},
  };
  for (const auto& c : cases) {
    // Both cases poll the same path, and the first route of a path answers, so each needs its own
    // server.
    FakeServer server;
    server.on("GET", std::string("/v1/vector_stores/") + fake::kVectorStoreId + "/files/" + fake::kFileId,
              {Reply::json(fake::vector_store_file(c.status, c.last_error))});
    fake::add_routes(server);
    auto options = options_for();
    options.base_url = server.base_url() + "/v1";
    auto openai = OpenAILMInvoker::create(std::move(options));
    try {
      syncify(data_stores(*openai).add_file({.id = fake::kVectorStoreId, .provider = "openai"},
                                            attachment("x", "text/plain", "x.txt")));
      ADD_FAILURE() << c.status;
    } catch (const exceptions::FileOperationError& error) {
      // The prefix names the invoker, not OpenAIFileOperations, and the text is about processing:
      // the upload and attach calls themselves went through.
      EXPECT_EQ(error.message(), "[OpenAILMInvoker] File processing " + c.status +
                                     ". Check that the file is valid and supported, then add it again.");
      // Both IDs are carried so that a caller can find the uploaded file and the store after the
      // failure.
      EXPECT_EQ(error.debug_info()["file_id"], fake::kFileId);
      EXPECT_EQ(error.debug_info()["vector_store_id"], fake::kVectorStoreId);
      EXPECT_EQ(error.debug_info()["status"], c.status);
      EXPECT_EQ(error.debug_info()["error_code"], c.code);
      EXPECT_EQ(error.debug_info()["error_message"], c.message);
    }
  }
}

// ---- Azure --------------------------------------------------------------------------------------

TEST_F(OpenAIStoreOperations, AzureInvokersUseTheOpenAINamespacesAndAcceptTheirOwnUploads) {
  // The shared routes are mounted under Azure's path prefix, which must match the one in
  // azure_endpoint below.
  fake::add_routes(server_, "/openai/v1");
  auto azure = AzureOpenAILMInvoker::create(
      {.azure_endpoint = server_.base_url() + "/openai/v1", .azure_deployment = "gpt-4.1-mini", .api_key = SecretStr("k")});
  // Casting a pointer gives nullptr on a mismatch, so the failure is reported here instead of
  // thrown.
  EXPECT_NE(dynamic_cast<operations::batch_operations::OpenAIBatchOperations*>(&azure->batch()), nullptr);
  // The same object has to come back on each call; otherwise settings made on a namespace, such as
  // replaced hooks, would be lost by the next access.
  EXPECT_EQ(&azure->file(), &azure->file());
  EXPECT_EQ(&azure->data_store(), &azure->data_store());

  const UploadedAttachment uploaded = syncify(azure->file().upload(attachment("hello world", "text/plain", "notes.txt")));
  // Files are tagged with the invoker's own provider, so an Azure upload reads "azure-openai"
  // although the operations are shared with OpenAI.
  EXPECT_EQ(uploaded.provider, "azure-openai");
  EXPECT_EQ(syncify(azure->file().retrieve(fake::kFileId)).provider, "azure-openai");
  // The upload is passed back as message content. It is wrapped explicitly as a pointer to the
  // base Attachment, the type used for attachments in MessageContent.
  const auto output = syncify(azure->invoke(std::vector<schema::MessageContent>{
      std::string("Summarize."), std::shared_ptr<schema::Attachment>(std::make_shared<UploadedAttachment>(uploaded))}));
  EXPECT_EQ(output.text(), fake::kText);
  const Json sent = *server_.requests().back().json;
  // The file follows the text as the second content item and travels by ID, without its bytes
  // being sent again.
  EXPECT_EQ(sent["input"][0]["content"][1], (Json{{"type", "input_file"}, {"file_id", fake::kFileId}}));

  // Data stores stay OpenAI's, as the data-store tool requires.
  EXPECT_EQ(syncify(azure->data_store().create(Kwargs{{"name", "docs"}})).provider, "openai");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
