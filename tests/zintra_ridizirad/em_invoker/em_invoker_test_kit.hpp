#pragma once
// Test kit for EM invokers: a scripted provider whose class information, capabilities and answers
// each test sets.
//
//   auto invoker = ScriptedEMInvoker::create({.script = {EMScriptStep::answer({{1.0, 2.0}})}});
//   auto vector = syncify(invoker->invoke("text"));
//   invoker->attempts();   // what each provider call received
//
// EM provider tests build their contract checks on it; the recording tracer is the LM kit's.
// check_em_provider_contract() runs the provider contract against a real provider through hooks
// that script its fake (a retryable failure, a reply one vector short) and read what it sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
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
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/persistent_client_em_invoker.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_ridizirad::em_invoker::testing {

using lm_invoker::testing::RecordingTracer;

// What `call` is refused with: a typed invoker error's verbose() (refusals of the layer leave
// inside the provider call, typed, the refusal in their debug information), another library
// error's what(); a test failure (and "") when it is accepted.
inline std::string refusal_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const zintra_core::Exception& error) {
    const auto* typed = dynamic_cast<const exceptions::BaseInvokerError*>(&error);
    return typed ? typed->verbose() : error.what();
  }
  ADD_FAILURE() << "accepted";
  return "";
}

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

  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override {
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
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch, zintra_core::Kwargs) override {
    co_return std::vector<Vector>(batch.size(), Vector{1.0});
  }

 private:
  std::function<std::shared_ptr<client_management::ManagedClient>()> make_client_;
};

// What check_em_provider_contract() needs of a provider's test: how to build the invoker, how to
// script its fake, and what the fake received.
struct EMProviderContract {
  // The invoker under test, built with these common options (pointed at the fake).
  std::function<std::shared_ptr<BaseEMInvoker>(EMInvokerOptions)> build;
  // The fake's next request fails with the provider's rate-limit error (retryable once typed).
  std::function<void()> fail_next;
  // The fake's next request is answered with one vector fewer than it carried inputs.
  std::function<void()> answer_next_short;
  // Every request the fake received so far, each as one JSON object whose top-level keys include
  // the hyperparameters as sent.
  std::function<std::vector<zintra_core::Json>()> requests;
  // The number of inputs a request carried.
  std::function<std::size_t(const zintra_core::Json&)> input_count;
  // A hyperparameter the provider sends as it is, and two values of it.
  std::string hyperparameter;
  zintra_core::Json default_value;
  zintra_core::Json call_value;
  // The span's provider name.
  std::string provider_name;
  // A provider that sends one request per item (one input each) instead of one per call. Such a
  // provider cannot answer one vector short, so `answer_next_short` is not used.
  bool request_per_item = false;
  // A provider whose call takes no run-time options (Snowflake's AI_EMBED): the hyperparameters
  // must then reach no request at all.
  bool hyperparameters_ignored = false;
  // With request_per_item: whether `build` limits the provider to one connection, so that its
  // requests go one at a time, in order, and a failure leaves the rest of that attempt unsent.
  // Without that limit the items of an attempt go out together and the failed attempt may have
  // sent each of them.
  bool one_connection = true;
  // When set, the vector the provider gives a text: the call's vectors are checked against it
  // (a tuple's, the average of its members').
  std::function<Vector(const std::string&)> vector_of;
};

