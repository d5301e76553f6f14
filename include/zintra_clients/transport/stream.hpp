#pragma once
// The pull interface of every stream of the transport: SSE events, JSON lines, body chunks and
// WebSocket messages are read with `co_await stream.next()` until it returns nullopt.
#include <memory>
#include <optional>

#include "zintra_core/concurrency/async.hpp"

namespace zintra_clients::transport {

template <class T>
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // The next item, or nullopt once the stream has ended cleanly. A broken stream raises its
  // transport error; a cancelled read raises CancelledError and leaves the stream closed.
  virtual zintra_core::Task<std::optional<T>> next() = 0;
};

template <class T>
using AsyncStreamPtr = std::unique_ptr<AsyncStream<T>>;

}  // namespace zintra_clients::transport
