#pragma once
// PCM conversions shared by the realtime sessions and streamers: sample-rate conversion of 16-bit
// PCM (libsoxr, high quality), downmixing, and the int16/float sample forms.
//
// PCM here is headerless signed 16-bit little-endian samples, channels interleaved, held in a
// `std::string` of bytes as realtime events hold audio.
//
//   PcmResampler resampler(16000, 24000);            // one per stream
//   std::string out = resampler.process(chunk);     // as each chunk arrives
//   out += resampler.flush();                        // at the end of the stream
//
// A stream keeps the filter's state between chunks, so chunk borders leave no clicks; resampling
// each chunk on its own would. The resampler holds back a few milliseconds of audio (the filter's
// delay, at most about 15 ms of output at 16 to 24 kHz): `flush` hands out that tail when the
// stream ends, so no audio is lost.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zintra_ridizirad::realtime_session::audio {

// A streaming sample-rate converter for one stream of 16-bit PCM. Not thread-safe: one stream,
// one owner. Equal rates pass the bytes through unchanged.
class PcmResampler {
 public:
  // Rates in Hz and the channel count must be positive; else RidiziradValueError.
  PcmResampler(int in_rate, int out_rate, int channels = 1);
  ~PcmResampler();
  PcmResampler(PcmResampler&&) noexcept;
  PcmResampler& operator=(PcmResampler&&) noexcept;

  // Converts the next chunk and returns the output it completes. A chunk need not end on a frame
  // border: the bytes of an unfinished frame wait for the next chunk.
  std::string process(std::string_view pcm);
  // Ends the stream: the output still held in the filter. The bytes of an unfinished frame are
  // dropped. The resampler is then ready for a new stream.
  std::string flush();
  // Whether `flush` would hand out anything (input has gone in since the last flush).
  bool pending() const noexcept;

  int in_rate() const noexcept;
  int out_rate() const noexcept;
  int channels() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One whole clip converted at once (the same filter as a stream that is flushed at its end).
std::string resample_pcm16(std::string_view pcm, int in_rate, int out_rate, int channels = 1);

// One mono clip of float samples converted at once by libsoxr's one-shot call at high quality
// (SOXR_HQ, no other recipe flags), float32 in and out, nothing kept between calls. Rates must be
// positive; else RidiziradValueError.
std::vector<float> resample_float_oneshot(std::span<const float> samples, int in_rate, int out_rate);

// Interleaved frames of `channels` channels to one channel, each sample the rounded mean of its
// frame. A trailing unfinished frame is dropped; one channel is returned as it is.
std::string downmix_to_mono(std::string_view pcm, int channels);

// Samples as floats in [-1, 1): each int16 divided by 32768. A trailing odd byte is dropped.
std::vector<float> pcm16_to_float(std::string_view pcm);

// Floats to 16-bit PCM: each sample times 32768, rounded, clipped to [-32768, 32767] (NaN gives
// 0). The inverse of pcm16_to_float for every int16 value.
std::string float_to_pcm16_clipped(std::span<const float> samples);

}  // namespace zintra_ridizirad::realtime_session::audio
