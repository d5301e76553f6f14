// The camera streamer along its real road (demux, decode, RGB conversion, JPEG) with frames from
// FFmpeg's lavfi and rawvideo inputs, since there is no camera here; the v4l2 open on its
// failure paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "realtime_test_kit.hpp"
#include "support/test_data.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/linux_camera_input_streamer.hpp"
#include "zintra_ridizirad/testing/platform_override.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
using namespace zintra_ridizirad::exceptions;
using zintra_core::Task;
using Source = rs::LinuxCameraInputStreamer::Source;

namespace {

constexpr const char* kStartError = "Failed to start Linux camera. Please ensure camera device exists and is accessible.";
constexpr const char* kReadErrors =
    "Linux camera stream failed: exceeded max consecutive read errors. Check that the camera is connected and not "
    "in use, then retry.";
constexpr const char* kEncodeError = "Failed to encode a camera frame to JPEG. Check the camera output and retry.";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Width and height from the JPEG's frame header.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const auto length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xC0 || marker == 0xC2) {
      const int height = (static_cast<unsigned char>(jpeg[i + 5]) << 8) | static_cast<unsigned char>(jpeg[i + 6]);
      const int width = (static_cast<unsigned char>(jpeg[i + 7]) << 8) | static_cast<unsigned char>(jpeg[i + 8]);
      return {width, height};
    }
    i += 2 + static_cast<std::size_t>(length);
  }
  return {0, 0};
}

// A streamer whose read results can be scripted: "x" a failed read, "f" a real frame from the
// source; past the script, real reads.
class ScriptedCamera : public rs::LinuxCameraInputStreamer {
 public:
  std::string script;
  std::size_t position = 0;

 protected:
  Task<std::shared_ptr<rs::media::VideoFrame>> read_next_frame() override {
    const char step = position < script.size() ? script[position++] : 'f';
    auto reading = rs::LinuxCameraInputStreamer::read_next_frame();
    auto frame = co_await std::move(reading);
    co_return step == 'x' ? nullptr : frame;
  }
};

// A streamer that reads recorded frames (a raw video file) in place of the device.
class RecordedCamera : public rs::LinuxCameraInputStreamer {
 public:
  using rs::LinuxCameraInputStreamer::replace_source;
};

struct CameraRun {
  std::vector<rs::RealtimeEvent> events;
  int backoffs = 0;
  std::exception_ptr error;
};

// Runs stream_input until `events_wanted` events are in (then closes the streamer) or it fails.
CameraRun run_camera(const std::shared_ptr<rs::LinuxCameraInputStreamer>& camera, std::size_t events_wanted) {
  CameraRun run;
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    camera->set_sleeper([&run](double seconds) -> Task<void> {
      EXPECT_DOUBLE_EQ(seconds, 0.1);
      ++run.backoffs;
      co_return;
    });
    auto init = camera->initialize(std::make_shared<rs::RealtimeState>(), queue);
    co_await std::move(init);
    auto task = rs::test_kit::start_task(ex, camera->stream_input());
    while (!task->done && queue->size() < events_wanted) co_await zc::sleep(0.005);
    auto closing = camera->close();
    co_await rs::test_kit::run_with_deadline(std::move(closing));
    auto joining = task->join();
    co_await rs::test_kit::run_with_deadline(std::move(joining));
    run.error = task->error;
    while (auto event = queue->get_nowait()) run.events.push_back(std::move(*event));
  }());
  return run;
}

std::string error_text(const std::exception_ptr& error) {
  if (!error) return "<none>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<none>";
  }
}

std::string debug_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RidiziradRuntimeError& e) {
    return e.debug_info().dump();
  } catch (...) {
    return "";
  }
}

// The text of the error's cause, "<none>" without one.
std::string cause_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::Exception& e) {
    return error_text(e.cause());
  } catch (...) {
    return "<none>";
  }
}

