// DeepSeekLMInvoker: the chat-completions invoker with DeepSeek's endpoint, forced schema tool,
// thinking switch and prompt-cache usage.
#include "zintra_core/text/json_repair.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/deepseek_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/deepseek.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai_chat_completions.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace ds = deepseek;
namespace cc = openai_chat_completions;
using zintra_core::Json;
using zintra_core::Kwargs;

// Adapts the chat-completions invoker to DeepSeek by replacing what differs and reusing the rest.
// Construction fixes the model identity, the key and the endpoint as client settings; build_config
// then turns tools, response schema and thinking into the built-in request configuration. The
// process methods work in the other direction, each reading its part of a reply into one shared
// LMOutput. Both directions hang on response_schema(): while it is set, the request forces a tool
// call and process_tool_call reads that call's arguments as the answer.
const LMInvokerClassInfo& DeepSeekLMInvoker::info() {
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAIChatCompletionsLMInvoker::info();
    info.class_name = "DeepSeekLMInvoker";
    // No file attachments; image and video URLs stay accepted.
    info.supported_attachments = {};
    return info;
  }();
  return record;
}

// Only options.common is moved into the base; the model name is copied, so the key and
// model_kwargs are still intact when the body reads them. A key found neither in the options nor
// in the environment ends construction with an exception.
DeepSeekLMInvoker::DeepSeekLMInvoker(Passkey key, Options options)
    : OpenAIChatCompletionsLMInvoker(key,
                                     schema::ModelId{schema::ModelProvider::DEEPSEEK, options.model_name, std::nullopt},
                                     std::move(options.common)) {
  // The key first: nothing is set up without one.
  set_client_settings({.api_key = resolve_api_key(options.api_key, "DEEPSEEK_API_KEY"),
                       .base_url = fixed_endpoint(DEEPSEEK_URL),
                       .model_kwargs = std::move(options.model_kwargs)});
}

std::shared_ptr<DeepSeekLMInvoker> DeepSeekLMInvoker::create(Options options) {
  return make<DeepSeekLMInvoker>(std::move(options));
}

std::shared_ptr<DeepSeekLMInvoker> DeepSeekLMInvoker::from_kwargs(const Kwargs& kwargs) {
  constexpr std::string_view name = "DeepSeekLMInvoker";
  // The empty list says this class adds no keywords of its own, so base_url, which the parent's
  // from_kwargs admits, is not on the allowed list here.
  KeywordBasics basics = read_keyword_basics(kwargs, name, {}, {"input_transformer", "output_transformer"});
  return create({.model_name = std::move(basics.model_name),
                 .api_key = std::move(basics.api_key),
                 .model_kwargs = std::move(basics.model_kwargs),
                 .common = LMInvokerOptions::from_kwargs(kwargs, name)});
}

void DeepSeekLMInvoker::build_config() {
  // The schema is sent as a tool under the same key, and process_tool_call reads each call as
  // structured output while a schema is set, so a call to an ordinary tool could not be told from
  // the answer.
  if (response_schema() && !tools().empty())
    throw exceptions::RidiziradValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  Kwargs config;
  // This local hides the tools() accessor from here on, hence this->tools() in the loop.
  Json tools = Json::array();
  for (const auto& tool : this->tools()) tools.push_back(format_tool(tool));
  if (!tools.empty()) config.set(ds::Key::TOOLS, std::move(tools));
  if (response_schema()) {
    // Structured output is one forced tool call whose arguments are the answer.
    zintra_core::Tool schema_tool = create_response_schema_tool(*response_schema());
    config.update(ds::Key::TOOLS, Json::array({format_tool(schema_tool)}));
    // The choice must name the tool just added, so both names come from the same schema_tool.
    config.set(ds::Key::TOOL_CHOICE, Json{{ds::Key::TYPE, ds::InputType::FUNCTION},
                                          {ds::Key::FUNCTION, {{ds::Key::NAME, schema_tool.name()}}}});
  }
  if (thinking().enabled) {
    // Entries go in through update, so a thinking kwarg takes the place of a key already set
    // above. The effort follows last and so wins over one among the kwargs.
    if (thinking().kwargs.is_object())
      for (auto it = thinking().kwargs.begin(); it != thinking().kwargs.end(); ++it) config.update(it.key(), it.value());
    if (thinking().effort) config.update(ds::Key::REASONING_EFFORT, *thinking().effort);
  }
  // Every request carries the switch, also when thinking is off; one the kwargs gave stays.
  Json extra_body = Json::object();
  // config can hold an extra_body here only if the thinking kwargs brought one. Its other members
  // are kept; a value that is not an object gives way to a fresh one.
  if (auto given = config.find(ds::Key::EXTRA_BODY); given && given->is_object()) extra_body = *given;
  if (!extra_body.contains(ds::Key::THINKING))
    extra_body[ds::Key::THINKING] = {{ds::Key::TYPE, thinking().enabled ? ds::InputType::ENABLED : ds::InputType::DISABLED}};
  config.update(ds::Key::EXTRA_BODY, std::move(extra_body));
  set_builtin_config(std::move(config));
}

