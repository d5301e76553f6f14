// The EM invocation road: result shapes, hyperparameters, the "embeddings" span and its
// attributes, error handling, retries, cancellation and the vector count check.
#include <gtest/gtest.h>

#include <atomic>

#include "em_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/package.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

namespace zc = zintra_core::concurrency;
using exceptions::ProviderRateLimitError;
using observability::AttributeValue;
using observability::SpanAttribute;
using schema::ModelId;
using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// The script holds the provider's reactions in the order in which attempts use them, so a test
// that expects a retry supplies a further step. The remaining defaults give an OpenAI model id
// without a path and no fuser, policy or truncation.
std::shared_ptr<ScriptedEMInvoker> answering(std::vector<EMScriptStep> script, EMInvokerOptions common = {},
                                            ModelId model_id = {ModelProvider::OPENAI, "embed-test", std::nullopt}) {
  return ScriptedEMInvoker::create(
      {.model_id = std::move(model_id), .common = std::move(common), .script = std::move(script)});
}

// What left a call: its class name and message (what()); both empty on success.
zintra_core::exceptions::ErrorDescription failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return {zintra_core::exceptions::describe(std::current_exception()).class_name, error.what()};
  }
  return {};
}

TEST(EMInvokeRoad, ResultShapes) {
  // The recorder has to exist before the calls whose spans are counted. It is cleared before the
  // empty list, since the earlier calls in this test leave spans as well.
  RecordingTracer tracer;
  // A single text: one vector.
  auto single = answering({EMScriptStep::answer({{1.0, 2.0}})});
  EXPECT_EQ(zc::syncify(single->invoke("a")), (Vector{1.0, 2.0}));
  ASSERT_EQ(single->attempts().size(), 1u);
  // The single text still reaches the provider as a batch of one. Only the result is unwrapped,
  // from a list of one vector to the vector itself.
  EXPECT_EQ(single->attempts()[0].batch, (EMBatch{EMContent("a")}));
  // A list of one: a list of one.
  auto list = answering({EMScriptStep::answer({{3.0}})});
  EXPECT_EQ(zc::syncify(list->invoke({"a"})), (std::vector<Vector>{{3.0}}));
  // A tuple with a fuser: one fused vector, its members embedded in one provider call.
  auto fused = answering({EMScriptStep::answer({{1.0, 1.0}, {2.0, 3.0}})}, {.vector_fuser = schema::VectorFuserType::SUM});
  // The fuser adds by component: 1 + 2 = 3 and 1 + 3 = 4. The tuple counts as two inputs for the
  // provider and as one for the caller.
  EXPECT_EQ(zc::syncify(fused->invoke(tuple_of({"text", "more"}))), (Vector{3.0, 4.0}));
  EXPECT_EQ(fused->attempts()[0].batch, (EMBatch{EMContent("text"), EMContent("more")}));
  // A tuple embedded natively reaches the provider whole.
  ScriptedEMInvoker::Options native_options{.script = {EMScriptStep::answer({{5.0}})}};
  // With native mixing and no fuser the tuple isn't flattened, so it is one input and the single
  // scripted vector is the right number.
  native_options.info.mix_modalities = true;
  auto native = ScriptedEMInvoker::create(std::move(native_options));
  EXPECT_EQ(zc::syncify(native->invoke(tuple_of({"text", "more"}))), (Vector{5.0}));
  EXPECT_EQ(native->attempts()[0].batch, (EMBatch{tuple_of({"text", "more"})}));
  // An empty list: the provider is called with an empty batch, inside a span.
  tracer.clear();
  auto empty = answering({EMScriptStep::answer({})});
  // Zero vectors for zero inputs satisfy the count check, so an empty list is an ordinary call
  // with an empty result and not an error.
  EXPECT_EQ(zc::syncify(empty->invoke(std::vector<EMContent>{})), std::vector<Vector>{});
  ASSERT_EQ(empty->attempts().size(), 1u);
  EXPECT_TRUE(empty->attempts()[0].batch.empty());
  EXPECT_EQ(tracer.spans().size(), 1u);
}

