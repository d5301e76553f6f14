#pragma once
// Test kit of the realtime side: running and cancelling tasks on one loop, a hang guard, recording
// streamers, an in-process message socket and the echo session (an orchestrator over an in-memory
// model).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cancellation_filter.hpp"
#include "zintra_clients/transport/websocket.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"

namespace zintra_ridizirad::realtime_session::test_kit {

using namespace zintra_ridizirad::exceptions;

using zintra_core::Task;
namespace zc = zintra_core::concurrency;

// A task started on the current loop that the test can cancel and whose outcome it can read.
struct StartedTask {
  boost::asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  zc::AsyncEvent finished;

  void cancel() { signal.emit(boost::asio::cancellation_type::terminal); }
  Task<void> join() {
    auto waiting = finished.wait();
    co_await std::move(waiting);
  }
  bool cancelled() const { return done && zintra_core::exceptions::is_cancellation(error); }
};

inline std::shared_ptr<StartedTask> start_task(const zc::Executor& ex, Task<void> task) {
  auto started = std::make_shared<StartedTask>();
  zc::spawn(ex, std::move(task),
            boost::asio::bind_cancellation_slot(started->signal.slot(), [started](std::exception_ptr e) {
              started->error = e;
              started->done = true;
              started->finished.set();
            }));
  return started;
}

// Streamer lists built outside coroutines (GCC 12 refuses a braced list's array inside one).
template <class... Ts>
InputStreamers inputs_of(std::shared_ptr<Ts>... streamers) {
  InputStreamers out;
  (out.push_back(std::move(streamers)), ...);
  return out;
}
template <class... Ts>
OutputStreamers outputs_of(std::shared_ptr<Ts>... streamers) {
  OutputStreamers out;
  (out.push_back(std::move(streamers)), ...);
  return out;
}

// Lets other ready tasks run `rounds` times.
inline Task<void> yield_rounds(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) {
    auto sleeping = zc::sleep(0.0);
    co_await std::move(sleeping);
  }
}

// The message of the output-overflow error that `error` is or that the error group `error` holds
// among its own errors; nullopt for any other outcome.
inline std::optional<std::string> overflow_message(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const RealtimeOutputOverflowError& e) {
    return e.str();
  } catch (const zintra_core::exceptions::ErrorGroup& group) {
    for (const auto& inner : group.errors())
      if (auto found = overflow_message(inner)) return found;
  } catch (...) {
  }
  return std::nullopt;
}

// Retries a millisecond apart, so that tests of several attempts run quickly.
inline zintra_core::RetryConfig quick_retries(int max_retries, std::optional<double> timeout = std::nullopt) {
  zintra_core::RetryConfig config;
  config.max_retries = max_retries;
  config.timeout = timeout;
  config.base_delay = 0.001;
  config.max_delay = 0.001;
  return config;
}

// A conversation that ended at the output bound: the overflow error (or a group holding it),
// naming the limit of `bound` bytes.
inline ::testing::AssertionResult ended_at_output_bound(const std::exception_ptr& error, std::size_t bound) {
  const auto message = overflow_message(error);
  if (!message) return ::testing::AssertionFailure() << "the conversation did not end with the overflow error";
  if (message->find("limit of " + std::to_string(bound) + " bytes") == std::string::npos)
    return ::testing::AssertionFailure() << *message;
  return ::testing::AssertionSuccess();
}

// What a session's run ended with, for the tables: "ok", "cancelled" or the error's class name.
inline std::string outcome_of(const std::exception_ptr& error) {
  if (zintra_core::exceptions::is_cancellation(error)) return "cancelled";
  if (error) return zintra_core::exceptions::describe(error).class_name;
  return "ok";
}

// The class names of the errors the ErrorGroup `error` holds; for any other outcome one entry
// "not an ErrorGroup: <outcome_of>".
inline std::vector<std::string> group_error_classes(const std::exception_ptr& error) {
  std::vector<std::string> out;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const zintra_core::ErrorGroup& group) {
    for (const auto& inner : group.errors()) out.push_back(zintra_core::exceptions::describe(inner).class_name);
    return out;
  } catch (...) {
  }
  out.push_back("not an ErrorGroup: " + outcome_of(error));
  return out;
}

