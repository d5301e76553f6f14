// FFmpeg's video side (camera input through libavdevice, decoding, RGB conversion) and the JPEG
// encoder (libjpeg-turbo).
#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_AV

#include <cstdio>

#include "ffmpeg_common.hpp"
#include "media.hpp"

extern "C" {
#include <jpeglib.h>
#include <libavdevice/avdevice.h>
#include <libavutil/imgutils.h>
}

#include <csetjmp>
#include <mutex>

#include "zintra_core/utils/imports.hpp"

// Registered from each unit of the media layer: a static link pulls in only the units a program
// uses (a camera-only program never links media.cpp).
ZINTRA_REGISTER_OPTIONAL_PACKAGE(av_video, "av", "ZINTRA_WITH_AV");

namespace zintra_ridizirad::realtime_session::media {

// Reads decoded pictures from a camera or another FFmpeg input and turns pictures into JPEG bytes.
// An input is opened together with the decoder of its first video stream; each read then asks that
// decoder for a frame and feeds it packets until a frame comes, the input has nothing yet, or the
// frames have run out. These reads share one demuxer, decoder, packet and draining flag, so after
// the end a restart must come before further frames. Decoded frames are converted to packed RGB
// and go through the same JPEG encoder as raw RGB pixels. Without FFmpeg, stubs take the place of
// all this.
struct VideoFrame::Impl {
  FramePtr frame{av_frame_alloc()};
};

VideoFrame::VideoFrame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoFrame::~VideoFrame() = default;
VideoFrame::VideoFrame(VideoFrame&&) noexcept = default;
VideoFrame& VideoFrame::operator=(VideoFrame&&) noexcept = default;
// Not to be asked of a moved-from frame: the move leaves `impl_` null.
int VideoFrame::width() const { return impl_->frame->width; }
int VideoFrame::height() const { return impl_->frame->height; }

struct VideoInput::Impl {
  FormatContext format;
  CodecContext codec;
  PacketPtr packet{av_packet_alloc()};
  int stream_index = -1;
  // Set once the input has ended and the decoder has been told so. No packet may be sent to that
  // decoder afterwards.
  bool draining = false;
};

VideoInput::VideoInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoInput::~VideoInput() = default;

std::unique_ptr<VideoInput> VideoInput::open(const Options& options) {
  static std::once_flag devices;
  // Must run before the format lookup below, which finds device formats such as "v4l2" only once
  // they are registered.
  std::call_once(devices, [] { avdevice_register_all(); });
  const AVInputFormat* format = av_find_input_format(options.format.c_str());
  if (!format) throw zintra_core::ValueError("Unknown input format '" + options.format + "'.");
  Dictionary dictionary;
  for (const auto& [key, value] : options.options) dictionary.set(key, value);
  auto impl = std::make_unique<Impl>();
  // Non-blocking reads: a read that finds nothing returns at once, so a read can be given up.
  impl->format = open_input(options.url, format, dictionary, AVFMT_FLAG_NONBLOCK);
  AVFormatContext* context = impl->format.get();
  // The first video stream in file order wins: with audio at 0 and video at 1 and 2, the index
  // becomes 1. It stays -1 when there is none.
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      impl->stream_index = static_cast<int>(i);
      break;
    }
  }
  if (impl->stream_index < 0) throw zintra_core::IndexError("tuple index out of range");
  impl->codec = open_decoder(context->streams[impl->stream_index]);
  return std::unique_ptr<VideoInput>(new VideoInput(std::move(impl)));
}

VideoInput::ReadStatus VideoInput::read(std::optional<VideoFrame>& out) {
  Impl& s = *impl_;
  // A new frame for each call, since its ownership passes to the caller. On `again` or `end` it is
  // freed and `out` stays as it was.
  auto frame = std::make_unique<VideoFrame::Impl>();
  for (;;) {
    // The decoder is asked before the input, because one packet can give several frames or none;
    // frames it already holds come out first.
    const int received = avcodec_receive_frame(s.codec.get(), frame->frame.get());
    if (received == 0) {
      out.emplace(std::move(frame));
      return ReadStatus::frame;
    }
    if (received == AVERROR_EOF) return ReadStatus::end;
    if (received != AVERROR(EAGAIN)) check(received);
    if (s.draining) return ReadStatus::end;
    const int read = av_read_frame(s.format.get(), s.packet.get());
    // Nothing is lost by leaving here: the decoder keeps its state and the next call goes on from
    // it.
    if (read == AVERROR(EAGAIN)) return ReadStatus::again;
    if (read == AVERROR_EOF) {
      s.draining = true;
      // The null packet makes the decoder release the frames it was holding back; the loop
      // collects them until it reports its end.
      check(avcodec_send_packet(s.codec.get(), nullptr));
      continue;
    }
    check(read);
    send_stream_packet(s.codec.get(), s.packet.get(), s.stream_index);
  }
}

