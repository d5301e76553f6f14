#pragma once
// Test kit for LM invokers: a scripted provider, an event collector and a recording tracer.
//
//   RecordingTracer tracer;                         // spans of this test, restored afterwards
//   EventCollector events;
//   auto invoker = ScriptedLMInvoker::create({.script = {ScriptStep::answer(output)}});
//   auto out = syncify(invoker->invoke(messages, {.event_emitter = events.emitter()}));
//   tracer.spans();  events.texts();  invoker->attempts();
//
// Provider tests reuse the collector and the tracer with their own invoker and fake server, and
// check the provider contract with check_provider_contract<Provider>(): one call whose first
// attempt the fake fails and whose retry answers a text holding one JSON object, standard or
// streamed; an overload also counts what the fake received, whatever its transport. Its parts
// serve on their own too: ProviderContractProbe (what each attempt of a real
// provider received and returned), ClientErrorSpy with check_client_errors_untouched(),
// check_output_untransformed(), check_one_config_across_attempts() and check_stream_contract().
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.hpp"
#include "support/recording_tracer.hpp"
#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_config.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace zintra_ridizirad::lm_invoker::testing {

using EventPtr = std::shared_ptr<zintra_core::schema::Event>;

// One attempt of a model call, as the scripted provider plays it.
struct ScriptStep {
  // Seconds awaited before anything else (timeouts, concurrency).
  double delay_seconds = 0.0;
  // Sent through the streamer when the call streams (the first chunk marked before the first);
  // ignored otherwise.
  std::vector<EventPtr> events;
  // Marks the first chunk even when no event follows (a failure right after the first chunk).
  bool mark_first_chunk = false;
  // Thrown after the events, when set; else `output` is returned.
  std::exception_ptr error;
  schema::LMOutput output;

  static ScriptStep answer(schema::LMOutput output) { return ScriptStep{.output = std::move(output)}; }
  static ScriptStep text(std::string text) {
    schema::LMOutput output;
    output.add_text(std::move(text));
    return answer(std::move(output));
  }
  template <class E>
  static ScriptStep fail(E error, std::vector<EventPtr> events = {}) {
    return ScriptStep{.events = std::move(events), .error = std::make_exception_ptr(std::move(error))};
  }
  // A streamed text: start, one content event per piece, end; the output holds the joined text.
  static ScriptStep streamed_text(const std::vector<std::string>& pieces, std::string id = "text-0") {
    ScriptStep step;
    std::string joined;
    step.events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::start(id)));
    for (const auto& piece : pieces) {
      step.events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::content(id, piece)));
      joined += piece;
    }
    step.events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::end(id)));
    step.output.add_text(joined);
    return step;
  }
};

// What one attempt received.
struct AttemptRecord {
  zintra_core::Json formatted_messages;
  const zintra_core::Kwargs* config_address = nullptr;
  zintra_core::Json config_values;
  bool has_streamer = false;
  bool stream = false;
  std::string current_invoker;
};

