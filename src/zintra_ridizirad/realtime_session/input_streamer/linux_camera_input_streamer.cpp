#include "zintra_ridizirad/realtime_session/input_streamer/linux_camera_input_streamer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "../cleanup.hpp"
#include "../media/media.hpp"
#include "../streamer_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/validation.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

using exceptions::RidiziradRuntimeError;
using zintra_core::Task;
namespace zc = zintra_core::concurrency;

namespace {
// The wait between two non-blocking reads that found nothing: short against a frame interval.
constexpr auto kAgainWait = std::chrono::milliseconds(5);

// What a lavfi test source may be built of: pattern generators and filters that only change
// pictures. Filters that name a file, a font, a plugin, a model or a socket (movie, subtitles,
// drawtext, lut3d, sendcmd, zmq, frei0r, life's pattern file, ...) are absent on purpose.
constexpr std::array<std::string_view, 27> kLavfiFilters = {
    "allrgb",  "allyuv", "color",   "crop",     "fps",      "format",   "geq",
    "hflip",   "vflip",  "mandelbrot", "null",  "nullsrc",  "pad",      "realtime",
    "rgbtestsrc", "scale", "setpts", "setsar", "smptebars", "smptehdbars", "testsrc",
    "testsrc2", "transpose", "trim",  "yuvtestsrc", "pal75bars", "pal100bars"};

[[noreturn]] void refuse_source(const std::string& why) {
  throw exceptions::RidiziradValueError("Invalid camera test source: " + why +
                                        ". Use a lavfi graph of pattern generators and picture filters.");
}

// The filter names of a lavfi graph ("[in]testsrc=size=64x48:rate=3,format=gbrp[out];..."):
// the name that starts each filter after its input labels. Quoted text ('...') and escaped
// characters are arguments, never separators. A quoted or escaped name, and a key or value
// starting with '/' (FFmpeg 7 reads "/key=path" from a file), are refused here.
std::vector<std::string> lavfi_filter_names(std::string_view graph) {
  std::vector<std::string> names;
  enum class At { start, name, args } at = At::start;
  bool in_label = false;
  bool quoted = false;
  bool key_start = false;  // at the first character of an option key
  std::string name;
  for (std::size_t i = 0; i < graph.size(); ++i) {
    const char c = graph[i];
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '\'') quoted = false;
      continue;
    }
    if (in_label) {
      if (c == ']') in_label = false;
      continue;
    }
    if (c == ',' || c == ';' || c == '[') {
      if (at == At::name) names.push_back(std::exchange(name, {}));
      at = At::start;
      in_label = c == '[';
      continue;
    }
    if (at != At::args && (c == '\\' || c == '\'')) refuse_source("a filter name is quoted or escaped");
    if (at == At::start) {
      if (blank) continue;
      at = At::name;
    }
    if (at == At::name) {
      if (c == '=' || c == '@' || blank) {
        names.push_back(std::exchange(name, {}));
        at = At::args;
        key_start = c == '=';
      } else {
        name += c;
      }
      continue;
    }
    if (key_start && c == '/') refuse_source("an option is read from a file");
    key_start = c == ':' || c == '=' || (key_start && blank);
    if (c == '\\') ++i;
    else if (c == '\'') quoted = true;
  }
  if (at == At::name) names.push_back(std::move(name));
  return names;
}

}  // namespace

void LinuxCameraInputStreamer::set_source(Source source) {
  if (source.format != "lavfi") refuse_source("the format must be lavfi, not '" + source.format + "'");
  if (!source.options.empty()) refuse_source("a lavfi source takes no options");
  const auto names = lavfi_filter_names(source.url);
  if (names.empty()) refuse_source("the graph is empty");
  for (const auto& name : names) {
    if (std::find(kLavfiFilters.begin(), kLavfiFilters.end(), name) == kLavfiFilters.end())
      refuse_source("the filter '" + name + "' is not allowed");
  }
  source_ = std::move(source);
}

// What `close` needs of a running loop: a stop request the worker thread sees, and the end.
struct LinuxCameraInputStreamer::Loop {
  std::atomic<bool> stop{false};
  zc::AsyncEvent done;
};

LinuxCameraInputStreamer::LinuxCameraInputStreamer(std::string device_path, int fps)
    : device_path_(std::move(device_path)), fps_(fps) {
  utils::validate_os("linux", class_name());
  zintra_core::utils::check_optional_packages("av", "av", "PyAV is required to stream a camera");
  source_ = {"v4l2", device_path_, {{"framerate", std::to_string(fps_)}}};
  sleeper_ = [](double seconds) { return zc::sleep(seconds); };
}

LinuxCameraInputStreamer::~LinuxCameraInputStreamer() = default;

std::string LinuxCameraInputStreamer::additional_message() const { return "Camera streaming is active."; }