TEST(LinuxCameraInputStreamer, LavfiFramesBecomeJpegImageEvents) {
  auto camera = std::make_shared<rs::LinuxCameraInputStreamer>();
  EXPECT_EQ(camera->device_path(), "/dev/video0");
  EXPECT_EQ(camera->fps(), 3);
  camera->set_source({"lavfi", "testsrc=size=64x48:rate=3", {}});
  CameraRun run = run_camera(camera, 3);
  EXPECT_TRUE(zintra_core::exceptions::is_cancellation(run.error)) << error_text(run.error);
  ASSERT_GE(run.events.size(), 3u);
  for (const auto& event : run.events) {
    const std::string& jpeg = event.payload();
    EXPECT_EQ(event.type, rs::RealtimeEventType::INPUT);
    EXPECT_EQ(event.data_type, rs::RealtimeDataType::IMAGE);
    EXPECT_EQ(event.metadata, (zintra_core::Json{{"mime_type", "image/jpeg"}}));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    EXPECT_EQ(jpeg_size(jpeg), (std::pair<int, int>{64, 48}));
  }
  EXPECT_EQ(run.backoffs, 0);
  EXPECT_FALSE(camera->state());
}

// Our encoder against Pillow's bytes for the same RGB picture (generate_jpeg.py), fed through a
// rawvideo input so that the picture takes the streamer's whole road.
TEST(LinuxCameraInputStreamer, JpegBytesEqualPillows) {
  auto camera = std::make_shared<RecordedCamera>();
  camera->replace_source({"rawvideo",
                          zintra_test_support::test_data_path("realtime/frame_64x48.rgb"),
                          {{"video_size", "64x48"}, {"pixel_format", "rgb24"}}});
  CameraRun run = run_camera(camera, 1);
  ASSERT_FALSE(run.events.empty()) << error_text(run.error);
  EXPECT_TRUE(run.events[0].payload() == slurp(zintra_test_support::test_data_path("realtime/frame_64x48.jpg")));
}

TEST(LinuxCameraInputStreamer, DeviceThatCannotBeOpened) {
  struct Case {
    std::string path;
    std::string cause;
  };
  const std::vector<Case> cases = {{"/nonexistent/video0", "No such file or directory"},
                                   {"/dev/null", "Inappropriate ioctl for device"}};
  for (const auto& c : cases) {
    auto camera = std::make_shared<rs::LinuxCameraInputStreamer>(c.path);  // the device is not touched yet
    CameraRun run = run_camera(camera, 1);
    EXPECT_EQ(error_text(run.error), kStartError) << c.path;
    EXPECT_NE(debug_text(run.error).find(c.cause), std::string::npos) << c.path << ": " << debug_text(run.error);
    EXPECT_NE(cause_text(run.error).find(c.cause), std::string::npos) << c.path << ": " << cause_text(run.error);
    EXPECT_TRUE(run.events.empty());
  }
}

TEST(LinuxCameraInputStreamer, ConsecutiveReadFailures) {
  struct Case {
    std::string script;
    std::size_t events_wanted;
    bool fails;
    int backoffs;
  };
  const std::string x29(29, 'x');
  const std::vector<Case> cases = {
      {x29 + "f", 1, false, 29},              // 29 tolerated
      {x29 + "x", 1, true, 29},               // the 30th raises, with no pause before it
      {x29 + "f" + x29 + "f", 2, false, 58},  // one picture resets the count
  };
  for (const auto& c : cases) {
    auto camera = std::make_shared<ScriptedCamera>();
    camera->script = c.script;
    camera->set_source({"lavfi", "testsrc=size=64x48:rate=30", {}});
    CameraRun run = run_camera(camera, c.events_wanted);
    EXPECT_EQ(run.backoffs, c.backoffs) << c.script.size();
    if (c.fails) {
      EXPECT_EQ(error_text(run.error), kReadErrors);
      EXPECT_TRUE(run.events.empty());
    } else {
      EXPECT_GE(run.events.size(), c.events_wanted);
    }
  }
}

