// OpenAILMInvoker: the Responses call (standard or streamed), MCP authorizations per attempt, and
// input-token counting.
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_dump.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_clients::openai::AsyncOpenAI;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace oai = openai_schema;

namespace {

// The access token of one authorization that is credentials or a function.
Task<std::string> resolve_token(const schema::McpAuth& authorization, const Kwargs& auth_kwargs) {
  if (const auto* credentials = std::get_if<std::shared_ptr<schema::OAuthCredentials>>(&authorization)) {
    auto token = (*credentials)->get_access_token();
    co_return co_await std::move(token);
  }
  const auto& function = std::get<schema::McpAuthFunction>(authorization);
  auto token = function(auth_kwargs);
  co_return co_await std::move(token);
}

// What the input-token counting endpoint takes besides the model and the input (its request
// schema, as the official SDK declares it) and the client's call options. Anything else a
// configuration holds ("include", "stream", sampling and storage settings) would be refused
// there. "model" and "input" pass, so that a configuration repeating them is refused as the
// duplicated keyword it is.
const std::set<std::string, std::less<>>& counting_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "conversation", "instructions", "parallel_tool_calls", "personality", "previous_response_id",
      "reasoning",    "text",         "tool_choice",         "tools",       "truncation",
      "model",        "input",        "extra_headers",       "extra_query", "extra_body",
      oai::Key::TIMEOUT};
  return keys;
}

// Whether a configuration holds only JSON values (no tools held as handles, whose MCP
// authorizations are resolved by awaiting).
bool plain_config(const Kwargs& config) { return config.size() == config.values().size(); }

// The request parameters of a configuration of plain values: every keyword but the MCP keywords,
// which are checked as a mapping when given.
Kwargs plain_params(const Kwargs& config) {
  if (auto given = config.values().find(oai::Key::MCP_CONNECTOR_AUTH_KWARGS);
      given != config.values().end() && !given->is_null())
    (void)Kwargs::from_json(*given);
  Kwargs params;
  for (const auto& key : config.keys()) {
    if (key == oai::Key::MCP_CONNECTOR_AUTH_KWARGS) continue;
    params.set(key, *config.values().find(key));
  }
  return params;
}

// The Responses input of messages that hold only texts, as format_messages() builds it and dump()
// writes it: a role message of input_text parts (output_text for the assistant) for each message
// with contents, in order. Nullopt for messages holding anything else.
std::optional<std::string> text_input(const std::vector<schema::Message>& messages) {
  std::size_t room = 2;
  for (const auto& message : messages) {
    room += 32;
    for (const auto& content : message.contents) {
      const auto* text = std::get_if<std::string>(&content);
      if (!text) return std::nullopt;
      room += text->size() + 40;
    }
  }
  std::string out;
  out.reserve(room);
  out += '[';
  bool first_item = true;
  for (const auto& message : messages) {
    if (message.contents.empty()) continue;
    if (!first_item) out += ',';
    first_item = false;
    out += R"({"role":")";
    out += zintra_core::enums::value(message.role);
    out += R"(","content":[)";
    const char* part = schema::MessageRole::ASSISTANT == message.role ? R"({"type":"output_text","text":)"
                                                                       : R"({"type":"input_text","text":)";
    bool first_part = true;
    for (const auto& content : message.contents) {
      if (!first_part) out += ',';
      first_part = false;
      out += part;
      zintra_core::text::dump_json_string_to(out, std::get<std::string>(content));
      out += '}';
    }
    out += "]}";
  }
  out += ']';
  return out;
}

}  // namespace

AsyncOpenAI& OpenAILMInvoker::openai_client(const std::shared_ptr<client_management::ManagedClient>& client) {
  auto hooked = std::dynamic_pointer_cast<client_management::HookedClient<AsyncOpenAI>>(client);
  if (!hooked) throw zintra_core::TypeError("the OpenAI invoker's client is not an AsyncOpenAI client");
  return *hooked->raw_client();
}

Task<Kwargs> OpenAILMInvoker::transform_mcp_connector_auth(const Kwargs& config) const {
  if (plain_config(config)) co_return plain_params(config);
  // Read (and checked) whenever given; made empty only for a tool that needs it.
  std::optional<Kwargs> auth_kwargs;
  if (auto given = config.values().find(oai::Key::MCP_CONNECTOR_AUTH_KWARGS);
      given != config.values().end() && !given->is_null())
    auth_kwargs = Kwargs::from_json(*given);
  Kwargs params;
  for (const auto& key : config.keys()) {
    if (key == oai::Key::MCP_CONNECTOR_AUTH_KWARGS) continue;
    if (const auto* tools = config.handle<ResponsesTools>(key)) {
      Json entries = Json::array();
      for (const auto& tool : *tools) {
        Json entry = tool.entry;
        if (!std::holds_alternative<std::monostate>(tool.authorization)) {
          if (!auth_kwargs) auth_kwargs.emplace();
          auto token = resolve_token(tool.authorization, *auth_kwargs);
          entry[oai::Key::AUTHORIZATION] = co_await std::move(token);
        }
        entries.push_back(std::move(entry));
      }
      params.set(key, std::move(entries));
    } else if (auto value = config.values().find(key); value != config.values().end()) {
      params.set(key, *value);
    } else {
      throw zintra_core::TypeError("The request parameter '" + key + "' is not JSON serializable");
    }
  }
  co_return params;
}

