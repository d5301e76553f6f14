// VodIzoDMInvoker through a fake VodIzo implementation (the library cannot be had here): the key
// and the backend configuration, question translation, answer translation, and the serialised
// decider that never pins pool threads while requests wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/scoped_env.hpp"
#include "zintra_clients/vodizo/vodizo.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/vodizo_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::dm_invoker {
namespace {

using schema::DMQuestion;
using schema::DMQuestions;
using schema::DMValue;
using zintra_clients::vodizo::Question;
using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
namespace zc = zintra_core::concurrency;
using M = DMValue::Mapping;
using S = DMValue::Sequence;

// What the fake library saw and will answer; shared by every decider it builds.
struct FakeLibrary {
  // One recorded decide call. The arguments are copied in before the call waits at the latch, so a
  // request still held inside the decider already counts in calls.
  struct Call {
    Json state;
    std::vector<Question> questions;
    Json kwargs;
  };
  // Guards the latch flag, the recorded vectors and the scripted queue. The in-flight counters are
  // atomics because decide changes them without holding this lock.
  std::mutex mutex;
  std::condition_variable opened;
  // While false, decide blocks after recording its call. It starts true, so tests that are not
  // about waiting pass straight through.
  bool latch_open = true;
  std::vector<Json> backend_configs;
  std::vector<Json> decider_kwargs;
  std::vector<Call> calls;
  std::deque<Json> scripted;  // decision sets, one per call; generated when empty
  // Raised on entry before decide takes the mutex and lowered as its last step, so a second thread
  // that got in would be seen even if it were stuck on the mutex or the latch.
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::chrono::milliseconds work{0};

  void close_latch() {
    std::lock_guard lock(mutex);
    latch_open = false;
  }
  void open_latch() {
    {
      // The flag must change under the mutex: a waiter that has just found it false, but is not
      // asleep yet, would otherwise miss the notification and sleep on.
      std::lock_guard lock(mutex);
      latch_open = true;
    }
    // Notifies after the inner scope has released the mutex, so the woken threads can take it at
    // once.
    opened.notify_all();
  }
  // The fake lives as long as the process, so without this reset the calls and scripted replies of
  // one test would leak into the next.
  void reset() {
    std::lock_guard lock(mutex);
    backend_configs.clear();
    decider_kwargs.clear();
    calls.clear();
    scripted.clear();
    latch_open = true;
    in_flight = 0;
    max_in_flight = 0;
    work = std::chrono::milliseconds(0);
  }
};

// A function-local static: built on first use, with thread-safe initialisation, and the same
// object for the registered factory, the deciders on pool threads and the tests.
FakeLibrary& fake_library() {
  static FakeLibrary library;
  return library;
}

// A neutral decision for each question: noul 0.5, uniform probabilities.
Json generated_decisions(const std::vector<Question>& questions) {
  // Decisions carry no names and are matched by position, so there must be exactly one for each
  // question, in question order.
  Json decisions = Json::array();
  for (const auto& q : questions) {
    if (q.kind == Question::Kind::NOUL) {
      decisions.push_back({{"p_true", 0.5}});
    } else {
      Json probs = Json::array();
      for (std::size_t i = 0; i < q.options.size(); ++i) probs.push_back(1.0 / static_cast<double>(q.options.size()));
      // One shape serves both choice and score. Two options, for example, give probs [0.5, 0.5];
      // the value is there for score questions, whose answer is read from it.
      decisions.push_back({{"probs", probs}, {"confidence", 0.5}, {"value", 0}});
    }
  }
  return {{"decisions", decisions}};
}

// Holds no state of its own. Whatever an instance records or answers goes through fake_library(),
// which is how the tests see calls made by deciders they never hold.
class FakeDecider final : public zintra_clients::vodizo::Decider {
 public:
  Json decide(const Json& state, const std::vector<Question>& questions, const Json& kwargs) override {
    auto& lib = fake_library();
    const int now = ++lib.in_flight;
    int seen = lib.max_in_flight.load();
    // Raises the stored maximum to now without losing a higher value from another thread. A failed
    // exchange reloads seen, so the loop ends once the stored value is at least now: with now 2
    // and seen 1 it stores 2, with now 1 and seen 2 it stops.
    while (now > seen && !lib.max_in_flight.compare_exchange_weak(seen, now)) {
    }
    Json result;
    {
      std::unique_lock lock(lib.mutex);
      lib.calls.push_back({state, questions, kwargs});
      // The wait gives up the mutex while blocked, so the test can still count calls and open the
      // latch. The predicate also covers spurious wake-ups and a latch that was open all along.
      lib.opened.wait(lock, [&] { return lib.latch_open; });
      if (!lib.scripted.empty()) {
        result = std::move(lib.scripted.front());
        lib.scripted.pop_front();
      } else {
        result = generated_decisions(questions);
      }
    }
    // Sleeps after the mutex is released. Holding it here would make the fake itself serialise the
    // calls and hide overlap that the invoker should prevent.
    if (lib.work.count() > 0) std::this_thread::sleep_for(lib.work);
    --lib.in_flight;
    return result;
  }
};

class VodIzoDM : public ::testing::Test {
 protected:
  // Registers the factory once for the suite. It runs whenever the invoker builds a decider and
  // records the two configurations it was given, which is all the configuration tests look at.
  static void SetUpTestSuite() {
    zintra_clients::vodizo::register_vodizo_implementation([](const Json& backend, const Json& kwargs) {
      auto& lib = fake_library();
      std::lock_guard lock(lib.mutex);
      lib.backend_configs.push_back(backend);
      lib.decider_kwargs.push_back(kwargs);
      return std::make_unique<FakeDecider>();
    });
  }
  void SetUp() override { fake_library().reset(); }
  // A test that ends early with the latch closed would leave a thread blocked inside decide;
  // opening it here lets that thread finish.
  void TearDown() override { fake_library().open_latch(); }

