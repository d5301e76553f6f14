#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/utils/jwt.hpp"

namespace zintra_ridizirad::realtime_session {

namespace asio = boost::asio;
namespace zc = zintra_core::concurrency;
using zintra_core::Json;
using zintra_core::Task;
using livekit_realtime_schema::Key;

namespace {

constexpr const char* BETA_NOTICE =
    "The 'LiveKitRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
    "It is intended only for quick prototyping in local environments.\n"
    "Please avoid using it in production environments.";

// LiveKit's default token lifetime: six hours.
constexpr long long TOKEN_LIFETIME_SECONDS = 6 * 60 * 60;

// `error` with every occurrence of `token` blanked from its message, an external error's
// attributes and its causes; a foreign exception whose text holds the token becomes a RuntimeError
// with the blanked text. The library's errors keep their dynamic type.
std::exception_ptr without_token(std::exception_ptr error, const std::string& token, int depth = 0) {
  if (!error || depth > 32) return error;
  try {
    std::rethrow_exception(error);
  } catch (zintra_core::ExternalError& e) {
    std::string message = e.message();
    zintra_core::text::blank_secret(message, token);
    e.set_message(std::move(message));
    zintra_core::text::blank_secret(e.mutable_attributes(), token);
    if (e.cause()) e.set_cause(without_token(e.cause(), token, depth + 1));
    return error;
  } catch (zintra_core::Exception& e) {
    std::string message = e.message();
    zintra_core::text::blank_secret(message, token);
    e.set_message(std::move(message));
    if (e.cause()) e.set_cause(without_token(e.cause(), token, depth + 1));
    return error;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.find(token) == std::string::npos) return error;
    zintra_core::text::blank_secret(message, token);
    return std::make_exception_ptr(zintra_core::RuntimeError(std::move(message)));
  } catch (...) {
    return error;
  }
}

}  // namespace

// ---- The orchestrator ------------------------------------------------------------------------

LiveKitRealtimeOrchestrator::LiveKitRealtimeOrchestrator(
    std::shared_ptr<livekit::Room> room_, zc::TaskGroupScope& task_group_, std::shared_ptr<RealtimeEventQueue> input_queue_,
    std::shared_ptr<RealtimeEventQueue> output_queue_, const InputStreamers& input_streamers_,
    const OutputStreamers& output_streamers_, std::shared_ptr<RealtimeState> state_, zintra_core::Logger logger_)
    : RealtimeOrchestratorBase(task_group_, std::move(input_queue_), std::move(output_queue_), input_streamers_,
                               output_streamers_, std::move(state_), std::move(logger_)),
      room(std::move(room_)),
      audio_source_(livekit::AudioSource::create(InputAudioConfig::SAMPLE_RATE, InputAudioConfig::CHANNELS)),
      callbacks_open_(std::make_shared<bool>(true)) {}

LiveKitRealtimeOrchestrator::~LiveKitRealtimeOrchestrator() { close_room_callbacks(); }

void LiveKitRealtimeOrchestrator::close_room_callbacks() noexcept { *callbacks_open_ = false; }

Task<void> LiveKitRealtimeOrchestrator::setup() {
  auto setting_up = setup_room();
  co_await std::move(setting_up);
}

Task<void> LiveKitRealtimeOrchestrator::setup_room() {
  std::shared_ptr<livekit::Track> track = livekit::LocalAudioTrack::create_audio_track(Key::INPUT_AUDIO, audio_source_);
  const livekit::TrackPublishOptions options{.source = livekit::TrackSource::SOURCE_MICROPHONE};
  auto participant = room->local_participant();
  auto publishing = participant->publish_track(std::move(track), options);
  co_await std::move(publishing);
  // The callbacks may be called after the scope and this object are gone (until the room is
  // disconnected): each looks at the shared flag before it touches either.
  room->on(Key::TRACK_SUBSCRIBED, [this, open = callbacks_open_](std::shared_ptr<livekit::Track> remote_track,
                                                                    std::shared_ptr<livekit::RemoteTrackPublication> publication,
                                                                    std::shared_ptr<livekit::RemoteParticipant> sender) {
    if (*open) on_audio_output(std::move(remote_track), std::move(publication), std::move(sender));
  });
  room->register_text_stream_handler(
      Key::LK_TRANSCRIPTION,
      [this, open = callbacks_open_](std::shared_ptr<livekit::TextStreamReader> reader, std::string sender_identity) {
        if (*open) on_text_output(std::move(reader), std::move(sender_identity));
      });
}

void LiveKitRealtimeOrchestrator::on_audio_output(std::shared_ptr<livekit::Track>,
                                                  std::shared_ptr<livekit::RemoteTrackPublication>,
                                                  std::shared_ptr<livekit::RemoteParticipant>) {}

void LiveKitRealtimeOrchestrator::on_text_output(std::shared_ptr<livekit::TextStreamReader>, std::string) {}

Task<void> LiveKitRealtimeOrchestrator::send_model_input() {
  for (;;) {
    auto getting = input_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    if (event.type == RealtimeEventType::ACTIVITY && !event.data_is_bytes() &&
        RealtimeActivityType::TERMINATION == event.payload())
      throw zintra_core::CancelledError();
    if (event.data_type == RealtimeDataType::TEXT) {
      logger.warning("Text input is currently not supported in LiveKit realtime session.");
    } else if (event.data_type == RealtimeDataType::AUDIO) {
      livekit::AudioFrame frame;
      frame.data = event.data_is_bytes() ? std::move(std::get<Bytes>(event.data).data) : event.payload();
      frame.sample_rate = InputAudioConfig::SAMPLE_RATE;
      frame.num_channels = InputAudioConfig::CHANNELS;
      frame.samples_per_channel =
          static_cast<int>(frame.data.size() / (InputAudioConfig::CHANNELS * InputAudioConfig::BYTES_PER_SAMPLE));
      auto capturing = audio_source_->capture_frame(std::move(frame));
      co_await std::move(capturing);
    }
  }
}