// A provider whose attempts follow a script, in order; an attempt past the end of the script
// fails the test and raises std::logic_error. format_messages gives the messages' JSON forms.
class ScriptedLMInvoker : public BaseLMInvoker {
 public:
  struct Options {
    schema::ModelId model_id{schema::ModelProvider::OPENAI, "gpt-test", std::nullopt};
    LMInvokerClassInfo info = scripted_info();
    LMInvokerOptions common;
    std::vector<ScriptStep> script;
    // What build_config() sets as the built-in configuration.
    zintra_core::Kwargs builtin_config;
    // When set, a leading system message is taken out of the messages and its text sent under
    // this configuration key (as providers with a separate system field do).
    std::optional<std::string> system_config_key;
  };
  static LMInvokerClassInfo scripted_info() {
    LMInvokerClassInfo info = base_class_info();
    info.class_name = "ScriptedLMInvoker";
    info.supported_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::DOCUMENT};
    return info;
  }
  static std::shared_ptr<ScriptedLMInvoker> create(Options options) {
    return make<ScriptedLMInvoker>(std::move(options));
  }
  ScriptedLMInvoker(Passkey key, Options options)
      : BaseLMInvoker(key, options.model_id, std::move(options.common)),
        info_(std::move(options.info)),
        builtin_(std::move(options.builtin_config)),
        system_config_key_(std::move(options.system_config_key)) {
    script_->steps.assign(options.script.begin(), options.script.end());
  }

  const LMInvokerClassInfo& class_info() const override { return info_; }

  void add_steps(std::vector<ScriptStep> steps) {
    std::lock_guard lock(script_->mutex);
    for (auto& step : steps) script_->steps.push_back(std::move(step));
  }
  std::vector<AttemptRecord> attempts() const {
    std::lock_guard lock(script_->mutex);
    return script_->attempts;
  }
  std::size_t remaining_steps() const {
    std::lock_guard lock(script_->mutex);
    return script_->steps.size();
  }

  // The hooks under test, open to the tests.
  using BaseLMInvoker::apply_attachment_context;
  using BaseLMInvoker::apply_content_policy;
  using BaseLMInvoker::invoke_tool;
  using BaseLMInvoker::process_input;
  using BaseLMInvoker::build_tool_call_message;
  using BaseLMInvoker::merge_adjacent_tool_result_messages;

 protected:
  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override {
    zintra_core::Json out = zintra_core::Json::array();
    for (const auto& message : messages) out.push_back(message.to_json());
    return out;
  }

  void build_config() override { set_builtin_config(builtin_); }

  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> handle_system_message(
      std::vector<schema::Message> messages) const override {
    if (!system_config_key_) return BaseLMInvoker::handle_system_message(std::move(messages));
    auto [rest, system] = separate_system_message(std::move(messages));
    zintra_core::Kwargs config;
    if (system) config.set(*system_config_key_, *system);
    return {std::move(rest), std::move(config)};
  }

  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override {
    ScriptStep step;
    {
      std::lock_guard lock(script_->mutex);
      script_->attempts.push_back(AttemptRecord{.formatted_messages = messages,
                                        .config_address = &config,
                                        .config_values = config.values(),
                                        .has_streamer = streamer != nullptr,
                                        .stream = stream,
                                        .current_invoker = zintra_core::concurrency::current_invoker_name().get()});
      if (script_->steps.empty()) {
        ADD_FAILURE() << "the scripted invoker ran out of steps";
        throw std::logic_error("script exhausted");
      }
      step = std::move(script_->steps.front());
      script_->steps.pop_front();
    }
    if (step.delay_seconds > 0) co_await zintra_core::concurrency::sleep(step.delay_seconds);
    if (streamer) {
      if (step.mark_first_chunk) streamer->mark_first_chunk();
      bool first = true;
      for (auto& event : step.events) {
        if (first) streamer->mark_first_chunk();
        first = false;
        co_await streamer->emit(event);
      }
    }
    if (step.error) std::rethrow_exception(step.error);
    co_return std::move(step.output);
  }

 private:
  LMInvokerClassInfo info_;
  zintra_core::Kwargs builtin_;
  std::optional<std::string> system_config_key_;
  // The script and the attempts; a copy of the invoker runs the same script.
  struct Script {
    std::mutex mutex;
    std::deque<ScriptStep> steps;
    std::vector<AttemptRecord> attempts;
  };
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// What one attempt of a provider received from the road and gave back.
struct ProbedAttempt {
  const zintra_core::Kwargs* config_address = nullptr;
  std::vector<std::string> config_keys_before;
  std::vector<std::string> config_keys_after;
  zintra_core::Json config_before;
  zintra_core::Json config_after;
  // What the provider returned; unset when the attempt raised.
  std::optional<schema::LMOutput> output;
};

// A provider class with its attempts watched from the road's side: each call of its do_invoke is
// recorded (the configuration before and after it, the output it returned), then passed on.
//
//   auto probe = ProviderContractProbe<OpenAILMInvoker>::create(std::move(options));
//   auto result = syncify(probe->invoke("q"));
//   probe->probed_attempts();
template <class Provider>
class ProviderContractProbe : public Provider {
 public:
  using Options = typename Provider::Options;
  ProviderContractProbe(BaseLMInvoker::Passkey key, Options options) : Provider(key, std::move(options)) {}
  static std::shared_ptr<ProviderContractProbe> create(Options options) {
    return BaseLMInvoker::template make<ProviderContractProbe>(std::move(options));
  }
  std::vector<ProbedAttempt> probed_attempts() const {
    std::lock_guard lock(probed_->mutex);
    return probed_->attempts;
  }

 protected:
  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override {
    ProbedAttempt attempt{.config_address = &config, .config_keys_before = config.keys(), .config_before = config.values()};
    std::exception_ptr error;
    schema::LMOutput output;
    try {
      auto call = Provider::do_invoke(std::move(messages), config, streamer, stream);
      output = co_await std::move(call);
    } catch (...) {
      error = std::current_exception();
    }
    attempt.config_keys_after = config.keys();
    attempt.config_after = config.values();
    if (!error) attempt.output = output;
    {
      std::lock_guard lock(probed_->mutex);
      probed_->attempts.push_back(std::move(attempt));
    }
    if (error) std::rethrow_exception(error);
    co_return output;
  }