  // Fills in only what the test left out. The key is tested for being absent, not for being empty,
  // so an explicit SecretStr("") passes through and reaches the invoker's own check.
  static std::shared_ptr<VodIzoDMInvoker> invoker(VodIzoDMInvoker::Options options = {}) {
    if (options.model_name.empty()) options.model_name = "decider-7b";
    if (options.base_url.empty()) options.base_url = "http://vllm.test:8000/v1";
    if (!options.api_key) options.api_key = SecretStr("vllm-key");
    return VodIzoDMInvoker::create(std::move(options));
  }
  // Returns a copy taken under the lock. At least one call must have been recorded, because back()
  // on an empty vector is undefined.
  static FakeLibrary::Call last_call() {
    std::lock_guard lock(fake_library().mutex);
    return fake_library().calls.back();
  }
  static std::size_t call_count() {
    std::lock_guard lock(fake_library().mutex);
    return fake_library().calls.size();
  }
  // Queues one decision set for the next unscripted call. Sets are used up in the order pushed;
  // once none is left, decide falls back to the generated ones.
  static void script(Json decision_set) {
    std::lock_guard lock(fake_library().mutex);
    fake_library().scripted.push_back(std::move(decision_set));
  }
};

TEST_F(VodIzoDM, KeyAndPackageAreCheckedInOrderAndTheBackendConfigurationIsBuilt) {
  const std::string missing = "The API key is missing. Provide `api_key` or set the 'VODIZO_API_KEY' environment variable and retry.";
  {
    // An empty key counts as no key, so the environment variable supplies it.
    zintra_test_support::ScopedEnv env("VODIZO_API_KEY", "env-key");
    invoker({.api_key = SecretStr("")});
    EXPECT_EQ(fake_library().backend_configs.back()["api_key"], "env-key");
  }
  {
    // The key error comes first, also when no implementation is present.
    zintra_test_support::ScopedEnv env("VODIZO_API_KEY", "");
    // Makes the package count as absent until the end of this scope, so both failures are possible
    // at once and the test shows which one wins.
    zintra_core::utils::OptionalPackageOverride absent("vodizo", false);
    try {
      invoker({.api_key = SecretStr("")});
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.what(), missing);
    }
  }
  {
    zintra_core::utils::OptionalPackageOverride absent("vodizo", false);
    try {
      invoker();
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::ImportError& e) {
      EXPECT_NE(std::string(e.what()).find("extra 'vodizo'"), std::string::npos) << e.what();
      // The helper's default key was in the options when this failed, so the message must not
      // repeat it.
      EXPECT_EQ(std::string(e.what()).find("vllm-key"), std::string::npos);
    }
  }

