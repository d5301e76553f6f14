// BaseDMInvoker through the scripted provider: construction, the request record and its options,
// attachment checks, the "decisions" span, failures, retries and the output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dm_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::dm_invoker::testing {
namespace {

using observability::SpanAttribute;
using schema::AttachmentType;
using schema::DMQuestion;
using schema::DMQuestions;
using schema::DMValue;
using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;

// With every kind allowed, a refusal has to come from something else, such as the type font/ttf or
// an uploaded attachment.
const std::set<AttachmentType> kAllKinds = {AttachmentType::AUDIO, AttachmentType::DOCUMENT, AttachmentType::IMAGE,
                                            AttachmentType::VIDEO};

// The bytes are the same whatever type is asked for, so an "application/pdf" attachment made here
// passes as a document on the strength of its MIME type, not its content.
std::shared_ptr<schema::Attachment> inline_attachment(std::string mime_type, std::string filename = "file") {
  auto attachment = std::make_shared<schema::Attachment>();
  attachment->data = "\x89PNG";
  attachment->filename = std::move(filename);
  attachment->mime_type = std::move(mime_type);
  return attachment;
}

std::shared_ptr<schema::Attachment> url_attachment(std::string mime_type) {
  return std::make_shared<schema::URLAttachment>(
      schema::URLAttachmentArgs{.url = "https://example.com/a", .mime_type = std::move(mime_type), .filename = "a"});
}

// The key "q" is also the one used by the scripted answers, so a request and its reply refer to
// the same question.
DMQuestions one_question() { return {{"q", DMQuestion::noul("Is it?")}}; }

// The message of the RidiziradValueError `f` raises ("" when it raises none).
std::string dm_value_error(const std::function<void()>& f) {
  // Just this one exception type is caught. Any other escapes and fails the test, so an empty
  // result means that `f` finished normally.
  try {
    f();
  } catch (const exceptions::RidiziradValueError& e) {
    return e.message();
  }
  return "";
}

TEST(DMInvokerConstructionTest, ConfigurationAndNotices) {
  // Must exist before the invoker is created, since the beta notice is logged during construction
  // and is expected as the first record.
  LogCapture logs;
  ScriptedDMInvoker::Options options;
  options.info.default_config = {{"temperature", 0}};
  auto invoker = ScriptedDMInvoker::create(options);
  // The beta notice names the base whatever the class, under the class's logger.
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records()[0].logger, "ScriptedDMInvoker");
  EXPECT_EQ(logs.records()[0].level, Level::info);
  EXPECT_EQ(logs.records()[0].text,
            "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the future.\n"
            "Please exercise caution when using it in production environments.");
  // No default hyperparameters were passed in the common options, so the class's default config
  // shows through unchanged.
  EXPECT_EQ(invoker->default_config(), Json({{"temperature", 0}}));
  EXPECT_EQ(invoker->model_id(), "openai/dm-test");
  EXPECT_EQ(invoker->model_provider(), "openai");
  EXPECT_EQ(invoker->model_name(), "dm-test");
  EXPECT_EQ(invoker->client_config()->lifecycle(), schema::ClientLifecycle::EPHEMERAL);

  // Retry configuration: none gives the default timeout with the invoker's translator last; a
  // given record is copied before the translator is appended.
  ASSERT_TRUE(invoker->retry_config().timeout);
  EXPECT_EQ(*invoker->retry_config().timeout, 30.0);
  EXPECT_EQ(invoker->retry_config().max_retries, 0);
  EXPECT_EQ(invoker->retry_config().error_translators.size(), 1u);
  zintra_core::RetryConfig given;
  given.timeout = 5.0;
  // Two translators that hand the error back untouched. With the invoker's own appended the copy
  // has 2 + 1 = 3, while `given` keeps its 2.
  given.error_translators = {[](std::exception_ptr e) { return e; }, [](std::exception_ptr e) { return e; }};
  ScriptedDMInvoker::Options with_retry;
  with_retry.common.retry_config = given;
  auto retried = ScriptedDMInvoker::create(with_retry);
  EXPECT_EQ(retried->retry_config().error_translators.size(), 3u);
  EXPECT_EQ(given.error_translators.size(), 2u);
  EXPECT_EQ(*retried->retry_config().timeout, 5.0);
  // The mapping form is validated at construction.
  ScriptedDMInvoker::Options mapped;
  // The JSON form ends up as the same typed record: max_retries 2 can be read back from it. The
  // next lines reuse the options with -1, which makes create throw before there is an invoker.
  mapped.common.retry_config = Json{{"max_retries", 2}, {"timeout", 7}};
  EXPECT_EQ(ScriptedDMInvoker::create(mapped)->retry_config().max_retries, 2);
  mapped.common.retry_config = Json{{"max_retries", -1}};
  EXPECT_THROW(ScriptedDMInvoker::create(mapped), zintra_core::ValidationError);

