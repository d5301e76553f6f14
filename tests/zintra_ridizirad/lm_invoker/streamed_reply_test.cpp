// Streamed calls whose reply is not a whole event stream, on each provider's streamed road against
// a scripted loopback server: a page or a whole JSON reply in place of the stream (labelled as one
// or not, trickling in or not), an error object there (after a byte-order mark or not), event
// streams with and without content-type parameters, starting slowly or after thousands of
// keep-alives, a clean end before the stream's terminator or inside its first line, a reset and a
// close in the middle. Each failure has the class and retry hint the
// caller acts on, and its debug text says what came and names the request; a reply that can never
// be a stream is fetched once, under a retry configuration too. The fakes' streams that open with
// lines a reader ignores read as their default streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm_invoker_test_kit.hpp"
#include "malformed_reply_kit.hpp"
#include "support/anthropic_fake.hpp"
#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/sse_ignored_lines.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_clients::provider::kReplyExcerptBytes;
using zintra_core::Json;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Ms;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;

constexpr const char* kStreamedReplyText = "Hello";
constexpr const char* kSsoLoginPage =
    "<!DOCTYPE html><html><head><title>Sign in - Example Corp SSO</title></head>"
    "<body><form action=\"/login\">Authentication required.</form></body></html>";

SseScriptEvent stream_event_of(const Json& data, std::string name = "") {
  return SseScriptEvent{.data = data.dump(), .event = std::move(name)};
}

// One provider's streamed road: its route, an invoker of a model on the fake (under a retry
// configuration) and the model its route is for, its key, and a stream of five text deltas cut
// into what comes before them, the deltas and the terminator after them.
struct StreamedRoad {
  std::string name;
  std::string path;
  std::function<std::shared_ptr<BaseLMInvoker>(const FakeServer&, const zintra_core::RetryConfig&, const std::string&)>
      make;
  std::string model;
  std::string key;
  std::vector<SseScriptEvent> head;
  std::vector<SseScriptEvent> deltas;
  std::vector<SseScriptEvent> tail;
  std::string terminator;  // what the error of a stream ending before the tail names
  Json completion;         // the whole reply of a server that ignores "stream"
  Json error_object;       // an error body in place of the stream
  std::string error_class;  // what the road makes of it, as its stream's error event would be
  // A transient error object (an overload, a failure on the provider's side) in place of the
  // stream, and its class: retried as the same object with its own status would be. (OpenAI's SDK
  // raises an error object of a stream as an APIError of no status, whatever it says: the
  // provider's message, in a class that is not retried.)
  Json transient_object;
  std::string transient_class;
  bool transient_retried = true;
  std::vector<std::string> deltas_text() const {
    std::vector<std::string> out;
    for (const char c : std::string(kStreamedReplyText)) out.emplace_back(1, c);
    return out;
  }
};

const Json kStreamedKeyError = {{"error",
                               {{"message", "Incorrect API key provided: sk-wrong. You can find your API key at "
                                            "https://platform.openai.com/account/api-keys."},
                                {"type", "invalid_request_error"},
                                {"param", nullptr},
                                {"code", "invalid_api_key"}}}};

// OpenAI's error object of a failure on its side, as its 500 replies carry it.
const Json kStreamedServerError = {{"error",
                                  {{"message", "The server had an error while processing your request. Sorry about that!"},
                                   {"type", "server_error"},
                                   {"param", nullptr},
                                   {"code", nullptr}}}};

// Both OpenAI invokers take the same options: a model, a key and the fake's /v1 as base URL.
template <class Invoker>
auto openai_road_invoker(std::string key) {
  return [key = std::move(key)](const FakeServer& server, const zintra_core::RetryConfig& retry,
                                const std::string& model) -> std::shared_ptr<BaseLMInvoker> {
    typename Invoker::Options o;
    o.model_name = model;
    o.api_key = zintra_core::SecretStr(key);
    o.base_url = server.base_url() + "/v1";
    o.common.retry_config = retry;
    return Invoker::create(std::move(o));
  };
}

StreamedRoad chat_completions_stream_road() {
  StreamedRoad road{.name = "chat completions", .path = "/v1/chat/completions", .model = "gpt-4.1-mini"};
  road.key = "sk-chat-test-key-0001";
  road.make = openai_road_invoker<OpenAIChatCompletionsLMInvoker>(road.key);
  namespace fake = zintra_test_support::openai_fake;
  road.head = {stream_event_of(fake::chat_chunk("gpt-4.1-mini", {{"role", "assistant"}, {"content", ""}}, nullptr))};
  for (const auto& piece : road.deltas_text())
    road.deltas.push_back(stream_event_of(fake::chat_chunk("gpt-4.1-mini", {{"content", piece}}, nullptr)));
  road.tail = {stream_event_of(fake::chat_chunk("gpt-4.1-mini", Json::object(), "stop")), {.data = "[DONE]"}};
  road.terminator = "a chunk with a finish_reason or [DONE]";
  road.completion = fake::chat_completion("gpt-4.1-mini");
  road.error_object = kStreamedKeyError;
  road.error_class = "ProviderAuthError";
  road.transient_object = kStreamedServerError;
  road.transient_class = "InvokerRuntimeError";
  road.transient_retried = false;
  return road;
}

StreamedRoad responses_stream_road() {
  StreamedRoad road{.name = "responses", .path = "/v1/responses", .model = "gpt-4.1-mini"};
  road.key = "sk-responses-test-key-0001";
  road.make = openai_road_invoker<OpenAILMInvoker>(road.key);
  namespace fake = zintra_test_support::openai_fake;
  int sequence = 0;
  auto event = [&sequence](const std::string& type, Json fields) {
    Json data = {{"type", type}, {"sequence_number", sequence++}};
    data.update(fields);
    return stream_event_of(data, type);
  };
  road.head = {event("response.created",
                     {{"response", fake::response_object("gpt-4.1-mini", "in_progress", Json::array(), nullptr)}})};
  for (const auto& piece : road.deltas_text())
    road.deltas.push_back(event("response.output_text.delta", {{"item_id", "msg_1"},
                                                               {"output_index", 0},
                                                               {"content_index", 0},
                                                               {"delta", piece}}));
  const Json message = {{"type", "message"},
                        {"id", "msg_1"},
                        {"status", "completed"},
                        {"role", "assistant"},
                        {"content", Json::array({{{"type", "output_text"},
                                                  {"text", kStreamedReplyText},
                                                  {"annotations", Json::array()}}})}};
  road.tail = {event("response.completed", {{"response", fake::response_object("gpt-4.1-mini", "completed",
                                                                                 Json::array({message}),
                                                                                 fake::responses_usage())}})};
  road.terminator = "its response.completed or response.incomplete event";
  road.completion = fake::responses_body("gpt-4.1-mini");
  road.error_object = kStreamedKeyError;
  road.error_class = "ProviderAuthError";
  road.transient_object = kStreamedServerError;
  road.transient_class = "InvokerRuntimeError";
  road.transient_retried = false;
  return road;
}

StreamedRoad anthropic_stream_road() {
  namespace fake = zintra_test_support::anthropic_fake;
  StreamedRoad road{.name = "anthropic", .path = "/v1/messages", .model = fake::kModel};
  road.key = "sk-ant-test-key-0001";
  road.make = [key = road.key](const FakeServer& server, const zintra_core::RetryConfig& retry,
                               const std::string& model) -> std::shared_ptr<BaseLMInvoker> {
    AnthropicLMInvoker::Options o;
    o.model_name = model;
    o.api_key = zintra_core::SecretStr(key);
    o.model_kwargs.set("base_url", server.base_url());
    o.common.retry_config = retry;
    return AnthropicLMInvoker::create(std::move(o));
  };
  const Json started = {{"id", "msg_1"},          {"type", "message"},          {"role", "assistant"},
                        {"model", fake::kModel},  {"content", Json::array()},   {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}};
  road.head = {stream_event_of({{"type", "message_start"}, {"message", started}}, "message_start"),
               stream_event_of({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                          "content_block_start")};
  for (const auto& piece : road.deltas_text())
    road.deltas.push_back(stream_event_of(
        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}},
        "content_block_delta"));
  road.tail = {stream_event_of({{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop"),
               stream_event_of({{"type", "message_delta"},
                           {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                           {"usage", {{"output_tokens", 5}}}},
                          "message_delta"),
               stream_event_of({{"type", "message_stop"}}, "message_stop")};
  road.terminator = "its message_stop event";
  road.completion = fake::message_for(fake::kModel);
  road.error_object = {{"type", "error"},
                       {"error",
                        {{"type", "invalid_request_error"}, {"message", "prompt is too long: 210000 tokens > 200000 maximum"}}}};
  road.error_class = "ContextOverflowError";
  road.transient_object = {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
  road.transient_class = "ProviderOverloadedError";
  return road;
}

StreamedRoad gemini_stream_road() {
  StreamedRoad road{.name = "gemini",
                    .path = "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
                    .model = "gemini-2.5-flash"};
  road.key = "AIza-test-key-0001";
  road.make = [key = road.key](const FakeServer&, const zintra_core::RetryConfig& retry,
                               const std::string& model) -> std::shared_ptr<BaseLMInvoker> {
    GoogleLMInvoker::Options o;
    o.model_name = model;
    o.api_key = zintra_core::SecretStr(key);
    o.common.retry_config = retry;
    return GoogleLMInvoker::create(std::move(o));
  };
  auto chunk = [](const std::string& text, bool last) {
    Json candidate = {{"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}}, {"index", 0}};
    if (last) candidate["finishReason"] = "STOP";
    Json out = {{"candidates", Json::array({candidate})}, {"modelVersion", "gemini-2.5-flash"}};
    if (last) out["usageMetadata"] = {{"promptTokenCount", 4}, {"candidatesTokenCount", 5}, {"totalTokenCount", 9}};
    return stream_event_of(out);
  };
  for (const auto& piece : road.deltas_text()) road.deltas.push_back(chunk(piece, false));
  road.tail = {chunk("", true)};
  road.terminator = "a chunk with a finish reason";
  Json parts = Json::array({{{"text", kStreamedReplyText}}});
  road.completion = {{"candidates", Json::array({{{"content", {{"parts", parts}, {"role", "model"}}},
                                                  {"finishReason", "STOP"},
                                                  {"index", 0}}})},
                     {"modelVersion", "gemini-2.5-flash"}};
  road.error_object = {{"error",
                        {{"code", 401},
                         {"message", "API key not valid. Please pass a valid API key."},
                         {"status", "UNAUTHENTICATED"}}}};
  road.error_class = "ProviderAuthError";
  road.transient_object = {{"error",
                            {{"code", 503},
                             {"message", "The model is overloaded. Please try again later."},
                             {"status", "UNAVAILABLE"}}}};
  road.transient_class = "ProviderOverloadedError";
  return road;
}

std::vector<StreamedRoad> streamed_roads() { return {chat_completions_stream_road(), responses_stream_road(), anthropic_stream_road(), gemini_stream_road()}; }

// The bytes of an event stream's first `count` events on the wire, chunk framing included.
std::size_t chunked_wire_bytes(const std::vector<SseScriptEvent>& events, std::size_t count) {
  Reply reply = Reply::sse(events);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count && i < reply.pieces.size(); ++i) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", reply.pieces[i].bytes.size());
    total += std::string_view(size).size() + reply.pieces[i].bytes.size() + 2;
  }
  return total;
}

// What a case's reply does to the call.
enum class StreamedOutcome { text, never_a_stream, cut, failed_status };

struct StreamedReplyCase {
  std::string name;
  std::function<Reply(const StreamedRoad&)> reply;
  StreamedOutcome outcome;
  std::string error_class;  // for a failure: the invoker error's class ("" : the road's own)
  bool retryable = false;
  std::vector<std::string> named;  // what the debug text names besides the request
  std::string excerpt;             // what the debug text quotes of the reply, if anything
  // Whether the excerpt is the whole page (no " ..." after it), where the case knows.
  std::optional<bool> whole_excerpt = std::nullopt;
  std::optional<std::size_t> requests = 1;  // unset: the road's status policy decides
  // The attempt's timeout: a page that trickles in must be refused long before it.
  double timeout = 30.0;
  bool transient = false;  // the road's transient error object, for the roads that have one
};

// Text as JSON writes it: nlohmann's dump refuses bytes that are not UTF-8.
bool writes_as_json(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// A page in a legacy encoding (é and ß as single bytes), and a PNG's first bytes.
const std::string kLatin1Page =
    "<html><head><title>Caf\xe9</title></head><body>Gateway of Stra\xdf" "e 1: no upstream answered.</body></html>";
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0\x1f\xf3\xff" "a", 33);

// Whether the key is in none of the error's texts.
bool info_dump_has_no(const exceptions::BaseInvokerError& e, const std::string& key) {
  for (const std::string& text : {std::string(e.what()), e.verbose(), e.debug_info().dump()})
    if (text.find(key) != std::string::npos) return false;
  return true;
}

std::vector<StreamedReplyCase> streamed_reply_cases() {
  auto events_of = [](const StreamedRoad& road, bool with_tail) {
    std::vector<SseScriptEvent> events = road.head;
    events.insert(events.end(), road.deltas.begin(), road.deltas.end());
    if (with_tail) events.insert(events.end(), road.tail.begin(), road.tail.end());
    return events;
  };
  // The stream up to its fifth delta, then the terminator's first event after a pause (the
  // client reads what came before), broken `into` bytes into that event.
  auto broken = [events_of](const StreamedRoad& road, bool reset, std::size_t into) {
    std::vector<SseScriptEvent> events = events_of(road, true);
    const std::size_t before = road.head.size() + road.deltas.size();
    events[before].delay = Ms(100);
    Reply reply = Reply::sse(events);
    const std::size_t at = chunked_wire_bytes(events, before) + into;
    return reset ? reply.reset_after(at) : reply.close_after(at);
  };
  // The login page's head at once, then a piece a second for 30 s: far longer than the attempt
  // may last.
  auto trickled = [](const StreamedRoad&) {
    std::vector<std::string> pieces = {std::string(kSsoLoginPage).substr(0, 60)};
    for (int i = 0; i < 30; ++i) pieces.push_back("<p>" + std::to_string(i) + "</p>");
    Reply reply = Reply::chunks(std::move(pieces), "text/html; charset=utf-8");
    for (std::size_t i = 1; i < reply.pieces.size(); ++i) reply.pieces[i].delay = Ms(1000);
    return reply;
  };
  // The same page labelled as an event stream, or with no content type at all: its first byte
  // shows it is none, long before it ends.
  auto trickled_as = [trickled](std::optional<std::string> type) {
    return [trickled, type](const StreamedRoad& road) {
      Reply reply = trickled(road);
      std::erase_if(reply.headers, [](const auto& field) { return field.first == "Content-Type"; });
      if (type) reply.headers.emplace_back("Content-Type", *type);
      return reply;
    };
  };
  // A valid stream after a keep-alive comment, its first 160 bytes a byte every 3 ms: a first
  // line still unfinished decides nothing.
  auto slow_start = [events_of](const StreamedRoad& road) {
    std::string wire = ": keep-alive\n\n";
    for (const auto& piece : Reply::sse(events_of(road, true)).pieces) wire += piece.bytes;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < 160; ++i) pieces.emplace_back(1, wire[i]);
    pieces.push_back(wire.substr(160));
    Reply reply = Reply::chunks(std::move(pieces), "text/event-stream");
    for (std::size_t i = 1; i < reply.pieces.size(); ++i) reply.pieces[i].delay = Ms(3);
    return reply;
  };
  // Text under the stream's label, its first line at once, then a piece a second for 30 s.
  auto trickled_text = [](std::string first_line) {
    return [first_line](const StreamedRoad&) {
      std::vector<std::string> pieces = {first_line};
      for (int i = 0; i < 30; ++i) pieces.push_back("more " + std::to_string(i) + "\n");
      Reply reply = Reply::chunks(std::move(pieces), "text/event-stream");
      for (std::size_t i = 1; i < reply.pieces.size(); ++i) reply.pieces[i].delay = Ms(1000);
      return reply;
    };
  };
  // The road's whole stream after what the standard ignores before a first field: fields it does
  // not know (a proxy's, a name in another case), a comment in Latin-1. Whole, or a byte a piece.
  auto opened = [events_of](const StreamedRoad& road, bool bytewise) {
    std::string wire(zintra_test_support::kIgnoredLinesBeforeFirstField);
    for (const auto& piece : Reply::sse(events_of(road, true)).pieces) wire += piece.bytes;
    if (!bytewise) return Reply::text(wire, 200, "text/event-stream");
    std::vector<std::string> pieces;
    for (const char c : wire) pieces.emplace_back(1, c);
    return Reply::chunks(std::move(pieces), "text/event-stream");
  };
  // The road's whole stream after what a server sends while a request queues: thousands of
  // keep-alive comments, each a piece of its own, or one comment longer than the bound on the
  // unknown fields before a first field. Comments never count toward it.
  auto after_comments = [events_of](std::vector<std::string> comments) {
    return [events_of, comments](const StreamedRoad& road) {
      std::vector<std::string> pieces = comments;
      for (const auto& piece : Reply::sse(events_of(road, true)).pieces) pieces.push_back(piece.bytes);
      return Reply::chunks(std::move(pieces), "text/event-stream");
    };
  };
  const std::vector<std::string> keep_alives(6000, ": keep-alive\n\n");
  // Keep-alives, then a page that trickles in: still refused at once.
  auto keep_alives_then = [keep_alives, trickled_as](const StreamedRoad& road) {
    Reply reply = trickled_as("text/event-stream")(road);
    std::vector<Reply::Piece> pieces;
    for (const std::string& keep_alive : keep_alives) pieces.push_back({.bytes = keep_alive});
    reply.pieces.insert(reply.pieces.begin(), pieces.begin(), pieces.end());
    return reply;
  };
  // A JSON error object whose body comes well after its head: read whole, it keeps its class.
  auto late_object = [](const StreamedRoad& road) {
    const std::string body = road.transient_object.dump();
    Reply reply = Reply::chunks({body.substr(0, 1), body.substr(1)}, "application/json");
    reply.pieces[1].delay = Ms(400);
    return reply;
  };
  // Longer than an excerpt only by the key it echoes: blanked, the page is whole.
  auto echoing = [](const StreamedRoad& road) {
    const std::string page = "<html><body>" + std::string(kReplyExcerptBytes - 40, 'x') + road.key + "</body></html>";
    return Reply::text(page, 200, "text/html");
  };
  std::vector<StreamedReplyCase> cases = {
      {"an HTML login page", [](const StreamedRoad&) { return Reply::text(kSsoLoginPage, 200, "text/html; charset=utf-8"); },
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"text/html", "text/event-stream"}, "<title>Sign in",
       true},
      {"a long page", [](const StreamedRoad&) { return Reply::text(std::string(kSsoLoginPage) + std::string(4000, ' ') + "</html>", 200, "text/html"); },
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"text/html"}, "<title>Sign in", false},
      {"a page echoing the key", echoing, StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"text/html"},
       "**********</body></html>", true},
      {"a page that trickles in", trickled, StreamedOutcome::never_a_stream, "InvokerRuntimeError", false,
       {"text/html", "text/event-stream"}, "<title>Sign in", false, 1, 5.0},
      {"a whole JSON reply", [](const StreamedRoad& road) { return Reply::json(road.completion); },
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"application/json", "text/event-stream"}, "{\""},
      {"a JSON error object", [](const StreamedRoad& road) { return Reply::json(road.error_object); },
       StreamedOutcome::never_a_stream, "", false, {}, ""},
      {"a transient JSON error object", [](const StreamedRoad& road) { return Reply::json(road.transient_object); },
       StreamedOutcome::never_a_stream, "", true, {}, "", std::nullopt, 4, 30.0, true},
      {"a PNG", [](const StreamedRoad&) { return Reply::text(kPngHead, 200, "image/png"); },
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"image/png"}, "PNG", true},
      {"a latin-1 page", [](const StreamedRoad&) { return Reply::text(kLatin1Page, 200, "text/html; charset=iso-8859-1"); },
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"charset=iso-8859-1"}, "Caf\xef\xbf\xbd</title>",
       true},
      {"a latin-1 page at 502", [](const StreamedRoad&) { return Reply::text(kLatin1Page, 502, "text/html; charset=iso-8859-1"); },
       StreamedOutcome::failed_status, "", false, {}, "", std::nullopt, std::nullopt},
      {"a PNG at 502", [](const StreamedRoad&) { return Reply::text(kPngHead, 502, "image/png"); },
       StreamedOutcome::failed_status, "", false, {}, "", std::nullopt, std::nullopt},
      {"an HTML page sent as an event stream",
       [](const StreamedRoad&) {
         return Reply::text("<!DOCTYPE html>\r\n<html>\r\n<title>Sign in</title>\r\n</html>\r\n", 200, "text/event-stream");
       },
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"holds nothing of one", "text/event-stream"},
       "<title>Sign in", true},
      {"a page sent as an event stream that trickles in", trickled_as("text/event-stream"),
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"holds nothing of one", "text/event-stream"},
       "<title>Sign in", false, 1, 5.0},
      {"a page without a content type that trickles in", trickled_as(std::nullopt), StreamedOutcome::never_a_stream,
       "InvokerRuntimeError", false, {"holds nothing of one", "no Content-Type"}, "<title>Sign in", false, 1, 5.0},
      {"binary bytes sent as an event stream",
       [](const StreamedRoad&) { return Reply::text(std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), 200, "text/event-stream"); },
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"holds nothing of one"}, "JFIF", true},
      {"prose sent as an event stream that trickles in", trickled_text("Service Unavailable: try again later.\n"),
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"holds nothing of one", "text/event-stream"},
       "Service Unavailable", false, 1, 5.0},
      {"a bare word sent as an event stream that trickles in", trickled_text("Unauthorized\n"),
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"holds nothing of one"}, "Unauthorized", false, 1,
       5.0},
      {"a status line sent as an event stream that trickles in", trickled_text("HTTP/1.1 503 Service Unavailable\r\n"),
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"holds nothing of one"}, "HTTP/1.1 503", false, 1,
       5.0},
      {"an event stream opened as the standard allows", [opened](const StreamedRoad& road) { return opened(road, false); },
       StreamedOutcome::text},
      {"an event stream opened as the standard allows, a byte at a time",
       [opened](const StreamedRoad& road) { return opened(road, true); }, StreamedOutcome::text},
      {"an event stream after thousands of keep-alives", after_comments(keep_alives), StreamedOutcome::text},
      {"an event stream after a comment over 64 KiB",
       after_comments({": " + std::string(70 << 10, 'x') + "\n\n"}), StreamedOutcome::text},
      {"keep-alives, then a page sent as an event stream that trickles in", keep_alives_then,
       StreamedOutcome::never_a_stream, "InvokerRuntimeError", false, {"holds nothing of one", "text/event-stream"},
       "<title>Sign in", false, 1, 5.0},
      {"a transient JSON error object whose body comes late", late_object, StreamedOutcome::never_a_stream, "", true, {},
       "", std::nullopt, 4, 30.0, true},
      {"an event stream with a charset", [events_of](const StreamedRoad& road) { return Reply::sse(events_of(road, true)); },
       StreamedOutcome::text},
      {"an event stream that starts slowly", slow_start, StreamedOutcome::text},
      {"an event stream without a content type",
       [events_of](const StreamedRoad& road) {
         Reply reply = Reply::sse(events_of(road, true));
         std::erase_if(reply.headers, [](const auto& field) { return field.first == "Content-Type"; });
         return reply;
       },
       StreamedOutcome::text},
      {"a clean end before the terminator", [events_of](const StreamedRoad& road) { return Reply::sse(events_of(road, false)); },
       StreamedOutcome::cut, "APIConnectionError", true, {"ended before"}, ""},
      {"an empty event stream", [](const StreamedRoad&) { return Reply::text("", 200, "text/event-stream"); },
       StreamedOutcome::cut, "APIConnectionError", true, {"after 0 events"}, "", std::nullopt, 4},
      {"a reset after five deltas", [broken](const StreamedRoad& road) { return broken(road, true, 1); }, StreamedOutcome::cut,
       "APIConnectionError", true, {}, ""},
      {"a partial event, then a close", [broken](const StreamedRoad& road) { return broken(road, false, 12); },
       StreamedOutcome::cut, "APIConnectionError", true, {"peer closed connection"}, ""},
  };
  // A clean end inside the first line, before it shows anything no stream sends: the stream was
  // cut, whatever the line held so far.
  for (const std::string first : {"dat", "Dat", "x-prox", "x-proxy", "x-proxy:", "x-proxy: a", ": keep", "Unauthorized"}) {
    cases.push_back({"a clean end inside a first line '" + first + "'",
                     [first](const StreamedRoad&) { return Reply::text(first, 200, "text/event-stream"); },
                     StreamedOutcome::cut, "APIConnectionError", true, {"after 0 events"}, "", std::nullopt, 4});
  }
  return cases;
}

TEST(StreamedReply, EachRoadSaysWhatCameInsteadOfAWholeEventStream) {
  for (const StreamedRoad& road : streamed_roads()) {
    for (const StreamedReplyCase& c : streamed_reply_cases()) {
      if (c.transient && road.transient_object.is_null()) continue;
      SCOPED_TRACE(road.name + ": " + c.name);
      FakeServer server;
      zintra_test_support::ScopedEnv base{"GOOGLE_GEMINI_BASE_URL", server.base_url()};
      const Reply reply = c.reply(road);
      server.on("POST", road.path, [&](const RecordedRequest&) { return reply; });
      zintra_core::RetryConfig retry = three_quick_retries();
      retry.timeout = c.timeout;
      auto invoker = road.make(server, retry, road.model);
      EventCollector events;
      try {
        const schema::LMOutput output = syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}));
        EXPECT_EQ(c.outcome, StreamedOutcome::text) << "a success";
        EXPECT_EQ(output.text(), kStreamedReplyText);
        EXPECT_EQ(events.text(), kStreamedReplyText);
      } catch (const exceptions::BaseInvokerError& e) {
        ASSERT_NE(c.outcome, StreamedOutcome::text) << e.what();
        // Every text of the error is UTF-8, whatever bytes the server sent.
        EXPECT_TRUE(writes_as_json(e.what()));
        EXPECT_TRUE(writes_as_json(e.verbose()));
        EXPECT_TRUE(writes_as_json(e.provider_message().value_or("")));
        ASSERT_NO_THROW((void)e.debug_info().dump());
        EXPECT_TRUE(info_dump_has_no(e, road.key)) << "the key leaked";
        // A failed status is its road's status error, the page's texts made UTF-8 in it.
        if (c.outcome == StreamedOutcome::failed_status) continue;
        const std::string& road_class = c.transient ? road.transient_class : road.error_class;
        EXPECT_EQ(e.class_name(), c.error_class.empty() ? road_class : c.error_class) << e.debug_info().dump();
        EXPECT_EQ(e.retryable(), c.transient ? road.transient_retried : c.retryable);
        Json info = e.debug_info();
        info.erase("traceback");
        const std::string original = info.value("original_message", "");
        if (c.error_class != "") {
          // Which request failed, method and redacted URL, and how.
          EXPECT_NE(original.find("POST " + server.url(road.path)), std::string::npos) << original;
          for (const auto& text : c.named) EXPECT_NE(original.find(text), std::string::npos) << text << " in " << original;
        }
        if (c.outcome == StreamedOutcome::cut && c.named == std::vector<std::string>{"ended before"}) {
          const std::string what =
              road.terminator + ", after " + std::to_string(road.head.size() + road.deltas.size()) + " events";
          EXPECT_NE(original.find(what), std::string::npos) << what << " in " << original;
        }
        if (!c.excerpt.empty()) {
          const std::string excerpt = info.value("reply_excerpt", "");
          EXPECT_NE(excerpt.find(c.excerpt), std::string::npos) << info.dump();
          if (c.whole_excerpt) {
            EXPECT_EQ(excerpt.ends_with(" ..."), !*c.whole_excerpt) << excerpt;
          }
          EXPECT_LE(excerpt.size(), kReplyExcerptBytes + 4);
          // The page's words are quoted, never read as the provider's message.
          EXPECT_EQ(original.find("Authentication required"), std::string::npos) << original;
          EXPECT_FALSE(e.provider_message().has_value()) << *e.provider_message();
        }
      }
      // A reply that is no stream is the same on every attempt; a stream that delivered events
      // is never retried.
      if (c.requests) {
        EXPECT_EQ(server.requests_to(road.path).size(), c.transient && !road.transient_retried ? 1u : *c.requests);
      }
    }
  }
}

// A transient error object in place of the stream is the provider's error, whatever label it comes
// under (JSON, the stream's, none), however slowly its body follows its head, and whatever opens
// it: nothing, a UTF-8 byte-order mark (a reply's JSON is read from its bytes; the body cut inside
// the mark) or spaces (the body cut right after them). The same class, error type, retry class and
// message in all eighteen, retried as that error is.
TEST(StreamedReply, ATransientErrorObjectKeepsItsClassUnderEveryLabelWholeOrLate) {
  struct Seen {
    std::string class_name;
    std::string error_type;
    bool retryable = false;
    std::string message;
    bool operator==(const Seen&) const = default;
  };
  for (const StreamedRoad& road : streamed_roads()) {
    std::optional<Seen> first;
    for (const std::optional<std::string>& label :
         {std::optional<std::string>("application/json"), std::optional<std::string>("text/event-stream"),
          std::optional<std::string>()}) {
      for (const int variant : {0, 1, 2, 3, 4, 5}) {
        const bool late = variant & 1;
        const std::string opening = variant / 2 == 1 ? "\xEF\xBB\xBF" : variant / 2 == 2 ? " \t " : "";
        SCOPED_TRACE(road.name + ": " + label.value_or("no label") + (late ? ", late" : ", whole") + ", opened by '" +
                     opening + "'");
        FakeServer server;
        zintra_test_support::ScopedEnv base{"GOOGLE_GEMINI_BASE_URL", server.base_url()};
        const std::string body = opening + road.transient_object.dump();
        const std::size_t cut = opening.starts_with(' ') ? opening.size() : 1;
        Reply reply = Reply::chunks({body.substr(0, cut), body.substr(cut)}, label.value_or(""));
        std::erase_if(reply.headers, [&](const auto& field) { return !label && field.first == "Content-Type"; });
        if (late) reply.pieces[1].delay = Ms(400);
        server.on("POST", road.path, [&](const RecordedRequest&) { return reply; });
        zintra_core::RetryConfig retry = three_quick_retries();
        retry.max_retries = 1;
        auto invoker = road.make(server, retry, road.model);
        EventCollector events;
        try {
          (void)syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}));
          ADD_FAILURE() << "a success";
          continue;
        } catch (const exceptions::BaseInvokerError& e) {
          const Seen seen{e.class_name(), e.debug_info().value("error_type", ""), e.retryable(), e.what()};
          EXPECT_EQ(seen.class_name, road.transient_class) << e.debug_info().dump();
          EXPECT_EQ(seen.retryable, road.transient_retried);
          EXPECT_EQ(e.provider_message().value_or(""), road.transient_object["error"]["message"]);
          if (!first) first = seen;
          EXPECT_EQ(seen, *first) << seen.error_type << " / " << first->error_type << "\n" << seen.message << "\n"
                                  << first->message;
        }
        EXPECT_EQ(server.requests_to(road.path).size(), road.transient_retried ? 2u : 1u);
      }
    }
  }
}

// Each fake's default stream, and its model whose stream is that one after the lines the
// event-stream standard has a reader ignore (what the official SDKs read alike in
// tests/sdk_check): the same output and the same events, on every streamed road.
TEST(StreamedReply, EachFakeStreamAfterTheLinesAReaderIgnoresReadsAsItsDefaultStream) {
  namespace openai = zintra_test_support::openai_fake;
  namespace anthropic = zintra_test_support::anthropic_fake;
  namespace google = zintra_test_support::google_fake;
  // The provider fake's default model on each road, its model that opens with the lines, and
  // the text of its stream.
  struct FakeModels {
    std::string default_model;
    std::string opened_model;
    std::string text;
  };
  const std::map<std::string, FakeModels> fake_models = {
      {"chat completions",
       {"gpt-4o-mini", openai::kIgnoredLinesStreamModel,
        openai::chat_completion("gpt-4o-mini")["choices"][0]["message"]["content"]}},
      {"responses", {"gpt-4.1-mini", openai::kIgnoredLinesStreamModel, openai::kText}},
      {"anthropic", {anthropic::kModel, anthropic::kIgnoredLinesStreamModel, anthropic::kText}},
      {"gemini", {google::kModel, google::kIgnoredLinesStreamModel, google::kText}},
  };
  FakeServer server;
  zintra_test_support::ScopedEnv base{"GOOGLE_GEMINI_BASE_URL", server.base_url()};
  openai::add_routes(server);
  anthropic::add_routes(server);
  google::add_routes(server);
  zintra_core::RetryConfig one_attempt = three_quick_retries();
  one_attempt.max_retries = 0;
  for (const StreamedRoad& road : streamed_roads()) {
    SCOPED_TRACE(road.name);
    const FakeModels& models = fake_models.at(road.name);
    auto streamed = [&](const std::string& model) {
      EventCollector events;
      auto invoker = road.make(server, one_attempt, model);
      const schema::LMOutput output = syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}));
      std::vector<std::pair<std::string, Json>> seen;
      for (const auto& event : events.events()) seen.emplace_back(event.type, event.value);
      return std::pair{output, seen};
    };
    const auto [expected, expected_events] = streamed(models.default_model);
    const auto [output, events] = streamed(models.opened_model);
    // The call took the streamed road, the one the lines come on.
    const RecordedRequest asked = server.requests().back();
    EXPECT_TRUE(asked.path.ends_with(":streamGenerateContent") || (asked.json && asked.json->value("stream", false)))
        << asked.path;
    EXPECT_EQ(output.text(), models.text);
    // Everything but the time the call took.
    Json read = output.to_json();
    Json default_read = expected.to_json();
    read.erase("duration");
    default_read.erase("duration");
    EXPECT_EQ(read, default_read);
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events, expected_events);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
