// The Google Gen AI client layer against the loopback fake that the official SDK checks
// (support/google_fake.hpp): request parity, the configuration encoder, replies, streams, errors,
// and Vertex AI access tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/google_client_kit.hpp"
#include "support/google_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_clients/google/config.hpp"
#include "zintra_clients/google/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "support/test_data.hpp"

namespace zintra_clients::google {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::google_fake;
namespace test_kit = zintra_test_support::google_client_kit;

// The key and the assertion below contain CANARY, so a test can search for the whole value or for
// that one word.
constexpr const char* kKey = "AIza-test-CANARY-7f3a9c2e51";
constexpr const char* kAssertion = "eyJhbGciOiJSUzI1NiJ9.CANARY-assertion.c2lnbmF0dXJl";

using zintra_test_support::ScopedEnv;
namespace client_layer = zintra_test_support::client_layer;

// A signer whose assertion is a fixed canary, so tests can look for it in every text.
std::shared_ptr<test_kit::FixedSigner> canary_signer(std::string token_uri) {
  return std::make_shared<test_kit::FixedSigner>(std::move(token_uri), kAssertion);
}

// Takes the options by value and moves them on, so a test can set a single field and leave the
// server address and the key to the kit.
ClientOptions gemini(const FakeServer& server, ClientOptions o = {}) {
  return test_kit::gemini_options(server, std::move(o), kKey);
}
// The counterpart for Vertex AI takes the fixed assertion in place of a key. The token tests pass
// their own clock or credentials through `o`.
ClientOptions vertex(const FakeServer& server, ClientOptions o = {}) {
  return test_kit::vertex_options(server, std::move(o), kAssertion);
}

// Gives [{"role": "user", "parts": [{"text": "Hi"}]}]. `Json::array` is spelled out because nested
// braces alone can be read as an object instead of a list.
Json user_says(const std::string& text) {
  return Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", text}}})}}});
}

// Opens a stream and reads it to its end on one executor (a stream must be read where it was
// opened); the chunks read before a failure are kept in `read`.
std::vector<Json> stream_all(Client& client, const std::string& model, Kwargs config = {},
                             std::vector<Json>* read = nullptr) {
  // The opening call is handed over as a lambda so that it runs on the executor that also reads.
  // It moves `config` out and can therefore run only once.
  return client_layer::read_stream(
      [&] { return client.aio().models().generate_content_stream(model, user_says("Hi"), std::move(config)); }, read);
}

// ---------------------------------------------------------------------------------------------
// Request parity with the official SDK (tests/data/google_client/sdk_requests.json is written by
// scripts/sdk-check.sh from what `@google/genai` sends for the same calls).

// Key order is not part of the wire format: compare unordered.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Resource ids the fake hands out count up per server: compared in a neutral form ("file-N").
std::string neutral_ids(std::string text) {
  // Replaces the number after each kind of id, so "files/file-12" becomes "files/file-N". The
  // search goes on one character after the start of a match, which stays valid although the
  // replacement may shorten the text.
  for (const char* kind : {"file-", "batch-", "store-", "op-", "upload-"}) {
    for (std::size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) {
      // A letter or digit in front means that the kind is only the tail of a longer word:
      // "profile-12" contains "file-" but is no resource id.
      if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
      std::size_t digits = at + std::strlen(kind), end = digits;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      // With no digits after the kind nothing is replaced, so "file-abc" stays as it is.
      if (end > digits) text.replace(digits, end - digits, "N");
    }
  }
  return text;
}

// Reduces a recorded request to the fields that parity is judged on, in the shape of the fixture's
// entries. A header outside the list below is not compared.
Json describe(const RecordedRequest& r) {
  // The query is kept as a list of pairs, so its order and any repeated name are part of the
  // comparison.
  Json query = Json::array();
  for (const auto& [name, value] : r.query_params) query.push_back({name, neutral_ids(value)});
  // A header that was not sent becomes null and keeps its place, so one sent by only one of the
  // two sides shows as a difference.
  auto header = [&](const char* name) { return r.header(name) ? Json(*r.header(name)) : Json(nullptr); };
  Json content_type = nullptr;
  // Drops parameters: "text/plain; charset=utf-8" becomes "text/plain". Without a semicolon `find`
  // gives npos and the whole value is kept.
  if (auto ct = r.header("content-type")) content_type = ct->substr(0, ct->find(';'));
  Json headers = Json::object();
  for (const char* name : {"authorization", "x-goog-api-key", "x-server-timeout", "x-goog-upload-protocol",
                           "x-goog-upload-command", "x-goog-upload-offset", "x-goog-upload-header-content-length",
                           "x-goog-upload-header-content-type"})
    headers[name] = header(name);
  // Upload chunks are bytes; every other body is JSON.
  const bool is_json = !r.body.empty() && !r.header("x-goog-upload-command").value_or("").starts_with("upload");
  // At most one of `json` and `body_bytes` carries a value. An upload command of "start" has a
  // JSON body, while "upload" or "upload, finalize" marks raw bytes, of which only the count is
  // compared. An empty body counts as 0 bytes.
  return {{"method", r.method},
          {"path", neutral_ids(r.path)},
          {"query", query},
          {"content_type", content_type},
          {"headers", headers},
          {"json", is_json ? r.json.value_or(Json(nullptr)) : Json(nullptr)},
          {"body_bytes", is_json ? Json(nullptr) : Json(r.body.size())}};
}

// Runs every labelled call in order against one fake server and compares the requests each call
// added to the log with the fixture's list under the same label.
TEST(GoogleClient, RequestsMatchWhatTheOfficialSdkSends) {
  const Json fixture = client_layer::sdk_requests("google_client");
  FakeServer server;
  fake::add_routes(server);
  // This test passes its own key because `describe` compares the x-goog-api-key header with the
  // fixture.
  Client client(gemini(server, {.api_key = SecretStr("fake-google-key")}));
  Client vertex_client(vertex(server));
  // {"city"} with a single string becomes the list ["city"], while the nested pairs around it
  // become objects.
  const Json schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};
  // Mixes settings that go to different places in the body with `automatic_function_calling`,
  // which stays on the client's side and must not appear in the request.
  const Kwargs config{
      {"system_instruction", "Be brief."},
      {"temperature", 0.5},
      {"max_output_tokens", 64},
      {"thinking_config", {{"include_thoughts", true}, {"thinking_level", "low"}}},
      {"tools", Json::array({{{"function_declarations", Json::array({{{"name", "get_weather"},
                                                                       {"description", "Weather of a city."},
                                                                       {"parameters_json_schema", schema}}})},
                              {"google_search", Json::object()}}})},
      {"tool_config", {{"function_calling_config", {{"mode", "auto"}}}}},
      {"automatic_function_calling", {{"disable", true}}},
  };
  const Kwargs schema_config{
      {"response_schema",
       {{"type", "object"}, {"properties", {{"answer", {{"type", "string"}}}}}, {"required", {"answer"}}}},
      {"response_mime_type", "application/json"}};
  auto& models = client.aio().models();
  // The labels are the fixture's keys and must match them exactly. The lambdas run later, in the
  // loop below, so what they refer to must still be alive there.
  std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"models.generate_content", [&] { syncify(models.generate_content(fake::kModel, user_says("Hi"), config)); }},
      {"models.generate_content (stream)", [&] { stream_all(client, fake::kModel, config); }},
      {"models.generate_content (response schema)",
       [&] { syncify(models.generate_content(fake::kModel, user_says("Hi"), schema_config)); }},
      {"models.generate_content (file by URI)",
       [&] {
         syncify(models.generate_content(fake::kModel, Json::parse(R"([{"role": "user", "parts": [{"text": "Summarize."},
             {"fileData": {"fileUri": "https://example.com/report.pdf", "mimeType": "application/pdf"}}]}])")));
       }},
      {"models.count_tokens", [&] { syncify(models.count_tokens(fake::kModel, user_says("Hi"))); }},
      {"models.get", [&] { syncify(models.get(fake::kModel)); }},
      {"vertex models.generate_content",
       [&] { syncify(vertex_client.aio().models().generate_content(fake::kModel, user_says("Hi"))); }},
  };
  // The files, batches and file-search stores, each resource made by the call before its users.
  auto& aio = client.aio();
  // Filled by the create and upload calls and read by the later ones through the reference
  // capture. Run out of order, a later call would find null, and reading its name as a string
  // would throw.
  Json file, batch, store, operation;
  const Kwargs big_pages{{"page_size", 50}};
  const std::vector<std::pair<std::string, std::function<void()>>> resource_calls = {
      {"files.upload", [&] { file = syncify(aio.files().upload("hello files", {{"mime_type", "text/plain"}})); }},
      {"files.get", [&] { syncify(aio.files().get(file["name"].get<std::string>())); }},
      {"files.list", [&] { syncify(aio.files().list(big_pages)); }},
      {"files.delete", [&] { syncify(aio.files().delete_(file["name"].get<std::string>())); }},
      {"batches.create",
       [&] {
         // The source list is built afresh inside the call because it is moved into `create`.
         std::vector<InlinedRequest> src = {{.contents = user_says("Hi"), .config = config, .metadata = {{"key", "req-1"}}}};
         batch = syncify(aio.batches().create(fake::kModel, std::move(src), {{"display_name", "nightly"}}));
       }},
      {"batches.get", [&] { syncify(aio.batches().get(batch["name"].get<std::string>())); }},
      {"batches.list", [&] { syncify(aio.batches().list(big_pages)); }},
      {"batches.cancel", [&] { syncify(aio.batches().cancel(batch["name"].get<std::string>())); }},
      {"file_search_stores.create", [&] { store = syncify(aio.file_search_stores().create({{"display_name", "docs"}})); }},
      {"file_search_stores.list", [&] { syncify(aio.file_search_stores().list(big_pages)); }},
      {"file_search_stores.upload_to_file_search_store",
       [&] {
         // Uploading to a store returns an operation, not a finished document; its name is what
         // the `operations.get` call asks for.
         operation = syncify(aio.file_search_stores().upload_to_file_search_store(
             store["name"].get<std::string>(), "slow document", {{"mime_type", "video/mp4"}, {"display_name", "notes"}}));
       }},
      {"operations.get", [&] { syncify(aio.operations().get(operation["name"].get<std::string>())); }},
      {"file_search_stores.delete",
       [&] { syncify(aio.file_search_stores().delete_(store["name"].get<std::string>(), {{"force", true}})); }},
  };
  calls.insert(calls.end(), resource_calls.begin(), resource_calls.end());
  // Equal counts here and the check of each label in the loop together rule out a gap on either
  // side: a fixture entry with no call would make the counts differ.
  ASSERT_EQ(fixture.size(), calls.size()) << "a call of the fixture has no C++ counterpart here, or the reverse";
  std::size_t seen = 0;
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(fixture.contains(label));
    call();
    // This is the whole log since the server started, so the requests of earlier calls have to be
    // skipped below.
    std::vector<RecordedRequest> log = server.requests();
    // The Vertex call also exchanged its assertion at /token first: not part of the SDK's call.
    std::erase_if(log, [](const RecordedRequest& r) { return r.path == "/token"; });
    // `seen` counts entries of the filtered log. Had it counted the token exchange too, each slice
    // after the Vertex call would start one request late.
    std::vector<RecordedRequest> mine(log.begin() + static_cast<std::ptrdiff_t>(seen), log.end());
    seen = log.size();
    const Json& expected = fixture[label];
    // One call may send several requests, as an upload does, so their number is checked before
    // they are compared one by one.
    ASSERT_EQ(mine.size(), expected.size());
    for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(unordered(describe(mine[i])), unordered(expected[i]));
  }
}

// ---------------------------------------------------------------------------------------------
// The configuration encoder

TEST(GoogleClient, ConfigurationEncoderTable) {
  struct Case {
    const char* name;
    Kwargs config;
    Json expected;  // the body without "contents"
  };
  // The definition name "a_b" inside the schema is the probe: an encoder that camelCased keys
  // within schemas would turn it into "aB".
  const Json schema = {{"type", "object"}, {"$defs", {{"a_b", {{"type", "string"}}}}}, {"additionalProperties", false}};
  // Snake_case keys and their camelCase aliases must give the same wire names. `generationConfig`
  // is expected even when it is empty, and a bare cache name gains its collection, "abc" becoming
  // "cachedContents/abc".
  const std::vector<Case> cases = {
      {"nothing", {}, {{"generationConfig", Json::object()}}},
      {"sampling settings go to generationConfig",
       {{"temperature", 0.2}, {"top_p", 0.9}, {"top_k", 3}, {"stop_sequences", {"END"}}, {"seed", 7}},
       {{"generationConfig", {{"temperature", 0.2}, {"topP", 0.9}, {"topK", 3}, {"stopSequences", {"END"}}, {"seed", 7}}}}},
      {"camelCase aliases are accepted", {{"maxOutputTokens", 10}}, {{"generationConfig", {{"maxOutputTokens", 10}}}}},
      {"client-side settings are never sent",
       {{"automatic_function_calling", {{"disable", true}}}, {"http_options", {{"timeout", 5}}}},
       {{"generationConfig", Json::object()}}},
      {"nulls are left out", {{"temperature", nullptr}}, {{"generationConfig", Json::object()}}},
      {"a response schema goes out whole as responseJsonSchema",
       {{"response_schema", schema}, {"response_mime_type", "application/json"}},
       {{"generationConfig", {{"responseJsonSchema", schema}, {"responseMimeType", "application/json"}}}}},
      {"enum values are upper-cased, thinking options camelCased",
       {{"thinking_config", {{"thinking_budget", 1024}, {"include_thoughts", true}, {"thinking_level", "high"}}},
        {"response_modalities", {"text", "image"}},
        {"safety_settings", Json::array({{{"category", "harm_category_hate_speech"}, {"threshold", "block_none"}}})}},
       {{"safetySettings", Json::array({{{"category", "HARM_CATEGORY_HATE_SPEECH"}, {"threshold", "BLOCK_NONE"}}})},
        {"generationConfig",
         {{"thinkingConfig", {{"thinkingBudget", 1024}, {"includeThoughts", true}, {"thinkingLevel", "HIGH"}}},
          {"responseModalities", {"TEXT", "IMAGE"}}}}}},
      {"tools keep their schemas untouched",
       {{"tools", Json::array({{{"function_declarations",
                                 Json::array({{{"name", "f"}, {"parameters_json_schema", schema}}})},
                                {"code_execution", Json::object()},
                                {"file_search", {{"file_search_store_names", {"fileSearchStores/s1"}}, {"top_k", 2}}}}})}},
       {{"tools", Json::array({{{"functionDeclarations", Json::array({{{"name", "f"}, {"parametersJsonSchema", schema}}})},
                                {"codeExecution", Json::object()},
                                {"fileSearch", {{"fileSearchStoreNames", {"fileSearchStores/s1"}}, {"topK", 2}}}}})},
        {"generationConfig", Json::object()}}},
      {"a system instruction text becomes a user content",
       {{"system_instruction", "Be brief."}, {"cached_content", "abc"}},
       {{"systemInstruction", {{"parts", Json::array({{{"text", "Be brief."}}})}, {"role", "user"}}},
        {"cachedContent", "cachedContents/abc"},
        {"generationConfig", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::object();
    // The encoder adds to a body the caller supplies, which starts here as an empty object. The
    // false selects the Gemini API rather than Vertex AI.
    encode_generate_content_config(c.config, false, body);
    EXPECT_EQ(unordered(body), unordered(c.expected));
  }
}

TEST(GoogleClient, ConfigurationEncoderRefusals) {
  Json body = Json::object();
  try {
    // A misspelt key has to stop the call, since a setting that was silently dropped would leave
    // the caller with the default. The text follows pydantic's layout, down to the Python type
    // name of the value.
    encode_generate_content_config(Kwargs{{"temprature", 0.5}}, false, body);
    FAIL() << "an unknown key must be refused";
  } catch (const zintra_core::types::ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1 validation error for GenerateContentConfig\ntemprature\n  Extra inputs are not permitted "
              "[type=extra_forbidden, input_value=0.5, input_type=float]");
  }
  try {
    encode_generate_content_config(Kwargs{{"audio_timestamp", true}}, false, body);
    FAIL() << "a Vertex-only setting must be refused on the Gemini API";
  } catch (const zintra_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "audio_timestamp parameter is not supported in Gemini API.");
  }
  Json vertex_body = Json::object();
  // The same key is accepted once the flag says Vertex AI, and it is then sent in camelCase.
  encode_generate_content_config(Kwargs{{"audio_timestamp", true}}, true, vertex_body);
  EXPECT_EQ(vertex_body["generationConfig"]["audioTimestamp"], true);
  // A keyword given as a handle has no JSON value: sent it cannot be, client-side it is skipped.
  Kwargs handles;
  handles.set_handle("automatic_function_calling", 1);
  // Given under its alias, the setting is still named `top_p` in the error. The other handle is
  // set first and causes no error, because client-side settings are skipped before their value is
  // looked at.
  handles.set_handle("topP", 1);
  try {
    encode_generate_content_config(handles, false, body);
    FAIL() << "a handle cannot be sent";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "GenerateContentConfig.top_p must be a JSON value");
  }
}