// The ways a session's run ends from outside, with the outcome each gives.
enum class OutsideEnd { timeout, cancel, termination };
struct OutsideEndCase {
  const char* name;
  OutsideEnd how;
  std::string outcome;  // outcome_of the run
};
inline std::vector<OutsideEndCase> outside_end_cases() {
  return {
      {"the attempt's time limit", OutsideEnd::timeout, "TimeoutError"},
      {"the host cancels start", OutsideEnd::cancel, "cancelled"},
      {"a termination from an input streamer is the normal end", OutsideEnd::termination, "ok"},
  };
}

// Runs `task` under a generous limit: a hang fails the test instead of stalling the suite. Not a
// timing assertion.
template <class T>
Task<T> run_with_deadline(Task<T> task, double seconds = 20.0) {
  try {
    co_return co_await zc::with_timeout(std::move(task), seconds);
  } catch (const zintra_core::TimeoutError&) {
    throw std::runtime_error("hang guard: the task did not finish within " + std::to_string(seconds) + " s");
  }
}

// Runs `starting` (a session's `start`) to its end on a loop of its own under the hang guard, and
// returns what it raised. (The error is caught inside the guard, which would take the session's
// own TimeoutError for a hang.)
inline std::exception_ptr run_to_end(Task<void> starting) {
  std::exception_ptr error;
  zc::syncify(run_with_deadline([](Task<void> starting, std::exception_ptr& out) -> Task<void> {
    try {
      co_await std::move(starting);
    } catch (...) {
      out = std::current_exception();
    }
  }(std::move(starting), error)));
  return error;
}

// A task awaited under a cancellation filter of its caller's (see support/cancellation_filter.hpp).
using zintra_test_support::await_under_filter;
using zintra_test_support::FilteredRun;

// Runs `body` on the orchestrator that `make` emplaces (in the caller's storage) inside a task-group
// scope, as a session builds it, under the hang guard on a loop of its own. Returns what left the
// scope; null when nothing did.
template <class Orchestrator>
std::exception_ptr run_in_scope(std::function<Orchestrator&(zc::TaskGroupScope&)> make,
                                std::function<Task<void>(Orchestrator&)> body) {
  std::exception_ptr error;
  zc::syncify([](std::function<Orchestrator&(zc::TaskGroupScope&)>& make,
                 std::function<Task<void>(Orchestrator&)>& body, std::exception_ptr& error) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
      auto running_body = body(make(group));
      co_await std::move(running_body);
    });
    try {
      auto guarded = run_with_deadline(std::move(running));
      co_await std::move(guarded);
    } catch (...) {
      error = std::current_exception();
    }
  }(make, body, error));
  return error;
}

// Runs `starting` (a session's `start`) on a loop of its own, cancels it once `ready()` holds
// (asked every 10 ms) and `settle` seconds more have passed, and returns what it raised.
inline std::exception_ptr cancel_when_ready(Task<void> starting, std::function<bool()> ready, double settle = 0.0) {
  std::exception_ptr error;
  zc::syncify([](Task<void> starting, std::function<bool()>& ready, double settle, std::exception_ptr& out) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto started = start_task(ex, std::move(starting));
    while (!ready()) co_await zc::sleep(0.01);
    if (settle > 0) co_await zc::sleep(settle);
    started->cancel();
    auto joining = run_with_deadline(started->join());
    co_await std::move(joining);
    out = started->error;
  }(std::move(starting), ready, settle, error));
  return error;
}

// An emitter with one synchronous handler that records what each event carries.
struct CollectedEvent {
  std::string class_name;
  std::string type;
  zintra_core::Json value;
  std::optional<std::string> value_type;
};

