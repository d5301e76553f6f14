#pragma once
// Reading an input file opened without blocking (O_NONBLOCK): a FIFO then neither hangs the
// open until a writer comes nor a read while the writer is silent, so a reader can look at its
// interrupt flag between short waits.
#include <poll.h>

#include <cerrno>

namespace zintra_ridizirad::realtime_session::media {

// The wait between two looks at an interrupt flag while an input has nothing to read.
inline constexpr int INPUT_POLL_MS = 50;

// After a read of `fd` that gave no bytes (`result` 0, or -1 with errno set): true at the end
// of the input. Otherwise waits up to INPUT_POLL_MS for input and returns false: read again.
// Errors other than EINTR/EAGAIN are the caller's (test errno first). `fifo`: `fd` is a FIFO.
inline bool input_ended_after_empty_read(int fd, bool fifo, long result) {
  pollfd ready{fd, POLLIN, 0};
  if (result == 0) {
    if (!fifo) return true;
    // A FIFO reads as ended also while no writer has opened it yet; it has ended only once a
    // writer has come and gone (the hang-up).
    (void)::poll(&ready, 1, 0);
    if (ready.revents & POLLIN) return false;
    if (ready.revents & (POLLHUP | POLLERR)) return true;
  } else if (errno == EINTR) {
    return false;
  }
  (void)::poll(&ready, 1, INPUT_POLL_MS);
  return false;
}

}  // namespace zintra_ridizirad::realtime_session::media
