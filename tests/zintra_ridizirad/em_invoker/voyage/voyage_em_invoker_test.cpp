// VoyageEMInvoker against the loopback Voyage fake: the mode chosen by model name, the key, the
// client's options, the input type, automatic chunking, the provider inputs of each mode, the
// attachments each mode refuses, errors through the Voyage strategy, and the provider contract.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/voyage_fake.hpp"
#include "zintra_clients/voyage/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/voyage_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::voyage_fake;
using voyage_schema::EmbedMode;
using voyage_schema::VoyageInputType;
using testing::failure_text;
using testing::png;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::ScopedEnv;

// Expected back after "Bearer " when a test passes the key itself, and handed to `expect_statuses`
// so that the error texts can be searched for it.
constexpr const char* kKey = "pa-canary-0123456789abcdef";

using OpenVoyage = testing::WithOpenClient<VoyageEMInvoker>;

// Points each invoker at the local server through `base_url`. A test that assigns `model_kwargs`
// anew drops that entry and has to add it again if the invoker is going to send anything.
VoyageEMInvoker::Options options_for(const FakeServer& server, std::string model = "voyage-4-lite") {
  VoyageEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = SecretStr(kKey);
  options.model_kwargs = Kwargs{{"base_url", server.base_url()}};
  return options;
}

// Gives the path under which the server records a request of this mode. The tests find their
// requests by it, so it has to agree with the endpoints the client posts to; STANDARD falls to the
// default branch.
const char* path_of(EmbedMode mode) {
  switch (mode) {
    case EmbedMode::MULTIMODAL: return "/multimodalembeddings";
    case EmbedMode::CONTEXT: return "/contextualizedembeddings";
    default: return "/embeddings";
  }
}

std::shared_ptr<schema::Attachment> attachment(std::string bytes, std::string filename) {
  return std::make_shared<schema::Attachment>(schema::Attachment::from_bytes(std::move(bytes), std::move(filename)));
}
// The length of 24 is passed because the bytes begin with a null: without it the string
// constructor would stop there and give an empty file. The literal is split after `\x18` because a
// hex escape takes as many hex digits as follow it, and the "f" of "ftyp" would become part of the
// number.
std::shared_ptr<schema::Attachment> mp4() {
  return attachment(std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "clip.mp4");
}
// Returned as the base `Attachment` pointer, so a URL and a file in memory can stand in the same
// content list and the same table row.
std::shared_ptr<schema::Attachment> url_of(const char* url, const char* mime_type) {
  return std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = std::string(url), .mime_type = std::string(mime_type)});
}

TEST(VoyageEMInvokerConstruction, ModeByModelName) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* model;
    EmbedMode mode;
  };
  // The mode follows the text of the model name, and case counts: "voyage-context-3" is CONTEXT,
  // while "Voyage-context-3" with a capital V falls to STANDARD and goes to /embeddings.
  for (const Row& row : {Row{"voyage-multimodal-3.5", EmbedMode::MULTIMODAL}, Row{"voyage-context-4", EmbedMode::CONTEXT},
                         Row{"voyage-context-3", EmbedMode::CONTEXT}, Row{"voyage-4-lite", EmbedMode::STANDARD},
                         Row{"voyage-code-3", EmbedMode::STANDARD}, Row{"voyage-law-2", EmbedMode::STANDARD},
                         Row{"Voyage-context-3", EmbedMode::STANDARD}}) {
    SCOPED_TRACE(row.model);
    auto invoker = VoyageEMInvoker::create(options_for(server, row.model));
    EXPECT_EQ(invoker->embed_mode(), row.mode);
    // One text, one vector, through the mode's own endpoint.
    EXPECT_EQ(syncify(invoker->invoke("hello")),
              to_vector(row.mode == EmbedMode::CONTEXT ? fake::chunk_embedding(0, 0) : fake::embedding(0), 0));
    // The name is sent as it was given, so the capital V of the last row has to reach the request
    // body unchanged.
    EXPECT_EQ((*server.requests_to(path_of(row.mode)).back().json)["model"], row.model);
  }
  // The same invoker reached through the factory: the part before the slash selects the class, the
  // key is a plain string, and `model_id()` gives back the whole id with its provider prefix.
  auto built = build_em_invoker("voyage/voyage-4-lite", kKey, {{"model_kwargs", {{"base_url", server.base_url()}}}});
  EXPECT_EQ(built->class_name(), "VoyageEMInvoker");
  EXPECT_EQ(built->model_id(), "voyage/voyage-4-lite");
}

