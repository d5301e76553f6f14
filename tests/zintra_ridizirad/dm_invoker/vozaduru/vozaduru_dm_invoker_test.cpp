// VozaDuruDMInvoker against the System One fake (support/systemone_fake.hpp): the key, the client
// keywords, the image opt-in header, formatting, answers, usage and metadata, the errors through
// the VozaDuru extractor, and the client lifecycle.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "../dm_provider_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/reply_queue.hpp"
#include "support/scoped_env.hpp"
#include "support/systemone_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace zintra_ridizirad::dm_invoker {
namespace {

using schema::DMQuestion;
using schema::DMQuestions;
using schema::DMValue;
using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
using M = DMValue::Mapping;
using S = DMValue::Sequence;
namespace fake = zintra_test_support::systemone_fake;

// The hooks under test, open, and the clients it built with whether each was closed when the
// reply was read.
class VdProbe : public testing::KeptClients<VozaDuruDMInvoker> {
 public:
  using KeptClients::KeptClients;
  // A test that names no key gets this one, so it needs no environment variable to build a probe.
  static std::shared_ptr<VdProbe> create(Options options) {
    return make<VdProbe>(std::move(options), options.api_key.value_or(SecretStr("vd-test-key-123")));
  }
  using VozaDuruDMInvoker::build_request_kwargs;
  using VozaDuruDMInvoker::client_kwargs;
  using VozaDuruDMInvoker::format_state;
  using VozaDuruDMInvoker::process_answer;
  using VozaDuruDMInvoker::process_metadata;
  using VozaDuruDMInvoker::process_usage;
  using VozaDuruDMInvoker::set_client_kwargs;
  // One entry for each reply read, in call order: true if the newest client was already closed by
  // then.
  std::vector<bool> closed_when_read;

 protected:
  // Looks at the client before handing the reply to the real hook, which is the moment the
  // lifecycle test is about. The hook is const, so the record is written through a const_cast; the
  // probes are created as non-const objects, which makes that write valid.
  schema::DMAnswers process_answers(const Json& response) const override {
    const auto built = clients();
    const_cast<VdProbe*>(this)->closed_when_read.push_back(!built.empty() && built.back()->is_closed());
    return VozaDuruDMInvoker::process_answers(response);
  }
};

std::shared_ptr<schema::Attachment> vd_png() { return testing::image("a.png", "\x89PNG\r\n\x1A\nxx"); }
// What vd_png() must look like on the wire. Its ten bytes give 16 base64 characters, two of them
// padding, so the two definitions have to change together.
const Json kVdImagePart = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgp4eA=="}}}};
const DMQuestions kVdNoul = {{"q", DMQuestion::noul("Refund?")}};

// The message of the TypeError that the InvokerRuntimeError raised by `call` was translated from.
std::string vd_translated_cause(const std::function<void()>& call) {
  // Returns a text in each of its outcomes, so a failed comparison shows what happened instead:
  // the debug info if another error was translated, or a fixed sentence if nothing was thrown.
  // Exceptions of other types pass through and fail the test.
  try {
    call();
  } catch (const exceptions::InvokerRuntimeError& e) {
    const auto& info = e.debug_info();
    // Checks for an object first because reading a key with value() from any other JSON type
    // throws.
    if (info.is_object() && info.value("error_type", "") == "TypeError") return info.value("original_message", "");
    return "translated from " + info.dump();
  }
  return "no translated TypeError";
}

class VozaDuruDM : public ::testing::Test {
 protected:
  // Sets up two paths on one server: the fake's own routes, which answer by themselves, and a
  // scripted path that answers from the queue.
  VozaDuruDM() {
    fake::add_routes(server_);
    server_.on("POST", "/scripted/v1/systemone", queue_.handler());
  }
  std::shared_ptr<VdProbe> invoker(std::string model = "jev-latest", Json model_kwargs = Json::object(),
                                   DMInvokerOptions common = {}, std::string prefix = "") {
    // A base_url given by the test wins, which lets a case point at a closed port or another
    // server. The prefix selects the scripted path.
    if (!model_kwargs.contains("base_url")) model_kwargs["base_url"] = server_.base_url() + prefix;
    return VdProbe::create({.model_name = std::move(model), .api_key = SecretStr("vd-test-key-123"),
                            .common = std::move(common), .model_kwargs = std::move(model_kwargs)});
  }
  // The replies are queued before the invoker is returned, so the first call already finds them.
  std::shared_ptr<VdProbe> scripted(std::vector<Reply> replies) {
    queue_.push(std::move(replies));
    return invoker("jev-latest", Json::object(), {}, "/scripted");
  }
  // Holds only what went to the plain path. Requests to the scripted path are recorded under their
  // own path and have to be asked for separately.
  std::vector<RecordedRequest> sent() const { return server_.requests_to("POST", "/v1/systemone"); }

