/*
 * Drives the streaming buffer through the block switches a provider makes while it reads a model's
 * stream, then checks the emitted events, the finished output items and what stays in the buffer.
 * Call stands in for the provider: it switches the buffer to a type, appends the delta to the
 * buffer itself and emits the content event under the block's id. Switching away from a block
 * flushes it into the output, so a stream has to finish with a switch to the empty type. The later
 * tests feed bad tool-call data, a failing emitter and an overridden flush to pin down what
 * survives an error.
 */
#include "zintra_ridizirad/lm_invoker/mixin/streaming_buffer_mixin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace zintra_ridizirad::lm_invoker::mixin {
namespace {

using output_transformer::OutputTransformerChain;
using schema::LMOutput;
using schema::StreamBuffer;
using schema::StreamBufferType;
using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;

// The smallest class that mixes the buffer in: a thinking configuration and nothing else.
class Streamer : public StreamingBufferMixin {
 public:
  explicit Streamer(bool thinking_enabled) { config_.enabled = thinking_enabled; }
  // The enabled flag read through here decides whether flushed thinking becomes an output item;
  // the thinking events go out either way.
  const schema::ThinkingConfig& thinking() const override { return config_; }

  using StreamingBufferMixin::flush_text_buffer;
  using StreamingBufferMixin::flush_thinking_buffer;
  using StreamingBufferMixin::flush_tool_call_buffer;
  using StreamingBufferMixin::switch_buffer;

 private:
  schema::ThinkingConfig config_;
};

// One streamed call: the buffer, the output and a chain whose emitter records every event as
// {"type", "id", "value"}, with the block ids replaced by "A", "B", ... in order of appearance.
struct Call {
  explicit Call(bool thinking_enabled = true) : invoker(thinking_enabled) {
    auto emitter = std::make_shared<zintra_core::EventEmitter>();
    // The handler holds this, so events have to be emitted while this object lives at the same
    // address. An event without an id is recorded with an empty one.
    emitter->add_handler([this](const zintra_core::schema::Event& event) -> Task<void> {
      raw_ids.push_back(event.id.value_or(""));
      events.push_back(Json{{"type", event.type}, {"id", label(event.id.value_or(""))}, {"value", event.value}});
      co_return;
    });
    // With no transformers in the chain, the recorded events are the ones the mixin and the
    // helpers below emit, in the same order.
    chain = std::make_unique<OutputTransformerChain>(std::vector<std::shared_ptr<output_transformer::BaseOutputTransformer>>{},
                                                     emitter);
  }

  std::string label(const std::string& id) {
    if (id.empty()) return "";
    // The label is built from the map's size before the insertion: the first new id gets 'A' + 0,
    // the second 'A' + 1, which is "B". An id already seen keeps its first label, because
    // try_emplace leaves an existing entry alone.
    auto [it, inserted] = labels.try_emplace(id, std::string(1, static_cast<char>('A' + labels.size())));
    return it->second;
  }

  // Runs the switch to completion, so the helpers can rely on the new type and id as soon as it
  // returns, and an exception from a flush reaches the test directly.
  void to(const std::string& type) { syncify(invoker.switch_buffer(type, buffer, output, *chain)); }
  // The switch has to come first: it closes the previous block and sets the id that the content
  // event carries. Filling the buffer is the caller's job, and the text gathered here is what the
  // flush later turns into an item.
  void text(const std::string& delta) {
    to(StreamBufferType::TEXT);
    buffer.text += delta;
    syncify(chain->emit(schema::ResponseEvent::content(buffer.id, delta)));
  }
  void thought(const std::string& delta) {
    to(StreamBufferType::THINKING);
    buffer.thinking += delta;
    syncify(chain->emit(schema::ThinkingEvent::content(buffer.id, delta)));
  }
  // A tool-call fragment in the chat-completions delta shape: the first carries id and name.
  void fragment(const Json& call_delta) {
    to(StreamBufferType::TOOL_CALL);
    // A switch to the type that is already open flushes nothing, so two calls in a row would run
    // together. A fragment with an id starts a new call, and the previous one is flushed by hand
    // before its mapping is replaced.
    if (call_delta.contains("id") && !buffer.tool_call.empty()) invoker.flush_tool_call_buffer(buffer, output);
    if (call_delta.contains("id")) {
      buffer.tool_call = Json{{"id", call_delta["id"]}, {"type", "function"}, {"index", 0},
                              {"function", {{"name", call_delta["name"]}, {"arguments", ""}}}};
    }
    // A fragment without arguments adds an empty string. The stored value must already be a
    // string, so a call has to begin with a fragment that carries an id, which sets it to "".
    // Pieces may split the JSON anywhere: {"city": and "Oslo"} are parseable once joined.
    buffer.tool_call["function"]["arguments"] =
        buffer.tool_call["function"]["arguments"].get<std::string>() + call_delta.value("arguments", "");
  }
  // The empty type closes whatever is open and opens nothing in its place.
  void end() { to(""); }

