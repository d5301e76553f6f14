// The messages of a tool round: the assistant turn repeated to the model, the tool runs and the
// merge of their result messages.
#include <string_view>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "tool_results.hpp"

namespace zintra_ridizirad::lm_invoker {

using schema::LMOutputType;
using schema::Message;
using schema::MessageContent;
using zintra_core::Json;
using zintra_core::Task;

namespace {

bool is_tool_result_message(const Message& message) {
  for (const MessageContent& content : message.contents)
    if (!std::holds_alternative<schema::ToolResult>(content)) return false;
  return true;
}

}  // namespace

bool detail::has_adjacent_tool_results(const std::vector<Message>& messages) {
  bool previous_was_tool_result = false;
  for (const Message& message : messages) {
    const bool tool_result = is_tool_result_message(message);
    if (tool_result && previous_was_tool_result) return true;
    previous_was_tool_result = tool_result;
  }
  return false;
}

Message BaseLMInvoker::build_tool_call_message(const schema::LMOutput& lm_output) const {
  const std::string_view thinking = zintra_core::enums::value(LMOutputType::THINKING);
  const std::string_view text = zintra_core::enums::value(LMOutputType::TEXT);
  const std::string_view tool_call = zintra_core::enums::value(LMOutputType::TOOL_CALL);
  std::vector<MessageContent> contents;
  for (const schema::LMOutputItem& item : lm_output.outputs) {
    // A payload that does not suit its kind is not something the model said; it is left out, as
    // the typed accessors of LMOutput leave it out.
    if (item.type == thinking) {
      if (const auto* value = std::get_if<schema::Thinking>(&item.output)) contents.emplace_back(*value);
    } else if (item.type == text) {
      if (const auto* value = std::get_if<std::string>(&item.output)) contents.emplace_back(*value);
    } else if (item.type == tool_call) {
      if (const auto* value = std::get_if<schema::ToolCall>(&item.output)) contents.emplace_back(*value);
    }
  }
  return Message::assistant(std::move(contents));
}

std::vector<Message> BaseLMInvoker::merge_adjacent_tool_result_messages(const std::vector<Message>& messages) {
  std::vector<Message> merged;
  merged.reserve(messages.size());
  bool previous_was_tool_result = false;
  for (const Message& message : messages) {
    const bool tool_result = is_tool_result_message(message);
    if (tool_result && previous_was_tool_result) {
      auto& contents = merged.back().contents;
      contents.insert(contents.end(), message.contents.begin(), message.contents.end());
    } else {
      merged.push_back(message);
    }
    previous_was_tool_result = tool_result;
  }
  return merged;
}

Task<Message> BaseLMInvoker::invoke_tool(schema::ToolCall tool_call) {
  const auto& tools = tool_dict();
  auto found = tools.find(tool_call.name);
  if (found == tools.end())
    throw exceptions::RidiziradValueError("Tool " + zintra_core::pyfmt::repr(tool_call.name) +
                                          " not found in the tool dictionary. Add the tool to the tools list and "
                                          "retry.");
  // A copy: the tool runs to its end even when the invoker's tools are replaced meanwhile.
  const zintra_core::Tool tool = found->second;
  auto running = tool.invoke(std::move(tool_call.args));
  Json tool_output = co_await std::move(running);
  co_return Message::user(
      MessageContent(schema::ToolResult{.id = std::move(tool_call.id), .output = zintra_core::pyfmt::str(tool_output)}));
}

}  // namespace zintra_ridizirad::lm_invoker
