#pragma once
// What the HTTP EM provider benchmarks share: heap accounting (heap_count_kit.hpp), the raw
// baseline (raw_http_kit.hpp: one HttpClient::send of the invoker's request and parse_json of the
// answer) beside the invoker's calls, both on one event loop, and the patterned vectors of the
// fakes' replies.
//
// The allocation functions are replaced through heap_count_kit.hpp: include this header in exactly
// one translation unit of a benchmark executable (each benchmark is one).
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>
#include <vector>

#include "heap_count_kit.hpp"
#include "raw_http_kit.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/json_depth.hpp"

namespace em_http_bench {

using raw_http::raw_post;
using raw_http::raw_post_json;

// Runs `call` once per measured iteration, every iteration on one event loop (as a program calls
// from its loop), so a client kept across calls keeps its connection; `call` gets a plain HTTP
// client of that loop for a raw baseline. The connections `accepted` counts while measuring are
// reported as "connects" (0: every call rode the connection made before the first).
template <class Call, class Accepted>
void on_one_loop(benchmark::State& state, Accepted accepted, Call call) {
  int before = 0;
  zintra_core::concurrency::syncify([&]() -> zintra_core::Task<void> {
    zintra_clients::transport::HttpClient raw(co_await boost::asio::this_coro::executor);
    // One call first: the connections (the invoker's and the baseline's) are made here.
    auto warming = call(raw);
    co_await std::move(warming);
    before = accepted();
    for (auto _ : state) {
      auto calling = call(raw);
      co_await std::move(calling);
    }
  }());
  state.counters["connects"] = static_cast<double>(accepted() - before);
}

// The raw baseline on one loop: each iteration posts `body` to `url` with `headers` and parses
// the JSON reply.
template <class Accepted>
void raw_json_on_one_loop(benchmark::State& state, Accepted accepted, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  on_one_loop(state, accepted, [&](zintra_clients::transport::HttpClient& raw) -> zintra_core::Task<void> {
    auto posting = raw_post_json(raw, url, headers, body);
    auto reply = co_await std::move(posting);
    benchmark::DoNotOptimize(reply);
  });
}

// The invoker's side on one loop: each iteration invokes `invoker` on `inputs`.
template <class Accepted, class Invoker, class Inputs>
void invokes_on_one_loop(benchmark::State& state, Accepted accepted, Invoker& invoker, const Inputs& inputs) {
  on_one_loop(state, accepted, [&](zintra_clients::transport::HttpClient&) -> zintra_core::Task<void> {
    auto invoking = invoker->invoke(inputs);
    auto vectors = co_await std::move(invoking);
    benchmark::DoNotOptimize(vectors);
  });
}

// The `index`th vector of `dimensions` numbers in [-0.5, 0.5) that the fakes answer.
inline zintra_core::Json patterned_vector(std::size_t index, std::size_t dimensions) {
  zintra_core::Json vector = zintra_core::Json::array();
  for (std::size_t d = 0; d < dimensions; ++d)
    vector.push_back(static_cast<double>((index * 131 + d * 7) % 10007) / 10007.0 - 0.5);
  return vector;
}

}  // namespace em_http_bench
