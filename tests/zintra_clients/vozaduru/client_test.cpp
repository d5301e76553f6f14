// The VozaDuru client layer against the System One fake (support/systemone_fake.hpp): the request
// and its call options, the reply read into the response record, the error classes by status,
// transport failures, malformed replies, the client's own retries, keyword arguments, Image and
// the builders, and the key in error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/systemone_fake.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/vozaduru/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::vozaduru {
namespace {

using namespace std::chrono_literals;
using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace client_layer = zintra_test_support::client_layer;
namespace fake = zintra_test_support::systemone_fake;
namespace names = zintra_clients::errors::vozaduru;

// One key serves both the Authorization check and the leak checks. It is long and distinctive, so
// finding it inside an error text can only mean that the request's own key came back out.
constexpr const char* kVdKey = "vd-fake-key-0123456789";

// Retries default to 0, so one call makes one request and the tests can count requests exactly.
// The model name doubles as a switch: the fake answers "status-503" with a 503 and "no-answers"
// with a malformed reply, so a test picks its reply through this argument.
ClientOptions vd_loopback(const FakeServer& server, std::string model = "jev-latest", int max_retries = 0) {
  ClientOptions options;
  options.api_key = SecretStr(kVdKey);
  options.base_url = server.base_url();
  options.model = std::move(model);
  options.retry.max_retries = max_retries;
  options.timeout = 5.0;
  // With proxies taken from the environment, a proxy variable on the machine running the tests
  // could route the loopback request away from the fake.
  options.transport.proxy.from_environment = false;
  return options;
}

// One question of each builder type. The "billing" choice has a null description beside the
// described "support", so both forms go through the builder.
const Json kVdQuestions = {{"refund", Noul{"Refund?", {{"true", "Yes"}, {"false", "No"}}}.to_json()},
                           {"team", Choice{"Team?", {{"billing", nullptr}, {"support", "Login"}}}.to_json()},
                           {"urgency", Score{"Urgency?", Json::array({"Low", "High"})}.to_json()}};

TEST(VozaDuruClient, SystemOneSendsTheStateQuestionsAndOptionsAndReadsTheReply) {
  FakeServer server;
  fake::add_routes(server);
  AsyncVozaDuruClient client(vd_loopback(server));
  Kwargs params;
  params.update("temperature", 0.0);
  params.update("extra_headers", Json{{"X-Trace", "t1"}});
  params.update("extra_query", Json{{"debug", "1"}});
  // An extra_body key is merged into the top level of the request, so "provider" shows up there as
  // the last key and not under "extra_body".
  params.update("extra_body", Json{{"provider", {{"order", {"vozaduru"}}}}});
  params.update("timeout", 3.0);
  SystemOneResponse reply = syncify(client.system_one("A customer asks for a refund.", kVdQuestions, std::move(params)));

  const auto sent = server.requests_to("POST", "/v1/systemone");
  // An ASSERT, because sent[0] is read right after and an empty list would make that access
  // invalid.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization").value_or(""), std::string("Bearer ") + kVdKey);
  EXPECT_EQ(sent[0].header("x-trace").value_or(""), "t1");
  EXPECT_NE(sent[0].target.find("debug=1"), std::string::npos) << sent[0].target;
  const Json& body = *sent[0].json;
  // The keys are collected in the order they were sent, so the comparison pins order as well as
  // presence. The list also shows that extra_headers, extra_query and timeout stay out of the
  // body.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "state", "questions", "temperature", "provider"}));
  EXPECT_EQ(body["model"], "jev-latest");
  EXPECT_EQ(body["questions"]["refund"], (Json{{"type", "noul"}, {"instructions", "Refund?"}, {"criteria", {{"true", "Yes"}, {"false", "No"}}}}));

  EXPECT_EQ(reply.answers["refund"], (Json{{"type", "noul"}, {"noul", 0.75}}));
  // The legend is keyed by position written as a string: the Score labels "Low" and "High" come
  // back under "0" and "1".
  EXPECT_EQ(reply.answers["urgency"]["legend"], (Json{{"0", "Low"}, {"1", "High"}}));
  EXPECT_EQ(reply.usage, (Json{{"input_tokens", 12}, {"output_tokens", 3}}));
  EXPECT_EQ(reply.provider, "VozaDuru");
  EXPECT_EQ(reply.raw_body["id"], "gen-systemone-1");

  // A keyword that repeats a fixed argument fails before anything is sent.
  for (const char* fixed : {"state", "questions"}) {
    // Built anew on each pass, so the error can only name the one keyword that clashes.
    Kwargs clash;
    clash.update(fixed, "x");
    try {
      syncify(client.system_one("s", kVdQuestions, clash));
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("system_one() got multiple values for keyword argument '") + fixed + "'");
    }
  }
  // The count is still 1 from the successful call above, which shows that neither clash reached
  // the server.
  EXPECT_EQ(server.requests_to("POST", "/v1/systemone").size(), 1u);

