#pragma once
// Test kit for DM invokers: a scripted provider, the shared recording tracer and the log capture.
//
//   RecordingTracer tracer;
//   LogCapture logs;
//   auto invoker = ScriptedDMInvoker::create({.script = {DMScriptStep::answer(output)}});
//   auto out = syncify(invoker->invoke("state", {{"q", DMQuestion::noul("Is it?")}}));
//   tracer.spans();  logs.texts();  invoker->attempts();
//
// Steps play one attempt each, in order: a delay, then an error, a provider response (JSON, turned
// into the output by the base's process_output() through the kit's answer, usage and metadata
// hooks) or a fixed output. ScriptedPersistentDMInvoker is the same provider with a persistent
// client whose closes it counts.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/recording_tracer.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/persistent_client_dm_invoker.hpp"

namespace zintra_ridizirad::dm_invoker::testing {

using test_support::RecordingTracer;
using zintra_core::logging::LogCapture;

// One attempt of a decision call, as the scripted provider plays it.
struct DMScriptStep {
  // Seconds awaited before anything else (timeouts, cancellation, concurrency).
  double delay_seconds = 0.0;
  // Thrown when set.
  std::exception_ptr error;
  // When set, the provider's response: the output is process_output() of it. The kit's hooks
  // read "answers" (a mapping of answer mappings), "usage" and "metadata".
  std::optional<zintra_core::Json> response;
  // Returned otherwise.
  schema::DMOutput output;

  static DMScriptStep answer(schema::DMOutput output) { return DMScriptStep{.output = std::move(output)}; }
  static DMScriptStep reply(zintra_core::Json response) { return DMScriptStep{.response = std::move(response)}; }
  template <class E>
  static DMScriptStep fail(E error) {
    return DMScriptStep{.error = std::make_exception_ptr(std::move(error))};
  }
  static DMScriptStep fail_with(std::exception_ptr error) { return DMScriptStep{.error = std::move(error)}; }
  static DMScriptStep wait(double seconds, schema::DMOutput output = {}) {
    return DMScriptStep{.delay_seconds = seconds, .output = std::move(output)};
  }
};

// What one attempt received.
struct DMAttempt {
  const schema::DMInput* input_address = nullptr;
  zintra_core::Json input;
  std::string current_invoker;
};

// A noul answer per name, for outputs built in one line.
inline schema::DMOutput noul_output(std::vector<std::pair<std::string, double>> answers) {
  schema::DMAnswers out;
  for (auto& [name, value] : answers) out.emplace_back(name, schema::NoulAnswer::create(value));
  return schema::DMOutput::create(std::move(out));
}

// The scripted provider over `Base` (BaseDMInvoker or PersistentClientDMInvoker). An attempt past
// the end of the script fails the test and raises std::logic_error.
template <class Base>
class BasicScriptedDMInvoker : public Base {
 public:
  struct Options {
    schema::ModelId model_id{schema::ModelProvider::OPENAI, "dm-test", std::nullopt};
    DMInvokerClassInfo info = scripted_info();
    DMInvokerOptions common;
    std::vector<DMScriptStep> script;
    // What build_config() sets as the built-in configuration.
    zintra_core::Json builtin_config = zintra_core::Json::object();
    // A class-level provider in place of the model id's (as OpenRouter's invoker declares one).
    std::optional<std::string> model_provider;
  };
  static DMInvokerClassInfo scripted_info() {
    DMInvokerClassInfo info = BaseDMInvoker::base_class_info();
    info.class_name = "ScriptedDMInvoker";
    return info;
  }

  BasicScriptedDMInvoker(typename Base::Passkey key, Options options)
      : Base(key, options.model_id, std::move(options.common)),
        info_(std::move(options.info)),
        builtin_(std::move(options.builtin_config)),
        model_provider_(std::move(options.model_provider)) {
    state_->steps.assign(options.script.begin(), options.script.end());
  }

  const DMInvokerClassInfo& class_info() const override { return info_; }
  std::string model_provider() const override {
    return model_provider_ ? *model_provider_ : BaseDMInvoker::model_provider();
  }