TEST(EMInvokeRoad, HyperparametersAreTheCallsOwn) {
  const Json added = {{"encoding_format", "float"}};
  // Builds a new invoker for each call and returns the hyperparameters that the provider received,
  // so a change left by one case can't leak into the next.
  const auto run = [&](std::optional<Kwargs> hyperparameters) {
    auto invoker = ScriptedEMInvoker::create({.common = {.default_hyperparameters = Kwargs{{"dimensions", 8}}},
                                              .script = {EMScriptStep::answer({{1.0}})},
                                              .added_hyperparameters = added});
    zc::syncify(invoker->invoke("a", {.hyperparameters = hyperparameters}));
    // The hook's additions never reach the invoker's defaults.
    EXPECT_EQ(invoker->default_hyperparameters().values(), Json({{"dimensions", 8}}));
    return invoker->attempts().at(0).hyperparameters;
  };
  // Defaults apply only when the call gives no hyperparameters.
  EXPECT_EQ(run(std::nullopt), Json({{"dimensions", 8}, {"encoding_format", "float"}}));
  // An empty set is still a given one: it replaces the defaults, so "dimensions" is gone and only
  // the hook's addition remains. The call's own value 4 below likewise takes the place of the
  // default 8.
  EXPECT_EQ(run(Kwargs()), Json({{"encoding_format", "float"}}));
  Kwargs mine{{"dimensions", 4}};
  EXPECT_EQ(run(mine), Json({{"dimensions", 4}, {"encoding_format", "float"}}));
  EXPECT_EQ(mine.values(), Json({{"dimensions", 4}}));
}

TEST(EMInvokeRoad, SpanNameKindAndAttributes) {
  RecordingTracer tracer;
  LogCapture log;
  // The path contains credentials, so the exact comparison of the info line below also proves that
  // they aren't logged.
  auto invoker = answering({EMScriptStep::answer({{1.0}})}, {},
                          {ModelProvider::BEDROCK, "cohere.embed-english-v3", "https://user:pw@proxy.example/x"});
  // The attributes test two limits: one tries to take over a name that the invoker sets itself,
  // and one holds a list, which isn't accepted as a value. Only "tag" arrives as given.
  const Json trace_attributes = {{"gen_ai.operation.name", "mine"}, {"tag", "t"}, {"list", {1, 2}}};
  const Json before = trace_attributes;
  zc::syncify(invoker->invoke("a", {.trace_attributes = trace_attributes}));
  EXPECT_EQ(trace_attributes, before);
  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "embeddings cohere.embed-english-v3");
  EXPECT_EQ(spans[0].kind, observability::SpanKind::CLIENT);
  // The invoker's own value wins over the "mine" of the caller, so a call can't relabel its
  // operation.
  EXPECT_EQ(spans[0].attribute(SpanAttribute::OPERATION_NAME), AttributeValue("embeddings"));
  // The span uses a provider name of its own, "aws.bedrock", while the log line below says
  // "bedrock" for the same provider.
  EXPECT_EQ(spans[0].attribute(SpanAttribute::PROVIDER_NAME), AttributeValue("aws.bedrock"));
  EXPECT_EQ(spans[0].attribute(SpanAttribute::REQUEST_MODEL), AttributeValue("cohere.embed-english-v3"));
  EXPECT_EQ(spans[0].attribute("tag"), AttributeValue("t"));
  EXPECT_FALSE(spans[0].has_attribute("list"));
  // Exactly one warning for the whole call, although two of the three supplied attributes aren't
  // taken over as given.
  EXPECT_EQ(log.texts(Level::warning).size(), 1u);
  // The info line names provider and model, never the path.
  EXPECT_EQ(log.texts(Level::info), std::vector<std::string>{"Invoking 'bedrock/cohere.embed-english-v3'"});
  // The span was current while the provider ran.
  EXPECT_EQ(invoker->attempts()[0].span_context, spans[0].context);
  EXPECT_EQ(invoker->attempts()[0].current_invoker, "ScriptedEMInvoker");

  tracer.clear();
  // Without a model name the span is called by the operation alone, with no trailing space, and
  // the model attribute is absent instead of empty.
  auto unnamed = answering({EMScriptStep::answer({{1.0}})}, {}, {ModelProvider::OPENAI, std::nullopt, std::nullopt});
  zc::syncify(unnamed->invoke("a"));
  ASSERT_EQ(tracer.spans().size(), 1u);
  EXPECT_EQ(tracer.spans()[0].name, "embeddings");
  EXPECT_FALSE(tracer.spans()[0].has_attribute(SpanAttribute::REQUEST_MODEL));
  EXPECT_EQ(tracer.spans()[0].attribute(SpanAttribute::PROVIDER_NAME), AttributeValue("openai"));
}