  // Declared before the server so that it is destroyed after it: the server holds a handler
  // obtained from this queue.
  zintra_test_support::ReplyQueue queue_;
  FakeServer server_;
};

TEST_F(VozaDuruDM, KeyPackageAndClientKeywords) {
  {
    ScopedEnv env("VOZADURU_API_KEY", "vd-env-key-123");
    auto built = VozaDuruDMInvoker::create({.model_name = "jev", .api_key = SecretStr(""),
                                            .model_kwargs = {{"base_url", server_.base_url()}}});
    syncify(built->invoke("x", kVdNoul));
    // The key is checked on the request itself, which shows that the value from the environment
    // got as far as the client.
    EXPECT_EQ(sent().back().header("authorization").value_or(""), "Bearer vd-env-key-123");
  }
  {
    // The key error comes before the package check.
    ScopedEnv env("VOZADURU_API_KEY", nullptr);
    zintra_core::utils::OptionalPackageOverride absent("vozaduru_sdk", false);
    try {
      VozaDuruDMInvoker::create({.model_name = "jev"});
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.message(), "The API key is missing. Provide `api_key` or set the 'VOZADURU_API_KEY' environment variable and retry.");
    }
    // With a key present, the same absent package now gives the import error, which completes the
    // order of the two checks.
    EXPECT_THROW(VozaDuruDMInvoker::create({.model_name = "jev", .api_key = SecretStr("k-123456789")}), zintra_core::ImportError);
  }

  ScopedEnv no_host("VOZADURU_BASE_URL", nullptr);
  auto plain = VdProbe::create({.model_name = "jev"});
  // The keywords with nothing overridden. The client's own retries are off with max_retries 0, and
  // the timeout is in seconds.
  EXPECT_EQ(plain->client_kwargs(), (Json{{"api_key", "vd-test-key-123"}, {"base_url", "https://api.vozaduru.invalid"},
                                           {"model", "jev"}, {"retry", {{"max_retries", 0}}}, {"timeout", 30.0}}));
  {
    ScopedEnv host("VOZADURU_BASE_URL", "https://vd.example.test");
    EXPECT_EQ(VdProbe::create({.model_name = "jev"})->client_kwargs()["base_url"], "https://vd.example.test");
  }
  // Overrides replace whole values, and a keyword the defaults do not have is added without
  // complaint. Construction succeeds here even though the client will not accept "extra".
  auto overridden = VdProbe::create({.model_name = "jev",
                                     .model_kwargs = {{"timeout", 5}, {"extra", 1}, {"retry", {{"max_retries", 2}}}, {"base_url", "http://b"}}});
  EXPECT_EQ(overridden->client_kwargs(), (Json{{"api_key", "vd-test-key-123"}, {"base_url", "http://b"}, {"model", "jev"},
                                                {"retry", {{"max_retries", 2}}}, {"timeout", 5}, {"extra", 1}}));
  // The new keyword reaches the client, which refuses it when it is built (at the call).
  EXPECT_EQ(vd_translated_cause([&] { syncify(overridden->invoke("x", kVdNoul)); }),
            "AsyncVozaDuruClient.__init__() got an unexpected keyword argument 'extra'");
  // Refused on every call, not only the first.
  EXPECT_EQ(vd_translated_cause([&] { syncify(overridden->invoke("x", kVdNoul)); }),
            "AsyncVozaDuruClient.__init__() got an unexpected keyword argument 'extra'");
}

