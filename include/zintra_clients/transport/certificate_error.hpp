#pragma once
// The transport's error for a server certificate that failed verification.
#include <exception>
#include <string>
#include <string_view>

#include "zintra_clients/transport/errors.hpp"

namespace zintra_clients::transport {

// httpx's ConnectError (by name, as httpx raises it) for a server whose certificate chain or name
// failed verification; its own C++ class so that a retry policy can tell it apart: asking the same
// server again gets the same certificate, so it is never retried.
class CertificateVerifyFailed : public ConnectError {
 public:
  CertificateVerifyFailed(std::string message, std::string_view method, std::string_view url)
      : ConnectError(std::move(message), method, url) {}
  [[noreturn]] void raise() const override { throw *this; }
  std::exception_ptr to_exception_ptr() const override { return std::make_exception_ptr(*this); }
};

// Whether `error`, or an error it was raised from (at most `depth` causes down), is a
// certificate that failed verification.
bool is_certificate_failure(const std::exception_ptr& error, int depth = 8);

}  // namespace zintra_clients::transport
