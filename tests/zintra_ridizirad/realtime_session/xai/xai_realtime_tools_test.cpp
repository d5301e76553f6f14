// The xAI tool loop: calls of a batch one after another, replies as function_call_output items,
// activities around each call, one response request per batch, failures and cancellation.
#include <gtest/gtest.h>

#include "xai_realtime_test_util.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::realtime_session::xai_test {
namespace {

using zintra_core::logging::Level;

// What a tool saw and when: its arguments, and the state of the conversation as it started.
struct ToolProbe {
  std::vector<Json> arguments;
  std::vector<std::size_t> output_queue_sizes;  // events queued when the tool started
  std::vector<std::size_t> sent_counts;         // messages sent when the tool started
};

struct ToolsHarness : XaiHarness {
  std::shared_ptr<ToolProbe> probe = std::make_shared<ToolProbe>();
  std::vector<std::size_t> queue_size_at_send;  // events queued as each message was sent

  void add_tool(const std::string& name, std::function<Json(const Json&)> result) {
    auto p = probe;
    auto* self = this;
    tools.insert_or_assign(name, zintra_core::Tool(name, "A tool.", Json{{"type", "object"}},
                                                   [p, self, result](Json args) -> Task<Json> {
                                                     p->arguments.push_back(args);
                                                     p->output_queue_sizes.push_back(self->output_queue->size());
                                                     p->sent_counts.push_back(self->socket.sent.size());
                                                     co_return result(args);
                                                   }));
  }

  // Runs the tool loop over `batch` until it has nothing left to do (or cancels it after `then`).
  void run_batch(std::vector<schema::ToolCall> batch, bool cancel_while_running = false) {
    socket.on_send = [this](const ScriptedMessageSocket::Message&, ScriptedMessageSocket&) {
      queue_size_at_send.push_back(output_queue->size());
    };
    run([batch, cancel_while_running](XAIRealtimeOrchestrator& o) -> Task<void> {
      o.tool_call_queue().put_nowait(batch);
      auto ex = co_await boost::asio::this_coro::executor;
      auto loop = start_task(ex, o.execute_tool_calling());
      co_await yield_rounds(cancel_while_running ? 10 : 50);
      EXPECT_FALSE(loop->done);  // the loop never ends by itself
      loop->cancel();
      co_await loop->join();
      EXPECT_TRUE(loop->cancelled());
    });
  }

  std::vector<RealtimeEvent> activities() {
    std::vector<RealtimeEvent> out;
    while (auto e = output_queue->get_nowait()) out.push_back(std::move(*e));
    return out;
  }
};

schema::ToolCall tool_call(std::string id, std::string name, Json args = Json::object()) {
  return schema::ToolCall{std::move(id), std::move(name), std::move(args), std::nullopt};
}

std::string output_item(const std::string& call_id, const std::string& output) {
  Json item = {{"type", "conversation.item.create"},
               {"item", {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}}}};
  return zintra_core::pyfmt::json_dumps(item);
}

const std::string kRespond = R"({"type": "response.create"})";

std::vector<std::string> lines_at(const zintra_core::logging::LogCapture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level && r.logger == kXaiLogger) out.push_back(r.text);
  return out;
}