 private:
  // Shared by copies of the invoker.
  struct Probed {
    std::mutex mutex;
    std::vector<ProbedAttempt> attempts;
  };
  std::shared_ptr<Probed> probed_ = std::make_shared<Probed>();
};

// Sees the errors of a provider's attempts before any translation: its translator goes first in
// the retry configuration the invoker is built with, ahead of the invoker's own.
//
//   ClientErrorSpy spy;
//   options.common.retry_config = spy.retry_config();
//   EXPECT_THROW(syncify(invoker->invoke("q")), ProviderRateLimitError);   // the fake answers 429
//   check_client_errors_untouched(spy, "openai.RateLimitError");
class ClientErrorSpy {
 public:
  // `base` with the spy's translator put first.
  zintra_core::RetryConfig retry_config(zintra_core::RetryConfig base = {}) const {
    base.error_translators.insert(base.error_translators.begin(), [state = state_](std::exception_ptr error) {
      std::lock_guard lock(state->mutex);
      state->seen.push_back(error);
      return error;
    });
    return base;
  }
  std::vector<std::exception_ptr> seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }

 private:
  // Shared with the translator, which the invoker keeps.
  struct State {
    std::mutex mutex;
    std::vector<std::exception_ptr> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The provider never catches its client layer's errors: each one reaches the invoker's
// translator as it was raised, the client layer's ExternalError named `qualified_name` (an error
// of the provider's own, or a library error already, would keep the translator from typing it).
inline void check_client_errors_untouched(const ClientErrorSpy& spy, const std::string& qualified_name) {
  const auto seen = spy.seen();
  ASSERT_FALSE(seen.empty()) << "no error of an attempt reached the translator";
  for (const auto& error : seen) {
    try {
      std::rethrow_exception(error);
    } catch (const zintra_core::ExternalError& external) {
      EXPECT_EQ(external.qualified_name(), qualified_name);
    } catch (...) {
      ADD_FAILURE() << "the translator saw " << zintra_core::exceptions::describe(error).class_name
                    << " instead of the client layer's error";
    }
  }
}

// The what() of the error `fn` raises; "<no error>" when it raises none.
inline std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// What the caller sees of the invoker error `fn` raises: its class, message and the provider's
// message; class "none" when it raises none.
struct RaisedError {
  std::string class_name;
  std::string message;
  std::string provider_message;
  bool operator==(const RaisedError&) const = default;
};
inline RaisedError raised_by(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const exceptions::BaseInvokerError& e) {
    return {e.class_name(), e.what(), e.provider_message().value_or("")};
  }
  return {"none", "", ""};
}

// The refusal of a response schema beside tools.
inline constexpr const char* kSchemaToolsConflict =
    "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` and "
    "retry.";

