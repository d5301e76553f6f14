// XAIFileOperations against the gRPC fake's Files service: the namespace as the builder's invoker
// hands it out, each operation's request, result and info line, the listing's pages, a stored file
// in a chat request, and failures wrapped (a cancellation not).
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "zintra_core/build_config.hpp"
#if ZINTRA_HAVE_XAI
#include "support/xai_fake.hpp"
#include "xai_probe.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/package.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#endif

namespace zintra_ridizirad::lm_invoker {
namespace {

#if ZINTRA_HAVE_XAI

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::XaiCall;
using zintra_test_support::XaiFake;
using zintra_test_support::XaiReply;
using operations::file_operations::XAIFileOperations;

// Full gRPC method paths. The same text scripts a reply on the fake and picks out the recorded
// calls, so it has to match the service's path exactly.
constexpr const char* kUpload = "/xai_api.Files/UploadFile";
constexpr const char* kList = "/xai_api.Files/ListFiles";
constexpr const char* kRetrieve = "/xai_api.Files/RetrieveFile";
constexpr const char* kContent = "/xai_api.Files/RetrieveFileContent";
constexpr const char* kDelete = "/xai_api.Files/DeleteFile";
// Sent by the fake and expected back in the metadata as the same text, without any change of
// format.
constexpr const char* kCreatedAt = "2025-01-02T03:04:05Z";

// A file of the service as proto JSON (int64 sizes are texts there).
std::string file_json(const std::string& id, const std::string& filename = "a.txt", std::int64_t size = 11) {
  return Json{{"id", id}, {"filename", filename}, {"size", std::to_string(size)}, {"created_at", kCreatedAt}}.dump();
}

// Builds one reply of the listing. Without a token the pagination_token field is left out
// altogether, which is how the last page is told from the others.
std::string page_json(const std::vector<std::string>& ids, std::optional<std::string> token = std::nullopt) {
  Json page{{"data", Json::array()}};
  for (const auto& id : ids) page["data"].push_back(Json::parse(file_json(id)));
  if (token) page["pagination_token"] = *token;
  return page.dump();
}

// Keeps the order of the files, so comparing ids also checks that pages are joined in the order
// they were fetched.
std::vector<std::string> ids_of(const std::vector<schema::UploadedAttachment>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.id);
  return out;
}

// Keeps the order in which the fake lists its calls, so at(0) is the first call of that method.
// at() throws when there was none, which fails the test at that point.
std::vector<XaiCall> calls_to(const XaiFake& fake, const std::string& method) {
  std::vector<XaiCall> out;
  for (auto& call : fake.calls())
    if (call.method == method) out.push_back(std::move(call));
  return out;
}

// An invoker of the builder's, pointed at the fake.
std::shared_ptr<XAILMInvoker> built_invoker(const XaiFake& fake) {
  Kwargs config;
  config.set("model_kwargs", Json{{"api_host", fake.target()}, {"use_insecure_channel", true}});
  // The builder returns the general invoker type. The cast gives nullptr if the "xai/" prefix led
  // to another class, and the check below reports that.
  auto invoker = std::dynamic_pointer_cast<XAILMInvoker>(build_lm_invoker("xai/grok-4", "xai-files-key", config));
  EXPECT_NE(invoker, nullptr);
  return invoker;
}

TEST(XaiFileOperations, TheNamespaceOfTheBuiltInvoker) {
  XaiFake fake;
  fake.script(kList, {XaiReply::message(R"({"data": []})")});
  auto invoker = built_invoker(fake);
  auto& files = invoker->file();
  EXPECT_EQ(&files, &invoker->file()) << "the same namespace on every access";
  ASSERT_NE(dynamic_cast<XAIFileOperations*>(&files), nullptr);
  EXPECT_EQ(files.class_name(), "XAIFileOperations");
  // An exact set: an operation added to or dropped from the namespace has to be changed here too.
  EXPECT_EQ(files.supported_methods(), (operations::MethodSet{"upload", "list", "retrieve", "download", "delete"}));

  // Capturing starts after the namespace checks and before the listing, so the exact comparison
  // below sees the line of this one call.
  LogCapture logs;
  EXPECT_TRUE(syncify(files.list()).empty());
  EXPECT_EQ(logs.texts(Level::info), std::vector<std::string>{"Found 0 files."});
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request(), Json::object()) << "no limit, order or token";
  // The key handed to the builder as plain text arrives as a bearer token in the call's metadata.
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer xai-files-key");
}

