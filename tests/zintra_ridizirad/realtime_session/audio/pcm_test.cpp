#include "zintra_ridizirad/realtime_session/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::audio {
namespace {

std::string sine_pcm(double frequency, int rate, double seconds, double amplitude = 12000.0) {
  const int n = static_cast<int>(std::lround(rate * seconds));
  std::vector<float> samples(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    samples[static_cast<std::size_t>(i)] =
        static_cast<float>(amplitude / 32768.0 * std::sin(2 * M_PI * frequency * i / rate));
  return float_to_pcm16_clipped(samples);
}

// The frequency of a sine from its zero crossings (rising ones, between the first and the last).
double zero_crossing_frequency(const std::string& pcm, int rate) {
  auto s = pcm16_to_float(pcm);
  std::vector<double> crossings;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]));
  if (crossings.size() < 2) return 0;
  return (static_cast<double>(crossings.size()) - 1) * rate / (crossings.back() - crossings.front());
}

TEST(PcmResamplerTest, OneSecondOf440HzFrom16To24kHzKeepsLengthAndPitch) {
  const std::string in = sine_pcm(440, 16000, 1.0);
  ASSERT_EQ(in.size(), 32000u);
  // Streamed in 100 ms chunks and flushed, and converted at once: the same bytes.
  PcmResampler resampler(16000, 24000);
  std::string streamed;
  for (std::size_t at = 0; at < in.size(); at += 3200) streamed += resampler.process(std::string_view(in).substr(at, 3200));
  EXPECT_TRUE(resampler.pending());
  streamed += resampler.flush();
  EXPECT_FALSE(resampler.pending());
  const std::string whole = resample_pcm16(in, 16000, 24000);
  EXPECT_TRUE(streamed == whole);
  EXPECT_NEAR(static_cast<double>(whole.size()), 48000.0, 4.0);
  EXPECT_NEAR(zero_crossing_frequency(whole, 24000), 440.0, 440.0 * 0.02);
}

TEST(PcmResamplerTest, ChunkBordersInsideFramesChangeNothing) {
  // Stereo, cut at every odd place: the bytes of an unfinished frame wait for the next chunk.
  const std::string mono = sine_pcm(1000, 16000, 0.25);
  std::string stereo;
  for (std::size_t i = 0; i < mono.size(); i += 2) stereo += mono.substr(i, 2) + mono.substr(i, 2);
  const std::string expected = resample_pcm16(stereo, 16000, 48000, 2);
  PcmResampler resampler(16000, 48000, 2);
  std::string got;
  std::size_t at = 0;
  for (std::size_t step : {1u, 3u, 5u, 7u, 1001u, 2u}) {
    for (int repeat = 0; repeat < 40 && at < stereo.size(); ++repeat, at += step)
      got += resampler.process(std::string_view(stereo).substr(at, step));
  }
  if (at < stereo.size()) got += resampler.process(std::string_view(stereo).substr(at));
  got += resampler.flush();
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(got.size() % 4, 0u);
}

TEST(PcmResamplerTest, FlushEndsTheStreamAndTheNextStreamStartsAfresh) {
  const std::string a = sine_pcm(300, 16000, 0.2);
  const std::string b = sine_pcm(700, 16000, 0.2);
  PcmResampler resampler(16000, 24000);
  std::string first = resampler.process(a);
  first += resampler.flush();
  std::string second = resampler.process(b);
  second += resampler.flush();
  // (Audio compared as a whole: a failure need not print it.)
  EXPECT_TRUE(first == resample_pcm16(a, 16000, 24000));
  EXPECT_TRUE(second == resample_pcm16(b, 16000, 24000));
  // Nothing went in: nothing comes out, and a lone odd byte is dropped at the end.
  EXPECT_EQ(resampler.flush(), "");
  EXPECT_EQ(resampler.process(std::string(1, '\x01')), "");
  EXPECT_EQ(resampler.flush(), "");
}

TEST(PcmResamplerTest, EqualRatesPassThroughAndBadFormatsAreRefused) {
  const std::string pcm = sine_pcm(440, 24000, 0.01);
  PcmResampler same(24000, 24000);
  std::string passed = same.process(pcm);
  passed += same.flush();
  EXPECT_TRUE(passed == pcm);
  for (auto [in, out, channels] : std::vector<std::tuple<int, int, int>>{{0, 24000, 1}, {16000, -1, 1}, {16000, 24000, 0}})
    EXPECT_THROW(PcmResampler(in, out, channels), exceptions::RidiziradValueError);
  EXPECT_THROW(downmix_to_mono(pcm, 0), exceptions::RidiziradValueError);
}

TEST(PcmConversionTest, DownmixAndSampleForms) {
  auto pcm = [](std::vector<int16_t> samples) {
    std::string out;
    for (int16_t s : samples) {
      out += static_cast<char>(static_cast<uint16_t>(s) & 0xff);
      out += static_cast<char>(static_cast<uint16_t>(s) >> 8);
    }
    return out;
  };
  // Means per frame rounded half away from zero; a trailing unfinished frame is dropped; one channel as it is.
  EXPECT_EQ(downmix_to_mono(pcm({100, 201, -32768, -32768, 32767, -32768, 7}), 2), pcm({151, -32768, -1}));
  EXPECT_EQ(downmix_to_mono(pcm({1, 2, 3}), 1), pcm({1, 2, 3}));
  EXPECT_EQ(downmix_to_mono(pcm({3, 3, 4, 9}), 3), pcm({3}));

  // Every int16 survives the float form exactly.
  std::vector<int16_t> all;
  for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<int16_t>(v));
  const auto floats = pcm16_to_float(pcm(all));
  EXPECT_EQ(floats.front(), -1.0f);
  EXPECT_EQ(floats.back(), 32767.0f / 32768.0f);
  EXPECT_TRUE(float_to_pcm16_clipped(floats) == pcm(all));
  EXPECT_EQ(pcm16_to_float(std::string("\x00\x40\x07", 3)), std::vector<float>{0.5f});

  const std::vector<float> wild = {1.0f, 1.5f, -1.5f, std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(), -0.25f};
  EXPECT_EQ(float_to_pcm16_clipped(wild), pcm({32767, 32767, -32768, 0, 32767, -8192}));
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::audio