  Json items() const {
    Json out = Json::array();
    for (const auto& item : output.outputs) out.push_back(item.to_json());
    return out;
  }

  Streamer invoker;
  StreamBuffer buffer;
  LMOutput output;
  std::unique_ptr<OutputTransformerChain> chain;
  // Starts as an empty array rather than null, so a stream without events compares equal to
  // Json::array().
  Json events = Json::array();
  // Runs parallel to events: entry i is the unlabelled id of event i.
  std::vector<std::string> raw_ids;
  std::map<std::string, std::string> labels;
};

// Start and end events carry an empty value, which the default supplies.
Json ev(const char* type, const char* id, const char* value = "") {
  return Json{{"type", type}, {"id", id}, {"value", value}};
}

// Walks through a whole stream. The tool call adds an item but no events, so the event list stops
// at the end of the text block.
TEST(StreamingBufferMixinTest, ThinkingThenTextThenOneToolCallInTwoFragments) {
  Call call;
  call.thought("Let me");
  call.thought(" think.");
  call.text("It is ");
  call.text("sunny.");
  call.fragment({{"id", "call_1"}, {"name", "get_weather"}, {"arguments", R"({"city": )"}});
  call.fragment({{"arguments", R"("Oslo"})"}});
  call.end();

  EXPECT_EQ(call.events, Json::array({
                             ev("thinking_start", "A"), ev("thinking", "A", "Let me"), ev("thinking", "A", " think."),
                             ev("thinking_end", "A"), ev("response_start", "B"), ev("response", "B", "It is "),
                             ev("response", "B", "sunny."), ev("response_end", "B"),
                         }));
  // The two text deltas and the two argument fragments each come out joined, and the arguments are
  // parsed into a mapping. The thinking item has an empty id: the block id is used for events and
  // is not copied into the item.
  EXPECT_EQ(call.items(), zintra_core::text::json_loads(R"([
    {"type": "thinking", "output": {"id": "", "thinking": "Let me think.", "type": "", "data": ""}},
    {"type": "text", "output": "It is sunny."},
    {"type": "tool_call", "output": {"id": "call_1", "name": "get_weather", "args": {"city": "Oslo"}, "data": null}}
  ])")) << call.items().dump();
  // The labels hide the real ids, so their form is checked here: version digit 4 and a variant
  // digit of 8, 9, a or b. An event with an empty id would fail the match too.
  static const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& id : call.raw_ids) EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
  // Everything was flushed: the buffer is back to its initial state.
  EXPECT_EQ(call.buffer, StreamBuffer{});
}

// A provider switches before each delta, so repeating the open type must be harmless: same id,
// text kept, no second start event and no item yet.
TEST(StreamingBufferMixinTest, SwitchingToTheOpenTypeKeepsTheBlock) {
  Call call;
  call.to(StreamBufferType::TEXT);
  const std::string id = call.buffer.id;
  call.buffer.text = "partial";
  call.to(StreamBufferType::TEXT);
  EXPECT_EQ(call.buffer.id, id);
  EXPECT_EQ(call.buffer.text, "partial");
  EXPECT_EQ(call.events, Json::array({ev("response_start", "A")}));
  EXPECT_TRUE(call.output.outputs.empty());
}