TEST(XaiFileOperations, UploadRetrieveDownloadAndDelete) {
  XaiFake fake;
  // Echoes the name from the first request message, so the filename in the result proves that the
  // name reached the service. The size of 4200 differs from the 15 bytes uploaded, so the metadata
  // must come from the reply and not from the local attachment.
  fake.handle(kUpload, [](const XaiCall& call) {
    return XaiReply::message(file_json("file-report", call.request(0)["init"]["name"].get<std::string>(), 4200));
  });
  fake.script(kRetrieve, {XaiReply::message(file_json("file-report", "report.pdf", 4200))});
  // PNG bytes in two pieces, whatever the name the file had.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Proto JSON carries bytes as base64. The two pieces hold 8 bytes each and must be joined into
  // the 16 of png, whose length is given explicitly because it contains null bytes that would
  // otherwise end the string early.
  fake.script(kContent, {XaiReply::stream({Json{{"data", "iVBORw0KGgo="}}.dump(), Json{{"data", "AAAADUlIRFI="}}.dump()})});
  fake.script(kDelete, {XaiReply::message(R"({"id": "file-report", "deleted": true})")});
  auto invoker = built_invoker(fake);
  LogCapture logs;

  auto report = std::make_shared<schema::Attachment>(schema::Attachment::from_bytes("%PDF-1.4 report", "report.pdf"));
  const schema::UploadedAttachment uploaded = syncify(invoker->file().upload(report));
  // Compared below through dump(), which makes key order and number type part of the check: the
  // service's "4200" has to come out as 4200 without quotes.
  const Json metadata{{"filename", "report.pdf"}, {"size", 4200}, {"created_at", kCreatedAt}};
  EXPECT_EQ(uploaded.id, "file-report");
  EXPECT_EQ(uploaded.provider, "xai");
  EXPECT_EQ(uploaded.metadata.dump(), metadata.dump()) << "in this order, the size an integer";
  // The uploaded attachment is a reference to the stored file. The name the service reports stays
  // in the metadata, while the attachment's own filename, type, extension, data and URL are left
  // unset.
  EXPECT_TRUE(uploaded.filename.empty());
  EXPECT_TRUE(uploaded.mime_type.empty());
  EXPECT_TRUE(uploaded.extension.empty());
  EXPECT_TRUE(uploaded.data.empty());
  EXPECT_FALSE(uploaded.url.has_value());
  const auto upload = calls_to(fake, kUpload).at(0);
  // An upload is a stream of request messages: the first introduces the file, the next carries its
  // bytes. The 15 bytes of "%PDF-1.4 report" fit in one data message, hence two in all.
  ASSERT_EQ(upload.requests.size(), 2u);
  EXPECT_EQ(upload.request(0), Json({{"init", {{"name", "report.pdf"}}}})) << "the name only: no type is sent";
  EXPECT_EQ(upload.request(1), Json({{"data", "JVBERi0xLjQgcmVwb3J0"}}));

  // Retrieving by id has to rebuild the same metadata text as the upload gave, so the two results
  // are interchangeable.
  const auto retrieved = syncify(invoker->file().retrieve("file-report"));
  EXPECT_EQ(retrieved.id, "file-report");
  EXPECT_EQ(retrieved.metadata.dump(), metadata.dump());
  EXPECT_EQ(calls_to(fake, kRetrieve).at(0).request(), Json({{"file_id", "file-report"}}));

  const auto content = syncify(invoker->file().download("file-report"));
  // The service sends bytes without a type, so type and extension are found from the content. The
  // file was stored as "report.pdf", yet its bytes make it image/png, and the filename is a new
  // one ending in ".png".
  EXPECT_EQ(content->data, png);
  EXPECT_EQ(content->mime_type, "image/png");
  EXPECT_EQ(content->extension, "png");
  EXPECT_TRUE(content->filename.ends_with(".png")) << content->filename;
  EXPECT_NE(content->filename, "report.pdf");
  EXPECT_EQ(content->metadata, Json::object());
  EXPECT_EQ(calls_to(fake, kContent).at(0).request(), Json({{"file_id", "file-report"}}));

  // Another provider's attachment is sent by its id all the same, and left as it was.
  schema::UploadedAttachment foreign("file-report", "openai", Json{{"purpose", "user_data"}});
  foreign.filename = "kept.pdf";
  const Json before = foreign.to_json();
  // Takes the attachment itself, where retrieve and download above were given a bare id. The
  // request still holds nothing but the file_id, so the "openai" provider does not stop the call.
  syncify(invoker->file().delete_(foreign));
  EXPECT_EQ(foreign.to_json(), before);
  EXPECT_EQ(foreign.filename, "kept.pdf");
  EXPECT_EQ(calls_to(fake, kDelete).at(0).request(), Json({{"file_id", "file-report"}}));

  // One line for each operation, in call order. The comparison is exact, so an extra line, such as
  // one for a step inside an upload, would fail it.
  EXPECT_EQ(logs.texts(Level::info),
            (std::vector<std::string>{"Uploaded file with ID: 'file-report'.", "Retrieved file with ID: 'file-report'.",
                                      "Downloaded content for file with ID: 'file-report'.",
                                      "Deleted file with ID: 'file-report'."}));

  // The stored file in a user message goes out as a file content of its id.
  fake.script("/xai_api.Chat/GetCompletion",
              {XaiReply::message(R"({"outputs": [{"message": {"role": "ROLE_ASSISTANT"}}]})")});
  // Formats the conversation without sending it. The attachment is the one the upload returned, so
  // its id travels from the upload's reply into the chat request.
  const Json formatted = XAILMInvokerProbe::format(
      *invoker, {schema::Message::user(std::vector<schema::MessageContent>{
                    std::string("Summarize."), std::make_shared<schema::UploadedAttachment>(uploaded)})});
  // Built from the invoker's own client parameters, so the formatted messages go to the same fake
  // over the same kind of channel as the invoker's calls.
  auto client = zintra_clients::xai::AsyncClient::from_kwargs(invoker->client_params());
  auto chat = client->chat().create(invoker->model_name(), formatted);
  syncify(chat.sample());
  EXPECT_EQ(calls_to(fake, "/xai_api.Chat/GetCompletion").at(0).request()["messages"][0]["content"],
            Json::parse(R"([{"text": "Summarize."}, {"file": {"file_id": "file-report"}}])"));
}

TEST(XaiFileOperations, ListingFollowsThePages) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> pages;  // the page asked for ("" the first) to the reply
    std::vector<std::string> expected_ids;
    std::vector<std::string> expected_tokens;  // the tokens asked for after the first request
  };
  // The repeated token guards against an endless listing. The first reply names p2 and the reply
  // for p2 names p2 again, so the listing stops after two requests with f1 and f2. In the
  // empty-page case p3 is named but must not be asked for.
  const Case cases[] = {
      {"three pages, all returned",
       {{"", page_json({"f1", "f2"}, "p2")}, {"p2", page_json({"f3"}, "p3")}, {"p3", page_json({"f4"})}},
       {"f1", "f2", "f3", "f4"},
       {"p2", "p3"}},
      {"a token already used ends the listing",
       {{"", page_json({"f1"}, "p2")}, {"p2", page_json({"f2"}, "p2")}},
       {"f1", "f2"},
       {"p2"}},
      {"an empty page ends it whatever it names",
       {{"", page_json({"f1"}, "p2")}, {"p2", page_json({}, "p3")}},
       {"f1"},
       {"p2"}},
      {"a page without a token is the last", {{"", page_json({"f1"})}}, {"f1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XaiFake fake;
    fake.handle(kList, [pages = c.pages](const XaiCall& call) {
      // The first request has no token and so looks up "". A token that the case does not list
      // gets an error status, so a request too many, such as one for p3 after the empty page,
      // fails the listing instead of passing unnoticed.
      auto it = pages.find(call.request().value("pagination_token", ""));
      return it == pages.end() ? XaiReply::status(3, "unknown page") : XaiReply::message(it->second);
    });
    auto invoker = built_invoker(fake);
    LogCapture logs;
    EXPECT_EQ(ids_of(syncify(invoker->file().list())), c.expected_ids);
    // One line for the whole listing, with the total over its pages: the three-page case logs 4
    // files once, not a count for each page.
    EXPECT_EQ(logs.texts(Level::info),
              std::vector<std::string>{"Found " + std::to_string(c.expected_ids.size()) + " files."});
    const auto calls = fake.calls();
    // The first request carries no token, so there is one request more than there are tokens. The
    // check is fatal because the loop below indexes calls[i + 1].
    ASSERT_EQ(calls.size(), c.expected_tokens.size() + 1);
    EXPECT_EQ(calls[0].request(), Json::object());
    for (std::size_t i = 0; i < c.expected_tokens.size(); ++i)
      EXPECT_EQ(calls[i + 1].request(), Json({{"pagination_token", c.expected_tokens[i]}}));
  }
}

TEST(XaiFileOperations, FailuresAreWrappedAndCancellationIsNot) {
  XaiFake fake;
  fake.script(kRetrieve, {XaiReply::status(5, "File not found: file-missing")});
  // The reply is held back, so the listing further down can end only through its timeout.
  fake.script(kList, {XaiReply::message(R"({"data": []})").stalled()});
  auto invoker = built_invoker(fake);
  LogCapture logs;
  try {
    syncify(invoker->file().retrieve("file-missing"));
    ADD_FAILURE() << "expected FileOperationError";
  } catch (const exceptions::FileOperationError& e) {
    EXPECT_EQ(e.invoker_class_name(), "XAIFileOperations");
    EXPECT_EQ(e.message(), "[XAIFileOperations] Failed to execute `file.retrieve()`. Retry, and if it keeps failing, "
                           "report the issue with the error code.");
    try {
      // The cause is kept as an exception pointer; rethrowing it is the way to look at its type
      // and fields.
      std::rethrow_exception(e.cause());
    } catch (const zintra_core::ExternalError& cause) {
      EXPECT_EQ(cause.qualified_name(), "grpc.aio._call.AioRpcError");
      EXPECT_EQ(cause.call_method("code"), "StatusCode.NOT_FOUND");
      EXPECT_EQ(cause.call_method("details"), "File not found: file-missing");
    }
    // The debug info names the class of the cause, not the wrapper's.
    EXPECT_EQ(e.debug_info()["error_type"], "AioRpcError");
  }
  EXPECT_EQ(calls_to(fake, kRetrieve).size(), 1u) << "no retry of the invoker";
  EXPECT_TRUE(logs.texts(Level::info).empty()) << "the line follows success only";

  // A cancelled listing raises the cancellation itself.
  std::string raised;
  // A coroutine lambda reads its captures from the closure, so the closure has to outlive the
  // task. Naming it here, instead of calling a temporary, keeps it alive until syncify returns.
  auto listing = [&]() -> zintra_core::Task<void> {
    try {
      auto list = invoker->file().list();
      co_await std::move(list);
    } catch (const exceptions::FileOperationError&) {
      raised = "FileOperationError";
      // Rethrown in both handlers: the timeout has to see the task end by its cancellation, and
      // the handler is there just to note which exception passed through.
      throw;
    } catch (const zintra_core::CancelledError&) {
      raised = "CancelledError";
      throw;
    }
  };
  // After 0.3 seconds the timeout cancels the listing. The caller outside gets TimeoutError, while
  // raised shows what was thrown inside. A wrapped cancellation would show up there as
  // FileOperationError.
  EXPECT_THROW(syncify(zintra_core::concurrency::with_timeout(listing(), 0.3)), zintra_core::TimeoutError);
  EXPECT_EQ(raised, "CancelledError");
  // The capture has been open since before the failed retrieve, so neither the failure nor the
  // cancelled listing has logged an info line.
  EXPECT_TRUE(logs.texts(Level::info).empty());
}

#endif  // ZINTRA_HAVE_XAI

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