  // model_kwargs replace the backend's values in place; the model id keeps the constructor's.
  auto built = invoker({.model_kwargs = {{"api_key", "other-key"}, {"model", "m2"}, {"base_url", "http://b2"}, {"timeout", 4}},
                        .decider_kwargs = {{"permutations", 3}}});
  EXPECT_EQ(fake_library().backend_configs.back(),
            (Json{{"base_url", "http://b2"}, {"model", "m2"}, {"api_key", "other-key"}, {"timeout", 4}}));
  EXPECT_EQ(fake_library().decider_kwargs.back(), (Json{{"permutations", 3}}));
  EXPECT_EQ(built->model_name(), "decider-7b");
  EXPECT_EQ(built->model_id(), "vodizo/http://vllm.test:8000/v1:decider-7b");

  // Without a backend timeout of its own, the attempt's timeout bounds the backend's.
  zintra_core::RetryConfig retry;
  retry.timeout = 12.5;
  invoker({.common = {.retry_config = retry}});
  EXPECT_EQ(fake_library().backend_configs.back(),
            (Json{{"base_url", "http://vllm.test:8000/v1"}, {"model", "decider-7b"}, {"api_key", "vllm-key"}, {"timeout", 12.5}}));
  // Leaving out decider_kwargs hands the library an empty object, not null.
  EXPECT_EQ(fake_library().decider_kwargs.back(), Json::object());
}