// The frames run out: the read fails, decoding restarts on the same input, and every further
// read of the ended input counts until the limit.
TEST(LinuxCameraInputStreamer, ExhaustedInputRestartsAndCounts) {
  auto camera = std::make_shared<rs::LinuxCameraInputStreamer>();
  camera->set_source({"lavfi", "testsrc=size=64x48:rate=3:duration=1", {}});
  CameraRun run = run_camera(camera, 100);
  EXPECT_EQ(run.events.size(), 3u);
  EXPECT_EQ(error_text(run.error), kReadErrors);
  EXPECT_EQ(run.backoffs, 29);
}

TEST(LinuxCameraInputStreamer, UnencodableFrame) {
  // nv16 pictures have no conversion to RGB.
  auto camera = std::make_shared<RecordedCamera>();
  camera->replace_source({"rawvideo",
                          zintra_test_support::test_data_path("realtime/frame_64x48.rgb"),
                          {{"video_size", "64x48"}, {"pixel_format", "nv16"}}});
  CameraRun run = run_camera(camera, 1);
  EXPECT_EQ(error_text(run.error), kEncodeError);
  EXPECT_NE(cause_text(run.error), "<none>");
  EXPECT_TRUE(run.events.empty());
}

// close while a read waits for a frame (the realtime filter holds each read for 200 ms): close
// returns once the read is over, the container is closed after it, and the loop ends by
// cancellation.
TEST(LinuxCameraInputStreamer, CloseDuringASlowRead) {
  zc::syncify([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto camera = std::make_shared<rs::LinuxCameraInputStreamer>();
    camera->set_source({"lavfi", "testsrc=size=64x48:rate=5,realtime", {}});
    auto queue = std::make_shared<rs::RealtimeEventQueue>();
    auto init = camera->initialize(std::make_shared<rs::RealtimeState>(), queue);
    co_await std::move(init);
    auto task = rs::test_kit::start_task(ex, camera->stream_input());
    while (queue->empty()) co_await zc::sleep(0.005);
    co_await zc::sleep(0.05);  // the next read is under way
    auto closing = camera->close();
    co_await rs::test_kit::run_with_deadline(std::move(closing));
    EXPECT_TRUE(task->done);
    EXPECT_TRUE(task->cancelled()) << error_text(task->error);
    EXPECT_FALSE(camera->state());
  }());
}

// A streamer whose every read first waits for the test to open `gate`.
class GatedCamera : public rs::LinuxCameraInputStreamer {
 public:
  using rs::LinuxCameraInputStreamer::replace_source;
  std::shared_ptr<zc::AsyncEvent> reading = std::make_shared<zc::AsyncEvent>();
  std::shared_ptr<zc::AsyncEvent> gate = std::make_shared<zc::AsyncEvent>();

 protected:
  Task<std::shared_ptr<rs::media::VideoFrame>> read_next_frame() override {
    reading->set();
    auto waiting = gate->wait();
    co_await std::move(waiting);
    auto read = rs::LinuxCameraInputStreamer::read_next_frame();
    co_return co_await std::move(read);
  }
};

// Whether this process holds a descriptor open on `path`.
bool holds_open(const std::filesystem::path& path) {
  const auto target = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == target) return true;
  }
  return false;
}

// Streams `frames` from `camera` and returns the streaming task once its first read waits at
// the gate.
Task<std::shared_ptr<rs::test_kit::StartedTask>> stream_until_gated(std::shared_ptr<GatedCamera> camera,
                                                                    std::string frames) {
  camera->replace_source({"rawvideo", frames, {{"video_size", "64x48"}, {"pixel_format", "rgb24"}}});
  auto init = camera->initialize(std::make_shared<rs::RealtimeState>(), std::make_shared<rs::RealtimeEventQueue>());
  co_await std::move(init);
  auto ex = co_await boost::asio::this_coro::executor;
  auto streaming = rs::test_kit::start_task(ex, camera->stream_input());
  auto reading = camera->reading->wait();
  co_await rs::test_kit::run_with_deadline(std::move(reading));
  co_return streaming;
}