void VideoInput::restart() {
  // A drained decoder would go on reporting its end, so it is replaced. The flag must be cleared
  // with it, or the new decoder's first request for input would be taken for the end.
  impl_->codec = open_decoder(impl_->format->streams[impl_->stream_index]);
  impl_->draining = false;
}

namespace {

struct JpegError {
  // Must stay the first member: libjpeg knows only the address of `manager`, and on_jpeg_error
  // casts it back to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which exits the process. It must not return to the library,
// so it saves the message and jumps back to encode_rgb_jpeg.
void on_jpeg_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->text);
  std::longjmp(error->jump, 1);
}

}  // namespace

std::string encode_rgb_jpeg(const unsigned char* rgb, int width, int height) {
  // Checked before the casts to the unsigned JDIMENSION, where -1 would become a huge size.
  if (width <= 0 || height <= 0) throw zintra_core::ValueError("tile cannot extend outside image");
  jpeg_compress_struct info{};
  JpegError error{};
  // Fills in every handler, so our own error_exit is set after it, and both come before
  // jpeg_create_compress, which can already raise an error.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_jpeg_error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Nothing with a destructor lives between setjmp and the longjmp back to it.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    throw zintra_core::OSError(std::string("encoder error: ") + error.text);
  }
  jpeg_create_compress(&info);
  // Given a null buffer, the library allocates the output with malloc and enlarges it as needed.
  // We free it, and address and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The library's defaults (baseline, 4:2:0, JFIF header) and quality 75: what Pillow writes.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 75, TRUE);
  jpeg_start_compress(&info, TRUE);
  const auto stride = static_cast<std::size_t>(width) * 3;
  // jpeg_write_scanlines advances next_scanline itself. Rows lie without padding: at width 640,
  // row 2 starts at byte 3840.
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(rgb + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string encode_jpeg(const VideoFrame& video_frame) {
  const AVFrame* frame = video_frame.impl().frame.get();
  // A newly allocated AVFrame has zero sizes and format -1, so a frame that was never filled stops
  // here.
  if (frame->width <= 0 || frame->height <= 0 || frame->format < 0) {
    throw zintra_core::ValueError("The frame holds no picture.");
  }
  SwsContextPtr sws(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                                   frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) throw zintra_core::ValueError("Cannot convert the frame to RGB.");
  // Packed rows, as encode_rgb_jpeg expects them: 64x48 gives strides of 192 bytes and 9216 bytes
  // in all.
  std::string rgb(static_cast<std::size_t>(frame->width) * frame->height * 3, '\0');
  uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
  int strides[1] = {frame->width * 3};
  check(sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides));
  return encode_rgb_jpeg(reinterpret_cast<const unsigned char*>(rgb.data()), frame->width, frame->height);
}

}  // namespace zintra_ridizirad::realtime_session::media

#else  // !ZINTRA_HAVE_AV

#include "media.hpp"
#include "zintra_core/utils/imports.hpp"

namespace zintra_ridizirad::realtime_session::media {
struct VideoFrame::Impl {};
VideoFrame::VideoFrame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoFrame::~VideoFrame() = default;
VideoFrame::VideoFrame(VideoFrame&&) noexcept = default;
VideoFrame& VideoFrame::operator=(VideoFrame&&) noexcept = default;
int VideoFrame::width() const { return 0; }
int VideoFrame::height() const { return 0; }
struct VideoInput::Impl {};
VideoInput::VideoInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoInput::~VideoInput() = default;
std::unique_ptr<VideoInput> VideoInput::open(const Options&) {
  zintra_core::utils::check_optional_packages("av", "av");
  return nullptr;
}
// `end` rather than `again`, so that a reading loop would stop instead of retrying.
VideoInput::ReadStatus VideoInput::read(std::optional<VideoFrame>&) { return ReadStatus::end; }
void VideoInput::restart() {}
std::string encode_jpeg(const VideoFrame&) {
  zintra_core::utils::check_optional_packages("av", "av");
  return {};
}
std::string encode_rgb_jpeg(const unsigned char*, int, int) {
  zintra_core::utils::check_optional_packages("av", "av");
  return {};
}
}  // namespace zintra_ridizirad::realtime_session::media

#endif  // ZINTRA_HAVE_AV
