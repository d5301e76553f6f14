#pragma once
// Defines constants for audio processing.
//
// References:
//   NONE
//
// Realtime audio is 16-bit PCM, one channel: 16000 Hz on input, 24000 Hz on output.

namespace zintra_ridizirad::realtime_session {

// Defines constants for input audio processing.
//
// 16 kHz is common for speech input and captures the full frequency range of human speech while
// keeping latency and bandwidth low.
struct InputAudioConfig {
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int CHANNELS = 1;
  static constexpr double CHUNK_DURATION = 0.1;  // seconds of audio per microphone event
  static constexpr int BYTES_PER_SAMPLE = 2;     // also the sample width of output WAV files
};

// Defines constants for output audio processing.
//
// 24 kHz is common for speech synthesis: clearer and more natural than 16 kHz while staying light
// enough for realtime playback.
struct OutputAudioConfig {
  static constexpr int SAMPLE_RATE = 24000;
  static constexpr int CHANNELS = 1;
  static constexpr double DELAY = 0.01;  // seconds a speaker streamer pauses after each chunk
};

// Defines constants for noise threshold.
//
// The noise gate of room audio; amplitudes on the scale where a full-scale 16-bit sample is 1.0.
struct NoiseThreshold {
  static constexpr double RMS = 0.001;         // a frame below this RMS level is noise
  static constexpr double SPIKE = 0.9;         // a sample above this magnitude is a spike
  static constexpr double SPIKE_RATIO = 0.01;  // a frame with more spikes than this share is noise
};

}  // namespace zintra_ridizirad::realtime_session
