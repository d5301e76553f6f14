// TwelveLabsEMInvoker against the loopback TwelveLabs fake: the key, mixed input by model name,
// the client's options, tuples on a mixed-input model, the fields of each kind of item, the
// hyperparameters forwarded and refused, the reading of replies, the order of vectors, errors
// through the TwelveLabs strategy, and the provider contract.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../em_invoker_test_kit.hpp"
#include "../em_provider_fake_kit.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/twelvelabs_fake.hpp"
#include "zintra_clients/twelvelabs/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/twelvelabs_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker {
namespace {

namespace fake = zintra_test_support::twelvelabs_fake;
using testing::failure_text;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::ScopedEnv;

// Sent by every request of a test that takes its options from `options_for` unchanged, and also
// handed to `expect_statuses`, so its text differs from the "tlk-env" of the environment rows and
// the two sources can't be confused.
constexpr const char* kKey = "tlk_canary_0123456789abcdef";
constexpr const char* kEmbed = "/embed";
constexpr const char* kEmbedV2 = "/embed-v2";

// The client and the request bound open to the tests.
class OpenTwelveLabs : public TwelveLabsEMInvoker {
 public:
  using TwelveLabsEMInvoker::client;
  using TwelveLabsEMInvoker::TwelveLabsEMInvoker;
  // The inherited `create` would build a plain `TwelveLabsEMInvoker`, without `bound` and with
  // `client` still closed. This one hides it and makes the derived type; the inherited
  // constructors let `make` build it.
  static std::shared_ptr<OpenTwelveLabs> create(Options options) { return make<OpenTwelveLabs>(std::move(options)); }
  std::size_t bound = 0;  // 0: the invoker's own

 protected:
  // Zero can't be used as a real bound here, since it means falling back to the base's own number.
  // The contract test sets 1, which keeps one item's request from overlapping the next.
  std::size_t max_concurrent_requests() const override {
    return bound ? bound : TwelveLabsEMInvoker::max_concurrent_requests();
  }
};

// Every invoker here is pointed at the loopback fake through `base_url`; replacing `model_kwargs`
// without repeating that key would lose the fake's address. Tests change the returned copy before
// they call `create`, because the invoker is built from the options given at that moment.
TwelveLabsEMInvoker::Options options_for(const FakeServer& server, std::string model = "marengo3.0") {
  TwelveLabsEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = SecretStr(kKey);
  options.model_kwargs = Kwargs{{"base_url", server.base_url()}};
  return options;
}

std::shared_ptr<schema::Attachment> attachment(std::string bytes, std::string filename) {
  return std::make_shared<schema::Attachment>(schema::Attachment::from_bytes(std::move(bytes), std::move(filename)));
}
// The length is given because the bytes hold zeros: built from the bare literal, the string would
// end at the first one, after 8 bytes. The 16 are the 8-byte PNG signature, four length bytes and
// "IHDR", and the expected file sizes and `file_vector(16)` below depend on that number.
std::shared_ptr<schema::Attachment> png() { return attachment(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "pixel.png"); }
// Sixteen bytes again: "RIFF", four size bytes, "WAVE" and "fmt " with its trailing space. Without
// the explicit length the string would stop after the fifth byte, at the first zero.
std::shared_ptr<schema::Attachment> wav() { return attachment(std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "tone.wav"); }
std::shared_ptr<schema::Attachment> mp4() {
  // The literal is split after `\x18` because a hex escape takes every hex digit that follows, and
  // the "f" of "ftyp" is one. The length of 24 is needed even more here: the first byte is zero,
  // so the bare literal would give an empty string.
  return attachment(std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "clip.mp4");
}
// Returned as a pointer to the base `Attachment`, so that URL and byte attachments can stand in
// the same tuples and rows. The MIME type is passed by the test, which thereby picks the kind of
// item: image, audio or video.
std::shared_ptr<schema::Attachment> url_of(const char* url, const char* mime_type) {
  return std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = std::string(url), .mime_type = std::string(mime_type)});
}

// Reads the newest POST to the embed path, so multi-input requests and video tasks, which go to
// other paths, are not seen. At least one such request must have arrived, since `back()` on an
// empty list is undefined.
Json last_form(const FakeServer& server) { return fake::form_of(server.requests_to("POST", kEmbed).back()); }