class CollectingEmitter {
 public:
  CollectingEmitter() : emitter_(std::make_shared<zintra_core::EventEmitter>()) {
    emitter_->add_sync_handler([events = events_](const zintra_core::Event& event) {
      events->push_back({event.class_name(), event.type, event.value, event.value_type});
    });
  }
  const std::shared_ptr<zintra_core::EventEmitter>& emitter() const { return emitter_; }
  const std::vector<CollectedEvent>& events() const { return *events_; }
  // A compact form for table comparisons: the marker's type, a text value, or "<class:type>".
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : *events_) {
      if (e.type.ends_with("_transcription_start")) out.push_back(e.type);
      else if (e.value.is_string()) out.push_back(e.value.get<std::string>());
      else if (e.value_type) out.push_back("<" + *e.value_type + ">");
      else out.push_back("<" + e.class_name + ":" + e.value.dump() + ">");
    }
    return out;
  }
  void clear() { events_->clear(); }

 private:
  std::shared_ptr<std::vector<CollectedEvent>> events_ = std::make_shared<std::vector<CollectedEvent>>();
  std::shared_ptr<zintra_core::EventEmitter> emitter_;
};

// ---- Recording streamers ---------------------------------------------------------------------

// One global sequence across every recording streamer, so tests can check the order of calls.
inline std::atomic<int>& call_sequence() {
  static std::atomic<int> sequence{0};
  return sequence;
}

// "<type>:<data type>:<payload>", and "activity:<name>" for activities.
inline std::string event_summary(const RealtimeEvent& event) {
  if (event.type == RealtimeEventType::ACTIVITY) return "activity:" + event.payload();
  return to_string(event.type) + ":" + to_string(event.data_type) + ":" + event.payload();
}

// The summaries of every event waiting in `queue`, taken from it.
inline std::vector<std::string> drain_summaries(RealtimeEventQueue& queue) {
  std::vector<std::string> out;
  while (auto event = queue.get_nowait()) out.push_back(event_summary(*event));
  return out;
}

struct CallRecord {
  std::string what;  // "initialize", "stream_input", "handle:<payload>", "close"
  int sequence;
};

// Scripted behaviour of one recording streamer: failures and delays per call kind.
struct StreamerScript {
  bool fail_initialize = false;
  bool fail_close = false;
  bool fail_handle = false;
  double close_delay = 0;
  double handle_delay = 0;
};

// What both recording streamers keep: the script, and the calls seen (in the test's order).
class ScriptedCalls {
 public:
  explicit ScriptedCalls(StreamerScript script) : script_(script) {}
  const std::vector<CallRecord>& calls() const { return calls_; }
  int count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls_) n += c.what == what;
    return n;
  }

 protected:
  void record(std::string what) { calls_.push_back({std::move(what), ++call_sequence()}); }
  // An initialize's start: recorded, and failed when the script says so.
  void begin_initialize() {
    record("initialize");
    if (script_.fail_initialize) throw RidiziradRuntimeError("initialize failed");
  }
  // A close as the script has it around the base class's close.
  Task<void> scripted_close(Task<void> base_close) {
    record("close");
    if (script_.close_delay > 0) co_await zc::sleep(script_.close_delay);
    co_await std::move(base_close);
    if (script_.fail_close) throw RidiziradRuntimeError("close failed");
  }
  StreamerScript script_;

 private:
  std::vector<CallRecord> calls_;
};

class RecordingInputStreamer : public BaseInputStreamer, public ScriptedCalls {
 public:
  explicit RecordingInputStreamer(StreamerScript script = {}) : ScriptedCalls(script) {}
  Task<void> initialize(std::shared_ptr<RealtimeState> state, std::shared_ptr<RealtimeEventQueue> queue) override {
    begin_initialize();
    co_await BaseInputStreamer::initialize(std::move(state), std::move(queue));
  }
  // Waits until cancelled: the run's end stops it.
  Task<void> stream_input() override {
    record("stream_input");
    validate_initialization();
    for (;;) co_await check_termination_or_wait();
  }
  Task<void> close() override { return scripted_close(BaseInputStreamer::close()); }

