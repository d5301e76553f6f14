// FFmpeg's audio side: demuxing, decoding and resampling of input files.
#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_AV

#include "media.hpp"
#include "ffmpeg_common.hpp"
#include "input_file.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zintra_core/utils/imports.hpp"

ZINTRA_REGISTER_OPTIONAL_PACKAGE(av, "av", "ZINTRA_WITH_AV");

namespace zintra_ridizirad::realtime_session::media {

const char* const AUDIO_FORMAT_WHITELIST =
    "wav,w64,mp3,flac,ogg,mov,mp4,m4a,3gp,aac,matroska,webm,aiff,amr,au,caf,wv,ape,tta,mpc,mpc8,voc,asf,"
    "xwma,dsf,ac3,eac3,dts,truehd,mlp,gsm,sbc,rso,sox,smjpeg,spdif,mpeg,mpegts";

namespace {
constexpr int kOutRate = 16000;
// Bytes asked of the file per read.
constexpr int kIoBufferSize = 64 * 1024;

[[noreturn]] void raise_rate_out_of_range(int rate, const std::string& path) {
  throw zintra_core::ValueError("The audio's sample rate of " + std::to_string(rate) +
                                " Hz is outside the supported range of " + std::to_string(AUDIO_MIN_SAMPLE_RATE) +
                                " to " + std::to_string(AUDIO_MAX_SAMPLE_RATE) + " Hz: '" + path + "'");
}

// The input file as FFmpeg reads it: our own descriptor on the path that was checked (FFmpeg
// never sees a URL, so a name like "file:x" or "a:b.wav" is only a name), opened without
// blocking so that a FIFO without a writer neither hangs the open nor a read: a read that finds
// nothing waits in short polls and gives up once the interrupt flag is set.
struct InputFile {
  int fd = -1;
  bool regular = false;
  bool fifo = false;
  Interrupt interrupt;

  ~InputFile() {
    if (fd >= 0) ::close(fd);
  }
  bool interrupted() const { return interrupt && interrupt->load(); }

  static int read(void* opaque, uint8_t* buffer, int size) {
    auto& file = *static_cast<InputFile*>(opaque);
    for (;;) {
      if (file.interrupted()) return AVERROR_EXIT;
      const ssize_t n = ::read(file.fd, buffer, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
      if (input_ended_after_empty_read(file.fd, file.fifo, n)) return AVERROR_EOF;
    }
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto& file = *static_cast<InputFile*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(file.fd, &st) != 0) return AVERROR(errno);
      return static_cast<int64_t>(st.st_size);
    }
    const off_t at = ::lseek(file.fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
  }
  static int check_interrupt(void* opaque) { return static_cast<InputFile*>(opaque)->interrupted() ? 1 : 0; }
};

struct IoCloser {
  void operator()(AVIOContext* p) const {
    if (!p) return;
    av_freep(&p->buffer);
    avio_context_free(&p);
  }
};
using IoContext = std::unique_ptr<AVIOContext, IoCloser>;

}  // namespace

struct AudioDecoder::Impl {
  // Declared first, destroyed last: the demuxer reads through `io` from `file`.
  InputFile file;
  IoContext io;
  std::string path;
  FormatContext format;
  CodecContext codec;
  SwrContextPtr swr;
  FramePtr frame{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  int stream_index = -1;
  bool draining = false;
  bool ended = false;

  // Converts `in` (or, for null, what the resampler holds) to s16 mono 16 kHz bytes.
  std::string convert(const AVFrame* in) {
    // A very low rate would multiply each frame's samples by up to 16000 on the way to 16 kHz.
    if (in && (in->sample_rate < AUDIO_MIN_SAMPLE_RATE || in->sample_rate > AUDIO_MAX_SAMPLE_RATE))
      raise_rate_out_of_range(in->sample_rate, path);
    if (!swr) {
      if (!in) return {};
      AVChannelLayout in_layout{};  // zeroed: the copy below first releases what it overwrites
      if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&in_layout, in->ch_layout.nb_channels);
      } else {
        check(av_channel_layout_copy(&in_layout, &in->ch_layout));
      }
      AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_MONO;
      SwrContext* raw = nullptr;
      const int error = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_S16, kOutRate, &in_layout,
                                            static_cast<AVSampleFormat>(in->format), in->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&in_layout);
      swr.reset(raw);
      check(error);
      check(swr_init(swr.get()));
    }
    const int in_samples = in ? in->nb_samples : 0;
    const int capacity = swr_get_out_samples(swr.get(), in_samples);
    if (capacity <= 0) return {};
    std::string out(static_cast<std::size_t>(capacity) * 2, '\0');
    auto* target = reinterpret_cast<uint8_t*>(out.data());
    const int n = swr_convert(swr.get(), &target, capacity, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr,
                              in_samples);
    check(n);
    out.resize(static_cast<std::size_t>(n) * 2);
    return out;
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;

std::unique_ptr<AudioDecoder> AudioDecoder::open(const std::string& path, Interrupt interrupt) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  InputFile& file = impl->file;
  file.interrupt = std::move(interrupt);
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) raise_av_error(AVERROR(errno), path);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) raise_av_error(AVERROR(errno), path);
  file.regular = S_ISREG(st.st_mode);
  file.fifo = S_ISFIFO(st.st_mode);

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) raise_av_error(AVERROR(ENOMEM));
  // Only a regular file seeks; a FIFO or device is read once from start to end.
  impl->io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &file, &InputFile::read, nullptr,
                                    file.regular ? &InputFile::seek : nullptr));
  if (!impl->io) {
    av_free(buffer);
    raise_av_error(AVERROR(ENOMEM));
  }

  Dictionary options;
  // Only single-file audio demuxers (and the file protocol alone for anything a demuxer might
  // open besides): a playlist or concat script disguised as an audio file would otherwise pull in
  // other files.
  options.set("protocol_whitelist", "file");
  options.set("format_whitelist", AUDIO_FORMAT_WHITELIST);
  impl->format = open_input(path, nullptr, options, 0, impl->io.get(), {&InputFile::check_interrupt, &file});
  if (file.interrupted()) raise_av_error(AVERROR_EXIT, path);
  check(avformat_find_stream_info(impl->format.get(), nullptr), path);
  AVFormatContext* format = impl->format.get();
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      impl->stream_index = static_cast<int>(i);
      break;
    }
  }
  if (impl->stream_index < 0) throw zintra_core::IndexError("tuple index out of range");
  const int rate = format->streams[impl->stream_index]->codecpar->sample_rate;
  // A rate the header does not tell (0) is checked on the decoded frames instead.
  if (rate != 0 && (rate < AUDIO_MIN_SAMPLE_RATE || rate > AUDIO_MAX_SAMPLE_RATE)) raise_rate_out_of_range(rate, path);
  impl->codec = open_decoder(format->streams[impl->stream_index]);
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

bool AudioDecoder::may_wait() const noexcept { return !impl_->file.regular; }

bool AudioDecoder::interrupted() const noexcept { return impl_->file.interrupted(); }

std::optional<std::string> AudioDecoder::next_chunk() {
  Impl& s = *impl_;
  if (s.ended) return std::nullopt;
  for (;;) {
    const int received = avcodec_receive_frame(s.codec.get(), s.frame.get());
    if (received == 0) {
      std::string out = s.convert(s.frame.get());
      av_frame_unref(s.frame.get());
      return out;
    }
    if (received == AVERROR_EOF) {
      s.ended = true;
      return std::nullopt;
    }
    if (received != AVERROR(EAGAIN)) check(received);
    // The decoder wants input: the next packet of our stream, or the end.
    const int read = av_read_frame(s.format.get(), s.packet.get());
    if (read == AVERROR_EOF) {
      check(avcodec_send_packet(s.codec.get(), nullptr));
      continue;
    }
    check(read);
    send_stream_packet(s.codec.get(), s.packet.get(), s.stream_index);
  }
}

std::vector<std::string> AudioDecoder::flush() {
  std::vector<std::string> out;
  if (!impl_->swr) return out;
  for (;;) {
    std::string chunk = impl_->convert(nullptr);
    if (chunk.empty()) break;
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace zintra_ridizirad::realtime_session::media

#else  // !ZINTRA_HAVE_AV

#include "media.hpp"
#include "zintra_core/utils/imports.hpp"

// Without FFmpeg the streamers refuse to be constructed; these only keep the build linked.
namespace zintra_ridizirad::realtime_session::media {
const char* const AUDIO_FORMAT_WHITELIST = "";
struct AudioDecoder::Impl {};
AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;
std::unique_ptr<AudioDecoder> AudioDecoder::open(const std::string&, Interrupt) {
  zintra_core::utils::check_optional_packages("av", "av");
  return nullptr;
}
bool AudioDecoder::may_wait() const noexcept { return false; }
bool AudioDecoder::interrupted() const noexcept { return false; }
std::optional<std::string> AudioDecoder::next_chunk() { return std::nullopt; }
std::vector<std::string> AudioDecoder::flush() { return {}; }
}  // namespace zintra_ridizirad::realtime_session::media

#endif  // ZINTRA_HAVE_AV
