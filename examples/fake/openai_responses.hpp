/*
 * Builds the JSON a fake model sends back, either as one body or as a scripted event stream. A
 * handler makes output items with the item builders, puts them in an array and passes it to reply
 * together with the parsed request. The request's stream flag picks the form, and both forms end
 * in the same completed response object. Nothing is kept between calls, so the ids are the same in
 * each reply.
 */
#pragma once
// Replies in the wire format of OpenAI's Responses API (POST /v1/responses), for the examples'
// fake server: a response object, or the server-sent events that stream one.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake/fake_server.hpp"

namespace example_fake::openai {

using Json = nlohmann::ordered_json;

inline Json message_item(const std::string& text) {
  return {{"id", "msg_fake_1"}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
          {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
}

// The arguments travel as a string holding JSON, not as a nested object: {"city": "Oslo"} is sent
// as the text {"city":"Oslo"}, which the client must parse again.
inline Json function_call_item(const std::string& name, const Json& arguments) {
  return {{"id", "fc_fake_1"}, {"type", "function_call"}, {"status", "completed"},
          {"call_id", "call_fake_1"}, {"name", name}, {"arguments", arguments.dump()}};
}

inline Json response_object(const std::string& model, const std::string& status, Json output) {
  return {{"id", "resp_fake_1"}, {"object", "response"}, {"created_at", 1767225600}, {"status", status},
          {"error", nullptr}, {"incomplete_details", nullptr}, {"model", model}, {"output", std::move(output)},
          {"parallel_tool_calls", true}, {"tool_choice", "auto"}, {"tools", Json::array()},
          {"usage", {{"input_tokens", 20}, {"input_tokens_details", {{"cached_tokens", 0}}}, {"output_tokens", 10},
                     {"output_tokens_details", {{"reasoning_tokens", 0}}}, {"total_tokens", 30}}}};
}

// The reply to a request: streamed when the request asks for it, a text split into a few deltas.
inline Reply reply(const Json& request, const Json& output) {
  const std::string model = request.value("model", "gpt-4.1-mini");
  Json done = response_object(model, "completed", output);
  if (!request.value("stream", false)) return {.body = done.dump()};

  std::string sse;
  int sequence = 0;
  // Numbers the events from 0 in sending order, so calls must follow the order of the stream. The
  // empty line after the data ends each event.
  auto event = [&](const std::string& type, Json fields) {
    Json data = {{"type", type}, {"sequence_number", sequence++}};
    data.update(fields);
    sse += "event: " + type + "\ndata: " + data.dump() + "\n\n";
  };
  event("response.created", {{"response", response_object(model, "in_progress", Json::array())}});
  for (std::size_t index = 0; index < output.size(); ++index) {
    const Json& item = output[index];
    // Changes go to a copy, because the untouched item is sent again in output_item.done.
    Json added = item;
    added["status"] = "in_progress";
    Json at = {{"item_id", item["id"]}, {"output_index", index}};
    if (item["type"] == "message") {
      added["content"] = Json::array();
      event("response.output_item.added", {{"output_index", index}, {"item", added}});
      at["content_index"] = 0;
      const std::string text = item["content"][0]["text"];
      // Steps of 8 bytes, the last one shorter: a text of 30 bytes gives deltas of 8, 8, 8 and 6.
      // An empty text gives no delta, but still its done event.
      for (std::size_t start = 0; start < text.size(); start += 8) {
        Json delta = at;
        delta["delta"] = text.substr(start, 8);
        delta["logprobs"] = Json::array();
        event("response.output_text.delta", delta);
      }
      Json text_done = at;
      text_done["text"] = text;
      text_done["logprobs"] = Json::array();
      event("response.output_text.done", text_done);
    } else {
      // Any item that isn't a message lands here, so it must have id, name and arguments.
      added["arguments"] = "";
      event("response.output_item.added", {{"output_index", index}, {"item", added}});
      Json delta = at;
      delta["delta"] = item["arguments"];
      event("response.function_call_arguments.delta", delta);
      Json args_done = at;
      args_done["arguments"] = item["arguments"];
      args_done["name"] = item["name"];
      event("response.function_call_arguments.done", args_done);
    }
    event("response.output_item.done", {{"output_index", index}, {"item", item}});
  }
  event("response.completed", {{"response", done}});
  return {.content_type = "text/event-stream", .body = sse};
}

}  // namespace example_fake::openai