// A provider that defers to the base's provider call.
class DeferringEMInvoker : public ScriptedEMInvoker {
 public:
  using ScriptedEMInvoker::ScriptedEMInvoker;
  static std::shared_ptr<DeferringEMInvoker> create() { return make<DeferringEMInvoker>(Options{}); }

 protected:
  // The qualified name bypasses virtual dispatch. A plain do_invoke would call this override again
  // without end.
  Task<std::vector<Vector>> do_invoke(EMBatch batch, Kwargs hyperparameters) override {
    return BaseEMInvoker::do_invoke(std::move(batch), std::move(hyperparameters));
  }
};

TEST(EMInvokeRoad, ErrorsAndTheirSpans) {
  // An error known only by the name of an SDK class. The translation to ProviderRateLimitError has
  // to work from that name, as no C++ type of the SDK is involved.
  const auto sdk_error = zintra_core::ExternalError("openai.RateLimitError", "slow down", Json::object(),
                                                    {"openai.APIStatusError"});
  struct Row {
    const char* name;
    // A factory and not a finished invoker, so that the invoker is built inside the loop after its
    // recorder, and so that rows with different classes fit in one table.
    std::function<std::shared_ptr<BaseEMInvoker>()> make;
    std::vector<EMContent> content;
    const char* error_class;
    // Span's "error.type"; nullptr: no span at all.
    const char* error_type;
  };
  zintra_core::RetryConfig short_timeout;
  // Far below the scripted delay of 30 seconds, so the row ends quickly and only the timeout can
  // be what ends it.
  short_timeout.timeout = 0.05;
  const std::vector<Row> rows = {
      {"an SDK-named error", [&] { return answering({EMScriptStep::fail(sdk_error)}); }, {"a"},
       "ProviderRateLimitError", "ProviderRateLimitError"},
      {"a timeout",
       [&] { return answering({EMScriptStep{.delay_seconds = 30.0}}, {.retry_config = short_timeout}); },
       {"a"}, "TimeoutError", "TimeoutError"},
      {"the base provider call", [] { return DeferringEMInvoker::create(); }, {"a"},
       "RidiziradNotImplementedError", "RidiziradNotImplementedError"},
      {"a plain error of the provider", [] { return answering({EMScriptStep::fail(std::runtime_error("boom"))}); },
       {"a"}, "InvokerRuntimeError", "InvokerRuntimeError"},
      {"invalid content", [] { return answering({}); },
       {std::make_shared<schema::URLAttachment>(
           schema::URLAttachmentArgs{.url = "https://cdn.example.com/a.png", .mime_type = "image/png"})},
       "RidiziradValueError", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingTracer tracer;
    auto invoker = row.make();
    // The list form of invoke is used for every row. In the last one the URL attachment is refused
    // by validation, before a span is opened.
    const auto failure = failure_of([&] { zc::syncify(invoker->invoke(row.content)); });
    EXPECT_EQ(failure.class_name, row.error_class) << failure.message;
    const auto spans = tracer.spans();
    if (!row.error_type) {
      EXPECT_TRUE(spans.empty());
      // The unchecked cast holds because every factory above returns a ScriptedEMInvoker or a
      // subclass of it. No attempt was recorded, so the refused content never reached the
      // provider.
      EXPECT_TRUE(std::static_pointer_cast<ScriptedEMInvoker>(invoker)->attempts().empty());
      continue;
    }
    ASSERT_EQ(spans.size(), 1u);
    // The span carries the translated name, for instance "ProviderRateLimitError" and not
    // "openai.RateLimitError". The translation therefore happens before the span is closed.
    EXPECT_EQ(spans[0].attribute(SpanAttribute::ERROR_TYPE), AttributeValue(row.error_type));
    EXPECT_EQ(spans[0].status, observability::StatusCode::ERROR);
  }
}

TEST(EMInvokeRoad, FusionErrorsAreTranslatedWithTheirCause) {
  RecordingTracer tracer;
  // Weights summing to zero fail inside the fuser, after the provider call and outside the span.
  auto invoker = answering({EMScriptStep::answer({{1.0}, {2.0}})},
                          {.vector_fuser = Json{{"type", "average"}, {"weights", {1.0, -1.0}}}});
  // Caught by hand because the cause and the invoker's name are needed, and failure_of keeps only
  // the class name and the message.
  try {
    zc::syncify(invoker->invoke(tuple_of({"a", "b"})));
    FAIL() << "no error";
  } catch (const exceptions::BaseInvokerError& error) {
    // The weights 1.0 and -1.0 add up to 0, so normalising the average divides by zero. The
    // wrapping error keeps that original failure as its cause.
    const auto cause = zintra_core::exceptions::describe(error.cause());
    EXPECT_EQ(cause.class_name, "ZeroDivisionError");
    EXPECT_EQ(error.invoker_class_name(), "ScriptedEMInvoker");
  }
  // The provider call itself succeeded, so its span exists and carries no error although the
  // invocation as a whole failed.
  ASSERT_EQ(tracer.spans().size(), 1u);
  EXPECT_FALSE(tracer.spans()[0].has_attribute(SpanAttribute::ERROR_TYPE));
  // A typed refusal of the fuser comes back unchanged.
  auto empty_group = answering({EMScriptStep::answer({{1.0}})}, {.vector_fuser = schema::VectorFuserType::SUM});
  // The message has no "[ScriptedEMInvoker]" prefix, which would be there if the refusal had been
  // wrapped like the division error above. One vector matches the one flattened text, so the count
  // check doesn't step in first.
  EXPECT_EQ(failure_of([&] { zc::syncify(empty_group->invoke({"a", tuple_of({})})); }).message,
            "Vectors cannot be empty. Provide at least one vector and retry.");
}

TEST(EMInvokeRoad, RetriedAttemptsShareTheBatchAndHyperparameters) {
  RecordingTracer tracer;
  zintra_core::RetryConfig retry;
  // One retry means two attempts at most, matching the two scripted steps. Without delay and
  // jitter the test doesn't wait between them.
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.jitter = false;
  auto invoker = answering({EMScriptStep::fail(ProviderRateLimitError({.message = "slow down"})),
                           EMScriptStep::answer({{1.0}, {2.0}})},
                          {.default_hyperparameters = Kwargs{{"dimensions", 2}}, .retry_config = retry});
  EXPECT_EQ(zc::syncify(invoker->invoke({"a", "b"})), (std::vector<Vector>{{1.0}, {2.0}}));
  const auto attempts = invoker->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  // Each attempt's task owns its batch: the one that may be retried a copy, the last the road's.
  EXPECT_EQ(attempts[0].batch, attempts[1].batch);
  EXPECT_EQ(attempts[0].hyperparameters, attempts[1].hyperparameters);
  EXPECT_EQ(attempts[1].hyperparameters, Json({{"dimensions", 2}}));
  // Both attempts lie in a single span, and the failure of the first leaves no trace in it once
  // the second succeeds.
  ASSERT_EQ(tracer.spans().size(), 1u);
  EXPECT_FALSE(tracer.spans()[0].has_attribute(SpanAttribute::ERROR_TYPE));
}

// A provider whose attempts fail retryably; `mark` says where an attempt marks itself unrepeatable
// first: not at all, in do_invoke itself, or in a task it gathers (as per-item providers do).
class UnrepeatableEMInvoker : public BaseEMInvoker {
 public:
  enum class Mark { none, here, in_child };
  static std::shared_ptr<UnrepeatableEMInvoker> create(EMInvokerOptions common) {
    return make<UnrepeatableEMInvoker>(std::move(common));
  }
  UnrepeatableEMInvoker(Passkey key, EMInvokerOptions common)
      : BaseEMInvoker(key, {ModelProvider::OPENAI, "embed-test", std::nullopt}, std::move(common)) {}
  static const EMInvokerClassInfo& info() {
    // A function-local static is initialised once, even with several threads, so the returned
    // reference stays valid for the whole run. It starts from the base record and changes only the
    // name.
    static const EMInvokerClassInfo record = [] {
      EMInvokerClassInfo info = base_class_info();
      info.class_name = "UnrepeatableEMInvoker";
      return info;
    }();
    return record;
  }
  const EMInvokerClassInfo& class_info() const override { return info(); }
  // Set between calls and read when an attempt starts, so one invoker can play several roles in
  // turn.
  Mark mark = Mark::none;
  // Atomic so that attempts can be counted on whatever thread runs them while the test reads the
  // number from its own.
  std::atomic<int> attempts{0};

 protected:
  // The count comes first, so an attempt is included however it ends. Whatever the mark, the error
  // at the end is one that is normally retried, and the mark alone makes the difference.
  Task<std::vector<Vector>> do_invoke(EMBatch, Kwargs) override {
    ++attempts;
    if (mark == Mark::here) mark_attempt_unrepeatable();
    if (mark == Mark::in_child) {
      std::vector<Task<int>> children;
      // The invoker is a parameter and not a capture. Parameters are copied into the coroutine's
      // frame, while captures live in the lambda object, which is a temporary and is gone by the
      // time the child task runs.
      children.push_back([](const UnrepeatableEMInvoker* self) -> Task<int> {
        self->mark_attempt_unrepeatable();
        co_return 0;
      }(this));
      auto gathering = zc::parallel_gather(std::move(children));
      // The child has to finish before the error is thrown, because its mark must be set when the
      // retry is decided. A mark made in the child also has to reach the attempt that gathered it.
      co_await std::move(gathering);
    }
    throw ProviderRateLimitError({.message = "slow down"});
  }
};

TEST(EMInvokeRoad, AnAttemptMarkedUnrepeatableIsNotRetried) {
  zintra_core::RetryConfig retry;
  retry.max_retries = 2;
  retry.base_delay = 0.0;
  retry.jitter = false;
  auto invoker = UnrepeatableEMInvoker::create({.retry_config = retry});
  struct Row {
    const char* name;
    UnrepeatableEMInvoker::Mark mark;
    int attempts;
  };
  // With two retries allowed, an unmarked call makes 1 + 2 = 3 attempts and a marked one stops
  // after 1. The last row repeats the first on the same invoker after two marked calls, so a mark
  // that outlived its own call would give 1 instead of 3.
  for (const Row& row : {Row{"unmarked: retried", UnrepeatableEMInvoker::Mark::none, 3},
                         Row{"marked", UnrepeatableEMInvoker::Mark::here, 1},
                         Row{"marked in a gathered task", UnrepeatableEMInvoker::Mark::in_child, 1},
                         Row{"the next call's own flag", UnrepeatableEMInvoker::Mark::none, 3}}) {
    SCOPED_TRACE(row.name);
    invoker->mark = row.mark;
    // The counter belongs to the invoker and is never reset by a call, so it is cleared before
    // each row.
    invoker->attempts = 0;
    const auto failure = failure_of([&] { zc::syncify(invoker->invoke("a")); });
    EXPECT_EQ(failure.class_name, "ProviderRateLimitError");
    EXPECT_EQ(invoker->attempts, row.attempts);
  }
}

// A fuser that never finishes, to cancel a call during its fusion.
class StalledFuser : public BaseVectorFuser {
 protected:
  Task<Vector> do_fuse(std::vector<Vector>) const override {
    // Much longer than the 0.05 seconds the test allows, so the call is still in its fusion when
    // it is cancelled. The return after it only completes the coroutine's type.
    co_await zc::sleep(30.0);
    co_return Vector{};
  }
};

TEST(EMInvokeRoad, CancellationPassesThroughUnchanged) {
  for (const bool during_fusion : {false, true}) {
    SCOPED_TRACE(during_fusion ? "during fusion" : "during the provider call");
    RecordingTracer tracer;
    EMInvokerOptions common;
    // Both branches are wrapped in VectorFuserArg because the conditional needs one common type.
    // The inner shared pointer is first converted to the base class.
    common.vector_fuser = during_fusion ? VectorFuserArg(std::shared_ptr<BaseVectorFuser>(std::make_shared<StalledFuser>()))
                                        : VectorFuserArg(schema::VectorFuserType::SUM);
    // The script decides where the cancellation strikes: an immediate answer with two vectors lets
    // the call go on to the fuser, while a delay of 30 seconds holds it in the provider.
    auto invoker = answering({during_fusion ? EMScriptStep::answer({{1.0}, {2.0}}) : EMScriptStep{.delay_seconds = 30.0}},
                            std::move(common));
    std::exception_ptr seen;
    // The coroutine uses the captured references through the lambda object, so the lambda is kept
    // in a named variable that outlives the blocking call below. Invoked as a temporary, it would
    // leave the coroutine with dangling captures.
    auto watched = [&]() -> Task<void> {
      try {
        auto call = invoker->invoke(tuple_of({"a", "b"}));
        co_await std::move(call);
      } catch (...) {
        seen = std::current_exception();
        // The cancellation has to travel on after it was noted. If it were swallowed, the task
        // would end normally as though nothing had stopped it.
        throw;
      }
    };
    auto bounded = zc::with_timeout(watched(), 0.05);
    // The outside sees a TimeoutError, produced by with_timeout. What the invoker itself let
    // through is visible only inside the task, which is why `seen` is recorded there.
    EXPECT_THROW(zc::syncify(std::move(bounded)), zintra_core::TimeoutError);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(zintra_core::exceptions::is_cancellation(seen)) << zintra_core::exceptions::describe(seen).class_name;
    // During fusion the span is already closed, so only the provider case can show the
    // cancellation in it.
    if (!during_fusion) {
      ASSERT_EQ(tracer.spans().size(), 1u);
      EXPECT_EQ(tracer.spans()[0].attribute(SpanAttribute::ERROR_TYPE), AttributeValue("CancelledError"));
    }
  }
}

TEST(EMInvokeRoad, VectorCountCheck) {
  struct Row {
    const char* name;
    std::vector<EMContent> content;
    std::vector<Vector> answer;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"1 vector for 2 inputs", {"a", "b"}, {{1.0}}, "[ScriptedEMInvoker] The provider returned 1 embedding vectors for 2 inputs."},
      {"3 vectors for 2 inputs", {"a", "b"}, {{1.0}, {2.0}, {3.0}},
       "[ScriptedEMInvoker] The provider returned 3 embedding vectors for 2 inputs."},
      {"0 vectors for a single text", {"a"}, {}, "[ScriptedEMInvoker] The provider returned 0 embedding vectors for 1 inputs."},
  };
  zintra_core::RetryConfig retry;
  // Three retries are allowed on purpose: a single recorded attempt then proves that the mismatch
  // isn't retried, and not merely that no retry was configured.
  retry.max_retries = 3;
  retry.base_delay = 0.0;
  for (const Row& row : rows) {
    for (const bool with_fuser : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (with_fuser ? ", with a fuser" : ""));
      RecordingTracer tracer;
      EMInvokerOptions common{.retry_config = retry};
      if (with_fuser) common.vector_fuser = schema::VectorFuserType::SUM;
      auto invoker = answering({EMScriptStep::answer(row.answer)}, std::move(common));
      const auto failure = failure_of([&] {
        // A single item goes through the form that returns one vector. With no vectors in the
        // answer, the count has to be checked before that form takes the first element.
        if (row.content.size() == 1) zc::syncify(invoker->invoke(row.content.front()));
        else zc::syncify(invoker->invoke(row.content));
      });
      EXPECT_EQ(failure.class_name, "InvokerRuntimeError");
      EXPECT_EQ(failure.message, row.message);
      EXPECT_EQ(invoker->attempts().size(), 1u) << "a count mismatch must not be retried";
      ASSERT_EQ(tracer.spans().size(), 1u);
      // The error is recorded in the span, so the count is checked while it is still open and
      // before any fusion. This is also why the message is the same with and without a fuser.
      EXPECT_EQ(tracer.spans()[0].attribute(SpanAttribute::ERROR_TYPE), AttributeValue("InvokerRuntimeError"));
    }
  }
}

