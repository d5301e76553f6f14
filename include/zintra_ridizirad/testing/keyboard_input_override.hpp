#pragma once
// Test seam of the keyboard input streamer (realtime_session/input_streamer/keyboard_input_streamer.hpp):
// its line readers read a given descriptor instead of standard input. Tests only.

namespace zintra_ridizirad::realtime_session::input_streamer {

// Tests only: while it lives, new line readers read a duplicate of `fd` instead of standard input
// (the slave side of a pseudo-terminal, a pipe, a file). Process-wide; the caller keeps `fd` open.
class KeyboardInputOverrideForTests {
 public:
  explicit KeyboardInputOverrideForTests(int fd);
  ~KeyboardInputOverrideForTests();
  KeyboardInputOverrideForTests(const KeyboardInputOverrideForTests&) = delete;
  KeyboardInputOverrideForTests& operator=(const KeyboardInputOverrideForTests&) = delete;

 private:
  int previous_;
};

}  // namespace zintra_ridizirad::realtime_session::input_streamer
