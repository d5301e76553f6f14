// The TwelveLabs client layer against the loopback fake that the twelvelabs-js SDK checks
// (support/twelvelabs_fake.hpp): the requests and their parity with the SDK's, file fields, the
// key and base URL sources, keyword arguments, the error classes by status, transport failures,
// and the key in error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/twelvelabs_fake.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/twelvelabs/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_clients::twelvelabs {
namespace {

using namespace std::chrono_literals;
using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace client_layer = zintra_test_support::client_layer;
namespace fake = zintra_test_support::twelvelabs_fake;
namespace names = zintra_clients::errors::twelvelabs;

// Both the client's key and the text that the error tests echo back and search for. They must stay
// the same value, or the checks that the key is masked would pass without testing anything.
constexpr const char* kKey = "tlk_fake_key_0123456789";
// Used in two forms: decoded to raw bytes for the file upload, and as it stands for the
// `base64_string` of the v2 request.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The prefix has to match the one given to `fake::add_routes`, since the client appends its own
// paths to it. Proxy settings from the environment are turned off so that a developer's proxy
// cannot take the loopback requests.
ClientOptions loopback(const FakeServer& server, std::string prefix = "/twelvelabs/v1.3") {
  ClientOptions options;
  options.api_key = SecretStr(kKey);
  options.base_url = server.base_url() + prefix;
  options.timeout = 5.0;
  options.transport.proxy.from_environment = false;
  return options;
}

using client_layer::failure_text;

// The file gets its content and, as `owner`, a share of the string behind that content, so the
// string lives as long as something holds the owner.
File png_file(const std::shared_ptr<const std::string>& bytes) {
  return File{.name = "cat.png", .content_type = "image/png", .bytes = *bytes, .owner = bytes};
}

// A request as the SDK check writes it (tests/sdk_check/twelvelabs.mjs).
Json describe(const RecordedRequest& r) {
  // A list of pairs, not an object: a query name may come more than once, and an object would keep
  // one value for it.
  Json query = Json::array();
  for (const auto& [name, value] : r.query_params) query.push_back(Json::array({name, value}));
  const auto content_type = r.header("content-type");
  // Parameters after the type are cut off, because a multipart boundary differs from one request
  // to the next: "multipart/form-data; boundary=x" becomes "multipart/form-data". Without a
  // semicolon `find` gives `npos` and `substr` keeps the whole value.
  const std::string type = content_type ? content_type->substr(0, content_type->find(';')) : "";
  // A missing header is written as null, which keeps it distinct from a header sent with an empty
  // value.
  Json entry = {{"method", r.method},
                {"path", r.path},
                {"query", std::move(query)},
                {"content_type", content_type ? Json(type) : Json(nullptr)},
                {"headers", {{"x-api-key", r.header("x-api-key") ? Json(*r.header("x-api-key")) : Json(nullptr)}}}};
  // A GET is described by its line and headers alone; the form and JSON branches below are for
  // requests with a body.
  if (r.method == "GET") return entry;
  if (type == "multipart/form-data") {
    Json parts = Json::array();
    // A file part is given by name, file name, type and byte count, so its content is not compared
    // beyond its length. A plain field has null in the two middle places and its text in the last.
    for (const auto& part : r.parts)
      parts.push_back(part.filename ? Json::array({part.name, *part.filename, part.content_type, part.data.size()})
                                    : Json::array({part.name, nullptr, nullptr, part.data}));
    entry["parts"] = std::move(parts);
  } else {
    // The raw text, not a parsed value, so the order of the keys and the way strings and numbers
    // are written count as differences too.
    entry["json_text"] = r.body;
  }
  return entry;
}

// Runs each client call against the fake and compares what arrived, in the form `describe` gives
// it, with the requests recorded from the SDK. The calls cover text, URL and file input, the task
// endpoints and the v2 endpoint.
TEST(TwelveLabsRequestParity, EmbedCallsSendWhatTheSdkSends) {
  FakeServer server;
  fake::add_routes(server, "/twelvelabs/v1.3");
  TwelveLabs client(loopback(server));
  // Held in shared pointers because each `File` made from them takes a share as its owner.
  auto png = std::make_shared<const std::string>(zintra_core::text::base64_decode(kPngBase64));
  auto mp4 = std::make_shared<const std::string>(zintra_core::text::base64_decode("AAAAGGZ0eXBtcDQyAAAAAG1wNDJpc29t"));
  // The newline in the text has to be escaped in the JSON body, which the raw `json_text` of
  // `describe` makes visible. One image goes as base64, the other by URL.
  const Json multi_input = {{"input_text", "a\nb"},
                            {"media_sources", Json::array({{{"media_type", "image"}, {"base64_string", kPngBase64}},
                                                           {{"media_type", "image"}, {"url", "https://media.example.com/cat.png"}}})}};
  // Building this list sends nothing; a request goes out when its lambda is called. The lambdas
  // hold references to the client, the file strings and `multi_input`, so these must stay alive
  // until the parity check below has finished.
  const client_layer::LabelledCalls calls = {
      {"embed text", [&] { syncify(client.embed().create("marengo3.0", {{"text", "a caption"}})); }},
      {"embed image file",
       [&] {
         // A `File` is not a JSON value, so it cannot stand in a braced parameter list and is set
         // as a handle. The parameters are built inside the lambda because the call moves them
         // away.
         Kwargs params;
         params.set_handle("image_file", png_file(png));
         syncify(client.embed().create("marengo3.0", std::move(params)));
       }},
      {"embed audio url",
       [&] {
         syncify(client.embed().create("marengo3.0", {{"audio_url", "https://media.example.com/a.mp3"}, {"audio_start_offset_sec", 2.5}}));
       }},
      {"tasks create video url",
       [&] {
         // A fraction, whole numbers and a list in one call, so that the comparison covers how
         // each kind is written in the request.
         syncify(client.embed().tasks().create("marengo3.0", {{"video_url", "https://media.example.com/parity.mp4"},
                                                              {"video_start_offset_sec", 0.5},
                                                              {"video_end_offset_sec", 12},
                                                              {"video_clip_length", 6},
                                                              {"video_embedding_scope", Json::array({"video", "clip"})}}));
       }},
      {"tasks create video file",
       [&] {
         Kwargs params;
         params.set_handle("video_file", File{.name = "parity.mp4", .content_type = "video/mp4", .bytes = *mp4, .owner = mp4});
         // Set after the handle: the file and the JSON parameters share one `Kwargs`, here with a
         // list next to the file.
         params.set("video_embedding_scope", Json::array({"video", "clip"}));
         syncify(client.embed().tasks().create("marengo3.0", std::move(params)));
       }},
      {"tasks wait for done", [&] { syncify(client.embed().tasks().wait_for_done("vt-parity", {{"sleep_interval", 0.01}})); }},
      {"tasks retrieve",
       [&] { syncify(client.embed().tasks().retrieve("vt-parity", {{"embedding_option", Json::array({"visual", "audio"})}})); }},
      {"embed v2 multi-input",
       [&] {
         syncify(client.embed().v_2().create({{"model_name", "marengo3.0"}, {"input_type", "multi_input"}, {"multi_input", multi_input}}));
       }},
  };
  // This is where the calls run. `describe` has to give the same layout as the recorded SDK
  // requests, so a change to its keys needs the same change in the script that writes those.
  client_layer::expect_sdk_parity(server, client_layer::sdk_requests("twelvelabs_client"), calls, describe);
}

// Follows single calls through the client: how the reply comes back, how parameters become form
// fields, which parameters are refused, and the key order of the v2 body.
TEST(TwelveLabsClient, RepliesFieldsAndFiles) {
  FakeServer server;
  fake::add_routes(server, "/twelvelabs/v1.3");
  TwelveLabs client(loopback(server));
  // The expected vector is computed from "abc", so a match also shows that the text reached the
  // server unchanged.
  const Json text = syncify(client.embed().create("marengo3.0", {{"text", "abc"}}));
  EXPECT_EQ(text, Json({{"model_name", "marengo3.0"}, {"text_embedding", {{"segments", Json::array({{{"float", fake::text_vector("abc")}}})}}}}));

  // A binary value is a file part of its own name and type; further params are text fields in
  // the caller's order, a list one field per item, null left out; the call options stay apart.
  const std::string bytes(3000, '\x01');
  // One parameter for each rule above. The binary value carries no name or type of its own, and
  // `extra_headers` is a call option, so it must turn up as a header and not as a field.
  Kwargs params{{"audio_file", Json::binary({bytes.begin(), bytes.end()})},
                {"options", Json::array({"visual", "audio"})},
                {"skipped", nullptr},
                {"flag", true},
                {"extra_headers", {{"x-trace", "t-1"}}}};
  const Json audio = syncify(client.embed().create("marengo3.0", std::move(params)));
  // The fake derives this vector from the size of the upload, so it matches only if all 3000 bytes
  // arrived.
  EXPECT_EQ(audio["audio_embedding"]["segments"][0]["float"], fake::file_vector(3000));
  // The text call above went to the same path, so the upload is the last request there and not the
  // only one.
  const RecordedRequest sent = server.requests_to("POST", "/twelvelabs/v1.3/embed").back();
  // The two `options` fields are gathered into one list again by the fake's reader, and `true` has
  // become the text "true". The whole form is compared, so a stray `skipped` or `extra_headers`
  // field would fail here.
  EXPECT_EQ(fake::form_of(sent), Json({{"model_name", "marengo3.0"},
                                       {"audio_file", {{"filename", "upload"}, {"content_type", "application/octet-stream"}, {"size", 3000}}},
                                       {"options", Json::array({"visual", "audio"})},
                                       {"flag", "true"}}));
  EXPECT_EQ(sent.header("x-trace").value_or(""), "t-1");

  // The model is the call's own argument: a param of that name is refused, nothing sent.
  const std::size_t before = server.request_count();
  // "marengo3.0" already fills the model argument, so the second value is an error instead of
  // silently replacing it.
  EXPECT_EQ(failure_text([&] { syncify(client.embed().create("marengo3.0", {{"model_name", "other"}, {"text", "a"}})); }),
            "EmbedClient.create() got multiple values for keyword argument 'model_name'");
  EXPECT_EQ(server.request_count(), before);

  const Json v2 = syncify(client.embed().v_2().create(
      {{"multi_input", {{"input_text", "ab"}}}, {"model_name", "marengo3.0"}, {"input_type", "multi_input"}}));
  EXPECT_EQ(v2["data"][0]["embedding"], fake::multi_input_vector({{"input_text", "ab"}}));
  // The input type and the model lead the body, whatever order they were given in.
  EXPECT_TRUE(server.requests_to("POST", "/twelvelabs/v1.3/embed-v2").back().body.starts_with(
      R"({"input_type":"multi_input","model_name":"marengo3.0","multi_input")"));
}

// Takes one task through create, wait and retrieve, then checks the refusals and the escaping of
// ids. The fake's board is keyed by video URL: a script must be set before the create call that
// names its URL, and it decides the id and the statuses that later reads return in turn.
TEST(TwelveLabsTasks, CreatedPolledAndRetrieved) {
  FakeServer server;
  auto board = fake::add_routes(server, "/twelvelabs/v1.3");
  TwelveLabs client(loopback(server));
  auto& tasks = client.embed().tasks();
  board->script("https://v.example.com/a.mp4", {.id = "t-a", .statuses = {"pending", "processing", "ready"}});
  EXPECT_EQ(syncify(tasks.create("marengo3.0", {{"video_url", "https://v.example.com/a.mp4"}})), Json({{"_id", "t-a"}}));

  // The callback sees every status read, the first one included; the last is returned.
  std::vector<std::string> seen;
  // A hundredth of a second between polls keeps the test quick while still going through the
  // sleep.
  Kwargs wait{{"sleep_interval", 0.01}};
  // The callback is a handle because a function is not a JSON value. It writes to `seen` by
  // reference, which is sound here because `syncify` returns only after the wait has ended.
  wait.set_handle("callback", TaskCallback([&seen](const Json& task) { seen.push_back(task["status"]); }));
  const Json done = syncify(tasks.wait_for_done("t-a", std::move(wait)));
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "processing", "ready"}));
  // Three scripted statuses, three reads: the wait stops at "ready" and does not read once more to
  // build its result.
  EXPECT_EQ(board->status_reads("t-a"), 3u);
  const Json retrieved = syncify(tasks.retrieve("t-a"));
  // The task was created from this URL and the vector is computed from it, so the check ties the
  // result to the right task.
  EXPECT_EQ(retrieved["video_embedding"], fake::default_video_embedding(fake::url_vector("https://v.example.com/a.mp4")));

  // The wait's own refusals, before anything is sent.
  const std::size_t before = server.request_count();
  // Zero is the edge of the allowed range: the interval must be strictly positive.
  EXPECT_EQ(failure_text([&] { syncify(tasks.wait_for_done("t-a", {{"sleep_interval", 0}})); }),
            "sleep_interval must be greater than 0");
  // An unknown name is an error, so a misspelt `sleep_interval` cannot quietly leave the default
  // in force.
  EXPECT_EQ(failure_text([&] { syncify(tasks.wait_for_done("t-a", {{"interval", 1}})); }),
            "EmbedTasksClient.wait_for_done() got an unexpected keyword argument 'interval'");
  // An empty id would address the listing with the key: refused before sending.
  for (const auto& call : std::vector<std::function<void()>>{[&] { syncify(tasks.status("")); },
                                                             [&] { syncify(tasks.retrieve("")); },
                                                             [&] { syncify(tasks.wait_for_done("")); }})
    EXPECT_EQ(failure_text(call), "Expected a non-empty value for `task_id` but received ''");
  // The same rule as for `embed().create()`, with this client's own name in the message.
  EXPECT_EQ(failure_text([&] { syncify(tasks.create("m", {{"model_name", "x"}, {"video_url", "u"}})); }),
            "EmbedTasksClient.create() got multiple values for keyword argument 'model_name'");
  // One count covers the whole group of refusals above: had any of them sent a request first, the
  // number would have grown.
  EXPECT_EQ(server.request_count(), before);

  // An id from the provider goes as one path segment, whatever it holds.
  board->script("https://v.example.com/b.mp4", {.id = "../x?y", .statuses = {"ready"}});
  syncify(tasks.create("marengo3.0", {{"video_url", "https://v.example.com/b.mp4"}}));
  syncify(tasks.status("../x?y"));
  // The slash becomes %2F and the question mark %3F. Sent as they are, they would split the path
  // and start a query, and the request would reach another endpoint. The raw target is compared
  // because the escapes are still visible there.
  EXPECT_EQ(server.requests().back().target, "/twelvelabs/v1.3/embed/tasks/..%2Fx%3Fy/status");
}