// The scripted provider with its hook open, as a subclass's own code would call it.
class OpenHookEMInvoker : public ScriptedEMInvoker {
 public:
  using ScriptedEMInvoker::ScriptedEMInvoker;
  // Hides the inherited create, which would build a plain ScriptedEMInvoker whose hook isn't
  // public.
  static std::shared_ptr<OpenHookEMInvoker> create(Options options) { return make<OpenHookEMInvoker>(std::move(options)); }
  using ScriptedEMInvoker::do_invoke;
};

// The tasks keep what they were given: made from temporaries and stored, they run after those are
// gone (long texts, so that a read of a destroyed one is a read of freed memory).
TEST(EMInvokeRoad, StoredTasksOwnTheirArguments) {
  // The two steps are used in the order in which the tasks run. The full invocation is awaited
  // first and takes the answer with two vectors, and the direct hook call takes the second.
  auto invoker = OpenHookEMInvoker::create({.script = {EMScriptStep::answer({{1.0}, {2.0}}), EMScriptStep::answer({{3.0}})}});
  const std::string text(200, 'e');
  auto invoking = invoker->invoke(std::vector<EMContent>{EMContent(text + "1"), EMContent(text + "2")},
                                  {.hyperparameters = Kwargs{{"user", text}}});
  // Calling the hook directly skips the invoke road, so here nothing but the hook's own task can
  // keep the batch and the hyperparameters alive.
  auto hook = invoker->do_invoke(EMBatch{EMContent(text + "3")}, Kwargs{{"dimensions", text}});
  EXPECT_EQ(zc::syncify(std::move(invoking)), (std::vector<Vector>{{1.0}, {2.0}}));
  EXPECT_EQ(zc::syncify(std::move(hook)), (std::vector<Vector>{{3.0}}));
  const auto attempts = invoker->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].batch, (EMBatch{EMContent(text + "1"), EMContent(text + "2")}));
  EXPECT_EQ(attempts[0].hyperparameters, Json({{"user", text}}));
  EXPECT_EQ(attempts[1].batch, (EMBatch{EMContent(text + "3")}));
  EXPECT_EQ(attempts[1].hyperparameters, Json({{"dimensions", text}}));
}