  // client_config given to an invoker without a persistent client: a warning, also for an empty
  // mapping; none is silent; an invoker with a persistent client takes it without one.
  const std::string warning =
      "client_config lifecycle settings are not applied by 'ScriptedDMInvoker' because it does not use "
      "PersistentClientMixin.";
  // `client_config` has the three forms an option can take: not given, a ready record, or a JSON
  // mapping. `persistent` picks the class to construct and `warns` tells whether the warning is
  // expected.
  struct Case {
    const char* name;
    std::variant<std::monostate, schema::ClientConfigPtr, Json> client_config;
    bool persistent;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"none", std::monostate{}, false, false},
      {"empty mapping", Json::object(), false, true},
      {"record", schema::ClientConfig::create(), false, true},
      {"record, persistent client", schema::ClientConfig::create(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the records of the previous case. Each construction may log again, and the comparison
    // below expects exactly one warning where one is due.
    logs.clear();
    // The two classes are created from their own Options types, so the branches repeat the same
    // steps instead of sharing a variable.
    if (c.persistent) {
      ScriptedPersistentDMInvoker::Options o;
      o.common.client_config = c.client_config;
      ScriptedPersistentDMInvoker::create(o);
    } else {
      ScriptedDMInvoker::Options o;
      o.common.client_config = c.client_config;
      ScriptedDMInvoker::create(o);
    }
    const auto warnings = logs.texts(Level::warning);
    // For the silent cases this is the whole check. For the others the comparison below goes
    // further and requires the exact text, once.
    EXPECT_EQ(!warnings.empty(), c.warns);
    if (c.warns) {
      EXPECT_EQ(warnings, std::vector<std::string>{warning});
    }
  }
}

TEST(DMInvokerConstructionTest, KeywordOptions) {
  zintra_core::Kwargs kwargs;
  kwargs.set("default_hyperparameters", Json{{"top_k", 3}});
  kwargs.set("retry_config", Json{{"timeout", 4}});
  kwargs.set("client_config", Json::object());
  // The mappings are still plain JSON in the result: from_kwargs sorts keywords into options, and
  // turning a mapping into a typed record is left to the construction of the invoker.
  DMInvokerOptions options = DMInvokerOptions::from_kwargs(kwargs, "ScriptedDMInvoker");
  EXPECT_EQ(options.default_hyperparameters, Json({{"top_k", 3}}));
  EXPECT_TRUE(std::holds_alternative<Json>(options.retry_config));
  EXPECT_TRUE(std::holds_alternative<Json>(options.client_config));

  zintra_core::Kwargs handles;
  // A handle carries a typed C++ object instead of JSON, so the variant holds the RetryConfig
  // itself and max_retries can be read without any conversion.
  handles.set_handle("retry_config", zintra_core::RetryConfig{.max_retries = 1});
  // Null counts as not given and becomes monostate. This differs from the empty mapping above,
  // which stays a Json value and would cause the client_config warning at construction.
  handles.set("client_config", nullptr);
  DMInvokerOptions from_handles = DMInvokerOptions::from_kwargs(handles, "ScriptedDMInvoker");
  EXPECT_EQ(std::get<zintra_core::RetryConfig>(from_handles.retry_config).max_retries, 1);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(from_handles.client_config));

  zintra_core::Kwargs wrong;
  // Text is neither a mapping nor a typed record, so it is refused while the keywords are read,
  // before an invoker exists.
  wrong.set("retry_config", "fast");
  EXPECT_THROW(DMInvokerOptions::from_kwargs(wrong, "ScriptedDMInvoker"), zintra_core::TypeError);
}