TEST_F(VodIzoDM, QuestionsBecomeLibraryQuestions) {
  struct QuestionCase {
    const char* name;
    DMQuestion question;
    Question expected;
  };
  // Each expected text shows one rule. Missing, empty or all-none noul criteria leave the question
  // text alone; otherwise the meanings follow in the mapping's own order, here false first. A
  // choice option becomes "label: description", or the bare label without one. Mappings and
  // sequences are rendered as JSON text, with non-ASCII characters kept as they are.
  const std::vector<QuestionCase> cases = {
      {"noul without criteria", DMQuestion::noul("Spam?"), Question::noul("Spam?", "q")},
      {"noul with an empty mapping", DMQuestion::noul("Spam?", M{}), Question::noul("Spam?", "q")},
      {"noul, descriptions all none", DMQuestion::noul("Spam?", M{{"true", nullptr}, {"false", nullptr}}),
       Question::noul("Spam?", "q")},
      {"noul, false before true", DMQuestion::noul("Spam?", M{{"false", "Legit mail"}, {"true", M{{"k", 1}}}}),
       Question::noul("Spam?\n\nFalse means: Legit mail; True means: {\"k\": 1}", "q")},
      {"choice with and without description", DMQuestion::choice("Tone?", M{{"calm", nullptr}, {"angry", "Shouting."}}),
       Question::choice("Tone?", {"calm", "angry: Shouting."}, "q")},
      {"non-ASCII mapping description", DMQuestion::choice("Où?", M{{"fr", M{{"pays", "Fran\xc3\xa7" "e"}}}}),
       Question::choice("Où?", {"fr: {\"pays\": \"Fran\xc3\xa7" "e\"}"}, "q")},
      {"score levels rendered", DMQuestion::score(M{{"ask", "Rate"}}, S{"Low", M{{"band", 2}}, S{1, "x"}}),
       Question::score("{\"ask\": \"Rate\"}", {"Low", "{\"band\": 2}", "[1, \"x\"]"}, "q")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is scripted, so the fake generates decisions that fit whatever question was sent and
    // the answer side cannot fail the case.
    syncify(invoker()->invoke("state", {{"q", c.question}}));
    const auto call = last_call();
    ASSERT_EQ(call.questions.size(), 1u);
    EXPECT_EQ(call.questions[0], c.expected);
  }
  // Several questions go in one call, in order, with the state and no keyword arguments.
  syncify(invoker()->invoke(M{{"ticket", "x"}, {"n", 2}}, {{"b", DMQuestion::noul("B?")}, {"a", DMQuestion::noul("A?")}}));
  EXPECT_EQ(last_call().state, (Json{{"ticket", "x"}, {"n", 2}}));
  // The name b before a shows that the order is the caller's and not alphabetical.
  EXPECT_EQ(last_call().questions[0].name, "b");
  EXPECT_EQ(last_call().questions[1].name, "a");
  EXPECT_EQ(last_call().kwargs, Json::object());
  syncify(invoker({.common = {.default_hyperparameters = Json{{"temperature", 0.0}}}})->invoke("s", {{"q", DMQuestion::noul("Q?")}}));
  EXPECT_EQ(last_call().kwargs, (Json{{"temperature", 0.0}}));
  // An explicit empty object replaces the default hyperparameters instead of being merged with
  // them, so the temperature is gone.
  syncify(invoker({.common = {.default_hyperparameters = Json{{"temperature", 0.0}}}})->invoke("s", {{"q", DMQuestion::noul("Q?")}}, Json::object()));
  EXPECT_EQ(last_call().kwargs, Json::object());
}

TEST_F(VodIzoDM, MalformedQuestionsFailBeforeTheLibraryIsCalled) {
  // The labels differ but their formatted options do not: "calm: quiet" has no description and
  // stays as it is, while "calm" with the description "quiet" also becomes "calm: quiet".
  auto choice = DMQuestion::choice("Tone?", M{{"calm: quiet", nullptr}, {"calm", "quiet"}});
  auto choice_as_sequence = DMQuestion::choice("Tone?", M{{"calm", nullptr}});
  // Swapping the criteria after the question is built gives a choice question that holds a
  // sequence, so it is the invoker's check at the call that has to refuse it.
  choice_as_sequence.criteria = DMValue(S{"calm"});
  auto score_as_text = DMQuestion::score("Rate", S{"Low"});
  score_as_text.criteria = DMValue("Low");
  auto score_as_mapping = DMQuestion::score("Rate", S{"Low"});
  // Keys that look like level numbers do not make a mapping acceptable as score levels.
  score_as_mapping.criteria = DMValue(M{{"0", "Low"}});
  const std::vector<std::pair<DMQuestion, std::string>> cases = {
      {choice, "Choice question options must be unique after formatting. Make the options distinct and retry."},
      {choice_as_sequence, "Choice questions must have mapping criteria. Provide mapping criteria and retry."},
      {score_as_text, "Score questions must have sequence criteria. Provide sequence criteria and retry."},
      {score_as_mapping, "Score questions must have sequence criteria. Provide sequence criteria and retry."},
  };
  for (const auto& [question, message] : cases) {
    SCOPED_TRACE(message);
    try {
      // The value error reaches the caller as it is, unlike a malformed decision set, which
      // arrives wrapped in an InvokerRuntimeError.
      syncify(invoker()->invoke("s", {{"q", question}}));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(VodIzoDM, DecisionsBecomeTypedAnswers) {
  // Three decisions in question order. The first two probabilities of the choice tie at 0.4, and
  // the score's value is deliberately not what its probabilities would give.
  script({{"decisions",
           {{{"p_true", 0.7}},
            {{"probs", {0.4, 0.4, 0.2}}, {"confidence", 0.6}},
            {{"probs", {0.1, 0.3, 0.6}}, {"confidence", 0.9}, {"value", 1.7}}}}});
  const DMQuestions questions = {{"spam", DMQuestion::noul("Spam?")},
                                 {"team", DMQuestion::choice("Team?", M{{"billing", nullptr}, {"support", "Login"}, {"sales", nullptr}})},
                                 {"urgency", DMQuestion::score("Urgency?", S{"Low", M{{"band", "mid"}}, "High"})}};
  auto out = syncify(invoker()->invoke("s", questions));
  ASSERT_EQ(out.answers.size(), 3u);
  EXPECT_EQ(out.answers[0].first, "spam");
  EXPECT_DOUBLE_EQ(std::get<schema::NoulAnswer>(out.answers[0].second).noul, 0.7);
  const auto& choice = std::get<schema::ChoiceAnswer>(out.answers[1].second);
  EXPECT_EQ(choice.choice, "billing");  // a tie goes to the earliest label
  EXPECT_EQ(choice.confidence, 0.6);
  // The probabilities are keyed by the bare labels: "support", not the "support: Login" that the
  // library was sent.
  EXPECT_EQ(choice.probabilities, (std::vector<std::pair<std::string, double>>{{"billing", 0.4}, {"support", 0.4}, {"sales", 0.2}}));
  const auto& score = std::get<schema::ScoreAnswer>(out.answers[2].second);
  // Taken from the decision's value. The mean of the levels would be 0 * 0.1 + 1 * 0.3 + 2 * 0.6 =
  // 1.5, and the likeliest level is 2.
  EXPECT_DOUBLE_EQ(score.score, 1.7);
  EXPECT_EQ(score.probabilities, (std::vector<std::pair<std::int64_t, double>>{{0, 0.1}, {1, 0.3}, {2, 0.6}}));
  ASSERT_EQ(score.legend.size(), 3u);
  EXPECT_EQ(score.legend[0].first, 0);
  EXPECT_EQ(score.legend[2].first, 2);
  EXPECT_EQ(score.legend[1].second.to_json(), (Json{{"band", "mid"}}));  // unrendered
  EXPECT_FALSE(out.token_usage.has_value());
  EXPECT_EQ(out.metadata, Json::object());

  // The level: absent, none, set.
  const std::vector<std::pair<Json, Json>> levels = {
      {Json{{"decisions", {{{"p_true", 0.5}}}}}, Json::object()},
      {Json{{"decisions", {{{"p_true", 0.5}}}}, {"level", nullptr}}, Json::object()},
      {Json{{"decisions", {{{"p_true", 0.5}}}}, {"level", {{"prior", 0.3}}}}, Json{{"level", {{"prior", 0.3}}}}},
  };
  for (const auto& [set, metadata] : levels) {
    script(set);
    auto leveled = syncify(invoker()->invoke("s", {{"q", DMQuestion::noul("Q?")}}));
    EXPECT_EQ(leveled.metadata, metadata);
    EXPECT_FALSE(leveled.token_usage.has_value());
  }
}

TEST_F(VodIzoDM, DecisionSetsOfTheWrongShapeAreUnparsableOutput) {
  const DMQuestions two = {{"a", DMQuestion::noul("A?")}, {"t", DMQuestion::choice("T?", M{{"x", nullptr}, {"y", nullptr}})}};
  // An empty message marks a case where only the wrapping error is checked, because the wording of
  // the cause is left open.
  const std::vector<std::tuple<const char*, Json, std::string>> cases = {
      {"one decision too few", {{"decisions", {{{"p_true", 0.5}}}}},
       "The decision service returned a different number of decisions than requested questions. Retry the request."},
      {"one probability too few", {{"decisions", {{{"p_true", 0.5}}, {{"probs", {1.0}}, {"confidence", 0.5}}}}},
       "The decision service returned 1 probabilities for 2 choice criteria. Retry the request."},
      {"confidence none", {{"decisions", {{{"p_true", 0.5}}, {{"probs", {0.5, 0.5}}, {"confidence", nullptr}}}}}, ""},
  };
  for (const auto& [name, set, message] : cases) {
    SCOPED_TRACE(name);
    script(set);
    try {
      syncify(invoker()->invoke("s", two));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::InvokerRuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("could not be parsed"), std::string::npos);
      if (message.empty()) continue;
      try {
        // Rethrows the stored cause to check its type as well as its text; a cause of another type
        // would escape this handler and fail the test.
        std::rethrow_exception(e.cause());
      } catch (const exceptions::RidiziradValueError& cause) {
        EXPECT_EQ(cause.what(), message);
      }
    }
  }
}

TEST_F(VodIzoDM, WaitingRequestsHoldNoPoolThreadAndTheDeciderIsNeverEnteredTwice) {
  // The assumed pool size: 12 on a machine with 8 hardware threads. hardware_concurrency may
  // return 0, which counts as 1 and gives 5. Two requests more than that would fill the pool if
  // each waiter held a thread.
  const int pool = static_cast<int>(std::min(32U, std::max(1U, std::thread::hardware_concurrency()) + 4U));
  const int requests = pool + 2;
  // One invoker for all requests, so the in-flight maximum of 1 checked below speaks of a single
  // decider.
  auto shared = invoker();
  fake_library().close_latch();
  std::atomic<int> ended{0}, timed_out{0};
  bool noop_done_while_closed = false;

  // This lambda may capture by reference because the temporary holding the captures lives until
  // syncify returns, which is after the coroutine has ended.
  syncify([&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    for (int i = 0; i < requests; ++i) {
      // Every third request (the one inside the decider among them) gives up after a short wait.
      const bool short_wait = i % 3 == 0;
      // Captures nothing and takes its data as parameters, which are copied into the coroutine
      // frame. Captures would live in the lambda object, which is destroyed at the end of this
      // statement, before the task is finished.
      tasks.push_back([](std::shared_ptr<VodIzoDMInvoker> inv, bool short_wait, std::atomic<int>& ended,
                         std::atomic<int>& timed_out) -> Task<void> {
        try {
          auto call = inv->invoke("s", {{"q", DMQuestion::noul("Q?")}});
          if (short_wait) {
            // 0.2 seconds is shorter than the 0.5 the opener task sleeps, so the short waits run
            // out while the latch is still closed.
            auto bounded = zc::with_timeout(std::move(call), 0.2);
            co_await std::move(bounded);
          } else {
            co_await std::move(call);
          }
        } catch (const zintra_core::TimeoutError&) {
          ++timed_out;
        }
        ++ended;
      }(shared, short_wait, ended, timed_out));
    }
    tasks.push_back([](bool& noop_done_while_closed) -> Task<void> {
      auto settle = zc::sleep(0.5);
      co_await std::move(settle);
      try {
        // Generous: only a regression (a pool full of waiters) reaches it.
        auto noop = zc::with_timeout(zc::asyncify([] { return 1; })(), 30.0);
        co_await std::move(noop);
        // The lock ends with the try block. Held any longer, it would deadlock with open_latch
        // below, which takes the same mutex.
        std::lock_guard lock(fake_library().mutex);
        noop_done_while_closed = !fake_library().latch_open;
      } catch (const zintra_core::TimeoutError&) {
      }
      // Runs after a timeout too; otherwise the request inside the decider would never return and
      // the gather would not finish.
      fake_library().open_latch();
    }(noop_done_while_closed));
    auto all = zc::parallel_gather(std::move(tasks));
    co_await std::move(all);
  }());

  EXPECT_TRUE(noop_done_while_closed);
  EXPECT_EQ(ended.load(), requests);
  EXPECT_EQ(fake_library().max_in_flight.load(), 1);
  // Rounds up, since index 0 is a short wait. With 14 requests these are 0, 3, 6, 9 and 12, so (14
  // + 2) / 3 = 5; the calls expected below are then 14 - 5 + 1 = 10.
  const int short_waits = (requests + 2) / 3;
  EXPECT_EQ(timed_out.load(), short_waits);
  // The cancelled request inside the decider finished its call; the other cancelled ones never
  // reached it.
  EXPECT_EQ(call_count(), static_cast<std::size_t>(requests - short_waits + 1));
}

TEST_F(VodIzoDM, TheFactoryBuildsTheClassWithTheBaseUrlFromThePath) {
  // The URL has colons of its own, so the model name is what follows the last one and the base URL
  // is everything between the provider's slash and that colon.
  auto built = build_dm_invoker("vodizo/http://vllm.test:8000/v1:decider-7b", Json("k"));
  EXPECT_EQ(built->class_name(), "VodIzoDMInvoker");
  EXPECT_EQ(fake_library().backend_configs.back()["base_url"], "http://vllm.test:8000/v1");
  EXPECT_EQ(fake_library().backend_configs.back()["model"], "decider-7b");
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker
