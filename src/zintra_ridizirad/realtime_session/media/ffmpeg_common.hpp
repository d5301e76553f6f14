#pragma once
// Owners and error texts for FFmpeg's objects, shared by the media layer's translation units
// (media.cpp, video.cpp). Includes FFmpeg's headers: include it from nowhere else.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::media {

// PyAV's text of an FFmpeg error: "[Errno 1094995529] Invalid data found when processing input",
// with ": 'path'" when a file is concerned. Errors that are errno values become OSError
// (FileNotFoundError for ENOENT), the others ValueError.
[[noreturn]] inline void raise_av_error(int error, std::string_view filename = {}) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  std::string message = "[Errno " + std::to_string(-error) + "] " + text;
  if (!filename.empty()) message += ": '" + std::string(filename) + "'";
  const int code = -error;
  if (code == ENOENT) throw zintra_core::FileNotFoundError(message);
  if (code > 0 && code < 4096) throw zintra_core::OSError(message);
  throw zintra_core::ValueError(message);
}

inline int check(int result, std::string_view filename = {}) {
  if (result < 0) raise_av_error(result, filename);
  return result;
}

struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecCloser {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* p) const { swr_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrFreer>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsFreer>;

class Dictionary {
 public:
  Dictionary() = default;
  ~Dictionary() { av_dict_free(&dict_); }
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;
  void set(const std::string& key, const std::string& value) { check(av_dict_set(&dict_, key.c_str(), value.c_str(), 0)); }
  AVDictionary** get() { return &dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

// avformat_open_input with the given demuxer (null: probe) and options; options the demuxer does
// not know are an error rather than silently ignored. With `io`, the input is read through it
// (the caller keeps it alive past the context) and `url` only names the input.
inline FormatContext open_input(const std::string& url, const AVInputFormat* format, Dictionary& options,
                                int flags = 0, AVIOContext* io = nullptr, AVIOInterruptCB interrupt = {}) {
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw zintra_core::OSError("[Errno 12] Cannot allocate memory");
  raw->flags |= flags;
  raw->pb = io;
  raw->interrupt_callback = interrupt;
  const int error = avformat_open_input(&raw, url.c_str(), format, options.get());  // frees raw on failure
  if (error < 0) raise_av_error(error, url);
  FormatContext out(raw);
  if (const AVDictionaryEntry* left = av_dict_get(*options.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    throw zintra_core::ValueError("Unknown input option '" + std::string(left->key) + "'.");
  }
  return out;
}

inline CodecContext open_decoder(const AVStream* stream) {
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!decoder) raise_av_error(AVERROR_DECODER_NOT_FOUND);
  CodecContext codec(avcodec_alloc_context3(decoder));
  if (!codec) raise_av_error(AVERROR(ENOMEM));
  check(avcodec_parameters_to_context(codec.get(), stream->codecpar));
  codec->pkt_timebase = stream->time_base;
  check(avcodec_open2(codec.get(), decoder, nullptr));
  return codec;
}

// Hands the packet just read to the decoder when it belongs to the decoded stream, and drops it
// either way.
inline void send_stream_packet(AVCodecContext* codec, AVPacket* packet, int stream_index) {
  if (packet->stream_index != stream_index) {
    av_packet_unref(packet);
    return;
  }
  const int sent = avcodec_send_packet(codec, packet);
  av_packet_unref(packet);
  check(sent);
}

}  // namespace zintra_ridizirad::realtime_session::media