TEST(VoyageEMInvokerConstruction, KeyAndClientOptions) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* name;
    // An unset key and an empty one are separate cases here, though both end at the environment
    // variable.
    std::optional<std::string> given;
    const char* env;
    const char* sent;  // nullptr: refused
  };
  // A key that is given wins over the environment, and an empty string counts as no key on either
  // side: "" with "pa-env" sends "pa-env", while "" with an empty variable is refused.
  for (const Row& row : {Row{"given", std::string(kKey), "pa-env", kKey}, Row{"empty, from the environment", std::string(""), "pa-env", "pa-env"},
                         Row{"unset, from the environment", std::nullopt, "pa-env", "pa-env"}, Row{"none", std::nullopt, nullptr, nullptr},
                         Row{"empty everywhere", std::string(""), "", nullptr}}) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("VOYAGE_API_KEY", row.env);
    auto options = options_for(server);
    options.api_key = row.given ? std::optional<SecretStr>(SecretStr(*row.given)) : std::nullopt;
    // The refusal comes from `create` itself, before any request, so these rows have no header to
    // look at.
    if (!row.sent) {
      EXPECT_EQ(failure_text([&] { VoyageEMInvoker::create(options); }),
                "RidiziradValueError: The API key is missing. Provide `api_key` or set the 'VOYAGE_API_KEY' environment "
                "variable and retry.");
      continue;
    }
    syncify(VoyageEMInvoker::create(options)->invoke("a"));
    // The server is shared by the rows and keeps the requests of earlier ones, so the newest is
    // the one this row sent.
    EXPECT_EQ(server.requests_to("/embeddings").back().header("authorization").value_or(""), std::string("Bearer ") + row.sent);
  }

  // The retry configuration's timeout and no client retries, over the caller's; the caller's
  // mapping is left as it was.
  struct TimeoutRow {
    const char* name;
    std::optional<zintra_core::RetryConfig> retry;
    double timeout;
  };
  zintra_core::RetryConfig retry;
  retry.timeout = 12.5;
  // The caller's timeout of 5 loses in both rows: with no retry configuration the client gets
  // 30.0, with one it gets that configuration's 12.5. The caller's 7 retries become 0 either way.
  for (const TimeoutRow& row : {TimeoutRow{"default", std::nullopt, 30.0}, TimeoutRow{"configured", retry, 12.5}}) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    options.model_kwargs = Kwargs{{"base_url", server.base_url()}, {"timeout", 5}, {"max_retries", 7}};
    options.common.retry_config = row.retry;
    // A copy taken before construction. A reference to the live mapping would compare equal to
    // itself even if `create` had changed it.
    const Json caller_before = options.model_kwargs.values();
    // Built as `OpenVoyage` because the checks below read the client's own options, which no
    // request would show.
    auto invoker = OpenVoyage::create(options);
    EXPECT_EQ(invoker->client().options().timeout, row.timeout);
    EXPECT_EQ(invoker->client().options().max_retries, 0);
    EXPECT_EQ(options.model_kwargs.values(), caller_before);
  }

  // The invoker passes the key to the client itself, so a second `api_key` among the client's
  // arguments collides with it. The result is an error at construction, not one key silently
  // replacing the other.
  auto options = options_for(server);
  options.model_kwargs = Kwargs{{"api_key", "other"}};
  EXPECT_EQ(failure_text([&] { VoyageEMInvoker::create(options); }),
            "TypeError: AsyncClient() got multiple values for keyword argument 'api_key'");
}

