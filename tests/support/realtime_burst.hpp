#pragma once
// One reply that every realtime fake can send in a burst: audio chunks and the transcript of a
// sentence, written as fast as the socket takes them and followed at once by the connection's end
// (the close a test asks for), as a service does that answers and hangs up. The chunks differ, so
// a test can tell a lost or reordered one.
//
// The fakes start it on their own cue: the OpenAI and Gemini Live fakes on the user text
// "burst <close code>" (support/openai_realtime_fake.hpp, support/google_live_fake.hpp); the xAI
// fake and a Pipecat agent play the events they are given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zintra_test_support::realtime_burst {

inline constexpr int kChunks = 8;
// 50 ms of 24 kHz 16-bit mono PCM.
inline constexpr std::size_t kChunkBytes = 2400;
inline const std::vector<std::string> kTranscript = {"The sky ", "is blue ", "because the air ",
                                                     "scatters blue light most."};

// Chunk `i` (0-based): a square wave whose level is set by `i`, loud enough for a voice gate.
inline std::string chunk(int i) {
  std::string pcm(kChunkBytes, '\0');
  const int level = 4000 + 500 * i;
  for (std::size_t s = 0; s < kChunkBytes / 2; ++s) {
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>((s / 12) % 2 == 0 ? level : -level));
    pcm[2 * s] = static_cast<char>(value & 0xff);
    pcm[2 * s + 1] = static_cast<char>(value >> 8);
  }
  return pcm;
}

// Every chunk in order: what a streamer that missed nothing holds.
inline std::string all_chunks() {
  std::string out;
  for (int i = 0; i < kChunks; ++i) out += chunk(i);
  return out;
}

inline std::string whole_transcript() {
  std::string out;
  for (const auto& piece : kTranscript) out += piece;
  return out;
}

}  // namespace zintra_test_support::realtime_burst