  syncify(client.aclose());
  EXPECT_TRUE(client.is_closed());
  // After aclose() a call fails with the library's RuntimeError instead of reopening the
  // connection.
  EXPECT_THROW(syncify(client.system_one("s", kVdQuestions)), zintra_core::RuntimeError);
}

TEST(VozaDuruClient, FailedStatusesRaiseTheLibrarysClassesWithoutTheKey) {
  FakeServer server;
  fake::add_routes(server);
  // A server that repeats the key in its error body.
  server.on("POST", "/echo/v1/systemone", [](const RecordedRequest& r) {
    // The whole header value is echoed, so the key returns inside text the server controls, "bad
    // key Bearer vd-fake-key-0123456789", and the client has to remove it there.
    return Reply::json({{"error", {{"code", 401}, {"message", "bad key " + r.header("authorization").value_or("")}}}}, 401);
  });
  // The class changes at 500: 429 gives kAPIStatusError, while 500, 503 and 504 give
  // kInternalServerError. Both count as instances of kAPIError, so a caller can catch either
  // through that one name.
  for (int status : {400, 402, 408, 413, 429, 500, 503, 504}) {
    SCOPED_TRACE(status);
    AsyncVozaDuruClient client(vd_loopback(server, "status-" + std::to_string(status)));
    ExternalError e = client_layer::error_of([&] { syncify(client.system_one("s", kVdQuestions)); });
    EXPECT_EQ(e.qualified_name(), status >= 500 ? names::kInternalServerError : names::kAPIStatusError);
    EXPECT_TRUE(e.is_instance(names::kAPIError));
    EXPECT_EQ(e.attribute("status"), status);
    EXPECT_EQ(e.attribute("body")["error"]["code"], status);
    EXPECT_EQ(e.attribute("response")["status_code"], status);
  }
  ClientOptions echo = vd_loopback(server);
  // The client appends "/v1/systemone" to the base URL, so this prefix sends the call to the echo
  // route and leaves the fake's usual route alone.
  echo.base_url = server.base_url() + "/echo";
  AsyncVozaDuruClient client(echo);
  ExternalError e = client_layer::error_of([&] { syncify(client.system_one("s", kVdQuestions)); });
  // The message and the "body" attribute are separate carriers of the server's text, so the key
  // must be missing from each of them.
  EXPECT_EQ(std::string(e.what()).find(kVdKey), std::string::npos) << e.what();
  EXPECT_EQ(e.attribute("body").dump().find(kVdKey), std::string::npos);
}

TEST(VozaDuruClient, TransportFailuresAndMalformedRepliesHaveTheirClasses) {
  // The inner scope destroys the server but keeps its port number, which leaves an address where
  // nothing listens and the connection is refused.
  int port = 0;
  {
    FakeServer closed;
    port = closed.port();
  }
  ClientOptions refused;
  refused.api_key = SecretStr(kVdKey);
  refused.base_url = "http://127.0.0.1:" + std::to_string(port);
  refused.model = "m";
  refused.retry.max_retries = 0;
  refused.transport.proxy.from_environment = false;
  // The temporary client lives until the end of the full expression, and syncify finishes the call
  // inside it, so the coroutine never outlives its client.
  ExternalError e = client_layer::error_of([&] { syncify(AsyncVozaDuruClient(refused).system_one("s", kVdQuestions)); });
  EXPECT_EQ(e.qualified_name(), names::kAPIConnectionError);
  EXPECT_EQ(client_layer::cause_name(e), "httpx.ConnectError");

  FakeServer slow;
  Reply late = Reply::json({{"answers", Json::object()}});
  // The head comes after 2 seconds against a timeout of 0.2 seconds. The connection itself
  // succeeds, so the cause is a read timeout and not a connect timeout.
  late.head_delay = 2000ms;
  slow.on("POST", "/v1/systemone", {late});
  ClientOptions timed = vd_loopback(slow);
  timed.timeout = 0.2;
  e = client_layer::error_of([&] { syncify(AsyncVozaDuruClient(timed).system_one("s", kVdQuestions)); });
  EXPECT_EQ(e.qualified_name(), names::kAPITimeoutError);
  EXPECT_EQ(client_layer::cause_name(e), "httpx.ReadTimeout");

  FakeServer server;
  fake::add_routes(server);
  // A caller's header holding a line break is refused by the transport before anything is sent.
  Kwargs injected;
  // Written raw, this value would end its own line and start a second header, X-Injected.
  injected.update("extra_headers", Json{{"X-Team", "a\r\nX-Injected: 1"}});
  e = client_layer::error_of([&] { syncify(AsyncVozaDuruClient(vd_loopback(server)).system_one("s", kVdQuestions, injected)); });
  EXPECT_EQ(e.qualified_name(), names::kAPIConnectionError);
  EXPECT_EQ(client_layer::cause_name(e), "httpx.LocalProtocolError");
  EXPECT_TRUE(server.requests_to("POST", "/v1/systemone").empty());
  for (const char* model : {"not-object", "no-answers"}) {
    SCOPED_TRACE(model);
    AsyncVozaDuruClient client(vd_loopback(server, model));
    e = client_layer::error_of([&] { syncify(client.system_one("s", kVdQuestions)); });
    EXPECT_EQ(e.qualified_name(), names::kAPIResponseValidationError);
  }
}

