// OpenAILMInvoker: a complete Responses API response (a standard reply, the response of a
// stream's terminal event, a batch result) into an LMOutput.
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../json_members.hpp"
#include "../reply_members.hpp"
#include "reply_shape.hpp"
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/provider/errors.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/schema/chunk.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_scan.hpp"
#include "zintra_core/text/json_repair.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/reply_tool_call.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/utils/openai.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
namespace oai = openai_schema;

namespace {

const Json& null_json() {
  static const Json null = nullptr;
  return null;
}

const Json& field(const Json& object, const char* key) {
  const Json* found = detail::find_member(object, key);
  return found ? *found : null_json();
}

bool is_type(const Json& item, const char* type) {
  const Json& value = field(item, oai::Key::TYPE);
  return value.is_string() && value.get_ref<const std::string&>() == type;
}

// A field that must be text, or "" when it is absent or null.
std::string text_field(const Json& object, const char* key) {
  const Json& value = field(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The same, moved out of an object the caller gives up.
std::string take_text_field(Json& object, const char* key) {
  if (!object.is_object()) return std::string();
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string();
  return std::move(it->get_ref<std::string&>());
}

std::optional<std::int64_t> count_field(const Json& object, const char* key) {
  const Json* found = detail::find_member(object, key);
  if (!found || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

}  // namespace

namespace openai_reply {

Json read_response_fields(std::string_view body) {
  using namespace std::literals;
  static constexpr std::string_view members[] = {"output"sv, "usage"sv, "status"sv, "error"sv, "incomplete_details"sv};
  return detail::read_reply_members(body, members);
}

}  // namespace openai_reply

struct OpenAILMInvoker::ReplyAnalytics {
  bool usage = false;  // the reply carried a usage object
  std::optional<std::int64_t> input, output, cached, cache_write, reasoning;
  Json status;  // null when absent
  Json reason;  // of the incomplete details; null when there are none
};

namespace {

using namespace std::string_view_literals;

// What read_plain_reply takes from a reply: the texts of its message items and what its analytics
// are built from. Every reader answers false for a shape it leaves to the tree: an item other than
// a message, a part other than output_text, annotations, a failed status, a repeated member, a
// count that is not an integer, text the scanner does not take on.
template <class Analytics>
class PlainReplyReader {
 public:
  PlainReplyReader(std::string_view body, std::vector<std::string>& texts, Analytics& analytics)
      : scan_(body), texts_(texts), analytics_(analytics) {}

  bool read() {
    bool output = false, usage = false, status = false, details = false;
    return scan_.object([&](std::string_view key) {
      if (detail::key_is(key, oai::Key::OUTPUT)) return detail::first_time(output) && (scan_.null() || read_items());
      if (detail::key_is(key, oai::Key::USAGE)) return detail::first_time(usage) && read_usage();
      if (detail::key_is(key, oai::Key::STATUS)) return detail::first_time(status) && read_status();
      if (detail::key_is(key, oai::Key::INCOMPLETE_DETAILS)) return detail::first_time(details) && read_details();
      return scan_.skip_value(1);
    }) && scan_.at_end();
  }

 private:

  bool read_items() {
    return scan_.array([&] { return read_item(); }, 1);
  }

  // {"type": "message", "content": null or a list of parts}, other members dropped.
  bool read_item() {
    bool type = false, content = false;
    std::string_view type_text;
    std::string type_buffer;
    const bool read = scan_.object([&](std::string_view key) {
      if (detail::key_is(key, oai::Key::TYPE)) return detail::first_time(type) && scan_.string(type_text, type_buffer);
      if (detail::key_is(key, oai::Key::CONTENT))
        return detail::first_time(content) && (scan_.null() || scan_.array([&] { return read_part(); }, 3));
      return scan_.skip_value(3);
    }, 2);
    return read && type_text == std::string_view(oai::OutputType::MESSAGE);
  }

  // {"type": "output_text", "text": ..., "annotations": null or []}, other members dropped; a
  // non-empty text is kept, as process_texts keeps it.
  bool read_part() {
    bool type = false, text = false, annotations = false;
    std::string_view type_text;
    std::string type_buffer, part_text;
    const bool read = scan_.object([&](std::string_view key) {
      if (detail::key_is(key, oai::Key::TYPE)) return detail::first_time(type) && scan_.string(type_text, type_buffer);
      if (detail::key_is(key, oai::Key::TEXT)) return detail::first_time(text) && scan_.string(&part_text);
      if (detail::key_is(key, oai::Key::ANNOTATIONS))
        return detail::first_time(annotations) && (scan_.null() || (scan_.take('[') && scan_.take(']')));
      return scan_.skip_value(5);
    }, 4);
    if (!read || type_text != "output_text"sv) return false;
    if (!part_text.empty()) texts_.push_back(std::move(part_text));
    return true;
  }

  // Null (no usage) or an object of integer (or null) counts.
  bool read_usage() {
    if (scan_.null()) return true;
    analytics_.usage = true;
    bool input = false, output = false, input_details = false, output_details = false;
    return scan_.object([&](std::string_view key) {
      if (detail::key_is(key, "input_tokens"sv)) return detail::first_time(input) && count(analytics_.input);
      if (detail::key_is(key, "output_tokens"sv)) return detail::first_time(output) && count(analytics_.output);
      if (detail::key_is(key, "input_tokens_details"sv)) {
        bool cached = false, cache_write = false;
        return detail::first_time(input_details) && (scan_.null() || scan_.object([&](std::string_view name) {
                 if (detail::key_is(name, "cached_tokens"sv)) return detail::first_time(cached) && count(analytics_.cached);
                 if (detail::key_is(name, "cache_write_tokens"sv)) return detail::first_time(cache_write) && count(analytics_.cache_write);
                 return scan_.skip_value(3);
               }, 2));
      }
      if (detail::key_is(key, "output_tokens_details"sv)) {
        bool reasoning = false;
        return detail::first_time(output_details) && (scan_.null() || scan_.object([&](std::string_view name) {
                 if (detail::key_is(name, "reasoning_tokens"sv)) return detail::first_time(reasoning) && count(analytics_.reasoning);
                 return scan_.skip_value(3);
               }, 2));
      }
      return scan_.skip_value(2);
    }, 1);
  }

  bool count(std::optional<std::int64_t>& out) { return detail::scan_count(scan_, out); }

  // Null or text; a failed reply is left to the tree, which raises its error.
  bool read_status() {
    if (scan_.null()) return true;
    std::string text;
    if (!scan_.string(&text) || text == oai::ResponseStatus::FAILED) return false;
    analytics_.status = std::move(text);
    return true;
  }

  // Null or an object whose "reason" is null or text.
  bool read_details() {
    if (scan_.null()) return true;
    bool reason = false;
    return scan_.object([&](std::string_view key) {
      if (!detail::key_is(key, oai::Key::REASON)) return scan_.skip_value(2);
      if (!detail::first_time(reason)) return false;
      if (scan_.null()) return true;
      std::string text;
      if (!scan_.string(&text)) return false;
      analytics_.reason = std::move(text);
      return true;
    }, 1);
  }

  zintra_core::text::JsonScanner scan_;
  std::vector<std::string>& texts_;
  Analytics& analytics_;
};

}  // namespace

const Json& OpenAILMInvoker::get_value(const Json& object, const char* key) { return field(object, key); }

schema::LMOutput OpenAILMInvoker::process_standard_output(const Json& response) const {
  openai_reply::check_response_shape(response);
  raise_for_embedded_error(response);
  schema::LMOutput output;
  process_output_components(response, output);
  return output;
}

schema::LMOutput OpenAILMInvoker::process_standard_reply(std::string_view body) const {
  // The common shape straight from the text; any other reply as a tree of its members.
  // The output is built where it is returned from: no move of it on the common road.
  schema::LMOutput output;
  if (read_plain_reply(body, output)) return output;
  const Json response =
      zintra_clients::provider::guard_memory("reading a reply as JSON", [&] { return openai_reply::read_response_fields(body); });
  output = process_standard_output(response);
  return output;
}

// Fills `output` (as it was made) and answers true for a reply of the plain shape; false leaves it
// untouched.
bool OpenAILMInvoker::read_plain_reply(std::string_view body, schema::LMOutput& output) const {
  // A hook reads the items as trees.
  if (!output_hooks_.empty()) return false;
  std::vector<std::string> texts;
  ReplyAnalytics analytics;
  const bool plain = zintra_clients::provider::guard_memory(
      "reading a reply as JSON", [&] { return PlainReplyReader<ReplyAnalytics>(body, texts, analytics).read(); });
  if (!plain) return false;
  const bool structured = structured_output();
  for (auto& text : texts) add_part_text(std::move(text), structured, output);
  record_analytics(analytics, output);
  return true;
}

void OpenAILMInvoker::raise_for_embedded_error(const Json& response) const {
  const Json& status = get_value(response, oai::Key::STATUS);
  if (status.is_string() && status.get_ref<const std::string&>() == oai::ResponseStatus::FAILED)
    throw build_embedded_error(get_value(response, oai::Key::ERROR));
}

zintra_core::ExternalError OpenAILMInvoker::build_embedded_error(const Json& error) const {
  const Json& message = get_value(error, oai::Key::MESSAGE);
  std::optional<std::string> text;
  if (message.is_string()) text = message.get<std::string>();
  Json code = get_value(error, oai::Key::CODE);
  Json status_code = get_value(error, oai::Key::STATUS_CODE);
  // A server (or a proxy before it) may echo the request's key in its error ("failed Bearer
  // sk-..."): blanked here, before it can reach the error's text, its debug info or a span.
  const std::optional<std::string> key = connection().api_key
                                             ? std::optional<std::string>(connection().api_key->get_secret_value())
                                             : zintra_clients::provider::env("OPENAI_API_KEY");
  if (key) {
    if (text) zintra_core::text::blank_secret(*text, *key);
    zintra_core::text::blank_secret(code, *key);
    zintra_core::text::blank_secret(status_code, *key);
  }
  return utils::build_openai_embedded_error(text, code, status_code);
}

void OpenAILMInvoker::process_output_components(const Json& response, schema::LMOutput& output) const {
  read_output_components(response, nullptr, output);
}

void OpenAILMInvoker::take_output_components(Json& response, schema::LMOutput& output) const {
  read_output_components(response, output_hooks_.empty() ? &response : nullptr, output);
}

void OpenAILMInvoker::read_output_components(const Json& response, Json* owned, schema::LMOutput& output) const {
  const Json& items = get_value(response, oai::Key::OUTPUT);
  if (items.is_array()) {
    for (std::size_t index = 0; index < items.size(); ++index) {
      const Json& item = items[index];
      process_texts(item, output, owned ? &(*owned)[oai::Key::OUTPUT][index] : nullptr);
      process_attachments(item, output);
      process_tool_calls(item, output);
      process_thinkings(item, output);
      process_mcp_calls(item, output);
      process_code_exec_results(item, output);
      process_citations(item, output);
      for (const auto& hook : output_hooks_) hook(item, output);
    }
  }
  process_analytics(response, output);
}

void OpenAILMInvoker::process_texts(const Json& item, schema::LMOutput& output, Json* owned_item) const {
  if (!is_type(item, oai::OutputType::MESSAGE)) return;
  const Json& content = get_value(item, oai::Key::CONTENT);
  if (!content.is_array()) return;
  const bool structured = structured_output();
  for (std::size_t index = 0; index < content.size(); ++index) {
    const Json& part = content[index];
    if (is_type(part, oai::OutputType::REFUSAL)) {
      output.add_text(text_field(part, oai::Key::REFUSAL));
      continue;
    }
    add_part_text(owned_item ? take_text_field((*owned_item)[oai::Key::CONTENT][index], oai::Key::TEXT)
                             : text_field(part, oai::Key::TEXT),
                  structured, output);
  }
}

bool OpenAILMInvoker::structured_output() const {
  const auto& schema = response_schema();
  return schema && (std::holds_alternative<schema::ModelClass>(*schema) || zintra_core::pyfmt::truthy(std::get<Json>(*schema)));
}

void OpenAILMInvoker::add_part_text(std::string text, bool structured, schema::LMOutput& output) const {
  if (text.empty()) return;
  if (!structured) {
    output.add_text(std::move(text));
    return;
  }
  auto extracted = parse_structured_output(zintra_core::text::json_repair_loads(text));
  if (auto* model = std::get_if<std::shared_ptr<const schema::ModelInstance>>(&extracted)) {
    output.add_structured(std::move(*model));
  } else {
    output.add_structured(std::move(std::get<Json>(extracted)));
  }
}

void OpenAILMInvoker::process_attachments(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::IMAGE_GENERATION_CALL)) return;
  const Json& result = get_value(item, "result");
  // An image call without a result (a failed or pending generation) has nothing to add.
  if (!result.is_string() || result.get_ref<const std::string&>().empty()) return;
  output.add_attachment(std::make_shared<schema::Attachment>(schema::Attachment::from_base64(result.get<std::string>())));
}

void OpenAILMInvoker::process_tool_calls(const Json& item, schema::LMOutput& output) const {
  if (tools().empty() || !is_type(item, oai::OutputType::FUNCTION_CALL)) return;
  // Read as the chat-completions invokers read theirs (reply_tool_call.hpp): arguments that are not
  // a JSON object ([1,2], "x", null) are refused here, not in the tool round.
  const std::optional<std::string> key =
      connection().api_key ? std::optional<std::string>(connection().api_key->get_secret_value()) : std::nullopt;
  output.add_tool_call(read_reply_tool_call(Json{{"id", text_field(item, oai::Key::CALL_ID)},
                                                 {"name", text_field(item, oai::Key::NAME)},
                                                 {"args", zintra_core::text::json_loads(text_field(item, oai::Key::ARGUMENTS))}},
                                            key ? std::optional<std::string_view>(*key) : std::nullopt));
}

void OpenAILMInvoker::process_thinkings(const Json& item, schema::LMOutput& output) const {
  if (!thinking().enabled || !is_type(item, oai::OutputType::REASONING)) return;
  const Json& summary = get_value(item, oai::Key::SUMMARY);
  if (!summary.is_array() || summary.empty()) return;
  std::vector<schema::Thinking> thinkings;
  const std::string id = text_field(item, oai::Key::ID);
  for (const auto& part : summary) {
    std::string text = text_field(part, oai::Key::TEXT);
    if (text.empty()) continue;
    thinkings.push_back(schema::Thinking{.id = id, .thinking = std::move(text)});
  }
  if (!thinkings.empty()) output.add_thinking(std::move(thinkings));
}

void OpenAILMInvoker::process_mcp_calls(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::MCP_CALL)) return;
  schema::MCPCall call;
  call.id = text_field(item, oai::Key::ID);
  call.server_name = text_field(item, oai::Key::SERVER_LABEL);
  call.tool_name = text_field(item, oai::Key::NAME);
  const std::string arguments = text_field(item, oai::Key::ARGUMENTS);
  call.args = arguments.empty() ? Json::object() : zintra_core::text::json_loads(arguments);
  const Json& result = get_value(item, oai::Key::OUTPUT);
  if (result.is_string()) call.output = result.get<std::string>();
  output.add_mcp_call(std::move(call));
}