// What `task` fails with when run to its end; none when it succeeds.
template <class T>
std::exception_ptr failure_of(zintra_core::Task<T> task) {
  try {
    zintra_core::concurrency::syncify(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The error `failure` holds, as E (the object `failure` keeps: bind the result to a reference
// only while `failure` lives); fails the test when it holds something else or nothing.
template <class E>
const E& as(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const E& error) {
    return error;
  } catch (...) {
  }
  ADD_FAILURE() << "unexpected failure: "
                << (failure ? zintra_core::exceptions::describe(failure).class_name : std::string("none"));
  throw std::logic_error("wrong failure");
}

// An output's JSON form without its duration, which the road sets per call: what a streamed and
// a standard call of the same content must share.
inline zintra_core::Json comparable(const schema::LMOutput& output) {
  zintra_core::Json json = output.to_json();
  json.erase("duration");
  return json;
}

// What reading a reply ends in, to hold two roads of the same reply to each other: the output as
// `shown` gives it, or the raw error's type and text (for an invoker error, the one it wraps).
inline std::string reply_outcome(const std::function<schema::LMOutput()>& run,
                                 const std::function<zintra_core::Json(const schema::LMOutput&)>& shown = comparable) {
  try {
    return "output " + shown(run()).dump();
  } catch (const exceptions::BaseInvokerError& error) {
    const auto& info = error.debug_info();
    return "error " + info.value("error_type", std::string()) + ": " + info.value("original_message", std::string());
  } catch (const std::exception& error) {
    return std::string("error ") + zintra_core::exceptions::class_name_of(std::current_exception()) + ": " + error.what();
  }
}

// The provider returned its output untransformed: the call's result is the last attempt's output
// after the invoker's output transformers, and those transformers changed it (else the check
// would not tell a provider that transformed its output itself from one that did not).
inline void check_output_untransformed(const std::vector<ProbedAttempt>& attempts, const schema::LMOutput& result,
                                       const std::vector<output_transformer::OutputTransformerConfig>& transformers) {
  ASSERT_FALSE(attempts.empty()) << "no attempt reached the provider";
  ASSERT_TRUE(attempts.back().output.has_value()) << "the last attempt raised";
  const schema::LMOutput returned = *attempts.back().output;
  schema::LMOutput expected = returned;
  output_transformer::OutputTransformerChain::from_configs(transformers).transform(expected);
  EXPECT_EQ(comparable(result), comparable(expected)) << "the result is not the provider's output transformed once";
  EXPECT_NE(comparable(returned), comparable(result))
      << "the provider returned what the transformers make of its reply: it transformed the output itself";
}

// Every attempt of a call received the one runtime configuration object and left it as it found
// it (the values and the keys, handles included), so a retry sends what the first attempt sent.
inline void check_one_config_across_attempts(const std::vector<ProbedAttempt>& attempts) {
  ASSERT_GE(attempts.size(), 2u) << "the call must retry an attempt for this check";
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    const ProbedAttempt& attempt = attempts[i];
    EXPECT_EQ(attempt.config_address, attempts.front().config_address) << "another configuration object";
    EXPECT_EQ(attempt.config_after, attempt.config_before) << "the attempt changed the configuration's values";
    EXPECT_EQ(attempt.config_keys_after, attempt.config_keys_before) << "the attempt changed the configuration's keys";
    EXPECT_EQ(attempt.config_before, attempts.front().config_before);
  }
}

// One event as the caller's emitter received it.
struct CollectedEvent {
  std::string class_name;
  std::string type;
  std::optional<std::string> id;
  zintra_core::Json value;
  // Whether the span current at delivery had its time to first chunk written already (with the
  // RecordingTracer installed): the provider marked the first chunk before this event.
  bool first_chunk_marked = false;
};

// An event emitter that keeps what it receives, through a coroutine handler or, with
// Handling::synchronous, a synchronous one (which the invokers hand content events in a plain call).
enum class Handling { coroutine, synchronous };

class EventCollector {
 public:
  explicit EventCollector(Handling handling = Handling::coroutine)
      : emitter_(std::make_shared<zintra_core::EventEmitter>()) {
    if (handling == Handling::synchronous) {
      emitter_->add_sync_handler([this](const zintra_core::Event& event) { collect(event); });
    } else {
      emitter_->add_handler([this](const zintra_core::Event& event) -> zintra_core::Task<void> {
        collect(event);
        co_return;
      });
    }
  }
  const std::shared_ptr<zintra_core::EventEmitter>& emitter() const { return emitter_; }
  std::vector<CollectedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The values of the content events of `type` ("response" by default), joined.
  std::string text(const std::string& type = "response") const {
    std::string out;
    for (const auto& event : events())
      if (event.type == type && event.value.is_string()) out += event.value.get<std::string>();
    return out;
  }

 private:
  void collect(const zintra_core::Event& event) {
    CollectedEvent collected{event.class_name(), event.type, event.id, event.value, false};
    auto span = observability::host_span(observability::get_current_span());
    if (auto* recording = dynamic_cast<observability::RecordingSpan*>(span.get()))
      collected.first_chunk_marked =
          recording->data().has_attribute(observability::SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(collected));
  }

  std::shared_ptr<zintra_core::EventEmitter> emitter_;
  mutable std::mutex mutex_;
  std::vector<CollectedEvent> events_;
};

// The same for one invoke of "Hi", streamed to an event collector or not.
inline RaisedError raised_by_invoke(BaseLMInvoker& invoker, bool stream) {
  EventCollector events;
  InvokeOptions options;
  if (stream) options.event_emitter = events.emitter();
  return raised_by([&] { (void)zintra_core::concurrency::syncify(invoker.invoke("Hi", std::move(options))); });
}

// Two deliveries of one stream are the same: class, type, value and first-chunk mark of every
// event in order, and the same blocks (block ids are fresh per call, so they are compared by the
// order in which each id first appears).
inline void expect_same_events(const std::vector<CollectedEvent>& expected, const std::vector<CollectedEvent>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  std::map<std::string, std::size_t> expected_ids, actual_ids;
  const auto rank = [](std::map<std::string, std::size_t>& ids, const std::optional<std::string>& id) {
    if (!id) return std::size_t{0};
    return ids.try_emplace(*id, ids.size() + 1).first->second;
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(actual[i].class_name, expected[i].class_name);
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_EQ(actual[i].value, expected[i].value);
    EXPECT_EQ(actual[i].first_chunk_marked, expected[i].first_chunk_marked);
    EXPECT_EQ(rank(actual_ids, actual[i].id), rank(expected_ids, expected[i].id));
  }
}

// The recording tracer is shared with the other invoker kits.
using zintra_ridizirad::test_support::RecordingTracer;

// Checks the events a streamed call delivered against the streaming contract: the first chunk
// was marked before the first event reached the caller, and every block that was started was
// ended (by id and kind, after its start).
inline void check_stream_contract(const std::vector<CollectedEvent>& events) {
  ASSERT_FALSE(events.empty()) << "the call streamed no event";
  EXPECT_TRUE(events.front().first_chunk_marked) << "the first event reached the caller before the first chunk was marked";
  std::map<std::pair<std::string, std::string>, int> open;
  for (const auto& event : events) {
    const auto ends_with = [&](const std::string& suffix) {
      return event.type.size() > suffix.size() &&
             event.type.compare(event.type.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends_with("_start")) {
      ++open[{event.type.substr(0, event.type.size() - 6), event.id.value_or("")}];
    } else if (ends_with("_end")) {
      auto& count = open[{event.type.substr(0, event.type.size() - 4), event.id.value_or("")}];
      EXPECT_GT(count, 0) << "block " << event.type << " " << event.id.value_or("") << " ended without a start";
      --count;
    }
  }
  for (const auto& [block, count] : open)
    EXPECT_EQ(count, 0) << "block " << block.first << " " << block.second << " was started and never ended";
}

// One call of `Provider` built from `options` (pointed at a fake), checked against the provider
// contract: the fake must fail the call's first attempt with the client layer's error named
// `client_error` and answer the retry with a text holding one JSON object (which the JSON output
// transformer set here turns into a structured item). Streamed with `stream`, which adds the
// streaming contract. Returns the call's result.
// A fake server handler for check_provider_contract(): `error` for the first of every two
// requests, `handler`'s reply for the other.
inline zintra_test_support::Handler failing_every_other(zintra_test_support::Reply error,
                                                        zintra_test_support::Handler handler) {
  return [error = std::move(error), handler = std::move(handler),
          count = std::make_shared<std::atomic<int>>(0)](const zintra_test_support::RecordedRequest& request) {
    return count->fetch_add(1) % 2 == 0 ? error : handler(request);
  };
}

template <class Provider>
schema::LMOutput check_provider_contract(typename Provider::Options options, const std::string& client_error,
                                         bool stream) {
  SCOPED_TRACE(stream ? "streamed call" : "standard call");
  ClientErrorSpy spy;
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  retry.timeout = 30.0;
  options.common.retry_config = spy.retry_config(retry);
  options.common.output_transformers = {output_transformer::OutputTransformerConfig::json()};
  auto probe = ProviderContractProbe<Provider>::create(std::move(options));
  RecordingTracer tracer;
  EventCollector events;
  InvokeOptions invoke_options;
  if (stream) invoke_options.event_emitter = events.emitter();
  auto call = probe->invoke(std::string("Where is it sunny?"), std::move(invoke_options));
  schema::LMOutput result = zintra_core::concurrency::syncify(std::move(call));
  check_client_errors_untouched(spy, client_error);
  EXPECT_EQ(spy.seen().size(), 1u) << "the first attempt fails, the retry answers";
  const auto attempts = probe->probed_attempts();
  check_one_config_across_attempts(attempts);
  check_output_untransformed(attempts, result, probe->output_transformers());
  if (stream) check_stream_contract(events.events());
  return result;
}

// The same contract over a fake of any transport (HTTP, gRPC, ...): `requests_received` counts
// what the fake has received so far (requests, calls). Besides the checks above, the call must
// reach the fake exactly twice, the failed attempt and the retry: a client layer that retries on
// its own (or answers from elsewhere) sends more or fewer.
template <class Provider>
schema::LMOutput check_provider_contract(typename Provider::Options options, const std::string& client_error,
                                         bool stream, const std::function<std::size_t()>& requests_received) {
  const std::size_t before = requests_received();
  schema::LMOutput result = check_provider_contract<Provider>(std::move(options), client_error, stream);
  EXPECT_EQ(requests_received() - before, 2u)
      << "the call must reach the fake once per attempt: the failed one and the retry";
  return result;
}

}  // namespace zintra_ridizirad::lm_invoker::testing