Task<schema::LMOutput> OpenAILMInvoker::do_invoke(Json messages, const Kwargs& config,
                                                  output_transformer::OutputTransformerChain* streamer, bool stream) {
  // Only tools are held as handles: a configuration of plain values needs no awaiting. (Made
  // where it is known, not assigned over an empty set: each Kwargs holds an allocated mapping.)
  std::optional<Kwargs> resolved;
  if (plain_config(config)) {
    resolved.emplace(plain_params(config));
  } else {
    auto transformed = transform_mcp_connector_auth(config);
    resolved.emplace(co_await std::move(transformed));
  }
  Kwargs& params = *resolved;
  if (stream && !streamer) throw std::logic_error("a streamed call needs its streamer");
  if (!stream) {
    // A live retained client is used here, without the scope get_client would open around it.
    if (auto live = live_client()) {
      auto created = openai_client(live).responses().create_reply(Json(model_name()), std::move(messages), std::move(params));
      // The call's secrets stay known while the reply is read: a failed response that repeats an
      // MCP tool's token raises an error without it.
      const zintra_clients::provider::WholeReply reply = co_await std::move(created);
      co_return process_standard_reply(reply.response.body);
    }
  }
  auto call = [this, &messages, &params, streamer,
               stream](std::shared_ptr<client_management::ManagedClient> client) -> Task<schema::LMOutput> {
    AsyncOpenAI& openai = openai_client(client);
    if (!stream) {
      // The reply is read for the members the output is built from, not into a whole tree.
      auto created = openai.responses().create_reply(Json(model_name()), std::move(messages), std::move(params));
      const zintra_clients::provider::WholeReply reply = co_await std::move(created);
      co_return process_standard_reply(reply.response.body);
    }
    auto opened = openai.responses().create_stream(Json(model_name()), std::move(messages), std::move(params));
    auto events = co_await std::move(opened);
    // Read to the end inside the client scope: an ephemeral client lives until the last event.
    auto processed = process_streaming_output(*events, *streamer);
    co_return co_await std::move(processed);
  };
  auto pending = get_client(std::move(call));
  co_return co_await std::move(pending);
}

Task<schema::LMOutput> OpenAILMInvoker::invoke_prepared(const std::vector<schema::Message>& messages, const Kwargs& config,
                                                       output_transformer::OutputTransformerChain* streamer,
                                                       bool stream) {
  if (!stream && typeid(*this) == typeid(OpenAILMInvoker) && plain_config(config))
    if (std::optional<std::string> input = text_input(messages)) return invoke_text(std::move(*input), config);
  return BaseLMInvoker::invoke_prepared(messages, config, streamer, stream);
}

bool OpenAILMInvoker::prepares_messages() const noexcept { return typeid(*this) != typeid(OpenAILMInvoker); }

// do_invoke's standard call of a configuration of plain values, the input given as its text.
Task<schema::LMOutput> OpenAILMInvoker::invoke_text(std::string input, const Kwargs& config) {
  Kwargs params = plain_params(config);
  // A live retained client is used here, without the scope get_client would open around it.
  if (auto live = live_client()) {
    auto created = openai_client(live).responses().create_reply_text(Json(model_name()), std::move(input), std::move(params));
    const zintra_clients::provider::WholeReply reply = co_await std::move(created);
    co_return process_standard_reply(reply.response.body);
  }
  auto call = [this, &input, &params](std::shared_ptr<client_management::ManagedClient> client) -> Task<schema::LMOutput> {
    auto created =
        openai_client(client).responses().create_reply_text(Json(model_name()), std::move(input), std::move(params));
    const zintra_clients::provider::WholeReply reply = co_await std::move(created);
    co_return process_standard_reply(reply.response.body);
  };
  auto pending = get_client(std::move(call));
  co_return co_await std::move(pending);
}

Task<std::int64_t> OpenAILMInvoker::do_count_input_tokens(Json messages, const Kwargs& config) {
  // Counting resolves MCP authorizations as a call does (the counting endpoint takes the same
  // tools) and never sends "mcp_connector_auth_kwargs", "include", "stream" or any other key the
  // endpoint refuses.
  auto transformed = transform_mcp_connector_auth(config);
  Kwargs resolved = co_await std::move(transformed);
  Kwargs params;
  for (const auto& key : resolved.keys()) {
    if (counting_keys().contains(key))
      params.set(key, *resolved.find(key));
    else if (key != oai::Key::INCLUDE)
      logger().debug("Token counting does not take " + zintra_core::pyfmt::repr(key) + "; it is left out of the count.");
  }
  auto call = [this, &messages,
               &params](std::shared_ptr<client_management::ManagedClient> client) -> Task<std::int64_t> {
    auto counted = openai_client(client).responses().input_tokens().count(Json(model_name()), std::move(messages),
                                                                       std::move(params));
    Json reply = co_await std::move(counted);
    const Json& tokens = get_value(reply, "input_tokens");
    if (!tokens.is_number_integer())
      throw zintra_core::TypeError("The input-token count reply carries no integer \"input_tokens\"");
    co_return tokens.get<std::int64_t>();
  };
  auto pending = get_client(std::move(call));
  co_return co_await std::move(pending);
}

}  // namespace zintra_ridizirad::lm_invoker
