#pragma once
// The raw floor of a provider call over HTTP, for the benchmarks that set an invoker beside it:
// one POST through a plain HttpClient, the reply as it came or parsed as JSON.
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/json_depth.hpp"

namespace raw_http {

// The raw floor of an invoke: one POST of `body` to `url` with `headers` through `client` (kept
// across the measured calls, as the invokers keep theirs); the reply as it came.
inline zintra_core::Task<zintra_clients::transport::Response> raw_post(
    zintra_clients::transport::HttpClient& client, std::string url,
    std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  zintra_clients::transport::Request request;
  request.method = "POST";
  request.url = std::move(url);
  for (auto& [name, value] : headers) request.headers.set(name, value);
  request.body = std::move(body);
  auto sending = client.send(std::move(request));
  co_return co_await std::move(sending);
}

// raw_post, then parse_json of the reply: the baseline of an invoker that reads a JSON answer.
inline zintra_core::Task<zintra_core::Json> raw_post_json(zintra_clients::transport::HttpClient& client, std::string url,
                                                          std::vector<std::pair<std::string, std::string>> headers,
                                                          std::string body) {
  auto posting = raw_post(client, std::move(url), std::move(headers), std::move(body));
  auto response = co_await std::move(posting);
  co_return zintra_core::parse_json(response.text());
}

}  // namespace raw_http
