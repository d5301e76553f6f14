// Downscaling a 4000×3000 JPEG to fit 1568 px and re-encoding it, through ImageConstraint.
// bench/image_vs_pillow.sh runs it beside Pillow on the same file (ZINTRA_BENCH_IMAGE); without
// that variable the benchmark makes its own photo-like JPEG.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "zintra_ridizirad/schema/content_policy/image_constraint.hpp"

namespace {

using zintra_ridizirad::schema::Attachment;
using namespace zintra_ridizirad::schema::content_policy;

// Builds a smooth diagonal gradient with a little noise on top, then encodes it. The fixed seed
// makes the pixels the same on each run, so timings compare like with like.
std::string synthetic_jpeg(int width, int height) {
  std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Three bytes share one pixel index, so the channels get the same gradient value but each its
    // own noise.
    const std::size_t p = i / 3;
    const int x = static_cast<int>(p % width), y = static_cast<int>(p / width);
    // The gradient stays in 0 to 199 and the top three bits of state add 0 to 7, so the sum is at
    // most 206 and fits a byte. At x = 1400, y = 500 it is (200 + 100) % 200 = 100 plus noise.
    pixels[i] = static_cast<char>(((x / 7 + y / 5) % 200) + static_cast<int>(state >> 29));
  }
  return DecodedImage::from_pixels(width, height, 3, pixels).save("JPEG");
}

std::shared_ptr<Attachment> photo() {
  // Read or generated once per process; later calls only copy the bytes into a new attachment.
  static const std::string bytes = [] {
    if (const char* path = std::getenv("ZINTRA_BENCH_IMAGE")) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return synthetic_jpeg(4000, 3000);
  }();
  auto a = std::make_shared<Attachment>();
  a->data = bytes;
  // The type is fixed, so a file named by the variable has to be a JPEG too.
  a->mime_type = "image/jpeg";
  a->extension = "jpg";
  return a;
}

void BM_FitJpegTo1568(benchmark::State& state) {
  const ImageConstraint fit({.unit = ImageUnit::PIXELS, .max_size = 1568});
  // Made before the loop, so loading or synthesizing the photo is not timed.
  const auto item = photo();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto out = fit.enforce(item);
    out_bytes = out->data.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_FitJpegTo1568)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
