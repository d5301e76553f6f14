// CohereEMInvoker against the loopback Cohere fake: multimodal model names, the input type, the
// truncation warning, the request's lists, the client's options, images and their refusals,
// vectors of a mixed batch in input order, errors through the Cohere strategy, and the provider
// contract.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/cohere_fake.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/cohere/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/cohere_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::cohere_fake;
using cohere_schema::CohereInputType;
using testing::failure_text;
using testing::png;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;

// A distinctive value, so that finding it in an error's text cannot be a coincidence.
constexpr const char* kKey = "co-canary-0123456789abcdef";
// Relative to the base URL. Tests that mount the fake under a prefix look their requests up as
// prefix plus this path.
constexpr const char* kPath = "/v2/embed";

using OpenCohere = testing::WithOpenClient<CohereEMInvoker>;

// The options point at the given server, so it has to outlive the invokers built from them; each
// test declares its server first for that reason.
CohereEMInvoker::Options options_for(const FakeServer& server, std::string model = "embed-v4.0") {
  CohereEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = SecretStr(kKey);
  options.base_url = server.base_url();
  return options;
}

// Counts the warnings that have both the opening sentence and the two suggested replacements. A
// line with only one of these parts adds 0, so a change to the wording shows up as a wrong count.
int truncation_warnings(const LogCapture& log) {
  int count = 0;
  for (const auto& line : log.texts(Level::warning))
    count += line.starts_with("Auto truncation (END) is deprecated and will be removed in version 0.7.") &&
             line.find("\n  1. truncation_config=TruncationConfig(...), or\n  2. default_hyperparameters={'truncate': "
                       "'END'}\nIn 0.7, inputs exceeding token limits will raise an error instead of being silently "
                       "truncated.") != std::string::npos;
  return count;
}

TEST(CohereEMInvokerConstruction, MultimodalModelsAndInputTypes) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* model;
    bool multimodal;
  };
  // Model names are matched whole and with case: "embed-v4.0" takes images, while "embed-v4.0x"
  // and "EMBED-V4.0" are treated as text-only.
  for (const Row& row : {Row{"embed-v4.0", true}, Row{"embed-english-v3.0", true}, Row{"embed-english-v2.0", false},
                         Row{"embed-v4.0x", false}, Row{"EMBED-V4.0", false}}) {
    SCOPED_TRACE(row.model);
    auto invoker = CohereEMInvoker::create(options_for(server, row.model));
    // The server is shared by all rows and its request list keeps growing, so the refusal is
    // checked against the count at this point and not against zero.
    const std::size_t before = server.requests_to(kPath).size();
    if (row.multimodal) {
      EXPECT_EQ(syncify(invoker->invoke(png())), to_vector(fake::image_embedding(0), 0));
      EXPECT_EQ((*server.requests_to(kPath).back().json)["images"], Json::array({png()->to_data_url()}));
    } else {
      // Refused before anything is sent: the batch's texts are not sent either.
      EXPECT_EQ(failure_text([&] { syncify(invoker->invoke(std::vector<EMContent>{"text", png()})); }),
                std::string("RidiziradValueError: The '") + row.model +
                    "' model does not support attachments. Pass text only or use a model that supports attachments.");
      EXPECT_EQ(server.requests_to(kPath).size(), before);
      // The same invoker still serves text after the refusal, so a refused batch leaves it usable.
      EXPECT_EQ(syncify(invoker->invoke("text alone")), to_vector(fake::text_embedding(0), 0));
    }
  }

  struct TypeRow {
    const char* name;
    // Either the enum member or its text is accepted, and both end up as the same string in the
    // request. The text must match exactly: "search_query" passes and "Search_Query" does not.
    std::variant<CohereInputType, std::string> given;
    const char* sent;  // nullptr: refused at construction
  };
  const std::vector<TypeRow> types = {
      {"default", CohereInputType::SEARCH_DOCUMENT, "search_document"},
      {"member", CohereInputType::SEARCH_QUERY, "search_query"},
      {"plain text", std::string("search_query"), "search_query"},
      {"invalid", std::string("Search_Query"), nullptr},
  };
  for (const auto& row : types) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    options.input_type = row.given;
    if (!row.sent) {
      EXPECT_EQ(failure_text([&] { CohereEMInvoker::create(options); }),
                "ValueError: 'Search_Query' is not a valid CohereInputType");
      continue;
    }
    auto invoker = CohereEMInvoker::create(options);
    // The accessor gives the wire string whichever form was supplied, and the request below has to
    // carry that same string.
    EXPECT_EQ(invoker->input_type(), row.sent);
    // A caller's own "input_type" is replaced in the request; the caller's mapping is left alone.
    const Kwargs call{{"input_type", "classification"}, {"truncate", "END"}};
    syncify(invoker->invoke("a", {.hyperparameters = call}));
    EXPECT_EQ((*server.requests_to(kPath).back().json)["input_type"], row.sent);
    EXPECT_EQ(call.values(), Json({{"input_type", "classification"}, {"truncate", "END"}}));
  }

  // The same class reached through the factory: the key comes as plain text credentials and the
  // base URL as a configuration entry. The model id read back has the provider prefix again.
  auto built = build_em_invoker("cohere/embed-v4.0", kKey, {{"base_url", server.base_url()}});
  EXPECT_EQ(built->class_name(), "CohereEMInvoker");
  EXPECT_EQ(built->model_id(), "cohere/embed-v4.0");
}

