#include <gtest/gtest.h>

#include "zintra_clients/transport/errors.hpp"

namespace zintra_clients::transport {
namespace {

TEST(TransportErrors, CarryHttpxNamesAndBases) {
  try {
    throw ReadTimeout("timed out", "POST", "https://user:pw@api.example/v1/chat?key=s3cret");
  } catch (const ExternalError& e) {
    EXPECT_EQ(e.qualified_name(), "httpx.ReadTimeout");
    EXPECT_EQ(e.class_name(), "ReadTimeout");
    for (const char* base : {"httpx.TimeoutException", "httpx.TransportError", "httpx.RequestError",
                             "httpx.HTTPError", "TimeoutException", "Exception"})
      EXPECT_TRUE(e.is_instance(base)) << base;
    EXPECT_FALSE(e.is_instance("httpx.ConnectTimeout"));
    EXPECT_FALSE(e.is_instance("httpx.NetworkError"));
    EXPECT_EQ(e.attribute_path("request.url"), Json("https://***@api.example/v1/chat"));
    EXPECT_EQ(e.attribute_path("request.method"), Json("POST"));
    EXPECT_FALSE(e.has_attribute("response"));
  }
}

TEST(TransportErrors, EveryNameHasItsHttpxChain) {
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
      {error_names::kConnectError, {"httpx.NetworkError", "httpx.TransportError", "httpx.RequestError", "httpx.HTTPError"}},
      {error_names::kRemoteProtocolError, {"httpx.ProtocolError", "httpx.TransportError", "httpx.RequestError", "httpx.HTTPError"}},
      {error_names::kPoolTimeout, {"httpx.TimeoutException", "httpx.TransportError", "httpx.RequestError", "httpx.HTTPError"}},
      {error_names::kProxyError, {"httpx.TransportError", "httpx.RequestError", "httpx.HTTPError"}},
      {error_names::kHTTPStatusError, {"httpx.HTTPError"}},
      {error_names::kDecodingError, {"httpx.RequestError", "httpx.HTTPError"}},
      {error_names::kInvalidURL, {}},
  };
  for (const auto& [name, bases] : cases) EXPECT_EQ(transport_error_bases(name), bases) << name;
}

TEST(TransportErrors, StatusErrorCarriesResponse) {
  Json response = {{"status_code", 429},
                   {"reason_phrase", "Too Many Requests"},
                   {"headers", {{"retry-after", "7"}}},
                   {"text", "{}"},
                   {"url", "https://api.example/v1"}};
  HTTPStatusError e("POST", "https://api.example/v1?key=secret", response);
  EXPECT_EQ(e.status_code(), 429);
  EXPECT_EQ(e.attribute_path("response.status_code"), Json(429));
  EXPECT_EQ(e.attribute_path("response.headers.retry-after"), Json("7"));
  EXPECT_EQ(std::string(e.what()).substr(0, 71),
            "Client error '429 Too Many Requests' for url 'https://api.example/v1'\nF");
  EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  // The copy thrown through raise() keeps its class.
  try {
    const zintra_core::Exception& base = e;
    base.raise();
  } catch (const HTTPStatusError& copy) {
    EXPECT_EQ(copy.status_code(), 429);
  }
}

}  // namespace
}  // namespace zintra_clients::transport