// Closes `camera`, telling the test once the close waits (the loop runs one task at a time).
Task<void> close_camera_announced(std::shared_ptr<GatedCamera> camera, std::shared_ptr<zc::AsyncEvent> closing) {
  closing->set();
  auto close = camera->close();
  co_await std::move(close);
}

// A close cancelled while it waits for the read in flight still waits for that read, closes the
// input (its file is no longer open) and drops the state; the cancellation comes out of the
// close afterwards.
TEST(LinuxCameraInputStreamer, CloseCancelledWhileWaitingStillReleasesTheInput) {
  const std::string frames = zintra_test_support::test_data_path("realtime/frame_64x48.rgb");
  zc::syncify([](std::string frames) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto camera = std::make_shared<GatedCamera>();
    auto starting = stream_until_gated(camera, frames);
    auto streaming = co_await std::move(starting);
    EXPECT_TRUE(holds_open(frames));
    auto closing = std::make_shared<zc::AsyncEvent>();
    auto closer = rs::test_kit::start_task(ex, close_camera_announced(camera, closing));
    auto waiting = closing->wait();
    co_await std::move(waiting);
    closer->cancel();
    co_await zc::sleep(0.0);
    EXPECT_FALSE(closer->done);  // still waiting for the read
    camera->gate->set();
    auto joining = closer->join();
    co_await rs::test_kit::run_with_deadline(std::move(joining));
    auto ending = streaming->join();
    co_await rs::test_kit::run_with_deadline(std::move(ending));
    EXPECT_TRUE(closer->cancelled()) << error_text(closer->error);
    EXPECT_TRUE(streaming->cancelled()) << error_text(streaming->error);
    EXPECT_FALSE(camera->state());
    EXPECT_FALSE(holds_open(frames));
  }(frames));
}

// A close leaves the filter its caller installed in place, whether the filter held the
// cancellation that reached the close meanwhile (as the orchestrator's clean-up does: the close
// finishes normally) or passed it on (the close raises CancelledError after its clean-up): a
// second cancellation still goes through the caller's filter.
TEST(LinuxCameraInputStreamer, CloseKeepsTheCallersCancellationFilter) {
  const std::string frames = zintra_test_support::test_data_path("realtime/frame_64x48.rgb");
  for (const bool passes : {false, true}) {
    SCOPED_TRACE(passes ? "filter passes cancellations" : "filter holds cancellations");
    zc::syncify([](std::string frames, bool passes) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto camera = std::make_shared<GatedCamera>();
      auto starting = stream_until_gated(camera, frames);
      auto streaming = co_await std::move(starting);
      auto run = std::make_shared<rs::test_kit::FilteredRun>();
      run->passes = passes;
      auto closer = rs::test_kit::start_task(ex, rs::test_kit::await_under_filter(camera->close(), run));
      auto entering = run->entered.wait();
      co_await std::move(entering);
      closer->cancel();  // the close waits for the read in flight
      camera->gate->set();
      auto closing = run->finished.wait();
      co_await rs::test_kit::run_with_deadline(std::move(closing));
      EXPECT_EQ(run->inner_cancelled, passes);
      EXPECT_FALSE(camera->state());
      EXPECT_FALSE(holds_open(frames));
      closer->cancel();
      EXPECT_EQ(run->seen, 2);
      run->resume.set();
      auto joining = closer->join();
      co_await rs::test_kit::run_with_deadline(std::move(joining));
      if (passes)
        EXPECT_TRUE(closer->cancelled()) << error_text(closer->error);
      else
        EXPECT_FALSE(closer->error) << error_text(closer->error);
      auto ending = streaming->join();
      co_await rs::test_kit::run_with_deadline(std::move(ending));
    }(frames, passes));
  }
}