 private:
  Task<void> check_termination_or_wait() { co_await zc::sleep(0.005); }
};

class RecordingOutputStreamer : public BaseOutputStreamer, public ScriptedCalls {
 public:
  explicit RecordingOutputStreamer(StreamerScript script = {}) : ScriptedCalls(script) {}
  Task<void> initialize(std::shared_ptr<RealtimeState> state) override {
    begin_initialize();
    co_await BaseOutputStreamer::initialize(std::move(state));
  }
  Task<void> handle(RealtimeEvent event) override {
    validate_initialization();
    record("handle:" + event.payload());
    if (script_.fail_handle) throw RidiziradRuntimeError("handle failed");
    if (script_.handle_delay > 0) co_await zc::sleep(script_.handle_delay);
    record("handled:" + event.payload());
  }
  Task<void> close() override { return scripted_close(BaseOutputStreamer::close()); }
};

// ---- An in-process message socket -------------------------------------------------------------

// A `MessageSocket` with a scripted peer: the test queues what the peer sends (`push_text`,
// `push_binary`, then `push_end` for a normal close or `push_error` for a broken connection) and
// reads back what was sent. `on_send` lets the peer answer each message as it is sent. After
// `close`, `next` returns nullopt and a send raises RuntimeError.
class ScriptedMessageSocket : public zintra_clients::transport::MessageSocket {
 public:
  using Message = zintra_clients::transport::WebSocketMessage;

  void push_text(std::string text) { incoming_.put(Item{Message{std::move(text), false}, nullptr, false}); }
  void push_binary(std::string data) { incoming_.put(Item{Message{std::move(data), true}, nullptr, false}); }
  void push_end() { incoming_.put(Item{std::nullopt, nullptr, true}); }
  void push_error(std::exception_ptr error) { incoming_.put(Item{std::nullopt, std::move(error), false}); }
  // Called with each sent message (after it is recorded); may push replies.
  std::function<void(const Message&, ScriptedMessageSocket&)> on_send;

  Task<void> send_text(std::string text) override {
    record(Message{std::move(text), false});
    co_return;
  }
  Task<void> send_binary(std::string data) override {
    record(Message{std::move(data), true});
    co_return;
  }
  Task<std::optional<Message>> next() override {
    if (ended_) co_return std::nullopt;
    auto getting = incoming_.get();
    Item item = co_await std::move(getting);
    if (item.error) std::rethrow_exception(item.error);
    if (item.end) ended_ = true;
    co_return std::move(item.message);
  }
  Task<void> close(int code = 1000, std::string reason = "") override {
    close_code = code;
    close_reason = std::move(reason);
    ended_ = true;
    co_return;
  }

  std::vector<Message> sent;
  std::optional<int> close_code;
  std::string close_reason;

 private:
  struct Item {
    std::optional<Message> message;
    std::exception_ptr error;
    bool end = false;
  };
  void record(Message message) {
    if (close_code) throw zintra_core::RuntimeError("send on a closed socket");
    sent.push_back(std::move(message));
    if (on_send) on_send(sent.back(), *this);
  }
  zc::AsyncQueue<Item> incoming_;
  bool ended_ = false;
};

// ---- The echo session --------------------------------------------------------------------------

// What one attempt of the echo session does.
enum class Attempt { run, fail_retryable, fail_fatal, hang, terminate_and_fail_retryable };

// A realtime session whose "model" echoes: input text comes back as output text followed by
// TEXT_COMPLETE, input audio as output audio. Attempts follow `scripts` (the last one repeats).
class EchoRealtimeSession : public BaseRealtimeSession {
 public:
  using BaseRealtimeSession::BaseRealtimeSession;

  std::vector<Attempt> scripts = {Attempt::run};
  int attempts = 0;
  // What each attempt received.
  std::vector<std::shared_ptr<RealtimeState>> seen_states;
  std::vector<InputStreamers> seen_input_copies;
  std::vector<OutputStreamers> seen_output_copies;