// A failed status read in the middle of a wait is a warning and the loop carries on, while a
// failure of the very first read ends the wait with its error.
TEST(TwelveLabsTasks, AFailingPollIsLoggedAndPollingGoesOn) {
  FakeServer server;
  // The second status read fails: logged, then the third reads "ready". Before the fake's routes,
  // whose task route takes every id.
  auto reads = std::make_shared<int>(0);
  server.on("GET", "/twelvelabs/v1.3/embed/tasks/t-flaky/status", [reads](const RecordedRequest&) {
    // Read 1 gives "processing", read 2 a 503 and read 3 "ready". The counter is shared with the
    // test body, which checks it after the wait.
    ++*reads;
    if (*reads == 2) return fake::error_reply(503);
    return Reply::json({{"_id", "t-flaky"}, {"status", *reads == 1 ? "processing" : "ready"}});
  });
  fake::add_routes(server, "/twelvelabs/v1.3");
  TwelveLabs client(loopback(server));
  // Has to exist before the wait starts, or the warning would be logged without being captured.
  zintra_core::logging::LogCapture log;
  const Json done = syncify(client.embed().tasks().wait_for_done("t-flaky", {{"sleep_interval", 0.01}}));
  EXPECT_EQ(done["status"], "ready");
  EXPECT_EQ(*reads, 3);
  const auto warnings = log.texts(zintra_core::logging::Level::warning);
  // A retry hidden inside the request would also have reached "ready" on the third read, but with
  // no warning. The single warning shows that the polling loop itself dealt with the 503.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Retrieving task status failed: ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(". Retrying...")) << warnings[0];
  // The first read failing fails the wait.
  const ExternalError error = client_layer::error_of([&] { syncify(client.embed().tasks().wait_for_done("missing")); });
  // No script knows this id, so the fake answers with a not-found error, which reaches the caller
  // under its own class.
  EXPECT_EQ(error.qualified_name(), names::kNotFoundError);
}

