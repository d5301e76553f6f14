// The loopback fake server, dressed as OpenAI, Anthropic and Google Gen AI, for the providers' own
// SDKs to talk to (tests/sdk_check/check.mjs, run by scripts/sdk-check.sh). If their parsers accept
// what FakeServer writes, provider tests that script FakeServer the same way test against the
// real wire formats.
//
//   sdk_fake_server CA_PEM_FILE
//
// Starts three servers on 127.0.0.1 (plain HTTP, TLS, and TLS with a certificate for the wrong
// host), writes the test CA to CA_PEM_FILE, prints {"http":P,"https":P,"https_wrong_host":P} on
// one line, and serves until standard input closes or SIGTERM/SIGINT arrives. Each request is
// logged to standard error as "METHOD target".
//
// Requests pick their reply by what they ask for: "stream": true gets an event stream, the model
// "rate-limited" (OpenAI, Google) or "overloaded" (Anthropic) gets the provider's error reply.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_server.hpp"
#include "zintra_core/text/base64.hpp"

namespace {

using zintra_test_support::FakeServer;
using zintra_test_support::FakeServerOptions;
using zintra_test_support::Handler;
using zintra_test_support::Json;
using zintra_test_support::Ms;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;

constexpr Ms kEventGap{15};

bool wants_stream(const RecordedRequest& req) { return req.json && req.json->value("stream", false); }

std::string model_of(const RecordedRequest& req, const char* fallback) {
  if (req.json && req.json->contains("model") && (*req.json)["model"].is_string())
    return (*req.json)["model"].get<std::string>();
  return fallback;
}

bool accepts_gzip(const RecordedRequest& req) {
  auto enc = req.header("Accept-Encoding");
  return enc && enc->find("gzip") != std::string::npos;
}

// Little-endian float32s, as OpenAI sends embeddings with "encoding_format": "base64".
std::string float32_base64(const std::vector<float>& values) {
  std::string bytes;
  for (float f : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int s = 0; s < 32; s += 8) bytes += static_cast<char>((bits >> s) & 0xff);
  }
  return zintra_core::text::base64_encode(bytes);
}

SseScriptEvent named(std::string event, const Json& data, Ms delay = kEventGap) {
  return {.data = data.dump(), .event = std::move(event), .delay = delay};
}

// ---------------------------------------------------------------------------------------------
// OpenAI

Json openai_error_body(std::string message, std::string type, std::string code) {
  return {{"error", {{"message", std::move(message)}, {"type", std::move(type)}, {"param", nullptr}, {"code", std::move(code)}}}};
}

Reply openai_rate_limited() {
  return Reply::json(openai_error_body("Rate limit reached for gpt-4o-mini in organization org-fake on requests per min "
                                       "(RPM): Limit 3, Used 3, Requested 1. Please try again in 20s.",
                                       "requests", "rate_limit_exceeded"),
                     429)
      .with_header("retry-after", "20")
      .with_header("x-request-id", "req_fake_429");
}

const std::vector<std::string> kResponsesDeltas = {"The fake ", "server ", "speaks ", "Responses."};
constexpr const char* kResponseId = "resp_fake_0001";
constexpr const char* kResponseItemId = "msg_fake_0001";

Json response_message(const std::string& text, const char* status) {
  return {{"id", kResponseItemId},
          {"type", "message"},
          {"status", status},
          {"role", "assistant"},
          {"content", std::string_view(status) == "in_progress"
                          ? Json::array()
                          : Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
}

Json response_object(const std::string& model, const char* status, Json output, Json usage) {
  return {{"id", kResponseId},
          {"object", "response"},
          {"created_at", 1741476542},
          {"status", status},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"instructions", nullptr},
          {"max_output_tokens", nullptr},
          {"model", model},
          {"output", std::move(output)},
          {"parallel_tool_calls", true},
          {"previous_response_id", nullptr},
          {"reasoning", {{"effort", nullptr}, {"summary", nullptr}}},
          {"store", true},
          {"temperature", 1.0},
          {"text", {{"format", {{"type", "text"}}}}},
          {"tool_choice", "auto"},
          {"tools", Json::array()},
          {"top_p", 1.0},
          {"truncation", "disabled"},
          {"usage", std::move(usage)},
          {"user", nullptr},
          {"metadata", Json::object()}};
}

Json responses_usage() {
  return {{"input_tokens", 12},
          {"input_tokens_details", {{"cached_tokens", 0}}},
          {"output_tokens", 7},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", 19}};
}

Reply openai_responses(const RecordedRequest& req) {
  std::string model = model_of(req, "gpt-4.1-mini");
  if (model == "rate-limited") return openai_rate_limited();
  std::string text;
  for (const auto& d : kResponsesDeltas) text += d;
  Json done = response_object(model, "completed", Json::array({response_message(text, "completed")}), responses_usage());
  if (!wants_stream(req)) return Reply::json(done).with_header("x-request-id", "req_fake_responses");

  int seq = 0;
  auto event = [&](const std::string& type, Json fields) {
    Json data = {{"type", type}, {"sequence_number", seq++}};
    data.update(fields);
    return named(type, data);
  };
  Json pending = response_object(model, "in_progress", Json::array(), nullptr);
  Json ids = {{"item_id", kResponseItemId}, {"output_index", 0}, {"content_index", 0}};
  Json empty_part = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
  Json full_part = {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
  std::vector<SseScriptEvent> events;
  events.push_back(event("response.created", {{"response", pending}}));
  events.push_back(event("response.in_progress", {{"response", pending}}));
  events.push_back(event("response.output_item.added", {{"output_index", 0}, {"item", response_message("", "in_progress")}}));
  Json part_added = ids;
  part_added["part"] = empty_part;
  events.push_back(event("response.content_part.added", part_added));
  for (const auto& d : kResponsesDeltas) {
    Json delta = ids;
    delta["delta"] = d;
    delta["logprobs"] = Json::array();
    events.push_back(event("response.output_text.delta", delta));
  }
  Json text_done = ids;
  text_done["text"] = text;
  text_done["logprobs"] = Json::array();
  events.push_back(event("response.output_text.done", text_done));
  Json part_done = ids;
  part_done["part"] = full_part;
  events.push_back(event("response.content_part.done", part_done));
  events.push_back(event("response.output_item.done", {{"output_index", 0}, {"item", response_message(text, "completed")}}));
  events.push_back(event("response.completed", {{"response", done}}));
  return Reply::sse(std::move(events)).with_header("x-request-id", "req_fake_responses_stream");
}

const std::vector<std::string> kChatDeltas = {"Chat ", "chunks ", "arrive ", "in order."};

Json chat_usage() {
  return {{"prompt_tokens", 21},
          {"completion_tokens", 4},
          {"total_tokens", 25},
          {"prompt_tokens_details", {{"cached_tokens", 0}, {"audio_tokens", 0}}},
          {"completion_tokens_details",
           {{"reasoning_tokens", 0}, {"audio_tokens", 0}, {"accepted_prediction_tokens", 0}, {"rejected_prediction_tokens", 0}}}};
}

Reply openai_chat(const RecordedRequest& req) {
  std::string model = model_of(req, "gpt-4o-mini");
  if (model == "rate-limited") return openai_rate_limited();
  std::string text;
  for (const auto& d : kChatDeltas) text += d;
  Json head = {{"id", "chatcmpl-fake0001"}, {"object", "chat.completion"}, {"created", 1741570283}, {"model", model}};
  if (!wants_stream(req)) {
    Json body = head;
    body["choices"] = Json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}, {"annotations", Json::array()}}},
                                    {"logprobs", nullptr},
                                    {"finish_reason", "stop"}}});
    body["usage"] = chat_usage();
    body["service_tier"] = "default";
    body["system_fingerprint"] = "fp_fake";
    return Reply::json(body);
  }
  bool include_usage = req.json->contains("stream_options") && (*req.json)["stream_options"].value("include_usage", false);
  head["object"] = "chat.completion.chunk";
  head["system_fingerprint"] = "fp_fake";
  auto chunk = [&](Json delta, Json finish_reason) {
    Json c = head;
    c["choices"] = Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish_reason)}}});
    if (include_usage) c["usage"] = nullptr;
    return SseScriptEvent{.data = c.dump(), .delay = kEventGap};
  };
  std::vector<SseScriptEvent> events;
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr));
  for (const auto& d : kChatDeltas) events.push_back(chunk({{"content", d}}, nullptr));
  events.push_back(chunk(Json::object(), "stop"));
  if (include_usage) {
    Json last = head;
    last["choices"] = Json::array();
    last["usage"] = chat_usage();
    events.push_back({.data = last.dump(), .delay = kEventGap});
  }
  events.push_back({.data = "[DONE]", .delay = kEventGap});
  return Reply::sse(std::move(events));
}

const std::vector<float> kEmbedding = {0.5f, -0.25f, 0.125f, 1.0f, -0.0625f, 0.75f};

Reply openai_embeddings(const RecordedRequest& req) {
  std::string model = model_of(req, "text-embedding-3-small");
  std::string format = req.json ? req.json->value("encoding_format", "float") : "float";
  Json vector = format == "base64" ? Json(float32_base64(kEmbedding)) : Json(kEmbedding);
  Json body = {{"object", "list"},
               {"data", Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", vector}}})},
               {"model", model},
               {"usage", {{"prompt_tokens", 5}, {"total_tokens", 5}}}};
  Reply reply = Reply::json(body);
  // The API compresses when the client allows it; the SDK must undo it.
  if (accepts_gzip(req)) reply.gzipped();
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Anthropic

constexpr const char* kMessageId = "msg_fake_0001";

Json anthropic_message(const std::string& model, Json content, Json stop_reason, Json usage) {
  return {{"id", kMessageId},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", std::move(content)},
          {"stop_reason", std::move(stop_reason)},
          {"stop_sequence", nullptr},
          {"usage", std::move(usage)}};
}

Json anthropic_usage(int output_tokens) {
  return {{"input_tokens", 14},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"output_tokens", output_tokens},
          {"service_tier", "standard"}};
}

Reply anthropic_messages(const RecordedRequest& req) {
  std::string model = model_of(req, "claude-sonnet-4-5");
  if (model == "overloaded")
    return Reply::json({{"type", "error"},
                        {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}},
                        {"request_id", "req_fake_529"}},
                       529)
        .with_header("request-id", "req_fake_529");
  const std::string text = "Grüße aus dem Testnetz.";
  if (!wants_stream(req)) {
    // Chunked JSON, cut in two pieces that arrive apart.
    std::string body = anthropic_message(model, Json::array({{{"type", "text"}, {"text", text}}}), "end_turn",
                                         anthropic_usage(9))
                           .dump();
    std::size_t half = body.size() / 2;
    Reply reply = Reply::chunks({body.substr(0, half), body.substr(half)}, "application/json");
    reply.pieces[1].delay = kEventGap;
    return reply.with_header("request-id", "req_fake_messages");
  }
  auto delta = [](const std::string& piece) {
    return Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}};
  };
  std::vector<SseScriptEvent> events;
  events.push_back(named("message_start", {{"type", "message_start"},
                                           {"message", anthropic_message(model, Json::array(), nullptr, anthropic_usage(1))}}));
  events.push_back(named("content_block_start", {{"type", "content_block_start"},
                                                 {"index", 0},
                                                 {"content_block", {{"type", "text"}, {"text", ""}}}}));
  events.push_back(named("ping", {{"type", "ping"}}));
  // The first delta arrives in two pieces, cut inside the two bytes of "ü": the SDK has to join
  // both the event and the character.
  std::string first = "event: content_block_delta\ndata: " + delta("Grüße ").dump() + "\n\n";
  std::size_t cut = first.find("\xc3\xbc") + 1;
  events.push_back({.delay = kEventGap, .raw = first.substr(0, cut)});
  events.push_back({.delay = kEventGap, .raw = first.substr(cut)});
  events.push_back(named("content_block_delta", delta("aus dem ")));
  events.push_back(named("content_block_delta", delta("Testnetz.")));
  events.push_back(named("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  events.push_back(named("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 9}}}}));
  events.push_back(named("message_stop", {{"type", "message_stop"}}));
  return Reply::sse(std::move(events)).with_header("request-id", "req_fake_messages_stream");
}

// ---------------------------------------------------------------------------------------------
// Google Gen AI

const std::vector<std::string> kGeminiDeltas = {"Gemini ", "streams ", "with CRLF."};

Json gemini_response(const std::string& model, const std::string& text, bool last, int candidate_tokens) {
  Json candidate = {{"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}}, {"index", 0}};
  if (last) candidate["finishReason"] = "STOP";
  Json usage = {{"promptTokenCount", 8}};
  if (candidate_tokens > 0) usage["candidatesTokenCount"] = candidate_tokens;
  usage["totalTokenCount"] = 8 + candidate_tokens;
  usage["promptTokensDetails"] = Json::array({{{"modality", "TEXT"}, {"tokenCount", 8}}});
  return {{"candidates", Json::array({candidate})},
          {"usageMetadata", usage},
          {"modelVersion", model},
          {"responseId", "fake-gemini-0001"}};
}

Reply gemini_rate_limited() {
  return Reply::json({{"error",
                       {{"code", 429},
                        {"message", "Resource has been exhausted (e.g. check quota)."},
                        {"status", "RESOURCE_EXHAUSTED"}}}},
                     429);
}

Handler gemini_generate(std::string model) {
  return [model](const RecordedRequest&) {
    std::string text;
    for (const auto& d : kGeminiDeltas) text += d;
    return Reply::json(gemini_response(model, text, true, 5));
  };
}

// Google's event stream ends its lines with CRLF.
Handler gemini_stream(std::string model) {
  return [model](const RecordedRequest&) {
    std::vector<SseScriptEvent> events;
    for (std::size_t i = 0; i < kGeminiDeltas.size(); ++i) {
      bool last = i + 1 == kGeminiDeltas.size();
      Json chunk = gemini_response(model, kGeminiDeltas[i], last, last ? 5 : 0);
      events.push_back({.delay = kEventGap, .raw = "data: " + chunk.dump() + "\r\n\r\n"});
    }
    return Reply::sse(std::move(events));
  };
}

// ---------------------------------------------------------------------------------------------

Handler logged(Handler inner) {
  return [inner = std::move(inner)](const RecordedRequest& req) {
    std::cerr << req.method << ' ' << req.target << std::endl;
    return inner(req);
  };
}

void register_routes(FakeServer& server) {
  server.on("POST", "/v1/responses", logged(openai_responses));
  server.on("POST", "/v1/chat/completions", logged(openai_chat));
  server.on("POST", "/v1/embeddings", logged(openai_embeddings));
  server.on("POST", "/v1/messages", logged(anthropic_messages));
  const std::string gemini = "gemini-2.0-flash";
  server.on("POST", "/v1beta/models/" + gemini + ":generateContent", logged(gemini_generate(gemini)));
  server.on("POST", "/v1beta/models/" + gemini + ":streamGenerateContent", logged(gemini_stream(gemini)));
  server.on("POST", "/v1beta/models/rate-limited:generateContent", logged([](const RecordedRequest&) { return gemini_rate_limited(); }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sdk_fake_server CA_PEM_FILE\n";
    return 2;
  }
  // Blocked here, before the server threads start, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeServer plain;
  FakeServer tls({.tls = true});
  FakeServer wrong_host({.tls = true, .wrong_host = true});
  for (FakeServer* s : {&plain, &tls, &wrong_host}) register_routes(*s);
  {
    std::ofstream ca(argv[1], std::ios::binary | std::ios::trunc);
    ca << FakeServer::ca_pem();
    if (!ca.flush()) {
      std::cerr << "sdk_fake_server: cannot write " << argv[1] << "\n";
      return 1;
    }
  }
  std::cout << Json{{"http", plain.port()}, {"https", tls.port()}, {"https_wrong_host", wrong_host.port()}}.dump()
            << std::endl;

  // The parent holds our standard input: when it goes away, so do we.
  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
