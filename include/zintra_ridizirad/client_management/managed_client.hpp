#pragma once
// The shape of a provider client that the client lifecycle keeps: an asynchronous close, a
// synchronous closed test, and the asynchronous context protocol around one provider call.
// Provider clients of our own client layers implement it directly; any other client object is
// wrapped in a HookedClient.
#include <exception>
#include <optional>

#include "zintra_core/concurrency/async.hpp"

namespace zintra_ridizirad::client_management {

class ManagedClient {
 public:
  virtual ~ManagedClient() = default;

  // Closes the client and releases its connections.
  virtual zintra_core::Task<void> close() = 0;
  // Whether the client is closed; never suspends.
  virtual bool is_closed() = 0;

  // Entered before one provider call (a fresh EPHEMERAL client). Does nothing by default.
  virtual zintra_core::Task<void> aenter();
  // Left after that call with its error (null when it succeeded). Closes the client by default.
  // The result tells whether the error was handled (nullopt: no answer); callers never let a
  // client swallow their error.
  virtual zintra_core::Task<std::optional<bool>> aexit(std::exception_ptr error);
};

}  // namespace zintra_ridizirad::client_management
