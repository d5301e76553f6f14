#pragma once
// Transport errors, in the one shape that every provider layer throws: `ExternalError` with a
// stable Python-style qualified name, the qualified names of its bases and JSON attributes.
//
// The names and the base hierarchy are httpx's, because the error extractors match transport
// failures by those names ("httpx.ConnectError", "httpx.ReadTimeout", ...) and status errors by
// the attribute path "response.status_code". Each name also has a C++ class, so C++ callers can
// catch by kind; every one of them is still an `ExternalError` (and so an `Exception`).
//
// Qualified name                 Bases (nearest first)                         Attributes
// httpx.HTTPError                -                                             -
// httpx.RequestError             HTTPError                                     request
// httpx.TransportError           RequestError                                  request
// httpx.TimeoutException         TransportError                                request
// httpx.ConnectTimeout           TimeoutException                              request
// httpx.ReadTimeout              TimeoutException                              request
// httpx.WriteTimeout             TimeoutException                              request
// httpx.PoolTimeout              TimeoutException                              request
// httpx.NetworkError             TransportError                                request
// httpx.ConnectError             NetworkError                                  request
// httpx.ReadError                NetworkError                                  request
// httpx.WriteError               NetworkError                                  request
// httpx.CloseError               NetworkError                                  request
// httpx.ProtocolError            TransportError                                request
// httpx.LocalProtocolError       ProtocolError                                 request
// httpx.RemoteProtocolError      ProtocolError                                 request
// httpx.ProxyError               TransportError                                request
// httpx.UnsupportedProtocol      TransportError                                request
// httpx.DecodingError            RequestError                                  request
// httpx.TooManyRedirects         RequestError                                  request
// httpx.HTTPStatusError          HTTPError                                     request, response
// httpx.InvalidURL               (Python's Exception)                          -
// zintra_clients.transport.ResponseTooLarge  RequestError                      request, limit
// zintra_clients.transport.RedirectRefused   RequestError                      request, location
// zintra_clients.transport.AddressRefused    ConnectError                      request, address
// websockets.exceptions.ConnectionClosedError  ConnectionClosed, WebSocketException  rcvd
// websockets.exceptions.ConnectionClosedOK   ConnectionClosed, WebSocketException    rcvd
// websockets.exceptions.InvalidStatus        InvalidHandshake, WebSocketException    response
// websockets.exceptions.PayloadTooBig        WebSocketException                       -
//
// Attribute shapes (JSON):
//   request  = {"method": "POST", "url": "<redacted URL>"}
//   response = {"status_code": 429, "reason_phrase": "Too Many Requests",
//               "headers": {"retry-after": "7", ...} (names in lower case, repeated values joined
//               with ", "), "text": "<body, at most 64 KiB>", "url": "<redacted URL>"}
//   rcvd     = {"code": 1011, "reason": "..."} or null when no close frame was received
//
// Every URL in a message or an attribute is redacted (`redact_url`): no user information, query,
// fragment or path parameters.
//
// The extractors rely only on the qualified names and `response.status_code`; provider layers that
// wrap a provider's own error body throw `ExternalError` with the provider library's names (for
// example "openai.RateLimitError") and the same `response` attribute.
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_clients::transport {

using zintra_core::Json;
using zintra_core::exceptions::ExternalError;

namespace error_names {
inline constexpr std::string_view kHTTPError = "httpx.HTTPError";
inline constexpr std::string_view kRequestError = "httpx.RequestError";
inline constexpr std::string_view kTransportError = "httpx.TransportError";
inline constexpr std::string_view kTimeoutException = "httpx.TimeoutException";
inline constexpr std::string_view kConnectTimeout = "httpx.ConnectTimeout";
inline constexpr std::string_view kReadTimeout = "httpx.ReadTimeout";
inline constexpr std::string_view kWriteTimeout = "httpx.WriteTimeout";
inline constexpr std::string_view kPoolTimeout = "httpx.PoolTimeout";
inline constexpr std::string_view kNetworkError = "httpx.NetworkError";
inline constexpr std::string_view kConnectError = "httpx.ConnectError";
inline constexpr std::string_view kReadError = "httpx.ReadError";
inline constexpr std::string_view kWriteError = "httpx.WriteError";
inline constexpr std::string_view kCloseError = "httpx.CloseError";
inline constexpr std::string_view kProtocolError = "httpx.ProtocolError";
inline constexpr std::string_view kLocalProtocolError = "httpx.LocalProtocolError";
inline constexpr std::string_view kRemoteProtocolError = "httpx.RemoteProtocolError";
inline constexpr std::string_view kProxyError = "httpx.ProxyError";
inline constexpr std::string_view kUnsupportedProtocol = "httpx.UnsupportedProtocol";
inline constexpr std::string_view kDecodingError = "httpx.DecodingError";
inline constexpr std::string_view kTooManyRedirects = "httpx.TooManyRedirects";
inline constexpr std::string_view kHTTPStatusError = "httpx.HTTPStatusError";
inline constexpr std::string_view kInvalidURL = "httpx.InvalidURL";
inline constexpr std::string_view kResponseTooLarge = "zintra_clients.transport.ResponseTooLarge";
inline constexpr std::string_view kRedirectRefused = "zintra_clients.transport.RedirectRefused";
inline constexpr std::string_view kAddressRefused = "zintra_clients.transport.AddressRefused";
inline constexpr std::string_view kWebSocketException = "websockets.exceptions.WebSocketException";
inline constexpr std::string_view kConnectionClosed = "websockets.exceptions.ConnectionClosed";
inline constexpr std::string_view kConnectionClosedError = "websockets.exceptions.ConnectionClosedError";
inline constexpr std::string_view kConnectionClosedOK = "websockets.exceptions.ConnectionClosedOK";
inline constexpr std::string_view kInvalidHandshake = "websockets.exceptions.InvalidHandshake";
inline constexpr std::string_view kInvalidStatus = "websockets.exceptions.InvalidStatus";
inline constexpr std::string_view kPayloadTooBig = "websockets.exceptions.PayloadTooBig";
}  // namespace error_names

// The qualified names of the bases of a transport error, nearest first ({} for unknown names).
std::vector<std::string> transport_error_bases(std::string_view qualified_name);

// The `request` attribute: method and redacted URL.
Json request_attribute(std::string_view method, std::string_view url);

#define ZINTRA_TRANSPORT_ERROR_RAISE(Name)                                         \
  [[noreturn]] void raise() const override { throw *this; }                        \
  std::exception_ptr to_exception_ptr() const override {                           \
    return std::make_exception_ptr(*this);                                         \
  }

// Root of the C++ classes; the qualified name decides what the error is to the extractors.
class HTTPError : public ExternalError {
 public:
  HTTPError(std::string_view qualified_name, std::string message, Json attributes = zintra_core::json_object())
      : ExternalError(std::string(qualified_name), std::move(message), std::move(attributes),
                      transport_error_bases(qualified_name)) {}
  ZINTRA_TRANSPORT_ERROR_RAISE(HTTPError)
};

#define ZINTRA_TRANSPORT_ERROR(Name, Parent)                                                   \
  class Name : public Parent {                                                                 \
   public:                                                                                     \
    Name(std::string message, std::string_view method, std::string_view url)                   \
        : Parent(error_names::k##Name, std::move(message), method, url) {}                     \
    Name(std::string_view qualified_name, std::string message, std::string_view method,        \
         std::string_view url)                                                                 \
        : Parent(qualified_name, std::move(message), method, url) {}                           \
    ZINTRA_TRANSPORT_ERROR_RAISE(Name)                                                         \
  };

class RequestError : public HTTPError {
 public:
  RequestError(std::string message, std::string_view method, std::string_view url)
      : RequestError(error_names::kRequestError, std::move(message), method, url) {}
  RequestError(std::string_view qualified_name, std::string message, std::string_view method,
               std::string_view url)
      : HTTPError(qualified_name, std::move(message),
                  Json{{"request", request_attribute(method, url)}}) {}
  ZINTRA_TRANSPORT_ERROR_RAISE(RequestError)
};

ZINTRA_TRANSPORT_ERROR(TransportError, RequestError)
ZINTRA_TRANSPORT_ERROR(TimeoutException, TransportError)
ZINTRA_TRANSPORT_ERROR(ConnectTimeout, TimeoutException)
ZINTRA_TRANSPORT_ERROR(ReadTimeout, TimeoutException)
ZINTRA_TRANSPORT_ERROR(WriteTimeout, TimeoutException)
ZINTRA_TRANSPORT_ERROR(PoolTimeout, TimeoutException)
ZINTRA_TRANSPORT_ERROR(NetworkError, TransportError)
ZINTRA_TRANSPORT_ERROR(ConnectError, NetworkError)
ZINTRA_TRANSPORT_ERROR(ReadError, NetworkError)
ZINTRA_TRANSPORT_ERROR(WriteError, NetworkError)
ZINTRA_TRANSPORT_ERROR(CloseError, NetworkError)
ZINTRA_TRANSPORT_ERROR(ProtocolError, TransportError)
ZINTRA_TRANSPORT_ERROR(LocalProtocolError, ProtocolError)
ZINTRA_TRANSPORT_ERROR(RemoteProtocolError, ProtocolError)
ZINTRA_TRANSPORT_ERROR(ProxyError, TransportError)
ZINTRA_TRANSPORT_ERROR(UnsupportedProtocol, TransportError)
ZINTRA_TRANSPORT_ERROR(DecodingError, RequestError)
ZINTRA_TRANSPORT_ERROR(TooManyRedirects, RequestError)
ZINTRA_TRANSPORT_ERROR(ResponseTooLarge, RequestError)
ZINTRA_TRANSPORT_ERROR(RedirectRefused, RequestError)
// Raised by an address guard that refuses a resolved address (an SSRF check).
ZINTRA_TRANSPORT_ERROR(AddressRefused, ConnectError)

#undef ZINTRA_TRANSPORT_ERROR

class InvalidURL : public HTTPError {
 public:
  explicit InvalidURL(std::string message) : HTTPError(error_names::kInvalidURL, std::move(message)) {}
  ZINTRA_TRANSPORT_ERROR_RAISE(InvalidURL)
};

// A response whose status the caller treats as failure (4xx/5xx).
class HTTPStatusError : public HTTPError {
 public:
  // `response` holds the `response` attribute (see above); the message is httpx's.
  HTTPStatusError(std::string_view method, std::string_view url, Json response);
  int status_code() const;
  ZINTRA_TRANSPORT_ERROR_RAISE(HTTPStatusError)
};

// WebSocket errors carry the names of the `websockets` library.
class WebSocketError : public HTTPError {
 public:
  WebSocketError(std::string_view qualified_name, std::string message, Json attributes = zintra_core::json_object())
      : HTTPError(qualified_name, std::move(message), std::move(attributes)) {}
  ZINTRA_TRANSPORT_ERROR_RAISE(WebSocketError)
};

#undef ZINTRA_TRANSPORT_ERROR_RAISE

}  // namespace zintra_clients::transport
