// The AWS client layer: SigV4 against a published vector, credentials in botocore's order, region
// checks, Converse/InvokeModel/GetInferenceProfile against the loopback Bedrock fake (which
// recomputes every signature), errors as botocore raises them, and secrets kept out of errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/bedrock_fake.hpp"
#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/aws/event_stream.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_clients::aws {
namespace {

using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace client_layer = zintra_test_support::client_layer;
namespace fake = zintra_test_support::bedrock_fake;

// One user turn holding one text block, shared by nearly every call here. Most expected request
// bodies are built from it, and the recorded SDK bodies hold the same turn, so changing its text
// or shape breaks the parity test until its fixture is recorded again. The explicit Json::array
// calls keep a one-element brace list a JSON array; the inner braces of key and value pairs become
// objects.
const Json kMessages = Json::array({{{"role", "user"}, {"content", Json::array({{{"text", "hi"}}})}}});

// The signatures written out in this file and in the golden data were computed for this instant,
// so moving it invalidates all of them. It is noon UTC: tests that add one second stay on the same
// signing day, and tests that add 24 hours land on the next one, which changes the credential
// scope.
std::chrono::system_clock::time_point fixed_clock() {
  // 2024-05-01T12:00:00Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714564800));
}

// Clears every variable the credential chain reads, so the machine's own never leak in.
struct CleanAwsEnv {
  // A nullptr unsets a variable. The two file variables are pointed at paths that do not exist
  // instead, because with them unset the AWS chain falls back to the files in the user's home
  // directory. Declare this object before a test's own ScopedEnv objects, so that the test's
  // values are set over the cleared ones.
  ScopedEnv a{"AWS_ACCESS_KEY_ID", nullptr}, b{"AWS_SECRET_ACCESS_KEY", nullptr}, c{"AWS_SESSION_TOKEN", nullptr},
      d{"AWS_PROFILE", nullptr}, e{"AWS_DEFAULT_PROFILE", nullptr}, f{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"},
      g{"AWS_CONFIG_FILE", "/nonexistent/f"}, h{"AWS_ENDPOINT_URL", nullptr}, i{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", nullptr},
      j{"AWS_ENDPOINT_URL_BEDROCK", nullptr}, k{"AWS_REGION", nullptr}, l{"AWS_DEFAULT_REGION", nullptr};
};

// Any error of ours raised by `fn`, with its name and text (TypeError is no ExternalError).
std::pair<std::string, std::string> raised(const std::function<void()>& fn) {
  // Only exceptions derived from zintra_core::Exception are turned into a pair. Anything else, a
  // standard exception for example, passes through and ends the test as an uncaught exception, so
  // a wrong kind of failure cannot be mistaken for an expected one.
  try {
    fn();
  } catch (const zintra_core::Exception& e) {
    // The order matters: the plain name is taken first and the dotted one replaces it when the
    // error is an ExternalError. A RecursionError therefore comes back as "RecursionError", while
    // a parameter error comes back as "botocore.exceptions.ParamValidationError".
    std::string name = e.is_instance("TypeError") ? "TypeError" : e.class_name();
    if (auto* external = dynamic_cast<const ExternalError*>(&e)) name = external->qualified_name();
    return {name, e.what()};
  }
  // ADD_FAILURE records the failure without leaving the function, so a value still has to be
  // returned. The empty pair also fails a caller that compares it with an expected name or text.
  ADD_FAILURE() << "nothing raised";
  return {};
}

// Keywords that send a client to the given fake server, signed for us-east-1. The region and
// endpoint are both named so that neither is looked up in the environment.
Kwargs loopback(const FakeServer& server, Kwargs more = {}) {
  Kwargs k{{"region_name", "us-east-1"}, {"endpoint_url", server.base_url()}};
  // The caller's keywords are set after the two defaults, so a keyword of the same name replaces
  // the default. The pointer from find can be dereferenced without a check because each key comes
  // from the same object's own key list.
  for (const auto& key : more.keys()) k.set(key, *more.find(key));
  return k;
}

// By default the session holds the key pair the fake verifies with, so its calls are accepted.
// Passing nullopt for both gives a session without keys of its own, which then has to resolve them
// from the environment or the files; passing another secret gives signatures the fake refuses.
Session session_with_keys(std::optional<std::string> id = fake::kKeyId, std::optional<std::string> secret = fake::kSecret) {
  Session s(std::move(id), secret ? std::optional<SecretStr>(SecretStr(*secret)) : std::nullopt);
  // A proxy variable set on the machine must not divert requests meant for the loopback server, so
  // the transport is told to ignore the environment's proxies.
  s.transport.proxy.from_environment = false;
  // With the clock fixed, the date field and the credential scope are the same on every run. Tests
  // that need time to move replace this clock with their own after building the session.
  s.clock = fixed_clock;
  return s;
}

// Opens a ConverseStream and reads it to its end in one task (a stream is read where it was
// opened); the events read before an error are kept in `events`.
std::vector<Json> read_stream(const BedrockRuntimeClient& client, const std::string& model, Kwargs params = {},
                              std::vector<Json>* events_before_error = nullptr) {
  // The vector lives outside the coroutine so that the events already read survive when the task
  // ends in an exception. The coroutine reaches it, the client and the parameters through the
  // lambda's references, so the lambda is a named object that outlives the syncify call: a
  // coroutine's frame refers to its lambda and does not copy it.
  std::vector<Json> events;
  auto reading = [&]() -> Task<void> {
    auto opening = client.converse_stream(model, kMessages, params);
    ConverseStreamResponse reply = co_await std::move(opening);
    while (true) {
      auto next = reply.stream->next();
      std::optional<Json> event = co_await std::move(next);
      // An empty optional marks the clean end of the stream. An error inside the stream does not
      // come back as a value; it is thrown out of the co_await above and leaves the loop that way.
      if (!event) break;
      events.push_back(std::move(*event));
    }
  };
  try {
    syncify(reading());
  } catch (...) {
    // On an error the return below is never reached, so the events read so far are handed over
    // through the pointer. They are copied first and the exception is rethrown with a bare throw,
    // which keeps its dynamic type for the caller's checks.
    if (events_before_error) *events_before_error = events;
    throw;
  }
  return events;
}

// Opens a ConverseStream of `messages` and reads it to its end.
void read_stream_of_messages(const BedrockRuntimeClient& client, Json messages) {
  auto reading = [&]() -> Task<void> {
    // The messages are moved, not copied, because one caller passes a value nested 100,000 deep
    // and copying such a value recurses once for each level. The recursion under test has to be
    // met inside the client, not in this helper.
    auto opening = client.converse_stream(fake::kModel, std::move(messages));
    ConverseStreamResponse reply = co_await std::move(opening);
    while (true) {
      auto next = reply.stream->next();
      // The event itself is dropped; only whether there was one decides if the loop goes on.
      if (!co_await std::move(next)) break;
    }
  };
  syncify(reading());
}

// ---------------------------------------------------------------------------------------------
// Signing

TEST(AwsSigV4, MatchesTheOfficialSignerForAnArnPath) {
  // The model id is an ARN whose colons and slash are already percent-encoded in the URL. SigV4
  // encodes the path once more for services other than S3, so "%3A" in the URL is "%253A" in the
  // canonical request. A signer that skipped the second encoding would pass with plain ids and
  // fail on this path.
  transport::Request r;
  r.method = "POST";
  r.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
          "arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Aapplication-inference-profile%2Fabc123/invoke";
  r.headers.set("content-type", "application/json");
  r.headers.set("accept", "*/*");
  r.body = R"({"inputText": "hi"})";
  // The service name in the scope is "bedrock" although the host begins with "bedrock-runtime".
  // Signing with the host's name instead would give another key and another signature.
  sign_v4(r, Credentials{.access_key_id = fake::kKeyId, .secret_access_key = SecretStr(fake::kSecret)}, "us-east-1",
          "bedrock", fixed_clock());
  EXPECT_EQ(r.headers.get("X-Amz-Date"), "20240501T120000Z");
  EXPECT_EQ(r.headers.get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240501/us-east-1/bedrock/aws4_request, "
            "SignedHeaders=accept;content-type;host;x-amz-content-sha256;x-amz-date, "
            "Signature=46c1dfc8f30a0d82c6496bf286523690df7c129959f9b92bd6285bd24f01ee2e");
  // These credentials have no token, so no token field may appear, not even an empty one: a field
  // that is present would also be listed among the signed headers.
  EXPECT_FALSE(r.headers.contains("X-Amz-Security-Token"));
}

Json read_json(const std::string& relative) {
  // A file that cannot be opened reads as empty input, for which the parser throws, so the test
  // fails at this point and does not go on with an empty document.
  std::ifstream in(zintra_test_support::test_data_path(relative));
  return Json::parse(in);
}

// tests/data/aws_sigv4/goldens.json: what @smithy/signature-v4 gives for each request
// (tests/sdk_check/aws_sigv4_goldens.mjs), botocore giving the same (aws_sigv4_botocore.py): ARN
// paths, ":" "/" " " "?" in an id, a query, an empty body, with and without a token, and paths
// both normalise before signing (".", ".." and empty segments, a trailing slash, encoded dots).
TEST(AwsSigV4, MatchesTheOfficialSignerGoldens) {
  const Json goldens = read_json("aws_sigv4/goldens.json");
  // The lower bound stops an emptied or truncated golden file from passing: with no cases the loop
  // below would check nothing.
  ASSERT_GE(goldens["cases"].size(), 5u);
  for (const Json& c : goldens["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    transport::Request r;
    r.method = c["method"];
    r.url = c["url"];
    for (auto it = c["headers"].begin(); it != c["headers"].end(); ++it) r.headers.set(it.key(), it.value());
    r.body = c["body"];
    Credentials credentials{.access_key_id = goldens["key_id"], .secret_access_key = SecretStr(goldens["secret"])};
    // Each golden case has to carry a "token" member, null when there is none, because reading an
    // absent key from a const JSON object is undefined in nlohmann's library. Only a string sets
    // the credential's token.
    if (c["token"].is_string()) credentials.token = SecretStr(c["token"].get<std::string>());
    sign_v4(r, credentials, "us-east-1", "bedrock", fixed_clock());
    EXPECT_EQ(r.headers.get("Authorization"), c["authorization"].get<std::string>());
    EXPECT_EQ(r.headers.get("X-Amz-Date"), c["x_amz_date"].get<std::string>());
  }
}

// URLs that urlsplit has to tidy (a scheme in capitals, a host's default port, a leading space,
// a tab inside the path) are signed as the tidy URL of the goldens is.
TEST(AwsSigV4, AnUntidyUrlIsSignedAsUrlsplitReadsIt) {
  const Json goldens = read_json("aws_sigv4/goldens.json");
  // The pointer refers to an element inside goldens, so goldens has to stay alive and unchanged
  // while it is used. The case is found by its name; the assertion below stops the test if that
  // name is changed in the data file.
  const Json* tidy = nullptr;
  for (const Json& c : goldens["cases"])
    if (c["name"] == "an empty body with a token") tidy = &c;
  ASSERT_NE(tidy, nullptr);
  // Each URL differs from the golden one in one respect that reading it removes. In the second
  // row, for instance, the host is lowered and port 443 is dropped because it is the default of
  // https; in the last, the tab is removed so that the path ends in "invoke". The request's body
  // is left empty and its one header is the content type, to agree with the golden case.
  for (const std::string url : {"HTTPS://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke",
                                "https://Bedrock-Runtime.us-east-1.amazonaws.com:443/model/m/invoke",
                                " https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke",
                                "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/in\tvoke"}) {
    SCOPED_TRACE(url);
    transport::Request r{.method = "POST", .url = url};
    r.headers.set("content-type", "application/json");
    Credentials credentials{.access_key_id = goldens["key_id"],
                            .secret_access_key = SecretStr(goldens["secret"]),
                            .token = SecretStr((*tidy)["token"].get<std::string>())};
    sign_v4(r, credentials, "us-east-1", "bedrock", fixed_clock());
    EXPECT_EQ(r.headers.get("Authorization"), (*tidy)["authorization"].get<std::string>());
  }
}

// AWS's published "get-vanilla-query-order-key-case" case of the SigV4 test suite (service
// "service", us-east-1, 20150830T123600Z, the suite's example keys).
TEST(AwsSigV4, MatchesThePublishedTestSuiteVanillaQueryCase) {
  // The query arrives with Param2 before Param1 and is signed in sorted order, as
  // "Param1=value1&Param2=value2". This goes through sigv4_parts, which takes the body's hash, the
  // date and the list of signed headers as arguments, so that a published vector with only two
  // signed headers can be reproduced exactly. The list is in lower case while the fields
  // themselves are not.
  transport::Headers h;
  h.add("Host", "example.amazonaws.com");
  h.add("X-Amz-Date", "20150830T123600Z");
  auto parts = sigv4_parts("GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1", h,
                           {"host", "x-amz-date"}, sha256_hex(""), fake::kSecret, "20150830T123600Z", "us-east-1",
                           "service");
  EXPECT_EQ(parts.signature, "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

// Signing the same request object twice is what a second attempt does. The second signing is one
// second later, so a date left from the first would show. The header list must begin directly with
// "host": had the old Authorization field been signed along with the rest, "authorization" would
// sort before it.
TEST(AwsSigV4, ATokenIsSentAndSignedAndResigningReplacesTheOldSignature) {
  transport::Request r;
  r.method = "GET";
  r.url = "https://bedrock.us-east-1.amazonaws.com/inference-profiles/a%20b";
  Credentials c{.access_key_id = "AKID", .secret_access_key = SecretStr("secret-secret"), .token = SecretStr("tok-tok-tok")};
  sign_v4(r, c, "us-east-1", "bedrock", fixed_clock());
  sign_v4(r, c, "us-east-1", "bedrock", fixed_clock() + std::chrono::seconds(1));
  EXPECT_EQ(r.headers.get("X-Amz-Security-Token"), "tok-tok-tok");
  EXPECT_EQ(r.headers.get("X-Amz-Date"), "20240501T120001Z");
  auto auth = r.headers.get("Authorization");
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token"), std::string::npos);
}

// The lines of a canonical request that come from the URL and the Host field: the canonical URI,
// the query and the host as signed, for URLs whose authority ends at a "/", a "?", a "#" or the
// end, with user information, a default or another port, a bracketed host, and for Host fields
// given (trimmed, several joined as one field's value).
TEST(AwsSigV4, TheUrlsPartsAndTheHostAreSignedAsTheyAreRead) {
  // One URL with the three canonical request lines expected of it. An empty hosts list means the
  // host is derived from the URL; otherwise a Host field is added for each name listed, and its
  // value wins over the URL's authority.
  struct Case {
    std::string url;
    std::vector<std::string> hosts;  // Host fields given, each in its own case
    std::string uri, query, host;
  };
  // Some rows worked out: the query "b=2&a=1" is signed sorted as "a=1&b=2", a parameter without a
  // value, "q", is signed as "q=", and an empty path becomes "/". Port 443 under https and port 80
  // under http disappear from the host, while 8443 stays. User information and the fragment appear
  // in none of the lines.
  const std::vector<Case> cases = {
      {"https://h.example/model/m/converse", {}, "/model/m/converse", "", "h.example"},
      {"https://h.example", {}, "/", "", "h.example"},
      {"https://h.example?b=2&a=1", {}, "/", "a=1&b=2", "h.example"},
      {"https://h.example#frag", {}, "/", "", "h.example"},
      {"https://h.example/p?x=1#frag", {}, "/p", "x=1", "h.example"},
      {"https://user:pw@H.Example:443/p", {}, "/p", "", "h.example"},
      {"http://h.example:80/p", {}, "/p", "", "h.example"},
      {"https://h.example:8443/p", {}, "/p", "", "h.example:8443"},
      {"https://[::1]:8443/p", {}, "/p", "", "[::1]:8443"},
      {"http://[fe80::1]/p?q", {}, "/p", "q=", "[fe80::1]"},
      {"https://h.example/p", {"HOST"}, "/p", "", "given.example:1"},
      // Two fields: their values joined as Headers::get joins them (", "), then trimmed.
      {"https://h.example/p", {"host", "Host"}, "/p", "", "given.example:1 , given.example:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    transport::Headers h;
    // The value is padded on purpose. Two such fields joined with a comma and a space leave three
    // spaces after the comma; the expected text has one, because SigV4 trims the ends of a header
    // value and also reduces each run of spaces inside it to a single space.
    for (const std::string& name : c.hosts) h.add(name, "  given.example:1 ");
    h.add("X-Amz-Date", "20150830T123600Z");
    const SigningParts parts =
        sigv4_parts("GET", c.url, h, {"host", "x-amz-date"}, sha256_hex(""), fake::kSecret, "20150830T123600Z",
                    "us-east-1", "service");
    std::vector<std::string> lines;
    // The view points into parts, which therefore has to outlive the loop. Each pass takes the
    // text up to the next newline and then drops it together with that newline. The text after the
    // last newline, the body's hash, is not collected; only the first four lines are compared.
    std::string_view rest = parts.canonical_request;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
      lines.emplace_back(rest.substr(0, end));
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines[0], "GET");
    EXPECT_EQ(lines[1], c.uri);
    EXPECT_EQ(lines[2], c.query);
    // The host line comes fourth, after the method, the path and the query, because canonical
    // headers are sorted by name and "host" comes before "x-amz-date".
    EXPECT_EQ(lines[3], "host:" + c.host);
  }
}

// A request that holds the fields the signature sets, in any case (a retried attempt, or a caller's
// own), is signed as the same request without them: each of them is sent once, the new one.
TEST(AwsSigV4, FieldsTheSignatureSetsAreReplacedWhateverTheirCase) {
  Credentials c{.access_key_id = "AKID", .secret_access_key = SecretStr("secret-secret"), .token = SecretStr("tok-tok-tok")};
  // Builds the same request every time, with the held fields added before signing, and returns the
  // headers that result. The fields go in through add, not set, so that several spellings of one
  // name can be present together, as in the last row with both "Authorization" and
  // "authorization".
  auto signed_request = [&](const std::vector<std::pair<std::string, std::string>>& held) {
    transport::Request r{.method = "POST", .url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse"};
    r.body = "{}";
    r.headers.add("Content-Type", "application/json");
    for (const auto& [name, value] : held) r.headers.add(name, value);
    sign_v4(r, c, "us-east-1", "bedrock", fixed_clock());
    return r.headers;
  };
  const transport::Headers clean = signed_request({});
  auto lowered = [](std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  const std::vector<std::vector<std::pair<std::string, std::string>>> held = {
      {{"authorization", "old"}},
      {{"AUTHORIZATION", "old"}, {"x-amz-date", "19990101T000000Z"}},
      {{"X-AMZ-CONTENT-SHA256", "old"}, {"x-Amz-Security-Token", "old-token"}, {"Authorization", "a"}, {"authorization", "b"}},
  };
  for (const auto& fields : held) {
    SCOPED_TRACE(fields.front().first);
    const transport::Headers again = signed_request(fields);
    // Equal sizes show that no old field was left beside the new ones. The loop that follows then
    // checks each of the four names without regard to case: exactly one field bears it, and its
    // value equals that of the request signed without any held fields.
    ASSERT_EQ(again.size(), clean.size());
    for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Content-Sha256", "X-Amz-Security-Token"}) {
      EXPECT_EQ(std::count_if(again.begin(), again.end(),
                              [&](const auto& field) { return lowered(field.first) == lowered(name); }),
                1)
          << name;
      EXPECT_EQ(again.get(name), clean.get(name)) << name;
    }
  }
}

// A run of requests signed through one memo (each request twice in a row: the second takes the
// canonical request the first left) gives every request the fields it gets signed on its own:
// requests of one shape with other dates and bodies, and requests that differ from the one before
// in a field's value, name or case, a field more, the URL, the method, the token, the day, and
// requests of two shapes in turn.
TEST(AwsSigV4, ARunOfRequestsSignedThroughAMemoIsSignedAsEachAlone) {
  // The member defaults describe the first request of the run. A step names only what differs from
  // them, and the after member is an offset from the fixed clock.
  struct Step {
    std::string label;
    std::string method = "POST";
    std::string url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse";
    std::vector<std::pair<std::string, std::string>> fields = {{"Content-Type", "application/json"}};
    std::string body = R"({"messages":[]})";
    std::optional<std::string> token;
    std::chrono::seconds after{0};
  };
  auto with = [](std::string label, const std::function<void(Step&)>& change) {
    // Each step starts again from the defaults, not from the step before it. The row named "a
    // query", for example, appends to the default URL and does not keep the other path of an
    // earlier row.
    Step step{.label = std::move(label)};
    change(step);
    return step;
  };
  // The order is part of the test, since each step is signed against whatever the step before left
  // in the memo. Going from token one to token two and back to one, or from a converse path to a
  // stream path and back, would expose a memo that compared too little and reused a canonical
  // request made for another step.
  const std::vector<Step> steps = {
      with("first", [](Step&) {}),
      with("another body", [](Step& s) { s.body = R"({"messages":[{"role":"user"}]})"; }),
      with("a second later", [](Step& s) { s.after = std::chrono::seconds(1); }),
      with("an empty body", [](Step& s) { s.body.clear(); }),
      with("a field's value", [](Step& s) { s.fields[0].second = "application/x-amz-json-1.1"; }),
      with("a field's case", [](Step& s) { s.fields[0].first = "content-type"; }),
      with("a field more", [](Step& s) { s.fields.emplace_back("X-Amzn-Bedrock-Trace", "ENABLED"); }),
      with("a field left unsigned", [](Step& s) { s.fields.emplace_back("User-Agent", "zintra"); }),
      with("a Host field", [](Step& s) { s.fields.emplace_back("Host", "other.example"); }),
      with("the path", [](Step& s) { s.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/n/converse"; }),
      with("a query", [](Step& s) { s.url += "?b=2&a=1"; }),
      with("the host", [](Step& s) { s.url = "https://127.0.0.1:8443/model/m/converse"; }),
      with("the method", [](Step& s) { s.method = "PUT"; }),
      with("a token", [](Step& s) { s.token = "token-one-1234"; }),
      with("another token", [](Step& s) { s.token = "token-two-5678"; }),
      with("the token again", [](Step& s) { s.token = "token-one-1234"; }),
      with("no token", [](Step&) {}),
      with("the next day", [](Step& s) { s.after = std::chrono::hours(24); }),
      with("the first again", [](Step&) {}),
      with("a stream's path", [](Step& s) { s.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse-stream"; }),
      with("the first between", [](Step&) {}),
      with("a stream's path again", [](Step& s) { s.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse-stream"; }),
  };
  auto request_of = [](const Step& step) {
    transport::Request r{.method = step.method, .url = step.url};
    for (const auto& [name, value] : step.fields) r.headers.add(name, value);
    r.body = step.body;
    return r;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // One memo serves the whole run and is not cleared between the steps; a memo per step would
  // leave only the trivial reuse of a request by itself.
  SigningMemo memo;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    Credentials c{.access_key_id = "AKID", .secret_access_key = SecretStr("secret-secret")};
    if (step.token) c.token = SecretStr(*step.token);
    const auto now = fixed_clock() + step.after;
    // The reference is signed through the overload without a memo, so nothing kept from an earlier
    // step can influence the expected fields.
    transport::Request alone = request_of(step);
    sign_v4(alone, c, "us-east-1", "bedrock", now);
    const Fields expected(alone.headers.begin(), alone.headers.end());
    // The first signing meets the memo left by the previous step and so tests that a change is
    // noticed. The second meets the memo its own twin just left and so tests the reuse. The
    // request is built anew each time, because signing alters its headers, and the comparison
    // covers names, values and the order of the fields.
    for (int time = 0; time < 2; ++time) {
      transport::Request through_memo = request_of(step);
      sign_v4(through_memo, c, "us-east-1", "bedrock", now, memo);
      EXPECT_EQ(Fields(through_memo.headers.begin(), through_memo.headers.end()), expected) << "signing " << time + 1;
    }
  }
}

// The fields a proxy, the transport or a tracer may add or change are left out of the signature,
// whatever their case; every other field is signed, those whose names are as long as a left-out
// one's or share its start among them.
TEST(AwsSigV4, FieldsThatMayChangeOnTheWayAreNotSigned) {
  // The names are written in mixed case here, while the signer has to recognise them in any case.
  // Authorization is among them because a signature cannot cover the field that carries it.
  const std::vector<std::string> left_out = {
      "TE", "From", "Expect", "Pragma", "Referer", "Trailer", "Upgrade", "Connection", "Keep-Alive", "User-Agent",
      "Max-Forwards", "Authorization", "Cache-Control", "Content-Length", "X-Amzn-Trace-Id", "Accept-Encoding",
      "Transfer-Encoding", "Proxy-Authorization", "Sec-Fetch-Mode"};
  // Near misses for a signer that compares lengths or beginnings. "accept-language" has the length
  // of "accept-encoding" and its first seven characters; "x-amzn-trace-ids" is one character
  // longer than a name that is left out; "secret-thing" shares "sec" with "Sec-Fetch-Mode" but not
  // the hyphen; "x-proxy-id" has "proxy" inside it, not at its start.
  const std::vector<std::string> signed_too = {
      "tx", "fro", "expects", "accept", "referrer", "x-trace", "connectio", "keep-alive2", "content-type",
      "x-amz-target", "content-md5x", "accept-language", "x-amzn-trace-ids", "x-proxy-id", "secret-thing"};
  transport::Request r;
  r.method = "POST";
  r.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse";
  for (const auto& name : left_out) r.headers.add(name, "v");
  for (const auto& name : signed_too) r.headers.add(name, "v");
  Credentials c{.access_key_id = "AKID", .secret_access_key = SecretStr("secret-secret")};
  sign_v4(r, c, "us-east-1", "bedrock", fixed_clock());
  const std::string auth = r.headers.get("Authorization").value_or("");
  // The number 14 is the length of "SignedHeaders=". What follows is cut at the next comma, which
  // ends the list in the Authorization value and leaves only the names joined by semicolons.
  std::string names = auth.substr(auth.find("SignedHeaders=") + 14);
  names = names.substr(0, names.find(','));
  std::vector<std::string> expected = signed_too;
  // The signer adds these three fields itself, so they belong in the list beside the fifteen given
  // above. All names are in lower case, so a plain byte-wise sort gives the canonical order.
  // Comparing the whole joined text also catches a name that should have been left out.
  for (const char* ours : {"host", "x-amz-content-sha256", "x-amz-date"}) expected.emplace_back(ours);
  std::sort(expected.begin(), expected.end());
  std::string joined;
  for (const auto& name : expected) joined += (joined.empty() ? "" : ";") + name;
  EXPECT_EQ(names, joined);
}

// ---------------------------------------------------------------------------------------------
// Credentials and regions

// X-Amz-Date in UTC at the edges of seconds, days, months, years and the epoch.
TEST(AwsSigV4, TheDateIsWrittenInUtcAtEveryEdge) {
  using std::chrono::seconds;
  using std::chrono::milliseconds;
  // The rows sit on both sides of a boundary. The one with 999 extra milliseconds must not round
  // up into the new year, and the one at minus one second must fall on the day before the epoch:
  // division that truncates toward zero would place it on the epoch's own day.
  const std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> rows = {
      {fixed_clock(), "20240501T120000Z"},
      {std::chrono::system_clock::time_point(seconds(1709251199)), "20240229T235959Z"},  // a leap day's last second
      {std::chrono::system_clock::time_point(seconds(1709251200)), "20240301T000000Z"},
      {std::chrono::system_clock::time_point(seconds(946684799) + milliseconds(999)), "19991231T235959Z"},
      {std::chrono::system_clock::time_point(seconds(946684800)), "20000101T000000Z"},
      {std::chrono::system_clock::time_point(seconds(0)), "19700101T000000Z"},
      {std::chrono::system_clock::time_point(seconds(-1)), "19691231T235959Z"},
      {std::chrono::system_clock::time_point(seconds(4102444800)), "21000101T000000Z"},
      {std::chrono::system_clock::time_point(seconds(4107542399)), "21000228T235959Z"},  // 2100 is no leap year
      {std::chrono::system_clock::time_point(seconds(4107628799)), "21000301T235959Z"},
  };
  for (const auto& [instant, expected] : rows) {
    SCOPED_TRACE(expected);
    transport::Request r{.method = "POST", .url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse"};
    sign_v4(r, Credentials{.access_key_id = fake::kKeyId, .secret_access_key = SecretStr(fake::kSecret)}, "us-east-1",
            "bedrock", instant);
    EXPECT_EQ(r.headers.get("X-Amz-Date"), expected);
    // The scope carries the day, the first eight characters of the expected text. It has to come
    // from the same instant as the date field, or a request signed near midnight would name two
    // different days and be refused.
    EXPECT_NE(r.headers.get("Authorization")->find("/" + expected.substr(0, 8) + "/us-east-1/"), std::string::npos);
  }
}

TEST(AwsCredentials, ChainInBotocoreOrder) {
  // The process id keeps apart the directories of test processes that run at the same time.
  const auto dir = std::filesystem::temp_directory_path() / ("zintra_aws_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string shared = (dir / "credentials").string();
  const std::string config = (dir / "config").string();
  // Each stream is a temporary, so it is flushed and closed at the end of its statement and the
  // file is complete before anything reads it. The shared file names a section by the bare
  // profile, as in "[work]", while the config file writes "[profile cfg]". Spaces around the
  // equals sign are present in one section and absent in the other, so both spellings are read.
  std::ofstream(shared) << "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret-1234\n"
                           "[work]\naws_access_key_id=AKIDWORK\naws_secret_access_key=work-secret-1234\n"
                           "aws_session_token=work-token-1234\n";
  std::ofstream(config) << "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = cfg-secret-1234\n"
                           "[profile half]\naws_access_key_id = AKIDHALF\n";
  // When message is empty the row expects success and key_id is the access key found; otherwise
  // key_id holds the name of the expected error and message its full text.
  struct Case {
    const char* name;
    ExplicitKeys client;
    std::vector<std::pair<const char*, const char*>> env;
    std::string key_id;  // expected, or the error's name
    std::string message = {};
  };
  // A source that holds half a pair ends the search with an error and is not passed over: a key id
  // alone in the environment gives the partial error for "env", not a lookup in the files. In the
  // same way a profile that is named but exists nowhere is an error of its own and not "Unable to
  // locate credentials".
  const std::vector<Case> cases = {
      {"client keys first", {"AKIDCLIENT", SecretStr("client-secret")}, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}}, "AKIDCLIENT"},
      {"environment", {}, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}}, "AKIDENV"},
      {"environment partial", {}, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "botocore.exceptions.PartialCredentialsError",
       "Partial credentials found in env, missing: aws_secret_access_key"},
      {"shared file default", {}, {{"AWS_SHARED_CREDENTIALS_FILE", shared.c_str()}}, "AKIDFILE"},
      {"shared file profile", {}, {{"AWS_SHARED_CREDENTIALS_FILE", shared.c_str()}, {"AWS_PROFILE", "work"}}, "AKIDWORK"},
      {"config file profile", {}, {{"AWS_CONFIG_FILE", config.c_str()}, {"AWS_DEFAULT_PROFILE", "cfg"}}, "AKIDCFG"},
      {"missing profile", {}, {{"AWS_SHARED_CREDENTIALS_FILE", shared.c_str()}, {"AWS_PROFILE", "nope"}},
       "botocore.exceptions.ProfileNotFound", "The config profile (nope) could not be found"},
      {"partial config profile", {}, {{"AWS_CONFIG_FILE", config.c_str()}, {"AWS_PROFILE", "half"}},
       "botocore.exceptions.PartialCredentialsError", "Partial credentials found in config-file, missing: aws_secret_access_key"},
      {"explicit partial", {"AKIDONLY", std::nullopt}, {}, "botocore.exceptions.PartialCredentialsError",
       "Partial credentials found in explicit, missing: aws_secret_access_key"},
      {"none", {}, {}, "botocore.exceptions.NoCredentialsError", "Unable to locate credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanAwsEnv clean;
    // Declared after the cleared environment, so the row's variables are set over it and are the
    // first to go at the end of the pass. Holding each one by unique_ptr lets the vector grow
    // without moving the ScopedEnv objects themselves.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [n, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(n, v));
    if (c.message.empty()) {
      EXPECT_EQ(resolve_credentials(c.client, {}).access_key_id, c.key_id);
    } else {
      ExternalError e = client_layer::error_of([&] { resolve_credentials(c.client, {}); });
      EXPECT_EQ(e.qualified_name(), c.key_id);
      EXPECT_EQ(std::string(e.what()), c.message);
      // Error texts are checked against the secrets of all the profiles, not only the row's own,
      // since reading a file brings every section of it within reach of a message.
      for (const char* secret : {"file-secret-1234", "work-secret-1234", "cfg-secret-1234"})
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
    }
  }
  // The second argument holds the session's keys and the first the client's. With the client's
  // left empty the session's are taken.
  EXPECT_EQ(resolve_credentials({}, {"AKIDSESSION", SecretStr("s-secret")}).access_key_id, "AKIDSESSION");
  std::filesystem::remove_all(dir);
}

// The region ends up as one label of the host name, so a dot or a slash in it would change which
// host a request reaches. That is why the refused values include "x.evil.com" and "a/b" beside the
// empty text and hyphens at either end. Regions in China use the suffix "amazonaws.com.cn".
TEST(AwsRegions, RegionsAndEndpoints) {
  CleanAwsEnv clean;
  EXPECT_EQ(endpoint_of("bedrock-runtime", "us-east-1", std::nullopt), "https://bedrock-runtime.us-east-1.amazonaws.com");
  EXPECT_EQ(endpoint_of("bedrock", "cn-north-1", std::nullopt), "https://bedrock.cn-north-1.amazonaws.com.cn");
  for (const char* bad : {"", "a/b", "x.evil.com", "-a", "a-", "123", "us east"}) {
    SCOPED_TRACE(bad);
    ExternalError e = client_layer::error_of([&] { validate_region(bad); });
    EXPECT_EQ(e.qualified_name(), "botocore.exceptions.InvalidRegionError");
    EXPECT_EQ(std::string(e.what()), std::string("Provided region_name '") + bad + "' doesn't match a supported format.");
  }
  {
    // From here on the sources are stacked to show which wins: the variable for all services, over
    // it the one for the runtime service, and over both an endpoint passed by the caller. The
    // trailing slash in the second value is dropped, as request paths begin with a slash of their
    // own.
    ScopedEnv all("AWS_ENDPOINT_URL", "http://all.example");
    EXPECT_EQ(endpoint_of("bedrock", "us-east-1", std::nullopt), "http://all.example");
    ScopedEnv one("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "http://runtime.example/");
    EXPECT_EQ(endpoint_of("bedrock-runtime", "us-east-1", std::nullopt), "http://runtime.example");
    EXPECT_EQ(endpoint_of("bedrock-runtime", "us-east-1", std::string("http://given.example")), "http://given.example");
  }
}

// All of these checks take place while the client is being built, before any call is made. An
// unknown keyword at the top level and one inside config are both a TypeError but with different
// texts. The config row also holds a valid "retries" member, to show that only the unknown one is
// named.
TEST(AwsSession, KeywordsAreCheckedAsBoto3ChecksThem) {
  CleanAwsEnv clean;
  Session s = session_with_keys();
  EXPECT_EQ(raised([&] { s.client("bedrock-runtime", {{"region_name", "us-east-1"}, {"colour", 1}}); }),
            std::make_pair(std::string("TypeError"), std::string("create_client() got an unexpected keyword argument 'colour'")));
  EXPECT_EQ(raised([&] {
              s.client("bedrock", {{"region_name", "us-east-1"}, {"config", {{"retries", {{"max_attempts", 1}}}, {"x", 1}}}});
            }),
            std::make_pair(std::string("TypeError"), std::string("Got unexpected keyword argument 'x'")));
  // The session has a full key pair, yet a client given only a key id is refused. The session's
  // secret is not used to complete the client's pair, which would sign with two halves that do not
  // belong together.
  ExternalError partial = client_layer::error_of([&] {
    s.client("bedrock", {{"region_name", "us-east-1"}, {"aws_access_key_id", "AKID"}});
  });
  EXPECT_EQ(partial.qualified_name(), "botocore.exceptions.PartialCredentialsError");
  ExternalError region = client_layer::error_of([&] { s.client("bedrock", {{"region_name", "x.evil.com"}}); });
  EXPECT_EQ(region.qualified_name(), "botocore.exceptions.InvalidRegionError");
  EXPECT_EQ(s.client("bedrock-runtime", {{"region_name", "eu-west-1"}})->settings().endpoint,
            "https://bedrock-runtime.eu-west-1.amazonaws.com");
}

// ---------------------------------------------------------------------------------------------
// Parity with the official SDK (tests/data/bedrock_client/sdk_requests.json, recorded by
// tests/sdk_check/bedrock.mjs from @aws-sdk/client-bedrock-runtime and @aws-sdk/client-bedrock).

// The SDK's own requests, signed again by our signer over the headers it signed: the same
// signature, so the canonical forms agree on every header, path and body the SDK sends.
TEST(AwsRequestParity, OurSignerReproducesTheSdksSignatures) {
  // The fixture maps each call's label to the list of requests the SDK sent for it. The count is
  // fixed at four so that a shortened recording cannot pass unnoticed.
  const Json fixture = client_layer::sdk_requests("bedrock_client");
  ASSERT_EQ(fixture.size(), 4u);
  for (auto it = fixture.begin(); it != fixture.end(); ++it) {
    SCOPED_TRACE(it.key());
    for (const Json& sent : it.value()) {
      transport::Headers headers;
      for (auto h = sent["headers"].begin(); h != sent["headers"].end(); ++h) headers.add(h.key(), h.value());
      // The list of signed headers is taken from the SDK's own Authorization value, not worked out
      // by our rules. The comparison is thus about the canonical form and the key derivation, even
      // where the SDK signs a field that our signer would not choose or does not send.
      const std::string authorization = sent["headers"]["authorization"];
      std::string names = authorization.substr(authorization.find("SignedHeaders=") + 14);
      names = names.substr(0, names.find(','));
      std::vector<std::string> signed_headers;
      // Splits the names at semicolons. For "accept;host", eleven characters long, the first pass
      // takes positions 0 to 6 and sets start to 7; the second finds no semicolon, takes the rest
      // up to 11 and sets start to 12, which ends the loop. The min turns "not found" into the end
      // of the text.
      for (std::size_t start = 0; start <= names.size();) {
        std::size_t end = std::min(names.find(';', start), names.size());
        signed_headers.push_back(names.substr(start, end - start));
        start = end + 1;
      }
      std::string url = "http://" + sent["headers"]["host"].get<std::string>() + sent["path"].get<std::string>();
      // The date is the one the SDK sent, not the fixed clock, and the body's hash is computed
      // again from the recorded text. Every input of the signature therefore comes from the
      // recording except the secret, the region and the service.
      auto parts = sigv4_parts(sent["method"].get<std::string>(), url, headers, signed_headers,
                               sha256_hex(sent["body"].get<std::string>()), fake::kSecret,
                               sent["headers"]["x-amz-date"].get<std::string>(), "us-east-1", "bedrock");
      // The signature is the last item of the header value and is hexadecimal, so the text after
      // the last equals sign is the signature alone.
      EXPECT_EQ(authorization.substr(authorization.rfind('=') + 1), parts.signature);
    }
  }
}

// Our calls send what the SDK sends for the same call: method, path, query, content type, accept
// and body; the signing headers are ours (the SDK adds its own invocation headers).
TEST(AwsRequestParity, EveryCallSendsWhatTheOfficialSdkSends) {
  CleanAwsEnv clean;
  const Json fixture = client_layer::sdk_requests("bedrock_client");
  FakeServer server;
  fake::add_routes(server);
  Session s = session_with_keys();
  auto runtime = s.runtime_client(loopback(server));
  auto control = s.control_client(loopback(server));
  auto describe = [](const zintra_test_support::RecordedRequest& r) {
    Json body = r.body.empty() ? Json(nullptr) : r.json ? *r.json : Json(r.body);
    return Json{{"method", r.method}, {"path", r.path}, {"query", r.query},
                {"content-type", r.header("content-type") ? Json(*r.header("content-type")) : Json(nullptr)},
                {"accept", r.header("accept") && *r.header("accept") != "*/*" ? Json(*r.header("accept")) : Json(nullptr)},
                {"body", body}};
  };
  auto describe_sdk = [](const Json& sent) {
    const Json& h = sent["headers"];
    const std::string text = sent["body"];
    // Parsing with exceptions turned off gives a discarded value for text that is not JSON; the
    // text itself is then compared, as it is for our own request. The query is set to the empty
    // text, so a query string sent by our client would fail the comparison.
    Json body = text.empty() ? Json(nullptr) : Json::parse(text, nullptr, false);
    if (body.is_discarded()) body = text;
    return Json{{"method", sent["method"]}, {"path", sent["path"]}, {"query", ""},
                {"content-type", h.contains("content-type") ? h["content-type"] : Json(nullptr)},
                {"accept", h.contains("accept") && h["accept"] != "*/*" ? h["accept"] : Json(nullptr)},
                {"body", body}};
  };
  // The labels have to equal the keys of the fixture exactly, since they are used to look up the
  // expected requests. The parameters repeat what was recorded, so a change to one of these calls
  // needs the same change in the recording script.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"converse", [&] {
         syncify(runtime->converse(fake::kModel, kMessages,
                                   {{"system", Json::array({{{"text", "Be brief."}}})},
                                    {"inferenceConfig", {{"maxTokens", 10}, {"temperature", 0.5}}}}));
       }},
      {"converse_stream", [&] { read_stream(*runtime, fake::kModel, {{"inferenceConfig", {{"maxTokens", 10}}}}); }},
      {"invoke_model (profile ARN)", [&] {
         syncify(runtime->invoke_model({{"modelId", fake::kProfileArn},
                                        {"contentType", "application/json"},
                                        {"accept", "*/*"},
                                        {"body", R"({"inputText": "hi"})"}}));
       }},
      {"get_inference_profile", [&] { control->get_inference_profile(fake::kProfileId); }},
  };
  ASSERT_EQ(fixture.size(), calls.size());
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    // The server's log grows across the calls, so only the entries after this count belong to the
    // current one. The assertion below compares that number with the fixture's, so a second
    // request sent without need, such as a retry, also fails.
    const std::size_t before = server.request_count();
    call();
    auto log = server.requests();
    ASSERT_EQ(log.size() - before, fixture[label].size());
    for (std::size_t i = 0; i < fixture[label].size(); ++i)
      EXPECT_EQ(describe(log[before + i]), describe_sdk(fixture[label][i]));
  }
}

// ---------------------------------------------------------------------------------------------
// Calls against the fake

TEST(AwsBedrock, ConverseInvokeAndProfileLookupAreSignedAsTheFakeExpects) {
  // The system text holds quotation marks and a letter outside ASCII, so the body that is signed
  // has to be the very bytes that are sent: escaping them differently after hashing would make the
  // fake refuse the call.
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  Session s = session_with_keys();
  auto runtime = s.runtime_client(loopback(server));
  Json reply = syncify(runtime->converse(
      fake::kModel, kMessages,
      {{"inferenceConfig", {{"maxTokens", 10}}}, {"system", Json::array({{{"text", "Be brief. \"Quoted\" \u00e9"}}})}}));
  EXPECT_EQ(reply, fake::converse_reply());
  auto sent = server.requests_to("POST", "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse");
  ASSERT_EQ(sent.size(), 1u);
  // The order differs from that of the parity test: inferenceConfig was given before system, and
  // messages, a positional argument, stands first. The check on the raw text below depends on this
  // order.
  const Json expected = {{"messages", kMessages},
                         {"inferenceConfig", {{"maxTokens", 10}}},
                         {"system", Json::array({{{"text", "Be brief. \"Quoted\" \u00e9"}}})}};
  EXPECT_EQ(sent[0].json, expected);
  // The text itself: the members in the keywords' order, written as the object's dump.
  EXPECT_EQ(sent[0].body, expected.dump());
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  Json invoked = syncify(runtime->invoke_model(
      {{"modelId", fake::kProfileArn}, {"contentType", "application/json"}, {"accept", "*/*"}, {"body", R"({"inputText": "hi"})"}}));
  // The body of an InvokeModel reply is kept as bytes, not parsed as JSON, since its format
  // belongs to the model. The JSON text sent is 19 bytes long, the number in the expected reply.
  const auto& bytes = invoked["body"].get_binary();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"outputText":"echo:19"})");
  EXPECT_EQ(invoked["contentType"], "application/json");
  auto invokes = server.requests_to(
      "POST", "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Aapplication-inference-profile%2Fabc123/invoke");
  ASSERT_EQ(invokes.size(), 1u);
  EXPECT_EQ(invokes[0].header("accept"), "*/*");

  auto control = s.control_client(loopback(server));
  // The lookup returns its value directly and not as a task, so it blocks its caller until the
  // reply is there.
  Json profile = control->get_inference_profile(fake::kProfileId);
  EXPECT_EQ(profile["inferenceProfileArn"], fake::kProfileArn);
  // From a task's thread too (the lookup runs on a private thread).
  Json again = syncify([&]() -> Task<Json> { co_return control->get_inference_profile(fake::kProfileId); }());
  EXPECT_EQ(again, profile);
}

// A client's calls of one operation go through one core it keeps, so without a caller's HTTP
// client they still ride one kept connection (a core made per call would open one each): the
// standard calls, and the streams read to their end one after another on one loop.
TEST(AwsBedrock, AClientsCallsRideOneConnection) {
  using Call = std::function<Task<Json>(const BedrockRuntimeClient&)>;
  const Call converse = [](const BedrockRuntimeClient& runtime) -> Task<Json> {
    auto calling = runtime.converse(fake::kModel, kMessages);
    co_return co_await std::move(calling);
  };
  const Call stream = [](const BedrockRuntimeClient& runtime) -> Task<Json> {
    auto opening = runtime.converse_stream(fake::kModel, kMessages);
    ConverseStreamResponse reply = co_await std::move(opening);
    Json events = Json::array();
    while (true) {
      auto next = reply.stream->next();
      std::optional<Json> event = co_await std::move(next);
      if (!event) break;
      events.push_back(std::move(*event));
    }
    co_return events;
  };
  // Call is held by reference, so the two functions above must stay alive as long as this table;
  // as locals of the test declared before it, they do.
  const struct {
    const char* path;
    const Call& call;
    Json expected;  // each call's reply: the reply, or the stream's events
  } cases[] = {{"/converse", converse, fake::converse_reply()},
               {"/converse-stream", stream, Json(fake::stream_events())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CleanAwsEnv clean;
    FakeServer server;
    fake::add_routes(server);
    Session s = session_with_keys();
    auto runtime = s.runtime_client(loopback(server));
    std::vector<Json> replies;
    // All three calls run one after another inside a single task. Each stream is read to its end
    // before the next call starts, which is what makes its connection free for use again.
    syncify([&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        auto calling = c.call(*runtime);
        replies.push_back(co_await std::move(calling));
      }
    }());
    ASSERT_EQ(replies.size(), 3u);
    for (const Json& reply : replies) EXPECT_EQ(reply, c.expected);
    // Both counts are needed: three requests show that each call really went to the server, and
    // one accepted connection shows that they shared it.
    EXPECT_EQ(server.requests_to("POST", std::string("/model/anthropic.claude-3-haiku-20240307-v1%3A0") + c.path).size(), 3u);
    EXPECT_EQ(server.connections_accepted(), 1);
  }
}

// Base64 turns three bytes into four characters. Of the four bytes here, the first three give
// "iVBO" and the one left over gives "Rw==". The image call is the only one in this test that
// reaches the server, so the last check, a request count of one, proves that each refused row
// stopped before sending.
TEST(AwsBedrock, BlobsAreBase64AndBadArgumentsAreRefusedBeforeSending) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  auto runtime = session_with_keys().runtime_client(loopback(server));
  Json with_image = Json::array({{{"role", "user"},
                                  {"content", Json::array({{{"image", {{"format", "png"},
                                                                      {"source", {{"bytes", Json::binary({0x89, 0x50, 0x4e, 0x47})}}}}}}})}}});
  syncify(runtime->converse(fake::kModel, with_image));
  auto sent = server.requests_to("POST", "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].json)["messages"][0]["content"][0]["image"]["source"]["bytes"], "iVBORw==");

  struct Case {
    std::string model;
    Kwargs params;
    std::string name;
    std::string message;
  };
  // Naming an argument that was also passed by position is a TypeError, as Python raises it for
  // the call itself. The other rows reach parameter validation: "temperature" is unknown at the
  // top level because it belongs inside inferenceConfig, and an empty model id is refused for its
  // length.
  const std::vector<Case> cases = {
      {fake::kModel, {{"modelId", "x"}}, "TypeError", "converse() got multiple values for keyword argument 'modelId'"},
      {fake::kModel, {{"messages", Json::array()}}, "TypeError", "converse() got multiple values for keyword argument 'messages'"},
      {fake::kModel, {{"temperature", 1}}, "botocore.exceptions.ParamValidationError",
       "Parameter validation failed:\nUnknown parameter in input: \"temperature\", must be one of: modelId, messages, "
       "system, inferenceConfig, toolConfig, guardrailConfig, additionalModelRequestFields, promptVariables, "
       "additionalModelResponseFieldPaths, requestMetadata, performanceConfig, serviceTier"},
      {"", {}, "botocore.exceptions.ParamValidationError",
       "Parameter validation failed:\nInvalid length for parameter modelId, value: 0, valid min length: 1"},
      {fake::kModel, [] {
         Kwargs handle;
         handle.set_handle("system", 1);
         return handle;
       }(),
       "botocore.exceptions.ParamValidationError",
       "Parameter validation failed:\nInvalid type for parameter system, value: <handle>, valid types: <class 'dict'>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The messages are valid in every row, so the error can only come from the model id or the
    // extra parameters.
    EXPECT_EQ(raised([&] { syncify(runtime->converse(c.model, kMessages, c.params)); }), std::make_pair(c.name, c.message));
  }
  EXPECT_EQ(server.request_count(), 1u);
}

// An id "." or ".." would be a step of the request path: refused before anything is sent, on
// every call that puts an id in the path. Ids that only hold dots or slashes stay one segment.
TEST(AwsBedrock, DotSegmentIdsAreRefusedBeforeSending) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  Session s = session_with_keys();
  auto runtime = s.runtime_client(loopback(server));
  auto control = s.control_client(loopback(server));
  struct Row {
    const char* what;
    std::string id;
    std::function<void(const std::string&)> call;
    std::string parameter;
  };
  // These four adapters give each operation the same signature, so that one table can pass an id
  // to any of them. The profile call names its parameter differently, which is why each row
  // carries the parameter's name for the message.
  auto converse = [&](const std::string& id) { syncify(runtime->converse(id, kMessages)); };
  auto stream = [&](const std::string& id) { read_stream(*runtime, id); };
  auto invoke = [&](const std::string& id) { syncify(runtime->invoke_model({{"modelId", id}, {"body", "{}"}})); };
  auto profile = [&](const std::string& id) { control->get_inference_profile(id); };
  const std::vector<Row> rows = {
      {"converse .", ".", converse, "modelId"},
      {"converse ..", "..", converse, "modelId"},
      {"converse_stream ..", "..", stream, "modelId"},
      {"invoke_model .", ".", invoke, "modelId"},
      {"invoke_model ..", "..", invoke, "modelId"},
      {"get_inference_profile ..", "..", profile, "inferenceProfileIdentifier"},
      {"get_inference_profile .", ".", profile, "inferenceProfileIdentifier"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(raised([&] { row.call(row.id); }),
              std::make_pair(std::string("botocore.exceptions.ParamValidationError"),
                             "Parameter validation failed:\nInvalid value for parameter " + row.parameter + ", value: " +
                                 row.id + ", valid values: an id other than '.' and '..', which name steps of the request path"));
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Dots with more in the segment are ids like any other, sent as one segment.
  for (const std::string id : {"...", "a/..", "./a", ".hidden"}) {
    SCOPED_TRACE(id);
    // The helper expects an error, and here too one arrives, since the fake refuses these ids as
    // models. What matters is that it is not a validation error; the count of four after the loop
    // confirms that each of them was sent.
    EXPECT_EQ(raised([&] { converse(id); }).second.find("Parameter validation failed"), std::string::npos);
  }
  ASSERT_EQ(server.request_count(), 4u);
  // Index 1 is the id "a/..". Its slash is sent as "%2F", so the dots share a segment with the "a"
  // and do not form a step of the path.
  EXPECT_EQ(server.requests()[1].path, "/model/a%2F../converse");
}

// A body that is not JSON is its own message, as botocore's rest-json parser keeps it, once made
// valid UTF-8 and with the secrets blanked; a 5xx that is empty or an HTML page has only its status
// and reason phrase, whatever its headers say.
TEST(AwsBedrock, ErrorRepliesAsBotocoreRaisesThem) {
  CleanAwsEnv clean;
  struct Case {
    Reply reply;
    std::string name;
    int status;
    std::string message;  // a cut text: its start
    bool cut = false;
  };
  // The text is 23 bytes followed by 5 times 1,048,576 letters, 5,242,903 bytes in all. That total
  // is the number the note at the end of the shortened message has to state.
  const std::string big = "upstream connect error " + std::string(5 << 20, 'x');
  const std::vector<Case> cases = {
      {Reply::json({{"message", "Malformed input request"}}, 400).with_header("x-amzn-ErrorType", "ValidationException:http://x/"),
       "botocore.errorfactory.ValidationException", 400,
       "An error occurred (ValidationException) when calling the Converse operation: Malformed input request"},
      {Reply::json({{"__type", "com.amazon.coral#AccessDeniedException"}, {"Message", "denied"}}, 403),
       "botocore.errorfactory.AccessDeniedException", 403,
       "An error occurred (AccessDeniedException) when calling the Converse operation: denied"},
      {Reply::json({{"code", "ResourceNotFoundException"}, {"message", "no such model"}}, 404),
       "botocore.errorfactory.ResourceNotFoundException", 404,
       "An error occurred (ResourceNotFoundException) when calling the Converse operation: no such model"},
      {Reply::json({{"message", "Too many requests"}}, 429).with_header("x-amzn-ErrorType", "ThrottlingException"),
       "botocore.errorfactory.ThrottlingException", 429,
       "An error occurred (ThrottlingException) when calling the Converse operation: Too many requests"},
      {Reply::json({{"message", "boom"}}, 500).with_header("x-amzn-ErrorType", "InternalServerException"),
       "botocore.errorfactory.InternalServerException", 500,
       "An error occurred (InternalServerException) when calling the Converse operation: boom"},
      {Reply::json({{"message", "busy"}}, 503).with_header("x-amzn-ErrorType", "ServiceUnavailableException"),
       "botocore.errorfactory.ServiceUnavailableException", 503,
       "An error occurred (ServiceUnavailableException) when calling the Converse operation: busy"},
      // A body opened by a UTF-8 byte-order mark is read past it: its message, and its code too.
      {Reply::json({{"message", "busy"}}, 503)
           .with_header("x-amzn-ErrorType", "ServiceUnavailableException")
           .after_byte_order_mark(),
       "botocore.errorfactory.ServiceUnavailableException", 503,
       "An error occurred (ServiceUnavailableException) when calling the Converse operation: busy"},
      {Reply::json({{"__type", "com.amazon.coral#ThrottlingException"}, {"message", "Too many requests"}}, 429)
           .after_byte_order_mark(),
       "botocore.errorfactory.ThrottlingException", 429,
       "An error occurred (ThrottlingException) when calling the Converse operation: Too many requests"},
      {Reply::text("<html>bad gateway</html>", 502, "text/html"), "botocore.exceptions.ClientError", 502,
       "An error occurred (502) when calling the Converse operation: Bad Gateway"},
      {Reply::text("\n<html><body>oops</body></html>", 500, "text/html").with_header("x-amzn-ErrorType", "InternalServerException"),
       "botocore.exceptions.ClientError", 500,
       "An error occurred (500) when calling the Converse operation: Internal Server Error"},
      {Reply::text("Malformed input request (plain text)", 400), "botocore.exceptions.ClientError", 400,
       "An error occurred (400) when calling the Converse operation: Malformed input request (plain text)"},
      // Kept whole, its line end too; the secret key blanked and a latin-1 byte made U+FFFD.
      {Reply::text(std::string("Access denied for ") + fake::kSecret + " at caf\xe9\n", 403)
           .with_header("x-amzn-ErrorType", "AccessDeniedException:http://x/"),
       "botocore.errorfactory.AccessDeniedException", 403,
       "An error occurred (AccessDeniedException) when calling the Converse operation: Access denied for ********** at "
       "caf\xEF\xBF\xBD\n"},
      // JSON with a latin-1 byte is still JSON: its code and message are read.
      {Reply::text("{\"__type\": \"com.amazon.coral#ValidationException\", \"message\": \"Caf\xe9 is no model\"}", 400,
                   "application/json"),
       "botocore.errorfactory.ValidationException", 400,
       "An error occurred (ValidationException) when calling the Converse operation: Caf\xEF\xBF\xBD is no model"},
      // Past the size an error object is parsed at: the head of the text, as a 5xx that is no page.
      {Reply::text(big, 503), "botocore.exceptions.ClientError", 503,
       "An error occurred (503) when calling the Converse operation: upstream connect error xxxx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case has its own server, because every case answers the same path with a different
    // reply.
    FakeServer server;
    server.on("POST", "/model/m/converse", {c.reply});
    auto runtime = session_with_keys().runtime_client(loopback(server));
    ExternalError e = client_layer::error_of([&] { syncify(runtime->converse("m", kMessages)); });
    EXPECT_EQ(e.qualified_name(), c.name);
    EXPECT_TRUE(e.is_instance("botocore.exceptions.ClientError"));
    const std::string what = e.what();
    const std::string dump = e.attributes().dump();
    // A shortened message is checked by its beginning, by an upper bound on its size and by the
    // note giving the full length. All other rows must agree to the last character.
    if (c.cut) {
      EXPECT_EQ(what.rfind(c.message, 0), 0u) << what.substr(0, 200);
      EXPECT_LE(what.size(), 65u * 1024);
      EXPECT_NE(what.find(" ... [cut: " + std::to_string(big.size()) + " bytes in all]"), std::string::npos);
    } else {
      EXPECT_EQ(what, c.message);
    }
    EXPECT_TRUE(zintra_core::text::is_valid_utf8(what));
    EXPECT_TRUE(zintra_core::text::is_valid_utf8(dump));
    // Text and attributes are searched together, as a secret removed from the message could still
    // stand in the response data attached to the error.
    EXPECT_EQ((what + dump).find(fake::kSecret), std::string::npos);
    Json response = e.attribute("response");
    const std::string message = response["Error"]["Message"];
    // The message inside the response has to be the end of the exception's own text, so both were
    // blanked, repaired and shortened in the same way. A caller reading either one sees the same
    // words.
    EXPECT_TRUE(what.ends_with(message)) << message.substr(0, 200);
    EXPECT_EQ(response["ResponseMetadata"]["HTTPStatusCode"], c.status);
    // Zero holds for every row, including the throttled and unavailable ones: the call is made
    // once and the error is raised from that reply.
    EXPECT_EQ(response["ResponseMetadata"]["RetryAttempts"], 0);
    EXPECT_EQ(e.attribute("operation_name"), "Converse");
  }
}

TEST(AwsBedrock, TransportFailuresAsBotocoreNamesThem) {
  CleanAwsEnv clean;
  Session s = session_with_keys();
  {
    // The inner server exists only to obtain a port number. It is destroyed at the end of its
    // scope, so nothing listens on that port when the client connects and the connection is
    // refused.
    int port;
    {
      FakeServer gone;
      port = gone.port();
    }
    auto runtime = s.runtime_client({{"region_name", "us-east-1"}, {"endpoint_url", "http://127.0.0.1:" + std::to_string(port)}});
    ExternalError e = client_layer::error_of([&] { syncify(runtime->converse("m", kMessages)); });
    EXPECT_EQ(e.qualified_name(), "botocore.exceptions.EndpointConnectionError");
    EXPECT_EQ(std::string(e.what()),
              "Could not connect to the endpoint URL: \"http://127.0.0.1:" + std::to_string(port) + "/model/m/converse\"");
    // The transport's own error is kept as the cause, so the reason for the failure can still be
    // read under the botocore name.
    EXPECT_EQ(client_layer::cause_name(e), "httpx.ConnectError");
  }
  {
    FakeServer server;
    // The server waits 1.5 seconds while the client's read timeout is 0.2 seconds, so the
    // connection succeeds and the wait for the reply is what runs out. The wide gap between the
    // two keeps a slow machine from changing the outcome.
    server.on("POST", "/model/m/converse", {Reply::json(Json::object()).with_delay(std::chrono::milliseconds(1500))});
    auto runtime = s.runtime_client(loopback(server, {{"config", {{"read_timeout", 0.2}}}}));
    ExternalError e = client_layer::error_of([&] { syncify(runtime->converse("m", kMessages)); });
    EXPECT_EQ(e.qualified_name(), "botocore.exceptions.ReadTimeoutError");
    EXPECT_EQ(std::string(e.what()), "Read timeout on endpoint URL: \"" + server.base_url() + "/model/m/converse\"");
  }
}

// Secrets from every source stay out of error texts and attributes, even when the server repeats
// the request's Authorization and token back.
TEST(AwsBedrock, SecretsNeverReachErrors) {
  const std::string secret = "CANARY-secret-7f3a9c1e";
  const std::string token = "CANARY-token-0b2d4e6f";
  FakeServer server;
  // The server repeats what it received in two places, the error message and a response header.
  // Both end up in what is searched below, so blanking only the message would not be enough.
  server.on("POST", "/model/m/converse", [](const zintra_test_support::RecordedRequest& r) {
    return Reply::json({{"message", "echo " + r.header("authorization").value_or("") + " " +
                                        r.header("x-amz-security-token").value_or("")}},
                       400)
        .with_header("x-amzn-ErrorType", "ValidationException")
        .with_header("x-echo-token", r.header("x-amz-security-token").value_or(""));
  });
  const auto dir = std::filesystem::temp_directory_path() / ("zintra_aws_canary_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "credentials").string();
  std::ofstream(file) << "[default]\naws_access_key_id=AKIDFILE\naws_secret_access_key=" << secret
                      << "\naws_session_token=" << token << "\n";
  // The client is built by a function passed in, so that it is made and used while the caller's
  // environment variables are still set. The last check makes sure the error is the server's echo:
  // an error raised earlier, for want of credentials for instance, would hold no secret either and
  // prove nothing.
  auto check = [&](const std::function<std::shared_ptr<BedrockRuntimeClient>()>& make) {
    ExternalError e = client_layer::error_of([&] { syncify(make()->converse("m", kMessages)); });
    std::string all = std::string(e.what()) + e.attributes().dump();
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
    EXPECT_EQ(all.find(token), std::string::npos) << all;
    EXPECT_NE(all.find("ValidationException"), std::string::npos);
  };
  // This session has no keys, so they come from the keywords or the environment. It also keeps the
  // real clock, which does not matter here because this server answers without checking a
  // signature.
  Session none;
  none.transport.proxy.from_environment = false;
  {
    CleanAwsEnv clean;
    check([&] {
      return none.runtime_client(loopback(server, {{"aws_access_key_id", "AKIDARG"}, {"aws_secret_access_key", secret},
                                                   {"aws_session_token", token}}));
    });
  }
  {
    CleanAwsEnv clean;
    ScopedEnv a("AWS_ACCESS_KEY_ID", "AKIDENV"), b("AWS_SECRET_ACCESS_KEY", secret), c("AWS_SESSION_TOKEN", token);
    check([&] { return none.runtime_client(loopback(server)); });
  }
  {
    CleanAwsEnv clean;
    ScopedEnv f("AWS_SHARED_CREDENTIALS_FILE", file);
    check([&] { return none.runtime_client(loopback(server)); });
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// ConverseStream

TEST(AwsConverseStream, EventsInOrderAsTheSdkGivesThem) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  auto runtime = session_with_keys().runtime_client(loopback(server));
  std::vector<Json> events = read_stream(*runtime, fake::kModel);
  EXPECT_EQ(events, fake::stream_events());  // padding "p" kept, every member as sent
  std::string text;
  // Only deltas with a "text" member add to the text, since events of other kinds come in the same
  // stream. Joined in order they must give the fake's full text.
  for (const Json& e : events)
    if (e.contains("contentBlockDelta") && e["contentBlockDelta"]["delta"].contains("text"))
      text += e["contentBlockDelta"]["delta"]["text"].get<std::string>();
  EXPECT_EQ(text, fake::kStreamText);
  auto sent = server.requests_to("POST", "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream");
  ASSERT_EQ(sent.size(), 1u);
  // The body holds the messages and nothing else: streaming is chosen by the path, not by a member
  // of the request.
  EXPECT_EQ(sent[0].json, Json({{"messages", kMessages}}));
}

// The model id selects what the fake does. Errors found while opening the stream are raised by the
// first await under the same classes Converse uses; errors that arrive once events have flowed
// have the stream's own classes, and the events before them are still delivered.
TEST(AwsConverseStream, ErrorsBeforeAndInsideTheStream) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  auto runtime = session_with_keys().runtime_client(loopback(server));
  const std::vector<Json> all = fake::stream_events();

  std::vector<Json> before;
  ExternalError throttled =
      client_layer::error_of([&] { read_stream(*runtime, fake::kStreamThrottledModel, {}, &before); });
  // Exactly the first three events were handed out before the error. An implementation that read
  // ahead and raised as soon as it saw the error frame would lose some of them.
  EXPECT_EQ(before, std::vector<Json>(all.begin(), all.begin() + 3));
  EXPECT_EQ(throttled.qualified_name(), "botocore.exceptions.EventStreamError");
  EXPECT_TRUE(throttled.is_instance("botocore.exceptions.ClientError"));
  EXPECT_EQ(std::string(throttled.what()),
            "An error occurred (throttlingException) when calling the ConverseStream operation: Too many tokens, please "
            "wait before trying again.");
  EXPECT_EQ(throttled.attribute("response")["Error"]["Code"], "throttlingException");
  // The three events show that the reply had already opened as a stream, so the 429 stands for the
  // kind of exception in the frame and is not the HTTP status of the reply.
  EXPECT_EQ(throttled.attribute("response")["ResponseMetadata"]["HTTPStatusCode"], 429);

  // The helper writes to this vector only when an error is raised. Without clearing it, a second
  // read that ended normally would leave the first one's three events here to satisfy the next
  // comparison.
  before.clear();
  ExternalError cut = client_layer::error_of([&] { read_stream(*runtime, fake::kStreamCutModel, {}, &before); });
  EXPECT_EQ(before, std::vector<Json>(all.begin(), all.begin() + 3));
  EXPECT_EQ(cut.qualified_name(), "botocore.exceptions.ResponseStreamingError");
  // The events read before the cut and the request it stopped, as a clean end's error says them.
  EXPECT_EQ(std::string(cut.what()),
            "An error occurred while reading from response stream: the event stream ended inside a frame, after 3 "
            "events (POST " + server.url(std::string("/model/") + fake::kStreamCutModel + "/converse-stream") + ").");
  EXPECT_EQ(cut.attribute("request")["method"], "POST");

  ExternalError invalid = client_layer::error_of([&] { read_stream(*runtime, fake::kInvalidModel); });
  EXPECT_EQ(invalid.qualified_name(), "botocore.errorfactory.ValidationException");
  EXPECT_EQ(std::string(invalid.what()),
            "An error occurred (ValidationException) when calling the ConverseStream operation: The provided model "
            "identifier is invalid.");
  EXPECT_EQ(invalid.attribute("response")["ResponseMetadata"]["HTTPStatusCode"], 400);

  ExternalError too_many = client_layer::error_of([&] { read_stream(*runtime, fake::kThrottledModel); });
  EXPECT_EQ(too_many.qualified_name(), "botocore.errorfactory.ThrottlingException");

  // Catches the common base class because the first case is a TypeError, which is not an
  // ExternalError. The stream is only opened and never read, so the refusal has to come from the
  // opening itself; the request count taken below must not change.
  auto refused = [&](Kwargs params) {
    try {
      syncify(runtime->converse_stream(fake::kModel, kMessages, std::move(params)));
    } catch (const zintra_core::Exception& e) {
      return std::string(e.what());
    }
    return std::string("nothing raised");
  };
  const std::size_t sent = server.request_count();
  EXPECT_EQ(refused({{"modelId", "x"}}), "converse_stream() got multiple values for keyword argument 'modelId'");
  EXPECT_EQ(refused({{"stream", true}}).rfind("Parameter validation failed:\nUnknown parameter in input: \"stream\"", 0), 0u);
  EXPECT_EQ(server.request_count(), sent);
}

// A ConverseStream reply with no frame in it, whatever its content type says, is refused as
// botocore's parser refuses a body it cannot read: its content type, the stream's and the request
// in the message, its first bytes (the secret key blanked) in "reply_excerpt", never in the
// message. A first frame whose prelude holds but whose body does not is a corrupt stream instead,
// and a body cut inside its first prelude a cut stream.
TEST(AwsConverseStream, RepliesWithNoFrameInThemAreNoEventStream) {
  CleanAwsEnv clean;
  const std::string page = std::string("<!DOCTYPE html><html><head><title>Sign in</title></head><body>Key ") +
                           fake::kSecret + " refused.</body></html>";
  // Removes the content type from a prepared reply, to test a server that sends none. The name is
  // compared exactly as written, with its capitals.
  auto unlabelled = [](Reply reply) {
    std::erase_if(reply.headers, [](const auto& field) { return field.first == "Content-Type"; });
    return reply;
  };
  std::string torn_first_frame = fake::event_frame("messageStart", {{"role", "assistant"}});
  // Flips one bit in the last byte of the frame. The last four bytes of an event stream message
  // are the checksum over the whole message, so the lengths at the front and their own checksum
  // still hold, and the damage shows only once the frame has been read to its end.
  torn_first_frame[torn_first_frame.size() - 1] ^= 0x01;
  // The length 16 is given explicitly because the literal contains zero bytes, at the first of
  // which a string built from the pointer alone would stop.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, '\x7f');
  struct Row {
    const char* what;
    Reply reply;
    std::string name;
    std::string said;     // in the message, before the request
    std::string excerpt;  // the excerpt's start ("": no excerpt)
  };
  const std::string refused = "botocore.parsers.ResponseParserError";
  const std::string nothing_of_one = "The reply to a streamed request is not an event stream: its body holds nothing of one (";
  // Two rows send fewer bytes than the 12 of a prelude and must end differently. The two bytes
  // "{}" cannot begin a frame, so the reply is refused as no event stream; the first five bytes of
  // a real frame can, so that stream counts as cut.
  const std::vector<Row> rows = {
      {"a whole JSON reply", Reply::json(fake::converse_reply()), refused,
       "its Content-Type is application/json, where a stream's is application/vnd.amazon.eventstream (", "{\"output\":"},
      {"an HTML page", Reply::text(page, 200, "text/html; charset=utf-8"), refused,
       "its Content-Type is text/html; charset=utf-8, where a stream's is application/vnd.amazon.eventstream (",
       "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Key ********** refused."},
      {"a PNG image", Reply::text(png, 200, "image/png"), refused,
       "its Content-Type is image/png, where a stream's is application/vnd.amazon.eventstream (", ""},
      {"an HTML page labelled as an event stream", Reply::text(page, 200, "application/vnd.amazon.eventstream"), refused,
       nothing_of_one + "Content-Type application/vnd.amazon.eventstream; ", "<!DOCTYPE html><html><head><title>Sign in"},
      {"an HTML page without a content type", unlabelled(Reply::text(page, 200)), refused, nothing_of_one + "no Content-Type; ",
       "<!DOCTYPE html>"},
      {"a body shorter than a prelude", Reply::text("{}", 200, "application/vnd.amazon.eventstream"), refused,
       nothing_of_one + "Content-Type application/vnd.amazon.eventstream; ", "{}"},
      {"a first frame torn after a sound prelude", fake::stream_reply({torn_first_frame}),
       "botocore.eventstream.ChecksumMismatch", "Checksum mismatch", ""},
      {"a stream cut inside its first prelude",
       Reply::text(fake::event_frame("messageStart", {{"role", "assistant"}}).substr(0, 5), 200,
                   "application/vnd.amazon.eventstream"),
       "botocore.exceptions.ResponseStreamingError", "the event stream ended inside a frame, after 0 events (POST ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServer server;
    server.on("POST", "/model/m/converse-stream", {row.reply});
    auto runtime = session_with_keys().runtime_client(loopback(server));
    ExternalError e = client_layer::error_of([&] { read_stream(*runtime, "m"); });
    EXPECT_EQ(e.qualified_name(), row.name);
    const std::string what = e.what();
    EXPECT_NE(what.find(row.said), std::string::npos) << what;
    const Json excerpt = e.attribute("reply_excerpt");
    if (row.name == refused) {
      // For a refused reply the expected text is joined with the request line and the status, so
      // the check covers the end of the message as well. The rows for a damaged or cut stream have
      // no such ending and are checked by the fragment above alone.
      EXPECT_NE(what.find(row.said + "POST " + server.url("/model/m/converse-stream") + ", status 200)."),
                std::string::npos)
          << what;
      EXPECT_EQ(e.attribute("status_code"), 200);
      // The excerpt has to be a string even for the image, where its expected start is empty and
      // the next check therefore accepts any content.
      ASSERT_TRUE(excerpt.is_string());
      EXPECT_EQ(excerpt.get<std::string>().rfind(row.excerpt, 0), 0u) << excerpt;
      // The body is quoted in the excerpt only.
      EXPECT_EQ(what.find("refused."), std::string::npos) << what;
    }
    const std::string all = what + e.attributes().dump();
    EXPECT_EQ(all.find(fake::kSecret), std::string::npos) << all;
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// A stream that ends cleanly before its messageStop event raises as it ends: the events it handed
// out and the request, under the class of a body cut inside a frame. An empty body is such a
// stream, with no event.
TEST(AwsConverseStream, AStreamCutShortNamesItsEventsAndItsRequest) {
  CleanAwsEnv clean;
  const std::vector<Json> all = fake::stream_events();
  struct Row {
    const char* what;
    Reply reply;
    std::size_t events;
  };
  // The frames are whole in every row, so no checksum or length is wrong; the only sign of trouble
  // is that messageStop did not come. The counts 3, 1 and 0 also cover both forms of the noun, "1
  // event" and "0 events".
  const std::vector<Row> rows = {
      {"three events", fake::stream_reply(fake::frames_of({all[0], all[1], all[2]})), 3},
      {"one event", fake::stream_reply(fake::frames_of({all[0]})), 1},
      {"an empty body", Reply::text("", 200, "application/vnd.amazon.eventstream"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServer server;
    server.on("POST", "/model/m/converse-stream", {row.reply});
    auto runtime = session_with_keys().runtime_client(loopback(server));
    // The counter stands outside the coroutine because the task ends in an exception, which would
    // take a local counter with it. It must equal the number stated in the message.
    std::size_t read = 0;
    ExternalError e = client_layer::error_of([&] {
      syncify([&]() -> zintra_core::Task<void> {
        auto opening = runtime->converse_stream("m", kMessages);
        ConverseStreamResponse reply = co_await std::move(opening);
        while (true) {
          auto next = reply.stream->next();
          if (!co_await std::move(next)) break;
          ++read;
        }
      }());
    });
    EXPECT_EQ(read, row.events);
    EXPECT_EQ(e.qualified_name(), "botocore.exceptions.ResponseStreamingError");
    EXPECT_EQ(std::string(e.what()), "An error occurred while reading from response stream: the event stream ended "
                                     "before its messageStop event, after " +
                                         std::to_string(row.events) + (row.events == 1 ? " event" : " events") +
                                         " (POST " + server.url("/model/m/converse-stream") + ").");
    EXPECT_EQ(e.attribute("request")["url"], server.url("/model/m/converse-stream"));
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile replies

// `depth` arrays nested in a member that another member follows: the shape that makes an ordered
// object copy its deep member while it is read.
std::string deep_object(std::size_t depth) {
  // With a depth of 3 this gives {"a": [[[]]], "b": 1}. It is put together as text because
  // building it as a JSON value would already involve the deep structure that only the client is
  // meant to meet.
  return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"b\": 1}";
}

// An exception frame whose payload is `payload` as given.
std::string raw_exception_frame(const std::string& type, const std::string& payload) {
  using V = EventHeaderValue;
  // Takes the payload as raw bytes, so that it can hold text that is not JSON or is nested too
  // deeply. The content type says JSON all the same, which means a reader cannot rely on that
  // header to decide whether parsing will work.
  EventMessage m;
  m.headers = {{":exception-type", V{.type = V::Type::string, .bytes = type}},
               {":content-type", V{.type = V::Type::string, .bytes = "application/json"}},
               {":message-type", V{.type = V::Type::string, .bytes = "exception"}}};
  m.payload = payload;
  return encode_event_message(m);
}

// A stream body of `frames` in 64 KiB chunks.
Reply event_stream_of(const std::vector<std::string>& frames) {
  std::string all;
  for (const auto& f : frames) all += f;
  std::vector<std::string> chunks;
  // The cuts fall every 65,536 bytes without regard to frames, so a frame larger than that arrives
  // in pieces and has to be put together by the reader. A deep payload of about 600,000 bytes is
  // spread over ten chunks.
  for (std::size_t at = 0; at < all.size(); at += 65536) chunks.push_back(all.substr(at, 65536));
  return Reply::chunks(std::move(chunks), "application/vnd.amazon.eventstream");
}

// Replies nested 300,000 deep (600 KB) wherever the layer reads JSON: a typed error, never a
// crash. A reply that must be JSON raises RecursionError; an error body that cannot be read
// leaves the error its status; an exception frame keeps the head of its text.
TEST(AwsBedrock, DeeplyNestedRepliesRaiseTypedErrors) {
  CleanAwsEnv clean;
  const std::string deep = deep_object(300000);
  struct Row {
    const char* what;
    Reply reply;
    bool stream;  // through ConverseStream, else Converse
    std::string name;
    std::string message_start;
  };
  // The outcome depends on what the JSON was needed for. Where it is the result itself, as in a
  // Converse reply or an event frame, nothing can be returned and the RecursionError reaches the
  // caller. Where it only describes an error, the HTTP error is still raised, with the code from
  // the header or the status if there is no code.
  const std::vector<Row> rows = {
      {"a Converse reply", Reply::text(deep, 200, "application/json"), false, "RecursionError",
       "maximum recursion depth exceeded"},
      {"an error body with its type in a header",
       Reply::text(deep, 400, "application/json").with_header("x-amzn-ErrorType", "ValidationException"), false,
       "botocore.errorfactory.ValidationException",
       "An error occurred (ValidationException) when calling the Converse operation: "},
      {"an error body alone", Reply::text(deep, 500, "application/json"), false, "botocore.exceptions.ClientError",
       "An error occurred (500) when calling the Converse operation: Internal Server Error"},
      {"an error body before a stream", Reply::text(deep, 429, "application/json"), true,
       "botocore.exceptions.ClientError",
       "An error occurred (429) when calling the ConverseStream operation: Too Many Requests"},
      {"an exception frame", event_stream_of({raw_exception_frame("throttlingException", deep)}), true,
       "botocore.exceptions.EventStreamError",
       "An error occurred (throttlingException) when calling the ConverseStream operation: {\"a\": [[[["},
      {"an event frame", event_stream_of({fake::event_frame("messageStart", {{"role", "assistant"}}),
                                          [&] {
                                            using V = EventHeaderValue;
                                            // Built by hand because the payload has to stay raw
                                            // text. A sound messageStart frame precedes it, so the
                                            // failure occurs in the middle of a stream that has
                                            // already delivered an event.
                                            EventMessage m;
                                            m.headers = {{":event-type", V{.type = V::Type::string, .bytes = "contentBlockDelta"}},
                                                         {":message-type", V{.type = V::Type::string, .bytes = "event"}}};
                                            m.payload = deep;
                                            return encode_event_message(m);
                                          }()}),
       true, "RecursionError", "maximum recursion depth exceeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServer server;
    server.on("POST", row.stream ? "/model/m/converse-stream" : "/model/m/converse", {row.reply});
    auto runtime = session_with_keys().runtime_client(loopback(server));
    // This helper is used because a RecursionError comes back under its plain name, while the
    // other rows give dotted names; it reports both kinds.
    auto [name, message] = raised([&] {
      if (row.stream) {
        read_stream(*runtime, "m");
      } else {
        syncify(runtime->converse("m", kMessages));
      }
    });
    EXPECT_EQ(name, row.name);
    EXPECT_EQ(message.rfind(row.message_start, 0), 0u) << message.substr(0, 300);
    // The body is around 600 KB, so this bound shows that a message never carries all of it,
    // whichever path the error took.
    EXPECT_LE(message.size(), 70u * 1024);
  }
  // The control plane's reply too.
  FakeServer server;
  server.on("GET", "/inference-profiles/p", {Reply::text(deep, 200, "application/json")});
  auto control = session_with_keys().control_client(loopback(server));
  auto [name, message] = raised([&] { control->get_inference_profile("p"); });
  EXPECT_EQ(name, "RecursionError");
}

// A caller's value nested 100,000 deep (built without a recursive copy) ends in RecursionError
// before anything is sent: the layer copies, walks and writes the request, each a recursion.
TEST(AwsBedrock, DeeplyNestedCallerValuesAreRefusedBeforeSending) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  auto runtime = session_with_keys().runtime_client(loopback(server));
  // Wraps the value from the inside out, moving it into a new array at each level, so the work per
  // level is constant and no copy is made. Nesting by two, for example, turns "x" into [["x"]].
  auto nested = [](std::size_t depth) {
    Json value = "x";
    for (std::size_t i = 0; i < depth; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  struct Row {
    const char* what;
    std::function<void()> call;
  };
  // The deep value is placed in each spot where a caller may pass JSON: the messages of both
  // operations, a parameter and a body. The row with 1001 levels is shallow enough for the stack
  // to bear, so it shows that a set limit does the refusing and not a lucky failure further on.
  const std::vector<Row> rows = {
      {"converse messages", [&] { syncify(runtime->converse(fake::kModel, nested(100000))); }},
      {"converse_stream messages", [&] { read_stream_of_messages(*runtime, nested(100000)); }},
      {"converse messages just past the bound", [&] { syncify(runtime->converse(fake::kModel, nested(1001))); }},
      {"a Converse parameter", [&] {
         Kwargs params;
         params.set("additionalModelRequestFields", nested(100000));
         syncify(runtime->converse(fake::kModel, kMessages, std::move(params)));
       }},
      {"an InvokeModel body", [&] {
         Kwargs params;
         params.set("modelId", fake::kModel);
         params.set("body", nested(100000));
         syncify(runtime->invoke_model(std::move(params)));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto [name, message] = raised(row.call);
    EXPECT_EQ(name, "RecursionError");
    // Only the beginning is fixed, because the words after "while" depend on the step that met the
    // limit. The request count after the loop proves that none of these calls got as far as the
    // server, whose routes would otherwise have answered.
    EXPECT_EQ(message.rfind("maximum recursion depth exceeded while ", 0), 0u) << message;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// An exception frame whose payload is not JSON keeps its text as the message, as botocore reads
// such a payload ({"message": <payload>}), its secrets blanked and its length bounded; bytes that
// are not UTF-8 are U+FFFD in it, in a JSON payload too.
TEST(AwsConverseStream, ExceptionFramesWhosePayloadIsNotJsonKeepTheirText) {
  CleanAwsEnv clean;
  const std::string prefix = "An error occurred (modelStreamErrorException) when calling the ConverseStream operation: ";
  struct Row {
    const char* what;
    std::string payload;
    std::string message;  // after the prefix; a cut text: its start
    bool cut = false;
  };
  // A payload that does not parse is kept as text, so "JSON cut short" appears with its broken
  // quotation intact. One that does parse is read by its message member: without that member the
  // message is empty and the raw JSON is not shown in its place.
  const std::vector<Row> rows = {
      {"plain text", "Upstream model failed.", "Upstream model failed."},
      {"an HTML page", "<html><body>502 Bad Gateway</body></html>", "<html><body>502 Bad Gateway</body></html>"},
      {"JSON cut short", "{\"message\": \"half", "{\"message\": \"half"},
      {"the secret key echoed", std::string("denied for ") + fake::kSecret, "denied for **********"},
      {"a megabyte of text", std::string(1 << 20, 'x'), std::string(1000, 'x'), true},
      // JSON keeps today's reading: the message member, else nothing.
      {"JSON with a message", "{\"message\": \"from JSON\"}", "from JSON"},
      {"JSON without one", "{\"reason\": \"x\"}", ""},
      {"JSON with a latin-1 byte", "{\"message\": \"Caf\xe9 closed\"}", "Caf\xef\xbf\xbd closed"},
      {"latin-1 text", "Caf\xe9 closed", "Caf\xef\xbf\xbd closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServer server;
    // A sound event comes first, so the exception frame is met while the stream is being read and
    // the error has the stream's class.
    server.on("POST", "/model/m/converse-stream",
              {event_stream_of({fake::event_frame("messageStart", {{"role", "assistant"}}),
                                raw_exception_frame("modelStreamErrorException", row.payload)})});
    auto runtime = session_with_keys().runtime_client(loopback(server));
    ExternalError e = client_layer::error_of([&] { read_stream(*runtime, "m"); });
    EXPECT_EQ(e.qualified_name(), "botocore.exceptions.EventStreamError");
    const std::string what = e.what();
    const std::string message = e.attribute("response")["Error"]["Message"];
    // The megabyte row is compared by its first thousand letters, its size limit and the note that
    // it was cut. The other rows must match both in the exception's text and in the response's
    // message.
    if (row.cut) {
      EXPECT_EQ(what.rfind(prefix + row.message, 0), 0u);
      EXPECT_LE(message.size(), 65u * 1024);
      EXPECT_NE(message.find("[cut: "), std::string::npos);
    } else {
      EXPECT_EQ(what, prefix + row.message);
      EXPECT_EQ(message, row.message);
    }
    EXPECT_EQ(what.find(fake::kSecret), std::string::npos);
    // The status belongs to the exception type modelStreamErrorException and is the same for every
    // payload, since the payload has no say in it.
    EXPECT_EQ(e.attribute("response")["ResponseMetadata"]["HTTPStatusCode"], 424);
  }
}

// The other tests rely on the fake refusing a signature made with another secret; this one shows
// that it does. If the fake accepted anything, their successful calls would say nothing about
// signing. The code it sends has no class of its own in the error factory, so the plain
// ClientError is raised.
TEST(AwsBedrock, AWrongSecretIsRefusedByTheFakesVerifier) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  auto runtime = session_with_keys(fake::kKeyId, "not-the-secret").runtime_client(loopback(server));
  ExternalError e = client_layer::error_of([&] { syncify(runtime->converse(fake::kModel, kMessages)); });
  EXPECT_EQ(e.qualified_name(), "botocore.exceptions.ClientError");
  EXPECT_NE(std::string(e.what()).find("(InvalidSignatureException)"), std::string::npos);
  EXPECT_EQ(e.attribute("response")["ResponseMetadata"]["HTTPStatusCode"], 403);
}

// One session signs call after call: the signing key it keeps for a day, a region and a secret
// must never sign a call of another day, region or secret. Every row is one call through the
// same session (its clock moved between rows), each verified by the fake.
TEST(AwsSession, KeptSigningKeysNeverSignAnotherScope) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  auto now = fixed_clock();
  Session s = session_with_keys();
  // The clock reads the local variable by reference, so assigning to that variable moves the
  // session's time without building a new session, which would begin with no kept keys. The
  // variable has to outlive the session's use of the clock.
  s.clock = [&now] { return now; };
  struct Row {
    const char* name;
    int day;             // days after the fixed clock
    const char* region;
    const char* secret;  // the client's own secret keyword; nullptr: the session's keys
    bool accepted;
  };
  // The order sets the traps. On day two the wrong secret comes first, so its key is the first one
  // derived for that day and region; the next row has the right secret and must not pick that key
  // up. Likewise the return to the first region and to the day before would fail if a kept key
  // were matched on only one part of its scope.
  const std::vector<Row> rows = {
      {"first call", 0, "us-east-1", nullptr, true},
      {"same scope again", 0, "us-east-1", nullptr, true},
      {"another region", 0, "us-west-2", nullptr, true},
      {"back to the first region", 0, "us-east-1", nullptr, true},
      {"the next day", 1, "us-east-1", nullptr, true},
      {"the day before again", 0, "us-east-1", nullptr, true},
      {"a wrong secret of the client", 0, "us-east-1", "not-the-secret", false},
      {"the right secret after the wrong one", 0, "us-east-1", fake::kSecret, true},
      {"the session's keys after the client's", 0, "us-east-1", nullptr, true},
      {"a wrong secret on a new day", 2, "us-east-1", "not-the-secret", false},
      {"the session's keys on that day", 2, "us-east-1", nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    now = fixed_clock() + std::chrono::hours(24 * row.day);
    Kwargs kwargs{{"region_name", row.region}, {"endpoint_url", server.base_url()}};
    // Both keywords are set together, because a key id without a secret is refused as partial. The
    // key id is the same as the session's, so only the secret tells the two pairs apart.
    if (row.secret) {
      kwargs.set("aws_access_key_id", fake::kKeyId);
      kwargs.set("aws_secret_access_key", row.secret);
    }
    // A new client is made for each row while the session stays the same, so whatever is kept from
    // one row to the next is kept by the session.
    auto runtime = s.runtime_client(kwargs);
    if (row.accepted) {
      EXPECT_EQ(syncify(runtime->converse(fake::kModel, kMessages)), fake::converse_reply());
    } else {
      ExternalError e = client_layer::error_of([&] { syncify(runtime->converse(fake::kModel, kMessages)); });
      EXPECT_NE(std::string(e.what()).find("(InvalidSignatureException)"), std::string::npos);
    }
    // The last request in the log belongs to this row, as each row sends one. The scope is checked
    // for refused rows as well, to show that they failed because of the secret and not because of
    // a wrong region.
    const auto authorization = server.requests().back().header("authorization").value_or("");
    EXPECT_NE(authorization.find("/" + std::string(row.region) + "/bedrock/aws4_request"), std::string::npos);
  }
}

// A session resolves the credentials of the environment or the files once, at its first call, and
// keeps them for its life, as botocore's session does; a resolution that failed is not kept.
TEST(AwsSession, ResolvedCredentialsAreKeptForTheSessionsLife) {
  CleanAwsEnv clean;
  FakeServer server;
  fake::add_routes(server);
  Session s = session_with_keys(std::nullopt, std::nullopt);
  Session later = session_with_keys(std::nullopt, std::nullopt);
  auto key_id_sent = [&] {
    const auto authorization = server.requests().back().header("authorization").value_or("");
    // The number 11 is the length of "Credential=". The key id runs from there to the first slash,
    // after which the scope begins: "Credential=AKIDFIRST/..." gives "AKIDFIRST".
    const auto start = authorization.find("Credential=") + 11;
    return authorization.substr(start, authorization.find('/', start) - start);
  };
  struct Row {
    const char* name;
    const Session* session;
    const char* key_id;  // in the environment; nullptr: none
    const char* secret;
    std::string expected;  // the key id sent, or the error's name
  };
  // The first row fails for want of any keys, and the second then succeeds on the same session, so
  // a failure must not be remembered. In the third the environment holds a secret the fake would
  // refuse; the call succeeds all the same, which shows that the secret was kept along with the
  // key id.
  const std::vector<Row> rows = {
      {"nothing to resolve", &s, nullptr, nullptr, "botocore.exceptions.NoCredentialsError"},
      {"the failure was not kept", &s, "AKIDFIRST", fake::kSecret, "AKIDFIRST"},
      {"the environment changed: the session keeps its own", &s, "AKIDSECOND", "not-the-secret", "AKIDFIRST"},
      {"the environment emptied: still kept", &s, nullptr, nullptr, "AKIDFIRST"},
      {"another session resolves anew", &later, "AKIDSECOND", fake::kSecret, "AKIDSECOND"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv id("AWS_ACCESS_KEY_ID", row.key_id), secret("AWS_SECRET_ACCESS_KEY", row.secret);
    // The client is made anew for each row from the same session, so credentials that last across
    // rows are held by the session and not by the client.
    auto runtime = row.session->runtime_client(loopback(server));
    // The beginning of the expected text tells the two kinds of row apart: an error's name starts
    // with "botocore.", a key id does not.
    if (row.expected.starts_with("botocore.")) {
      ExternalError e = client_layer::error_of([&] { syncify(runtime->converse(fake::kModel, kMessages)); });
      EXPECT_EQ(e.qualified_name(), row.expected);
    } else {
      EXPECT_EQ(syncify(runtime->converse(fake::kModel, kMessages)), fake::converse_reply());
      EXPECT_EQ(key_id_sent(), row.expected);
    }
  }
}

}  // namespace
}  // namespace zintra_clients::aws

namespace zintra_clients::aws {
namespace {

// A kept runtime client serves every call with the client a fresh `runtime_client(kwargs)` would
// make: the same one while the endpoint and region variables stay, a new one when they move, and
// none kept when it could not be made. Its calls resolve their credentials as before.
TEST(AwsSession, AKeptRuntimeClientFollowsTheEnvironmentItWasMadeFrom) {
  CleanAwsEnv clean;
  FakeServer first, second;
  fake::add_routes(first);
  fake::add_routes(second);
  auto session = std::make_shared<Session>(session_with_keys());
  // With no keywords at all, the region and the endpoint have to come from the environment, which
  // is what the rows change.
  const KeptRuntimeClient kept(session, Kwargs{});
  struct Row {
    const char* name;
    const char* runtime_endpoint;  // AWS_ENDPOINT_URL_BEDROCK_RUNTIME; nullptr: unset
    const char* all_endpoint;      // AWS_ENDPOINT_URL
    const char* region;            // AWS_REGION
    FakeServer* reached;           // nullptr: making the client fails
    bool same_client;              // the previous row's client serves again
  };
  // The rows store pointers into these two strings, so the strings are declared first and must not
  // change while the table is in use.
  const std::string one = first.base_url(), two = second.base_url();
  // Each row changes one setting from the row before, so a new client can be traced to that
  // change. In the fifth row the endpoint moves from the runtime variable to the shared one; in
  // the sixth only the region differs, and the same server is reached by another client.
  const std::vector<Row> rows = {
      {"no region anywhere", one.c_str(), nullptr, nullptr, nullptr, false},
      {"the failure was not kept", one.c_str(), nullptr, "us-east-1", &first, false},
      {"nothing moved", one.c_str(), nullptr, "us-east-1", &first, true},
      {"the endpoint moved", two.c_str(), nullptr, "us-east-1", &second, false},
      {"the shared endpoint", nullptr, one.c_str(), "us-east-1", &first, false},
      {"the region moved", nullptr, one.c_str(), "eu-west-1", &first, false},
  };
  std::shared_ptr<BedrockRuntimeClient> previous;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv runtime("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", row.runtime_endpoint), all("AWS_ENDPOINT_URL", row.all_endpoint),
        region("AWS_REGION", row.region);
    if (!row.reached) {
      // The region names the signing scope: without one anywhere botocore's check refuses it.
      EXPECT_EQ(raised([&] { kept.get(); }).first, "botocore.exceptions.InvalidRegionError");
      // Forgets the client of the row before, so that the next row's comparison is against null.
      // No new client equals null, which agrees with that row expecting a fresh one.
      previous = nullptr;
      continue;
    }
    auto client = kept.get();
    // Compares the pointers, so it tells whether the very same client object was returned, not
    // merely one with equal settings.
    EXPECT_EQ(client == previous, row.same_client);
    EXPECT_EQ(client->settings().region, row.region);
    // Counted on the server the row should reach. The count must grow by exactly one, so a call
    // that went to the other server, through a client kept too long, would be noticed.
    const std::size_t before = row.reached->requests().size();
    // This variant returns the reply as text, not as a parsed value, so it is parsed here before
    // it is compared with the expected reply.
    const std::string body = syncify(client->converse_body(fake::kModel, kMessages));
    EXPECT_EQ(zintra_core::text::json_loads(body), fake::converse_reply());
    ASSERT_EQ(row.reached->requests().size(), before + 1);
    const auto authorization = row.reached->requests().back().header("authorization").value_or("");
    EXPECT_NE(authorization.find("/" + std::string(row.region) + "/bedrock/aws4_request"), std::string::npos);
    previous = client;
  }
  // Keywords that name the region and the endpoint leave nothing to the environment.
  const KeptRuntimeClient named(session, loopback(second));
  // The client is made before the two variables below are set to another endpoint and another
  // region. The second get must return the same object, and its settings must still be those of
  // the keywords.
  const auto made = named.get();
  ScopedEnv runtime("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", one), region("AWS_REGION", "eu-west-1");
  EXPECT_EQ(named.get(), made);
  EXPECT_EQ(made->settings().endpoint, two);
  EXPECT_EQ(made->settings().region, "us-east-1");
}

}  // namespace
}  // namespace zintra_clients::aws