// The warning belongs to calls that have neither a truncation_config nor a "truncate"
// hyperparameter in effect. The rows check each way of silencing it, and the request is inspected
// as well, since silencing the warning by configuration must not add a "truncate" field.
TEST(CohereEMInvokerRequest, TruncationWarningAndTheLists) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* name;
    bool truncation_config;
    Kwargs defaults;
    Kwargs call;
    int warnings;
  };
  const std::vector<Row> rows = {
      {"neither", false, {}, {}, 1},
      {"a truncation config", true, {}, {}, 0},
      {"truncate in the call", false, {}, {{"truncate", "END"}}, 0},
      {"truncate in the defaults", false, {{"truncate", "END"}}, {}, 0},
      // A call's mapping replaces the defaults: no "truncate" goes out, and the warning is logged.
      {"defaults replaced by a call without it", false, {{"truncate", "END"}}, {{"max_tokens", 100}}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    options.common.default_hyperparameters = row.defaults;
    if (row.truncation_config) options.common.truncation_config = schema::TruncationConfig({.max_length = 100});
    auto invoker = CohereEMInvoker::create(options);
    // Opened after the invoker is created and anew for each row, so only warnings from this one
    // call are counted.
    LogCapture log;
    // An empty mapping is turned into no mapping, so that the defaults stay in force. Passing the
    // empty Kwargs itself would count as the call's own hyperparameters and would test a different
    // case.
    syncify(invoker->invoke({"a", "b"}, {.hyperparameters = row.call.empty() ? std::optional<Kwargs>() : row.call}));
    EXPECT_EQ(truncation_warnings(log), row.warnings);
    const Json sent = *server.requests_to(kPath).back().json;
    // The expected presence follows the mapping in effect: the call's if it has entries, otherwise
    // the defaults. In the last row the call holds only max_tokens, so the first half is false,
    // the second is false because the call is not empty, and "truncate" must be absent although
    // the defaults have it.
    EXPECT_EQ(sent.contains("truncate"), row.call.contains("truncate") || (row.call.empty() && row.defaults.contains("truncate")));
    // Both lists always go out, the empty one included.
    EXPECT_EQ(sent["texts"], Json::array({"a", "b"}));
    EXPECT_EQ(sent["images"], Json::array());
  }

  // Once per attempt: a retried call warns twice.
  server.on("POST", "/retry/v2/embed", std::vector<Reply>{fake::error_reply(429), Reply::json({{"id", "e"}, {"embeddings", {{"float", Json::array({{1.0}})}}}})});
  auto options = options_for(server);
  // The prefix leads to the scripted route, whose first reply is a 429 and whose second is a
  // vector, instead of the fake's usual routes.
  options.base_url = server.base_url() + "/retry";
  zintra_core::RetryConfig retry;
  // One retry means two attempts, hence the two warnings expected below. The zero delays keep the
  // test from waiting between them.
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  options.common.retry_config = retry;
  LogCapture log;
  syncify(CohereEMInvoker::create(options)->invoke("a"));
  EXPECT_EQ(truncation_warnings(log), 2);

  // An images-only batch sends an empty texts list.
  syncify(CohereEMInvoker::create(options_for(server))->invoke(png()));
  EXPECT_EQ((*server.requests_to(kPath).back().json)["texts"], Json::array());

  // A hyperparameter naming one of the call's own arguments: refused, nothing sent.
  const std::size_t before = server.requests_to(kPath).size();
  EXPECT_NE(failure_text([&] { syncify(CohereEMInvoker::create(options_for(server))->invoke("a", {.hyperparameters = Kwargs{{"texts", Json::array()}}})); })
                .find("AsyncV2Client.embed() got multiple values for keyword argument 'texts'"),
            std::string::npos);
  // The clash is found while the call's arguments are put together, so the request count stays
  // where it was.
  EXPECT_EQ(server.requests_to(kPath).size(), before);
}

