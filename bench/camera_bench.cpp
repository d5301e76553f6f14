// The camera streamer's per-frame cost on a 640x480 picture, beside Pillow in the same run:
//
// - JPEG encode: our libjpeg-turbo encoder on the RGB frame, against Pillow's
//   `Image.save(format="JPEG")` of the same RGB bytes (Debian's /usr/bin/python3 with python3-pil,
//   timed inside Python, so its start-up is not counted). Goal: at most 1.0x Pillow's time;
// - whole frame: LinuxCameraInputStreamer over a rawvideo input of the same frames (demux,
//   decode, RGB conversion, JPEG, event). Goal: at most 10 ms per frame (the budget at 3 fps is
//   333 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../src/zintra_ridizirad/realtime_session/media/media.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/linux_camera_input_streamer.hpp"

namespace {

using zintra_core::Task;
namespace zc = zintra_core::concurrency;
namespace rs = zintra_ridizirad::realtime_session;
namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 60;

// A camera-like picture: gradients with fine texture.
std::string make_frame(int seed) {
  std::string rgb(static_cast<std::size_t>(kWidth) * kHeight * 3, '\0');
  unsigned state = 12345u + static_cast<unsigned>(seed);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      state = state * 1103515245u + 12345u;
      const auto noise = static_cast<int>((state >> 16) % 24);
      const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
      rgb[i] = static_cast<char>((x * 255 / kWidth + noise) % 256);
      rgb[i + 1] = static_cast<char>((y * 255 / kHeight + noise) % 256);
      rgb[i + 2] = static_cast<char>(((x + y + seed) % 200) + noise / 2);
    }
  }
  return rgb;
}

fs::path frames_file() {
  const auto path = fs::temp_directory_path() / "zintra-camera-bench-640x480.rgb";
  if (!fs::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) out << make_frame(i);
  }
  return path;
}

void BM_Jpeg_PillowSave(benchmark::State& state) {
  const auto path = frames_file();
  const std::string command =
      "/usr/bin/python3 -c \"import io,sys,time\nfrom PIL import Image\n"
      "data=open(sys.argv[1],'rb').read(); n=640*480*3\n"
      "frames=[Image.frombytes('RGB',(640,480),data[i*n:(i+1)*n]) for i in range(len(data)//n)]\n"
      "t=time.perf_counter()\nfor f in frames:\n  b=io.BytesIO(); f.save(b,format='JPEG')\n"
      "print((time.perf_counter()-t)/len(frames))\" " +
      path.string();
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double per_frame = 0;
    if (!pipe || std::fscanf(pipe, "%lf", &per_frame) != 1) state.SkipWithError("Pillow is not available");
    if (pipe) ::pclose(pipe);
    state.SetIterationTime(per_frame);
  }
}
BENCHMARK(BM_Jpeg_PillowSave)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Jpeg_Ours(benchmark::State& state) {
  const std::string frame = make_frame(0);
  for (auto _ : state) {
    auto jpeg = rs::media::encode_rgb_jpeg(reinterpret_cast<const unsigned char*>(frame.data()), kWidth, kHeight);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_Jpeg_Ours)->Unit(benchmark::kMillisecond);

// A camera that reads recorded frames (a raw video file) in place of the device.
class RecordedCamera : public rs::LinuxCameraInputStreamer {
 public:
  using rs::LinuxCameraInputStreamer::replace_source;
};

void BM_Frame_WholeRoad(benchmark::State& state) {
  const auto path = frames_file();
  for (auto _ : state) {
    double seconds = 0;
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto camera = std::make_shared<RecordedCamera>();
      camera->replace_source({"rawvideo", path.string(), {{"video_size", "640x480"}, {"pixel_format", "rgb24"}}});
      auto queue = std::make_shared<rs::RealtimeEventQueue>();
      auto init = camera->initialize(std::make_shared<rs::RealtimeState>(), queue);
      co_await std::move(init);
      const auto begin = std::chrono::steady_clock::now();
      zc::spawn(ex, camera->stream_input(), [](std::exception_ptr) {});
      for (int i = 0; i < kFrames; ++i) {
        auto getting = queue->get();
        auto event = co_await std::move(getting);
        benchmark::DoNotOptimize(event);
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / kFrames;
      auto closing = camera->close();
      co_await std::move(closing);
    }());
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Frame_WholeRoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