void DeepSeekLMInvoker::process_analytics(const Json& response, schema::LMOutput& output) const {
  // Only the first choice is looked at. The finish reason is stored before usage is checked, so a
  // reply without usage still keeps it.
  if (auto choices = response.find(cc::Key::CHOICES); choices != response.end() && choices->is_array() && !choices->empty())
    if (auto reason = (*choices)[0].find(ds::Key::FINISH_REASON);
        reason != (*choices)[0].end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
      output.finish_details = Json{{ds::Key::FINISH_REASON, *reason}};
  auto usage = response.find(ds::Key::USAGE);
  if (usage == response.end() || !usage->is_object()) return;
  // Stays unset, rather than zero, when the reply has no details object.
  std::optional<std::int64_t> thinking_tokens;
  if (auto details = usage->find(cc::Key::COMPLETION_TOKENS_DETAILS); details != usage->end() && details->is_object())
    thinking_tokens = reply_count(*details, cc::Key::REASONING_TOKENS);
  // Counts the usage record refuses cost no answer: the base's handling records why.
  record_token_usage(output, [&] {
    // Cache hits are read from the usage object itself, while the reasoning count sits one level
    // down in the details. The fourth count is left unset.
    return schema::TokenUsage::from_token_details(reply_count(*usage, cc::Key::PROMPT_TOKENS),
                                                  reply_count(*usage, cc::Key::COMPLETION_TOKENS),
                                                  reply_count(*usage, ds::Key::PROMPT_CACHE_HIT_TOKENS), std::nullopt,
                                                  thinking_tokens);
  });
}

// Missing, null or empty content adds nothing, so a reply made only of tool calls leaves no blank
// text in the output.
void DeepSeekLMInvoker::process_text(const Json& message, schema::LMOutput& output) const {
  auto content = message.find(cc::Key::CONTENT);
  if (content != message.end() && content->is_string() && !content->get_ref<const std::string&>().empty())
    output.add_text(content->get<std::string>());
}

void DeepSeekLMInvoker::process_tool_call(const Json& message, schema::LMOutput& output) const {
  auto calls = message.find(cc::Key::TOOL_CALLS);
  if (calls == message.end() || !calls->is_array() || calls->empty()) return;
  if (response_schema()) {
    std::vector<schema::StructuredOutput> structured;
    for (const Json& call : *calls) {
      // Arguments may arrive as text or as a ready object: the string {"a":1} is used as it is,
      // and the object {"a":1} is dumped to the same text, so one repairing parser serves both.
      // Missing arguments become an empty string.
      const Json arguments = call.value(cc::Key::FUNCTION, Json::object()).value(cc::Key::ARGUMENTS, Json(""));
      structured.push_back(parse_structured_output(
          zintra_core::text::json_repair_loads(arguments.is_string() ? arguments.get<std::string>() : arguments.dump())));
    }
    output.add_structured(std::move(structured));
    return;
  }
  // Calls are gathered in reply order and handed over together, so if converting one throws, none
  // of them has been added.
  std::vector<schema::ToolCall> tool_calls;
  for (const Json& call : *calls) tool_calls.push_back(tool_call_from(call));
  output.add_tool_call(std::move(tool_calls));
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(DeepSeekLMInvoker)
