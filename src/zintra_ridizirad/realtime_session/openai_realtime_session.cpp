// The OpenAI realtime session: configuration, the connection and one orchestrator per attempt.
#include "zintra_ridizirad/realtime_session/openai_realtime_session.hpp"

#include <cstdlib>
#include <utility>

#include "session_kit.hpp"
#include "zintra_clients/openai/realtime.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"

namespace zintra_ridizirad::realtime_session {

namespace pyfmt = zintra_core::pyfmt;
namespace openai = zintra_clients::openai;
using namespace openai_realtime_schema;

namespace openai_realtime_schema {

// Holds one realtime conversation with OpenAI per start: it connects, sends the session
// configuration, then lets an orchestrator carry events both ways. Events from the input queue go
// out as text messages or base64 audio, and server events come back as audio, text and activity on
// the output queue. Both directions share the connection and a flag that marks the end of the
// server's stream. The configuration is the defaults overlaid with the caller's, and it also
// decides whether input audio is resampled before it is sent.
const Json DEFAULT_REALTIME_SESSION_CONFIG = [] {
  Json config = Json::object();
  config[Key::TYPE] = "realtime";
  return config;
}();

}  // namespace openai_realtime_schema

namespace {

constexpr std::string_view kClassName = "OpenAIRealtimeSession";
constexpr std::string_view kMissingKey =
    "The API key is missing. Provide `api_key` or set the 'OPENAI_API_KEY' environment variable and retry.";

// Python's truth value of a JSON value.
bool truthy(const Json& value) {
  // Numbers are false only at zero, strings and containers only when empty: 0, "" and [] are
  // false, while "0" and [0] are true.
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    default: return !value.empty();
  }
}

// The text of an input event's data as Python's str() gives it.
std::string data_as_text(const RealtimeEvent& event) {
  // Bytes are not decoded but written as Python shows them: the two bytes of hi become the five
  // characters b'hi'.
  if (event.data_is_bytes()) return pyfmt::bytes_repr(std::get<Bytes>(event.data).data);
  return std::get<std::string>(event.data);
}

// Builds a user message whose content is a list, even for its single text part.
Json message_item(std::string text) {
  Json part = Json::object();
  part[Key::TYPE] = Key::INPUT_TEXT;
  part[Key::TEXT] = std::move(text);
  Json item = Json::object();
  item[Key::TYPE] = InputType::MESSAGE;
  item[Key::ROLE] = InputType::USER;
  item[Key::CONTENT] = Json::array({std::move(part)});
  return item;
}

// A string is taken as it is, without JSON quotes; other values go through Python's str().
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : pyfmt::str(value); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The orchestrator

OpenAIRealtimeOrchestrator::OpenAIRealtimeOrchestrator(openai::AsyncRealtimeConnection& connection,
                                                       zc::TaskGroupScope& task_group,
                                                       std::shared_ptr<RealtimeEventQueue> input_queue,
                                                       std::shared_ptr<RealtimeEventQueue> output_queue,
                                                       const InputStreamers& input_streamers,
                                                       const OutputStreamers& output_streamers,
                                                       std::shared_ptr<RealtimeState> state, zintra_core::Logger logger,
                                                       bool resample_input)
    : RealtimeOrchestratorBase(task_group, std::move(input_queue), std::move(output_queue), input_streamers,
                               output_streamers, std::move(state), std::move(logger)),
      connection(connection) {
  // Converts from the session's input rate to its output rate. Without a resampler the caller's
  // bytes are sent unchanged.
  if (resample_input) resampler_.emplace(InputAudioConfig::SAMPLE_RATE, OutputAudioConfig::SAMPLE_RATE);
}

OpenAIRealtimeOrchestrator::~OpenAIRealtimeOrchestrator() = default;

// Takes one event at a time and awaits its sending before the next, so events leave in queue
// order. The loop never returns normally: a termination event ends it with CancelledError, and a
// failed send with its own exception.
Task<void> OpenAIRealtimeOrchestrator::send_model_input() {
  for (;;) {
    auto getting = input_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    if (detail::is_termination(event)) {
      // The input stream ends here: the resampler's tail belongs to audio already sent. A server
      // that has closed the connection hears nothing more.
      if (resampler_ && resampler_->pending() && !stream_ended_) {
        // Samples the resampler still holds would be lost without this last append. It may turn
        // out to have none to give.
        std::string tail = resampler_->flush();
        if (!tail.empty()) {
          auto appending = connection.input_audio_buffer().append(zintra_core::text::base64_encode(tail));
          co_await std::move(appending);
        }
      }
      throw zintra_core::CancelledError();
    }
    if (event.data_type == RealtimeDataType::TEXT) {
      // The order matters: the message must be in the conversation before a response is asked for,
      // and without that request the text would get no answer. Audio below is only appended, with
      // no request of its own.
      auto creating = connection.conversation().item().create(message_item(data_as_text(event)));
      co_await std::move(creating);
      auto responding = connection.response().create();
      co_await std::move(responding);
    } else if (event.data_type == RealtimeDataType::AUDIO) {
      // Audio that arrives as text is skipped, as is an empty chunk below; the loop goes on with
      // the next event.
      if (!event.data_is_bytes()) continue;
      const std::string& pcm = std::get<Bytes>(event.data).data;
      if (pcm.empty()) continue;
      std::string encoded;
      if (resampler_) {
        std::string converted = resampler_->process(pcm);
        // A short chunk may give no output yet. What the resampler keeps goes out with later audio
        // or with the tail at termination.
        if (converted.empty()) continue;
        encoded = zintra_core::text::base64_encode(converted);
      } else {
        encoded = zintra_core::text::base64_encode(pcm);
      }
      auto appending = connection.input_audio_buffer().append(std::move(encoded));
      co_await std::move(appending);
    }
    // Images and anything else: not sent.
  }
}

Task<void> OpenAIRealtimeOrchestrator::receive_model_output() {
  // Not a coroutine itself: it hands back the task of receive_messages. The callbacks hold `this`,
  // so the orchestrator must outlive that task. The last one sets the flag that keeps
  // send_model_input from sending a tail.
  return detail::receive_messages(
      input_queue, [this] { return connection.recv(); }, [this](const Json& event) { process_server_event(event); },
      [this] { stream_ended_ = true; });
}

// Translates one server event into at most one output event. Events that are not objects, have no
// string type or are of a type not handled here are ignored, so an unfamiliar event does not end
// the conversation.
void OpenAIRealtimeOrchestrator::process_server_event(const Json& event) {
  if (!event.is_object()) return;
  auto type_it = event.find(std::string(Key::TYPE));
  if (type_it == event.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();
  // Lets a missing delta be treated like a null one. It is static because `delta` is a reference
  // and must not point at a temporary.
  static const Json kNone = nullptr;
  auto delta_it = event.find("delta");
  const Json& delta = delta_it == event.end() ? kNone : *delta_it;
  if (type == OutputType::OUTPUT_AUDIO) {
    std::string audio = decode_audio(delta, logger);
    // Empty covers both a missing delta and one that could not be decoded; neither puts an event
    // on the queue.
    if (!audio.empty()) output_queue->put_nowait(RealtimeEvent::output_audio(Bytes{std::move(audio)}));
  } else if (type == OutputType::OUTPUT_TEXT) {
    // A null or empty delta gives no event.
    if (truthy(delta)) output_queue->put_nowait(RealtimeEvent::output_text(text_of(delta)));
  } else if (type == OutputType::TEXT_DONE) {
    output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
  } else if (type == "error") {
    // A refused client event (a session.update the service rejects, say) would otherwise look
    // like a silent model.
    const Json error = event.contains("error") ? event["error"] : Json(nullptr);
    // An error without a type is still logged, as "unknown", and one without a message gets an
    // empty text.
    std::string error_type = error.is_object() && error.contains("type") ? text_of(error["type"]) : "unknown";
    std::string message = error.is_object() && error.contains("message") ? text_of(error["message"]) : "";
    std::string line = "OpenAI realtime server error (" + error_type + "): " + message;
    // Blanking comes before the cut: a secret cut in two would no longer match, and its first part
    // would stay in the log.
    for (const auto& secret : connection.secrets()) zintra_core::text::blank_secret(line, secret);
    zintra_core::text::cut_error_text(line);
    logger.warning(line);
  }
}

// Gives the raw audio bytes, or an empty string both for no data and for data that cannot be
// decoded; only the second is logged. A bad chunk is therefore dropped while the conversation goes
// on.
std::string OpenAIRealtimeOrchestrator::decode_audio(const Json& encoded_audio, const zintra_core::Logger& logger) {
  if (!truthy(encoded_audio)) return {};
  try {
    // The delta's text where the event holds it (text_of would copy it first).
    if (encoded_audio.is_string())
      return zintra_core::text::base64_decode(encoded_audio.get_ref<const std::string&>(), /*strict=*/true);
    return zintra_core::text::base64_decode(text_of(encoded_audio), /*strict=*/true);
  } catch (const zintra_core::ValueError&) {
    logger.warning("Unable to decode audio payload.");
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// The session

OpenAIRealtimeSession::OpenAIRealtimeSession(Options options) : BaseRealtimeSession(std::move(options.retry_config)) {
  detail::log_beta_notice(logger(), "OpenAIRealtimeSession");
  zintra_core::utils::check_optional_packages("openai", "openai");
  model_name = std::move(options.model_name);
  std::string key;
  // An empty `api_key` counts as none, so the environment variable is used then too.
  if (options.api_key && !options.api_key->empty()) {
    key = std::move(*options.api_key);
  } else if (const char* env = std::getenv("OPENAI_API_KEY")) {
    key = env;
  }
  // The merge covers top-level names only: a caller's "audio" object is added beside the default
  // "type", a caller's "type" replaces it, and nested objects are replaced whole. A config that is
  // not an object leaves the defaults alone.
  config = DEFAULT_REALTIME_SESSION_CONFIG;
  if (options.config.is_object())
    for (auto& [name, value] : options.config.items()) config[name] = value;
  // Also reached when the environment variable is set but empty.
  if (key.empty()) throw exceptions::RidiziradValueError(std::string(kMissingKey));
  api_key_ = zintra_core::SecretStr(std::move(key));
}

OpenAIRealtimeSession::~OpenAIRealtimeSession() = default;

std::shared_ptr<OpenAIRealtimeSession> OpenAIRealtimeSession::create(Options options) {
  return std::make_shared<OpenAIRealtimeSession>(std::move(options));
}

// Builds the options from named arguments as a Python call would give them, then goes through
// create. Only `model_name` is required; a null for another argument counts as not given.
std::shared_ptr<OpenAIRealtimeSession> OpenAIRealtimeSession::from_kwargs(const zintra_core::Kwargs& kwargs) {
  const std::string function = std::string(kClassName) + ".__init__";
  kwargs.expect_only(function, {"model_name", "api_key", "config", "retry_config"});
  auto wrong_type = [&](std::string_view name) {
    return zintra_core::TypeError(function + "() got a value of the wrong type for " + pyfmt::repr(std::string(name)));
  };
  Options options;
  auto model = kwargs.find("model_name");
  if (!model) throw zintra_core::TypeError(function + "() missing 1 required positional argument: 'model_name'");
  if (!model->is_string()) throw wrong_type("model_name");
  options.model_name = model->get<std::string>();
  // The key may come as a JSON string or as a SecretStr handle. With neither, the option stays
  // unset and the constructor turns to the environment.
  if (auto key = kwargs.find("api_key"); key && !key->is_null()) {
    if (!key->is_string()) throw wrong_type("api_key");
    options.api_key = key->get<std::string>();
  } else if (const auto* secret = kwargs.handle<zintra_core::SecretStr>("api_key")) {
    options.api_key = secret->get_secret_value();
  }
  if (auto config = kwargs.find("config"); config && !config->is_null()) {
    if (!config->is_object()) throw wrong_type("config");
    options.config = *config;
  }
  // A RetryConfig handle takes precedence over a JSON object; with neither, the default in Options
  // stands.
  if (const auto* retry = kwargs.handle<zintra_core::RetryConfig>("retry_config")) {
    options.retry_config = *retry;
  } else if (auto retry_json = kwargs.find("retry_config"); retry_json && !retry_json->is_null()) {
    if (!retry_json->is_object()) throw wrong_type("retry_config");
    options.retry_config = zintra_core::RetryConfig::from_json(*retry_json);
  }
  return create(std::move(options));
}

// Looks for audio.input.format and gives false as soon as a step is missing or is not an object.
// {"audio": {"input": {"format": "x"}}} gives true, a null format gives false. True means the
// caller's audio is sent without resampling.
bool OpenAIRealtimeSession::declares_input_format(const Json& config) {
  if (!config.is_object()) return false;
  auto audio = config.find("audio");
  if (audio == config.end() || !audio->is_object()) return false;
  auto input = audio->find("input");
  if (input == audio->end() || !input->is_object()) return false;
  auto format = input->find("format");
  return format != input->end() && !format->is_null();
}

namespace {

// The connection's close; nothing when connecting failed.
Task<void> close_connection(openai::AsyncRealtimeConnection* connection) {
  // The pointer is still null when connect threw before it was assigned.
  if (!connection) co_return;
  auto closing = connection->close();
  co_await std::move(closing);
}

}  // namespace

// Runs one attempt. The client, input queue, connection and orchestrator are made here and belong
// to this coroutine, so input left queued by one attempt does not reach the next.
Task<void> OpenAIRealtimeSession::do_start(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<RealtimeState> state) {
  logger().info("Starting 'OpenAIRealtimeSession' with model: " + pyfmt::repr(model_name) + ".");
  openai::ClientOptions client_options;
  client_options.api_key = api_key_;
  openai::AsyncOpenAI client(std::move(client_options));
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = make_output_queue();
  const bool resample = !declares_input_format(config);

  // Declared before the orchestrator and so destroyed after it, since the orchestrator keeps a
  // reference to the connection.
  std::unique_ptr<openai::AsyncRealtimeConnection> connection;
  std::optional<OpenAIRealtimeOrchestrator> orchestrator;
  // Connecting and the configuration are part of the conversation: their failure closes what
  // was opened and ends the attempt as any other.
  const auto conversation = [&]() -> Task<void> {
    // This body reaches its captures through the lambda object, which is why that object is a
    // named local that lives until the conversation is over.
    auto connecting = client.realtime().connect(model_name);
    connection = co_await std::move(connecting);
    // Sent and awaited before the orchestrator exists, so no input can go out ahead of the
    // configuration.
    auto updating = connection->session().update(config);
    co_await std::move(updating);
    auto running = detail::run_orchestrator(orchestrator, [&](zc::TaskGroupScope& group) {
      // Constructed only here because it needs the connection, open by now, and the task group,
      // which run_orchestrator passes in.
      orchestrator.emplace(*connection, group, input_queue, output_queue, input_streamers, output_streamers, state,
                           logger(), resample);
    });
    co_await std::move(running);
  };
  // Leaving the connection's context closes it, whatever ended the conversation.
  auto conversing = detail::converse(
      conversation(), orchestrator, [&] { return close_connection(connection.get()); }, logger());
  // The closing callback reads `connection` when it is called, not when it is passed, so it sees
  // the pointer set during the conversation.
  co_await std::move(conversing);
}

}  // namespace zintra_ridizirad::realtime_session
