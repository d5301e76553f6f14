#pragma once
// Test kit for EM invokers: a scripted provider whose class information, capabilities and answers
// each test sets.
//
//   auto invoker = ScriptedEMInvoker::create({.script = {EMScriptStep::answer({{1.0, 2.0}})}});
//   auto vector = syncify(invoker->invoke("text"));
//   invoker->attempts();   // what each provider call received
//
// EM provider tests build their contract checks on it; the recording tracer is the LM kit's.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <type_traits>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../lm_invoker/lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/persistent_client_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_ridizirad::em_invoker::testing {

using lm_invoker::testing::RecordingTracer;

// A tuple: one multimodal input.
inline EMContent tuple_of(std::vector<EMContentItem> items) { return EMContent(std::move(items)); }

// One attempt of a provider call, as the scripted provider plays it.
struct EMScriptStep {
  // Seconds awaited before anything else (timeouts, cancellation).
  double delay_seconds = 0.0;
  // Thrown after the delay, when set; else `vectors` is returned.
  std::exception_ptr error;
  std::vector<Vector> vectors;

  static EMScriptStep answer(std::vector<Vector> vectors) { return EMScriptStep{.vectors = std::move(vectors)}; }
  template <class E>
  static EMScriptStep fail(E error) {
    return EMScriptStep{.error = std::make_exception_ptr(std::move(error))};
  }
};

// What one attempt received.
struct EMAttemptRecord {
  EMBatch batch;
  const EMBatch* batch_address = nullptr;
  zintra_core::Json hyperparameters;
  const zintra_core::Kwargs* hyperparameters_address = nullptr;
  std::string current_invoker;
  // The span current while the provider ran.
  observability::SpanContext span_context;
};