// Every block that started ends, also when it closes empty or thinking is disabled; only
// content becomes an item.
TEST(StreamingBufferMixinTest, BlocksClosedByEachKindOfSwitch) {
  struct Case {
    const char* name;
    bool thinking_enabled;
    std::function<void(Call&)> run;
    Json events;
    Json items;
    // What buffer.thinking still holds after the stream has ended. It is non-empty just for the
    // disabled configuration, where the flush closes the block but neither stores nor clears the
    // text.
    std::string thinking_left;
  };
  // A citation or an unknown type closes the open text block like any other switch, but adds no
  // start event of its own. In the disabled row "hmm" is still streamed as an event, yet the only
  // item is the text "Hi".
  const std::vector<Case> cases = {
      {"empty stream", true, [](Call& c) { c.end(); }, Json::array(), Json::array(), ""},
      {"text block closed empty", true, [](Call& c) { c.to("text"); c.end(); },
       Json::array({ev("response_start", "A"), ev("response_end", "A")}), Json::array(), ""},
      {"thinking block closed empty", true, [](Call& c) { c.to("thinking"); c.to("text"); c.end(); },
       Json::array({ev("thinking_start", "A"), ev("thinking_end", "A"), ev("response_start", "B"),
                    ev("response_end", "B")}),
       Json::array(), ""},
      {"thinking disabled", false, [](Call& c) { c.thought("hmm"); c.text("Hi"); c.end(); },
       Json::array({ev("thinking_start", "A"), ev("thinking", "A", "hmm"), ev("thinking_end", "A"),
                    ev("response_start", "B"), ev("response", "B", "Hi"), ev("response_end", "B")}),
       Json::array({{{"type", "text"}, {"output", "Hi"}}}), "hmm"},
      {"text closed by a citation", true, [](Call& c) { c.text("Hi"); c.to("citation"); c.end(); },
       Json::array({ev("response_start", "A"), ev("response", "A", "Hi"), ev("response_end", "A")}),
       Json::array({{{"type", "text"}, {"output", "Hi"}}}), ""},
      {"thinking closed by a tool call", true,
       [](Call& c) { c.thought("x"); c.fragment({{"id", "c"}, {"name", "f"}, {"arguments", "{}"}}); c.end(); },
       Json::array({ev("thinking_start", "A"), ev("thinking", "A", "x"), ev("thinking_end", "A")}),
       zintra_core::text::json_loads(R"([
         {"type": "thinking", "output": {"id": "", "thinking": "x", "type": "", "data": ""}},
         {"type": "tool_call", "output": {"id": "c", "name": "f", "args": {}, "data": null}}])"),
       ""},
      {"unknown type opens nothing", true, [](Call& c) { c.text("a"); c.to("audio"); c.end(); },
       Json::array({ev("response_start", "A"), ev("response", "A", "a"), ev("response_end", "A")}),
       Json::array({{{"type", "text"}, {"output", "a"}}}), ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Call call(test.thinking_enabled);
    test.run(call);
    EXPECT_EQ(call.events, test.events) << call.events.dump();
    EXPECT_EQ(call.items(), test.items) << call.items().dump();
    EXPECT_EQ(call.buffer.type, "");
    EXPECT_EQ(call.buffer.id, "");
    EXPECT_EQ(call.buffer.text, "");
    EXPECT_EQ(call.buffer.thinking, test.thinking_left);
    EXPECT_TRUE(call.buffer.tool_call.empty());
  }
}

// The last event is still the end of the text block, which shows that entering these types emits
// no start event, and the old block's id is cleared rather than carried over.
TEST(StreamingBufferMixinTest, NonBlockTypesCarryNoId) {
  for (const char* type : {StreamBufferType::TOOL_CALL, StreamBufferType::CITATION}) {
    Call call;
    call.text("Hi");
    call.to(type);
    EXPECT_EQ(call.buffer.type, type);
    EXPECT_EQ(call.buffer.id, "");
    EXPECT_EQ(call.events.back(), ev("response_end", "A"));
  }
}

TEST(StreamingBufferMixinTest, TwoTextBlocksAroundAToolCallGetTwoIds) {
  Call call;
  call.text("Checking.");
  call.fragment({{"id", "call_1"}, {"name", "lookup"}, {"arguments", "{}"}});
  call.text("Done.");
  call.end();
  EXPECT_EQ(call.events, Json::array({ev("response_start", "A"), ev("response", "A", "Checking."),
                                      ev("response_end", "A"), ev("response_start", "B"),
                                      ev("response", "B", "Done."), ev("response_end", "B")}));
  // Two text blocks with a start, one delta and an end make six events. Index 0 is the start of
  // the first block and index 3 the start of the second, so the size is asserted before they are
  // read.
  ASSERT_EQ(call.raw_ids.size(), 6u);
  EXPECT_NE(call.raw_ids[0], call.raw_ids[3]);
  EXPECT_EQ(call.output.texts(), (std::vector<std::string>{"Checking.", "Done."}));
  ASSERT_EQ(call.output.tool_calls().size(), 1u);
}