TEST(TwelveLabsEMInvokerConstruction, KeyMixedInputAndClientOptions) {
  FakeServer server;
  fake::add_routes(server);
  struct KeyRow {
    const char* name;
    std::optional<std::string> given;
    const char* env;
    const char* sent;  // nullptr: refused
  };
  // The first row sets both sources, so it shows that a given key wins over the environment. The
  // second shows that an empty key counts as no key: "" is passed and "tlk-env" is sent. The last
  // has neither source and must be refused.
  for (const KeyRow& row : {KeyRow{"given", std::string(kKey), "tlk-env", kKey},
                            KeyRow{"empty, from the environment", std::string(""), "tlk-env", "tlk-env"},
                            KeyRow{"unset, from the environment", std::nullopt, "tlk-env", "tlk-env"},
                            KeyRow{"none", std::nullopt, nullptr, nullptr}}) {
    SCOPED_TRACE(row.name);
    // Lives for one row and has to be in place before `create`, which is where a missing key is
    // refused.
    ScopedEnv env("TWELVELABS_API_KEY", row.env);
    auto options = options_for(server);
    options.api_key = row.given ? std::optional<SecretStr>(SecretStr(*row.given)) : std::nullopt;
    if (!row.sent) {
      // Refused first: a fuser mapping the base would refuse too is never looked at.
      options.common.vector_fuser = Json::object();
      EXPECT_EQ(failure_text([&] { TwelveLabsEMInvoker::create(options); }),
                "RidiziradValueError: The API key is missing. Provide `api_key` or set the 'TWELVELABS_API_KEY' "
                "environment variable and retry.");
      continue;
    }
    // The key is checked on a real request, at the header the server recorded, and not on the
    // invoker's own state. `value_or("")` turns a missing header into a failed comparison.
    syncify(TwelveLabsEMInvoker::create(options)->invoke("a"));
    EXPECT_EQ(server.requests_to(kEmbed).back().header("x-api-key").value_or(""), row.sent);
  }

  // The model name is matched with its case: "marengo3.0" takes mixed input, while "Marengo3.0"
  // with a capital does not.
  for (const auto& [model, mixed] : std::vector<std::pair<const char*, bool>>{
           {"marengo3.0", true}, {"Marengo3.0", false}, {"marengo2.7", false}}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(TwelveLabsEMInvoker::create(options_for(server, model))->mix_modalities(), mixed);
  }

  // The retry configuration's timeout over the caller's, on a copy of the caller's mapping.
  auto options = options_for(server);
  // The caller asks for 5 and no retry configuration is set here, so the expected 30.0 comes from
  // the default one. Both the live client and the recorded client arguments must show it.
  options.model_kwargs = Kwargs{{"base_url", server.base_url()}, {"timeout", 5}};
  // A copy taken before `create`, compared afterwards to show that putting 30.0 over the caller's
  // 5 left the caller's own mapping alone.
  const Json caller_before = options.model_kwargs.values();
  auto invoker = OpenTwelveLabs::create(options);
  EXPECT_EQ(invoker->client().options().timeout, 30.0);
  EXPECT_EQ(invoker->client_kwargs().values()["timeout"], 30.0);
  EXPECT_EQ(options.model_kwargs.values(), caller_before);

  // The same invoker reached through the builder: the part before the slash selects the class and
  // the rest is the model name. The request that follows proves that the key and `model_kwargs`
  // arrived as well, since it is answered by the fake.
  auto built = build_em_invoker("twelvelabs/marengo3.0", kKey, {{"model_kwargs", {{"base_url", server.base_url()}}}});
  EXPECT_EQ(built->class_name(), "TwelveLabsEMInvoker");
  EXPECT_EQ(syncify(built->invoke("abc")), to_vector(fake::text_vector("abc"), 0));
}