// The public source hook takes synthetic lavfi pictures only: no other demuxer, no filter that
// reads a file or reaches the network, however the graph is spelled. A refused source leaves the
// previous one in place.
TEST(LinuxCameraInputStreamer, SetSourceTakesOnlySyntheticLavfiGraphs) {
  struct Case {
    Source source;
    bool allowed;
  };
  const std::string frames = zintra_test_support::test_data_path("realtime/frame_64x48.rgb");
  const std::vector<Case> cases = {
      {{"lavfi", "testsrc=size=64x48:rate=3", {}}, true},
      {{"lavfi", "color=c=red:s=64x48,format=nv16", {}}, true},
      {{"lavfi", " [a] testsrc2 = s=8x8 [b] ; [b] geq=lum='X/2':cb=128:cr=128 , realtime", {}}, true},
      {{"rawvideo", frames, {{"video_size", "64x48"}, {"pixel_format", "rgb24"}}}, false},
      {{"v4l2", "/dev/video0", {}}, false},
      {{"image2", frames, {}}, false},
      {{"lavfi", "movie=" + frames, {}}, false},
      {{"lavfi", "amovie=http\\://127.0.0.1\\:1/a.wav", {}}, false},
      {{"lavfi", "testsrc,movie=/etc/passwd", {}}, false},
      {{"lavfi", "[x]testsrc[y];[y]subtitles=/etc/passwd", {}}, false},
      {{"lavfi", "testsrc,drawtext=textfile=/etc/passwd", {}}, false},
      {{"lavfi", "testsrc,sendcmd=f=/etc/passwd", {}}, false},
      {{"lavfi", "'movie'=/etc/passwd", {}}, false},
      {{"lavfi", "mo\\vie=/etc/passwd", {}}, false},
      {{"lavfi", "testsrc=/size=/etc/passwd", {}}, false},
      {{"lavfi", "testsrc", {{"graph_file", "/etc/passwd"}}}, false},
      {{"lavfi", "", {}}, false},
      {{"lavfi", " ; , ", {}}, false},
      {{"lavfi", "http://127.0.0.1:1/", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.format + " " + c.source.url);
    auto camera = std::make_shared<rs::LinuxCameraInputStreamer>();
    if (c.allowed) {
      EXPECT_NO_THROW(camera->set_source(c.source));
      continue;
    }
    camera->set_source({"lavfi", "testsrc=size=64x48:rate=3:duration=1", {}});
    EXPECT_THROW(camera->set_source(c.source), RidiziradValueError);
    // The refused source changed nothing: the earlier one still gives its three pictures.
    CameraRun run = run_camera(camera, 3);
    EXPECT_EQ(run.events.size(), 3u) << error_text(run.error);
  }
}

TEST(LinuxCameraInputStreamer, CloseWithoutStreamingAndConstructionChecks) {
  zc::syncify([]() -> Task<void> {
    auto camera = std::make_shared<rs::LinuxCameraInputStreamer>("/nonexistent/video9", 15);
    EXPECT_EQ(camera->fps(), 15);
    auto init = camera->initialize(std::make_shared<rs::RealtimeState>(), std::make_shared<rs::RealtimeEventQueue>());
    co_await std::move(init);
    auto closing = camera->close();
    co_await std::move(closing);
    EXPECT_FALSE(camera->state());
    EXPECT_FALSE(camera->input_queue());
    EXPECT_THROW(co_await camera->stream_input(), RidiziradAttributeError);
  }());
  {
    zintra_ridizirad::utils::PlatformOverrideForTests platform("darwin");
    EXPECT_THROW(rs::LinuxCameraInputStreamer{}, RidiziradOSError);
  }
  zintra_core::utils::OptionalPackageOverride without_av("av", false);
  EXPECT_THROW(rs::LinuxCameraInputStreamer{}, zintra_core::ImportError);
}

}  // namespace