// Texts and images travel in separate requests, and the vectors are put back by input position.
// For image, text, image the text request yields vector 0 for position 1, and the image request
// yields vectors 0 and 1 for positions 0 and 2.
TEST(CohereEMInvokerRequest, MixedBatchesComeBackInInputOrder) {
  FakeServer server;
  fake::add_routes(server);
  auto invoker = CohereEMInvoker::create(options_for(server));
  const std::size_t before = server.requests_to(kPath).size();
  const auto vectors = syncify(invoker->invoke(std::vector<EMContent>{png(), "words", png()}));
  EXPECT_EQ(vectors, (std::vector<Vector>{to_vector(fake::image_embedding(0), 0), to_vector(fake::text_embedding(0), 0),
                                          to_vector(fake::image_embedding(1), 0)}));
  const auto sent = server.requests_to(kPath);
  // Stops the test if the split went wrong, since the next lines index two new requests.
  ASSERT_EQ(sent.size(), before + 2) << "one request per kind";
  // The text request goes out first, although the batch begins with an image.
  EXPECT_EQ((*sent[before].json)["texts"], Json::array({"words"}));
  // Both images share one request, so a batch costs at most two requests here, not one per image.
  EXPECT_EQ((*sent[before + 1].json)["images"].size(), 2u);

  // No "float" among the caller's embedding types: nothing usable came back.
  EXPECT_NE(failure_text([&] { syncify(invoker->invoke("a", {.hyperparameters = Kwargs{{"embedding_types", Json::array({"int8"})}}})); })
                .find("no usable embedding vector for input 0 (null)"),
            std::string::npos);

  // A URL image has no bytes: refused before anything is sent.
  auto url = std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = std::string("https://media.example.com/cat.png"), .mime_type = std::string("image/png")});
  // Taken after the earlier calls on this server, so that only a request caused by the URL image
  // would change it.
  const std::size_t count = server.requests_to(kPath).size();
  EXPECT_NE(failure_text([&] { syncify(invoker->invoke(url)); }).find("Attachment data is empty. Provide non-empty attachment data and retry."),
            std::string::npos);
  EXPECT_EQ(server.requests_to(kPath).size(), count);
}

