// PCM conversions: the only unit that includes libsoxr's header.
#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"

namespace zintra_ridizirad::realtime_session::audio {

// soxr reads and writes host-order samples; the byte form is little-endian.
static_assert(std::endian::native == std::endian::little, "PCM conversion assumes a little-endian host");

namespace {

constexpr std::size_t kSampleBytes = 2;

struct SoxrDeleter {
  void operator()(soxr_t s) const noexcept { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

void check_format(int in_rate, int out_rate, int channels) {
  if (in_rate <= 0 || out_rate <= 0)
    throw exceptions::RidiziradValueError("Sample rates must be positive, got " + std::to_string(in_rate) + " and " +
                                          std::to_string(out_rate) + ".");
  if (channels <= 0)
    throw exceptions::RidiziradValueError("The channel count must be positive, got " + std::to_string(channels) + ".");
}

SoxrPtr make_soxr(int in_rate, int out_rate, int channels) {
  // Deterministic output: no dither when the filter's output is rounded to 16 bits.
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  // One thread, and the DFT block capped at 2^10 points: by default soxr grows its blocks to 2^17
  // points, which at 16 to 24 kHz holds back up to 35 ms of output behind the input; capped, at
  // most about 15 ms (the filter's own delay), for about half as much time again per chunk.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 10;
  runtime.log2_large_dft_size = 10;
  soxr_error_t error = nullptr;
  soxr_t s = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
  if (error || !s) {
    if (s) soxr_delete(s);
    throw exceptions::RidiziradRuntimeError(std::string("Unable to create the resampler: ") +
                                            (error ? error : "unknown error"));
  }
  return SoxrPtr(s);
}

}  // namespace

struct PcmResampler::State {
  int in_rate;
  int out_rate;
  int channels;
  SoxrPtr soxr;             // null for equal rates
  std::string partial;      // the bytes of an unfinished frame
  std::vector<int16_t> in;  // scratch, reused per chunk
  std::vector<int16_t> out;
  bool pending = false;

  std::size_t frame_bytes() const { return kSampleBytes * static_cast<std::size_t>(channels); }