Task<void> LinuxCameraInputStreamer::setup_container() {
  try {
    auto opening = zc::asyncify([source = source_] {
      return std::shared_ptr<media::VideoInput>(
          media::VideoInput::open({source.format, source.url, source.options}));
    })();
    container_ = co_await std::move(opening);
  } catch (...) {
    zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
    RidiziradRuntimeError failure("Failed to start Linux camera. Please ensure camera device exists and is accessible.",
                                  {.error = std::current_exception()});
    failure.set_cause(std::current_exception());
    throw failure;
  }
}

Task<int> LinuxCameraInputStreamer::handle_read_failure(int consecutive_errors) {
  ++consecutive_errors;
  if (consecutive_errors >= InputImageConfig::MAX_CONSECUTIVE_READ_ERRORS) {
    throw RidiziradRuntimeError(
        "Linux camera stream failed: exceeded max consecutive read errors. Check that the camera is connected and "
        "not in use, then retry.");
  }
  auto sleeping = sleeper_(InputImageConfig::RETRY_BACKOFF_SECONDS);
  co_await std::move(sleeping);
  co_return consecutive_errors;
}

Task<std::shared_ptr<media::VideoFrame>> LinuxCameraInputStreamer::read_next_frame() {
  auto reading = zc::asyncify([input = container_, loop = loop_]() -> std::shared_ptr<media::VideoFrame> {
    if (!input) return nullptr;
    try {
      for (;;) {
        if (loop && loop->stop.load()) return nullptr;
        std::optional<media::VideoFrame> frame;
        switch (input->read(frame)) {
          case media::VideoInput::ReadStatus::frame:
            return std::make_shared<media::VideoFrame>(std::move(*frame));
          case media::VideoInput::ReadStatus::again:
            std::this_thread::sleep_for(kAgainWait);
            continue;
          case media::VideoInput::ReadStatus::end:
            // The frames ran out: decoding starts anew on the same input; this read failed.
            input->restart();
            return nullptr;
        }
      }
    } catch (...) {
      return nullptr;  // a failed read counts; its error is not kept
    }
  })();
  co_return co_await std::move(reading);
}

Bytes LinuxCameraInputStreamer::encode_frame_to_jpeg(const media::VideoFrame& frame) {
  try {
    return Bytes{media::encode_jpeg(frame)};
  } catch (...) {
    RidiziradRuntimeError failure("Failed to encode a camera frame to JPEG. Check the camera output and retry.",
                                  {.error = std::current_exception()});
    failure.set_cause(std::current_exception());
    throw failure;
  }
}

Task<void> LinuxCameraInputStreamer::stream_input() {
  validate_initialization();
  auto loop = std::make_shared<Loop>();
  loop_ = loop;
  const detail::SetOnExit done(loop->done);
  auto stopped = [&loop] {
    if (loop->stop.load()) throw zintra_core::CancelledError();
  };

  auto opening = setup_container();
  co_await std::move(opening);
  int consecutive_errors = 0;
  for (;;) {
    auto checking = check_termination();
    co_await std::move(checking);
    stopped();
    auto reading = read_next_frame();
    std::shared_ptr<media::VideoFrame> frame = co_await std::move(reading);
    stopped();
    if (!frame) {
      auto failing = handle_read_failure(consecutive_errors);
      consecutive_errors = co_await std::move(failing);
      continue;
    }
    auto encoding = zc::asyncify([frame] { return encode_frame_to_jpeg(*frame); })();
    Bytes jpeg = co_await std::move(encoding);
    stopped();
    if (jpeg.data.empty()) {
      auto failing = handle_read_failure(consecutive_errors);
      consecutive_errors = co_await std::move(failing);
      continue;
    }
    consecutive_errors = 0;
    auto queue = input_queue();
    if (!queue) throw zintra_core::CancelledError();
    auto putting = queue->put(RealtimeEvent::input_image(std::move(jpeg), zintra_core::Json{{"mime_type", "image/jpeg"}}));
    co_await std::move(putting);
  }
}

Task<void> LinuxCameraInputStreamer::close() {
  // The loop is joined, the camera closed and the state dropped also when a cancellation
  // reaches the close meanwhile (see cleanup.hpp); the cancellation is raised afterwards.
  bool cancelled = false;
  // The loop first: a worker thread may still read or encode with the container, so the
  // container is closed only once that call has returned.
  if (auto loop = loop_) {
    loop->stop.store(true);
    auto joining = detail::finish_despite_cancellation([&loop] { return loop->done.wait(); }, cancelled);
    co_await std::move(joining);
  }
  std::exception_ptr failure;
  if (auto container = std::exchange(container_, nullptr)) {
    try {
      auto held = std::make_shared<std::shared_ptr<media::VideoInput>>(std::move(container));
      auto closing = detail::finish_despite_cancellation(
          [&held] { return zc::asyncify([held] { held->reset(); })(); }, cancelled);
      co_await std::move(closing);
    } catch (...) {
      zintra_core::exceptions::rethrow_if_cancelled(std::current_exception());
      failure = std::current_exception();
    }
  }
  loop_.reset();
  auto finishing = detail::finish_close([this] { return BaseInputStreamer::close(); }, cancelled, failure);
  co_await std::move(finishing);
}

}  // namespace zintra_ridizirad::realtime_session::input_streamer