// The second fragment's id makes Call::fragment flush call_1, and the closing switch flushes
// call_2. Items keep the order of the calls, and the empty argument text of the second becomes an
// empty object.
TEST(StreamingBufferMixinTest, ConsecutiveToolCallsFlushedByTheProvider) {
  Call call;
  call.fragment({{"id", "call_1"}, {"name", "a"}, {"arguments", R"({"n": 1})"}});
  call.fragment({{"id", "call_2"}, {"name", "b"}, {"arguments", ""}});
  call.end();
  auto calls = call.output.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(calls[0].args, Json({{"n", 1}}));
  EXPECT_EQ(calls[1].id, "call_2");
  EXPECT_EQ(calls[1].args, Json::object());
  EXPECT_TRUE(call.events.empty());
}

// Argument texts: an empty text (a function without parameters) is {}; anything else must be
// one well-formed JSON document, read strictly.
TEST(StreamingBufferMixinTest, ArgumentTexts) {
  struct Case {
    const char* arguments;
    Json args;  // null: the flush fails
    const char* error;
  };
  // The messages give a column counted from 1 and an offset counted from 0. In {"q": "trunc the
  // opening quote of the unfinished string is at offset 6, hence column 7. Whitespace around a
  // document is accepted, but whitespace alone is not the same as an empty text and fails.
  const std::vector<Case> cases = {
      {"", Json::object(), ""},
      {"{}", Json::object(), ""},
      {R"( {"q": "a\u00e9", "n": [1, 2.5, null, true]} )", Json{{"q", "a\xc3\xa9"}, {"n", {1, 2.5, nullptr, true}}}, ""},
      {"  ", nullptr, "Expecting value: line 1 column 3 (char 2)"},
      {R"({"q": "trunc)", nullptr, "Unterminated string starting at: line 1 column 7 (char 6)"},
      {R"({"q": 1,})", nullptr, "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"```json\n{}\n```", nullptr, "Expecting value: line 1 column 1 (char 0)"},
      {R"({"a": 1} {"b": 2})", nullptr, "Extra data: line 1 column 10 (char 9)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.arguments);
    Call call;
    call.fragment({{"id", "call_1"}, {"name", "f"}, {"arguments", test.arguments}});
    if (!test.args.is_null()) {
      call.end();
      ASSERT_EQ(call.output.tool_calls().size(), 1u);
      EXPECT_EQ(call.output.tool_calls()[0].args, test.args);
      continue;
    }
    // Copied before the failing switch, so the mapping can be compared with its state from before
    // the parse.
    const Json before = call.buffer.tool_call;
    try {
      call.end();
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::text::JSONDecodeError& error) {
      EXPECT_STREQ(error.what(), test.error);
    }
    // Nothing was lost: no item, the mapping kept whole, the switch stopped before retyping.
    EXPECT_TRUE(call.output.outputs.empty());
    EXPECT_EQ(call.buffer.tool_call, before);
    EXPECT_EQ(call.buffer.type, StreamBufferType::TOOL_CALL);
  }
}

TEST(StreamingBufferMixinTest, MalformedToolCallMappings) {
  // Opens the tool-call type first and then puts the mapping in place directly, which allows
  // shapes that Call::fragment could not build.
  auto with = [](Json mapping) {
    Call call;
    call.to(StreamBufferType::TOOL_CALL);
    call.buffer.tool_call = std::move(mapping);
    return call;
  };
  const Json function = {{"name", "f"}, {"arguments", "{}"}};
  struct Case {
    const char* name;
    Json mapping;
    std::function<void(Call&)> expect_error;
  };
  // Missing keys are told apart by the error's text, which is the key name in single quotes.
  auto key_error = [](const char* text) {
    return [text](Call& c) {
      try {
        c.invoker.flush_tool_call_buffer(c.buffer, c.output);
        ADD_FAILURE() << "no error";
      } catch (const zintra_core::KeyError& e) {
        EXPECT_STREQ(e.what(), text);
      }
    };
  };
  // The argument is there for its type alone: decltype(tag) names the exception class expected,
  // and the values it was built with don't matter.
  auto error_of = [](auto tag) {
    return [](Call& c) {
      EXPECT_THROW(c.invoker.flush_tool_call_buffer(c.buffer, c.output), decltype(tag));
    };
  };
  // Each row breaks one thing. Null arguments fail as a type error before any parsing, while [1]
  // parses as JSON and is refused afterwards because arguments must be a mapping. A numeric id is
  // refused, not converted to text.
  const std::vector<Case> cases = {
      {"no function", {{"id", "c"}}, key_error("'function'")},
      {"no name", {{"id", "c"}, {"function", {{"arguments", "{}"}}}}, key_error("'name'")},
      {"no arguments", {{"id", "c"}, {"function", {{"name", "f"}}}}, key_error("'arguments'")},
      {"no id", {{"function", function}}, key_error("'id'")},
      {"arguments not text", {{"id", "c"}, {"function", {{"name", "f"}, {"arguments", nullptr}}}},
       error_of(zintra_core::TypeError(""))},
      {"arguments not a mapping", {{"id", "c"}, {"function", {{"name", "f"}, {"arguments", "[1]"}}}},
       error_of(zintra_core::ValidationError("", {}))},
      {"id not text", {{"id", 7}, {"function", function}}, error_of(zintra_core::ValidationError("", {}))},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Call call = with(test.mapping);
    test.expect_error(call);
    EXPECT_TRUE(call.output.outputs.empty());
    // A refused mapping stays exactly as it was, so a failed flush loses no data.
    EXPECT_EQ(call.buffer.tool_call, test.mapping);
  }
  // Extra keys of the delta shape are ignored; the mapping object is emptied in place.
  Call call = with({{"id", "c"}, {"type", "function"}, {"index", 3}, {"function", function}});
  call.invoker.flush_tool_call_buffer(call.buffer, call.output);
  EXPECT_EQ(call.output.tool_calls().size(), 1u);
  // The object check matters because a null value also counts as empty.
  EXPECT_TRUE(call.buffer.tool_call.is_object() && call.buffer.tool_call.empty());
  // Flushing leaves the type alone; changing it is the switch's part.
  EXPECT_EQ(call.buffer.type, StreamBufferType::TOOL_CALL);
}

// The end event goes out before the item is added: an emitter that fails on it leaves the
// block's content in the buffer and the output without the item.
TEST(StreamingBufferMixinTest, FailingEndEventKeepsTheContent) {
  Call call;
  call.text("Hi");
  // The start and content events have already gone out by now, so the first emit to fail is the
  // end event sent by the closing switch.
  call.chain->event_emitter = nullptr;
  EXPECT_THROW(call.end(), exceptions::RidiziradValueError);
  EXPECT_TRUE(call.output.outputs.empty());
  EXPECT_EQ(call.buffer.text, "Hi");
  EXPECT_EQ(call.buffer.type, StreamBufferType::TEXT);
}

// A class may override one step; the switch reaches it through the instance.
TEST(StreamingBufferMixinTest, SwitchUsesTheInstancesFlushes) {
  struct Counting : Streamer {
    using Streamer::Streamer;
    int text_flushes = 0;
    Task<void> flush_text_buffer(StreamBuffer& buffer, LMOutput& output, OutputTransformerChain& streamer) override {
      ++text_flushes;
      // The qualified call runs the base flush; an unqualified one would come back to this
      // override and recurse.
      auto base = Streamer::flush_text_buffer(buffer, output, streamer);
      co_await std::move(base);
    }
  };
  Counting invoker(true);
  Call call;
  syncify(invoker.switch_buffer(StreamBufferType::TEXT, call.buffer, call.output, *call.chain));
  syncify(invoker.switch_buffer("", call.buffer, call.output, *call.chain));
  // One flush per switch: the text flush is also reached when the block opens and there is nothing
  // to close, so an override must cope with an empty buffer.
  EXPECT_EQ(invoker.text_flushes, 2);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::mixin
