// From the caller's input to the messages and configuration of a request.
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/input_transformer/input_transformer_chain.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace pyfmt = zintra_core::pyfmt;
using exceptions::RidiziradValueError;
using schema::Attachment;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;
using zintra_core::Kwargs;

namespace {

// The JSON a caller's input carries (message metadata, tool-call arguments) is copied, compared
// and written with the request, each a recursion as deep as the value: one nested past
// MAX_JSON_DEPTH (only a value built in process can be) is refused before the input is copied.
void check_json_in(const MessageContent& content) {
  if (const auto* call = std::get_if<schema::ToolCall>(&content);
      call && zintra_core::json_depth(call->args) > zintra_core::MAX_JSON_DEPTH)
    throw RidiziradValueError("Invalid tool call " + pyfmt::repr(call->name) + ": its arguments are nested deeper than " +
                              std::to_string(zintra_core::MAX_JSON_DEPTH) + " levels. Fix the message and retry.");
}

void check_json_in(const schema::LMInput& input) {
  if (const auto* list = std::get_if<std::vector<Message>>(&input)) {
    for (const Message& message : *list) {
      if (zintra_core::json_depth(message.metadata) > zintra_core::MAX_JSON_DEPTH)
        throw RidiziradValueError("Invalid message metadata: nested deeper than " +
                                  std::to_string(zintra_core::MAX_JSON_DEPTH) + " levels. Fix the message and retry.");
      for (const MessageContent& content : message.contents) check_json_in(content);
    }
  } else if (const auto* contents = std::get_if<std::vector<MessageContent>>(&input)) {
    for (const MessageContent& content : *contents) check_json_in(content);
  }
}

bool holds_attachment(const Message& message) {
  for (const MessageContent& content : message.contents)
    if (const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content); attachment && *attachment)
      return true;
  return false;
}

// {**target, **other} in place, as `target = target.merged(other)` makes it: runs on every call,
// so the target is neither copied nor grown member by member (a growing ordered object copies its
// members). A handle in `other` goes through merged(), which carries it.
void merge_into(Kwargs& target, const Kwargs& other) {
  if (other.empty()) return;
  const zintra_core::Json& values = other.values();
  if (other.size() != values.size()) {
    target = target.merged(other);
    return;
  }
  auto& members = target.mutable_values().get_ref<zintra_core::Json::object_t&>();
  members.reserve(members.size() + values.size());
  for (const std::string& key : other.keys()) target.update(key, *values.find(key));
}

}  // namespace

std::vector<Message> BaseLMInvoker::apply_attachment_context(std::vector<Message> messages) const {
  for (Message& message : messages) {
    if (message.role != MessageRole::USER || !holds_attachment(message)) continue;
    // A new contents list: the caller's message (and any other holder of its list) keeps its own.
    std::vector<MessageContent> contents;
    contents.reserve(message.contents.size() + 1);
    for (const MessageContent& content : message.contents) {
      const auto* attachment = std::get_if<std::shared_ptr<Attachment>>(&content);
      if (!attachment || !*attachment) {
        contents.push_back(content);
        continue;
      }
      for (auto& item : (*attachment)->to_context_contents()) {
        if (auto* text = std::get_if<std::string>(&item))
          contents.emplace_back(std::move(*text));
        else
          contents.emplace_back(std::get<std::shared_ptr<Attachment>>(std::move(item)));
      }
    }
    message.contents = std::move(contents);
  }
  return messages;
}

std::pair<std::vector<Message>, Kwargs> BaseLMInvoker::process_input(const schema::LMInput& input,
                                                                     const std::optional<Kwargs>& config) const {
  // Checked before the copy, whose recursion a value nested too deep would exhaust.
  check_json_in(input);
  return process_checked_input(schema::LMInput(input), config);
}

std::pair<std::vector<Message>, Kwargs> BaseLMInvoker::process_input(schema::LMInput&& input,
                                                                     const std::optional<Kwargs>& config) const {
  check_json_in(input);
  return process_checked_input(std::move(input), config);
}

std::pair<std::vector<Message>, Kwargs> BaseLMInvoker::process_checked_input(schema::LMInput&& input,
                                                                             const std::optional<Kwargs>& config) const {
  std::vector<Message> messages;
  if (auto* list = std::get_if<std::vector<Message>>(&input)) {
    messages = std::move(*list);
  } else if (auto* contents = std::get_if<std::vector<MessageContent>>(&input)) {
    // An empty list is an empty list of messages, as in a dynamically typed caller's hands;
    // validation refuses it below.
    if (!contents->empty()) messages.push_back(Message::user(std::move(*contents)));
  } else {
    messages.push_back(Message::user(MessageContent(std::move(std::get<std::string>(input)))));
  }

  if (!input_transformers().empty())
    messages = input_transformer::InputTransformerChain::from_configs(input_transformers()).transform(std::move(messages));
  validate_messages(messages);
  messages = apply_content_policy(std::move(messages));
  messages = apply_attachment_context(std::move(messages));
  auto [handled, runtime_config] = handle_system_message(std::move(messages));
  // The caller's settings (an empty set replaces the defaults) win over the required ones. Both
  // are merged straight into the runtime configuration, {**runtime, **required, **caller} being
  // {**runtime, **{**required, **caller}} in values and in key order; room for every member is
  // made once, before the first merge.
  const Kwargs& required_config = class_info().required_config;
  const Kwargs& user_config = config ? *config : default_config();
  // (A call with no settings anywhere, the usual one, makes no object for them.)
  if (const std::size_t room = builtin_config().size() + required_config.size() + user_config.size()) {
    auto& members = runtime_config.mutable_values().get_ref<zintra_core::Json::object_t&>();
    members.reserve(members.size() + room);
  }
  merge_into(runtime_config, builtin_config());

  std::string overlap;
  for (const std::string& key : runtime_config.keys())
    if (required_config.contains(key) || user_config.contains(key))
      overlap += (overlap.empty() ? "" : ", ") + pyfmt::repr(key);
  if (!overlap.empty())
    logger().warning("The following config keys will overwrite the builtin config: {" + overlap +
                     "}. Please note that this may alter the behavior defined during init time.");
  merge_into(runtime_config, required_config);
  merge_into(runtime_config, user_config);
  return {std::move(handled), std::move(runtime_config)};
}

std::vector<Message> BaseLMInvoker::apply_content_policy(std::vector<Message> messages) const {
  const auto& policy = content_policy();
  if (!policy) return messages;
  for (Message& message : messages) {
    std::vector<MessageContent> contents;
    contents.reserve(message.contents.size());
    for (const MessageContent& content : message.contents) contents.push_back(policy->enforce(content));
    message.contents = std::move(contents);
  }
  return messages;
}

}  // namespace zintra_ridizirad::lm_invoker
