#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vector>

#include "session_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/utils/jwt.hpp"

namespace zintra_ridizirad::realtime_session {

using livekit_realtime_schema::Key;

namespace {

// LiveKit's default token lifetime: six hours.
constexpr long long TOKEN_LIFETIME_SECONDS = 6 * 60 * 60;

// A text of the media stack as an error may show it: `token` and every known secret (the URL's
// password among them) blanked, and every URL without its user information.
std::string shown_text(std::string_view text, const std::string& token) {
  std::string shown = zintra_core::text::redact_urls_in(text);
  zintra_core::text::blank_secret(shown, token);
  zintra_core::text::blank_known_secrets(shown);
  return shown;
}

// `error` as the media stack's texts may show (`shown_text`) in its message, an external error's
// attributes, a group's members and its causes; a foreign exception whose text changes so becomes
// a RuntimeError with the shown text (a task group holding one is made anew around it). The
// library's errors keep their dynamic type. The errors may have been made before the secrets were
// known, or by code that never blanks them.
std::exception_ptr without_secrets(std::exception_ptr error, const std::string& token, int depth = 0) {
  if (!error || depth > 32) return error;
  try {
    std::rethrow_exception(error);
  } catch (zintra_core::ErrorGroup& e) {
    e.set_message(shown_text(e.message(), token));
    if (e.cause()) e.set_cause(without_secrets(e.cause(), token, depth + 1));
    std::vector<std::exception_ptr> members;
    bool replaced = false;
    for (const std::exception_ptr& member : e.errors()) {
      members.push_back(without_secrets(member, token, depth + 1));
      replaced = replaced || members.back() != member;
    }
    if (!replaced || typeid(e) != typeid(zintra_core::ErrorGroup)) return error;
    zintra_core::ErrorGroup shown(e.message(), std::move(members));
    shown.set_cause(e.cause());
    return std::make_exception_ptr(std::move(shown));
  } catch (zintra_core::ExternalError& e) {
    e.set_message(shown_text(e.message(), token));
    zintra_core::Json& attributes = e.mutable_attributes();
    zintra_core::text::redact_credentials(attributes);
    zintra_core::text::blank_secret(attributes, token);
    zintra_core::text::blank_known_secrets(attributes);
    if (e.cause()) e.set_cause(without_secrets(e.cause(), token, depth + 1));
    return error;
  } catch (zintra_core::Exception& e) {
    e.set_message(shown_text(e.message(), token));
    if (e.cause()) e.set_cause(without_secrets(e.cause(), token, depth + 1));
    return error;
  } catch (const std::exception& e) {
    std::string message = shown_text(e.what(), token);
    if (message == e.what()) return error;
    return std::make_exception_ptr(zintra_core::RuntimeError(std::move(message)));
  } catch (...) {
    return error;
  }
}

// NumPy's sum of a float32 array: float32 throughout, in its pairwise order (8 running sums over
// blocks of up to 128 values, halves above that), so that the gate decides as NumPy would at its
// thresholds.
float pairwise_sum(const float* a, std::size_t n) {
  if (n < 8) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    float r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// NumPy's frombuffer refuses a buffer that is not whole int16 samples.
void check_whole_samples(std::string_view pcm) {
  if (pcm.size() % 2 != 0) throw zintra_core::ValueError("buffer size must be a multiple of element size");
}

// Starts a reader in the conversation's scope. While the scope is shutting down (a task failed)
// it takes no task: the conversation is ending and the room's stream is dropped with it.
void start_reader(zc::TaskGroupScope& task_group, Task<void> reader) {
  try {
    task_group.create_task(std::move(reader));
  } catch (const zintra_core::RuntimeError&) {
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

void LiveKitRealtimeOrchestrator::on_audio_output(std::shared_ptr<livekit::Track> track,
                                                  std::shared_ptr<livekit::RemoteTrackPublication>,
                                                  std::shared_ptr<livekit::RemoteParticipant>) {
  if (!*callbacks_open_ || !track || track->kind() != livekit::TrackKind::KIND_AUDIO) return;
  start_reader(task_group, process_audio_output(livekit::AudioStream::create(std::move(track))));
}

void LiveKitRealtimeOrchestrator::on_text_output(std::shared_ptr<livekit::TextStreamReader> reader,
                                                 std::string participant_identity) {
  if (!*callbacks_open_ || !reader) return;
  start_reader(task_group, process_text_output(std::move(reader), std::move(participant_identity)));
}

Task<void> LiveKitRealtimeOrchestrator::process_audio_output(std::shared_ptr<livekit::AudioStream> audio_stream) {
  const std::shared_ptr<RealtimeEventQueue> queue = output_queue;
  for (;;) {
    auto reading = audio_stream->next();
    std::optional<livekit::AudioFrameEvent> event = co_await std::move(reading);
    if (!event) co_return;
    const int sample_rate = event->frame.sample_rate;
    if (is_noise_audio(*event)) continue;
    std::string data = std::move(event->frame.data);
    if (sample_rate != OutputAudioConfig::SAMPLE_RATE)
      data = resample_audio(data, sample_rate, OutputAudioConfig::SAMPLE_RATE);
    queue->put_nowait(RealtimeEvent::output_audio(Bytes{std::move(data)}));
  }
}

Task<void> LiveKitRealtimeOrchestrator::process_text_output(std::shared_ptr<livekit::TextStreamReader> reader,
                                                            std::string identity) {
  const std::shared_ptr<RealtimeEventQueue> queue = output_queue;
  const bool is_output = identity != room->local_participant()->identity();
  if (const auto& attributes = reader->info().attributes) {
    const auto final_segment = attributes->find(Key::LK_TRANSCRIPTION_FINAL);
    // A final segment repeats what its partial segments have already given.
    if (final_segment != attributes->end() && final_segment->second == Key::TRUE) co_return;
  }
  for (;;) {
    auto reading = reader->next();
    std::optional<std::string> chunk = co_await std::move(reading);
    if (!chunk) break;
    queue->put_nowait(is_output ? RealtimeEvent::output_text(std::move(*chunk))
                                : RealtimeEvent::input_text(std::move(*chunk)));
  }
  if (is_output) queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE));
}

LiveKitRealtimeOrchestrator::NoiseLevels LiveKitRealtimeOrchestrator::noise_levels(std::string_view pcm) {
  check_whole_samples(pcm);
  const std::vector<float> x = audio::pcm16_to_float(pcm);
  NoiseLevels levels;
  levels.samples = x.size();
  if (x.empty()) return levels;
  std::vector<float> squares(x.size());
  const float spike = static_cast<float>(NoiseThreshold::SPIKE);
  for (std::size_t i = 0; i < x.size(); ++i) {
    squares[i] = x[i] * x[i];
    levels.spikes += std::fabs(x[i]) > spike;
  }
  // The float32 sum divided by the count in double, rounded back to float32 (NumPy's mean).
  const float mean =
      static_cast<float>(static_cast<double>(pairwise_sum(squares.data(), squares.size())) / static_cast<double>(x.size()));
  levels.rms = std::sqrt(mean);
  return levels;
}

bool LiveKitRealtimeOrchestrator::is_noise_audio(const livekit::AudioFrameEvent& audio_event) {
  const livekit::AudioFrame& frame = audio_event.frame;
  if (frame.data.empty()) return true;
  if (frame.duration() <= 0.0) return true;
  const NoiseLevels levels = noise_levels(frame.data);
  if (static_cast<double>(levels.rms) < NoiseThreshold::RMS) return true;
  // spikes / samples > 1 %, in integers: a share of exactly 1 % passes.
  static_assert(NoiseThreshold::SPIKE_RATIO == 0.01);
  return levels.spikes * 100 > levels.samples;
}

std::string LiveKitRealtimeOrchestrator::resample_audio(std::string_view audio, int input_sample_rate,
                                                        int output_sample_rate) {
  check_whole_samples(audio);
  const std::vector<float> samples = audio::pcm16_to_float(audio);
  const std::vector<float> resampled = audio::resample_float_oneshot(samples, input_sample_rate, output_sample_rate);
  const float full_scale = static_cast<float>(livekit_realtime_schema::PCM16_MAX_ABS_VALUE);
  std::string out(resampled.size() * 2, '\0');
  for (std::size_t i = 0; i < resampled.size(); ++i) {
    float v = resampled[i] * full_scale;
    v = std::isnan(v) ? 0.0f : std::clamp(v, -full_scale, full_scale - 1.0f);
    // Truncated toward zero, as a float-to-int16 cast.
    const auto bits = static_cast<uint16_t>(static_cast<int16_t>(v));
    out[2 * i] = static_cast<char>(bits & 0xff);
    out[2 * i + 1] = static_cast<char>(bits >> 8);
  }
  return out;
}

Task<void> LiveKitRealtimeOrchestrator::send_model_input() {
  for (;;) {
    auto getting = input_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    if (detail::is_termination(event)) throw zintra_core::CancelledError();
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
  detail::log_beta_notice(logger(), "LiveKitRealtimeSession");
  zintra_core::utils::check_optional_packages("livekit", "livekit", livekit::MISSING_RTC_BACKEND_MESSAGE);
  zintra_core::utils::check_optional_packages("soxr", "livekit");
  url_ = std::move(options.url);
  url_secrets_ = zintra_core::text::url_secrets(url_);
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

Task<void> LiveKitRealtimeSession::do_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                            std::shared_ptr<RealtimeState> state) {
  logger().info("Starting 'LiveKitRealtimeSession'.");
  std::shared_ptr<livekit::Room> room = livekit::Room::create();
  // A new token for every conversation; wiped when it goes, and known (blanked out of every error,
  // log record and span) until the room is left, since any call of the room may repeat it.
  const zintra_core::SecretStr token(generate_token());
  {
    std::exception_ptr refused;
    try {
      auto connecting = room->connect(url_, token.get_secret_value());
      co_await std::move(connecting);
    } catch (...) {
      refused = without_secrets(std::current_exception(), token.get_secret_value());
    }
    // Not joined: nothing to disconnect (a cancelled connect undoes its own work).
    if (refused) std::rethrow_exception(refused);
  }

  auto input_queue = std::make_shared<RealtimeEventQueue>();
  auto output_queue = make_output_queue();
  std::optional<LiveKitRealtimeOrchestrator> orchestrator;
  auto running = detail::run_orchestrator(
      orchestrator,
      [&](zc::TaskGroupScope& group) {
        orchestrator.emplace(room, group, input_queue, output_queue, input_streamers, output_streamers, state,
                             logger());
      },
      // The body is leaving: the scope takes no new task, so the room's callbacks stop here.
      [&] { orchestrator->close_room_callbacks(); });
  auto awaiting = detail::await_conversation(std::move(running));
  const detail::ConversationEnd end = co_await std::move(awaiting);
  std::exception_ptr outcome = end.outcome;
  const bool cancelled_from_outside = end.cancelled_from_outside;
  if (orchestrator) orchestrator->close_room_callbacks();

  // The send loop's own answer to TERMINATION is no cancellation from outside; the state is reset
  // so that the disconnection can be awaited.
  co_await zc::reset_cancellation();
  std::exception_ptr disconnect_error;
  try {
    auto leaving = room->disconnect();
    co_await std::move(leaving);
  } catch (...) {
    disconnect_error = without_secrets(std::current_exception(), token.get_secret_value());
  }
  if (outcome && !zintra_core::exceptions::is_cancellation(outcome)) outcome = without_secrets(outcome, token.get_secret_value());

  const bool normal_end = !outcome || (zintra_core::exceptions::is_cancellation(outcome) && orchestrator &&
                                       orchestrator->ended_on_termination() && !cancelled_from_outside);
  if (normal_end) {
    if (disconnect_error) std::rethrow_exception(disconnect_error);
    // Output dropped by the drain is no success (its warning has been logged).
    if (!orchestrator || orchestrator->dropped_output_events() == 0) logger().info("Conversation ended successfully.");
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