// One source of hyperparameters is chosen and then laid over the builtin config. The call's
// mapping comes first, then the invoker's default, then the class's default; they replace one
// another and are not merged. That is why "class_key" appears in the first case alone, and why an
// empty mapping leaves just the builtin keys.
TEST(DMInvokerRecordTest, OptionsMerge) {
  LogCapture logs;
  const std::string overwrite =
      "The following config keys will overwrite the builtin config: {'seed', 'mode'}. Please note that this may "
      "alter the behavior defined during init time.";
  struct Case {
    const char* name;
    std::optional<Json> default_hyperparameters;
    std::optional<Json> hyperparameters;
    Json expected;
    bool warns;
  };
  // In the overlap case {"mode": "slow", "x": 1, "seed": 2} over this gives seed 2, mode "slow"
  // and x 1. The warning names 'seed' before 'mode', which is the order here and not the order of
  // the call.
  const Json builtin = {{"seed", 1}, {"mode", "fast"}};
  const std::vector<Case> cases = {
      {"class default", std::nullopt, std::nullopt, {{"seed", 1}, {"mode", "fast"}, {"class_key", true}}, false},
      {"invoker default", Json{{"top_k", 2}}, std::nullopt, {{"seed", 1}, {"mode", "fast"}, {"top_k", 2}}, false},
      {"empty mapping replaces the default", Json{{"top_k", 2}}, Json::object(), builtin, false},
      {"null hyperparameters are none", Json{{"top_k", 2}}, Json(nullptr), {{"seed", 1}, {"mode", "fast"}, {"top_k", 2}},
       false},
      {"overlap", std::nullopt, Json{{"mode", "slow"}, {"x", 1}, {"seed", 2}}, {{"seed", 2}, {"mode", "slow"}, {"x", 1}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDMInvoker::Options options;
    options.info.default_config = {{"class_key", true}};
    options.builtin_config = builtin;
    options.common.default_hyperparameters = c.default_hyperparameters;
    auto invoker = ScriptedDMInvoker::create(options);
    logs.clear();
    // Two calls on one invoker must give the same result, so a merge that wrote into the stored
    // builtin or default config would show up if it changed the second outcome.
    for (int call = 0; call < 2; ++call) {
      schema::DMInput input = invoker->prepare_dm_input("s", one_question(), c.hyperparameters, {});
      EXPECT_EQ(input.hyperparameters, c.expected);
      // The {} passed as trace attributes comes out as an empty object, not as null.
      EXPECT_EQ(input.trace_attributes, Json::object());
    }
    // The warning comes on every overlapping call.
    const auto warnings = logs.texts(Level::warning);
    EXPECT_EQ(warnings, (c.warns ? std::vector<std::string>{overwrite, overwrite} : std::vector<std::string>{}));
  }
}

TEST(DMInvokerRecordTest, AttachmentJudgement) {
  // The sets are filled by position: inline and URL kinds for the state, then the same pair for
  // the questions. They are independent of each other, so allowing inline images in the state
  // allows neither image URLs there nor images in a question.
  struct Sets {
    std::set<AttachmentType> state, state_url, question, question_url;
  };
  struct Case {
    const char* name;
    Sets sets;
    DMValue state;
    std::optional<DMValue> criteria;
    std::string message;  // "" accepted
  };
  // Refused even when all the sets are full, because the check for uploaded attachments does not
  // depend on the kind of content.
  auto upload = std::make_shared<schema::UploadedAttachment>("file-1", "openai");
  const Sets documents{{AttachmentType::DOCUMENT}, {}, {}, {}};
  const Sets images{{AttachmentType::IMAGE}, {}, {}, {}};
  const Sets full{kAllKinds, kAllKinds, kAllKinds, kAllKinds};
  auto png = inline_attachment("image/png", "a.png");
  // Puts the image two levels deep, a sequence inside a mapping, so the check has to walk nested
  // values to find it. It serves as state in one case and as criteria in another.
  const DMValue nested_png = DMValue::Mapping{{"outer", DMValue::Sequence{"text", png}}};
  // The wording depends on the set that was consulted. An empty inline set gives "does not support
  // attachments" with the attachment's repr, a filled set without the kind lists what it holds,
  // and an empty URL set reads "None". The kind comes from the part before the slash, with
  // "application" and "text" both counted as document.
  const std::vector<Case> cases = {
      {"pdf is a document", documents, inline_attachment("application/pdf"), std::nullopt, ""},
      {"plain text is a document", documents, inline_attachment("text/plain"), std::nullopt, ""},
      {"png is an image", images, png, std::nullopt, ""},
      {"png among documents", documents, png, std::nullopt,
       "Unsupported attachment type in state content: image. Supported types: document. Use a supported attachment "
       "type and retry."},
      {"font matches no set", full, inline_attachment("font/ttf"), std::nullopt,
       "Unsupported attachment type in state content: font. Supported types: audio, document, image, video. Use a "
       "supported attachment type and retry."},
      {"uploaded with every set full", full, DMValue(std::shared_ptr<schema::Attachment>(upload)), std::nullopt,
       "The 'ScriptedDMInvoker' does not support uploaded attachments in state content. Remove the uploaded "
       "attachments or use an invoker that supports them."},
      {"url with an empty url set", images, url_attachment("image/png"), std::nullopt,
       "Unsupported URL attachment type in state content: image. Supported types: None. Use a supported URL "
       "attachment type and retry."},
      {"url in its set", Sets{{}, {AttachmentType::IMAGE}, {}, {}}, url_attachment("image/png"), std::nullopt, ""},
      {"inline with an empty inline set", Sets{{}, kAllKinds, {}, {}}, png, std::nullopt,
       "The 'ScriptedDMInvoker' does not support attachments in state content: " + png->repr() +
           ". Remove the attachments or use an invoker that supports them."},
      {"image in a list in a mapping of the state", Sets{{}, {}, {AttachmentType::IMAGE}, {}}, nested_png,
       std::nullopt,
       "The 'ScriptedDMInvoker' does not support attachments in state content: " + png->repr() +
           ". Remove the attachments or use an invoker that supports them."},
      {"the same in criteria is question content", images, "state", DMValue::Mapping{{"true", nested_png}},
       "The 'ScriptedDMInvoker' does not support attachments in question content: " + png->repr() +
           ". Remove the attachments or use an invoker that supports them."},
      {"keys and texts are never examined", Sets{}, DMValue::Mapping{{"image/png", "data:image/png;base64,AAAA"}},
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDMInvoker::Options options;
    options.info.supported_state_attachments = c.sets.state;
    options.info.supported_state_url_attachments = c.sets.state_url;
    options.info.supported_question_attachments = c.sets.question;
    options.info.supported_question_url_attachments = c.sets.question_url;
    auto invoker = ScriptedDMInvoker::create(options);
    // Attachments in the criteria belong to the question, so they are judged by the question sets
    // and reported as "question content", even if the state sets would allow them.
    DMQuestions questions = {{"q", DMQuestion::noul("Is it?", c.criteria)}};
    // The prepared input is discarded, since this test cares about the refusal alone. All checks
    // run while the request is prepared, so no scripted step is needed.
    EXPECT_EQ(dm_value_error([&] { invoker->prepare_dm_input(c.state, questions, std::nullopt, {}); }), c.message);
  }

  // A MIME type without "/" carries the unpacking's failure as its cause.
  auto invoker = ScriptedDMInvoker::create({.info = [] {
    // Starts from the scripted provider's usual info and changes one field. The lambda is called
    // on the spot because a designated initialiser cannot adjust part of a value returned by a
    // function.
    auto info = ScriptedDMInvoker::scripted_info();
    info.supported_state_attachments = kAllKinds;
    return info;
  }()});
  try {
    invoker->validate_attachment(*inline_attachment("binary"), false);
    ADD_FAILURE() << "accepted";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Attachment MIME type must have a valid type/subtype: 'binary'. Provide a valid MIME type such as "
              "'image/png' and retry.");
    // Rethrowing a null exception_ptr is undefined behaviour, so the test has to stop here if
    // there is no cause.
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const zintra_core::ValueError& cause) {
      // "binary" yields one part where two are needed, hence "got 1". In the next check "image/"
      // yields two parts, "image" and an empty one, and so passes.
      EXPECT_EQ(cause.message(), "not enough values to unpack (expected 2, got 1)");
    }
  }
  // An empty subtype passes the split.
  EXPECT_NO_THROW(invoker->validate_attachment(*inline_attachment("image/"), false));
  // The state comes before the questions; the first failure stops the walk.
  EXPECT_EQ(dm_value_error([&] {
              // The second attachment, "x", has no slash and would raise the message about
              // type/subtype. Getting the font message instead shows that the walk goes in order
              // and ends at the first refusal.
              invoker->prepare_dm_input(DMValue::Sequence{inline_attachment("font/a"), inline_attachment("x")},
                                        {{"q", DMQuestion::noul(inline_attachment("image/png"))}}, std::nullopt, {});
            }),
            "Unsupported attachment type in state content: font. Supported types: audio, document, image, video. Use "
            "a supported attachment type and retry.");
}

// Each case scripts one answer and compares the recorded span with what the invoker, the caller
// and the output contributed. The span name is "decisions", followed by a space and the model name
// when the id has one.
TEST(DMInvokerInvokeTest, SpanAndOutput) {
  struct Case {
    const char* name;
    std::optional<std::string> model_name;
    Json trace_attributes;
    Json metadata;
    std::optional<schema::TokenUsage> usage;
    std::string span_name;
    std::vector<std::pair<std::string, Json>> present;  // attribute and its value
    std::vector<std::string> absent;
  };
  // In the second case the caller's attributes meet the invoker's own. The request model "mine"
  // survives because the invoker has none to set, while the operation name "chat" is overwritten
  // with "decisions". The list under "tags" is left off the span. In the third case a provider of
  // 5 is not text and an is_byok of 1 is not a boolean, so neither is recorded.
  const std::vector<Case> cases = {
      {"with a model", "dm-test", nullptr, Json::object(), schema::TokenUsage(12, 3), "decisions dm-test",
       {{SpanAttribute::OPERATION_NAME, "decisions"},
        {SpanAttribute::PROVIDER_NAME, "openai"},
        {SpanAttribute::REQUEST_MODEL, "dm-test"},
        {SpanAttribute::USAGE_INPUT_TOKENS, 12},
        {SpanAttribute::USAGE_OUTPUT_TOKENS, 3}},
       {SpanAttribute::RESPONSE_PROVIDER_NAME, SpanAttribute::RESPONSE_IS_BYOK}},
      {"without a model, caller's request model stays", std::nullopt,
       {{"gen_ai.request.model", "mine"}, {"gen_ai.operation.name", "chat"}, {"tags", {1, 2}}, {"team", "a"}},
       {{"provider", "upstream"}, {"is_byok", false}}, std::nullopt, "decisions",
       {{SpanAttribute::REQUEST_MODEL, "mine"},
        {SpanAttribute::OPERATION_NAME, "decisions"},
        {"team", "a"},
        {SpanAttribute::RESPONSE_PROVIDER_NAME, "upstream"},
        {SpanAttribute::RESPONSE_IS_BYOK, false}},
       {"tags", SpanAttribute::USAGE_INPUT_TOKENS, SpanAttribute::USAGE_OUTPUT_TOKENS}},
      {"metadata of other types is ignored", "dm-test", nullptr, {{"provider", 5}, {"is_byok", 1}}, std::nullopt,
       "decisions dm-test", {}, {SpanAttribute::RESPONSE_PROVIDER_NAME, SpanAttribute::RESPONSE_IS_BYOK}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the single span expected below is the one from this call.
    RecordingTracer tracer;
    LogCapture logs;
    ScriptedDMInvoker::Options options;
    options.model_id = schema::ModelId{schema::ModelProvider::OPENAI, c.model_name, std::nullopt};
    schema::DMOutput output = noul_output({{"q", 0.5}});
    output.metadata = c.metadata;
    output.token_usage = c.usage;
    options.script = {DMScriptStep::answer(output)};
    auto invoker = ScriptedDMInvoker::create(options);
    schema::DMOutput result = syncify(invoker->invoke("s", one_question(), std::nullopt, c.trace_attributes));
    // The scripted output has no duration, so a value here was filled in by invoke. Zero is
    // accepted because a scripted call can finish within one clock step.
    ASSERT_TRUE(result.duration);
    EXPECT_GE(*result.duration, 0.0);

    const auto spans = tracer.spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, c.span_name);
    EXPECT_EQ(spans[0].kind, observability::SpanKind::CLIENT);
    for (const auto& [key, value] : c.present) {
      auto attribute = spans[0].attribute(key);
      // Stops before the attribute is dereferenced on the next line if it is missing.
      ASSERT_TRUE(attribute) << key;
      EXPECT_EQ(attribute->to_json(), value) << key;
    }
    for (const auto& key : c.absent) EXPECT_FALSE(spans[0].has_attribute(key)) << key;
    // The span carries no content of the state or the questions.
    for (const auto& [key, value] : spans[0].attributes) EXPECT_NE(value.to_json(), Json("s")) << key;
    // The log form of the model id: never a path.
    EXPECT_TRUE(logs.contains(c.model_name ? "Invoking 'openai/dm-test'" : "Invoking 'openai'"));
    // The one warning is for the list in "tags"; the plain text attribute "team" passes without
    // any.
    if (c.trace_attributes.is_object() && c.trace_attributes.contains("tags")) {
      EXPECT_EQ(logs.texts(Level::warning).size(), 1u);
    }
  }

  // A provider that answers for another provider names it on the span.
  RecordingTracer tracer;
  auto routed = ScriptedDMInvoker::create(
      {.script = {DMScriptStep::answer(noul_output({{"q", 1}}))}, .model_provider = std::string("openrouter")});
  // The model id still belongs to openai, as no other was given, so "openrouter" on the span comes
  // from the provider override and not from the id.
  syncify(routed->invoke("s", one_question()));
  EXPECT_EQ(tracer.spans().at(0).attribute(SpanAttribute::PROVIDER_NAME)->as_string(), "openrouter");

  // A duration the provider filled in stays.
  schema::DMOutput timed = noul_output({{"q", 0.1}});
  // Far longer than a scripted call takes, so a measured time written over it would not be
  // mistaken for it.
  timed.duration = 7.5;
  auto invoker = ScriptedDMInvoker::create({.script = {DMScriptStep::answer(timed)}});
  EXPECT_EQ(syncify(invoker->invoke("s", one_question())).duration, 7.5);
}

TEST(DMInvokerInvokeTest, FailuresAndRetries) {
  // An empty set of questions: nothing logged, no span, no attempt.
  {
    RecordingTracer tracer;
    auto invoker = ScriptedDMInvoker::create();
    // Started after the invoker is created, so the notice logged at construction does not spoil
    // the check for an empty log.
    LogCapture logs;
    EXPECT_EQ(dm_value_error([&] { syncify(invoker->invoke("s", {})); }),
              "`questions` must contain at least one question. Provide at least one question and retry.");
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(tracer.spans().empty());
    EXPECT_TRUE(invoker->attempts().empty());
    // A refused attachment fails before the span too.
    EXPECT_NE(dm_value_error([&] { syncify(invoker->invoke(inline_attachment("image/png"), one_question())); }), "");
    EXPECT_TRUE(tracer.spans().empty());
  }

  // A failing call: the same error object leaves invoke, its class name on the span.
  {
    RecordingTracer tracer;
    auto error = std::make_exception_ptr(exceptions::ProviderInvalidArgsError({.message = "bad"}));
    // Casting to `const void*` with dynamic_cast gives the address of the complete object,
    // whatever type the reference has. The address taken through std::exception here can therefore
    // be compared with the one caught as ProviderInvalidArgsError below.
    const void* thrown = nullptr;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      thrown = dynamic_cast<const void*>(&e);
    }
    auto invoker = ScriptedDMInvoker::create({.script = {DMScriptStep::fail_with(error)}});
    try {
      syncify(invoker->invoke("s", one_question()));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ProviderInvalidArgsError& e) {
      EXPECT_EQ(dynamic_cast<const void*>(&e), thrown);
    }
    ASSERT_EQ(tracer.spans().size(), 1u);
    EXPECT_EQ(tracer.spans()[0].attribute(SpanAttribute::ERROR_TYPE)->as_string(), "ProviderInvalidArgsError");
    EXPECT_EQ(tracer.spans()[0].status, observability::StatusCode::ERROR);
  }

  // A cancelled call is recorded as "CancelledError".
  {
    RecordingTracer tracer;
    // The step waits 30 seconds and the limit is 0.05, so the call is cut off while it is still
    // waiting. The caller outside with_timeout sees a TimeoutError, but the invocation inside is
    // cancelled, and that is what its span records.
    auto invoker = ScriptedDMInvoker::create({.script = {DMScriptStep::wait(30)}});
    auto call = invoker->invoke("s", one_question());
    EXPECT_THROW(syncify(zintra_core::concurrency::with_timeout(std::move(call), 0.05)), zintra_core::TimeoutError);
    ASSERT_EQ(tracer.spans().size(), 1u);
    EXPECT_EQ(tracer.spans()[0].attribute(SpanAttribute::ERROR_TYPE)->as_string(), "CancelledError");
  }

  // A response the hooks cannot read becomes InvokerRuntimeError with the failure as its cause.
  {
    RecordingTracer tracer;
    // A reply step hands a raw response to the parsing hooks, where an answer step supplies a
    // finished output. The shape of this one is right and the value 3 is what fails validation;
    // that failure is then wrapped, so callers see one error type for unreadable output.
    auto invoker = ScriptedDMInvoker::create(
        {.script = {DMScriptStep::reply({{"answers", {{"q", {{"type", "noul"}, {"noul", 3}}}}}})}});
    try {
      syncify(invoker->invoke("s", one_question()));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::InvokerRuntimeError& e) {
      EXPECT_EQ(e.message(),
                "[ScriptedDMInvoker] The decision model returned output that could not be parsed. Retry the request.");
      ASSERT_TRUE(e.cause());
      EXPECT_THROW(std::rethrow_exception(e.cause()), zintra_core::ValidationError);
    }
    EXPECT_EQ(tracer.spans().at(0).attribute(SpanAttribute::ERROR_TYPE)->as_string(), "InvokerRuntimeError");
  }

  // A readable response: answers, usage and metadata through the hooks, duration left to invoke.
  {
    auto invoker = ScriptedDMInvoker::create(
        {.script = {DMScriptStep::reply({{"answers", {{"q", {{"type", "refusal"}}}}},
                                         {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}},
                                         {"metadata", {{"provider", "p"}}}})}});
    schema::DMOutput output = syncify(invoker->invoke("s", one_question()));
    ASSERT_EQ(output.answers.size(), 1u);
    // The type text "refusal" in the raw answer selects the alternative of the variant.
    EXPECT_TRUE(std::holds_alternative<schema::RefusalAnswer>(output.answers[0].second));
    EXPECT_EQ(output.token_usage->input_tokens, 5);
    EXPECT_EQ(output.metadata, Json({{"provider", "p"}}));
    EXPECT_TRUE(output.duration);
  }

  // Retries: every attempt gets the same request record (a copy of its own while another attempt
  // may follow), inside the invoker's scope.
  {
    ScriptedDMInvoker::Options options;
    zintra_core::RetryConfig retry;
    // Two retries after the first attempt allow three attempts, which matches the three steps
    // scripted below: two overload failures and then the answer. The base delay of 0 keeps the
    // test from waiting between them.
    retry.max_retries = 2;
    retry.base_delay = 0.0;
    retry.timeout = 10.0;
    options.common.retry_config = retry;
    options.script = {DMScriptStep::fail(exceptions::ProviderOverloadedError()),
                      DMScriptStep::fail(exceptions::ProviderOverloadedError()),
                      DMScriptStep::answer(noul_output({{"q", 0.9}}))};
    auto invoker = ScriptedDMInvoker::create(options);
    schema::DMOutput output = syncify(invoker->invoke("s", one_question(), Json{{"k", 1}}));
    const auto attempts = invoker->attempts();
    ASSERT_EQ(attempts.size(), 3u);
    for (const auto& attempt : attempts) {
      // Compares each recorded request with the first, so an attempt that altered a record shared
      // with later ones would be noticed.
      EXPECT_EQ(attempt.input, attempts[0].input);
      EXPECT_EQ(attempt.current_invoker, "ScriptedDMInvoker");
    }
    EXPECT_EQ(attempts[0].input["hyperparameters"], Json({{"k", 1}}));
  }
}

