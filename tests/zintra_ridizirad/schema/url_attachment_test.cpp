#include "zintra_core/testing/allow_loopback.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>

#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment_constants.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::Json;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class UrlFeatures : public ::testing::Test {
 protected:
  zintra_core::utils::AllowLoopbackForTests loopback_;
  FakeServer server_;
};

TEST_F(UrlFeatures, FromUrlDownloadsAndRaisesOnErrorStatus) {
  server_.on("GET", "/img/photo", {Reply::text(kPng, 200, "application/octet-stream")});
  server_.on("GET", "/missing.html", {Reply::text("<html>nope</html>", 404, "text/html")});
  server_.on("GET", "/old", {Reply::text("", 302).with_header("Location", "/img/photo")});
  Attachment a = Attachment::from_url(server_.url("/img/photo"));
  EXPECT_EQ(a.data, kPng);
  EXPECT_EQ(a.mime_type, "image/png");
  EXPECT_EQ(a.filename, "photo");  // the URL's last part, unchanged
  EXPECT_EQ(a.extension, "png");
  EXPECT_EQ(a.url, server_.url("/img/photo"));
  EXPECT_THROW(Attachment::from_url(server_.url("/missing.html")), zintra_clients::transport::HTTPStatusError);
  Attachment redirected = Attachment::from_url(server_.url("/old"), "given.png");
  EXPECT_EQ(redirected.data, kPng);
  EXPECT_EQ(redirected.url, server_.url("/old"));
  // Refused before any request.
  std::size_t before = server_.request_count();
  EXPECT_THROW(Attachment::from_url("http://10.0.0.1/x"), exceptions::RidiziradValueError);
  EXPECT_THROW(Attachment::from_url("file:///etc/passwd"), exceptions::RidiziradValueError);
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(UrlFeatures, RedirectToAnUnsafeHostIsRefused) {
  server_.on("GET", "/hop", {Reply::text("", 302).with_header("Location", "http://169.254.169.254/latest/meta-data")});
  EXPECT_THROW(Attachment::from_url(server_.url("/hop")), zintra_core::Exception);
  try {
    Attachment::from_url(server_.url("/hop"));
  } catch (const exceptions::BaseRidiziradError&) {
    ADD_FAILURE() << "the transport refuses the hop";
  } catch (const zintra_core::Exception&) {
  }
}

TEST_F(UrlFeatures, ASlowDownloadEndsAtTheFetchDeadline) {
  // A byte every 100 ms: every wait is far inside the per-wait timeout, the whole is not.
  Reply drip = Reply::chunks(std::vector<std::string>(40, "x"));
  for (auto& piece : drip.pieces) piece.delay = std::chrono::milliseconds(100);
  server_.on("GET", "/slow", {drip});
  FetchDeadlineOverride deadline(std::chrono::milliseconds(500));
  EXPECT_THROW(Attachment::from_url(server_.url("/slow")), zintra_clients::transport::ReadTimeout);
}

TEST_F(UrlFeatures, MimeTypeByHead) {
  LogCapture capture;
  server_.on("HEAD", "/a.jpg", {Reply::text("", 200, "IMAGE/JPEG; charset=binary")});
  URLAttachment a({.url = server_.url("/a.jpg")});
  EXPECT_EQ(a.mime_type, "image/jpeg");
  EXPECT_EQ(a.extension, ".jpg");
  EXPECT_TRUE(a.data.empty());
  EXPECT_TRUE(a.filename.empty());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(a.repr(), "URLAttachment(url='" + server_.url("/a.jpg") + "', mime_type='image/jpeg', metadata={})");
  EXPECT_FALSE(a.to_json().contains("data"));
}

TEST_F(UrlFeatures, MimeTypeByRangedGetWhenHeadFails) {
  LogCapture capture;
  server_.on("HEAD", "/v?token=secret", {Reply::text("", 405)});
  server_.on("HEAD", "/v", {Reply::text("", 405)});
  server_.on("GET", "/v", {Reply::text(std::string(1 << 16, 'x'), 206, "video/mp4")});
  URLAttachment a({.url = server_.url("/v?token=secret")});
  EXPECT_EQ(a.mime_type, "video/mp4");
  EXPECT_EQ(a.extension, ".mp4");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
  auto warnings = capture.texts(Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("HEAD request failed for URL: http://127.0.0.1:")) << warnings[0];
  EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
}

TEST_F(UrlFeatures, DefaultMimeTypeAndBothProbesFailing) {
  LogCapture capture;
  server_.on("HEAD", "/bin", {Reply::text("", 200, "application/octet-stream")});
  URLAttachment bin({.url = server_.url("/bin")});
  EXPECT_EQ(bin.mime_type, "application/octet-stream");
  EXPECT_EQ(capture.texts(Level::error).size(), 1u);
  EXPECT_TRUE(capture.texts(Level::error)[0].starts_with("Invalid MIME type detected for URL: "));

  server_.on("HEAD", "/gone", {Reply::text("", 404)});
  server_.on("GET", "/gone", {Reply::text("", 416)});
  try {
    URLAttachment({.url = server_.url("/gone")});
    FAIL();
  } catch (const exceptions::RidiziradRuntimeError& e) {
    EXPECT_TRUE(e.message().starts_with("Failed to detect MIME type for URL: http://127.0.0.1:"));
    EXPECT_TRUE(e.message().ends_with(
        ". Both HEAD and GET requests failed. Check that the URL is reachable, then retry."));
  }
}

TEST_F(UrlFeatures, NoRequestWhenTypeGivenOrUrlRefused) {
  URLAttachment given({.url = server_.url("/x"), .mime_type = "video/mp4"});
  EXPECT_EQ(given.extension, ".mp4");
  URLAttachment kept({.url = server_.url("/x"), .mime_type = "video/mp4", .extension = "MP4"});
  EXPECT_EQ(kept.extension, "MP4");
  EXPECT_EQ(server_.request_count(), 0u);
  try {
    URLAttachment({.url = "http://user:pw@192.168.1.5/private?k=v", .mime_type = "image/png"});
    FAIL();
  } catch (const zintra_core::ValidationError& e) {
    EXPECT_NE(e.str().find("Invalid or unsafe URL: http://***@192.168.1.5/private. Use a valid public http(s) URL "
                           "and retry."),
              std::string::npos)
        << e.str();
  }
  Json input = {{"url", server_.url("/x")}, {"mime_type", "image/png"}};
  URLAttachment::model_validate(input);
  try {
    Json refused = {{"url", "https://user:pw@example.com/a.png?sig=s1"}, {"mime_type", "image/png"}};
    URLAttachment::model_validate(refused);
    FAIL();
  } catch (const zintra_core::ValidationError& e) {
    // The record's own input is shown redacted, as the message beside it.
    EXPECT_EQ(e.errors().at(0).input["url"], "https://***@example.com/a.png");
    EXPECT_EQ(e.str().find("pw"), std::string::npos) << e.str();
  }
  EXPECT_EQ(input["metadata"], Json::object());
  EXPECT_EQ(input["extension"], ".png");
  EXPECT_EQ(server_.request_count(), 0u);
}

// Printed forms end up in logs: user information, a signed URL's query and the fragment are
// masked there, while the JSON form keeps the URL so that it reads back.
TEST(UrlAttachmentForms, PrintedFormsMaskWhatJsonKeeps) {
  const std::string url = "https://user:pw@cdn.example.com/a.png?X-Amz-Signature=s1&X-Amz-Credential=c1#frag";
  auto attachment = URLAttachment::from_json({{"url", url}, {"mime_type", "image/png"}, {"extension", "png"}});
  EXPECT_EQ(attachment.repr(), "URLAttachment(url='https://***@cdn.example.com/a.png?***#***', mime_type='image/png', "
                               "metadata={})");
  EXPECT_EQ(attachment.str(), attachment.repr());
  EXPECT_EQ(attachment.to_json()["url"], url);
  EXPECT_EQ(URLAttachment::from_json(attachment.to_json()).url, url);
  Attachment base = Attachment::from_bytes("x", "a.txt");
  base.url = url;
  EXPECT_NE(base.repr().find("url='https://***@cdn.example.com/a.png?***#***'"), std::string::npos) << base.repr();
  UploadedAttachment uploaded("file-1", "openai");
  uploaded.url = url;
  EXPECT_EQ(uploaded.repr(), "UploadedAttachment(id='file-1', provider='openai', "
                             "url='https://***@cdn.example.com/a.png?***#***', metadata={})");
  EXPECT_EQ(uploaded.to_json()["url"], url);
}

TEST_F(UrlFeatures, AsyncBuilders) {
  server_.on("GET", "/img/photo", {Reply::text(kPng, 200, "image/png")});
  server_.on("GET", "/missing", {Reply::text("no", 404)});
  server_.on("HEAD", "/a.jpg", {Reply::text("", 200, "image/jpeg")});
  std::string url = server_.url("/img/photo");
  Attachment a = zintra_core::concurrency::syncify(Attachment::aio().from_url(url));
  EXPECT_EQ(a.mime_type, "image/png");
  EXPECT_EQ(a.url, url);
  EXPECT_THROW(zintra_core::concurrency::syncify(Attachment::aio().from_url(server_.url("/missing"))),
               zintra_clients::transport::HTTPStatusError);
  URLAttachment u = zintra_core::concurrency::syncify(URLAttachment::aio().create(server_.url("/a.jpg")));
  EXPECT_EQ(u.mime_type, "image/jpeg");
  EXPECT_EQ(u.filename, "");
  std::size_t before = server_.request_count();
  EXPECT_THROW(zintra_core::concurrency::syncify(URLAttachment::aio().create("http://10.1.2.3/x", std::nullopt, "image/png")),
               exceptions::RidiziradValueError);
  URLAttachment typed = zintra_core::concurrency::syncify(URLAttachment::aio().create(server_.url("/b"), std::nullopt, "text/csv"));
  EXPECT_EQ(typed.mime_type, "text/csv");
  EXPECT_EQ(server_.request_count(), before);
  EXPECT_THROW(zintra_core::concurrency::syncify(Attachment::aio().from_path("/no/such/file")),
               zintra_core::FileNotFoundError);
}

TEST_F(UrlFeatures, BuildersThroughURLAttachmentBuildURLAttachments) {
  server_.on("GET", "/img/photo", {Reply::text(kPng, 200, "image/png")});
  const std::string url = server_.url("/img/photo");
  URLAttachment downloaded = zintra_core::concurrency::syncify(URLAttachment::aio().from_url(url, "p.png"));
  EXPECT_EQ(downloaded.data, kPng);
  EXPECT_EQ(downloaded.url, url);
  EXPECT_EQ(downloaded.filename, "p.png");
  EXPECT_EQ(downloaded.mime_type, "image/png");
  EXPECT_EQ(downloaded.repr(), "URLAttachment(url='" + url + "', mime_type='image/png', metadata={})");
  EXPECT_FALSE(downloaded.to_json().contains("data"));

  const std::string path = ::testing::TempDir() + "url_attachment_from_path.png";
  {
    std::ofstream(path, std::ios::binary) << kPng;
  }
  URLAttachment read = zintra_core::concurrency::syncify(URLAttachment::aio().from_path(path, std::nullopt, Json{{"k", 1}}));
  std::remove(path.c_str());
  EXPECT_EQ(read.data, kPng);
  EXPECT_EQ(read.filename, "url_attachment_from_path.png");
  EXPECT_EQ(read.url, std::nullopt);
  EXPECT_EQ(read.metadata, (Json{{"k", 1}}));
}

// Inside a running task the blocking builders cannot run an event loop of their own on the
// task's thread; they still do their requests, instead of failing as if the URL were unreachable.
TEST_F(UrlFeatures, BlockingBuildersWorkInsideARunningTask) {
  server_.on("HEAD", "/a.jpg", {Reply::text("", 200, "image/jpeg")});
  server_.on("GET", "/img/photo", {Reply::text(kPng, 200, "application/octet-stream")});
  LogCapture capture;
  auto build = [&]() -> zintra_core::Task<std::pair<URLAttachment, Attachment>> {
    URLAttachment detected({.url = server_.url("/a.jpg")});
    Attachment downloaded = Attachment::from_url(server_.url("/img/photo"));
    co_return std::pair{std::move(detected), std::move(downloaded)};
  };
  auto [detected, downloaded] = zintra_core::concurrency::syncify(build());
  EXPECT_EQ(detected.mime_type, "image/jpeg");
  EXPECT_EQ(detected.extension, ".jpg");
  EXPECT_EQ(downloaded.data, kPng);
  EXPECT_TRUE(capture.texts(Level::warning).empty());
  EXPECT_EQ(server_.request_count(), 2u);
}

}  // namespace
}  // namespace zintra_ridizirad::schema