  static std::string logger_name() { return "zintra_ridizirad.realtime_session.realtime_session"; }

 protected:
  Task<void> do_start(InputStreamers inputs, OutputStreamers outputs,
                      std::shared_ptr<RealtimeState> state) override {
    const Attempt script = scripts.at(std::min<std::size_t>(attempts, scripts.size() - 1));
    ++attempts;
    seen_states.push_back(state);
    seen_input_copies.push_back(inputs);
    seen_output_copies.push_back(outputs);
    switch (script) {
      case Attempt::fail_retryable:
        throw ProviderInternalError({.message = "echo model down", .class_name = "EchoRealtimeSession"});
      case Attempt::fail_fatal:
        throw RidiziradValueError("echo model refused");
      case Attempt::terminate_and_fail_retryable:
        state->set_terminated();
        throw ProviderInternalError({.message = "echo model down", .class_name = "EchoRealtimeSession"});
      case Attempt::hang:
      case Attempt::run:
        break;
    }
    // The provider sessions' pattern: the orchestrator lives in this frame, beyond the scope that
    // joins its loops.
    auto input_queue = std::make_shared<RealtimeEventQueue>();
    auto output_queue = std::make_shared<RealtimeEventQueue>();
    std::optional<EchoOrchestrator> orchestrator;
    bool ended = false;
    try {
      auto running = zc::task_group_scope(co_await boost::asio::this_coro::executor,
                                          [&](zc::TaskGroupScope& group) -> Task<void> {
                                            orchestrator.emplace(group, input_queue, output_queue, inputs, outputs,
                                                                 state, logger(), script == Attempt::hang);
                                            auto starting = orchestrator->start();
                                            co_await std::move(starting);
                                          });
      co_await std::move(running);
    } catch (const zintra_core::CancelledError&) {
      ended = true;
    }
    if (ended) {
      // The normal end: the send loop ended on TERMINATION and nothing cancelled this coroutine.
      const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (!orchestrator || !orchestrator->ended_on_termination() ||
          cancellation.cancelled() != boost::asio::cancellation_type::none)
        throw zintra_core::CancelledError();
    }
    logger().info("Conversation ended successfully.");
  }

 private:
  class EchoOrchestrator : public RealtimeOrchestratorBase {
   public:
    EchoOrchestrator(zc::TaskGroupScope& group, std::shared_ptr<RealtimeEventQueue> in,
                     std::shared_ptr<RealtimeEventQueue> out, const InputStreamers& inputs,
                     const OutputStreamers& outputs, std::shared_ptr<RealtimeState> state, zintra_core::Logger logger,
                     bool hang)
        : RealtimeOrchestratorBase(group, std::move(in), std::move(out), inputs, outputs, std::move(state),
                                   std::move(logger)),
          hang_(hang) {}

   protected:
    Task<void> send_model_input() override {
      for (;;) {
        RealtimeEvent event = co_await input_queue->get();
        if (hang_) continue;  // a model that never answers and never ends
        if (event.type == RealtimeEventType::ACTIVITY && RealtimeActivityType::TERMINATION == event.payload())
          throw zintra_core::CancelledError();
        if (event.type == RealtimeEventType::INPUT) model_.put(std::move(event));
      }
    }
    Task<void> receive_model_output() override {
      for (;;) {
        RealtimeEvent request = co_await model_.get();
        if (request.data_type == RealtimeDataType::AUDIO) {
          auto held367_0 = RealtimeEvent::output_audio(std::get<Bytes>(request.data));
          co_await output_queue->put(std::move(held367_0));
        } else if (request.data_type == RealtimeDataType::TEXT) {
          auto held369_0 = RealtimeEvent::output_text(request.payload());
          co_await output_queue->put(std::move(held369_0));
          auto held370_0 = RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE);
          co_await output_queue->put(std::move(held370_0));
        }
      }
    }

   private:
    bool hang_;
    zc::AsyncQueue<RealtimeEvent> model_;
  };
};

}  // namespace zintra_ridizirad::realtime_session::test_kit
