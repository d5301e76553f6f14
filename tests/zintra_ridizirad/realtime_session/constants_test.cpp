/*
 * Pins the types and values of the realtime audio, noise and image constants. Most checks are
 * static_asserts, so a changed constant stops the build of this test instead of failing at run
 * time; the one running test ties the constants together into the size of an audio chunk.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

#include "zintra_ridizirad/realtime_session/constants/package.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

static_assert(std::is_same_v<decltype(InputAudioConfig::SAMPLE_RATE), const int>);
static_assert(std::is_same_v<decltype(InputAudioConfig::CHUNK_DURATION), const double>);
static_assert(std::is_same_v<decltype(InputImageConfig::DEVICE_PATH), const std::string_view>);
static_assert(InputAudioConfig::SAMPLE_RATE == 16000 && InputAudioConfig::CHANNELS == 1 &&
              InputAudioConfig::CHUNK_DURATION == 0.1 && InputAudioConfig::BYTES_PER_SAMPLE == 2);
static_assert(OutputAudioConfig::SAMPLE_RATE == 24000 && OutputAudioConfig::CHANNELS == 1 &&
              OutputAudioConfig::DELAY == 0.01);
static_assert(NoiseThreshold::RMS == 0.001 && NoiseThreshold::SPIKE == 0.9 && NoiseThreshold::SPIKE_RATIO == 0.01);
static_assert(InputImageConfig::DEVICE_PATH == "/dev/video0" && InputImageConfig::FPS == 3 &&
              InputImageConfig::MAX_CONSECUTIVE_READ_ERRORS == 30 && InputImageConfig::RETRY_BACKOFF_SECONDS == 0.1);

// The cast comes before the multiplication by the sample width, so a chunk is counted in whole
// samples and cannot end inside one.
TEST(RealtimeConstantsTest, AudioChunkSizeFollowsFromTheConstants) {
  // 100 ms of input audio: 1600 samples of 2 bytes.
  EXPECT_EQ(static_cast<int>(InputAudioConfig::SAMPLE_RATE * InputAudioConfig::CHUNK_DURATION) *
                InputAudioConfig::BYTES_PER_SAMPLE,
            3200);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