// A provider whose attempts follow a script, in order; an attempt past the end of the script
// fails the test and raises std::logic_error. With `echo` set, an attempt without a script step
// answers one vector per batch entry ({position, 1.0}) instead.
class ScriptedEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    schema::ModelId model_id{schema::ModelProvider::OPENAI, "embed-test", std::nullopt};
    EMInvokerClassInfo info = scripted_info();
    EMInvokerOptions common;
    std::vector<EMScriptStep> script;
    bool echo = false;
    // Set from initialize_provider(), as providers that decide them from the model do.
    std::optional<std::set<schema::AttachmentType>> instance_attachments;
    std::optional<bool> instance_mix_modalities;
    // Keys format_hyperparameters() adds to the call's copy.
    zintra_core::Json added_hyperparameters = zintra_core::Json::object();
  };
  static EMInvokerClassInfo scripted_info() {
    EMInvokerClassInfo info = base_class_info();
    info.class_name = "ScriptedEMInvoker";
    return info;
  }
  static std::shared_ptr<ScriptedEMInvoker> create(Options options) {
    return make<ScriptedEMInvoker>(std::move(options));
  }
  ScriptedEMInvoker(Passkey key, Options options)
      : BaseEMInvoker(key, options.model_id, std::move(options.common)),
        info_(std::move(options.info)),
        echo_(options.echo),
        instance_attachments_(std::move(options.instance_attachments)),
        instance_mix_modalities_(options.instance_mix_modalities),
        added_hyperparameters_(std::move(options.added_hyperparameters)) {
    state_->steps.assign(options.script.begin(), options.script.end());
  }

  const EMInvokerClassInfo& class_info() const override { return info_; }

  void add_steps(std::vector<EMScriptStep> steps) {
    std::lock_guard lock(state_->mutex);
    for (auto& step : steps) state_->steps.push_back(std::move(step));
  }
  std::vector<EMAttemptRecord> attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempts;
  }

  // The steps under test, open to the tests.
  using BaseEMInvoker::enforce_content_policy;
  using BaseEMInvoker::format_content;
  using BaseEMInvoker::fuse_vectors;
  using BaseEMInvoker::parse_content;
  using BaseEMInvoker::prepare_vector_fusion;
  using BaseEMInvoker::truncate_input;
  using BaseEMInvoker::truncate_string;
  using BaseEMInvoker::validate_content;
  using BaseEMInvoker::validate_content_type;

  // The base hook, with `added_hyperparameters` added to the call's copy.
  zintra_core::Kwargs format_hyperparameters(zintra_core::Kwargs hyperparameters, bool is_list_input) const override {
    for (const auto& [key, value] : added_hyperparameters_.items()) hyperparameters.update(key, value);
    return BaseEMInvoker::format_hyperparameters(std::move(hyperparameters), is_list_input);
  }

 protected:
  void initialize_provider() override {
    if (instance_attachments_) set_supported_attachments(*instance_attachments_);
    if (instance_mix_modalities_) set_mix_modalities(*instance_mix_modalities_);
  }

  zintra_core::Task<std::vector<Vector>> do_invoke(const EMBatch& batch,
                                                   const zintra_core::Kwargs& hyperparameters) override {
    EMScriptStep step;
    bool echo = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->attempts.push_back(EMAttemptRecord{
          .batch = batch,
          .batch_address = &batch,
          .hyperparameters = hyperparameters.values(),
          .hyperparameters_address = &hyperparameters,
          .current_invoker = zintra_core::concurrency::current_invoker_name().get(),
          .span_context = observability::get_current_span()->context()});
      if (state_->steps.empty()) {
        if (!echo_) {
          ADD_FAILURE() << "the scripted invoker ran out of steps";
          throw std::logic_error("script exhausted");
        }
        echo = true;
      } else {
        step = std::move(state_->steps.front());
        state_->steps.pop_front();
      }
    }
    if (echo) {
      std::vector<Vector> vectors;
      for (std::size_t i = 0; i < batch.size(); ++i) vectors.push_back({static_cast<double>(i), 1.0});
      co_return vectors;
    }
    if (step.delay_seconds > 0) co_await zintra_core::concurrency::sleep(step.delay_seconds);
    if (step.error) std::rethrow_exception(step.error);
    co_return std::move(step.vectors);
  }

 private:
  EMInvokerClassInfo info_;
  bool echo_ = false;
  std::optional<std::set<schema::AttachmentType>> instance_attachments_;
  std::optional<bool> instance_mix_modalities_;
  zintra_core::Json added_hyperparameters_;
  struct State {
    std::mutex mutex;
    std::deque<EMScriptStep> steps;
    std::vector<EMAttemptRecord> attempts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A scripted provider that keeps a persistent client of the given kind.
class ScriptedClientEMInvoker : public PersistentClientEMInvoker {
 public:
  struct Options {
    schema::ModelId model_id{schema::ModelProvider::OPENAI, "embed-test", std::nullopt};
    EMInvokerOptions common;
    std::function<std::shared_ptr<client_management::ManagedClient>()> make_client;
  };
  static std::shared_ptr<ScriptedClientEMInvoker> create(Options options) {
    return make<ScriptedClientEMInvoker>(std::move(options));
  }
  ScriptedClientEMInvoker(Passkey key, Options options)
      : PersistentClientEMInvoker(key, options.model_id, std::move(options.common)),
        make_client_(std::move(options.make_client)) {}
  static const EMInvokerClassInfo& info() {
    static const EMInvokerClassInfo record = [] {
      EMInvokerClassInfo info = base_class_info();
      info.class_name = "ScriptedClientEMInvoker";
      return info;
    }();
    return record;
  }
  const EMInvokerClassInfo& class_info() const override { return info(); }

 protected:
  std::shared_ptr<client_management::ManagedClient> create_client() override { return make_client_(); }
  zintra_core::Task<std::vector<Vector>> do_invoke(const EMBatch& batch, const zintra_core::Kwargs&) override {
    co_return std::vector<Vector>(batch.size(), Vector{1.0});
  }

 private:
  std::function<std::shared_ptr<client_management::ManagedClient>()> make_client_;
};

// ---------------------------------------------------------------------------------------------
// The contract every EM provider keeps on the road, checked against its loopback fake.
//
//   check_em_provider_contract<OpenAIEMInvoker>({
//       .otel_provider = "openai", .path = "/v1/embeddings",
//       .answer = fake::embeddings_reply, .retryable_error = ..., .one_short = ...,
//       .texts_of = [](const RecordedRequest& r) { ... },
//       .make = [](FakeServer& server, EMInvokerOptions common) { return OpenAIEMInvoker::create(...); }});
//
// Checks: a retryable error of the provider's wire form is retried and the retry sends the same
// body; a call's hyperparameters replace the defaults for that call only; a tuple of two texts
// with an AVERAGE fuser goes out flat and comes back as one fused vector; the provider call's
// span is "embeddings <model>" with the provider's name; a reply one vector short raises the
// road's count error; the caller's mappings are left as they were.
struct EMProviderContract {
  // The span's provider name.
  std::string otel_provider;
  // The route the provider posts its embedding requests to (a prefix is enough for routes with ids).
  std::string path;
  // The fake's normal answer for that route.
  zintra_test_support::Handler answer;
  // An answer the provider's error strategy takes as retryable (its 429, say).
  zintra_test_support::Reply retryable_error;
  // The normal answer with one vector fewer.
  zintra_test_support::Handler one_short;
  // The texts a request carried, in order (for providers with one request per item, that item's).
  std::function<std::vector<std::string>(const zintra_test_support::RecordedRequest&)> texts_of;
  // The hyperparameter values a request carried: `name` read from its body (null when absent).
  std::function<zintra_core::Json(const zintra_test_support::RecordedRequest&, const std::string& name)>
      hyperparameter_of;
  // A hyperparameter the provider passes through as is, and two values of it.
  std::string hyperparameter = "dimensions";
  zintra_core::Json default_value = 6;
  zintra_core::Json call_value = 4;
  // An invoker pointed at `server`, with the given common options.
  std::function<std::shared_ptr<BaseEMInvoker>(zintra_test_support::FakeServer& server, EMInvokerOptions common)> make;
};

template <class Provider>
void check_em_provider_contract(const EMProviderContract& c) {
  static_assert(std::is_base_of_v<BaseEMInvoker, Provider>, "an EM provider invoker");
  using zintra_test_support::FakeServer;
  using zintra_test_support::RecordedRequest;
  using zintra_test_support::Reply;
  namespace zc = zintra_core;
  auto requests = [&](const FakeServer& server) {
    std::vector<RecordedRequest> out;
    for (auto& request : server.requests())
      if (request.path.starts_with(c.path)) out.push_back(std::move(request));
    return out;
  };

  {
    SCOPED_TRACE("a retryable error is retried with the same body");
    FakeServer server;
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.on("POST", c.path, [&c, calls](const RecordedRequest& request) {
      return calls->fetch_add(1) == 0 ? c.retryable_error : c.answer(request);
    });
    zc::RetryConfig retry;
    retry.max_retries = 1;
    retry.base_delay = 0.01;
    retry.max_delay = 0.01;
    retry.timeout = 10.0;
    auto invoker = c.make(server, {.retry_config = retry});
    RecordingTracer tracer;
    std::vector<Vector> vectors = zintra_core::concurrency::syncify(invoker->invoke({"alpha", "beta"}));
    EXPECT_EQ(vectors.size(), 2u);
    auto sent = requests(server);
    ASSERT_GE(sent.size(), 2u);
    const std::size_t half = sent.size() / 2;
    for (std::size_t i = 0; i < half; ++i) EXPECT_EQ(sent[i].body, sent[i + half].body);
    // One CLIENT span for the call, named after the model, with the provider's name.
    bool found = false;
    for (const auto& span : tracer.spans()) {
      if (span.name != "embeddings " + invoker->model_name()) continue;
      found = true;
      EXPECT_EQ(span.kind, observability::SpanKind::CLIENT);
      auto provider = span.attribute("gen_ai.provider.name");
      ASSERT_TRUE(provider.has_value());
      EXPECT_EQ(std::get<std::string>(provider->variant()), c.otel_provider);
    }
    EXPECT_TRUE(found) << "no span \"embeddings " << invoker->model_name() << "\"";
  }
  {
    SCOPED_TRACE("a call's hyperparameters replace the defaults for that call only; caller mappings unchanged");
    FakeServer server;
    server.on("POST", c.path, c.answer);
    zc::Kwargs defaults;
    defaults.set(c.hyperparameter, c.default_value);
    const zc::Json defaults_before = defaults.values();
    auto invoker = c.make(server, {.default_hyperparameters = defaults});
    zc::Kwargs call;
    call.set(c.hyperparameter, c.call_value);
    const zc::Json call_before = call.values();
    zintra_core::concurrency::syncify(invoker->invoke("one", {.hyperparameters = call}));
    zintra_core::concurrency::syncify(invoker->invoke("two"));
    auto sent = requests(server);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(c.hyperparameter_of(sent[0], c.hyperparameter), c.call_value);
    EXPECT_EQ(c.hyperparameter_of(sent[1], c.hyperparameter), c.default_value);
    EXPECT_EQ(defaults.values(), defaults_before);
    EXPECT_EQ(call.values(), call_before);
    EXPECT_EQ(invoker->default_hyperparameters().values(), defaults_before);
  }
  {
    SCOPED_TRACE("a tuple with an AVERAGE fuser goes out flat and comes back fused");
    FakeServer server;
    server.on("POST", c.path, c.answer);
    auto invoker = c.make(server, {.vector_fuser = schema::VectorFuserType::AVERAGE});
    std::vector<Vector> vectors =
        zintra_core::concurrency::syncify(invoker->invoke(std::vector<EMContent>{"first", tuple_of({std::string("left"), std::string("right")})}));
    ASSERT_EQ(vectors.size(), 2u);
    std::vector<std::string> texts;
    for (const auto& request : requests(server))
      for (auto& text : c.texts_of(request)) texts.push_back(std::move(text));
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "left", "right"}));
    // The fused vector lies between its members' vectors, which differ from the first input's.
    EXPECT_NE(vectors[0], vectors[1]);
  }
  {
    SCOPED_TRACE("a reply one vector short is the road's count error");
    FakeServer server;
    server.on("POST", c.path, c.one_short);
    auto invoker = c.make(server, {});
    try {
      zintra_core::concurrency::syncify(invoker->invoke({"a", "b", "c"}));
      ADD_FAILURE() << "a short reply was accepted";
    } catch (const exceptions::InvokerRuntimeError& error) {
      EXPECT_NE(std::string(error.what()).find("The provider returned 2 embedding vectors for 3 inputs."), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace zintra_ridizirad::em_invoker::testing
