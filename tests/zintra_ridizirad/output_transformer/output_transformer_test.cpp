/*
 * Checks how model output is rewritten on its way to a listener, both as a stream of events and as
 * a complete LMOutput. Streaming tests push events through an OutputTransformerChain, which runs
 * its transformers in order and hands what remains to an emitter. Recorder, the usual sink, copies
 * what arrives for comparison. Complete-output tests call transform, which changes the LMOutput in
 * place. The think tag tests tie both paths together by demanding the same blocks from each. The
 * last tests build transformers from names, mappings and YAML and pin the error types and
 * messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_config.hpp"
#include "zintra_ridizirad/output_transformer/output_transformers.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/yaml/yaml.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_ridizirad::output_transformer {
namespace {

namespace cc = zintra_core::concurrency;
using schema::LMOutputType;
using schema::ResponseEvent;
using schema::ThinkingEvent;
using zintra_core::Event;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// An emitter that records (type, value, id) of every event, with an optional failure.
struct Recorder {
  // Holds copies, not pointers, so a record stays valid after the emitted event is gone or
  // refilled.
  struct Seen {
    std::string type;
    std::string value;
    std::string id;
  };
  std::vector<Seen> seen;
  // Compared with the number of events recorded so far, so 0 fails the first event and 1 lets one
  // through and fails the second. The default -1 matches no size and switches the failure off.
  int fail_at = -1;

  // The handler captures this, so the Recorder must outlive every chain that holds the emitter and
  // must not be moved while the emitter is in use.
  EventEmitterPtr emitter() {
    auto emitter = std::make_shared<zintra_core::EventEmitter>();
    emitter->add_handler([this](const Event& event) -> Task<void> {
      // The check comes before the push, so the event that fails is not recorded and seen holds
      // the delivered ones alone.
      if (static_cast<int>(seen.size()) == fail_at) throw std::runtime_error("sink down");
      // Strings are stored raw, because dump would put quotes around them. Other JSON values are
      // stored as their dumped text, and a missing id becomes an empty string.
      seen.push_back({event.type, event.value.is_string() ? event.value.get<std::string>() : event.value.dump(),
                      event.id.value_or("")});
      co_return;
    });
    return emitter;
  }
  // Joins type and value for short comparisons: a response event with x2 reads "response:x2",
  // while an event with an empty value shows its bare type.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.type + (s.value.empty() ? "" : ":" + s.value));
    return out;
  }
};

// Makes a new event on each call, all with the block id "p", so a test that sees another id knows
// a transformer replaced it.
EventPtr response(std::string value) { return std::make_shared<ResponseEvent>(ResponseEvent::content("p", value)); }
// Builds a plain Event rather than a ResponseEvent or ThinkingEvent, so code that handles it has
// to go by the type string. Value and id keep their defaults.
EventPtr typed(std::string type) {
  auto event = std::make_shared<Event>();
  event->type = std::move(type);
  return event;
}

// Splits every event in two and every item in two, and counts its calls.
class Doubling : public BaseOutputTransformer {
 public:
  // The log is held by reference and shared between transformers, which makes the order of calls
  // across them visible. The vector must outlive the transformer.
  explicit Doubling(std::vector<std::string>& calls) : BaseOutputTransformer("Doubling", nullptr), calls_(calls) {}

 protected:
  std::vector<LMOutputItem> do_transform_output_item(const LMOutputItem& item) override { return {item, item}; }
  // Logs the incoming text first, then returns two new events: "x" becomes "x1" and "x2". The
  // suffixes let a test tell which half reached the next stage.
  std::vector<EventPtr> do_transform_event(const EventPtr& event) override {
    calls_.push_back("double:" + event->value.get<std::string>());
    return {response(event->value.get<std::string>() + "1"), response(event->value.get<std::string>() + "2")};
  }

 private:
  std::vector<std::string>& calls_;
};

// Overrides event handling alone and leaves output items to the identity base. It removes the
// event "x1", the first half of what Doubling makes from "x", and passes others on as the same
// pointer.
class Dropping : public IdentityOutputTransformer {
 public:
  explicit Dropping(std::vector<std::string>& calls) : calls_(calls) {}

 protected:
  std::vector<EventPtr> do_transform_event(const EventPtr& event) override {
    calls_.push_back("drop:" + event->value.get<std::string>());
    // An empty result takes the event out of the stream: later stages and the emitter do not see
    // it.
    if (event->value == "x1") return {};
    return {event};
  }

 private:
  std::vector<std::string>& calls_;
};

// Doubling turns "x" into "x1" and "x2", Dropping is called on both and discards "x1", so one
// event reaches the sink. The shared log proves that the second transformer sees each event the
// first one returned, in order.
TEST(OutputTransformerChainTest, EmitRunsEveryTransformerThenDeliversInOrder) {
  std::vector<std::string> calls;
  Recorder recorder;
  OutputTransformerChain chain({std::make_shared<Doubling>(calls), std::make_shared<Dropping>(calls)},
                               recorder.emitter());
  cc::syncify(chain.emit(response("x")));
  EXPECT_EQ(calls, (std::vector<std::string>{"double:x", "drop:x1", "drop:x2"}));
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"response:x2"}));

  // With no transformers the event goes straight to the emitter. The same recorder is reused, so
  // the check looks at the last entry.
  OutputTransformerChain empty({}, recorder.emitter());
  cc::syncify(empty.emit(ResponseEvent::content("i", "plain")));
  EXPECT_EQ(recorder.seen.back().value, "plain");
}

// The empty call log at the end is the point: the missing emitter has to be noticed before a
// transformer runs, since one that keeps state would otherwise have consumed an event that was not
// delivered.
TEST(OutputTransformerChainTest, EmitWithoutEmitterFailsBeforeAnyTransformer) {
  std::vector<std::string> calls;
  OutputTransformerChain chain({std::make_shared<Doubling>(calls)});
  try {
    cc::syncify(chain.emit(response("x")));
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), NO_EVENT_EMITTER_MESSAGE);
  }
  EXPECT_THROW(cc::syncify(IdentityOutputTransformer().emit(response("x"))), exceptions::RidiziradValueError);
  EXPECT_TRUE(calls.empty());
}

// Doubling yields "x1" and "x2" and the sink throws on the second. The sink's own exception type
// must come out of emit, and the event already delivered stays delivered.
TEST(OutputTransformerChainTest, EmitterFailureStopsTheLaterEvents) {
  std::vector<std::string> calls;
  Recorder recorder;
  recorder.fail_at = 1;
  OutputTransformerChain chain({std::make_shared<Doubling>(calls)}, recorder.emitter());
  EXPECT_THROW(cc::syncify(chain.emit(response("x"))), std::runtime_error);
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"response:x1"}));
}

// Hands a refilled event to the chain as a provider loop does; returns whether it went at once.
bool chain_test_emit_reused(OutputTransformerChain& chain, const ResponseEvent& event) {
  // An empty optional means the handlers have already run. Otherwise the returned task may still
  // read the caller's event, so it has to be finished before the slot is refilled; syncify does
  // that here.
  auto emission = chain.emit_reused(event);
  if (!emission) return true;
  cc::syncify(std::move(*emission));
  return false;
}

TEST(OutputTransformerChainTest, EmitReusedReadsTheCallersEventOnlyWhereNothingCanKeepIt) {
  ContentEventSlot<ResponseEvent> slot;
  // The addresses are only compared, not read through, since a copy made for a transformer may be
  // gone by then. The values are copied out while the event is alive.
  std::vector<const Event*> addresses;
  std::vector<std::string> values;
  const auto record = [&](const Event& event) {
    addresses.push_back(&event);
    values.push_back(event.class_name() + ":" + event.value.get<std::string>());
  };

  // No transformer, synchronous handlers: the handlers read the caller's object at once.
  auto sync_emitter = std::make_shared<zintra_core::EventEmitter>();
  sync_emitter->add_sync_handler(record);
  OutputTransformerChain direct({}, sync_emitter);
  EXPECT_FALSE(direct.delivered());
  // The slot hands out the same object on each call to next, so this reference stays valid and
  // &first serves as the slot's address for the rest of the test, although its content changes.
  const ResponseEvent& first = slot.next("b", "Hel");
  EXPECT_TRUE(chain_test_emit_reused(direct, first));
  EXPECT_TRUE(direct.delivered());
  EXPECT_TRUE(chain_test_emit_reused(direct, slot.next("b", "lo")));
  EXPECT_EQ(addresses, (std::vector<const Event*>{&first, &first}));

  // A coroutine handler: the emission is awaited, still on the caller's object.
  auto coroutine_emitter = std::make_shared<zintra_core::EventEmitter>();
  coroutine_emitter->add_handler([&](const Event& event) -> Task<void> {
    record(event);
    co_return;
  });
  OutputTransformerChain awaited({}, coroutine_emitter);
  EXPECT_FALSE(chain_test_emit_reused(awaited, slot.next("b", "!")));
  EXPECT_TRUE(awaited.delivered());
  EXPECT_EQ(addresses.back(), &first);

  // A transformer may keep what it is given: it gets a copy of its own, of the same class.
  std::vector<std::string> calls;
  OutputTransformerChain transformed({std::make_shared<Dropping>(calls)}, sync_emitter);
  EXPECT_FALSE(chain_test_emit_reused(transformed, slot.next("b", "x")));
  EXPECT_EQ(calls, (std::vector<std::string>{"drop:x"}));
  // The slot's object is still alive here, so a copy cannot share its address and a difference
  // proves that a separate event was delivered.
  EXPECT_NE(addresses.back(), &first);
  // The recorded class name shows that the copy for the transformer is a ResponseEvent still, not
  // one cut down to the Event base.
  EXPECT_EQ(values, (std::vector<std::string>{"ResponseEvent:Hel", "ResponseEvent:lo", "ResponseEvent:!",
                                              "ResponseEvent:x"}));

  // Without an emitter the emission fails as emit does.
  OutputTransformerChain none({});
  EXPECT_THROW(chain_test_emit_reused(none, slot.next("b", "y")), exceptions::RidiziradValueError);
  EXPECT_FALSE(none.delivered());

  // A failing synchronous handler reaches the caller; the event counts as delivered.
  auto failing = std::make_shared<zintra_core::EventEmitter>();
  failing->add_sync_handler([](const Event&) { throw std::runtime_error("sink down"); });
  OutputTransformerChain broken({}, failing);
  EXPECT_THROW(chain_test_emit_reused(broken, slot.next("b", "z")), std::runtime_error);
  EXPECT_TRUE(broken.delivered());
}

TEST(OutputTransformerChainTest, ContentEventSlotRefillsEveryFieldAsANewContentEvent) {
  ContentEventSlot<ThinkingEvent> slot;
  const ThinkingEvent& event = slot.next("block-1", "a thought");
  // The slot's event and the reference event are created at different moments, so their timestamps
  // may differ and are removed before the comparison.
  auto dump_without_time = [](const Event& e) {
    Json out = e.to_json();
    out.erase("timestamp");
    return out;
  };
  EXPECT_EQ(dump_without_time(event), dump_without_time(ThinkingEvent::content("block-1", "a thought")));
  EXPECT_EQ(event.class_name(), "ThinkingEvent");
  const auto first_time = event.timestamp;

  // Whatever was changed on the object since, the next event is a fresh content event.
  auto& changed = const_cast<ThinkingEvent&>(event);
  changed.metadata["seen"] = true;
  changed.level = zintra_core::EventLevel::ERROR;
  changed.type = "thinking_end";
  changed.value = Json::binary({1, 2});
  changed.value_type = "audio";
  const ThinkingEvent& next = slot.next("block-2", "");
  EXPECT_EQ(&next, &event);
  EXPECT_EQ(dump_without_time(next), dump_without_time(ThinkingEvent::content("block-2", "")));
  // Greater or equal, because two clock readings close together may return the same time.
  EXPECT_GE(next.timestamp, first_time);
}

// The callback throws on its first run, and that run still counts: the second and third calls
// neither throw nor raise the counter. A failing callback is therefore not retried.
TEST(OutputTransformerChainTest, FirstChunkCallbackRunsOnce) {
  int runs = 0;
  OutputTransformerChain chain({}, nullptr, [&] {
    ++runs;
    throw std::runtime_error("callback failed");
  });
  EXPECT_THROW(chain.mark_first_chunk(), std::runtime_error);
  chain.mark_first_chunk();
  chain.mark_first_chunk();
  EXPECT_EQ(runs, 1);
  OutputTransformerChain({}).mark_first_chunk();  // no callback: nothing happens
}

// One item becomes two in the first Doubling and four in the second, which shows that the second
// works on the result of the first. The returned reference must be the caller's own object, and an
// output without items stays empty.
TEST(OutputTransformerChainTest, TransformAppliesEachTransformerToTheSameOutput) {
  std::vector<std::string> calls;
  LMOutput output;
  output.add_text("a");
  auto previous = output.outputs;
  OutputTransformerChain chain({std::make_shared<Doubling>(calls), std::make_shared<Doubling>(calls)});
  EXPECT_EQ(&chain.transform(output), &output);
  EXPECT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(previous.size(), 1u);
  LMOutput empty;
  EXPECT_TRUE(IdentityOutputTransformer().transform(empty).outputs.empty());
}

// Built transformers carry no emitter, so emitting on one directly throws, while the chain
// delivers the event once at its end. Code that holds the chain's transformers must emit through
// the chain.
TEST(OutputTransformerChainTest, FromConfigsKeepsTheEmitterOnTheChainOnly) {
  Recorder recorder;
  auto chain = OutputTransformerChain::from_configs({OutputTransformerConfig::identity(), OutputTransformerConfig::json()},
                                                    recorder.emitter());
  ASSERT_EQ(chain.transformers.size(), 2u);
  EXPECT_EQ(chain.transformers[0]->event_emitter(), nullptr);
  EXPECT_THROW(cc::syncify(chain.transformers[0]->emit(response("x"))), exceptions::RidiziradValueError);
  cc::syncify(chain.emit(response("x")));
  EXPECT_EQ(recorder.seen.size(), 1u);
}

// --- event filter ------------------------------------------------------------------------------

TEST(EventFilterTest, KeepsTheBaseTypesWithTheirStartAndEnd) {
  EventFilterOutputTransformer filter({"thinking"});
  for (const char* kept : {"thinking", "thinking_start", "thinking_end"})
    EXPECT_EQ(filter.transform_event(typed(kept)).size(), 1u) << kept;
  for (const char* dropped : {"response", "response_start", "activity", "Thinking"})
    EXPECT_TRUE(filter.transform_event(typed(dropped)).empty()) << dropped;

  using Set = std::set<std::string, std::less<>>;
  const Set thinking{"thinking", "thinking_start", "thinking_end"};
  // A start or end suffix is cut off before the three types are derived, so naming any of them
  // gives the same set, and naming two of them adds nothing.
  EXPECT_EQ(EventFilterOutputTransformer({"thinking_start"}).allowed_event_types(), thinking);
  EXPECT_EQ(EventFilterOutputTransformer({"thinking_end", "thinking"}).allowed_event_types(), thinking);
  // One suffix is removed, not all: "a_end_start" is cut to the base "a_end", from which
  // "a_end_start" and "a_end_end" are formed.
  EXPECT_EQ(EventFilterOutputTransformer({"a_end_start"}).allowed_event_types(),
            (Set{"a_end", "a_end_start", "a_end_end"}));
  // Surrounding spaces are kept as part of the name, so " thinking" does not match the type
  // "thinking".
  EXPECT_EQ(EventFilterOutputTransformer({" thinking"}).allowed_event_types().count(" thinking"), 1u);
  EXPECT_TRUE(EventFilterOutputTransformer({}).transform_event(typed("response")).empty());
}

// "_start" and "_end" are refused along with the blank strings because nothing is left once the
// suffix is cut. All of them give the same message.
TEST(EventFilterTest, BlankTypesAreRefused) {
  for (const char* bad : {"", "   ", "_start", "_end"}) {
    try {
      EventFilterOutputTransformer filter({bad});
      FAIL() << bad;
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.message(), "Event type cannot be empty. Provide a non-empty event type and retry.");
    }
  }
}

// --- JSON ----------------------------------------------------------------------------------------

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JSONOutputTransformerTest, ExtractsOneObjectOrFallsBack) {
  // An absent structured value means the text item must come through untouched. The warning is
  // tracked apart from it: text without an object in braces falls back silently, while an object
  // that cannot be read falls back with a warning.
  struct Case {
    std::string text;
    std::optional<Json> structured;
    bool warns;
  };
  // Sizes are chosen around the limits of a double, which ends near 1.8e308: a 1 with 400 zeros
  // reads as infinity and 1e-400 as 0.0, but a 1 with 5000 zeros is refused. The quoted "1e400"
  // must remain a string. Two objects in one text are refused instead of the first being picked.
  const std::vector<Case> cases{
      {R"(Here is the output: {"key": "value"})", Json{{"key", "value"}}, false},
      {R"(x {"a": "}"} y)", Json{{"a", "}"}}, false},
      {R"({"a": 1} and {"b": 2})", std::nullopt, true},
      {"{not json}", std::nullopt, true},
      {"no braces", std::nullopt, false},
      {"} before {", std::nullopt, false},
      // Python's reader: Infinity/NaN and 1e400 are numbers, a repeated key keeps the last value
      {R"({"big": 1e400, "a": 1, "a": 2, "c": -Infinity})",
       Json{{"big", HUGE_VAL}, {"a", 2}, {"c", -HUGE_VAL}}, false},
      // Numbers beyond double range read as Python reads them: an infinity of their sign.
      {R"(Result: {"a": 1e400})", Json{{"a", kInf}}, false},
      {R"({"a": -1E+999, "b": [2, 1e400, "1e400"], "c": 1e-400})", Json{{"a", -kInf}, {"b", {2, kInf, "1e400"}}, {"c", 0.0}},
       false},
      {"{\"a\": 1" + std::string(400, '0') + "}", Json{{"a", kInf}}, false},
      {R"({"a\"1e400": "x\\", "b": 1e400})", Json{{"a\"1e400", "x\\"}, {"b", kInf}}, false},
      // Every refusal of model text takes the fallback.
      {R"({"a": 1e400, oops})", std::nullopt, true},
      {R"({"a": 1e400} {"b": 1})", std::nullopt, true},
      {"{\"a\": \"\xff\"}", std::nullopt, true},
      {R"({"a": 01})", std::nullopt, true},
      {"{\"a\": 1" + std::string(5000, '0') + "}", std::nullopt, true},  // beyond Python's digit limit
      {"{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}", std::nullopt, true},  // too deep
  };
  for (const auto& c : cases) {
    // Created anew for each case, so warnings from an earlier case do not enter the count.
    zintra_core::logging::LogCapture capture;
    LMOutput output;
    // The thinking item holds "{}", which would parse as an object. It must stay a thinking item
    // at its place, which shows that the transformer reads text items and leaves reasoning alone.
    output.add_text(c.text).add_thinking(schema::Thinking{.thinking = "{}"});
    JSONOutputTransformer().transform(output);
    ASSERT_EQ(output.outputs.size(), 2u) << c.text;
    if (c.structured) {
      EXPECT_EQ(output.outputs[0].type, "structured") << c.text;
      EXPECT_EQ(std::get<Json>(output.outputs[0].output), *c.structured) << c.text;
    } else {
      EXPECT_EQ(output.outputs[0].type, "text") << c.text;
      EXPECT_EQ(std::get<std::string>(output.outputs[0].output), c.text);
    }
    EXPECT_EQ(output.outputs[1].type, "thinking");
    auto warnings = capture.texts(zintra_core::logging::Level::warning);
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.text;
    if (c.warns) {
      EXPECT_EQ(warnings[0], "Failed to parse JSON string from LM output. Fallback to original output.");
    }
  }
  // Integers keep their digits as far as 64 bits hold them.
  LMOutput output;
  // The first two numbers are the largest unsigned and the smallest signed 64-bit integers and
  // come back digit for digit. The third has 30 digits, fits neither, and becomes a double with
  // rounded digits. Comparing the dump also pins the order of the keys.
  output.add_text(R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 123456789012345678901234567890})");
  JSONOutputTransformer().transform(output);
  EXPECT_EQ(std::get<Json>(output.outputs.at(0).output).dump(),
            R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.2345678901234568e+29})");
}

// Past the nesting bound the text is refused like any other that cannot be read: a bounded
// result, never a stack overflow.
TEST(JSONOutputTransformerTest, ModelTextNestedBeyondTheBoundFallsBack) {
  // Twenty times deeper than the nested case in the table above, so a reader that recursed once
  // per level without a bound would need 100000 frames.
  const std::size_t depth = 100000;
  const std::string text = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  LMOutput output;
  output.add_text(text);
  JSONOutputTransformer().transform(output);
  ASSERT_EQ(output.outputs.size(), 1u);
  EXPECT_EQ(output.outputs[0].type, "text");
  EXPECT_EQ(std::get<std::string>(output.outputs[0].output), text);
}

// --- validation ----------------------------------------------------------------------------------

TEST(ValidationOutputTransformerTest, AllAndAnyMessages) {
  // ALL reports just the types that are missing, so with text present the error names "structured"
  // alone. ANY fails when none is present and then names the whole required set. Names come out in
  // sorted order, and "TEXT" does not match the type "text".
  struct Case {
    std::set<std::string> required;
    ValidationOutputMode mode;
    std::vector<LMOutputType> present;
    std::string error;  // empty: passes
  };
  const std::string all_prefix = "The model output is missing required item types: ";
  const std::string all_suffix = ". Retry the request, or adjust the prompt so the model returns them.";
  const std::string any_prefix = "The model output has none of the required item types: ";
  const std::string any_suffix =
      ". Retry the request, or adjust the prompt so the model returns at least one of them.";
  const std::vector<Case> cases{
      {{"text"}, ValidationOutputMode::ALL, {LMOutputType::TEXT, LMOutputType::TEXT}, ""},
      {{"text", "structured"}, ValidationOutputMode::ALL, {LMOutputType::TEXT}, all_prefix + "structured" + all_suffix},
      {{"tool_call", "text", "structured"}, ValidationOutputMode::ALL, {},
       all_prefix + "structured, text, tool_call" + all_suffix},
      {{"structured", "tool_call"}, ValidationOutputMode::ANY, {LMOutputType::TEXT},
       any_prefix + "structured, tool_call" + any_suffix},
      {{"structured", "tool_call"}, ValidationOutputMode::ANY, {LMOutputType::TEXT, LMOutputType::TOOL_CALL}, ""},
      {{"TEXT"}, ValidationOutputMode::ALL, {LMOutputType::TEXT}, all_prefix + "TEXT" + all_suffix},
  };
  for (const auto& c : cases) {
    LMOutput output;
    // Each item needs a payload that fits its type: a tool call gets an empty ToolCall, the others
    // a short string.
    for (auto type : c.present)
      output.add_output(type, type == LMOutputType::TOOL_CALL ? schema::LMOutputData(schema::ToolCall{})
                                                               : schema::LMOutputData(std::string("t")));
    ValidationOutputTransformer validator(c.required, c.mode);
    if (c.error.empty()) {
      // Validation that passes must hand back the same object with its items unchanged.
      EXPECT_EQ(&validator.transform(output), &output);
      EXPECT_EQ(output.outputs.size(), c.present.size());
      continue;
    }
    try {
      validator.transform(output);
      ADD_FAILURE() << c.error;
    } catch (const exceptions::MissingOutputItemError& e) {
      EXPECT_EQ(e.code(), "ZINTRA-INF-MISSING-OUTPUT-ITEM");
      // Searched for rather than compared whole, so the exception may put more text around the
      // message.
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
}

TEST(ValidationOutputTransformerTest, ConstructionErrors) {
  EXPECT_THROW(ValidationOutputTransformer({}), exceptions::RidiziradValueError);
  EXPECT_EQ(ValidationOutputTransformer({"text"}, "any").mode(), ValidationOutputMode::ANY);
  EXPECT_THROW(ValidationOutputTransformer({"text"}, "ANY"), zintra_core::ValueError);
  // EXPECT_THROW also accepts derived types, so this second attempt checks that the bad mode is
  // not reported with one of the library's own error classes. The more specific handler has to
  // come first to be reached.
  try {
    ValidationOutputTransformer({"text"}, "ANY");
  } catch (const exceptions::BaseRidiziradError&) {
    ADD_FAILURE() << "a plain value error is expected";
  } catch (const zintra_core::ValueError&) {
  }
  auto event = response("x");
  // Events pass through as the same pointer, since the check concerns complete outputs.
  EXPECT_EQ(ValidationOutputTransformer({"text"}).transform_event(event).at(0), event);
}

// --- think tags ----------------------------------------------------------------------------------

bool is_uuid4(const std::string& id) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, pattern);
}

// Gives each stream a new transformer, because the think tag transformer carries its mode and any
// partial tag from one event to the next. Events are awaited one by one, so the records are in
// stream order.
std::vector<Recorder::Seen> run_stream(const std::vector<EventPtr>& input) {
  Recorder recorder;
  OutputTransformerChain chain({std::make_shared<ThinkTagOutputTransformer>()}, recorder.emitter());
  // The coroutine reaches its captures through the temporary lambda, which lives until the end of
  // this statement. syncify finishes the task within it; storing the task and running it later
  // would leave it with a dead closure.
  cc::syncify([&]() -> Task<void> {
    for (const auto& event : input) co_await chain.emit(event);
  }());
  return recorder.seen;
}

// The incoming response_start is swallowed, because it is not yet known whether reasoning or an
// answer comes first. The event with the close tag becomes four: thinking "leading text",
// thinking_end, response_start and response "trailing text". The incoming id "p" is replaced by
// one new id per block, shared by records 0 to 3 and by 4 to 7.
TEST(ThinkTagTest, WorkedExampleStream) {
  auto seen = run_stream({typed("response_start"), response("<think>"), response("I'm thinking..."),
                          response("leading text</think>trailing text"), response("I'm responding..."),
                          std::make_shared<ResponseEvent>(ResponseEvent::end("p"))});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : seen) got.emplace_back(s.type, s.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"thinking_start", ""},
                                                                    {"thinking", "I'm thinking..."},
                                                                    {"thinking", "leading text"},
                                                                    {"thinking_end", ""},
                                                                    {"response_start", ""},
                                                                    {"response", "trailing text"},
                                                                    {"response", "I'm responding..."},
                                                                    {"response_end", ""}}));
  const std::string t = seen[0].id, r = seen[4].id;
  EXPECT_TRUE(is_uuid4(t)) << t;
  EXPECT_TRUE(is_uuid4(r)) << r;
  EXPECT_NE(t, r);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].id, t);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(seen[i].id, r);
}

TEST(ThinkTagTest, WorkedExampleCompleteOutput) {
  LMOutput output;
  output.add_text("<think>I'm thinking...</think>I'm responding...");
  ThinkTagOutputTransformer().transform(output);
  ASSERT_EQ(output.outputs.size(), 2u);
  EXPECT_EQ(output.outputs[0].type, "thinking");
  EXPECT_EQ(std::get<schema::Thinking>(output.outputs[0].output), schema::Thinking{.thinking = "I'm thinking..."});
  EXPECT_EQ(output.outputs[1].type, "text");
  EXPECT_EQ(std::get<std::string>(output.outputs[1].output), "I'm responding...");
}

// The answer is interrupted by the reasoning, so its first block is closed and a second one opened
// with a new id. No end event is sent, so the last block stays open.
TEST(ThinkTagTest, AnswerAroundReasoningGivesTwoResponseBlocks) {
  auto seen = run_stream({response("A<think>B</think>C")});
  std::vector<std::string> types;
  for (const auto& s : seen) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<std::string>{"response_start", "response", "response_end", "thinking_start",
                                             "thinking", "thinking_end", "response_start", "response"}));
  EXPECT_NE(seen[0].id, seen[6].id);
}

// In a complete output an unclosed tag makes the rest of that item reasoning, and the mode does
// not carry over to the next item. In a stream the final response end closes the open thinking
// block, and no response_end follows because no answer block was opened.
TEST(ThinkTagTest, UnclosedTag) {
  LMOutput output;
  output.add_text("A<think>B").add_text("C</think>D");
  ThinkTagOutputTransformer().transform(output);
  ASSERT_EQ(output.outputs.size(), 3u);
  EXPECT_EQ(std::get<std::string>(output.outputs[0].output), "A");
  EXPECT_EQ(std::get<schema::Thinking>(output.outputs[1].output).thinking, "B");
  // The next item is read from answer mode: its close tag is ordinary text.
  EXPECT_EQ(std::get<std::string>(output.outputs[2].output), "C</think>D");

  auto seen = run_stream({response("<think>B"), std::make_shared<ResponseEvent>(ResponseEvent::end("p"))});
  std::vector<std::string> types;
  for (const auto& s : seen) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<std::string>{"thinking_start", "thinking", "thinking_end"}));
}

TEST(ThinkTagTest, TagSplitAcrossEventsIsRecognised) {
  // After "x<thi" the x goes out and "<thi" is held back, since it may become a tag. "nk>"
  // completes it. Then "</" is held, grows to "</think" and is completed by ">z", so no piece of a
  // tag reaches the sink.
  auto seen = run_stream({response("x<thi"), response("nk>y</"), response("think"), response(">z"),
                          std::make_shared<ResponseEvent>(ResponseEvent::end("p"))});
  std::vector<std::string> values;
  for (const auto& s : seen) values.push_back(s.type + (s.value.empty() ? "" : ":" + s.value));
  EXPECT_EQ(values, (std::vector<std::string>{"response_start", "response:x", "response_end", "thinking_start",
                                              "thinking:y", "thinking_end", "response_start", "response:z",
                                              "response_end"}));
  // What looked like the start of a tag but was not goes out as soon as that is clear: with the
  // next text, or before the next other event, or with the end.
  seen = run_stream({response("a<th"), response("ought"), response("b<"), typed("activity"), response("c<t"),
                     std::make_shared<ResponseEvent>(ResponseEvent::end("p"))});
  values.clear();
  for (const auto& s : seen) values.push_back(s.type + (s.value.empty() ? "" : ":" + s.value));
  EXPECT_EQ(values, (std::vector<std::string>{"response_start", "response:a", "response:<thought", "response:b",
                                              "response:<", "activity", "response:c", "response:<t",
                                              "response_end"}));
}

// The blocks of a stream as (kind, text), empty blocks left out; and the same of a complete output.
using Blocks = std::vector<std::pair<std::string, std::string>>;

// Joins the text of each block, however many events it came in, so that cuts do not affect the
// result. The added end event is needed: it releases held-back text and closes the last block,
// which is otherwise not collected.
Blocks stream_blocks(const std::vector<std::string>& pieces) {
  std::vector<EventPtr> input;
  for (const auto& piece : pieces) input.push_back(response(piece));
  input.push_back(std::make_shared<ResponseEvent>(ResponseEvent::end("p")));
  Blocks blocks;
  std::string text;
  for (const auto& s : run_stream(input)) {
    if (s.type == "thinking" || s.type == "response") text += s.value;
    // The label is the type up to the underscore, so "thinking_end" gives "thinking". The exchange
    // empties the buffer for the next block.
    if ((s.type == "thinking_end" || s.type == "response_end") && !text.empty())
      blocks.emplace_back(s.type.substr(0, s.type.find('_')), std::exchange(text, ""));
  }
  return blocks;
}

// Turns the items of a complete output into the same pairs that stream_blocks gives. An item that
// is neither reasoning nor a string makes std::get throw.
Blocks complete_blocks(const std::string& text) {
  LMOutput output;
  output.add_text(text);
  ThinkTagOutputTransformer().transform(output);
  Blocks blocks;
  for (const auto& item : output.outputs) {
    if (const auto* thinking = std::get_if<schema::Thinking>(&item.output))
      blocks.emplace_back("thinking", thinking->thinking);
    else
      blocks.emplace_back("response", std::get<std::string>(item.output));
  }
  return blocks;
}

TEST(ThinkTagTest, StreamedAndCompleteOutputsAgreeWhereverTheTextIsCut) {
  // Holds near misses as well as real tags. In "<<<think>>></think</think>!" two brackets stay
  // answer text, ">></think" is reasoning and "!" is the answer, so a failed match must be able to
  // restart at a later bracket.
  const std::vector<std::string> texts{
      "A<think>B</think>C", "<think>x</think>", "x</think>y<think>z", "a<<think>b<</think>c", "<thin", "a<think",
      "</think", "<think><think></think></think>", "<<<think>>></think</think>!", "<think>\n é </think>\n ok",
  };
  for (const auto& text : texts) {
    const Blocks expected = complete_blocks(text);
    EXPECT_EQ(stream_blocks({text}), expected) << text;
    // Cuts fall between bytes, not characters, so some split the accented letter in two. The
    // transformer has to pass such halves on unchanged for the joined text to match.
    for (std::size_t cut = 1; cut < text.size(); ++cut)
      EXPECT_EQ(stream_blocks({text.substr(0, cut), text.substr(cut)}), expected) << text << " cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    EXPECT_EQ(stream_blocks(bytes), expected) << text << " byte by byte";
  }
}

TEST(ThinkTagTest, EdgeCases) {
  LMOutput output;
  // Empty text and empty reasoning leave no item, so the first three inputs vanish. The fourth
  // gives three items with their spaces kept, and its inner open tag is plain text because
  // reasoning has already begun. With the existing thinking item that makes four.
  output.add_text("").add_text("<think>").add_text("<think></think>").add_text(" <think> a <think> b </think> c ");
  output.add_thinking(schema::Thinking{.thinking = "kept"});
  ThinkTagOutputTransformer().transform(output);
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(std::get<std::string>(output.outputs[0].output), " ");
  EXPECT_EQ(std::get<schema::Thinking>(output.outputs[1].output).thinking, " a <think> b ");
  EXPECT_EQ(std::get<std::string>(output.outputs[2].output), " c ");
  EXPECT_EQ(std::get<schema::Thinking>(output.outputs[3].output).thinking, "kept");

  // A stream does report an empty reasoning block, as a start and an end without content; this is
  // why stream_blocks skips empty blocks. A thinking event that arrives ready-made passes through,
  // and the final end is dropped since no answer block is open.
  auto seen = run_stream({response(""), response("<think></think>"), typed("thinking"),
                          std::make_shared<ResponseEvent>(ResponseEvent::end("p"))});
  std::vector<std::string> types;
  for (const auto& s : seen) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<std::string>{"thinking_start", "thinking_end", "thinking"}));
}

// --- configuration and builders -----------------------------------------------------------------

TEST(OutputTransformerConfigTest, EveryFormGivesTheSameRecord) {
  Json mapping{{"type", "think_tag"}};
  for (const OutputTransformer& spec : {OutputTransformer("think_tag"), OutputTransformer(OutputTransformerType::THINK_TAG),
                                        OutputTransformer(mapping)}) {
    auto config = OutputTransformerConfig::from_config(spec);
    EXPECT_EQ(config.type, OutputTransformerType::THINK_TAG);
    // The type key selects the class and must not remain among the arguments for its constructor.
    EXPECT_TRUE(config.kwargs.empty());
    auto built = config.build();
    EXPECT_NE(dynamic_cast<ThinkTagOutputTransformer*>(built.get()), nullptr);
    EXPECT_EQ(built->event_emitter(), nullptr);
  }
  // The caller's mapping is still complete, so taking the type out of the arguments did not touch
  // it.
  EXPECT_TRUE(mapping.contains("type"));

  auto filter = OutputTransformerConfig::from_config(Json{{"type", "event_filter"}, {"event_types", {"thinking"}}});
  EXPECT_EQ(filter.kwargs.keys(), std::vector<std::string>{"event_types"});
  EXPECT_NE(dynamic_cast<EventFilterOutputTransformer*>(filter.build().get()), nullptr);
  auto validation = OutputTransformerConfig::validation({"text"});
  EXPECT_EQ(*validation.kwargs.handle<ValidationOutputMode>("mode"), ValidationOutputMode::ALL);
  auto built = std::dynamic_pointer_cast<ValidationOutputTransformer>(validation.build());
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->output_types(), std::set<std::string>{"text"});
  // Each build gives a separate object, so chains made from one configuration do not share the
  // state of a transformer. Both pointers are alive during the comparison, so equal addresses
  // would mean one object.
  EXPECT_NE(validation.build(), validation.build());

  // A mapping read from JSON or YAML gives the set as a list.
  auto from_mapping = std::dynamic_pointer_cast<ValidationOutputTransformer>(
      OutputTransformerConfig::from_config(
          Json{{"type", "validation"}, {"output_types", {"tool_call", "text", "tool_call"}}, {"mode", "any"}})
          .build());
  ASSERT_NE(from_mapping, nullptr);
  EXPECT_EQ(from_mapping->output_types(), (std::set<std::string>{"text", "tool_call"}));
  EXPECT_EQ(from_mapping->mode(), ValidationOutputMode::ANY);
  auto from_yaml = std::dynamic_pointer_cast<ValidationOutputTransformer>(
      OutputTransformerConfig::from_config(
          yaml::safe_load("type: validation\noutput_types:\n  - structured\n  - text\n").to_json())
          .build());
  ASSERT_NE(from_yaml, nullptr);
  EXPECT_EQ(from_yaml->output_types(), (std::set<std::string>{"structured", "text"}));
  // Refused are an empty list, a list with a non-string, a bare string and an object. The
  // configuration is made outside the check, so the error must come from build and not from
  // from_config.
  for (const Json& refused : {Json::array(), Json::array({"text", 1}), Json("text"), Json{{"text", true}}}) {
    auto config = OutputTransformerConfig::from_config(Json{{"type", "validation"}, {"output_types", refused}});
    EXPECT_THROW(config.build(), exceptions::RidiziradValueError) << refused.dump();
  }
}

TEST(OutputTransformerConfigTest, Errors) {
  try {
    OutputTransformerConfig::from_config(Json{{"event_types", Json::array()}});
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Missing the 'type' key in the output transformer configuration. Add the 'type' key and retry.");
  }
  // An unknown name is refused while the configuration is read. A missing or unexpected argument,
  // as in the checks below, shows up later, when build passes the arguments on.
  EXPECT_THROW(OutputTransformerConfig::from_config("bogus"), zintra_core::ValueError);
  try {
    OutputTransformerConfig::from_config("event_filter").build();
    FAIL();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(), "EventFilterOutputTransformer() missing 1 required keyword argument: 'event_types'");
  }
  // A nested "kwargs" key is not unpacked: it counts as an argument of that name, which the JSON
  // transformer does not accept.
  EXPECT_THROW(OutputTransformerConfig::from_config(Json{{"type", "json"}, {"kwargs", Json::object()}}).build(),
               zintra_core::TypeError);
}

TEST(BuildOutputTransformerTest, LegacyTypesOnlyAndReportsTheDeprecation) {
  // The capture has to exist before the first call, or the deprecation message would go
  // unrecorded.
  zintra_core::logging::LogCapture capture;
  Recorder recorder;
  auto emitter = recorder.emitter();
  auto json = build_output_transformer("json", emitter);
  ASSERT_NE(dynamic_cast<JSONOutputTransformer*>(json.get()), nullptr);
  // Here the transformer itself receives the emitter, unlike those built by from_configs, where
  // the chain alone has it.
  EXPECT_EQ(json->event_emitter(), emitter);
  EXPECT_TRUE(capture.contains("build_output_transformer"));

  // VALIDATION is a known type that this builder does not support, so its message points to
  // from_config. The unknown name below gets a different message, which lists the options sorted
  // by name.
  try {
    build_output_transformer(OutputTransformerType::VALIDATION);
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Newer output transformer type <OutputTransformerType.VALIDATION: 'validation'> is not supported by "
              "`build_output_transformer()`. Please use `OutputTransformerConfig.from_config()` instead.");
  }
  try {
    build_output_transformer("bogus");
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid output transformer type: 'bogus'. Valid options: {<OutputTransformerType.EVENT_FILTER: "
              "'event_filter'>, <OutputTransformerType.IDENTITY: 'identity'>, <OutputTransformerType.JSON: 'json'>, "
              "<OutputTransformerType.THINK_TAG: 'think_tag'>, <OutputTransformerType.VALIDATION: 'validation'>}. "
              "Use one of the valid options and retry.");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::output_transformer
