/*
 * Plays the Bedrock runtime service for tests by registering signed routes on a FakeServer. A
 * request first passes refusal, which recomputes its SigV4 signature and then checks its media
 * formats; after that the route's own lambda builds the reply. Streams start as a list of one-key
 * JSON events, which frames_of turns into binary event-stream frames and stream_reply cuts into
 * chunks. The same kind of event list can be folded by converse_from_events into a plain Converse
 * reply, so a test can compare both transports on equal content. Error routes differ in where the
 * failure shows: as an HTTP status, as a frame inside the stream, or as a body that stops early.
 */
#include "support/bedrock_fake.hpp"

#include <algorithm>
#include <map>
#include <regex>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/aws/event_stream.hpp"
#include "zintra_clients/transport/url.hpp"

namespace zintra_test_support::bedrock_fake {

// Returns the reason for a mismatch, or nullopt when the signature holds. The signature is
// computed afresh from the recorded request, taking date, region, service and signed header names
// from what the client declared, so a change to a signed part after signing gives "signature
// mismatch".
std::optional<std::string> sigv4_verify(const RecordedRequest& request, const std::string& secret) {
  auto authorization = request.header("authorization");
  if (!authorization) return "no Authorization header";
  // Groups are 1 key id, 2 scope date, 3 region, 4 service, 5 signed header names, 6 signature;
  // the code below reads them by number, so a new group shifts those uses. The whole header has to
  // match, with one optional space after each comma and a lowercase hex signature.
  static const std::regex shape(
      R"(AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64}))");
  std::smatch m;
  if (!std::regex_match(*authorization, m, shape)) return "malformed Authorization header";
  auto amz_date = request.header("x-amz-date");
  // The first eight characters of the timestamp are its day: 20250102T030405Z belongs to scope
  // date 20250102.
  if (!amz_date || amz_date->substr(0, 8) != m[2].str()) return "X-Amz-Date does not match the scope";
  std::string payload_hash = zintra_clients::aws::sha256_hex(request.body);
  // The declared hash is optional. When it is there it is compared first, which gives a clearer
  // reason than a signature mismatch; the signature below uses the hash of the body that arrived
  // either way.
  if (auto declared = request.header("x-amz-content-sha256"); declared && *declared != payload_hash)
    return "X-Amz-Content-Sha256 does not match the body";
  std::vector<std::string> names;
  std::string list = m[5].str();
  // The bound is <= with end + 1 as the next start, so the last name, which has no semicolon after
  // it, ends the loop. For "host;x-amz-date" (15 characters) the names end at 4 and 15, and start
  // becomes 16.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  zintra_clients::transport::Headers headers;
  for (const auto& [n, v] : request.headers) headers.add(n, v);
  // The scheme and host only turn the recorded target into a full URL for sigv4_parts.
  std::string url = "http://fake" + request.target;
  auto parts = zintra_clients::aws::sigv4_parts(request.method, url, headers, names, payload_hash, secret, *amz_date,
                                                m[3].str(), m[4].str());
  if (parts.signature != m[6].str()) return "signature mismatch";
  return std::nullopt;
}

Json converse_reply() {
  return {{"output", {{"message", {{"role", "assistant"}, {"content", Json::array({{{"text", kText}}})}}}}},
          {"stopReason", "end_turn"},
          {"usage", {{"inputTokens", 12}, {"outputTokens", 5}, {"totalTokens", 17}}},
          {"metrics", {{"latencyMs", 42}}}};
}

// A text block, then a tool call whose input JSON arrives in two fragments, neither of which
// parses alone. Block 0 opens with a delta and no contentBlockStart, while the tool block has one
// to carry its id and name. Routes below pick events by position (0 to 3), so inserting one near
// the front changes what they send.
std::vector<Json> stream_events() {
  const Json usage = {{"inputTokens", 30}, {"outputTokens", 12}, {"totalTokens", 42},
                      {"cacheReadInputTokens", 20}, {"cacheWriteInputTokens", 5}};
  std::vector<Json> events = {
      {{"messageStart", {{"role", "assistant"}}}},
      {{"contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hello, "}}}}}},
      {{"contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "streamed world."}}}}}},
      {{"contentBlockStop", {{"contentBlockIndex", 0}}}},
      {{"contentBlockStart", {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "tooluse_1"}, {"name", "get_weather"}}}}}}}},
      {{"contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"city\": "}}}}}}}},
      {{"contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "\"Paris\"}"}}}}}}}},
      {{"contentBlockStop", {{"contentBlockIndex", 1}}}},
      {{"messageStop", {{"stopReason", "tool_use"}}}},
      {{"metadata", {{"usage", usage}, {"metrics", {{"latencyMs", 321}}}}}},
  };
  // The service pads every payload with "p" so that lengths reveal nothing.
  const std::string padding = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0";
  // Each event has a single key, so begin() is its payload. The padding grows by five characters
  // per event, from 1 to 46 for the ten events here; substr would clip it at the 53 available.
  for (std::size_t i = 0; i < events.size(); ++i) events[i].begin().value()["p"] = padding.substr(0, 1 + i * 5);
  return events;
}