// Each call's client follows the keywords as they are at that call.
TEST_F(VozaDuruDM, EachClientFollowsTheCurrentClientKeywords) {
  auto probe = invoker();
  syncify(probe->invoke("x", kVdNoul));
  syncify(probe->invoke("x", kVdNoul));
  // Works on a copy: the changes below mean nothing to the probe until set_client_kwargs hands
  // them back.
  Json kwargs = probe->client_kwargs();
  kwargs["model"] = "jev-other";
  kwargs["api_key"] = "vd-other-key-456";
  probe->set_client_kwargs(kwargs);
  syncify(probe->invoke("x", kVdNoul));
  // Equal to the last keywords but not of their types: read again, and refused.
  kwargs["retry"] = {{"max_retries", 0.0}};
  // As JSON numbers 0 and 0.0 compare equal, so a plain equality check against the last keywords
  // would wrongly reuse the earlier reading and let this call through.
  probe->set_client_kwargs(kwargs);
  EXPECT_THROW(syncify(probe->invoke("x", kVdNoul)), std::exception);
  kwargs["retry"] = {{"max_retries", 0}};
  kwargs["extra"] = 1;
  // The integer is back in retry, so the unknown keyword is the one thing left to refuse.
  probe->set_client_kwargs(kwargs);
  EXPECT_EQ(vd_translated_cause([&] { syncify(probe->invoke("x", kVdNoul)); }),
            "AsyncVozaDuruClient.__init__() got an unexpected keyword argument 'extra'");
  const auto requests = sent();
  // Five calls were made, but the two with refused keywords failed before sending anything.
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> models, keys;
  for (const auto& request : requests) {
    models.push_back(request.json.value_or(Json::object()).value("model", ""));
    keys.push_back(request.header("authorization").value_or(""));
  }
  EXPECT_EQ(models, (std::vector<std::string>{"jev-latest", "jev-latest", "jev-other"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"Bearer vd-test-key-123", "Bearer vd-test-key-123", "Bearer vd-other-key-456"}));
  EXPECT_EQ(probe->clients().size(), 3u);  // the failed readings made none
  // The first two calls had the same keywords and still got a client each.
  EXPECT_NE(probe->clients()[0], probe->clients()[1]);
}