// The client's options are assembled from model_kwargs and the invoker's own settings. The
// base_url parameter wins over the one in model_kwargs, which is used only when the parameter is
// unset, but an api_key in model_kwargs is an error instead of being overridden.
TEST(CohereEMInvokerClient, OptionsAreACopyWithTheRetryTimeout) {
  FakeServer server;
  fake::add_routes(server);
  // The fake is mounted twice, so the path of the recorded request tells which base URL was used.
  fake::add_routes(server, "/from-kwargs");
  struct Row {
    const char* name;
    std::optional<std::string> base_url;  // the parameter
    const char* reached;                  // the prefix the request reached
  };
  for (const Row& row : {Row{"parameter over model_kwargs", server.base_url(), ""},
                         Row{"model_kwargs without the parameter", std::nullopt, "/from-kwargs"}}) {
    SCOPED_TRACE(row.name);
    auto options = options_for(server);
    // The second row clears the base URL that options_for filled in; otherwise the one in
    // model_kwargs would not get a chance.
    options.base_url = row.base_url;
    options.model_kwargs = Kwargs{{"timeout", 5}, {"base_url", server.base_url() + "/from-kwargs"}};
    const Json caller_before = options.model_kwargs.values();
    LogCapture log;
    // The log is already open here, because the warning about client_config may come as early as
    // construction.
    options.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
    // The wrapper class gives the test access to the client, whose final options can then be read
    // directly.
    auto invoker = OpenCohere::create(options);
    // The 5 from model_kwargs is replaced by 30.0 in the client, while the caller's mapping,
    // compared on the next line, still holds 5.
    EXPECT_EQ(invoker->client().options().timeout, 30.0);
    EXPECT_EQ(options.model_kwargs.values(), caller_before);
    syncify(invoker->invoke("a"));
    // Each row uses a different prefix, so one request is the right count for both even though the
    // server is shared.
    EXPECT_EQ(server.requests_to(std::string(row.reached) + kPath).size(), 1u);
    // client_config: only the base's warning.
    int ignored = 0;
    for (const auto& line : log.texts(Level::warning)) ignored += line.find("Ignoring client_config.") != std::string::npos;
    EXPECT_EQ(ignored, 1);
  }
  auto options = options_for(server);
  // options_for has already set a key, so the client would receive api_key twice. This is refused
  // when the invoker is created, before any call.
  options.model_kwargs = Kwargs{{"api_key", "other"}};
  EXPECT_EQ(failure_text([&] { CohereEMInvoker::create(options); }),
            "TypeError: AsyncClientV2() got multiple values for keyword argument 'api_key'");
}

// The wanted status is put into the model name, 429 becoming "status-429", so every status gets an
// invoker of its own. The statuses 401 and 498 map to the same authentication error, whereas 500
// and 503 are kept apart as internal and overloaded.
TEST(CohereEMInvokerErrors, StatusesThroughTheCohereStrategyAndTheKeyNeverShown) {
  FakeServer server;
  fake::add_routes(server);
  testing::expect_statuses(
      {{400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"},       {429, "ProviderRateLimitError"},
       {500, "ProviderInternalError"},    {503, "ProviderOverloadedError"}, {498, "ProviderAuthError"}},
      [&](int status) { return CohereEMInvoker::create(options_for(server, "status-" + std::to_string(status))); }, kKey);
}

TEST(CohereEMInvokerContract, KeepsIt) {
  FakeServer server;
  // Both lists are present in each request, even when one is empty, so the number of inputs is the
  // sum of their sizes: two texts and no images count as 2. The default 256 and the call's 512
  // differ so that the request shows which of them took effect.
  testing::check_em_provider_contract(testing::contract_on_fake(
      server,
      {.path = kPath,
       .answer = [](const RecordedRequest& r) { return fake::embed_reply(r); },
       .one_short = [](const RecordedRequest& r) { return fake::embed_reply(r, 1); },
       .retryable_error = fake::error_reply(429),
       .input_count = [](const Json& body) { return body.at("texts").size() + body.at("images").size(); }},
      {.build = testing::build_with<CohereEMInvoker>(options_for(server)),
       .hyperparameter = "output_dimension",
       .default_value = 256,
       .call_value = 512,
       .provider_name = "cohere"}));
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