// The provider contract: a retryable failure is retried with the same request; a call's
// hyperparameters replace the defaults for that call only; a tuple with an AVERAGE fuser goes out
// flat (one request with every member) and comes back as one vector; one "embeddings <model>"
// span per call with the provider's name; a reply one vector short raises the road's count error
// (not retried); the caller's mappings are left as they were.
inline void check_em_provider_contract(const EMProviderContract& contract) {
  using zintra_core::Json;
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  retry.timeout = 30.0;
  const zintra_core::Kwargs defaults{{contract.hyperparameter, contract.default_value}};
  const zintra_core::Kwargs call_hyperparameters{{contract.hyperparameter, contract.call_value}};
  const Json defaults_before = defaults.values();
  const Json call_before = call_hyperparameters.values();
  auto invoker = contract.build(EMInvokerOptions{.default_hyperparameters = defaults,
                                                 .retry_config = retry,
                                                 .vector_fuser = schema::VectorFuserType::AVERAGE});
  RecordingTracer tracer;
  const std::size_t before = contract.requests().size();

  // Retried after the failure, with the same request; the tuple flattened, then fused.
  contract.fail_next();
  const auto vectors = zintra_core::concurrency::syncify(invoker->invoke(
      {EMContent("alpha"), tuple_of({"beta", "gamma"})}, EMInvokeOptions{.hyperparameters = call_hyperparameters}));
  auto sent = contract.requests();
  if (contract.request_per_item && !contract.one_connection) {
    // The failed attempt sent its first request and perhaps the other items beside it; the retry
    // sent every item again, one request each. The server may record a request of the failed
    // attempt after the retry's, so the order of the two attempts' requests is not asserted:
    // three items, each sent at most once per attempt, the failed one among them.
    ASSERT_GE(sent.size(), before + 4) << "one failed request and the retry's three";
    ASSERT_LE(sent.size(), before + 6) << "more than two attempts of three items";
    std::vector<Json> items;
    for (std::size_t i = before; i < sent.size(); ++i)
      if (std::find(items.begin(), items.end(), sent[i]) == items.end()) items.push_back(sent[i]);
    EXPECT_EQ(items.size(), 3u) << "the retry sent another request";
    for (const auto& item : items)
      EXPECT_LE(std::count(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), item), 2)
          << "an attempt sent an item twice";
    EXPECT_GE(std::count(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), sent[before]), 2)
        << "the failed request was not retried";
  } else {
    // One connection: the first item's failed request, then the retry's three; else one request twice.
    ASSERT_EQ(sent.size(), before + (contract.request_per_item ? 4 : 2)) << "one failed request and its retry";
    EXPECT_EQ(sent[before], sent[before + 1]) << "the retry sent another request";
  }
  const std::size_t after_first_call = sent.size();
  if (contract.request_per_item) {
    for (std::size_t i = after_first_call - 3; i < after_first_call; ++i) {
      EXPECT_EQ(contract.input_count(sent[i]), 1u) << "each of the tuple's members goes out on its own";
      EXPECT_EQ(sent[i].value(contract.hyperparameter, Json()), contract.call_value);
    }
  } else {
    EXPECT_EQ(contract.input_count(sent[before + 1]), 3u) << "the tuple's members go out as inputs of the one request";
    if (contract.hyperparameters_ignored) {
      EXPECT_EQ(sent[before + 1].dump().find(contract.hyperparameter), std::string::npos) << "a hyperparameter was sent";
    } else {
      EXPECT_EQ(sent[before + 1].value(contract.hyperparameter, Json()), contract.call_value);
    }
  }
  ASSERT_EQ(vectors.size(), 2u) << "one vector per caller item";
  EXPECT_EQ(vectors[1].size(), vectors[0].size());
  if (contract.vector_of) {
    EXPECT_EQ(vectors[0], contract.vector_of("alpha"));
    const Vector beta = contract.vector_of("beta");
    const Vector gamma = contract.vector_of("gamma");
    ASSERT_EQ(vectors[1].size(), beta.size());
    for (std::size_t j = 0; j < beta.size(); ++j)
      EXPECT_DOUBLE_EQ(vectors[1][j], (beta[j] + gamma[j]) / 2) << "the tuple is the average of its members";
  }

  // The defaults again on the next call.
  const auto vector = zintra_core::concurrency::syncify(invoker->invoke(EMContent("delta")));
  EXPECT_FALSE(vector.empty());
  sent = contract.requests();
  ASSERT_EQ(sent.size(), after_first_call + 1);
  EXPECT_EQ(contract.input_count(sent.back()), 1u);
  if (contract.hyperparameters_ignored) {
    EXPECT_EQ(sent.back().dump().find(contract.hyperparameter), std::string::npos) << "a hyperparameter was sent";
  } else {
    EXPECT_EQ(sent.back().value(contract.hyperparameter, Json()), contract.default_value);
  }

  // A reply one vector short: the road's error, never retried.
  if (!contract.request_per_item) {
    contract.answer_next_short();
    try {
      zintra_core::concurrency::syncify(invoker->invoke({"one", "two"}));
      ADD_FAILURE() << "a reply one vector short was accepted";
    } catch (const exceptions::InvokerRuntimeError& error) {
      EXPECT_TRUE(error.message().ends_with("The provider returned 1 embedding vectors for 2 inputs.")) << error.message();
    }
    EXPECT_EQ(contract.requests().size(), after_first_call + 2) << "the count error was retried";
  }

  const auto spans = tracer.spans();
  ASSERT_EQ(spans.size(), contract.request_per_item ? 2u : 3u) << "one span per call, retries inside it";
  for (const auto& span : spans) {
    EXPECT_EQ(span.name, "embeddings " + invoker->model_name());
    EXPECT_EQ(span.attribute(observability::SpanAttribute::PROVIDER_NAME),
              observability::AttributeValue(contract.provider_name));
  }
  EXPECT_EQ(defaults.values(), defaults_before);
  EXPECT_EQ(call_hyperparameters.values(), call_before);
}

}  // namespace zintra_ridizirad::em_invoker::testing