TEST(XAIRealtimeTools, BatchTable) {
  struct Case {
    const char* name;
    std::vector<schema::ToolCall> batch;
    std::vector<std::string> sent;
    std::vector<std::string> activities;  // "<activity> <metadata>"
    std::vector<std::string> debug;
    std::vector<std::string> errors;
  };
  const std::string ok = R"({"output": 42})";
  const std::string failed = R"({"error": "Tool 'boom' execution failed"})";
  const std::vector<Case> cases = {
      {"three calls whose middle tool is missing",
       {tool_call("c1", "f", {{"x", 1}}), tool_call("c2", "server_search"), tool_call("c3", "f")},
       {output_item("c1", ok), output_item("c3", ok), kRespond},
       {R"(tool_call {"id":"c1","name":"f","args":{"x":1}})", R"(tool_call_complete {"output":{"output":42}})",
        R"(tool_call {"id":"c3","name":"f","args":{}})", R"(tool_call_complete {"output":{"output":42}})"},
       {"Skipping server-side tool call: 'server_search'"},
       {}},
      {"server-side calls only: nothing sent",
       {tool_call("c1", "web_search"), tool_call("c2", "x_search")},
       {},
       {},
       {"Skipping server-side tool call: 'web_search'", "Skipping server-side tool call: 'x_search'"},
       {}},
      {"a raising tool is answered with the error and still counts as run",
       {tool_call("c1", "boom")},
       {output_item("c1", failed), kRespond},
       {R"(tool_call {"id":"c1","name":"boom","args":{}})",
        R"(tool_call_complete {"output":{"error":"Tool 'boom' execution failed"}})"},
       {},
       {"Error executing tool 'boom'\nValueError: tool broke"}},
      {"an empty batch sends nothing", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DebugLogging debug;
    zintra_core::logging::LogCapture capture;
    ToolsHarness h;
    h.add_tool("f", [](const Json&) { return Json(42); });
    h.add_tool("boom", [](const Json&) -> Json { throw zintra_core::ValueError("tool broke"); });
    h.run_batch(c.batch);
    EXPECT_FALSE(h.error);
    EXPECT_EQ(texts_sent(h.socket), c.sent);
    std::vector<std::string> activities;
    for (const auto& e : h.activities()) activities.push_back(e.payload() + " " + e.metadata.dump());
    EXPECT_EQ(activities, c.activities);
    EXPECT_EQ(lines_at(capture, Level::debug), c.debug);
    EXPECT_EQ(lines_at(capture, Level::error), c.errors);
  }
}

TEST(XAIRealtimeTools, ArgumentsReachTheToolAsTheirObject) {
  ToolsHarness h;
  h.add_tool("f", [](const Json& args) { return args; });
  h.run_batch({tool_call("c1", "f"), tool_call("c2", "f", {{"city", "Oslo"}, {"days", 2}})});
  EXPECT_EQ(h.probe->arguments, (std::vector<Json>{Json::object(), Json{{"city", "Oslo"}, {"days", 2}}}));
  // The result sits under "output" in the reply's text, which is json.dumps of the result object.
  EXPECT_EQ(texts_sent(h.socket)[1], output_item("c2", R"({"output": {"city": "Oslo", "days": 2}})"));
}

TEST(XAIRealtimeTools, ActivityBeforeTheToolAndCompletionAfterTheReply) {
  ToolsHarness h;
  h.add_tool("f", [](const Json&) { return Json("done"); });
  h.run_batch({tool_call("c1", "f"), tool_call("c2", "f")});
  // Each tool started with its own TOOL_CALL queued (and, for the second, the first call's two
  // activities) and the earlier call's reply already sent.
  EXPECT_EQ(h.probe->output_queue_sizes, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(h.probe->sent_counts, (std::vector<std::size_t>{0, 1}));
  // Each reply left before its TOOL_CALL_COMPLETE was queued; the response request came last.
  EXPECT_EQ(h.queue_size_at_send, (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(texts_sent(h.socket).back(), kRespond);
}

TEST(XAIRealtimeTools, CancellationWhileAToolRunsSendsNothingMore) {
  ToolsHarness h;
  h.tools.insert_or_assign("slow", zintra_core::Tool("slow", "Waits.", Json{{"type", "object"}},
                                                     [](Json) -> Task<Json> {
                                                       co_await zc::sleep(3600.0);
                                                       co_return Json(1);
                                                     }));
  zintra_core::logging::LogCapture capture;
  h.run_batch({tool_call("c1", "slow")}, /*cancel_while_running=*/true);
  EXPECT_TRUE(h.socket.sent.empty());
  std::vector<std::string> activities;
  for (const auto& e : h.activities()) activities.push_back(e.payload());
  EXPECT_EQ(activities, std::vector<std::string>{"tool_call"});
  EXPECT_TRUE(lines_at(capture, Level::error).empty());
}

TEST(XAIRealtimeTools, ToolLoopRunsInAConversationOnlyWithTools) {
  const std::string call =
      R"({"type": "response.function_call_arguments.done", "call_id": "c1", "name": "f", "arguments": "{}"})";
  for (const bool with_tools : {true, false}) {
    SCOPED_TRACE(with_tools ? "with tools" : "without tools");
    ToolsHarness h;
    if (with_tools) h.add_tool("f", [](const Json&) { return Json(42); });
    h.socket.push_text(call);
    h.socket.push_text(R"({"type": "response.done"})");
    // The server ends the conversation once the model was asked to go on (or at once, without
    // tools): the conversation's own end.
    if (with_tools) {
      h.socket.on_send = [](const ScriptedMessageSocket::Message& m, ScriptedMessageSocket& s) {
        if (m.data == R"({"type": "response.create"})") s.push_end();
      };
    } else {
      h.socket.push_end();
    }
    h.run([](XAIRealtimeOrchestrator& o) { return o.start(); });
    EXPECT_TRUE(zintra_core::exceptions::is_cancellation(h.error));
    EXPECT_TRUE(h.orchestrator->ended_on_termination());
    if (with_tools) {
      EXPECT_EQ(texts_sent(h.socket), (std::vector<std::string>{output_item("c1", R"({"output": 42})"), kRespond}));
      EXPECT_EQ(h.orchestrator->tool_call_queue().size(), 0u);
    } else {
      EXPECT_TRUE(h.socket.sent.empty());
      // Nothing takes batches without tools: none is kept.
      EXPECT_EQ(h.orchestrator->tool_call_queue().size(), 0u);
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::xai_test