// Whichever reader made them, an empty vector or vectors of different dimensions in one answer
// never come back as a result.
TEST(EMInvokeRoad, VectorShapeCheck) {
  struct Row {
    const char* name;
    std::vector<Vector> answer;
    std::string message;
  };
  // Every answer has two vectors for two inputs, so the count check passes and only the shape can
  // be at fault. Later vectors are compared with input 0, and when both vectors are empty the
  // first one is reported.
  const std::vector<Row> rows = {
      {"second vector shorter", {{1.0, 2.0}, {3.0}},
       "different dimensions in one answer (2 for input 0, 1 for input 1)"},
      {"second vector longer", {{1.0}, {2.0, 3.0}}, "different dimensions in one answer (1 for input 0, 2 for input 1)"},
      {"empty vectors", {{}, {}}, "no usable embedding vector for input 0 (an empty list)"},
      {"one empty vector", {{1.0}, {}}, "no usable embedding vector for input 1 (an empty list)"},
  };
  for (const Row& row : rows) {
    for (const bool with_fuser : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (with_fuser ? ", with a fuser" : ""));
      zintra_core::RetryConfig no_retry;
      // With no retries the single scripted answer is enough, and the error compared below is the
      // one from that attempt.
      no_retry.max_retries = 0;
      EMInvokerOptions common{.retry_config = no_retry};
      if (with_fuser) common.vector_fuser = schema::VectorFuserType::SUM;
      auto invoker = answering({EMScriptStep::answer(row.answer)}, std::move(common));
      const auto failure = failure_of([&] {
        // With a fuser both texts go into one tuple, so their vectors would be added together. The
        // expected class is still ProviderInternalError, so the shapes are checked before the
        // fuser receives them.
        if (with_fuser) zc::syncify(invoker->invoke(tuple_of({"a", "b"})));
        else zc::syncify(invoker->invoke(std::vector<EMContent>{"a", "b"}));
      });
      EXPECT_EQ(failure.class_name, "ProviderInternalError");
      // Only part of the message is compared, as the shape error has further text around the
      // expected words.
      EXPECT_NE(failure.message.find(row.message), std::string::npos) << failure.message;
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