TEST(VoyageEMInvokerRequest, InputTypeAndAutoChunking) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* name;
    // Holds a member of the enum or its string value; an empty optional asks for an explicit null,
    // not for the default.
    std::optional<VoyageEMInvoker::InputTypeArg> given;
    Json sent;  // "refused": refused at construction
  };
  const std::vector<Row> rows = {
      {"default", VoyageInputType::QUERY, "query"},
      {"null", std::nullopt, nullptr},
      {"member", VoyageInputType::DOCUMENT, "document"},
      {"its value", std::string("document"), "document"},
      {"invalid", std::string("Document"), "refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    // Assigned in each row, so the "default" row names QUERY itself. The untouched default shows
    // further down, where `options_for` leaves the field alone and "query" is sent.
    options.input_type = row.given;
    // The text is matched exactly against the enum's values: "document" is accepted, "Document" is
    // refused when the invoker is built.
    if (row.sent == "refused") {
      EXPECT_EQ(failure_text([&] { VoyageEMInvoker::create(options); }), "ValueError: 'Document' is not a valid VoyageInputType");
      continue;
    }
    syncify(VoyageEMInvoker::create(options)->invoke("a"));
    const Json sent = *server.requests_to("/embeddings").back().json;
    // Checked apart from the value, since for the "null" row a missing key and a key holding null
    // are different requests, and the key has to be there.
    ASSERT_TRUE(sent.contains("input_type"));
    EXPECT_EQ(sent["input_type"], row.sent);
  }
  // A hyperparameter replaces the invoker's input type for that request only.
  auto invoker = VoyageEMInvoker::create(options_for(server));
  syncify(invoker->invoke("a", {.hyperparameters = Kwargs{{"input_type", "document"}}}));
  EXPECT_EQ((*server.requests_to("/embeddings").back().json)["input_type"], "document");
  syncify(invoker->invoke("a"));
  EXPECT_EQ((*server.requests_to("/embeddings").back().json)["input_type"], "query");
  // from_kwargs: null is kept as null.
  auto from_kwargs = VoyageEMInvoker::from_kwargs(
      {{"model_name", "voyage-4-lite"}, {"api_key", kKey}, {"input_type", nullptr}, {"model_kwargs", {{"base_url", server.base_url()}}}});
  EXPECT_FALSE(from_kwargs->input_type().has_value());

  // Automatic chunking: a true value is refused before sending in every mode; false travels on.
  for (const char* model : {"voyage-4-lite", "voyage-multimodal-3.5", "voyage-context-4"}) {
    SCOPED_TRACE(model);
    auto chunker = VoyageEMInvoker::create(options_for(server, model));
    const char* path = path_of(chunker->embed_mode());
    // Counted on this mode's own path. An equal count after the failed call shows that nothing was
    // sent; the later call with false then adds the request that `back()` reads.
    const std::size_t before = server.requests_to(path).size();
    const std::string text =
        failure_text([&] { syncify(chunker->invoke("a", {.hyperparameters = Kwargs{{"enable_auto_chunking", true}}})); });
    // The message is checked as a prefix and a fragment, which leaves the text around them free to
    // change.
    EXPECT_TRUE(text.starts_with("ProviderInvalidArgsError: ")) << text;
    EXPECT_NE(text.find("[VoyageEMInvoker] 'enable_auto_chunking' is not supported. Chunk the content before invocation "
                        "and retry."),
              std::string::npos)
        << text;
    EXPECT_EQ(server.requests_to(path).size(), before);
    syncify(chunker->invoke("a", {.hyperparameters = Kwargs{{"enable_auto_chunking", false}}}));
    EXPECT_EQ((*server.requests_to(path).back().json)["enable_auto_chunking"], false);
  }
}

TEST(VoyageEMInvokerRequest, ProviderInputsOfEachMode) {
  FakeServer server;
  fake::add_routes(server);
  auto multimodal = VoyageEMInvoker::create(options_for(server, "voyage-multimodal-3.5"));
  const auto image_url = url_of("https://media.example.com/cat.png", "image/png");
  // Three contents make three inputs and three vectors although they hold four items: the inner
  // list of "title" and the image URL is one input with two parts, embedded together.
  const auto vectors = syncify(multimodal->invoke(
      std::vector<EMContent>{"caption", png(), std::vector<EMContentItem>{"title", image_url}}));
  EXPECT_EQ(vectors, (std::vector<Vector>{to_vector(fake::embedding(0), 0), to_vector(fake::embedding(1), 0),
                                          to_vector(fake::embedding(2), 0)}));
  // All three contents travel in a single request, so the positions in `inputs` are also the
  // positions of the vectors.
  ASSERT_EQ(server.requests_to("/multimodalembeddings").size(), 1u);
  // The part's type follows the content: text, an image in memory as `image_base64` holding its
  // data URL, and an image by address as `image_url`. Inside the mixed input the parts keep the
  // caller's order.
  EXPECT_EQ((*server.requests_to("/multimodalembeddings").back().json)["inputs"],
            Json::array({{{"content", Json::array({{{"type", "text"}, {"text", "caption"}}})}},
                         {{"content", Json::array({{{"type", "image_base64"}, {"image_base64", png()->to_data_url()}}})}},
                         {{"content", Json::array({{{"type", "text"}, {"text", "title"}},
                                                   {{"type", "image_url"}, {"image_url", "https://media.example.com/cat.png"}}})}}}));

  // Videos: a file as a data URL of its own MIME type, a URL unchanged.
  syncify(multimodal->invoke(std::vector<EMContent>{mp4(), url_of("https://media.example.com/clip.webm?sig=1", "video/webm")}));
  // Both videos went in one request, so index 0 is the file and index 1 the URL.
  const Json inputs = (*server.requests_to("/multimodalembeddings").back().json)["inputs"];
  EXPECT_EQ(inputs[0]["content"][0]["type"], "video_base64");
  // Only the prefix is compared, which is where the MIME type shows; the encoded bytes after it
  // are left out of the check.
  EXPECT_TRUE(inputs[0]["content"][0]["video_base64"].get<std::string>().starts_with("data:video/mp4;base64,"));
  // The query string "?sig=1" has to survive, because an address that carries a signature may stop
  // working without it.
  EXPECT_EQ(inputs[1]["content"][0], Json({{"type", "video_url"}, {"video_url", "https://media.example.com/clip.webm?sig=1"}}));

  // Context mode: one document of one chunk per text, the first chunk's vector of each.
  auto context = VoyageEMInvoker::create(options_for(server, "voyage-context-4"));
  // `chunk_embedding` takes the document first and the chunk second, so the two texts expect (0,
  // 0) and (1, 0). A pair of (0, 0) and (0, 1) would mean that both texts had been put in one
  // document.
  EXPECT_EQ(syncify(context->invoke({"a", "b"})),
            (std::vector<Vector>{to_vector(fake::chunk_embedding(0, 0), 0), to_vector(fake::chunk_embedding(1, 0), 0)}));
  // The nesting is [["a"], ["b"]]. With [["a", "b"]] the texts would be chunks of one document,
  // and each vector would be coloured by the other text.
  EXPECT_EQ((*server.requests_to("/contextualizedembeddings").back().json)["inputs"],
            Json::array({Json::array({"a"}), Json::array({"b"})}));

  // Standard mode: the texts as they are, all in one request.
  auto standard = VoyageEMInvoker::create(options_for(server));
  syncify(standard->invoke({"a", "b", "c"}));
  EXPECT_EQ((*server.requests_to("/embeddings").back().json)["input"], Json::array({"a", "b", "c"}));
}