  void add_steps(std::vector<DMScriptStep> steps) {
    std::lock_guard lock(state_->mutex);
    for (auto& step : steps) state_->steps.push_back(std::move(step));
  }
  std::vector<DMAttempt> attempts() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempts;
  }

  // The hooks under test, open to the tests.
  using BaseDMInvoker::build_retry_config;
  using BaseDMInvoker::format_questions;
  using BaseDMInvoker::format_state;
  using BaseDMInvoker::prepare_dm_input;
  using BaseDMInvoker::process_output;
  using BaseDMInvoker::validate_attachment;
  using BaseDMInvoker::validate_content;

 protected:
  void build_config() override { this->set_builtin_config(builtin_); }

  zintra_core::Task<schema::DMOutput> do_invoke(schema::DMInput dm_input) override {
    DMScriptStep step;
    {
      std::lock_guard lock(state_->mutex);
      state_->attempts.push_back(DMAttempt{.input_address = &dm_input,
                                           .input = dm_input.to_json(),
                                           .current_invoker = zintra_core::concurrency::current_invoker_name().get()});
      if (state_->steps.empty()) {
        ADD_FAILURE() << "the scripted invoker ran out of steps";
        throw std::logic_error("script exhausted");
      }
      step = std::move(state_->steps.front());
      state_->steps.pop_front();
    }
    if (step.delay_seconds > 0) co_await zintra_core::concurrency::sleep(step.delay_seconds);
    if (step.error) std::rethrow_exception(step.error);
    if (step.response) co_return this->process_output(*step.response);
    co_return std::move(step.output);
  }

  schema::DMAnswers process_answers(const zintra_core::Json& response) const override {
    schema::DMAnswers answers;
    for (const auto& [name, answer] : response.at("answers").items())
      answers.emplace_back(name, schema::dm_answer_validate(answer));
    return answers;
  }
  std::optional<schema::TokenUsage> process_usage(const zintra_core::Json& response) const override {
    auto usage = response.find("usage");
    if (usage == response.end() || usage->is_null()) return std::nullopt;
    return schema::TokenUsage::from_json(*usage);
  }
  zintra_core::Json process_metadata(const zintra_core::Json& response) const override {
    return response.value("metadata", zintra_core::Json::object());
  }

 private:
  DMInvokerClassInfo info_;
  zintra_core::Json builtin_;
  std::optional<std::string> model_provider_;
  struct State {
    std::mutex mutex;
    std::deque<DMScriptStep> steps;
    std::vector<DMAttempt> attempts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ScriptedDMInvoker : public BasicScriptedDMInvoker<BaseDMInvoker> {
 public:
  using BasicScriptedDMInvoker::BasicScriptedDMInvoker;
  static std::shared_ptr<ScriptedDMInvoker> create(Options options = {}) {
    return make<ScriptedDMInvoker>(std::move(options));
  }
};

// A client whose closes are counted.
class ScriptedDMClient : public client_management::ManagedClient {
 public:
  explicit ScriptedDMClient(std::shared_ptr<std::atomic<int>> closes) : closes_(std::move(closes)) {}
  zintra_core::Task<void> close() override {
    ++*closes_;
    closed_ = true;
    co_return;
  }
  bool is_closed() override { return closed_; }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
  bool closed_ = false;
};

class ScriptedPersistentDMInvoker : public BasicScriptedDMInvoker<PersistentClientDMInvoker> {
 public:
  using BasicScriptedDMInvoker::BasicScriptedDMInvoker;
  static std::shared_ptr<ScriptedPersistentDMInvoker> create(Options options = {}) {
    return make<ScriptedPersistentDMInvoker>(std::move(options));
  }
  // Clients built so far, and closes of them.
  int clients_built() const { return built_->load(); }
  int clients_closed() const { return closes_->load(); }

 protected:
  std::shared_ptr<client_management::ManagedClient> create_client() override {
    ++*built_;
    return std::make_shared<ScriptedDMClient>(closes_);
  }

 private:
  std::shared_ptr<std::atomic<int>> built_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace zintra_ridizirad::dm_invoker::testing
