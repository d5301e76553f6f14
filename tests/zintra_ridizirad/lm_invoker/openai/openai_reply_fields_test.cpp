// A standard reply is read for the members its output is built from, the rest only checked: on a
// table of reply texts from the loopback fake, the invoke gives what the whole tree gives (the same
// output, or the same error), whatever the members around the read ones hold.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// What an invoke ends in: the output as JSON (its duration left out), or the raw error's type and
// text (an invoker error's wrapped one).
std::string outcome(const std::function<schema::LMOutput()>& run) {
  try {
    schema::LMOutput output = run();
    output.duration.reset();
    return "output " + output.to_json().dump();
  } catch (const exceptions::BaseInvokerError& error) {
    const auto& info = error.debug_info();
    return "error " + info.value("error_type", std::string()) + ": " + info.value("original_message", std::string());
  } catch (const std::exception& error) {
    return std::string("error ") + zintra_core::exceptions::class_name_of(std::current_exception()) + ": " + error.what();
  }
}

TEST(OpenAIReplyFields, StandardInvokeReadsWhatTheWholeTreeReads) {
  const std::string message =
      R"({"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Paris.","annotations":[]}]})";
  const std::string usage =
      R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":2},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":1},"total_tokens":19})";
  std::string deep = "1";
  for (int i = 0; i < 80; ++i) deep = "[" + deep + "]";
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"id":"resp_1","object":"response","status":"completed","error":null,"incomplete_details":null,"output":[)" +
                    message + R"(],"usage":)" + usage + R"(,"metadata":{}})"},
      {"spaced and reordered", "{ \"usage\" : " + usage + " ,\n \"output\" :\t[ " + message +
                                   " ] , \"status\" : \"completed\" , \"temperature\" : 1.0 }\r\n"},
      {"repeated output: the last counts",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"first"}]}],"output":[)" + message + "]}"},
      {"repeated usage: the last counts", R"({"usage":{"input_tokens":1},"output":[)" + message + R"(],"usage":)" + usage + "}"},
      {"incomplete", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[)" + message + "]}"},
      {"failed", R"({"status":"failed","error":{"code":"server_error","message":"The model failed."},"output":[]})"},
      {"no output and no usage", R"({"status":"completed"})"},
      {"non-ASCII and escapes in read members",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Caf\u00e9 \ud83d\ude00 \"q\" 東京"}]}]})"},
      {"lone surrogate in a dropped member", R"({"instructions":"\ud800","output":[)" + message + "]}"},
      {"lone surrogate in a read member",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a\udc00b"}]}]})"},
      {"NaN and Infinity in dropped members", R"({"temperature":NaN,"top_p":-Infinity,"output":[)" + message + "]}"},
      {"deep nesting in a dropped member", R"({"metadata":)" + deep + R"(,"output":[)" + message + "]}"},
      {"deep nesting in a read member", R"({"output":[)" + message + "," + deep + "]}"},
      {"output not a list", R"({"status":"completed","output":{"type":"message"}})"},
      {"not an object", R"([{"output":[]}])"},
      {"a string", R"("completed")"},
      {"malformed in a dropped member", R"({"id":"resp_1,"output":[]})"},
      {"malformed in a read member", R"({"output":[{"type":"message",]})"},
      {"trailing text", R"({"output":[]} x)"},
      {"empty body", ""},
      {"huge integer in a dropped member", R"({"created_at":)" + std::string(5000, '7') + R"(,"output":[]})"},
  };
  FakeServer server;
  std::string current;
  server.on("POST", "/v1/responses",
            [&](const zintra_test_support::RecordedRequest&) { return Reply::text(current, 200, "application/json"); });
  auto options = options_for();
  options.base_url = server.base_url() + "/v1";
  auto invoker = OpenHooksInvoker::create(std::move(options));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.body;
    const std::string whole = outcome([&] { return invoker->process_standard_output(zintra_core::text::json_loads(c.body)); });
    const std::string read = outcome([&] { return syncify(invoker->invoke("What is the capital of France?")); });
    EXPECT_EQ(read, whole);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
