#pragma once
// [BETA] Defines an output streamer that saves the output to files.
//
// Text of both speakers is appended to a UTF-8 text file as it arrives (the end of a turn, a
// TEXT_COMPLETE activity, appends an empty line); output audio is buffered exactly as received and
// written as one WAV file (PCM, 1 channel, 16-bit, 24000 Hz) when the streamer closes.
//
// The WAV file is written from the buffered chunks one by one after a header holding the total
// size, never from a joined copy, so closing needs no second buffer of the whole conversation's
// audio. It is written to a new file beside the target ("<name>.<random>.tmp"), flushed to the
// device and renamed over the target only when complete: a save that fails (full disk, file
// size limit) or a process killed meanwhile leaves the previous file untouched. A RIFF header
// cannot describe more than 0xFFFFFFFF - 37 bytes of data (about 24.9 hours of output audio;
// the size counts the pad byte of an odd-sized data chunk): such a buffer is refused as a
// failed save, with nothing written, instead of a corrupt file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

inline constexpr std::string_view BASE_DIR = "output";
inline constexpr std::string_view TEXT_FILENAME = "output.txt";
inline constexpr std::string_view AUDIO_FILENAME = "output.wav";

// [BETA] An output streamer that saves the output to files.
class FileOutputStreamer : public BaseOutputStreamer {
 public:
  // Null or empty `output_types` means [TEXT, AUDIO]; only TEXT and AUDIO have an effect. Creates
  // the parent directories of both files and empties the text file, whatever the types; an error
  // there is raised (OSError with Python's "[Errno N] ..." text).
  explicit FileOutputStreamer(std::optional<std::vector<RealtimeDataType>> output_types = std::nullopt,
                              std::filesystem::path base_dir = std::filesystem::path(BASE_DIR),
                              std::string text_filename = std::string(TEXT_FILENAME),
                              std::string audio_filename = std::string(AUDIO_FILENAME));

  const std::vector<RealtimeDataType>& output_types() const noexcept { return output_types_; }
  const std::filesystem::path& base_dir() const noexcept { return base_dir_; }
  const std::filesystem::path& text_path() const noexcept { return text_path_; }
  const std::filesystem::path& audio_path() const noexcept { return audio_path_; }

  zintra_core::Task<void> handle(RealtimeEvent event) override;
  // Saves the buffered audio when AUDIO is among the types, then closes the base; a failed save
  // is raised after the base close.
  zintra_core::Task<void> close() override;

 protected:
  std::string additional_message() const override;
  // Appends the event's text (TEXT_COMPLETE: "\n\n"; another activity: its name) on the blocking
  // pool; a failure is logged at error level and the event dropped.
  zintra_core::Task<void> handle_text_event(RealtimeEvent event);
  zintra_core::Task<void> handle_audio_event(RealtimeEvent event);
  // Writes the buffer, if any, to `audio_path()`; logs success, or logs and raises the failure;
  // empties the buffer either way.
  zintra_core::Task<void> save_audio_response();
  // Writes `chunks` (each must hold bytes) as one WAV file; raises on failure.
  void write_wav_file(const std::filesystem::path& filename, const std::vector<RealtimeData>& chunks);
  // The number of sample bytes `chunks` hold (a seam for the size limit).
  virtual std::uint64_t wav_data_size(const std::vector<RealtimeData>& chunks) const;

 private:
  bool saves(RealtimeDataType type) const;

  std::vector<RealtimeDataType> output_types_;
  std::filesystem::path base_dir_;
  std::filesystem::path text_path_;
  std::filesystem::path audio_path_;
  std::vector<RealtimeData> audio_buffer_;
};

}  // namespace zintra_ridizirad::realtime_session::output_streamer