// ---- The session -----------------------------------------------------------------------------

LiveKitRealtimeSession::LiveKitRealtimeSession(Options options) : BaseRealtimeSession(std::move(options.retry_config)) {
  logger().info(BETA_NOTICE);
  zintra_core::utils::check_optional_packages("livekit", "livekit", livekit::MISSING_RTC_BACKEND_MESSAGE);
  zintra_core::utils::check_optional_packages("soxr", "livekit");
  url_ = std::move(options.url);
  api_key_ = validate_credential(std::move(options.api_key), "api_key", "LIVEKIT_API_KEY");
  api_secret_ = zintra_core::SecretStr(validate_credential(std::move(options.api_secret), "api_secret", "LIVEKIT_API_SECRET"));
  room_name_ = options.room_name && !options.room_name->empty() ? std::move(*options.room_name) : zintra_core::utils::uuid4();
  identity_ = options.identity && !options.identity->empty() ? std::move(*options.identity) : zintra_core::utils::uuid4();
}

std::string LiveKitRealtimeSession::validate_credential(std::optional<std::string> credential, std::string_view param_name,
                                                        std::string_view var_name) {
  if (credential && !credential->empty()) return std::move(*credential);
  const std::string name(var_name);
  if (const char* value = std::getenv(name.c_str()); value && *value) return value;
  const std::string param(param_name);
  throw exceptions::RidiziradValueError("The `" + param + "` value is missing. Provide `" + param + "` or set the '" +
                                        name + "' environment variable and retry.");
}

std::string LiveKitRealtimeSession::generate_token() const {
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json claims = Json::object();
  claims["video"] = Json{{"roomJoin", true}, {"room", room_name_}};
  claims["iss"] = api_key_;
  claims["nbf"] = now;
  claims["exp"] = now + TOKEN_LIFETIME_SECONDS;
  claims["sub"] = identity_;
  return utils::make_jwt_hs256(claims, api_secret_.get_secret_value());
}

Task<void> LiveKitRealtimeSession::do_start(const InputStreamers& input_streamers, const OutputStreamers& output_streamers,
                                            std::shared_ptr<RealtimeState> state) {
  logger().info("Starting 'LiveKitRealtimeSession'.");
  std::shared_ptr<livekit::Room> room = livekit::Room::create();
  {
    // A new token for every conversation; wiped when it goes.
    const zintra_core::SecretStr token(generate_token());
    std::exception_ptr refused;
    try {
      auto connecting = room->connect(url_, token.get_secret_value());
      co_await std::move(connecting);
    } catch (...) {
      refused = without_token(std::current_exception(), token.get_secret_value());
    }
    // Not joined: nothing to disconnect (a cancelled connect undoes its own work).
    if (refused) std::rethrow_exception(refused);
  }

  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  // Lives in this frame: the loops are the scope's children and run until the scope has joined them.
  std::optional<LiveKitRealtimeOrchestrator> orchestrator;
  std::exception_ptr outcome;
  const zc::Executor ex = co_await asio::this_coro::executor;
  try {
    auto running = zc::task_group_scope(
        ex, [&](zc::TaskGroupScope& group) -> Task<void> {
          orchestrator.emplace(room, group, input_queue, output_queue, input_streamers, output_streamers, state,
                               logger());
          std::exception_ptr ended;
          try {
            auto starting = orchestrator->start();
            co_await std::move(starting);
          } catch (...) {
            ended = std::current_exception();
          }
          // The body is leaving: the scope takes no new task, so the room's callbacks stop here.
          orchestrator->close_room_callbacks();
          if (ended) std::rethrow_exception(ended);
          // `start` ended without the send loop ending: cancel what still runs.
          throw zintra_core::CancelledError();
        });
    co_await std::move(running);
  } catch (...) {
    outcome = std::current_exception();
  }
  if (orchestrator) orchestrator->close_room_callbacks();

  // A cancellation delivered to this coroutine is recorded in its state (read before the reset
  // that lets the disconnection be awaited); the send loop's own answer to TERMINATION is not.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool cancelled_from_outside = cancellation.cancelled() != asio::cancellation_type::none;
  co_await zc::reset_cancellation();
  std::exception_ptr disconnect_error;
  try {
    auto leaving = room->disconnect();
    co_await std::move(leaving);
  } catch (...) {
    disconnect_error = std::current_exception();
  }

  const bool normal_end = !outcome || (zintra_core::exceptions::is_cancellation(outcome) && orchestrator &&
                                       orchestrator->ended_on_termination() && !cancelled_from_outside);
  if (normal_end) {
    if (disconnect_error) std::rethrow_exception(disconnect_error);
    logger().info("Conversation ended successfully.");
    co_return;
  }
  // The conversation's own outcome goes on; a failed disconnection beside it is only logged.
  if (disconnect_error && !zintra_core::exceptions::is_cancellation(disconnect_error)) {
    try {
      std::rethrow_exception(disconnect_error);
    } catch (...) {
      logger().log_exception(zintra_core::logging::Level::warning, "Failed to disconnect from the LiveKit room.");
    }
  }
  if (zintra_core::exceptions::is_cancellation(outcome)) throw zintra_core::CancelledError();
  std::rethrow_exception(outcome);
}

}  // namespace zintra_ridizirad::realtime_session
