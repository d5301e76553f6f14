#pragma once
// The private media layer of the realtime streamers, over FFmpeg's libraries. No FFmpeg type
// appears here, so only media.cpp and video.cpp include FFmpeg's headers.
//
// Errors keep PyAV's texts: "[Errno 1094995529] Invalid data found when processing input: 'path'",
// raised as zintra_core::OSError (FileNotFoundError for a missing file) or ValueError for data
// that cannot be read.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zintra_ridizirad::realtime_session::media {

// The single-file audio demuxers an input file may be read with. No playlist or concatenating
// demuxer (hls, concat, ...): a file's content must not make us read other files.
extern const char* const AUDIO_FORMAT_WHITELIST;

// The sample rates an input file may have: outside them the conversion to 16000 Hz is refused
// (at 1 Hz every input sample would become 16000 output samples).
inline constexpr int AUDIO_MIN_SAMPLE_RATE = 4000;
inline constexpr int AUDIO_MAX_SAMPLE_RATE = 768000;

// A flag another thread sets to make a waiting open or read give up (AVERROR_EXIT).
using Interrupt = std::shared_ptr<std::atomic<bool>>;

// The first audio stream of a media file, decoded frame by frame and resampled to the session's
// input format: signed 16-bit samples, one channel, 16000 Hz.
class AudioDecoder {
 public:
  // Opens `path` (blocking: probing reads the file): the file at exactly this path (never a URL),
  // with the demuxers of AUDIO_FORMAT_WHITELIST; finds the first audio stream and opens its
  // decoder. A FIFO or device is opened without waiting for a writer, and every wait for its
  // input ends once `interrupt` is set. ValueError for a sample rate outside
  // AUDIO_MIN_SAMPLE_RATE..AUDIO_MAX_SAMPLE_RATE.
  static std::unique_ptr<AudioDecoder> open(const std::string& path, Interrupt interrupt = nullptr);
  // Whether a read may wait for input (a FIFO or device rather than a regular file).
  bool may_wait() const noexcept;
  // Whether the interrupt flag has been set.
  bool interrupted() const noexcept;
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // The samples of the next decoded frame after conversion (empty when the resampler keeps them
  // all for now); nullopt once the stream has no more frames. Throws on a read or decode error.
  std::optional<std::string> next_chunk();
  // What the resampler still holds, one chunk per flushed frame (none when it holds nothing).
  std::vector<std::string> flush();

  struct Impl;

 private:
  explicit AudioDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A decoded video frame; owns its pixels.
class VideoFrame {
 public:
  struct Impl;
  explicit VideoFrame(std::unique_ptr<Impl> impl);
  ~VideoFrame();
  VideoFrame(VideoFrame&&) noexcept;
  VideoFrame& operator=(VideoFrame&&) noexcept;
  int width() const;
  int height() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The first video stream of an input opened through libavdevice (a camera) or any demuxer,
// read without blocking so that a read can be given up.
class VideoInput {
 public:
  struct Options {
    std::string format;  // "v4l2", "lavfi", ...
    std::string url;     // "/dev/video0", "testsrc=size=64x48:rate=3", ...
    std::vector<std::pair<std::string, std::string>> options;
  };
  // Opens the input (blocking) and its first video stream's decoder.
  static std::unique_ptr<VideoInput> open(const Options& options);
  ~VideoInput();
  VideoInput(const VideoInput&) = delete;
  VideoInput& operator=(const VideoInput&) = delete;

  enum class ReadStatus { frame, again, end };
  // One step of decoding: a frame, `again` when the device has nothing yet (retry after a short
  // wait), or `end` when the stream of frames has run out. Throws on a read or decode error.
  ReadStatus read(std::optional<VideoFrame>& frame);
  // Starts decoding anew on the same input after `end` (a fresh decoder, reading on from where
  // the input is).
  void restart();

  struct Impl;

 private:
  explicit VideoInput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The frame as JPEG (libswscale to RGB24, libjpeg-turbo with its defaults and quality 75, as
// Pillow's `save(format="JPEG")` does). Throws on a frame that cannot be converted.
std::string encode_jpeg(const VideoFrame& frame);
// The same encoder for packed RGB24 pixels.
std::string encode_rgb_jpeg(const unsigned char* rgb, int width, int height);

}  // namespace zintra_ridizirad::realtime_session::media