TEST(DMInvokerInvokeTest, HooksAndRelease) {
  // The base hooks: the state's and the questions' JSON forms, in order.
  auto invoker = ScriptedDMInvoker::create();
  EXPECT_EQ(invoker->format_state(DMValue::Mapping{{"a", 1}}), Json({{"a", 1}}));
  // "b" is given before "a" on purpose: the first key of the result must still be "b", which fails
  // if the questions are sorted by key.
  const Json formatted = invoker->format_questions({{"b", DMQuestion::noul("x")}, {"a", DMQuestion::noul("y")}});
  ASSERT_EQ(formatted.size(), 2u);
  EXPECT_EQ(formatted.begin().key(), "b");
  EXPECT_EQ(formatted["a"]["instructions"], "y");

  // Release without a persistent client does nothing; with one it closes the client once.
  EXPECT_NO_THROW(syncify(invoker->release_resources()));
  ScriptedPersistentDMInvoker::Options options;
  options.common.client_config =
      schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
  auto persistent = ScriptedPersistentDMInvoker::create(options);
  // No call has been made yet, so the count of 1 shows that a persistent client is built during
  // construction.
  EXPECT_EQ(persistent->clients_built(), 1);
  syncify(persistent->release_resources());
  // The second release finds the client already closed and must not close it again, so the count
  // below stays at 1.
  syncify(persistent->release_resources());
  EXPECT_EQ(persistent->clients_closed(), 1);
}

// The scripted provider with its hook open, as a subclass's own code would call it.
class OpenHookDMInvoker : public ScriptedDMInvoker {
 public:
  using ScriptedDMInvoker::ScriptedDMInvoker;
  // The inherited create returns a pointer to ScriptedDMInvoker, through which the hook opened
  // below could not be reached. This one builds and returns the derived type.
  static std::shared_ptr<OpenHookDMInvoker> create(Options options) { return make<OpenHookDMInvoker>(std::move(options)); }
  using ScriptedDMInvoker::do_invoke;
};

// The tasks keep what they were given: made from temporaries and stored, they run after those are
// gone (long texts, so that a read of a destroyed one is a read of freed memory).
TEST(DMInvokerTest, StoredTasksOwnTheirArguments) {
  // Steps are used up in the order in which the tasks run, so the task run first receives 0.25 and
  // the second 0.75.
  auto invoker = OpenHookDMInvoker::create(
      {.script = {DMScriptStep::answer(noul_output({{"q", 0.25}})), DMScriptStep::answer(noul_output({{"q", 0.75}}))}});
  const std::string text(200, 's');
  // The content, questions and hyperparameters passed here are temporaries that die at the end of
  // the statement, before syncify runs the task. A task that kept references to them would read
  // destroyed objects.
  auto invoking = invoker->invoke(schema::DMContent(text + "1"), one_question(), Json{{"k", text}});
  // Calls the hook directly with a prepared input that is itself a temporary, so the hook's task
  // has to own its input just as the task from invoke does.
  auto hook = invoker->do_invoke(invoker->prepare_dm_input(schema::DMContent(text + "2"), one_question(), std::nullopt, {}));
  const schema::DMOutput invoked = syncify(std::move(invoking));
  const schema::DMOutput hooked = syncify(std::move(hook));
  ASSERT_EQ(invoked.answers.size(), 1u);
  ASSERT_EQ(hooked.answers.size(), 1u);
  EXPECT_EQ(std::get<schema::NoulAnswer>(invoked.answers[0].second).noul, 0.25);
  EXPECT_EQ(std::get<schema::NoulAnswer>(hooked.answers[0].second).noul, 0.75);
  const auto attempts = invoker->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  // The endings "1" and "2" tell the two requests apart, so this also shows that each task kept
  // its own state and that the attempts were recorded in running order.
  EXPECT_EQ(attempts[0].input["state"], text + "1");
  EXPECT_EQ(attempts[0].input["hyperparameters"], Json({{"k", text}}));
  EXPECT_EQ(attempts[1].input["state"], text + "2");
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker::testing