void OpenAILMInvoker::process_code_exec_results(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::CODE_INTERPRETER_CALL)) return;
  schema::CodeExecResult result;
  result.id = text_field(item, oai::Key::ID);
  result.code = text_field(item, oai::Key::CODE);
  // "outputs" is null when the request did not ask for them: a result without outputs.
  const Json& outputs = get_value(item, oai::Key::OUTPUTS);
  if (outputs.is_array()) {
    for (const auto& entry : outputs) {
      if (is_type(entry, oai::OutputType::IMAGE)) {
        result.output.emplace_back(
            std::make_shared<schema::Attachment>(schema::Attachment::from_data_url(text_field(entry, oai::Key::URL))));
      } else {
        result.output.emplace_back(text_field(entry, "logs"));
      }
    }
  }
  output.add_code_exec_result(std::move(result));
}

void OpenAILMInvoker::process_citations(const Json& item, schema::LMOutput& output) const {
  if (!is_type(item, oai::OutputType::MESSAGE)) return;
  const Json& content = get_value(item, oai::Key::CONTENT);
  if (!content.is_array()) return;
  for (const auto& part : content) {
    if (is_type(part, oai::OutputType::REFUSAL)) continue;
    const Json& annotations = get_value(part, oai::Key::ANNOTATIONS);
    if (!annotations.is_array() || annotations.empty()) continue;
    std::vector<zintra_core::schema::Chunk> citations;
    for (const auto& annotation : annotations)
      citations.emplace_back(get_value(annotation, oai::Key::TYPE), annotation.is_object() ? annotation : Json::object());
    output.add_citation(std::move(citations));
  }
}

void OpenAILMInvoker::process_analytics(const Json& response, schema::LMOutput& output) const {
  ReplyAnalytics analytics;
  const Json& usage = get_value(response, oai::Key::USAGE);
  if (usage.is_object()) {
    analytics.usage = true;
    analytics.input = count_field(usage, "input_tokens");
    analytics.output = count_field(usage, "output_tokens");
    analytics.cached = count_field(get_value(usage, "input_tokens_details"), "cached_tokens");
    analytics.cache_write = count_field(get_value(usage, "input_tokens_details"), "cache_write_tokens");
    analytics.reasoning = count_field(get_value(usage, "output_tokens_details"), "reasoning_tokens");
  }
  analytics.status = get_value(response, oai::Key::STATUS);
  const Json& details = get_value(response, oai::Key::INCOMPLETE_DETAILS);
  if (zintra_core::pyfmt::truthy(details)) analytics.reason = get_value(details, oai::Key::REASON);
  record_analytics(analytics, output);
}

void OpenAILMInvoker::record_analytics(ReplyAnalytics& analytics, schema::LMOutput& output) const {
  using observability::SpanAttribute;
  output.token_usage.reset();
  if (analytics.usage) {
    // Counts the usage record refuses must not discard a delivered answer: the output stays,
    // its usage is reported as not valid.
    record_token_usage(output, [&] {
      return schema::TokenUsage::from_token_details(analytics.input, analytics.output, analytics.cached,
                                                    analytics.cache_write, analytics.reasoning);
    });
  } else {
    if (!output.metadata.is_object()) output.metadata = Json::object();
    output.metadata[SpanAttribute::USAGE_STATUS] = OutputType::INVALID;
    output.metadata[SpanAttribute::USAGE_INVALID_REASON] = "The response carried no usage.";
  }
  // Written into the output's own empty object (made with it) rather than into a new one.
  Json& details = output.finish_details;
  if (!details.is_object() || !details.empty()) details = Json::object();
  auto& members = details.get_ref<Json::object_t&>();
  members.reserve(2);
  detail::add_members(members, oai::Key::STATUS, std::move(analytics.status), oai::Key::INCOMPLETE_DETAILS,
                      detail::json_object(oai::Key::REASON, std::move(analytics.reason)));
}

}  // namespace zintra_ridizirad::lm_invoker