// The event type travels in a header and the payload holds only the inner object, without the key
// that names the event.
std::string event_frame(const std::string& type, const Json& payload) {
  using V = zintra_clients::aws::EventHeaderValue;
  zintra_clients::aws::EventMessage m;
  m.headers = {{":event-type", V{.type = V::Type::string, .bytes = type}},
               {":content-type", V{.type = V::Type::string, .bytes = "application/json"}},
               {":message-type", V{.type = V::Type::string, .bytes = "event"}}};
  m.payload = payload.dump();
  return zintra_clients::aws::encode_event_message(m);
}

// An exception names its type in a header and carries its message as JSON in the payload, unlike
// error_frame.
std::string exception_frame(const std::string& type, const std::string& message) {
  using V = zintra_clients::aws::EventHeaderValue;
  zintra_clients::aws::EventMessage m;
  m.headers = {{":exception-type", V{.type = V::Type::string, .bytes = type}},
               {":content-type", V{.type = V::Type::string, .bytes = "application/json"}},
               {":message-type", V{.type = V::Type::string, .bytes = "exception"}}};
  m.payload = Json{{"message", message}}.dump();
  return zintra_clients::aws::encode_event_message(m);
}

// Code and message both sit in headers and the payload stays empty, so a reader that looks for the
// message in the body finds none.
std::string error_frame(const std::string& code, const std::string& message) {
  using V = zintra_clients::aws::EventHeaderValue;
  zintra_clients::aws::EventMessage m;
  m.headers = {{":error-code", V{.type = V::Type::string, .bytes = code}},
               {":error-message", V{.type = V::Type::string, .bytes = message}},
               {":message-type", V{.type = V::Type::string, .bytes = "error"}}};
  return zintra_clients::aws::encode_event_message(m);
}

// The frames of a stream, cut into chunks across frame boundaries (every third chunk boundary
// falls inside a frame), as a real body arrives.
Reply stream_reply(const std::vector<std::string>& frames, bool cut_last) {
  std::string all;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string& f = frames[i];
    // With cut_last the final frame gives only its first half, so the body ends inside a frame: 50
    // bytes of a 100-byte one.
    all += cut_last && i + 1 == frames.size() ? f.substr(0, f.size() / 2) : f;
  }
  std::vector<std::string> chunks;
  for (std::size_t at = 0, n = 0; at < all.size(); ++n) {
    // Sizes repeat as 7, 61, 61. A 200-byte body becomes 7, 61, 61, 7, 61 and 3, as substr
    // shortens the last chunk. The first cut lies inside the 12-byte prelude of the first frame,
    // so a reader has to buffer before it knows the frame length.
    std::size_t size = n % 3 == 0 ? 7 : 61;
    chunks.push_back(all.substr(at, size));
    at += size;
  }
  return Reply::chunks(std::move(chunks), "application/vnd.amazon.eventstream").with_header("x-amzn-RequestId", "fake-request-id");
}

// Reads only the first key of each event, so an event must be an object with exactly one key, and
// not empty.
std::vector<std::string> frames_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) out.push_back(event_frame(e.begin().key(), e.begin().value()));
  return out;
}

// Folds a stream into the reply Converse would give for it. Blocks are gathered by
// contentBlockIndex in an ordered map, so the content array follows index order even if events of
// several blocks interleave; gaps in the indexes close up.
Json converse_from_events(const std::vector<Json>& events) {
  std::map<std::int64_t, Json> blocks;
  // Tool input is kept apart as text because its fragments become valid JSON only once joined.
  std::map<std::int64_t, std::string> inputs;
  Json reply = {{"output", {{"message", {{"role", "assistant"}, {"content", Json::array()}}}}}};
  auto index_of = [](const Json& payload) { return payload.value("contentBlockIndex", std::int64_t{0}); };
  for (const Json& event : events) {
    for (auto it = event.begin(); it != event.end(); ++it) {
      const Json& payload = it.value();
      if (it.key() == "contentBlockStart") {
        const Json& start = payload.at("start");
        // Only toolUse starts create a block. Another kind, such as the toolResult in
        // shapes_events, leaves no entry and so no content.
        if (auto tool = start.find("toolUse"); tool != start.end()) {
          blocks[index_of(payload)] = {{"toolUse", {{"toolUseId", (*tool)["toolUseId"]}, {"name", (*tool)["name"]}}}};
          // Indexing creates an empty entry on purpose: a tool call without input deltas still
          // reaches the parse below and gets the input {}.
          inputs[index_of(payload)];
        }
      } else if (it.key() == "contentBlockDelta") {
        const Json& delta = payload["delta"];
        Json& block = blocks[index_of(payload)];
        // A text block may begin with its first delta, when the map has just made a null value;
        // value() in the next step throws on null, so it becomes an object first.
        if (block.is_null()) block = Json::object();
        if (delta.contains("text")) block["text"] = block.value("text", std::string()) + delta["text"].get<std::string>();
        if (delta.contains("toolUse")) inputs[index_of(payload)] += delta["toolUse"]["input"].get<std::string>();
      } else if (it.key() == "messageStop") {
        reply["stopReason"] = payload["stopReason"];
      } else if (it.key() == "metadata") {
        // A later metadata event replaces the usage of an earlier one, with no adding up. Usage
        // and metrics are taken separately, so an event with only one of them keeps the other.
        if (payload.contains("usage")) reply["usage"] = payload["usage"];
        if (payload.contains("metrics")) reply["metrics"] = payload["metrics"];
      }
    }
  }
  // Has to run before the blocks are moved into the reply. The fragments {"city": and "Paris"}
  // join into {"city": "Paris"}; text that is not JSON once joined throws here.
  for (auto& [index, input] : inputs) blocks[index]["toolUse"]["input"] = Json::parse(input.empty() ? "{}" : input);
  for (auto& [index, block] : blocks)
    if (!block.empty()) reply["output"]["message"]["content"].push_back(std::move(block));
  return reply;
}

// Stream shapes that trip a simple reader: a start of a kind other than toolUse, an empty text
// delta, a tool call with no input, and two metadata events. Folded, they give the text "Checking
// both.", get_weather with {"city": "Paris"}, get_time with {}, and the second usage, 20 in and 7
// out.
std::vector<Json> shapes_events() {
  auto delta = [](int index, Json delta) {
    return Json{{"contentBlockDelta", {{"contentBlockIndex", index}, {"delta", std::move(delta)}}}};
  };
  auto stop = [](int index) { return Json{{"contentBlockStop", {{"contentBlockIndex", index}}}}; };
  auto tool_start = [](int index, const char* id, const char* name) {
    return Json{{"contentBlockStart", {{"contentBlockIndex", index}, {"start", {{"toolUse", {{"toolUseId", id}, {"name", name}}}}}}}};
  };
  return {
      {{"messageStart", {{"role", "assistant"}}}},
      {{"contentBlockStart", {{"contentBlockIndex", 0}, {"start", {{"toolResult", {{"toolUseId", "tooluse_0"}}}}}}}},
      stop(0),
      delta(1, {{"text", ""}}),
      delta(1, {{"text", "Checking "}}),
      delta(1, {{"text", "both."}}),
      stop(1),
      tool_start(2, "tooluse_1", "get_weather"),
      delta(2, {{"toolUse", {{"input", "{\"city\": "}}}}),
      delta(2, {{"toolUse", {{"input", "\"Paris\"}"}}}}),
      stop(2),
      tool_start(3, "tooluse_2", "get_time"),
      stop(3),
      {{"messageStop", {{"stopReason", "tool_use"}}}},
      {{"metadata", {{"usage", {{"inputTokens", 3}, {"outputTokens", 1}, {"totalTokens", 4}}}}}},
      {{"metadata",
        {{"usage", {{"inputTokens", 20}, {"outputTokens", 7}, {"totalTokens", 27}, {"cacheReadInputTokens", 10},
                    {"cacheWriteInputTokens", 5}}},
         {"metrics", {{"latencyMs", 99}}}}}},
  };
}

Reply converse_reply_of(const std::vector<Json>& events) {
  return Reply::json(converse_from_events(events)).with_header("x-amzn-RequestId", "fake-request-id");
}

Reply stream_reply_of(const std::vector<Json>& events) { return stream_reply(frames_of(events)); }

// Returns a 400 for the first media block whose format is not in the list for its kind, or nullopt
// to let the request through. Bodies without "messages", and blocks of other kinds, are not
// judged.
std::optional<Reply> refuse_formats(const RecordedRequest& request) {
  if (!request.json || !request.json->is_object() || !request.json->contains("messages")) return std::nullopt;
  static const std::map<std::string, std::vector<std::string>> kFormats = {
      {"image", {"gif", "jpeg", "png", "webp"}},
      {"video", {"flv", "mkv", "mov", "mp4", "mpeg", "mpg", "three_gp", "webm", "wmv"}},
      {"document", {"csv", "doc", "docx", "html", "md", "pdf", "txt", "xls", "xlsx"}}};
  const Json& messages = (*request.json)["messages"];
  for (std::size_t m = 0; m < messages.size(); ++m) {
    // value() returns a copy, which the const reference keeps alive for the loop; a message
    // without content counts as an empty array.
    const Json& content = messages[m].value("content", Json::array());
    for (std::size_t c = 0; c < content.size(); ++c) {
      for (const auto& [kind, allowed] : kFormats) {
        auto block = content[c].find(kind);
        if (block == content[c].end()) continue;
        // A block that names no format ends up with an empty one, is not found in the list, and is
        // refused as well.
        const std::string format = block->value("format", std::string());
        if (std::find(allowed.begin(), allowed.end(), format) != allowed.end()) continue;
        std::string set;
        for (const auto& a : allowed) set += (set.empty() ? "" : ", ") + a;
        // Positions in the message count from one: the second block of the first message, an
        // image, is reported at 'messages.1.member.content.2.member.image.format'.
        return Reply::json({{"message", "1 validation error detected: Value '" + format + "' at 'messages." +
                                            std::to_string(m + 1) + ".member.content." + std::to_string(c + 1) +
                                            ".member." + kind + ".format' failed to satisfy constraint: Member must "
                                            "satisfy enum value set: [" + set + "]"}},
                           400)
            .with_header("x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/")
            .with_header("x-amzn-RequestId", "fake-request-id");
      }
    }
  }
  return std::nullopt;
}

namespace {

Reply signature_refused(const std::string& why) {
  return Reply::json({{"message", "The request signature we calculated does not match the signature you provided. (" +
                                      why + ")"}},
                     403)
      .with_header("x-amzn-ErrorType", "InvalidSignatureException:http://internal.amazon.com/coral/com.amazon.coral.service/")
      .with_header("x-amzn-RequestId", "fake-request-id");
}

}  // namespace

// The signature is checked before the formats, so a request wrong in both gets the 403 and not the
// 400.
std::optional<Reply> refusal(const RecordedRequest& request, const std::string& secret) {
  if (auto why = sigv4_verify(request, secret)) return signature_refused(*why);
  return refuse_formats(request);
}

void add_routes(FakeServer& server, std::string secret, const std::function<Handler(Handler)>& wrap) {
  // Called only while add_routes runs, so holding wrap by reference is enough; the handler inside
  // outlives this call and keeps its own copies of secret and reply. wrap goes around the
  // signature check, so it receives requests that are about to be refused too. It is called for
  // every route here and must hold a callable.
  auto signed_route = [secret, &wrap](std::function<Reply(const RecordedRequest&)> reply) {
    return wrap([secret, reply](const RecordedRequest& r) {
      if (auto refused = refusal(r, secret)) return *refused;
      return reply(r);
    });
  };
  server.on("POST", std::string("/model/") + kThrottledModel + "/converse", signed_route([](const RecordedRequest&) {
              return Reply::json({{"message", "Too many requests, please wait before trying again."}}, 429)
                  .with_header("x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/")
                  .with_header("x-amzn-RequestId", "fake-request-id");
            }));
  server.on("POST", std::string("/model/") + kStreamThrottledModel + "/converse-stream",
            signed_route([](const RecordedRequest&) {
              auto events = stream_events();
              // The message start and both text deltas go out before the exception, so a client
              // has already received "Hello, streamed world." when the throttling arrives.
              auto frames = frames_of({events[0], events[1], events[2]});
              frames.push_back(exception_frame("throttlingException", "Too many tokens, please wait before trying again."));
              return stream_reply(frames);
            }));
  server.on("POST", std::string("/model/") + kStreamErrorFrameModel + "/converse-stream",
            signed_route([](const RecordedRequest&) {
              auto events = stream_events();
              auto frames = frames_of({events[0], events[1], events[2]});
              // Same opening as the throttled stream, but the failure comes as an error frame,
              // whose code and message a client must read from headers.
              frames.push_back(error_frame("InternalFailure", "The request processing has failed."));
              return stream_reply(frames);
            }));
  server.on("POST", std::string("/model/") + kStreamCutModel + "/converse-stream", signed_route([](const RecordedRequest&) {
              auto events = stream_events();
              // The contentBlockStop frame is the one halved; no messageStop or metadata follows.
              return stream_reply(frames_of({events[0], events[1], events[2], events[3]}), true);
            }));
  server.on("POST", std::string("/model/") + kStreamPageModel + "/converse-stream", signed_route([](const RecordedRequest&) {
              return Reply::text(kLoginPage, 200, "text/html; charset=utf-8");
            }));
  server.on("POST", std::string("/model/") + kStreamLabelledPageModel + "/converse-stream",
            signed_route([](const RecordedRequest&) {
              // The same page under the event-stream content type, so a client can only notice it
              // by failing to decode the frames.
              return Reply::text(kLoginPage, 200, "application/vnd.amazon.eventstream");
            }));
  server.on("POST", std::string("/model/") + kInvalidModel + "/converse-stream", signed_route([](const RecordedRequest&) {
              return Reply::json({{"message", "The provided model identifier is invalid."}}, 400)
                  .with_header("x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/")
                  .with_header("x-amzn-RequestId", "fake-request-id");
            }));
  // Throttled before the stream opens: the body is plain JSON with status 429, where
  // kStreamThrottledModel fails after frames have been sent.
  server.on("POST", std::string("/model/") + kThrottledModel + "/converse-stream", signed_route([](const RecordedRequest&) {
              return Reply::json({{"message", "Too many requests, please wait before trying again."}}, 429)
                  .with_header("x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/")
                  .with_header("x-amzn-RequestId", "fake-request-id");
            }));
  // Both routes draw on shapes_events, so the whole reply and the assembled stream should describe
  // the same message.
  server.on("POST", std::string("/model/") + kShapesModel + "/converse",
            signed_route([](const RecordedRequest&) { return converse_reply_of(shapes_events()); }));
  server.on("POST", std::string("/model/") + kShapesModel + "/converse-stream",
            signed_route([](const RecordedRequest&) { return stream_reply_of(shapes_events()); }));
  for (std::string id : {std::string(kModel), std::string(kProfileArn)}) {
    // A profile ARN contains characters with a meaning in URLs, such as colons, so the id is
    // quoted before it becomes part of the path.
    std::string segment = zintra_clients::transport::quote(id, "");
    server.on("POST", "/model/" + segment + "/converse", signed_route([](const RecordedRequest&) {
                return Reply::json(converse_reply()).with_header("x-amzn-RequestId", "fake-request-id");
              }));
    server.on("POST", "/model/" + segment + "/converse-stream",
              signed_route([](const RecordedRequest&) { return stream_reply(frames_of(stream_events())); }));
    server.on("POST", "/model/" + segment + "/invoke", signed_route([](const RecordedRequest& r) {
                // Echoes the size of the body and not its content: a 17-byte request gets
                // "echo:17", which shows how many bytes arrived.
                return Reply::text("{\"outputText\":\"echo:" + std::to_string(r.body.size()) + "\"}", 200,
                                   "application/json");
              }));
  }
  server.on("GET", std::string("/inference-profiles/") + kProfileId, signed_route([](const RecordedRequest&) {
              return Reply::json({{"inferenceProfileId", kProfileId},
                                  {"inferenceProfileArn", kProfileArn},
                                  {"models", Json::array({{{"modelArn",
                                                             "arn:aws:bedrock:us-east-1::foundation-model/anthropic.claude-3-haiku-20240307-v1:0"}}})},
                                  {"status", "ACTIVE"},
                                  {"type", "APPLICATION"}});
            }));
  // Gets the same secret and wrap, so one call to add_routes sets up the embedding routes as well.
  add_embedding_routes(server, secret, wrap);
}

}  // namespace zintra_test_support::bedrock_fake