TEST(VoyageEMInvokerRequest, AttachmentsEachModeRefuses) {
  FakeServer server;
  fake::add_routes(server);
  // The rows below keep `c_str()` pointers into this string, so it has to be declared before them
  // and stay unmodified while they are in use.
  const std::string refusal = "RidiziradValueError: The 'voyage-4-lite' model does not support attachments. Pass text only or "
                              "use a model that supports attachments.";
  // The length is given because of the null bytes inside: 4 for "RIFF", 4 for the size field and 8
  // for "WAVEfmt " make 16.
  const auto audio = attachment(std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "tone.wav");
  const auto pdf = attachment("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "doc.pdf");
  struct Row {
    const char* model;
    std::shared_ptr<schema::Attachment> content;
    // Compared as a prefix: the `refusal` rows hold the whole sentence, the others only its
    // opening words.
    const char* starts_with;
  };
  // Which message appears depends on the order of the checks. An image on voyage-4-lite gets the
  // refusal that names the model, but audio on the same model gets "Unsupported attachment type",
  // so the kind of attachment is judged before what the model can take. Context mode names the
  // invoker class instead of the model.
  const std::vector<Row> rows = {
      {"voyage-4-lite", png(), refusal.c_str()},
      {"voyage-4-lite", url_of("https://media.example.com/cat.png", "image/png"), refusal.c_str()},
      {"voyage-context-4", png(), "RidiziradValueError: The 'VoyageEMInvoker' does not support attachments"},
      {"voyage-multimodal-3.5", audio, "RidiziradValueError: Unsupported attachment type"},
      {"voyage-multimodal-3.5", pdf, "RidiziradValueError: Unsupported attachment type"},
      {"voyage-4-lite", audio, "RidiziradValueError: Unsupported attachment type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + row.content->mime_type);
    // Counts requests on all paths, so a refused attachment sent to another mode's endpoint would
    // be noticed too.
    const std::size_t before = server.request_count();
    const std::string text = failure_text([&] { syncify(VoyageEMInvoker::create(options_for(server, row.model))->invoke(row.content)); });
    EXPECT_TRUE(text.starts_with(row.starts_with)) << text;
    EXPECT_EQ(server.request_count(), before);
  }
}

// The vectors of a reply are read without a JSON value per number, yet give what reading them
// as JSON gives: the same vectors, and the same error for each value that cannot be one.
TEST(VoyageEMInvokerReply, PackedVectorsReadAsTheirJson) {
  // The rows mix number forms, spacing, literals outside the JSON standard (NaN, -Infinity),
  // elements that are no numbers, and shapes that are no flat list. 18446744073709551615 is 2^64 -
  // 1, too large for a signed 64-bit integer, and 1e400 is beyond the range of a double. No row
  // states its outcome; that is worked out below from the slower reading.
  const std::vector<std::string> rows = {
      "[0.5, -1, 2e-3, 18446744073709551615]", "[ 1 , 2 ]", "[NaN, 1]", "[1, 1e400]", "[-Infinity]", "[1, true]",
      "[1, \"2\"]", "[]", "[[1], [2]]", "\"AACAPw==\"", "null", "{\"values\": [1]}",
  };
  FakeServer server;
  int route = 0;
  for (const auto& embedding : rows) {
    SCOPED_TRACE(embedding);
    const std::string prefix = "/r" + std::to_string(route++);
    // Each row has its own route, such as /r0/embeddings, with a single reply. The reply is put
    // together as text so that literals like NaN and the spaces in "[ 1 , 2 ]" reach the client
    // exactly as written, not normalized by a JSON writer.
    server.on("POST", prefix + "/embeddings",
              std::vector<zintra_test_support::Reply>{zintra_test_support::Reply::text(
                  R"({"object": "list", "data": [{"object": "embedding", "embedding": )" + embedding +
                      R"(, "index": 0}], "model": "voyage-4-lite"})",
                  200, "application/json")});
    auto options = options_for(server);
    // The client adds "/embeddings" to its base URL, so the row's prefix goes here to select the
    // row's reply.
    options.model_kwargs = Kwargs{{"base_url", server.base_url() + prefix}};
    auto invoker = VoyageEMInvoker::create(options);
    // What the vector's JSON gives.
    std::optional<Vector> expected;
    std::string expected_error;
    try {
      expected = to_vector(zintra_core::text::json_loads(embedding), 0);
    } catch (const zintra_core::exceptions::Exception& e) {
      // Leaves `expected` empty, which is how the branch below knows that this row has to fail. An
      // exception of another type is not caught and fails the test.
      expected_error = e.what();
    }
    if (expected) {
      EXPECT_EQ(syncify(invoker->invoke("a")), *expected);
    } else {
      const std::string text = failure_text([&] { syncify(invoker->invoke("a")); });
      // Searched for, not compared whole, because the invoker's error carries text of its own
      // around the conversion's message.
      EXPECT_NE(text.find(expected_error), std::string::npos) << text << " | " << expected_error;
    }
  }
}

TEST(VoyageEMInvokerErrors, StatusesThroughTheVoyageStrategyAndTheKeyNeverShown) {
  FakeServer server;
  fake::add_routes(server);
  // The wanted status travels in the model name, as in "status-429", so one server covers all the
  // rows. Pairs share a class (400 with 422, 401 with 403), 503 is kept apart from 500, and 418
  // ends as an internal error like 500.
  testing::expect_statuses(
      {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"},      {403, "ProviderAuthError"},
       {422, "ProviderInvalidArgsError"}, {429, "ProviderRateLimitError"}, {500, "ProviderInternalError"},
       {503, "ProviderOverloadedError"},  {418, "ProviderInternalError"}},
      [&](int status) { return VoyageEMInvoker::create(options_for(server, "status-" + std::to_string(status))); }, kKey);
}

TEST(VoyageEMInvokerContract, KeepsIt) {
  FakeServer server;
  // The contract runs in standard mode, so the inputs are counted in "input"; the other two modes
  // send "inputs". The default of 256 and the call's 512 differ so that the request body shows
  // which of them was applied.
  testing::check_em_provider_contract(testing::contract_on_fake(
      server,
      {.path = "/embeddings",
       .answer = [](const RecordedRequest& r) { return fake::embed_reply("/embeddings", r); },
       .one_short = [](const RecordedRequest& r) { return fake::embed_reply("/embeddings", r, 1); },
       .retryable_error = fake::error_reply(429),
       .input_count = [](const Json& body) { return body.at("input").size(); }},
      {.build = testing::build_with<VoyageEMInvoker>(options_for(server)),
       .hyperparameter = "output_dimension",
       .default_value = 256,
       .call_value = 512,
       .provider_name = "voyage"}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