// Checks where the key and base URL come from: the environment, the built-in default, or keywords.
// The environment is changed in separate blocks so that one block's settings do not reach the
// next.
TEST(TwelveLabsClient, KeyAndBaseUrlSources) {
  FakeServer server;
  fake::add_routes(server, "/twelvelabs/v1.3");
  // A second prefix on the same server, so the path of a request tells which base URL was used.
  fake::add_routes(server, "/env");
  {
    ScopedEnv key("TWELVELABS_API_KEY", "tlk_env_key_9876543210");
    ScopedEnv url("TWELVELABS_BASE_URL", (server.base_url() + "/env").c_str());
    // Key and base URL are left unset here, so both can come only from the environment.
    ClientOptions options;
    options.transport.proxy.from_environment = false;
    TwelveLabs client(options);
    EXPECT_EQ(client.base_url(), server.base_url() + "/env");
    syncify(client.embed().create("marengo3.0", {{"text", "a"}}));
    EXPECT_EQ(server.requests_to("/env/embed").back().header("x-api-key").value_or(""), "tlk_env_key_9876543210");
  }
  {
    // Null stands for an unset variable. Without this, a key or URL in the developer's own
    // environment would change both results below.
    ScopedEnv key("TWELVELABS_API_KEY", nullptr);
    ScopedEnv url("TWELVELABS_BASE_URL", nullptr);
    // Only the address is read; no request goes to the real service.
    EXPECT_EQ(TwelveLabs({.api_key = SecretStr(kKey)}).base_url(), "https://api.twelvelabs.io/v1.3");
    // With no key from either source the constructor itself throws, and the message names the
    // variable to set.
    const ExternalError error = client_layer::error_of([] { TwelveLabs client(ClientOptions{}); });
    EXPECT_EQ(error.qualified_name(), names::kAPIError);
    EXPECT_NE(std::string(error.what()).find("TWELVELABS_API_KEY"), std::string::npos) << error.what();
  }
  // The key is an argument of its own, so a keyword of that name is a duplicate. An unknown
  // keyword is refused as well, under the constructor's name.
  EXPECT_EQ(failure_text([] { TwelveLabs::from_kwargs(SecretStr(kKey), {{"api_key", "other"}}); }),
            "TwelveLabs() got multiple values for keyword argument 'api_key'");
  EXPECT_EQ(failure_text([] { TwelveLabs::from_kwargs(SecretStr(kKey), {{"organization", "o"}}); }),
            "TwelveLabs.__init__() got an unexpected keyword argument 'organization'");
  auto client = TwelveLabs::from_kwargs(SecretStr(kKey), {{"base_url", server.base_url() + "/twelvelabs/v1.3"}, {"timeout", 7.5}});
  EXPECT_EQ(client->options().timeout, 7.5);
  syncify(client->embed().create("marengo3.0", {{"text", "a"}}));
  // Exactly one, because the request in the first block went to the /env prefix.
  EXPECT_EQ(server.requests_to("/twelvelabs/v1.3/embed").size(), 1u);
}

// One route answers with whatever status the test asks for through the model name, and each answer
// is checked for its error class, its attributes and the masking of the key.
TEST(TwelveLabsErrors, EachStatusIsItsClassAndTheKeyNeverShows) {
  FakeServer server;
  // The error body repeats the key, as a proxy echoing the request might.
  server.on("POST", "/twelvelabs/v1.3/embed", [](const RecordedRequest& request) {
    // "status-" has seven characters, so "status-418" yields "418". The model name arrives as a
    // form field because this call sends a form.
    const int status = std::stoi(fake::form_of(request)["model_name"].get<std::string>().substr(7));
    return Reply::json({{"code", "x"}, {"message", std::string("bad key ") + kKey}}, status);
  });
  TwelveLabs client(loopback(server));
  // 500 and 503 share a class, and 418, which has none of its own, falls back to the general API
  // error.
  const std::vector<std::pair<int, std::string_view>> table = {
      {400, names::kBadRequestError},          {401, names::kAuthenticationError},
      {403, names::kPermissionDeniedError},    {404, names::kNotFoundError},
      {409, names::kConflictError},            {422, names::kUnprocessableEntityError},
      {429, names::kRateLimitError},           {500, names::kInternalServerError},
      {503, names::kInternalServerError},      {418, names::kAPIError},
  };
  for (const auto& [status, name] : table) {
    SCOPED_TRACE(status);
    // `status` is a structured binding, so it is captured through an initializer, which gives the
    // lambda a plain copy.
    const ExternalError error =
        client_layer::error_of([&, status = status] { syncify(client.embed().create("status-" + std::to_string(status), {{"text", "a"}})); });
    EXPECT_EQ(error.qualified_name(), name);
    EXPECT_EQ(error.attribute("status_code"), status);
    EXPECT_EQ(error.attribute("response")["status_code"], status);
    // The whole text is compared: the key is replaced by ten asterisks in place, and the rest of
    // the body stays readable, written with Python's single quotes.
    EXPECT_EQ(std::string(error.what()),
              "status_code: " + std::to_string(status) + ", body: {'code': 'x', 'message': 'bad key **********'}");
    // The body is turned into text first, so the key would be found at any depth. Masking the
    // message alone would not be enough.
    EXPECT_EQ(error.attribute("body").dump().find(kKey), std::string::npos);
  }
}

// Two ways to get no answer at all, a reply that comes too late and a port nobody listens on, each
// with its own error class.
TEST(TwelveLabsErrors, TransportFailuresAreTheSdkClassesWithTheirCause) {
  struct Row {
    const char* name;
    // True keeps the server up with its delayed reply; false destroys it before the call.
    bool slow;
    std::string_view expected;
  };
  for (const Row& row : {Row{"timeout", true, names::kAPITimeoutError}, Row{"connection refused", false, names::kAPIConnectionError}}) {
    SCOPED_TRACE(row.name);
    // Held by pointer so that the refused row can destroy it while the test goes on.
    auto server = std::make_unique<FakeServer>();
    // Two seconds against the 0.2 second timeout below, a wide enough gap that the timeout comes
    // first even on a slow machine.
    server->on("POST", "/twelvelabs/v1.3/embed", std::vector<Reply>{Reply::json(Json::object()).with_delay(2s)});
    // The address is copied into the options while the server still exists; after the reset there
    // would be no server to ask.
    ClientOptions options = loopback(*server);
    options.timeout = 0.2;
    if (!row.slow) server.reset();  // the port is closed by now
    TwelveLabs client(options);
    const ExternalError error = client_layer::error_of([&] { syncify(client.embed().create("m", {{"text", "a"}})); });
    EXPECT_EQ(error.qualified_name(), row.expected);
    // The underlying failure must stay attached, since the class alone does not tell what went
    // wrong.
    EXPECT_NE(error.cause(), nullptr);
    EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace zintra_clients::twelvelabs