TEST(GoogleClient, ConfigurationEncoderChecksTheRecordsInside) {
  struct Case {
    const char* name;
    Kwargs config;
    std::string error;
  };
  // A location is the path through the records, with list positions counted from 0: "tools.1" is
  // the second tool. Values are shown as Python prints them, such as ['a.com']. The
  // safety-settings case has two faults and expects both in one error, with the count in its
  // heading.
  const std::vector<Case> cases = {
      {"a misspelt thinking option",
       {{"thinking_config", {{"thinking_budgett", 10}}}},
       "1 validation error for GenerateContentConfig\nthinking_config.thinking_budgett\n  Extra inputs are not "
       "permitted [type=extra_forbidden, input_value=10, input_type=int]"},
      {"a thinking level the SDK does not know",
       {{"thinking_config", {{"thinking_level", "extreme"}}}},
       "1 validation error for GenerateContentConfig\nthinking_config.thinking_level\n  Input should be "
       "'THINKING_LEVEL_UNSPECIFIED', 'MINIMAL', 'LOW', 'MEDIUM', 'HIGH' or 'XHIGH' [type=enum, "
       "input_value='extreme', input_type=str]"},
      {"a search option of a tool, located in its list",
       {{"tools", Json::array({{{"code_execution", Json::object()}}, {{"google_search", {{"exclude_domain", {"a.com"}}}}}})}},
       "1 validation error for GenerateContentConfig\ntools.1.google_search.exclude_domain\n  Extra inputs are not "
       "permitted [type=extra_forbidden, input_value=['a.com'], input_type=list]"},
      {"a tool configuration two records down",
       {{"tool_config", {{"function_calling_config", {{"mode", "any"}, {"allowed_names", {"f"}}}}}}},
       "1 validation error for GenerateContentConfig\ntool_config.function_calling_config.allowed_names\n  Extra "
       "inputs are not permitted [type=extra_forbidden, input_value=['f'], input_type=list]"},
      {"every safety setting's error, a record that is not a mapping",
       {{"safety_settings", Json::array({{{"category", "harm_category_hate_speech"}, {"treshold", "block_none"}}, "x"})}},
       "2 validation errors for GenerateContentConfig\nsafety_settings.0.treshold\n  Extra inputs are not permitted "
       "[type=extra_forbidden, input_value='block_none', input_type=str]\nsafety_settings.1\n  Input should be a "
       "valid dictionary or instance of SafetySetting [type=model_type, input_value='x', input_type=str]"},
      {"a value of the wrong type",
       {{"tools", Json::array({{{"file_search", {{"top_k", "many"}}}}})}},
       "1 validation error for GenerateContentConfig\ntools.0.file_search.top_k\n  Input should be a valid integer, "
       "unable to parse string as an integer [type=int_parsing, input_value='many', input_type=str]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::object();
    try {
      encode_generate_content_config(c.config, false, body);
      // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "not refused";
    } catch (const zintra_core::types::ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // camelCase keys inside records are the SDK's aliases; lax values are converted as it converts them.
  Json body = Json::object();
  // One record mixes aliases and snake_case keys and gives the number and the boolean as strings:
  // "512" must come out as 512, "true" as true and "low" as LOW.
  encode_generate_content_config(
      Kwargs{{"thinkingConfig", {{"thinkingBudget", "512"}, {"include_thoughts", "true"}, {"thinking_level", "low"}}}},
      false, body);
  EXPECT_EQ(body["generationConfig"]["thinkingConfig"],
            (Json{{"thinkingBudget", 512}, {"includeThoughts", true}, {"thinkingLevel", "LOW"}}));
  // Validation alone returns the keys in snake_case; the change to wire names belongs to the
  // encoder, as the tools case in the table above shows.
  EXPECT_EQ(validate_record("FileSearch", Json{{"file_search_store_names", {"s"}}, {"top_k", 2}}),
            (Json{{"file_search_store_names", {"s"}}, {"top_k", 2}}));
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(GoogleClient, KeysAndModesFromOptionsAndEnvironment) {
  // Lasts for the whole test, so a setting on the machine cannot turn the clients below into
  // Vertex AI clients.
  ScopedEnv no_vertex("GOOGLE_GENAI_USE_VERTEXAI", nullptr);
  {
    ScopedEnv k1("GOOGLE_API_KEY", nullptr);
    ScopedEnv k2("GEMINI_API_KEY", nullptr);
    try {
      // The constructor itself has to throw, so a client without a key is never usable.
      Client client;
      FAIL() << "no key must be refused";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Missing key inputs argument!"));
    }
  }
  {
    ScopedEnv k1("GOOGLE_API_KEY", nullptr);
    ScopedEnv k2("GEMINI_API_KEY", "from-gemini-env");
    // The address is only used to build the root. The API version is appended after the "/base"
    // path, and no request is made.
    ScopedEnv base("GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9/base");
    Client client;
    EXPECT_EQ(client.options().api_key->get_secret_value(), "from-gemini-env");
    EXPECT_EQ(client.api_root(), "http://127.0.0.1:9/base/v1beta/");
  }
  {
    // Overrides the unset variable of the outer scope for this block, which makes the clients here
    // use Vertex AI without being told so in their options.
    ScopedEnv use_vertex("GOOGLE_GENAI_USE_VERTEXAI", "true");
    ScopedEnv project("GOOGLE_CLOUD_PROJECT", nullptr);
    try {
      // A signer alone is not enough, because the project is part of every resource path.
      Client client({.credentials = canary_signer("http://127.0.0.1:9/token")});
      FAIL() << "Vertex AI without a project must be refused";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Project and location or API key must be set when using the Vertex AI API.");
    }
    // A region becomes the first part of the host name as well as a part of the path; "global"
    // below appears in the path only.
    Client regional({.credentials = canary_signer("x"), .project = "p", .location = "europe-west4"});
    EXPECT_EQ(regional.api_root(), "https://europe-west4-aiplatform.googleapis.com/v1beta1/projects/p/locations/europe-west4/");
    Client global({.credentials = canary_signer("x"), .project = "p", .location = "global"});
    EXPECT_EQ(global.api_root(), "https://aiplatform.googleapis.com/v1beta1/projects/p/locations/global/");
    // A bare name belongs to the publisher "google", "meta/llama-4" is read as publisher and
    // model, and a full resource name starting with "projects/" is left unchanged.
    EXPECT_EQ(global.model_path("gemini-2.5-pro"), "publishers/google/models/gemini-2.5-pro");
    EXPECT_EQ(global.model_path("meta/llama-4"), "publishers/meta/models/llama-4");
    EXPECT_EQ(global.model_path("projects/p/locations/l/endpoints/e"), "projects/p/locations/l/endpoints/e");
  }
  // States the mode outright instead of relying on the environment. On the Gemini API a bare name
  // gains "models/", and a name that already has its collection is kept.
  Client client({.api_key = SecretStr(kKey), .vertexai = false});
  EXPECT_EQ(client.model_path("gemini-2.5-flash"), "models/gemini-2.5-flash");
  EXPECT_EQ(client.model_path("tunedModels/mine"), "tunedModels/mine");
  // An unescaped "?" or "#" would end the path and begin a query or a fragment. The slash between
  // the segments stays.
  EXPECT_EQ(client.model_path("models/a b?c#d"), "models/a%20b%3Fc%23d");
  // These punctuation marks are allowed in a path segment and must come through unescaped.
  EXPECT_EQ(client.model_path("models/a:b@c~d_e.f-g"), "models/a:b@c~d_e.f-g");
  // Non-ASCII text is escaped byte by byte in UTF-8, and a literal percent sign becomes %25 so
  // that it is not taken for the start of an escape.
  EXPECT_EQ(client.model_path("models/m\xc3\xbc%"), "models/m%C3%BC%25");
  // Empty, "." and ".." segments are refused because URL normalisation would make the path name
  // something else: "models/../files" would reach the files.
  for (const char* bad : {"", "models/../files", "models//x", "."})
    EXPECT_THROW(client.model_path(bad), zintra_core::ValueError) << bad;

  try {
    Client::from_kwargs(Kwargs{{"api_key", kKey}, {"vertexai", false}, {"retries", 2}});
    FAIL() << "an unknown keyword must be refused";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "Client.__init__() got an unexpected keyword argument 'retries'");
  }
  auto from_kwargs = Client::from_kwargs(
      Kwargs{{"api_key", kKey}, {"vertexai", false}, {"http_options", {{"timeout", 30000.0}, {"base_url", "http://h/"}}}});
  EXPECT_EQ(from_kwargs->options().http_options.timeout, 30000.0);
  EXPECT_EQ(from_kwargs->api_root(), "http://h/v1beta/");
}

// ---------------------------------------------------------------------------------------------
// Replies and streams

TEST(GoogleClient, RepliesCountsAndModelInformation) {
  FakeServer server;
  fake::add_routes(server);
  Client client(gemini(server));
  auto& models = client.aio().models();
  for (const char* model : {fake::kRichModel, fake::kBomReplyModel}) {
    SCOPED_TRACE(model);  // a reply after a UTF-8 byte-order mark reads as the reply without it
    // The comparison takes in the whole reply, so a field that was dropped or renamed on the way
    // would show.
    EXPECT_EQ(syncify(models.generate_content(model, user_says("Hi"))), fake::standard_reply(model));
  }
  EXPECT_EQ(syncify(models.count_tokens(fake::kModel, user_says("Hi")))["totalTokens"], fake::kTotalTokens);
  Json info = syncify(models.get(fake::kModel));
  EXPECT_EQ(info["inputTokenLimit"], fake::kInputTokenLimit);
  // The key travels in its header only.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("x-goog-api-key"), kKey);
    // `target` includes the query string, where a key sent as a parameter would appear.
    EXPECT_EQ(r.target.find(kKey), std::string::npos);
  }
}

TEST(GoogleClient, StreamsReadCrlfEventsCutInsideCharacters) {
  FakeServer server;
  fake::add_routes(server);
  Client client(gemini(server));
  // Equality with the fake's own list of chunks shows that events were neither lost nor split and
  // that characters cut between two reads were put together again.
  EXPECT_EQ(stream_all(client, fake::kRichModel), fake::stream_chunks(fake::kRichModel));
  std::vector<Json> plain = stream_all(client, fake::kModel);
  // An ASSERT, since the third chunk is indexed on the next line.
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[2]["candidates"][0]["finishReason"], "STOP");
  // This query asks the API for server-sent events, the format the stream reader parses.
  EXPECT_EQ(server.requests().back().query, "alt=sse");
}

TEST(GoogleClient, AnErrorObjectInsideAStreamRaisesItsStatusError) {
  FakeServer server;
  fake::add_routes(server);
  Client client(gemini(server));
  std::vector<Json> read;
  // `read` receives the chunks that arrive before the failure. Exactly one is expected, so the
  // error was raised while the stream was being read and not when it was opened.
  ExternalError e = client_layer::error_of([&] { stream_all(client, fake::kStreamErrorModel, {}, &read); });
  EXPECT_EQ(read.size(), 1u);
  EXPECT_EQ(e.qualified_name(), "google.genai.errors.ServerError");
  EXPECT_TRUE(e.is_instance("google.genai.errors.APIError"));
  // The code, status and message come from the error object in the event, so the caller sees the
  // same shape as for a failed request.
  EXPECT_EQ(e.attribute("code"), 500);
  EXPECT_EQ(e.attribute("status"), "INTERNAL");
  EXPECT_EQ(e.attribute("message"), "An internal error has occurred.");
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(GoogleClient, StatusErrorsCarryTheSdkShapeAndNeverTheKey) {
  FakeServer server;
  fake::add_routes(server);
  // The replies are used in order: the first call to "echo" gets the 403 that repeats the key, the
  // second the HTML page. The two calls below must keep that order.
  server.on("POST", "/v1beta/models/echo:generateContent",
            {Reply::json({{"error", {{"code", 403}, {"message", std::string("API key ") + kKey + " is invalid."},
                                     {"status", "PERMISSION_DENIED"}}}},
                         403),
             Reply::text("<html>upstream down</html>", 502, "text/html")});
  Client client(gemini(server));
  auto& models = client.aio().models();

  // 429 is in the 4xx range and gives ClientError; the 5xx replies further down give ServerError.
  ExternalError limited = client_layer::error_of([&] { syncify(models.generate_content("rate-limited", user_says("Hi"))); });
  EXPECT_EQ(limited.qualified_name(), "google.genai.errors.ClientError");
  EXPECT_EQ(limited.bases(), std::vector<std::string>{"google.genai.errors.APIError"});
  EXPECT_EQ(limited.attribute("code"), 429);
  EXPECT_EQ(limited.attribute("status"), "RESOURCE_EXHAUSTED");
  EXPECT_EQ(limited.attribute("response")["status_code"], 429);
  // The headers stay reachable through the error, so a caller that wants to try again can read how
  // long to wait.
  EXPECT_EQ(limited.attribute("response")["headers"]["retry-after"], "7");
  // The text is the code, the status and then the body as Python prints a dict.
  EXPECT_EQ(std::string(limited.what()),
            "429 RESOURCE_EXHAUSTED. {'error': {'code': 429, 'message': 'Resource has been exhausted (e.g. check "
            "quota).', 'status': 'RESOURCE_EXHAUSTED'}}");

  ExternalError echoed = client_layer::error_of([&] { syncify(models.generate_content("echo", user_says("Hi"))); });
  EXPECT_EQ(echoed.attribute("code"), 403);
  EXPECT_EQ(std::string(echoed.what()).find(kKey), std::string::npos);
  // The attributes are searched as well as the text, because they hold the body and the response
  // in structured form.
  EXPECT_EQ(zintra_core::pyfmt::json_dumps(echoed.attributes()).find(kKey), std::string::npos);
  // Only the key is replaced; the rest of the server's sentence stays readable.
  EXPECT_NE(std::string(echoed.what()).find("API key ********** is invalid."), std::string::npos);

  ExternalError html = client_layer::error_of([&] { syncify(models.generate_content("echo", user_says("Hi"))); });
  EXPECT_EQ(html.qualified_name(), "google.genai.errors.ServerError");
  // A body that is not JSON has no error object, so the details are made from the raw text and the
  // reason phrase of status 502.
  EXPECT_EQ(html.attribute("details"), (Json{{"message", "<html>upstream down</html>"}, {"status", "Bad Gateway"}}));
  EXPECT_EQ(html.attribute("status"), "Bad Gateway");

  // An error status on a streaming request has to raise the same error as on a plain one.
  ExternalError streamed = client_layer::error_of([&] { stream_all(client, "rate-limited"); });
  EXPECT_EQ(streamed.attribute("code"), 429);

  // A 503 whose body opens with a UTF-8 byte-order mark is the 503 without it, streamed or not.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    // Makes the same failing call through whichever path the loop is on, so that both are judged
    // by one set of checks.
    auto error_for = [&](const char* model) {
      return client_layer::error_of([&] {
        if (stream) {
          stream_all(client, model);
        } else {
          syncify(models.generate_content(model, user_says("Hi")));
        }
      });
    };
    const ExternalError plain = error_for(fake::kUnavailableModel);
    const ExternalError bom = error_for(fake::kBomUnavailableModel);
    EXPECT_EQ(plain.qualified_name(), "google.genai.errors.ServerError");
    EXPECT_EQ(plain.attribute("status"), "UNAVAILABLE");
    EXPECT_EQ(plain.attribute("message"), fake::kUnavailableMessage);
    EXPECT_EQ(bom.qualified_name(), plain.qualified_name());
    // Were the mark left in front of the body, it would not parse as JSON, and the error would
    // take the form of the HTML case above with a reason phrase as its status. Equal text and
    // details rule that out.
    EXPECT_EQ(std::string(bom.what()), plain.what());
    EXPECT_EQ(bom.attribute("details"), plain.attribute("details"));
  }
}

// ---------------------------------------------------------------------------------------------
// Vertex AI access tokens

TEST(GoogleClient, VertexConcurrentCallersShareOneTokenExchange) {
  FakeServer server;
  fake::add_routes(server);
  // The client reads this variable through its clock, so the test moves time by adding to it
  // instead of sleeping.
  double now = 1'000'000;
  Client client(vertex(server, {.clock = [&] { return now; }}));
  // The coroutine lives in a temporary lambda and uses its captures by reference. That holds
  // because `syncify` finishes the work before the full expression ends and the lambda is
  // destroyed.
  syncify([&]() -> zintra_core::Task<void> {
    std::vector<zintra_core::Task<Json>> calls;
    // All four calls need a token while none has been fetched, which is the moment when each could
    // start an exchange of its own.
    for (int i = 0; i < 4; ++i) calls.push_back(client.aio().models().count_tokens(fake::kModel, user_says("Hi")));
    auto gathering = zintra_core::concurrency::parallel_gather(std::move(calls));
    co_await std::move(gathering);
  }());
  // Reads the log afresh at every use, so the later counts include exchanges made in between.
  auto token_requests = [&] {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == "/token") out.push_back(r);
    return out;
  };
  // Checked with ASSERT because the first entry is taken on the next line.
  ASSERT_EQ(token_requests().size(), 1u);
  const RecordedRequest exchange = token_requests()[0];
  EXPECT_EQ(exchange.header("content-type"), "application/x-www-form-urlencoded");
  // The colons of the grant type are percent-encoded as a form requires. The assertion holds only
  // letters, digits, dots and a hyphen, so it appears unchanged.
  EXPECT_EQ(exchange.body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                               std::string(kAssertion));
  for (auto& r : server.requests()) {
    if (r.path == "/token") continue;
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + fake::kAccessToken);
    // The access token takes the place of a key, so no key header may go along with it.
    EXPECT_FALSE(r.header("x-goog-api-key").has_value());
  }
  // Kept until shortly before it expires (3599 s), then exchanged again.
  now += 3000;
  // 3000 seconds after the exchange the token has 599 left and is still used.
  syncify(client.aio().models().get(fake::kModel));
  EXPECT_EQ(token_requests().size(), 1u);
  // At 3500 seconds it has 99 left and must be replaced although it has not yet expired, so the
  // margin lies between 99 and 599 seconds.
  now += 500;
  syncify(client.aio().models().get(fake::kModel));
  EXPECT_EQ(token_requests().size(), 2u);
}

TEST(GoogleClient, VertexRefusedTokenExchangeNeverShowsTheAssertionOrAToken) {
  FakeServer server;
  fake::add_routes(server);
  // The first exchange is refused with a text that repeats the assertion. The second succeeds by
  // status but names its token "token", so there is no access token to use.
  server.on("POST", "/refused",
            {Reply::json({{"error", "invalid_grant"}, {"error_description", std::string("Bad assertion ") + kAssertion}},
                         400),
             Reply::json({{"token", "ya29.CANARY-token-under-another-name"}})});
  // The signer brings its own token address, which sends the exchange to "/refused" and not to the
  // fake's usual route.
  Client client(vertex(server, {.credentials = canary_signer(server.url("/refused"))}));
  ExternalError refused = client_layer::error_of([&] { syncify(client.aio().models().get(fake::kModel)); });
  EXPECT_EQ(refused.qualified_name(), "google.auth.exceptions.RefreshError");
  EXPECT_TRUE(refused.is_instance("google.auth.exceptions.GoogleAuthError"));
  // The server's error code and description are kept, with the assertion masked inside the
  // description.
  EXPECT_EQ(std::string(refused.what()), "invalid_grant: Bad assertion **********");
  EXPECT_EQ(refused.attribute("response")["status_code"], 400);
  EXPECT_EQ(zintra_core::pyfmt::json_dumps(refused.attributes()).find(kAssertion), std::string::npos);

  // The same call again makes a new exchange and gets the second reply, so the earlier refusal was
  // not remembered.
  ExternalError unusable = client_layer::error_of([&] { syncify(client.aio().models().get(fake::kModel)); });
  EXPECT_EQ(std::string(unusable.what()), "No access token in response.");
  // Searching for the bare word covers both secrets at once, the assertion and the token under the
  // unexpected name.
  EXPECT_EQ(zintra_core::pyfmt::json_dumps(unusable.attributes()).find("CANARY"), std::string::npos);
  // Nothing reached the model routes.
  for (auto& r : server.requests()) EXPECT_EQ(r.path, "/refused");
}

}  // namespace
}  // namespace zintra_clients::google
