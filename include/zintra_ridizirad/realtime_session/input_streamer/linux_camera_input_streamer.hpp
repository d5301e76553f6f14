#pragma once
// [BETA] Defines the Linux camera input streamer.
//
// The video4linux camera is read through FFmpeg's libavdevice; each frame becomes one JPEG
// picture (libjpeg-turbo) sent as an input image event. Opening, reading, encoding and closing
// run on worker threads, one at a time. Needs the build option ZINTRA_WITH_AV.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zintra_ridizirad/realtime_session/constants/image.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

namespace zintra_ridizirad::realtime_session::media {
class VideoFrame;
class VideoInput;
}  // namespace zintra_ridizirad::realtime_session::media

namespace zintra_ridizirad::realtime_session::input_streamer {

// [BETA] Streams a Linux camera as input image events.
class LinuxCameraInputStreamer : public BaseInputStreamer {
 public:
  // Where frames come from: the device by default ("v4l2", the device path, "framerate"); tests
  // use FFmpeg's lavfi ("lavfi", "testsrc=size=64x48:rate=3", no options).
  struct Source {
    std::string format;
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
  };
  using Sleeper = std::function<zintra_core::Task<void>(double)>;

  // RidiziradOSError on a system other than Linux; ImportError without ZINTRA_WITH_AV. The
  // device is not touched.
  explicit LinuxCameraInputStreamer(std::string device_path = std::string(InputImageConfig::DEVICE_PATH),
                                    int fps = InputImageConfig::FPS);
  ~LinuxCameraInputStreamer() override;

  const std::string& device_path() const noexcept { return device_path_; }
  int fps() const noexcept { return fps_; }

  // Opens the camera and puts one image event per frame until cancelled or failed.
  zintra_core::Task<void> stream_input() override;
  // Stops the loop and waits for the worker call in flight, then closes the camera on a worker
  // thread and runs the base close; an error from closing the camera is raised after that. A
  // cancellation that reaches the close meanwhile changes none of this: CancelledError is raised
  // at the end instead.
  zintra_core::Task<void> close() override;

  // Test seams: a synthetic frame source and the back-off wait. The source must be a lavfi
  // graph without options, built only of pattern generators and plain picture filters (testsrc,
  // color, format, geq, realtime, ...: none reads or writes a file or reaches the network);
  // anything else raises RidiziradValueError and keeps the source as it was.
  void set_source(Source source);
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 protected:
  // Replaces the source unchecked: for subclasses that read recorded frames (a raw video file)
  // in place of the device.
  void replace_source(Source source) { source_ = std::move(source); }
  // RidiziradRuntimeError "Failed to start Linux camera. ..." with the cause.
  zintra_core::Task<void> setup_container();
  // Counts one failed read: raises at the 30th in a row, else waits 0.1 s.
  virtual zintra_core::Task<int> handle_read_failure(int consecutive_errors);
  // The next frame, or none (read error, end of the frames (decoding restarts), stopped).
  virtual zintra_core::Task<std::shared_ptr<media::VideoFrame>> read_next_frame();
  // RidiziradRuntimeError "Failed to encode a camera frame to JPEG. ..." with the cause.
  static Bytes encode_frame_to_jpeg(const media::VideoFrame& frame);

  std::string additional_message() const override;

 private:
  struct Loop;
  std::string device_path_;
  int fps_;
  Source source_;
  Sleeper sleeper_;
  std::shared_ptr<media::VideoInput> container_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace zintra_ridizirad::realtime_session::input_streamer

namespace zintra_ridizirad::realtime_session {
using input_streamer::LinuxCameraInputStreamer;
}  // namespace zintra_ridizirad::realtime_session