TEST_F(VozaDuruDM, TheImageHeaderGoesWithAttachmentsOnly) {
  auto probe = invoker();
  struct HeaderCase {
    const char* name;
    Json options;
    bool attachments;
    Json expected;
  };
  // Without attachments the caller's header stays even when it says "false". With them it is set
  // to "true", whatever case the caller's name was written in, because header names ignore case;
  // other headers and options are kept.
  const std::vector<HeaderCase> cases = {
      {"no attachment: untouched", {{"extra_headers", {{"VozaDuru-Danger-Zone-Images", "false"}}}}, false,
       {{"extra_headers", {{"VozaDuru-Danger-Zone-Images", "false"}}}}},
      {"no options, attachment", nullptr, true, {{"extra_headers", {{"VozaDuru-Danger-Zone-Images", "true"}}}}},
      {"lower-case false replaced, the other header first",
       {{"extra_headers", {{"vozaduru-danger-zone-images", "false"}, {"X-Team", "a"}}}, {"temperature", 0}}, true,
       {{"extra_headers", {{"X-Team", "a"}, {"VozaDuru-Danger-Zone-Images", "true"}}}, {"temperature", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = c.options;
    // JSON null in the table stands for a call without options, which the hook takes as an empty
    // optional.
    const std::optional<Json> options = c.options.is_null() ? std::nullopt : std::optional<Json>(c.options);
    EXPECT_EQ(probe->build_request_kwargs(options, c.attachments), c.expected);
    EXPECT_EQ(c.options, before);
  }

  // On the wire: an image only inside a choice criterion sends the header; none without images.
  const DMQuestions with_image = {{"q", DMQuestion::noul("Refund?")},
                                  {"c", DMQuestion::choice("Which?", M{{"a", vd_png()}, {"b", nullptr}})}};
  // The state and the first question hold no image, so the header can only come from a search that
  // goes down into the criteria.
  syncify(invoker()->invoke("x", with_image));
  EXPECT_EQ(sent().back().header("vozaduru-danger-zone-images").value_or(""), "true");
  EXPECT_EQ((*sent().back().json)["questions"]["c"]["criteria"]["a"], kVdImagePart);
  // The caller's own header still travels when the image header is not added.
  syncify(invoker()->invoke("x", kVdNoul, Json{{"extra_headers", {{"X-Team", "b"}}}}));
  EXPECT_FALSE(sent().back().header("vozaduru-danger-zone-images").has_value());
  EXPECT_EQ(sent().back().header("x-team").value_or(""), "b");
}

TEST_F(VozaDuruDM, StateAndQuestionsAreSentInTheLibrarysForm) {
  // Puts images at different depths, in a list inside a mapping of the state and in the
  // instructions of a question, with plain values around them that must come through unchanged.
  syncify(invoker()->invoke(M{{"ticket", S{"t", M{{"shot", vd_png()}}}}, {"n", 2}},
                            {{"plain", DMQuestion::noul("Refund?")},
                             {"scored", DMQuestion::score(S{"Rate", vd_png()}, S{"Low", "High"})}},
                            Json{{"temperature", 0.1}}));
  const Json body = *sent().back().json;
  EXPECT_EQ(body["model"], "jev-latest");
  EXPECT_EQ(body["state"], (Json{{"ticket", Json::array({"t", {{"shot", kVdImagePart}}})}, {"n", 2}}));
  // A noul question without criteria is sent without the key, not with a null.
  EXPECT_EQ(body["questions"]["plain"], (Json{{"type", "noul"}, {"instructions", "Refund?"}}));
  EXPECT_EQ(body["questions"]["scored"],
            (Json{{"type", "score"}, {"instructions", Json::array({"Rate", kVdImagePart})}, {"criteria", {"Low", "High"}}}));
  // Options become top-level fields of the body, beside the model, state and questions.
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(invoker()->format_state(vd_png()), kVdImagePart);

  // Options named like the call's own arguments collide before anything is sent.
  const auto before = sent().size();
  // The option would have to share its name with an argument the call already passes, so it is
  // refused as a TypeError and not silently merged.
  EXPECT_EQ(vd_translated_cause([&] { syncify(invoker()->invoke("x", kVdNoul, Json{{"state", "y"}})); }),
            "system_one() got multiple values for keyword argument 'state'");
  EXPECT_EQ(sent().size(), before);
}

// The class itself leaves the state's images to the body writer, which encodes them from the
// attachments as the body is sent; a subclass gets them from its hooks as data URLs. Both send the
// same bytes, also when the client layer retries and writes the body again from a copy of it.
TEST_F(VozaDuruDM, TheClassItselfSendsTheSameBytesWithItsImagesEncodedAsTheBodyGoes) {
  auto large = vd_png();
  // Appends 102401 bytes to the ten already there. The total of 102411 is a multiple of three, so
  // this image encodes without padding while vd_png() ends in two padding characters. The varied
  // bytes make a lost or misplaced piece show up in the result.
  for (int i = 0; i < 100 * 1024 + 1; ++i) large->data += static_cast<char>(i * 131 + i / 5);
  const schema::DMContent state = M{{"shots", S{large, vd_png(), "caption"}}, {"after", M{{"shot", large}}}};
  const DMQuestions questions = {{"q", DMQuestion::noul(S{"Rate", vd_png()})}};
  const Json options = {{"temperature", 0.5}};
  syncify(invoker()->invoke(state, questions, options));
  // The body sent by the probe, a subclass, is the reference for the two comparisons below.
  const std::string by_hooks = sent().back().body;
  const Json large_part = {{"type", "image_url"},
                           {"image_url", {{"url", "data:image/png;base64," + zintra_core::text::base64_encode(large->data)}}}};
  // Checks the reference itself against the expected content; otherwise two bodies that were wrong
  // in the same way would pass as equal.
  EXPECT_EQ(sent().back().json->at("state"),
            (Json{{"shots", Json::array({large_part, kVdImagePart, "caption"})}, {"after", {{"shot", large_part}}}}));

  auto plain = VozaDuruDMInvoker::create({.model_name = "jev-latest", .api_key = SecretStr("vd-test-key-123"),
                                          .model_kwargs = {{"base_url", server_.base_url()}}});
  syncify(plain->invoke(state, questions, options));
  // Compares inside EXPECT_TRUE, so a failure does not print two bodies that each hold the large
  // image twice.
  EXPECT_TRUE(sent().back().body == by_hooks);

  // The first attempt gets a 503 that asks for a wait of 1 ms, the second a valid answer, so the
  // retry happens at once and the call succeeds.
  queue_.push({Reply::json({{"error", "busy"}}, 503).with_header("retry-after-ms", "1"),
               Reply::json({{"answers", {{"q", {{"type", "noul"}, {"noul", 0.5}}}}}})});
  // The retry count has to be raised here, because the default of 0 would turn the 503 into an
  // error after one attempt.
  auto retrying = VozaDuruDMInvoker::create(
      {.model_name = "jev-latest", .api_key = SecretStr("vd-test-key-123"),
       .model_kwargs = {{"base_url", server_.base_url() + "/scripted"}, {"retry", {{"max_retries", 1}}}}});
  syncify(retrying->invoke(state, questions, options));
  const auto attempts = server_.requests_to("POST", "/scripted/v1/systemone");
  ASSERT_EQ(attempts.size(), 2u);
  // The second attempt must write the images in full again; a body used up by the first would
  // differ here.
  for (const auto& attempt : attempts) EXPECT_TRUE(attempt.body == by_hooks);
}

TEST_F(VozaDuruDM, AnswersUsageAndMetadata) {
  // One question of each kind in a single call, answered by the fake's own route. The answers are
  // then read by position, in question order.
  auto out = syncify(invoker()->invoke("x", {{"n", DMQuestion::noul("N?")},
                                             {"c", DMQuestion::choice("C?", M{{"a", nullptr}, {"b", nullptr}})},
                                             {"s", DMQuestion::score("S?", S{"Low", "Mid", "High"})}}));
  ASSERT_EQ(out.answers.size(), 3u);
  EXPECT_DOUBLE_EQ(std::get<schema::NoulAnswer>(out.answers[0].second).noul, 0.75);
  EXPECT_EQ(std::get<schema::ChoiceAnswer>(out.answers[1].second).choice, "a");
  const auto& score = std::get<schema::ScoreAnswer>(out.answers[2].second);
  // The level names arrive as JSON keys, which are strings, and come out as integers in ascending
  // order.
  EXPECT_EQ(score.probabilities, (std::vector<std::pair<std::int64_t, double>>{{0, 0.0}, {1, 1.0}, {2, 0.0}}));
  EXPECT_EQ(out.token_usage->input_tokens, 12);
  EXPECT_EQ(out.metadata, (Json{{"provider", "VozaDuru"}}));

  // A refusal is output that cannot be parsed, caused by the unknown type.
  auto refused = scripted({Reply::json({{"answers", {{"q", {{"type", "refusal"}}}}}, {"usage", nullptr}})});
  try {
    syncify(refused->invoke("x", kVdNoul));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::InvokerRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be parsed"), std::string::npos);
    try {
      // The outer error only says that the output could not be parsed; the actual reason is in its
      // cause, so that is rethrown and checked too.
      std::rethrow_exception(e.cause());
    } catch (const exceptions::RidiziradValueError& cause) {
      EXPECT_EQ(cause.message(), "The decisions answer has an unknown type. Retry the request.");
    }
  }
  // Score level names read by the lax int rule.
  auto keyed = scripted({Reply::json({{"answers", {{"s", {{"type", "score"}, {"score", 2}, {"probabilities", {{" 2 ", 1.0}}}}}}}})});
  // The question asked is a noul named q, yet a score named s is read without error: the answers
  // are built from the names and types in the reply.
  auto keyed_out = syncify(keyed->invoke("x", kVdNoul));
  EXPECT_EQ(std::get<schema::ScoreAnswer>(keyed_out.answers[0].second).probabilities[0].first, 2);
  // This reply has no usage at all, which is reported as zero tokens and not as an absent value.
  EXPECT_EQ(keyed_out.token_usage->input_tokens, 0);
  EXPECT_EQ(keyed_out.token_usage->output_tokens, 0);

  auto probe = invoker();
  // The provider comes from its own field, or from the raw body if that is null; an empty one is
  // left out. A raw body that is text or a list is ignored without an error, and is_byok is kept
  // only as a real boolean, so "true" as text is dropped while false stays.
  const std::vector<std::tuple<const char*, Json, Json>> metadata = {
      {"provider from the raw body", {{"provider", nullptr}, {"raw_body", {{"provider", "Fireworks"}}}}, {{"provider", "Fireworks"}}},
      {"raw body not decodable", {{"provider", nullptr}, {"raw_body", "<html>"}}, Json::object()},
      {"raw body a list", {{"provider", nullptr}, {"raw_body", Json::array({1})}}, Json::object()},
      {"is_byok as text", {{"provider", "P"}, {"raw_body", {{"is_byok", "true"}}}}, {{"provider", "P"}}},
      {"is_byok false", {{"provider", "P"}, {"raw_body", {{"is_byok", false}}}}, {{"provider", "P"}, {"is_byok", false}}},
      {"empty provider", {{"provider", ""}, {"raw_body", Json::object()}}, Json::object()},
  };
  for (const auto& [name, response, expected] : metadata) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probe->process_metadata(response), expected);
  }
  // A null count next to a valid one must not spoil the other.
  EXPECT_EQ(probe->process_usage({{"usage", {{"input_tokens", nullptr}, {"output_tokens", 4}}}})->output_tokens, 4);
}

// Plain digit names and integer counts are read directly; each must give what the general rule
// (the lax int conversion of the name, TokenUsage's own reading of the counts) gives, or fail alike.
TEST_F(VozaDuruDM, LevelsAndCountsReadDirectlyGiveWhatTheGeneralReadingGives) {
  auto probe = invoker();
  // Turns a result or a failure into text, so that both ways of reading can be compared even when
  // they throw.
  auto level_or_error = [](const std::function<std::int64_t()>& read) -> std::string {
    try {
      return std::to_string(read());
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  // Names at the edge of the direct reading: the largest 64-bit value and the one after it, which
  // overflows; leading zeros, signs, blanks, an underscore, decimals, the empty name and a digit
  // outside ASCII.
  for (const std::string name : {"0", "1", "7", "42", "999999999999999999", "9223372036854775807", "9223372036854775808",
                                 "00", "01", "-3", "+4", " 5", "6 ", "1_0", "2.0", "2.5", "", "x", "１"}) {
    SCOPED_TRACE(name);
    // The same name is a key of both the legend and the probabilities, so both are read from it.
    const Json answer = {{"type", "score"}, {"score", 1}, {"legend", {{name, "L"}}}, {"probabilities", {{name, 1.0}}}};
    const std::string expected = level_or_error(
        [&] { return zintra_core::types::FieldConverter<std::int64_t>::convert(Json(name)); });
    const std::string got = level_or_error([&] {
      return std::get<schema::ScoreAnswer>(probe->process_answer(answer)).probabilities.at(0).first;
    });
    // For a failure only the fact is compared, not the wording, since the two readings may report
    // it differently.
    if (expected.rfind("error", 0) == 0) EXPECT_EQ(got.rfind("error", 0), 0u) << got;
    else EXPECT_EQ(got, expected);
  }

  auto usage_or_error = [](const std::function<std::optional<schema::TokenUsage>()>& read) -> std::string {
    try {
      auto usage = read();
      return usage ? usage->repr() : "None";
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  // Eleven values, tried in all 121 pairs, so a count that can be read directly also meets one
  // that cannot. The fifth is one above the signed maximum and exists only as an unsigned number.
  const std::vector<Json> counts = {0, 3, -1, std::numeric_limits<std::int64_t>::max(),
                                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, 2.0, 2.5,
                                    "7", true, nullptr, Json::object()};
  for (const auto& input : counts)
    for (const auto& output : counts) {
      SCOPED_TRACE(input.dump() + " " + output.dump());
      const Json usage = {{"input_tokens", input}, {"output_tokens", output}};
      // Values that count as false, such as null and the empty object, become 0 before the general
      // reading sees them. 2.5 and "7" go in unchanged, and TokenUsage decides about them.
      auto total = [](const Json& value) { return zintra_core::pyfmt::truthy(value) ? value : Json(0); };
      // Here error texts are compared in full, so both ways must fail with the same message.
      EXPECT_EQ(usage_or_error([&] { return probe->process_usage({{"usage", usage}}); }),
                usage_or_error([&] {
                  return std::optional<schema::TokenUsage>(schema::TokenUsage::from_json(
                      {{"input_tokens", total(input)}, {"output_tokens", total(output)}}));
                }));
    }
}

TEST_F(VozaDuruDM, ErrorsAreClassifiedByTheVozaDuruExtractor) {
  struct StatusCase {
    int status;
    std::function<void(const std::exception_ptr&)> check;
  };
  // The null pointer only carries the exception type, as a lambda parameter cannot name one
  // directly; it is never dereferenced. The result is a check that accepts that type or one
  // derived from it and reports any other standard exception as a failure.
  auto expect = [](auto* tag) {
    using E = std::remove_pointer_t<decltype(tag)>;
    return [](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const E&) {
      } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
      }
    };
  };
  // Two statuses share an error: 408 and 504 both count as timeouts. 413 is taken as too much
  // context and not as a plain bad request.
  const std::vector<StatusCase> cases = {
      {402, expect(static_cast<exceptions::ProviderBillingError*>(nullptr))},
      {408, expect(static_cast<exceptions::APITimeoutError*>(nullptr))},
      {413, expect(static_cast<exceptions::ContextOverflowError*>(nullptr))},
      {429, expect(static_cast<exceptions::ProviderRateLimitError*>(nullptr))},
      {500, expect(static_cast<exceptions::ProviderInternalError*>(nullptr))},
      {504, expect(static_cast<exceptions::APITimeoutError*>(nullptr))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    try {
      // The model name tells the fake which status to answer with, so "status-402" gives a 402.
      syncify(invoker("status-" + std::to_string(c.status))->invoke("x", kVdNoul));
      ADD_FAILURE() << "no error";
    } catch (...) {
      c.check(std::current_exception());
    }
  }
  EXPECT_THROW(syncify(invoker("not-object")->invoke("x", kVdNoul)), exceptions::ProviderInternalError);

  int port = 0;
  {
    // Starts a server just to learn a free port, then destroys it, so the connection below is
    // refused because nothing listens there any more.
    FakeServer closed;
    port = closed.port();
  }
  EXPECT_THROW(syncify(invoker("m", {{"base_url", "http://127.0.0.1:" + std::to_string(port)}})->invoke("x", kVdNoul)),
               exceptions::APIConnectionError);
  Reply late = Reply::json({{"answers", Json::object()}});
  // The reply starts after 2 seconds while the client waits 0.2, so the timeout is reached well
  // before any byte of the answer.
  late.head_delay = std::chrono::milliseconds(2000);
  FakeServer slow;
  slow.on("POST", "/v1/systemone", {late});
  EXPECT_THROW(syncify(invoker("m", {{"base_url", slow.base_url()}, {"timeout", 0.2}})->invoke("x", kVdNoul)),
               exceptions::APITimeoutError);
}

TEST_F(VozaDuruDM, EphemeralClientsCloseBeforeTheReplyIsReadAndPersistentOnesOnRelease) {
  auto ephemeral = invoker();
  syncify(ephemeral->invoke("x", kVdNoul));
  syncify(ephemeral->invoke("x", kVdNoul));
  ASSERT_EQ(ephemeral->clients().size(), 2u);
  // Both entries are true: the connection was already given up when the reply was turned into
  // answers, so reading it must not need the client.
  EXPECT_EQ(ephemeral->closed_when_read, (std::vector<bool>{true, true}));

  auto persistent = invoker("jev-latest", Json::object(), {.client_config = Json{{"lifecycle", "persistent"}}});
  ASSERT_EQ(persistent->clients().size(), 1u);  // built at construction
  syncify(persistent->invoke("x", kVdNoul));
  syncify(persistent->invoke("x", kVdNoul));
  EXPECT_EQ(persistent->clients().size(), 1u);
  // The one client was still open at both readings, and it stays so until the resources are
  // released.
  EXPECT_EQ(persistent->closed_when_read, (std::vector<bool>{false, false}));
  syncify(persistent->release_resources());
  EXPECT_TRUE(persistent->clients()[0]->is_closed());
}

TEST_F(VozaDuruDM, TheFactoryBuildsTheClass) {
  // The part before the slash selects the provider and the rest is the model name; the key is
  // passed as a plain JSON string.
  auto built = build_dm_invoker("vozaduru/jev-latest", Json("vd-k-123456789"));
  EXPECT_EQ(built->class_name(), "VozaDuruDMInvoker");
  EXPECT_EQ(built->model_provider(), "vozaduru");
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker
