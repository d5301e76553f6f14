// The xAI realtime session: configuration, the connection and one orchestrator per attempt.
#include "zintra_ridizirad/realtime_session/xai_realtime_session.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "session_kit.hpp"
#include "xai_realtime_internal.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/utils/realtime_endpoint.hpp"

namespace zintra_ridizirad::realtime_session {

namespace pyfmt = zintra_core::pyfmt;
using namespace xai_schema;

namespace {

// Builds one direction's audio entry. The type and rate sit one level down, under the format key,
// so the result can be stored directly as the input or output entry of the audio mapping.
Json pcm_format(int rate) {
  Json format = Json::object();
  format[Key::TYPE] = "audio/pcm";
  format[Key::RATE] = rate;
  Json entry = Json::object();
  entry[Key::FORMAT] = std::move(format);
  return entry;
}

// Holds the values a session gets when the caller's configuration leaves a key out. Input and
// output take their sample rates from separate constants, so changing one direction leaves the
// other alone.
Json make_default_config() {
  Json config = Json::object();
  config[Key::VOICE] = "eve";
  config[Key::INSTRUCTIONS] = "You are a helpful assistant.";
  config[Key::TURN_DETECTION] = Json::object();
  config[Key::TURN_DETECTION][Key::TYPE] = Key::SERVER_VAD;
  config[Key::AUDIO] = Json::object();
  config[Key::AUDIO][Key::INPUT] = pcm_format(InputAudioConfig::SAMPLE_RATE);
  config[Key::AUDIO][Key::OUTPUT] = pcm_format(OutputAudioConfig::SAMPLE_RATE);
  return config;
}

// Python's type name of a JSON value.
std::string python_type_name(const Json& value) {
  // Signed and unsigned integers both map to "int", because the JSON library stores them as
  // different kinds while Python has one. Objects reach the default branch.
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    default: return "dict";
  }
}

constexpr std::string_view kMissingKey =
    "The API key is missing. Provide `api_key` or set the 'XAI_API_KEY' environment variable and retry.";

}  // namespace

// Shared by all sessions and const; build_config works on a copy, so one session's overrides
// cannot leak into the next.
const Json DEFAULT_XAI_SESSION_CONFIG = make_default_config();

// Resolves the key first, then builds the configuration, then indexes the tools. Throws
// RidiziradValueError when neither the options nor the environment yield a non-empty key.
XAIRealtimeSession::XAIRealtimeSession(Options options) : BaseRealtimeSession(std::move(options.retry_config)) {
  detail::log_beta_notice(logger(), "XAIRealtimeSession");
  zintra_core::utils::check_optional_packages("websockets", "xai");
  model_name = std::move(options.model_name);
  // An empty string counts as no key and falls through to the environment variable. A variable
  // that is set but empty still leaves `api_key_` empty and ends in the error below.
  if (options.api_key && !options.api_key->empty()) {
    api_key_ = zintra_core::SecretStr(std::move(*options.api_key));
  } else if (const char* from_env = std::getenv(std::string(Key::XAI_API_KEY).c_str())) {
    api_key_ = zintra_core::SecretStr(from_env);
  }
  // Before the configuration is built: a missing key is the error reported first.
  if (api_key_.empty()) throw exceptions::RidiziradValueError(std::string(kMissingKey));
  // The tools are used twice: as declarations inside the configuration sent to the server, and by
  // name in `tool_dict` for the orchestrator. They are read by reference here, so they must not be
  // moved out before the loop. Of two tools with one name the later wins in `tool_dict`, while
  // both stay declared.
  config = build_config(options.tools, options.config);
  for (const auto& tool : options.tools) tool_dict.insert_or_assign(tool.name(), tool);
}

XAIRealtimeSession::~XAIRealtimeSession() = default;

// Lays the caller's entries over a copy of the defaults, then appends the declarations of `tools`.
// A null configuration means defaults alone; any other non-object is an AttributeError, so a list
// gives "'list' object has no attribute 'items'".
Json XAIRealtimeSession::build_config(const std::vector<zintra_core::Tool>& tools, const Json& config) {
  Json merged = DEFAULT_XAI_SESSION_CONFIG;
  if (!config.is_null()) {
    if (!config.is_object())
      throw zintra_core::AttributeError("'" + python_type_name(config) + "' object has no attribute 'items'");
    for (const auto& [key, value] : config.items()) {
      const auto current = merged.find(key);
      // Audio is the one key merged a level deeper. A caller who gives just the input entry keeps
      // the default output entry, but the given input entry replaces the default one whole, so a
      // format without a rate does not inherit the default rate.
      if (key == Key::AUDIO && value.is_object() && current != merged.end() && current->is_object()) {
        Json audio = *current;  // a new mapping: the default's entries, then the caller's
        for (const auto& [audio_key, audio_value] : value.items()) audio[audio_key] = audio_value;
        merged[key] = std::move(audio);
      } else {
        // Other keys are replaced outright, nested mappings included. A null is stored too and
        // overrides the default rather than restoring it.
        merged[key] = value;
      }
    }
  }
  // Without tools, a tools entry from the caller passes through with no type check. With tools, a
  // missing entry starts as an empty list, but an explicit null is a TypeError naming 'NoneType'
  // and 'list'.
  if (!tools.empty()) {
    if (!merged.contains(Key::TOOLS)) merged[Key::TOOLS] = Json::array();
    const Json& current = merged[Key::TOOLS];
    if (!current.is_array()) {
      const std::string type = python_type_name(current);
      // Python's own words for `<value> + <list>`.
      if (type == "str")
        throw zintra_core::TypeError("can only concatenate str (not \"list\") to str");
      throw zintra_core::TypeError("unsupported operand type(s) for +: '" + type + "' and 'list'");
    }
    // A new list: the caller's own list is never extended.
    Json combined = current;
    // The caller's own declarations keep their place at the front and the formatted ones follow.
    // No duplicates are removed.
    for (auto& declaration : format_tools(tools)) combined.push_back(std::move(declaration));
    merged[Key::TOOLS] = std::move(combined);
  }
  return merged;
}

// Produces one function declaration per tool, in the given order. A tool without a description
// gets an explicit null, so the key is present in each declaration.
Json XAIRealtimeSession::format_tools(const std::vector<zintra_core::Tool>& tools) {
  Json declarations = Json::array();
  for (const auto& tool : tools) {
    Json declaration = Json::object();
    declaration[Key::TYPE] = Key::FUNCTION;
    declaration[Key::NAME] = tool.name();
    declaration[Key::DESCRIPTION] = tool.description() ? Json(*tool.description()) : Json(nullptr);
    declaration[Key::PARAMETERS] = tool.input_schema();
    declarations.push_back(std::move(declaration));
  }
  return declarations;
}

// Runs one connection from start to end: open the socket, send the configuration, create the
// orchestrator, converse, close. The lambdas capture locals by reference, which holds because this
// coroutine awaits the conversation before its frame goes away.
Task<void> XAIRealtimeSession::do_start(InputStreamers input_streamers,
                                        OutputStreamers output_streamers,
                                        std::shared_ptr<RealtimeState> state) {
  logger().info("Starting 'XAIRealtimeSession' with model: " + pyfmt::repr(model_name) + ".");
  // The model goes into the query percent-encoded: a name holding "&", "#" or blanks must not add
  // query members or cut the address.
  const std::string url = utils::realtime_endpoint(std::string(XAI_REALTIME_BASE_URL) + "?" +
                                                   transport::urlencode({{std::string(Key::MODEL), model_name}}));
  transport::WebSocketOptions options;
  options.headers = {{std::string(Key::AUTHORIZATION), std::string(Key::BEARER) + api_key_.get_secret_value()}};
  // The websockets client's defaults: 1 MiB messages, 10 s to open, pings every 20 s.
  options.max_message_bytes = std::size_t(1) << 20;
  options.connect_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(40);
  // The input queue is created per call, so events queued in an earlier run do not reach this
  // connection.
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = make_output_queue();

  std::unique_ptr<transport::WebSocket> ws;
  try {
    auto connecting = detail::open_websocket(url, std::move(options));
    ws = co_await std::move(connecting);
  } catch (zintra_core::Exception& error) {
    // The error is caught by reference and rethrown with a bare throw, so whatever blank_key
    // changes in it is what the caller sees. The key is at stake here because it travels in the
    // handshake header.
    xai_detail::blank_key(error, api_key_);
    throw;
  }

  // Declared after `ws` so that it is destroyed first, as it is constructed from `*ws`. It stays
  // empty until the session update has been sent; if that send fails, it is never filled.
  std::optional<XAIRealtimeOrchestrator> orchestrator;
  auto running = detail::run_orchestrator(orchestrator, [&](zc::TaskGroupScope& group) -> Task<void> {
    // The session update goes out before the orchestrator exists, so the configuration is the
    // first message this method sends on the connection.
    Json update = Json::object();
    update[Key::TYPE] = EventType::SESSION_UPDATE;
    update[Key::SESSION] = config;
    auto sending = ws->send_text(pyfmt::json_dumps(update));
    try {
      co_await std::move(sending);
    } catch (zintra_core::Exception& error) {
      xai_detail::blank_key(error, api_key_);
      throw;
    }
    orchestrator.emplace(*ws, group, input_queue, output_queue, input_streamers, output_streamers, state, tool_dict,
                         logger(), api_key_);
  });
  auto conversing = detail::converse(std::move(running), orchestrator, [&] { return ws->close(); }, logger());
  co_await std::move(conversing);
}

}  // namespace zintra_ridizirad::realtime_session
