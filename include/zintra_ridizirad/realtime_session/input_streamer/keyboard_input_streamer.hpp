#pragma once
// [BETA] Defines an input streamer that reads the input text from the keyboard.
//
// Lines are read from standard input on the event loop (a descriptor watched for readability, never
// a thread blocked on the terminal), so a read can be cancelled cleanly. The terminal stays as the
// user has it: blocking, in the kernel's canonical mode, which gives basic line editing. Input
// that is not valid UTF-8 is decoded with U+FFFD in place of each bad byte, since a provider's
// JSON writer would refuse the raw bytes later. End of input (Ctrl-D) is an EOFError, a failed
// read like any other.
//
// The quit command: a line matches when the line with surrounding white space removed equals the
// command, both lower-cased as Python's str.lower does (full Unicode case mapping). So "/QUIT" and
// " /quit " end the conversation, and a command holding capitals ("/Exit") can be typed at all.
// Blank lines are dropped; any other line becomes an input text event exactly as typed.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

inline constexpr std::string_view DEFAULT_QUIT_CMD = "/quit";
// The longest line read: past it (a device such as /dev/zero as standard input never ends a
// line) the read fails with ValueError, so the stream ends with RidiziradRuntimeError.
inline constexpr std::size_t MAX_INPUT_LINE_BYTES = std::size_t{1} << 20;

namespace detail {
class LineReader;
}

// [BETA] A keyboard input streamer that reads the input text from the keyboard.
//
// Each read races the terminal against the state's termination: termination set by any task ends a
// pending read at once (termination wins a tie). A read cancelled from outside cancels and joins
// its own reader before the cancellation goes on, so no orphaned read steals the next line typed.
class KeyboardInputStreamer : public BaseInputStreamer {
 public:
  // The command to quit the conversation. Not checked.
  explicit KeyboardInputStreamer(std::string quit_cmd = std::string(DEFAULT_QUIT_CMD));
  ~KeyboardInputStreamer() override;

  const std::string& quit_cmd() const noexcept { return quit_cmd_; }

  // The base initialize, then a new line reader replacing any earlier one.
  zintra_core::Task<void> initialize(std::shared_ptr<RealtimeState> state,
                                     std::shared_ptr<RealtimeEventQueue> input_queue) override;
  // Streams the input from the keyboard. Never returns normally: ends by cancellation after the
  // quit command or on termination, with RidiziradRuntimeError when a read fails.
  zintra_core::Task<void> stream_input() override;
  // Drops the line reader only: no yield, no base close, so `state()` and `input_queue()` stay.
  zintra_core::Task<void> close() override;

 protected:
  std::string additional_message() const override;
  // Read input from stdin while checking for termination.
  zintra_core::Task<std::string> read_input_with_termination_check();

 private:
  std::string quit_cmd_;
  std::shared_ptr<detail::LineReader> reader_;
};

}  // namespace zintra_ridizirad::realtime_session::input_streamer
