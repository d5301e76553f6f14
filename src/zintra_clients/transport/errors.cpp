/*
 * Gives transport errors their chain of base classes and builds the HTTP status error with its
 * message. Classes are known by name, so the chain comes from a table of direct parents that is
 * walked upward. The status error keeps the request and the response as JSON attributes and reads
 * its status code back from them instead of holding a field. The request's URL passes through
 * redact_url before it enters the message or the request attribute.
 */
#include "zintra_clients/transport/errors.hpp"

#include <map>

#include "zintra_clients/transport/url.hpp"

namespace zintra_clients::transport {

namespace {

// Each name's direct base; the chain is followed to the root.
const std::map<std::string_view, std::string_view>& parents() {
  using namespace error_names;
  // A name without a row has no bases, which is how the roots end the walk. A new error class
  // needs a row here, and the rows must not form a loop, or the walk would not end.
  static const std::map<std::string_view, std::string_view> table = {
      {kRequestError, kHTTPError},
      {kTransportError, kRequestError},
      {kTimeoutException, kTransportError},
      {kConnectTimeout, kTimeoutException},
      {kReadTimeout, kTimeoutException},
      {kWriteTimeout, kTimeoutException},
      {kPoolTimeout, kTimeoutException},
      {kNetworkError, kTransportError},
      {kConnectError, kNetworkError},
      {kReadError, kNetworkError},
      {kWriteError, kNetworkError},
      {kCloseError, kNetworkError},
      {kProtocolError, kTransportError},
      {kLocalProtocolError, kProtocolError},
      {kRemoteProtocolError, kProtocolError},
      {kProxyError, kTransportError},
      {kUnsupportedProtocol, kTransportError},
      {kDecodingError, kRequestError},
      {kTooManyRedirects, kRequestError},
      {kHTTPStatusError, kHTTPError},
      {kResponseTooLarge, kRequestError},
      {kRedirectRefused, kRequestError},
      {kAddressRefused, kConnectError},
      {kConnectionClosed, kWebSocketException},
      {kConnectionClosedError, kConnectionClosed},
      {kConnectionClosedOK, kConnectionClosed},
      {kInvalidHandshake, kWebSocketException},
      {kInvalidStatus, kInvalidHandshake},
      {kPayloadTooBig, kWebSocketException},
  };
  return table;
}

std::string reason_class(int status) {
  if (status >= 100 && status < 200) return "Informational response";
  if (status >= 300 && status < 400) return "Redirect response";
  if (status >= 400 && status < 500) return "Client error";
  if (status >= 500 && status < 600) return "Server error";
  return "Invalid status code";
}

}  // namespace

std::vector<std::string> transport_error_bases(std::string_view qualified_name) {
  std::vector<std::string> out;
  const auto& table = parents();
  auto it = table.find(qualified_name);
  // Nearest base first: kConnectTimeout gives kTimeoutException, kTransportError, kRequestError
  // and kHTTPError, then stops because kHTTPError has no row.
  while (it != table.end()) {
    out.emplace_back(it->second);
    it = table.find(it->second);
  }
  return out;
}

Json request_attribute(std::string_view method, std::string_view url) {
  return Json{{"method", std::string(method)}, {"url", redact_url(url)}};
}

namespace {
std::string status_message(std::string_view url, const Json& response) {
  // A missing status counts as 0 and a missing reason is left out together with its space: 404
  // with "Not Found" starts "Client error '404 Not Found'", without it "Client error '404'".
  int status = response.value("status_code", 0);
  std::string reason = response.value("reason_phrase", std::string());
  return reason_class(status) + " '" + std::to_string(status) + (reason.empty() ? "" : " " + reason) +
         "' for url '" + redact_url(url) +
         "'\nFor more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/" +
         std::to_string(status);
}
}  // namespace

HTTPStatusError::HTTPStatusError(std::string_view method, std::string_view url, Json response)
    : HTTPError(error_names::kHTTPStatusError, status_message(url, response),
                Json{{"request", request_attribute(method, url)}, {"response", response}}) {}

int HTTPStatusError::status_code() const {
  auto v = attribute_path("response.status_code");
  // Gives 0 when the response has no status code or one that is not an integer.
  return v && v->is_number_integer() ? v->get<int>() : 0;
}

}  // namespace zintra_clients::transport