  // Runs soxr over `frames` frames of `in` (none: the end of the stream) into `result`.
  void run(std::size_t frames, bool end, std::string& result) {
    const std::size_t ch = static_cast<std::size_t>(channels);
    // Room for this chunk's share of output and some of the filter's backlog; the loop asks again
    // while the buffer comes back full.
    const std::size_t room = frames * static_cast<std::size_t>(out_rate) / static_cast<std::size_t>(in_rate) + 1024;
    if (out.size() < room * ch) out.resize(room * ch);
    std::size_t offset = 0;
    for (;;) {
      std::size_t used = 0;
      std::size_t made = 0;
      soxr_error_t error =
          end ? soxr_process(soxr.get(), nullptr, 0, nullptr, out.data(), room, &made)
              : soxr_process(soxr.get(), in.data() + offset * ch, frames - offset, &used, out.data(), room, &made);
      if (error) throw exceptions::RidiziradRuntimeError(std::string("Unable to resample audio: ") + error);
      offset += used;
      const bool stuck = used == 0 && made == 0;
      const std::size_t bytes = made * ch * kSampleBytes;
      const std::size_t at = result.size();
      result.resize(at + bytes);
      std::memcpy(result.data() + at, out.data(), bytes);
      if ((made < room && offset >= frames) || stuck) break;
    }
  }
};

PcmResampler::PcmResampler(int in_rate, int out_rate, int channels) {
  check_format(in_rate, out_rate, channels);
  state_ = std::make_unique<State>();
  state_->in_rate = in_rate;
  state_->out_rate = out_rate;
  state_->channels = channels;
  if (in_rate != out_rate) state_->soxr = make_soxr(in_rate, out_rate, channels);
}

PcmResampler::~PcmResampler() = default;
PcmResampler::PcmResampler(PcmResampler&&) noexcept = default;
PcmResampler& PcmResampler::operator=(PcmResampler&&) noexcept = default;

std::string PcmResampler::process(std::string_view pcm) {
  State& s = *state_;
  const std::size_t frame = s.frame_bytes();
  // Whole frames from the held bytes and this chunk.
  std::string_view data = pcm;
  std::string joined;
  if (!s.partial.empty()) {
    joined = std::move(s.partial);
    joined.append(pcm);
    s.partial.clear();
    data = joined;
  }
  const std::size_t whole = data.size() / frame * frame;
  s.partial.assign(data.substr(whole));
  data = data.substr(0, whole);
  if (data.empty()) return {};
  if (!s.soxr) return std::string(data);

  const std::size_t frames = whole / frame;
  s.in.resize(whole / kSampleBytes);
  std::memcpy(s.in.data(), data.data(), whole);
  std::string result;
  result.reserve(frames * static_cast<std::size_t>(s.out_rate) / static_cast<std::size_t>(s.in_rate) * frame + frame);
  s.run(frames, false, result);
  s.pending = true;
  return result;
}

std::string PcmResampler::flush() {
  State& s = *state_;
  s.partial.clear();
  std::string result;
  if (!s.soxr || !s.pending) return result;
  s.run(0, true, result);
  // soxr takes no input after the end of a stream until it is cleared.
  soxr_clear(s.soxr.get());
  s.pending = false;
  return result;
}

bool PcmResampler::pending() const noexcept { return state_->pending; }
int PcmResampler::in_rate() const noexcept { return state_->in_rate; }
int PcmResampler::out_rate() const noexcept { return state_->out_rate; }
int PcmResampler::channels() const noexcept { return state_->channels; }

std::string resample_pcm16(std::string_view pcm, int in_rate, int out_rate, int channels) {
  PcmResampler resampler(in_rate, out_rate, channels);
  std::string out = resampler.process(pcm);
  out += resampler.flush();
  return out;
}

std::vector<float> resample_float_oneshot(std::span<const float> samples, int in_rate, int out_rate) {
  check_format(in_rate, out_rate, 1);
  if (samples.empty()) return {};
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Passed explicitly: a null quality spec would mean SOXR_LQ.
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // Room for the whole output (soxr writes about n * out / in samples and tells how many).
  const std::size_t room =
      static_cast<std::size_t>(static_cast<double>(samples.size()) * out_rate / in_rate) + 1;
  std::vector<float> out(room);
  std::size_t made = 0;
  soxr_error_t error = soxr_oneshot(in_rate, out_rate, 1, samples.data(), samples.size(), nullptr, out.data(), room,
                                    &made, &io, &quality, nullptr);
  if (error) throw exceptions::RidiziradRuntimeError(std::string("Unable to resample audio: ") + error);
  out.resize(made);
  return out;
}

namespace {
int16_t sample_at(std::string_view pcm, std::size_t index) {
  const auto lo = static_cast<uint8_t>(pcm[index * kSampleBytes]);
  const auto hi = static_cast<uint8_t>(pcm[index * kSampleBytes + 1]);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}
void put_sample(std::string& out, std::size_t index, int16_t value) {
  const auto bits = static_cast<uint16_t>(value);
  out[index * kSampleBytes] = static_cast<char>(bits & 0xff);
  out[index * kSampleBytes + 1] = static_cast<char>(bits >> 8);
}
}  // namespace

std::string downmix_to_mono(std::string_view pcm, int channels) {
  if (channels <= 0)
    throw exceptions::RidiziradValueError("The channel count must be positive, got " + std::to_string(channels) + ".");
  if (channels == 1) return std::string(pcm);
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t frames = pcm.size() / (kSampleBytes * ch);
  std::string out(frames * kSampleBytes, '\0');
  for (std::size_t f = 0; f < frames; ++f) {
    long sum = 0;
    for (std::size_t c = 0; c < ch; ++c) sum += sample_at(pcm, f * ch + c);
    // The mean of int16 values is within int16.
    put_sample(out, f, static_cast<int16_t>(std::lround(static_cast<double>(sum) / static_cast<double>(ch))));
  }
  return out;
}

std::vector<float> pcm16_to_float(std::string_view pcm) {
  const std::size_t n = pcm.size() / kSampleBytes;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(sample_at(pcm, i)) / 32768.0f;
  return out;
}

std::string float_to_pcm16_clipped(std::span<const float> samples) {
  std::string out(samples.size() * kSampleBytes, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    long v = std::isnan(x) ? 0 : std::lround(static_cast<double>(std::clamp(x, -2.0f, 2.0f)) * 32768.0);
    v = std::clamp(v, -32768L, 32767L);
    put_sample(out, i, static_cast<int16_t>(v));
  }
  return out;
}

}  // namespace zintra_ridizirad::realtime_session::audio