TEST(VozaDuruClient, TheClientsOwnRetriesFollowItsPolicy) {
  FakeServer server;
  fake::add_routes(server);
  for (int max_retries : {0, 2}) {
    SCOPED_TRACE(max_retries);
    // The server's log grows across both passes, so each pass counts from its own starting point.
    const auto before = server.requests_to("POST", "/v1/systemone").size();
    std::vector<double> waits;
    ClientOptions options = vd_loopback(server, "status-503", max_retries);
    // Replaces the real wait, so the test runs without delay and records each pause. The vector is
    // captured by reference and is declared before the client, so it outlives it.
    options.retry_sleep = [&waits](double seconds) -> zintra_core::Task<void> {
      waits.push_back(seconds);
      co_return;
    };
    AsyncVozaDuruClient client(options);
    ExternalError e = client_layer::error_of([&] { syncify(client.system_one("s", kVdQuestions)); });
    EXPECT_EQ(e.attribute("status"), 503);
    // The first attempt is not a retry: max_retries 2 gives 3 requests and 2 waits, and 0 gives 1
    // request and no wait.
    EXPECT_EQ(server.requests_to("POST", "/v1/systemone").size() - before, static_cast<std::size_t>(max_retries + 1));
    EXPECT_EQ(waits.size(), static_cast<std::size_t>(max_retries));
  }
  // A 400 is never retried.
  ClientOptions options = vd_loopback(server, "status-400", 2);
  options.retry_sleep = [](double) -> zintra_core::Task<void> { co_return; };
  const auto before = server.requests_to("POST", "/v1/systemone").size();
  client_layer::error_of([&] { syncify(AsyncVozaDuruClient(options).system_one("s", kVdQuestions)); });
  EXPECT_EQ(server.requests_to("POST", "/v1/systemone").size() - before, 1u);
}

TEST(VozaDuruClient, KeywordsBuildersAndImages) {
  auto client = AsyncVozaDuruClient::from_kwargs(Kwargs::from_json(
      {{"api_key", "k-123456789"}, {"base_url", "http://h"}, {"model", "jev"}, {"retry", {{"max_retries", 0}}}, {"timeout", 7}}));
  EXPECT_EQ(client->options().model, "jev");
  EXPECT_EQ(client->options().retry.max_retries, 0);
  EXPECT_EQ(client->options().timeout, 7.0);
  try {
    // An unknown keyword is refused by name instead of being ignored, so a caller cannot believe
    // that an unsupported option took effect.
    AsyncVozaDuruClient::from_kwargs(Kwargs::from_json({{"api_key", "k"}, {"verify", false}}));
    ADD_FAILURE() << "no error";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "AsyncVozaDuruClient.__init__() got an unexpected keyword argument 'verify'");
  }

  // Null criteria leave the key out altogether instead of sending a null.
  EXPECT_EQ((Noul{"Q?", nullptr}.to_json()), (Json{{"type", "noul"}, {"instructions", "Q?"}}));
  // The type is read from the content's leading bytes. The WebP sample needs its explicit length
  // of 16: it holds zero bytes, and a plain C string would stop after "RIFF".
  const std::vector<std::pair<std::string, std::string>> images = {
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"plain bytes", "application/octet-stream"},
  };
  for (const auto& [bytes, mime] : images) EXPECT_EQ(Image(bytes).mime_type(), mime);
  // Six bytes encode to exactly eight base64 characters, so this data URL carries no padding.
  EXPECT_EQ(Image("GIF89a").to_json(), (Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/gif;base64,R0lGODlh"}}}}));
}

}  // namespace
}  // namespace zintra_clients::vozaduru