// A tuple takes one of two paths. Texts alone are joined by newlines and go to the embed path as a
// single text, with a warning; as soon as an image is present, one JSON request goes to the
// multi-input path. Each row fills in the form or the multi-input body, and the null one tells the
// loop which path to check.
TEST(TwelveLabsEMInvokerRequest, TuplesOnAMixedInputModelWithoutFuser) {
  FakeServer server;
  fake::add_routes(server);
  auto invoker = TwelveLabsEMInvoker::create(options_for(server));
  const std::string png_base64 = zintra_core::text::base64_encode(png()->data);
  const auto cat = url_of("https://media.example.com/cat.png", "image/png");
  struct Row {
    const char* name;
    std::vector<EMContentItem> tuple;
    Json form;         // the embed call's text, or null
    Json multi_input;  // the multi-input request, or null
  };
  // Texts are gathered ahead of the media wherever they stand: "a", image, "b" gives the input
  // text "a\nb" and one media source. Several images keep their tuple order, and with no text the
  // `input_text` field is absent, not empty.
  const std::vector<Row> rows = {
      {"two texts: one text", {"a", "b"}, "a\nb", nullptr},
      {"empty: the empty text", {}, "", nullptr},
      {"text and PNG", {"a", png()}, nullptr,
       {{"input_text", "a"}, {"media_sources", Json::array({{{"media_type", "image"}, {"base64_string", png_base64}}})}}},
      {"texts and an image URL", {"a", cat, "b"}, nullptr,
       {{"input_text", "a\nb"}, {"media_sources", Json::array({{{"media_type", "image"}, {"url", "https://media.example.com/cat.png"}}})}}},
      {"images only", {png(), cat}, nullptr,
       {{"media_sources", Json::array({{{"media_type", "image"}, {"base64_string", png_base64}},
                                       {{"media_type", "image"}, {"url", "https://media.example.com/cat.png"}}})}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so that a warning raised by an earlier tuple is not counted
    // against a later one.
    LogCapture log;
    const Vector vector = syncify(invoker->invoke(EMContent(row.tuple)));
    const auto warnings = log.texts(Level::warning);
    // Tests for null and not for emptiness, because the empty tuple expects a real text field
    // holding "". That string is not null, so the row is still checked on the embed path.
    if (!row.form.is_null()) {
      EXPECT_EQ(warnings, std::vector<std::string>{"Tuple of text content provided, embedding as single modality."});
      EXPECT_EQ(last_form(server), Json({{"model_name", "marengo3.0"}, {"text", row.form}}));
      EXPECT_EQ(vector, to_vector(fake::text_vector(row.form.get<std::string>()), 0));
      continue;
    }
    EXPECT_TRUE(warnings.empty());
    const Json sent = *server.requests_to("POST", kEmbedV2).back().json;
    // The whole body is compared, so a stray field fails the row as surely as a missing one.
    EXPECT_EQ(sent, Json({{"input_type", "multi_input"}, {"model_name", "marengo3.0"}, {"multi_input", row.multi_input}}));
    // The fake's vector is worked out from the `multi_input` it is given, so a match also ties the
    // returned vector to this row's request.
    EXPECT_EQ(vector, to_vector(fake::multi_input_vector(row.multi_input), 0));
  }
  // Audio and video are no members of a multi-input request; nothing is sent.
  const std::size_t before = server.request_count();
  for (const auto& [member, mime] : std::vector<std::pair<std::shared_ptr<schema::Attachment>, std::string>>{
           {wav(), wav()->mime_type}, {mp4(), mp4()->mime_type}, {url_of("https://m.example.com/a.mp3", "audio/mpeg"), "audio/mpeg"}}) {
    SCOPED_TRACE(mime);
    // The extra capture gives the lambda an ordinary reference in place of the structured binding.
    // The request count taken before the loop is compared once after it, so one request sent for
    // any of the three members is enough to fail.
    const std::string text =
        failure_text([&, &member = member] { syncify(invoker->invoke(EMContent(std::vector<EMContentItem>{"a", member}))); });
    EXPECT_TRUE(text.starts_with("RidiziradValueError: ")) << text;
    EXPECT_NE(text.find("Unsupported attachment type in mix modality input: " + mime +
                        ". Only text and image are supported. Pass text or image content and retry."),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(server.request_count(), before);
}

TEST(TwelveLabsEMInvokerRequest, FieldsOfEachKindAndWhereTheVectorIsRead) {
  FakeServer server;
  fake::add_routes(server);
  auto invoker = TwelveLabsEMInvoker::create(options_for(server, "marengo2.7"));
  struct Row {
    const char* name;
    EMContent item;
    Json form;
    Json vector;
  };
  // Kept in a variable because its bytes are compared again after the loop, with those the server
  // received, and once more in the parse hooks' records.
  const auto picture = png();
  const std::vector<Row> rows = {
      {"text", "hello", {{"model_name", "marengo2.7"}, {"text", "hello"}}, fake::text_vector("hello")},
      {"PNG: a file part of its type", picture,
       {{"model_name", "marengo2.7"}, {"image_file", {{"filename", "pixel.png"}, {"content_type", "image/png"}, {"size", 16}}}},
       fake::file_vector(16)},
      {"WAV: a file part", wav(),
       {{"model_name", "marengo2.7"}, {"audio_file", {{"filename", "tone.wav"}, {"content_type", wav()->mime_type}, {"size", 16}}}},
       fake::file_vector(16)},
      {"audio URL", url_of("https://media.example.com/talk.mp3", "audio/mpeg"),
       {{"model_name", "marengo2.7"}, {"audio_url", "https://media.example.com/talk.mp3"}},
       fake::url_vector("https://media.example.com/talk.mp3")},
      {"image URL", url_of("https://media.example.com/cat.png", "image/png"),
       {{"model_name", "marengo2.7"}, {"image_url", "https://media.example.com/cat.png"}},
       fake::url_vector("https://media.example.com/cat.png")},
  };
  // Attachments held as bytes travel as `<kind>_file` parts and URLs as `<kind>_url` fields, where
  // the kind is the first half of the MIME type. For a file the form records the name, the type
  // and the size, 16 for both samples.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(syncify(invoker->invoke(row.item)), to_vector(row.vector, 0));
    EXPECT_EQ(last_form(server), row.form);
  }
  // The file's bytes went as they are.
  EXPECT_EQ(server.requests_to("POST", kEmbed)[1].parts.back().data, picture->data);

  // The parse hooks' records: the file's bytes as binary, a MIME type that does not split in two
  // as Python's unpacking fails.
  class Hooks : public TwelveLabsEMInvoker {
   public:
    using TwelveLabsEMInvoker::parse_attachment;
    using TwelveLabsEMInvoker::parse_text;
    using TwelveLabsEMInvoker::TwelveLabsEMInvoker;
    // Makes a `Hooks`, whose using-declarations open the two parse methods; they are called
    // directly, so no request is involved here.
    static std::shared_ptr<Hooks> create(Options options) { return make<Hooks>(std::move(options)); }
  };
  auto hooks = Hooks::create(options_for(server));
  EXPECT_EQ(hooks->parse_text("t"), Json({{"input_key", "text"}, {"value", "t"}, {"output_key", "text_embedding"}}));
  // "image/png" yields both names: its first half becomes `image_file` for the request and
  // `image_embedding` for the output. A binary JSON value never equals a string one, so the
  // comparison also fails if the bytes were stored as text.
  EXPECT_EQ(hooks->parse_attachment(*picture),
            Json({{"input_key", "image_file"}, {"value", Json::binary({picture->data.begin(), picture->data.end()})}, {"output_key", "image_embedding"}}));
  // A copy, so the shared `picture` keeps its proper type. "image" without a slash splits into one
  // piece where two are needed.
  schema::Attachment odd = *picture;
  odd.mime_type = "image";
  EXPECT_EQ(failure_text([&] { hooks->parse_attachment(odd); }), "ValueError: not enough values to unpack (expected 2, got 1)");
}

TEST(TwelveLabsEMInvokerRequest, HyperparametersForwardedAndRefused) {
  FakeServer server;
  fake::add_routes(server);
  auto invoker = TwelveLabsEMInvoker::create(options_for(server));
  // The video groups stay off the other requests; everything else goes as it is.
  const Kwargs hyperparameters{{"video_embed_create_params", {{"video_clip_length", 6}}},
                               {"video_embedding_options", Json::array({"visual"})},
                               {"audio_start_offset_sec", 1.5}};
  syncify(invoker->invoke("a", {.hyperparameters = hyperparameters}));
  // Form fields are text, so the number 1.5 arrives as "1.5". Comparing the whole form also shows
  // that neither video group slipped in.
  EXPECT_EQ(last_form(server), Json({{"model_name", "marengo3.0"}, {"text", "a"}, {"audio_start_offset_sec", "1.5"}}));
  syncify(invoker->invoke(EMContent(std::vector<EMContentItem>{"a", png()}), {.hyperparameters = hyperparameters}));
  const Json sent = *server.requests_to("POST", kEmbedV2).back().json;
  EXPECT_FALSE(sent.contains("video_embed_create_params"));
  // The multi-input request has a JSON body, so the same value stays a number here.
  EXPECT_EQ(sent["audio_start_offset_sec"], 1.5);

  // A hyperparameter that repeats a fixed argument: TypeError, nothing sent.
  struct Row {
    const char* name;
    EMContent item;
    Kwargs hyperparameters;
    const char* error;
  };
  // A clash is judged against the arguments of the request the item leads to: `text` is refused
  // for a text item because the content fills it already. Multi-input refuses both `model` and
  // `model_name`, although the body it sends carries the latter alone.
  const std::vector<Row> rows = {
      {"embed: model_name", "a", {{"model_name", "x"}}, "EmbedClient.create() got multiple values for keyword argument 'model_name'"},
      {"embed: the content's own argument", "a", {{"text", "x"}}, "EmbedClient.create() got multiple values for keyword argument 'text'"},
      {"multi-input: model", EMContent(std::vector<EMContentItem>{"a", png()}), {{"model", "x"}},
       "V2Client.create() got multiple values for keyword argument 'model'"},
      {"multi-input: model_name", EMContent(std::vector<EMContentItem>{"a", png()}), {{"model_name", "x"}},
       "V2Client.create() got multiple values for keyword argument 'model_name'"},
  };
  // Taken after the two successful calls above, so the final comparison covers the refused rows
  // alone.
  const std::size_t before = server.request_count();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = failure_text([&] { syncify(invoker->invoke(row.item, {.hyperparameters = row.hyperparameters})); });
    EXPECT_NE(text.find(row.error), std::string::npos) << text;
  }
  EXPECT_EQ(server.request_count(), before);
}

TEST(TwelveLabsEMInvokerReply, ShapesErrorsAndOrder) {
  FakeServer server;
  fake::add_routes(server);
  struct Row {
    const char* name;
    const char* model;
    EMContent item;
    const char* error;
  };
  // The model name doubles as the instruction to the fake: "empty-segments" and "no-vector" pick
  // the malformed reply. An empty segment list and a segment lacking its vector are different
  // failures, the first a `RidiziradRuntimeError`, the second a provider error that names the
  // input by its index, 0.
  const std::vector<Row> rows = {
      {"empty segments on a text: the video wording", "empty-segments", "a",
       "RidiziradRuntimeError: The video embedding request failed. Check the video input and retry."},
      {"empty segments on an image", "empty-segments", png(),
       "RidiziradRuntimeError: The video embedding request failed. Check the video input and retry."},
      {"a segment without a vector", "no-vector", "a",
       "ProviderInternalError: ProviderInternalError: [TwelveLabsEMInvoker] The provider returned no usable embedding vector for input 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, because the model that selects the reply is part of the options.
    auto invoker = TwelveLabsEMInvoker::create(options_for(server, row.model));
    const std::string text = failure_text([&] { syncify(invoker->invoke(row.item)); });
    EXPECT_TRUE(text.starts_with(row.error)) << text;
  }
  auto mixed = TwelveLabsEMInvoker::create(options_for(server));
  // Here the text steers the fake, not the model name, since the model has to be "marengo3.0" for
  // a tuple to be accepted as mixed input. The message also differs from the embed path's: it
  // speaks of the embedding request, not of video.
  EXPECT_TRUE(failure_text([&] { syncify(mixed->invoke(EMContent(std::vector<EMContentItem>{"empty-data", png()}))); })
                  .starts_with("RidiziradRuntimeError: The embedding request failed. Check the input and retry."));

  // Later items answer first; the vectors come back in input order.
  const std::vector<EMContent> items = {"sleep-300", "sleep-150", "c"};
  const auto vectors = syncify(mixed->invoke(items));
  EXPECT_EQ(vectors, (std::vector<Vector>{to_vector(fake::text_vector("sleep-300"), 0), to_vector(fake::text_vector("sleep-150"), 0),
                                          to_vector(fake::text_vector("c"), 0)}));

  // Status errors through the TwelveLabs strategy.
  testing::expect_statuses(
      {{429, "ProviderRateLimitError"}, {401, "ProviderAuthError"}, {400, "ProviderInvalidArgsError"},
       {404, "ModelNotFoundError"}, {503, "ProviderInternalError"}},
      [&](int status) { return TwelveLabsEMInvoker::create(options_for(server, "status-" + std::to_string(status))); }, kKey);
}

TEST(TwelveLabsEMInvokerContract, KeepsIt) {
  FakeServer server;
  // Each request carries one item, so a text form counts as one input and a reply cannot come back
  // one vector short; that is why `one_short` is the ordinary answer and `request_per_item` is
  // set. The server is captured by reference and declared first, so it outlives the contract
  // object.
  auto contract = testing::contract_on_fake(
      server,
      {.path = kEmbed,
       .answer = [](const RecordedRequest& r) { return fake::embed_reply(r); },
       .one_short = [](const RecordedRequest& r) { return fake::embed_reply(r); },
       .retryable_error = fake::error_reply(429),
       .input_count = [](const Json& form) -> std::size_t { return form.contains("text") ? 1 : 0; }},
      {.build = [&server](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
         auto options = options_for(server, "marengo2.7");
         // Replaces the common part as a whole with what the contract asks for, while the model,
         // the key and the fake's address from `options_for` remain.
         options.common = std::move(common);
         auto invoker = OpenTwelveLabs::create(std::move(options));
         // One request at a time, so the recorded forms follow one another in sending order and
         // don't race each other to the server.
         invoker->bound = 1;
         return invoker;
       },
       .hyperparameter = "embedding_option",
       .default_value = "visual",
       .call_value = "audio",
       .provider_name = "twelvelabs",
       .request_per_item = true});
  // The requests are forms: their fields as one object.
  contract.requests = [&server] {
    // Rebuilt from the server's records at each call, so the contract sees the requests made up to
    // that point.
    std::vector<Json> forms;
    for (const auto& request : server.requests_to("POST", kEmbed)) forms.push_back(fake::form_of(request));
    return forms;
  };
  testing::check_em_provider_contract(contract);
}

// ---- The video path -------------------------------------------------------------------------------

constexpr const char* kTasks = "/embed/tasks";

// An average fuser that counts its fusions.
class SpyFuser : public AverageVectorFuser {
 public:
  // Mutable because `do_fuse` is const, and atomic so that the count holds even if the fusion runs
  // on a thread other than the test's.
  mutable std::atomic<int> calls{0};

 protected:
  // Counts and then leaves the arithmetic to the average, so results with the spy are the plain
  // averages: {1, 2} and {3, 6} give {2, 4}.
  zintra_core::Task<Vector> do_fuse(std::vector<Vector> vectors) const override {
    ++calls;
    auto fusing = AverageVectorFuser::do_fuse(std::move(vectors));
    Vector fused = co_await std::move(fusing);
    co_return fused;
  }
};

// Video needs a fuser, so without one given the built-in average is chosen by its type. A test
// that passes its own pointer keeps a share of it and can read its count afterwards.
TwelveLabsEMInvoker::Options video_options(const FakeServer& server, std::shared_ptr<BaseVectorFuser> fuser = nullptr) {
  auto options = options_for(server);
  options.common.vector_fuser = fuser ? VectorFuserArg(fuser) : VectorFuserArg(schema::VectorFuserType::AVERAGE);
  return options;
}

// Quick polling, so that a test waits milliseconds, not the default five seconds.
const Kwargs kQuickPolls{{"wait_for_done_params", {{"sleep_interval", 0.01}}}};

// Linux lists one entry under /proc/self/task for each thread of the process, so the number
// includes the calling thread and the fake server's.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A video is not answered in one request: a task is created, its status is read until the wait
// ends, and the result is then retrieved. The scripted statuses are handed out one per read, so
// three of them must give three status lines between the created and completed ones.
TEST(TwelveLabsVideo, CreatedAwaitedRetrievedWithTheirLogLines) {
  FakeServer server;
  auto board = fake::add_routes(server);
  board->script("https://v.example.com/a.mp4", {.id = "t-a", .statuses = {"pending", "processing", "ready"}});
  auto invoker = TwelveLabsEMInvoker::create(video_options(server));
  LogCapture log;
  const Vector vector = syncify(invoker->invoke(url_of("https://v.example.com/a.mp4", "video/mp4"), {.hyperparameters = kQuickPolls}));
  EXPECT_EQ(vector, to_vector(fake::url_vector("https://v.example.com/a.mp4"), 0));
  // The creation always asks for both scopes.
  EXPECT_EQ(fake::form_of(server.requests_to("POST", kTasks).back()),
            Json({{"model_name", "marengo3.0"}, {"video_url", "https://v.example.com/a.mp4"},
                  {"video_embedding_scope", Json::array({"video", "clip"})}}));
  std::vector<std::string> lines;
  // The capture holds every info line, so others are filtered out before the order is compared.
  for (const auto& text : log.texts(Level::info))
    if (text.starts_with("Video embedding task")) lines.push_back(text);
  EXPECT_EQ(lines, (std::vector<std::string>{"Video embedding task created with ID: t-a",
                                             "Video embedding task status: pending for task: t-a",
                                             "Video embedding task status: processing for task: t-a",
                                             "Video embedding task status: ready for task: t-a",
                                             "Video embedding task completed with ID: t-a"}));

  // A local video goes as the file itself.
  const auto clip = mp4();
  // No script exists for this clip, so the fake answers with its default task, and the vector
  // follows from the file's 24 bytes.
  EXPECT_EQ(syncify(invoker->invoke(clip, {.hyperparameters = kQuickPolls})), to_vector(fake::file_vector(clip->data.size()), 0));
  const RecordedRequest sent = server.requests_to("POST", kTasks).back();
  EXPECT_EQ(fake::form_of(sent)["video_file"], Json({{"filename", "clip.mp4"}, {"content_type", clip->mime_type}, {"size", clip->data.size()}}));
  // Index 1 also fixes the place of the file in the form: second.
  EXPECT_EQ(sent.parts[1].data, clip->data);
}

TEST(TwelveLabsVideo, RefusalsBeforeSendingAndFailedTasks) {
  FakeServer server;
  auto board = fake::add_routes(server);
  const auto video = url_of("https://v.example.com/a.mp4", "video/mp4");
  // Without a fuser: the fuser-required error, and no request for the video.
  auto unfused = TwelveLabsEMInvoker::create(options_for(server));
  // The text item needs no fuser, yet the call as a whole fails on the video beside it.
  EXPECT_EQ(failure_text([&] { syncify(unfused->invoke({EMContent("a"), EMContent(video)})); }),
            "RidiziradValueError: Vector fuser is required to process video embedding. Provide a vector fuser and retry.");
  EXPECT_TRUE(server.requests_to("POST", kTasks).empty());

  // A group naming a fixed argument of its request: TypeError before that request.
  auto invoker = TwelveLabsEMInvoker::create(video_options(server));
  struct GroupRow {
    const char* name;
    Json hyperparameters;
    const char* error;
    std::size_t creates;  // the creations the fake saw by then
  };
  // The rows share one server, so `creates` is a running total and their order matters. Clashes in
  // the create group stop before any task exists, hence 0 three times. Clashes in the wait and
  // retrieve groups surface after the creation, so each leaves one more task behind: 1, 2, 3. A
  // null `callback` still counts as given, because the name alone makes the clash.
  const std::vector<GroupRow> groups = {
      {"create: the scopes", {{"video_embed_create_params", {{"video_embedding_scope", Json::array({"video"})}}}},
       "EmbedTasksClient.create() got multiple values for keyword argument 'video_embedding_scope'", 0},
      {"create: the model", {{"video_embed_create_params", {{"model_name", "m"}}}},
       "EmbedTasksClient.create() got multiple values for keyword argument 'model_name'", 0},
      {"create: the video", {{"video_embed_create_params", {{"video_url", "https://v.example.com/b.mp4"}}}},
       "EmbedTasksClient.create() got multiple values for keyword argument 'video_url'", 0},
      {"wait: the callback", {{"wait_for_done_params", {{"callback", nullptr}}}},
       "EmbedTasksClient.wait_for_done() got multiple values for keyword argument 'callback'", 1},
      {"wait: the id", {{"wait_for_done_params", {{"task_id", "x"}, {"sleep_interval", 0.01}}}},
       "EmbedTasksClient.wait_for_done() got multiple values for keyword argument 'task_id'", 2},
      {"retrieve: the id", {{"wait_for_done_params", {{"sleep_interval", 0.01}}}, {"video_embed_retrieve_params", {{"task_id", "x"}}}},
       "EmbedTasksClient.retrieve() got multiple values for keyword argument 'task_id'", 3},
  };
  for (const GroupRow& row : groups) {
    SCOPED_TRACE(row.name);
    const std::string text =
        failure_text([&] { syncify(invoker->invoke(video, {.hyperparameters = Kwargs::from_json(row.hyperparameters)})); });
    EXPECT_NE(text.find(row.error), std::string::npos) << text;
    EXPECT_EQ(server.requests_to("POST", kTasks).size(), row.creates);
  }

  // Any status but "ready" at the end of the wait is the task's failure, naming it; a status the
  // wait does not know keeps it polling.
  for (const auto& statuses : std::vector<std::vector<std::string>>{{"processing", "failed"}, {"weird", "failed"}}) {
    SCOPED_TRACE(statuses.front());
    // Both rounds script the same URL and id. The count of status reads has to start again with
    // each script, or the second round would find 4 instead of 2.
    board->script("https://v.example.com/f.mp4", {.id = "t-f", .statuses = statuses});
    EXPECT_EQ(failure_text([&] { syncify(invoker->invoke(url_of("https://v.example.com/f.mp4", "video/mp4"), {.hyperparameters = kQuickPolls})); }),
              "RidiziradRuntimeError: Video embedding task failed with ID: t-f. Submit the video embedding again and retry.");
    EXPECT_EQ(board->status_reads("t-f"), 2u);
  }
}

// The fuser is for several whole-video segments alone. Clip segments are ignored, segments without
// a vector are skipped, a single remaining vector is returned unfused, and none at all is an
// error, whether the list is missing, the embedding is null or it holds clips only.
TEST(TwelveLabsVideo, SegmentsToOneVector) {
  FakeServer server;
  auto board = fake::add_routes(server);
  auto spy = std::make_shared<SpyFuser>();
  auto invoker = TwelveLabsEMInvoker::create(video_options(server, spy));
  auto segment = [](const char* scope, Json vector) {
    return Json{{"float", std::move(vector)}, {"embedding_scope", scope}, {"embedding_option", "visual"}};
  };
  const char* no_segments = "RidiziradValueError: No video segments found in video embedding response. Check that the video is valid, then retry.";
  struct Row {
    const char* name;
    Json video_embedding;  // null with null_embedding: a null "video_embedding"
    bool null_embedding;
    Json expected;  // a vector, or the error text
    int fusions;
  };
  // In the fused row, {1, 2} and {3, 6} average to (1+3)/2 = 2 and (2+6)/2 = 4. The {9, 9} clip
  // between them would pull the first value to 13/3 if it were let in, so the expected {2, 4} also
  // proves that it was left out.
  const std::vector<Row> rows = {
      {"clips only", {{"segments", Json::array({segment("clip", {1, 2}), segment("clip", {3, 4})})}}, false, no_segments, 0},
      {"one video segment among clips: as it is",
       {{"segments", Json::array({segment("clip", {9, 9}), segment("video", {1, 2}), segment("clip", {3, 4})})}}, false, {1, 2}, 0},
      {"two video segments: fused", {{"segments", Json::array({segment("video", {1, 2}), segment("clip", {9, 9}), segment("video", {3, 6})})}},
       false, {2, 4}, 1},
      {"a video segment without a vector is skipped",
       {{"segments", Json::array({segment("video", nullptr), {{"embedding_scope", "video"}}, segment("video", {5, 7})})}}, false, {5, 7}, 0},
      {"no segment list", {{"metadata", Json::object()}}, false, no_segments, 0},
      {"a null video embedding", nullptr, true, no_segments, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Scripts are looked up by URL, so each row gets one of its own, from s1.mp4 to s6.mp4.
    const std::string url = "https://v.example.com/s" + std::to_string(++n) + ".mp4";
    board->script(url, {.statuses = {"ready"}, .video_embedding = row.video_embedding, .null_embedding = row.null_embedding});
    // One spy serves all rows, so its count is compared as a difference and not as a total.
    const int before = spy->calls;
    // The type of `expected` decides the check: a JSON string is the error text, an array is the
    // vector.
    if (row.expected.is_string()) {
      EXPECT_EQ(failure_text([&] { syncify(invoker->invoke(url_of(url.c_str(), "video/mp4"))); }), row.expected.get<std::string>());
    } else {
      EXPECT_EQ(syncify(invoker->invoke(url_of(url.c_str(), "video/mp4"))), to_vector(row.expected, 0));
    }
    EXPECT_EQ(spy->calls - before, row.fusions);
  }
}

TEST(TwelveLabsVideo, EachGroupReachesOnlyItsRequestAndIdsStayOneSegment) {
  FakeServer server;
  auto board = fake::add_routes(server);
  // An id with a slash in it would change the path if it were pasted in raw. It must be sent as
  // `..%2Fx`, which keeps it within one segment for the polls and the retrieval alike.
  board->script("https://v.example.com/a.mp4", {.id = "../x", .statuses = {"processing", "ready"}});
  auto invoker = TwelveLabsEMInvoker::create(video_options(server));
  // Three groups belong to one step each: creation, wait and retrieval. The fourth,
  // `video_embedding_options`, must reach none of them, which the exact form and the exact targets
  // below confirm, as "transcription" appears in neither.
  const Kwargs hyperparameters = Kwargs::from_json({{"video_embed_create_params", {{"video_clip_length", 6}}},
                                                    {"wait_for_done_params", {{"sleep_interval", 0.01}}},
                                                    {"video_embed_retrieve_params", {{"embedding_option", Json::array({"visual", "audio"})}}},
                                                    {"video_embedding_options", Json::array({"transcription"})}});
  syncify(invoker->invoke(url_of("https://v.example.com/a.mp4", "video/mp4"), {.hyperparameters = hyperparameters}));
  const auto requests = server.requests();
  // An assertion that ends the test, since the indices below rely on exactly four requests. The
  // two polls match the two scripted statuses.
  ASSERT_EQ(requests.size(), 4u);  // create, two polls, retrieve
  // The SDK's order of the form's fields: the clip length before the scopes.
  EXPECT_EQ(fake::form_of(requests[0]), Json({{"model_name", "marengo3.0"}, {"video_url", "https://v.example.com/a.mp4"},
                                              {"video_clip_length", "6"}, {"video_embedding_scope", Json::array({"video", "clip"})}}));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].target, "/embed/tasks/..%2Fx/status");
  }
  // The list from the retrieve group becomes one repeated query key per entry, in list order.
  EXPECT_EQ(requests[3].target, "/embed/tasks/..%2Fx?embedding_option=visual&embedding_option=audio");
}

TEST(TwelveLabsVideo, NoSecondTaskPerCallAndTheWaitEndsWithItsAttempt) {
  FakeServer server;
  auto board = fake::add_routes(server);
  zintra_core::RetryConfig retry;
  // Two retries allow three attempts, and the zero delays let them follow at once. If the failed
  // retrieval below were retried from the start, more than one task would be created.
  retry.max_retries = 2;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  retry.timeout = 30.0;
  auto options = video_options(server);
  options.common.retry_config = retry;
  auto invoker = TwelveLabsEMInvoker::create(options);

  // A retryable failure after the task exists: raised at once, one task.
  board->script("https://v.example.com/r.mp4", {.id = "t-r", .statuses = {"ready"}, .retrieve_status = 503});
  EXPECT_TRUE(failure_text([&] { syncify(invoker->invoke(url_of("https://v.example.com/r.mp4", "video/mp4"))); })
                  .starts_with("ProviderInternalError: "));
  EXPECT_EQ(server.requests_to("POST", kTasks).size(), 1u);
  // A failure before it exists: retried as usual.
  board->script("https://v.example.com/c.mp4", {.id = "t-c", .statuses = {"ready"}, .create_statuses = {429}});
  EXPECT_EQ(syncify(invoker->invoke(url_of("https://v.example.com/c.mp4", "video/mp4"))),
            to_vector(fake::url_vector("https://v.example.com/c.mp4"), 0));
  // The total so far: one creation for r.mp4, then two for c.mp4, the first answered with 429 and
  // the second accepted.
  EXPECT_EQ(server.requests_to("POST", kTasks).size(), 3u);
  // A second call is a new task.
  syncify(invoker->invoke(url_of("https://v.example.com/c.mp4", "video/mp4")));
  EXPECT_EQ(server.requests_to("POST", kTasks).size(), 4u);

  // The attempt's timeout ends the wait; nothing polls after it, and no thread waited. (The bounds
  // leave room for a loaded machine: unbounded, the stuck task's wait would never end.)
  retry.max_retries = 0;
  // With no retries left, this one attempt's half second is the whole time the call has. A new
  // invoker is needed, as the earlier one was created with 30 seconds.
  retry.timeout = 0.5;
  options.common.retry_config = retry;
  auto bounded = TwelveLabsEMInvoker::create(options);
  auto threads = std::make_shared<std::vector<std::size_t>>();
  // Taken after several complete calls, so threads which those left running are already counted
  // and a later rise can be put down to the wait.
  const std::size_t threads_before = thread_count();
  // Samples the thread count at each status read, while the wait is still in progress. The
  // callback shares ownership of the list through its captured pointer.
  board->on_status_read = [threads](const std::string&) { threads->push_back(thread_count()); };
  // The last scripted status is repeated for further reads, so a lone "processing" keeps this task
  // unfinished for good.
  board->script("https://v.example.com/stuck.mp4", {.id = "t-stuck", .statuses = {"processing"}});
  const auto start = std::chrono::steady_clock::now();
  const std::string text = failure_text([&] {
    syncify(bounded->invoke(url_of("https://v.example.com/stuck.mp4", "video/mp4"),
                            {.hyperparameters = Kwargs{{"wait_for_done_params", {{"sleep_interval", 0.02}}}}}));
  });
  EXPECT_TRUE(text.starts_with("TimeoutError: ")) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A poll the client wrote just before its time ran out may reach the fake's thread a little
  // later; a wait that went on would poll every 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t polls = board->status_reads("t-stuck");
  // Half a second at 20 ms between polls has room for about 25, so more than 2 shows that polling
  // really went on until the timeout.
  EXPECT_GT(polls, 2u);
  // Another 300 ms would fit some 15 polls of a wait that was still running, so an unchanged count
  // means that it has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(board->status_reads("t-stuck"), polls) << "polled after the attempt ended";
  board->on_status_read = nullptr;
  // With no samples the loop below would pass without checking anything.
  ASSERT_FALSE(threads->empty());
  for (std::size_t during : *threads) EXPECT_EQ(during, threads_before) << "a thread was started for the wait";
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker
