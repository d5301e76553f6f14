// DatasaurLMInvoker: API-key and JWE authentication, the refused tools, schemas and system
// messages, the "url" parts, and the output with its citations, standard and streamed, against
// the loopback Datasaur fake (one scenario per base-URL path).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "support/datasaur_fake.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/datasaur_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/jwe.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using testing::comparable;
using testing::EventCollector;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::datasaur_fake;
using datasaur::DatasaurJWEConfig;

// At 15 bytes this is shorter than the 32-byte key the default A256GCM needs, so every test that
// uses it with the defaults also goes through the zero padding, here 17 bytes.
constexpr const char* kSecret = "a shared secret";

// An empty result means the call did not throw, which lets a table row state success as an empty
// error text. An exception of another type is not caught here and fails the calling test.
template <class Error>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// ---- Authentication and client arguments --------------------------------------------------------

TEST(DatasaurAuthentication, ApiKeyOrJwe) {
  // Rows are positional aggregates, so the field order matters, and a row that leaves out the last
  // field expects no error.
  struct Case {
    std::string name;
    std::optional<SecretStr> api_key;
    DatasaurLMInvoker::JweSecretOrConfig jwe;
    const char* env;
    Json api_key_entry;  // null: JWE mode (no "api_key")
    std::string error;
  };
  const std::string both = "Both `api_key` and `jwe_secret_or_config` were provided. Provide only one of them and retry.";
  const std::string missing =
      "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, or set the "
      "`DATASAUR_API_KEY` environment variable.";
  // An empty key, secret or mapping counts as not given, which decides the mixed rows: an empty
  // key beside a real secret selects JWE and not the "both" error. The variable is a fallback for
  // when neither argument is usable, so "ds-env" has no effect in the rows that pass a secret.
  const std::vector<Case> cases = {
      {"a key", SecretStr("ds-key"), {}, "ds-env", "ds-key"},
      {"the variable when no key", std::nullopt, {}, "ds-env", "ds-env"},
      {"an empty key: the variable", SecretStr(""), {}, "ds-env", "ds-env"},
      {"neither", std::nullopt, {}, nullptr, nullptr, missing},
      {"an empty variable", std::nullopt, {}, "", nullptr, missing},
      {"both", SecretStr("ds-key"), SecretStr(kSecret), nullptr, nullptr, both},
      {"an empty key beside a secret: JWE", SecretStr(""), SecretStr(kSecret), "ds-env", nullptr},
      {"an empty secret beside a key: API key", SecretStr("ds-key"), SecretStr(""), nullptr, "ds-key"},
      {"an empty mapping beside a key: API key", SecretStr("ds-key"), Json::object(), nullptr, "ds-key"},
      {"a mapping", std::nullopt, Json{{"secret", kSecret}, {"issuer", "me"}}, "ds-env", nullptr},
      {"a record", std::nullopt, DatasaurJWEConfig(SecretStr(kSecret)), "ds-env", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before create() because the credentials are resolved during construction. The object is
    // scoped to the loop body, so one row's variable does not carry over to the next.
    ScopedEnv env("DATASAUR_API_KEY", c.env);
    std::shared_ptr<DatasaurLMInvoker> invoker;
    // When create() throws, the assignment never happens and `invoker` stays null.
    EXPECT_EQ(error_text<exceptions::RidiziradValueError>([&] {
                invoker = DatasaurLMInvoker::create({.base_url = "https://ds.example/v1", .api_key = c.api_key,
                                                     .jwe_secret_or_config = c.jwe});
              }),
              c.error);
    // A row that expects an error has no invoker to inspect. Its null api_key_entry therefore does
    // not mean JWE mode.
    if (!invoker) continue;
    // The null default makes a missing "api_key" compare equal to the null entry of the JWE rows.
    EXPECT_EQ(invoker->client_kwargs().value("api_key", Json()), c.api_key_entry);
    // The two modes exclude each other: a JWE configuration exists exactly when no key was placed
    // in the client arguments.
    EXPECT_EQ(invoker->jwe_config().has_value(), c.api_key_entry.is_null());
  }
  // The variable is read once, at construction.
  std::shared_ptr<DatasaurLMInvoker> invoker;
  {
    // The inner scope ends this setting before "ds-later" is set, so the check below can tell a
    // stored key from one looked up again.
    ScopedEnv env("DATASAUR_API_KEY", "ds-first");
    invoker = DatasaurLMInvoker::create({.base_url = "https://ds.example/v1"});
  }
  ScopedEnv later("DATASAUR_API_KEY", "ds-later");
  EXPECT_EQ(invoker->client_kwargs()["api_key"], "ds-first");
  // A bare secret is turned into a full configuration, so the default issuer is filled in although
  // none was passed.
  EXPECT_EQ(DatasaurLMInvoker::create({.base_url = "u", .jwe_secret_or_config = SecretStr(kSecret)})->jwe_config()->issuer(),
            "vudureve");
}

TEST(DatasaurConfiguration, ClientArgumentsModelIdAndKeywords) {
  // The keyword arguments repeat base_url on purpose, to show which of the two values reaches the
  // client and which one names the model.
  auto invoker = DatasaurLMInvoker::create(
      {.base_url = "https://ds.example/v1", .api_key = SecretStr("ds-key"),
       .model_kwargs = Kwargs{{"timeout", 5.0}, {"base_url", "https://elsewhere.example/v1"}, {"default_headers", {{"x-a", "1"}}}},
       .citations = true});
  // Model keyword arguments win over the invoker's own values: base_url becomes the elsewhere
  // address and timeout becomes 5.0. The key and a max_retries of 0 are added without being asked
  // for.
  EXPECT_EQ(invoker->client_kwargs(), (Json{{"base_url", "https://elsewhere.example/v1"}, {"timeout", 5.0}, {"max_retries", 0},
                                            {"api_key", "ds-key"}, {"default_headers", {{"x-a", "1"}}}}));
  // The id is built from the base_url option and ignores the override in the keyword arguments, so
  // the two addresses can differ.
  EXPECT_EQ(invoker->model_id(), "datasaur/https://ds.example/v1");
  EXPECT_EQ(invoker->model_name(), "");
  EXPECT_TRUE(invoker->citations());
  // Without a timeout among the keyword arguments, 30.0 is filled in.
  EXPECT_EQ(DatasaurLMInvoker::create({.base_url = "u", .api_key = SecretStr("k")})->client_kwargs()["timeout"], 30.0);
  // No tools, schema or thinking, whatever the options said; the keyword form refuses them.
  auto given = DatasaurLMInvoker::create({.base_url = "u", .api_key = SecretStr("k"),
                                          .common = {.tools = {schema::LMTool(zintra_core::Tool("t", "T.", Json{{"type", "object"}}))},
                                                     .thinking = true}});
  EXPECT_TRUE(given->tools().empty());
  EXPECT_FALSE(given->thinking().enabled);
  // The value passed is null, so it is the presence of the name that is refused, whatever it
  // holds.
  for (const char* keyword : {"tools", "response_schema", "thinking", "model_name"}) {
    EXPECT_EQ(error_text<zintra_core::TypeError>([&] {
                DatasaurLMInvoker::from_kwargs(Kwargs{{"base_url", "u"}, {"api_key", "k"}, {keyword, nullptr}});
              }),
              std::string("DatasaurLMInvoker.__init__() got an unexpected keyword argument '") + keyword + "'");
  }
  // In the keyword form the JWE settings arrive as a plain mapping and still have to end up as a
  // configuration record.
  auto from_kwargs = DatasaurLMInvoker::from_kwargs(
      Kwargs{{"base_url", "u"}, {"jwe_secret_or_config", {{"secret", kSecret}}}, {"citations", true}});
  EXPECT_TRUE(from_kwargs->jwe_config() && from_kwargs->citations());
  // The id has the same form that model_id() returns above, a provider prefix followed by a base
  // URL that contains slashes itself.
  EXPECT_EQ(build_lm_invoker("datasaur/https://ds.example/v1", "ds-built")->class_name(), "DatasaurLMInvoker");
  // Nothing to release, in any mode.
  EXPECT_NO_THROW(syncify(invoker->release_resources()));
}

TEST(DatasaurJwe, KeyDerivationAndTokens) {
  // Returns the raw derived key for a secret, with optional extra settings such as "enc". The
  // configuration is taken by value, so adding the secret does not touch the caller's mapping.
  auto key_of = [](std::string secret, Json config = Json::object()) {
    config["secret"] = std::move(secret);
    return DatasaurLMInvoker::create({.base_url = "u", .jwe_secret_or_config = config})->build_jwe_key().get_secret_value();
  };
  // A short secret is padded with zero bytes at the end: 10 bytes plus 22 make the 32 that A256GCM
  // needs.
  EXPECT_EQ(key_of("0123456789"), std::string("0123456789") + std::string(22, '\0'));
  const std::string forty = "0123456789012345678901234567890123456789";
  // A long secret is cut, not hashed. Of the 40 bytes the first 32 form the key, so a different
  // tail gives the same key in the next check.
  EXPECT_EQ(key_of(forty), forty.substr(0, 32));
  EXPECT_EQ(key_of(forty), key_of(forty.substr(0, 32) + "different tail"));
  // Length is counted in UTF-8 bytes and not in characters: "é" takes two, which leaves 14 zero
  // bytes to reach the 16 of A128GCM.
  EXPECT_EQ(key_of("é", {{"enc", "A128GCM"}}), std::string("\xc3\xa9") + std::string(14, '\0'));

  // The configured claims include exp, iat and iss with recognisable wrong values, so the checks
  // below can show that the computed ones replace them.
  auto invoker = DatasaurLMInvoker::create(
      {.base_url = "u", .jwe_secret_or_config = Json{{"secret", kSecret},
                                                     {"claims", {{"sub", "user-1"}, {"exp", 1}, {"iat", 2}, {"iss", "x"}, {"name", "Zoë"}}}}});
  const std::string first = invoker->create_jwe_token();
  const std::string second = invoker->create_jwe_token();
  // Tokens made within the same second can carry identical claims, so the difference has to come
  // from the encryption and not from the clock.
  EXPECT_NE(first, second);
  const SecretStr key = invoker->build_jwe_key();
  // The protected header is the first of the dot-separated parts. It is compared as exact text, so
  // the spaces after the colons and the comma count.
  EXPECT_EQ(zintra_core::text::base64url_decode(first.substr(0, first.find('.'))), R"({"alg": "dir", "enc": "A256GCM"})");
  const std::string plaintext = utils::jwe_decrypt_compact(first, key);
  const Json claims = Json::parse(plaintext);
  EXPECT_EQ(claims["sub"], "user-1");
  // The issuer setting, here its default, beats the "iss" of "x" among the configured claims.
  EXPECT_EQ(claims["iss"], "vudureve");
  // The gap is the default expires_in_seconds. Had the configured 1 and 2 survived, it would be
  // -1.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
  // Configured claims first, the computed ones in their places; written as json.dumps writes.
  EXPECT_EQ(plaintext.substr(0, plaintext.find(", \"iat\"")), R"({"sub": "user-1", "exp": )" + claims["exp"].dump());
  EXPECT_NE(plaintext.find(R"("name": "Zo\u00eb")"), std::string::npos);
  // A key-wrap configuration: the derived bytes are the key-encryption key.
  auto wrapped = DatasaurLMInvoker::create({.base_url = "u", .jwe_secret_or_config = Json{{"secret", kSecret}, {"alg", "A128KW"},
                                                                                             {"enc", "A128GCM"}}});
  // A128KW needs a 16-byte key, so the 15-byte secret gets a single zero byte of padding here.
  EXPECT_NO_THROW(wrapped->create_jwe_token());
}

// ---- Messages -----------------------------------------------------------------------------------

TEST(DatasaurMessages, RefusalsAndParts) {
  FakeServer server;
  fake::add_routes(server, {.api_key = "ds-key"});
  auto invoker = DatasaurLMInvoker::create({.base_url = server.url("/datasaur/cited"), .api_key = SecretStr("ds-key")});
  const std::string tool_refusal = "This model does not support tool calling. Remove the tools and retry.";
  const std::string schema_refusal = "This model does not support response schema. Remove the response schema and retry.";
  // The argument is an empty list, so the setter refuses the call itself and does not look at what
  // it was given. Clearing is refused with the same text.
  EXPECT_EQ(error_text<exceptions::RidiziradNotImplementedError>([&] { invoker->set_tools({}); }), tool_refusal);
  EXPECT_EQ(error_text<exceptions::RidiziradNotImplementedError>([&] { invoker->clear_tools(); }), tool_refusal);
  EXPECT_EQ(error_text<exceptions::RidiziradNotImplementedError>([&] { invoker->set_response_schema(std::nullopt); }),
            schema_refusal);
  EXPECT_EQ(error_text<exceptions::RidiziradNotImplementedError>([&] { invoker->clear_response_schema(); }), schema_refusal);

  using schema::Message;
  // Runs one conversation to its end on this thread, so that a refusal surfaces as an ordinary
  // exception in the checks below.
  auto call = [&](std::vector<Message> messages) { syncify(invoker->invoke(std::move(messages))); };
  const std::string system_refusal = "This model does not support system messages. Remove the system message and retry.";
  // This and the next three conversations mark the limits of the refusal: a system message with
  // text is rejected when it comes first and another message follows. Alone, empty, or later in
  // the conversation, it is let through.
  EXPECT_EQ(error_text<exceptions::RidiziradValueError>([&] { call({Message::system("Be brief."), Message::user("Hi")}); }),
            system_refusal);
  EXPECT_NO_THROW(call({Message::system("Only this.")}));
  // A system message that stands alone is sent under the user role.
  EXPECT_EQ(server.requests().back().json->at("messages")[0]["role"], "user");
  EXPECT_NO_THROW(call({Message::system(""), Message::user("Hi")}));
  EXPECT_NO_THROW(call({Message::user("Hi"), Message::system("Later.")}));
  // Remembered so that the check after the next call can show that the refusal came before any
  // request went out.
  const std::size_t sent = server.request_count();
  EXPECT_EQ(error_text<exceptions::RidiziradNotImplementedError>([&] {
              // A tool call in the history is enough to be refused, even though no tools are
              // configured.
              call({Message::user("Hi"), Message::assistant(std::vector<schema::MessageContent>{
                                              schema::ToolCall{.id = "c1", .name = "f", .args = Json::object()}})});
            }),
            tool_refusal);
  EXPECT_EQ(server.request_count(), sent);

  // Parts: url parts by the file's own URL or its data URL; audio bytes stay input_audio.
  auto file = [](std::string mime, std::optional<std::string> url = std::nullopt) {
    auto a = std::make_shared<schema::Attachment>();
    a->data = "DATA";
    a->mime_type = mime;
    a->extension = mime.substr(mime.find('/') + 1);
    a->filename = "f." + a->extension;
    a->url = std::move(url);
    return a;
  };
  struct Part {
    std::shared_ptr<schema::Attachment> attachment;
    Json expected;
  };
  // An attachment's own URL takes precedence over its bytes, also for audio: the same WAV file is
  // sent as input_audio without a URL and as a url part with one.
  const std::vector<Part> parts = {
      {file("image/png", "https://cdn.example/a.png"), {{"type", "url"}, {"url", "https://cdn.example/a.png"}, {"name", "f.png"}}},
      {file("image/png"), {{"type", "url"}, {"url", "data:image/png;base64,REFUQQ=="}, {"name", "f.png"}}},
      {file("application/pdf"), {{"type", "url"}, {"url", "data:application/pdf;base64,REFUQQ=="}, {"name", "f.pdf"}}},
      {file("audio/wav"), {{"type", "input_audio"}, {"input_audio", {{"data", "REFUQQ=="}, {"format", "wav"}}}}},
      {file("audio/wav", "https://cdn.example/a.wav"), {{"type", "url"}, {"url", "https://cdn.example/a.wav"}, {"name", "f.wav"}}},
  };
  for (const auto& p : parts) {
    call({Message::user(std::vector<schema::MessageContent>{"Look", p.attachment})});
    // Index 1 is the attachment, since the text "Look" takes index 0.
    EXPECT_EQ(server.requests().back().json->at("messages")[0]["content"][1], p.expected);
  }
  // Video bytes have no accepted form, whereas the video given by URL just below goes through.
  EXPECT_THROW(call({Message::user(std::vector<schema::MessageContent>{"Look", file("video/mp4")})}), exceptions::RidiziradValueError);
  auto video_url = std::make_shared<schema::URLAttachment>();
  video_url->url = "https://cdn.example/clip.mp4";
  video_url->mime_type = "video/mp4";
  EXPECT_NO_THROW(call({Message::user(std::vector<schema::MessageContent>{"Look", video_url})}));
}

// ---- Calls --------------------------------------------------------------------------------------

struct Item {
  std::string type;
  std::string value;  // a text, or a citation's id
  // Lets whole vectors of items be compared in one expectation, so order, type and value are
  // checked together.
  bool operator==(const Item&) const = default;
};
// Flattens an output into comparable pairs, keeping the order. Items that hold neither a text nor
// a chunk are skipped, so these comparisons say nothing about them.
std::vector<Item> items_of(const schema::LMOutput& output) {
  std::vector<Item> out;
  for (const auto& item : output.outputs) {
    if (const auto* text = std::get_if<std::string>(&item.output)) out.push_back({item.type, *text});
    if (const auto* chunk = std::get_if<zintra_core::schema::Chunk>(&item.output)) out.push_back({item.type, chunk->id});
  }
  return out;
}

class DatasaurInvokerTest : public ::testing::Test {
 protected:
  // The scenario becomes part of the base URL, and that path selects the fake's reply.
  // Authentication is by JWE, so each request also has to carry a token that the fixture can
  // decrypt.
  std::shared_ptr<DatasaurLMInvoker> jwe_invoker(const std::string& scenario, bool citations = true,
                                                 LMInvokerOptions common = {}) {
    return DatasaurLMInvoker::create({.base_url = server.url("/datasaur/" + scenario),
                                      .jwe_secret_or_config = SecretStr(kSecret), .citations = citations,
                                      .common = std::move(common)});
  }
  // Derives the key separately from the invoker, by padding the secret to 32 bytes. If
  // build_jwe_key() changed its rule, decryption would fail here instead of both sides changing
  // together.
  std::string key() const {
    std::string bytes = kSecret;
    bytes.resize(32, '\0');
    return bytes;
  }

  testing::RecordingTracer tracer;
  // Must be declared before `seen`, whose initializer registers routes on it; members are
  // initialized in declaration order.
  FakeServer server;
  // The decrypt callback captures the fixture and derives the key whenever it is called, so it
  // must not outlive the fixture.
  std::shared_ptr<fake::Seen> seen = fake::add_routes(
      server, {.decrypt = [this](const std::string& token) { return utils::jwe_decrypt_compact(token, SecretStr(key())); }});
};

TEST_F(DatasaurInvokerTest, TheThreeChunkStreamAndItsStandardTwin) {
  EventCollector events;
  auto streamed = syncify(jwe_invoker("cited")->invoke("Hi", {.event_emitter = events.emitter()}));
  // The citations arrive in the middle of the text, so they split it into two items. "Hel" and
  // "lo" come as separate pieces and are joined into one.
  const std::vector<Item> expected = {{"text", "Hello"}, {"citation", "c1"}, {"citation", "c2"}, {"text", " again."}};
  EXPECT_EQ(items_of(streamed), expected);
  std::vector<std::pair<std::string, std::string>> seen_events;
  std::vector<std::string> ids;
  // Values that are not strings are recorded as empty text. Ids are stored when they differ from
  // the previous one, so the list holds one entry for each run of events with the same id.
  for (const auto& e : events.events()) {
    seen_events.emplace_back(e.type, e.value.is_string() ? e.value.get<std::string>() : "");
    if (ids.empty() || ids.back() != *e.id) ids.push_back(*e.id);
  }
  // Citations show up in the output and not as events, yet they close the first text block: the
  // text after them opens a new one, with its own start and end.
  EXPECT_EQ(seen_events, (std::vector<std::pair<std::string, std::string>>{
                             {"response_start", ""}, {"response", "Hel"}, {"response", "lo"}, {"response_end", ""},
                             {"response_start", ""}, {"response", " again."}, {"response_end", ""}}));
  // Asserted, not just expected, because the next line reads both entries.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  testing::check_stream_contract(events.events());
  // The standard reply of the same content: its text whole, then the citations.
  auto standard = syncify(jwe_invoker("cited")->invoke("Hi"));
  EXPECT_EQ(items_of(standard), (std::vector<Item>{{"text", "Hello again."}, {"citation", "c1"}, {"citation", "c2"}}));
  EXPECT_EQ(standard.citations()[0].metadata, fake::context(1)["metadata"]);
  EXPECT_EQ(standard.citations()[0].score, 0.91);
  // Citations off: no items, and the text block is not split.
  EventCollector plain_events;
  // The same scenario with citations off gives one text item, which shows that the citations
  // caused the split and not the way the chunks were cut.
  auto plain = syncify(jwe_invoker("cited", false)->invoke("Hi", {.event_emitter = plain_events.emitter()}));
  EXPECT_EQ(items_of(plain), (std::vector<Item>{{"text", "Hello again."}}));
  EXPECT_EQ(items_of(syncify(jwe_invoker("cited", false)->invoke("Hi"))), items_of(plain));
  // The body: "model" null, no stream options; a token per call.
  const Json body = *server.requests().back().json;
  // The key is tested first because reading a missing key from a const Json is undefined. The null
  // must be present in the body and not left out.
  EXPECT_TRUE(body.contains("model") && body["model"].is_null());
  // Index 0 is the streamed call that opened this test, the kind of request in which
  // stream_options could appear.
  EXPECT_FALSE(server.requests()[0].json->contains("stream_options"));
  EXPECT_EQ(seen->claims.size(), server.request_count());
}

TEST_F(DatasaurInvokerTest, ChoicesUsageAndStreamEdges) {
  auto two = syncify(jwe_invoker("choices")->invoke("Hi"));
  // In a standard reply each choice keeps its own text item. The streamed call below joins the
  // same two choices into a single text, "First.Second.".
  EXPECT_EQ(items_of(two), (std::vector<Item>{{"text", "First."}, {"text", "Second."}, {"citation", "c1"}}));
  EXPECT_TRUE(two.token_usage);
  EventCollector events;
  auto streamed_two = syncify(jwe_invoker("choices")->invoke("Hi", {.event_emitter = events.emitter()}));
  EXPECT_EQ(items_of(streamed_two), (std::vector<Item>{{"text", "First.Second."}, {"citation", "c1"}}));

  struct Edge {
    std::string scenario;
    std::vector<Item> items;
    bool finish;
  };
  // The rows are streams with unusual chunks: "usage-only" still yields finish details,
  // "delta-less" yields the text without them, and "empty" yields no items at all.
  for (const auto& e : std::vector<Edge>{{"usage-only", {{"text", "Hello again."}}, true},
                                         {"delta-less", {{"text", "Hello again."}}, false},
                                         {"empty", {}, false}}) {
    SCOPED_TRACE(e.scenario);
    EventCollector collected;
    auto out = syncify(jwe_invoker(e.scenario)->invoke("Hi", {.event_emitter = collected.emitter()}));
    EXPECT_EQ(items_of(out), e.items);
    // Usage only arrives with a choice that has a delta: a usage-only chunk gives none.
    EXPECT_FALSE(out.token_usage);
    // The negation turns "has finish details" into a bool that can be compared with the row's
    // flag.
    EXPECT_EQ(!out.finish_details.empty(), e.finish);
    if (e.scenario == "empty") {
      // Without content not even a response_start is emitted, so a listener must not count on
      // seeing one.
      EXPECT_TRUE(collected.events().empty());
    }
  }
  struct Failure {
    std::string scenario;
    std::string class_name;
  };
  // Both streams fail after the first text piece. An error sent inside the stream and a connection
  // that breaks off map to different exception classes.
  for (const auto& f : std::vector<Failure>{{"error-chunk", "ProviderInternalError"}, {"cut", "APIConnectionError"}}) {
    SCOPED_TRACE(f.scenario);
    EventCollector collected;
    try {
      syncify(jwe_invoker(f.scenario)->invoke("Hi", {.event_emitter = collected.emitter()}));
      // Reached when no exception was thrown. Without it, a call that wrongly succeeded would skip
      // the class check unnoticed.
      ADD_FAILURE() << "succeeded";
    } catch (const exceptions::BaseRidiziradError& e) {
      EXPECT_EQ(e.class_name(), f.class_name) << e.what();
    }
    // Text already passed to the emitter is not withdrawn by the failure, so a listener keeps the
    // partial "Hel".
    EXPECT_EQ(collected.text(), "Hel");
  }
}

TEST_F(DatasaurInvokerTest, TokensPerAttemptAndDuplicateKeywords) {
  // A retried call sends a new token on every attempt (the fake refuses a repeated one).
  FakeServer flaky;
  int calls = 0;
  flaky.on("POST", "/datasaur/x/chat/completions", [&](const zintra_test_support::RecordedRequest&) {
    // The counter is read before it is raised: the first request sees 0 and gets the 503, the
    // second sees 1 and gets the answer.
    if (calls++ == 0)
      return zintra_test_support::Reply::json({{"error", {{"message", "Busy."}, {"type", "server_error"}, {"param", nullptr},
                                                          {"code", nullptr}}}},
                                              503);
    return zintra_test_support::Reply::json(
        {{"id", "x"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
         {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}})}});
  });
  // One retry allows two attempts in total, and the zero delays keep the test from waiting between
  // them.
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  auto invoker = DatasaurLMInvoker::create({.base_url = flaky.url("/datasaur/x"), .jwe_secret_or_config = SecretStr(kSecret),
                                            .common = {.retry_config = retry}});
  EXPECT_EQ(syncify(invoker->invoke("Hi")).text(), "ok");
  // Checked with an assertion because the comparison after it indexes both requests.
  ASSERT_EQ(flaky.request_count(), 2u);
  EXPECT_NE(flaky.requests()[0].header("authorization"), flaky.requests()[1].header("authorization"));

  // "api_key" among the model keyword arguments in JWE mode: given twice, nothing sent.
  auto twice = DatasaurLMInvoker::create({.base_url = server.url("/datasaur/cited"), .jwe_secret_or_config = SecretStr(kSecret),
                                          .model_kwargs = Kwargs{{"api_key", "x"}}});
  // The empty entry selects the invoker with the doubled api_key. The other two are passed as
  // hyperparameters and collide with arguments the invoker sets itself.
  for (const char* key : {"", "stream", "model"}) {
    auto target = *key ? jwe_invoker("cited") : twice;
    std::optional<Kwargs> hyperparameters;
    if (*key) hyperparameters = Kwargs{{key, "x"}};
    try {
      syncify(target->invoke("Hi", {.hyperparameters = hyperparameters}));
      ADD_FAILURE() << key << " went through";
    } catch (const exceptions::BaseRidiziradError& e) {
      // The original error is wrapped in the library's own exception, so its type is read from the
      // debug information.
      EXPECT_EQ(e.debug_info().value("error_type", ""), "TypeError") << key;
    }
  }
  // All three calls point at this server, so a count of zero shows that the clash is found before
  // anything is sent.
  EXPECT_EQ(server.request_count(), 0u);
}

// What the official openai SDK sent for the same calls (written by scripts/sdk-check.sh).
Json sdk_request(const std::string& label) {
  // If the file cannot be opened the text stays empty and parsing throws, so a missing recording
  // fails the test and cannot pass as a match.
  std::ifstream in(zintra_test_support::test_data_path("datasaur_lm/sdk_requests.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str()).at(label).at(0);
}

TEST_F(DatasaurInvokerTest, RequestsAreWhatTheOfficialSdkSends) {
  // API-key mode is used because its authorization header is the same on every call, while a JWE
  // changes each time and could not match a recording.
  FakeServer keyed;
  fake::add_routes(keyed, {.api_key = "ds-fake-key"});
  auto invoker = DatasaurLMInvoker::create({.base_url = keyed.url("/datasaur/cited"), .api_key = SecretStr("ds-fake-key")});
  auto pdf = std::make_shared<schema::Attachment>();
  pdf->data = "%PDF-1.4";
  pdf->mime_type = "application/pdf";
  pdf->extension = "pdf";
  pdf->filename = "doc.pdf";
  const std::vector<schema::MessageContent> contents{"Summarise.", pdf};
  // Sent before the loop on purpose: the loop's first pass sends nothing and compares this
  // request, the one with the temperature.
  syncify(invoker->invoke(contents, {.hyperparameters = Kwargs{{"temperature", 0.2}}}));
  // The order matters, since each pass looks at the server's latest request. The streamed pass
  // must come second, after the standard request has been compared.
  for (const auto& [label, streamed] : std::vector<std::pair<std::string, bool>>{{"chat.completions.create", false},
                                                                                {"chat.completions.create (stream)", true}}) {
    SCOPED_TRACE(label);
    if (streamed) {
      EventCollector events;
      syncify(invoker->invoke(contents, {.event_emitter = events.emitter()}));
    }
    const Json sdk = sdk_request(label);
    const auto sent = keyed.requests().back();
    EXPECT_EQ(Json(sent.path), sdk["path"]);
    // The whole body is compared, so an extra field fails the test just as a missing one does.
    EXPECT_EQ(*sent.json, sdk["json"]);
    EXPECT_EQ(sent.header("authorization"), sdk["headers"]["authorization"].get<std::string>());
  }
}

TEST_F(DatasaurInvokerTest, ApiKeyModeAndTheContract) {
  FakeServer keyed;
  fake::add_routes(keyed, {.api_key = "ds-key"});
  auto invoker = DatasaurLMInvoker::create({.base_url = keyed.url("/datasaur/cited"), .api_key = SecretStr("ds-key"),
                                            .citations = true});
  // Three items are the whole text and the two citations, as in the standard reply under JWE.
  EXPECT_EQ(items_of(syncify(invoker->invoke("Hi"))).size(), 3u);
  EXPECT_EQ(keyed.requests().back().header("authorization"), "Bearer ds-key");

  // A retry-after of "0" asks for no wait before the next attempt.
  const auto limited = zintra_test_support::Reply::json(
                           {{"error", {{"message", "Slow down."}, {"type", "requests"}, {"param", nullptr}, {"code", "rate_limit_exceeded"}}}},
                           429)
                           .with_header("retry-after", "0");
  FakeServer contract;
  contract.on("POST", "/datasaur/structured/chat/completions",
              testing::failing_every_other(limited, [](const zintra_test_support::RecordedRequest& req) {
                // The body is checked before it is read, and a request without a "stream" field
                // counts as a standard one.
                const bool stream = req.json && req.json->value("stream", false);
                const std::string text = R"({"city": "Paris"})";
                if (!stream)
                  return zintra_test_support::Reply::json(
                      {{"id", "x"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                       {"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}},
                                                 {"finish_reason", "stop"}}})}});
                // Serializes one streaming chunk. A null finish reason marks a chunk after which
                // the choice goes on.
                auto chunk = [](Json delta, Json finish) {
                  return Json{{"id", "x"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                              {"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}}
                      .dump();
                };
                // The text and the finish reason travel in separate chunks, the second with an
                // empty delta, and "[DONE]" closes the stream.
                return zintra_test_support::Reply::sse({{.data = chunk({{"content", text}}, nullptr)},
                                                        {.data = chunk(Json::object(), "stop")}, {.data = "[DONE]"}});
              }));
  // The same contract is run for the standard and the streamed path, with the 429 above expected
  // under its SDK name.
  for (const bool stream : {false, true})
    testing::check_provider_contract<DatasaurLMInvoker>(
        {.base_url = contract.url("/datasaur/structured"), .api_key = SecretStr("ds-key")}, "openai.RateLimitError", stream);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
