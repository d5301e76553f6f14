// The wire check's LM invoker calls (see xai_lm_requests.hpp).
#include "xai_lm_requests.hpp"

#include <memory>

#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker::xai_lm_requests {

namespace {

using schema::Message;
using schema::NativeTool;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using Contents = std::vector<schema::MessageContent>;

// Builds a fixed list of labelled coroutines, each of which sends one chat request to the target
// it is given. A call fills the common options, adds the tools, schema or thinking it is about,
// and passes them with its messages to the local invoke(), which creates a new invoker and drops
// the result. Nothing is checked here, because the requests that arrive are what gets compared.
// Inputs are constants, so a change to a helper or to the shared conversation changes every
// recorded request that uses it.
XAILMInvoker::Options options_for(const std::string& target) {
  XAILMInvoker::Options o;
  o.model_name = "grok-4";
  o.api_key = zintra_core::SecretStr(kApiKey);
  o.model_kwargs = Kwargs::from_json(Json{{"api_host", target}, {"use_insecure_channel", true}});
  return o;
}

zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "The weather of a city.",
                           Json{{"type", "object"},
                                {"properties", {{"city", {{"type", "string"}}}}},
                                {"required", Json::array({"city"})}});
}

std::shared_ptr<schema::Attachment> attachment(std::string data, std::string mime, std::string filename) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime);
  a->filename = std::move(filename);
  // The text after the last dot: "Q3 report.pdf" gives "pdf".
  a->extension = a->filename.substr(a->filename.rfind('.') + 1);
  return a;
}

std::shared_ptr<schema::URLAttachment> url_attachment(std::string url, std::string mime) {
  auto a = std::make_shared<schema::URLAttachment>();
  a->url = std::move(url);
  a->mime_type = std::move(mime);
  return a;
}

// Parameters are taken by value because this is a coroutine: its frame then owns them across every
// suspension, whatever happens to the caller's objects.
Task<void> invoke(XAILMInvoker::Options options, std::vector<Message> messages, InvokeOptions invoke_options = {}) {
  // Held in the frame until the awaited call has finished, so the invoker outlives its own
  // request.
  auto invoker = XAILMInvoker::create(std::move(options));
  auto call = invoker->invoke(std::move(messages), std::move(invoke_options));
  (void)co_await std::move(call);
}

// Shared by the two function tool calls and the response schema call. Each passes it by value, so
// invoke() moves from a copy and this one stays intact.
const std::vector<Message> kConversation = {Message::system("Be brief."), Message::user("Weather in Paris?")};

}  // namespace

// The lambdas capture nothing and take target by value. That matters for coroutines, whose
// captures live in the lambda object and not in the frame: with a capture, destroying the
// std::function before the task ends would leave it dangling.
std::vector<std::pair<std::string, Call>> calls() {
  std::vector<std::pair<std::string, Call>> out;
  out.emplace_back("a function tool, thinking and sampling parameters", [](std::string target) -> Task<void> {
    auto o = options_for(target);
    o.common.tools = {weather_tool()};
    o.common.thinking = schema::ThinkingConfig(schema::ThinkingConfig::Fields{.enabled = true, .effort = "low"});
    // The fractions 0.5 and 0.75 are exact in binary, so they read the same after passing through
    // a float or a double.
    auto call = invoke(std::move(o), kConversation,
                       {.hyperparameters = Kwargs{{"temperature", 0.5}, {"max_tokens", 256}, {"top_p", 0.75}}});
    co_await std::move(call);
  });
  out.emplace_back("the same, streamed", [](std::string target) -> Task<void> {
    auto o = options_for(target);
    o.common.tools = {weather_tool()};
    o.common.thinking = schema::ThinkingConfig(schema::ThinkingConfig::Fields{.enabled = true, .effort = "low"});
    // The emitter is the only difference from the call before, so any difference between the two
    // requests comes from streaming.
    auto emitter = std::make_shared<zintra_core::EventEmitter>();
    auto call = invoke(std::move(o), kConversation,
                       {.hyperparameters = Kwargs{{"temperature", 0.5}, {"max_tokens", 256}, {"top_p", 0.75}},
                        .event_emitter = emitter});
    co_await std::move(call);
  });
  out.emplace_back("native tools: web search, X search, code execution", [](std::string target) -> Task<void> {
    auto o = options_for(target);
    // The first search has no search_type and is sent as a web search, while the second names
    // x_search and becomes the other tool. Together with code execution, this covers three kinds
    // of native tool in one request.
    o.common.tools = {NativeTool::web_search(Kwargs{{"allowed_domains", Json::array({"example.com"})}}),
                      NativeTool::web_search(Kwargs{{"search_type", "x_search"},
                                                    {"allowed_x_handles", Json::array({"xai"})},
                                                    {"from_date", "2025-01-02"}}),
                      NativeTool::code_interpreter()};
    auto call = invoke(std::move(o), {Message::user("What changed today?")});
    co_await std::move(call);
  });
  out.emplace_back("a response schema", [](std::string target) -> Task<void> {
    auto o = options_for(target);
    // No tools are set beside the schema, as the invoker refuses the two together.
    o.common.response_schema = Json{{"title", "Forecast"},
                                    {"type", "object"},
                                    {"properties", {{"city", {{"type", "string"}}}, {"sunny", {{"type", "boolean"}}}}},
                                    {"required", Json::array({"city", "sunny"})}};
    auto call = invoke(std::move(o), kConversation);
    co_await std::move(call);
  });
  out.emplace_back("image, PDF, URL and uploaded contents", [](std::string target) -> Task<void> {
    auto uploaded = std::make_shared<schema::UploadedAttachment>("file-7", "xai");
    uploaded->mime_type = "application/pdf";
    // The contents cover both ways of sending a file, as bytes and by URL, plus an uploaded one
    // known by its id. The PDF holds bytes that are not valid UTF-8 and its name contains a space,
    // so neither may be altered on the way.
    auto call = invoke(options_for(target),
                       {Message::user(Contents{std::string("Compare these."),
                                               attachment(std::string("\x89PNG\r\n\x1a\n", 8), "image/png", "cat.png"),
                                               attachment("%PDF-1.4\n%\xe2\xe3", "application/pdf", "Q3 report.pdf"),
                                               url_attachment("https://media.example.com/dog.jpg", "image/jpeg"),
                                               url_attachment("https://media.example.com/terms.pdf", "application/pdf"),
                                               uploaded})});
    co_await std::move(call);
  });
  out.emplace_back("a tool round with reasoning and two parallel calls", [](std::string target) -> Task<void> {
    auto o = options_for(target);
    o.common.tools = {weather_tool()};
    // Each result carries the id of the call it answers, call-1 for Paris and call-2 for Rome.
    // Both sit in one user message, which is formatted as two tool messages, and the degree signs
    // put non-ASCII text into them.
    auto call = invoke(
        std::move(o),
        {Message::user("Weather in Paris and Rome?"),
         Message::assistant(Contents{schema::Thinking{.thinking = "Two cities: two calls."},
                                     schema::ToolCall{.id = "call-1", .name = "get_weather", .args = {{"city", "Paris"}}},
                                     schema::ToolCall{.id = "call-2", .name = "get_weather", .args = {{"city", "Rome"}}}}),
         Message::user(Contents{schema::ToolResult{.id = "call-1", .output = "Sunny, 24 °C"},
                                schema::ToolResult{.id = "call-2", .output = "Cloudy, 19 °C"}})});
    co_await std::move(call);
  });
  return out;
}

}  // namespace zintra_ridizirad::lm_invoker::xai_lm_requests
