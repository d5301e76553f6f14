#pragma once
// Small standard invokes one after another over a kept connection (a persistent client keeps its
// connection across calls), beside the raw baseline of the same run: a bare Beast keep-alive loop
// that writes the very head fields and body the invoker sent (captured from the loopback fake) and
// reads each reply whole, with no pool, timeout or JSON. Both are measured with real time and the
// process's CPU, against a ChildFake (child_fake.hpp): the fake in a process of its own, so that
// the CPU column is the client's alone.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <string>

#include "child_fake.hpp"
#include "paired_kit.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace persistent_invoke_kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request as the fake received it, built again for each raw round trip as a client does.
struct SentRequest {
  std::string method;
  std::string target;
  zintra_test_support::Fields fields;
  std::string body;

  bhttp::request<bhttp::string_body> build() const {
    bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
    for (const auto& [name, value] : fields) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    return request;
  }
};

// A request as a fake recorded it (its Content-Length left to Beast).
inline SentRequest sent_request(const zintra_test_support::RecordedRequest& sent) {
  SentRequest out{sent.method, sent.target, {}, sent.body};
  for (const auto& [name, value] : sent.headers)
    if (!beast::iequals(name, "content-length")) out.fields.emplace_back(name, value);
  return out;
}

// The last request the fake received.
inline SentRequest last_request(zintra_test_support::FakeServer& server) {
  return sent_request(server.requests().back());
}
inline SentRequest last_request(const child_fake::ChildFake& server) { return sent_request(server.last_request()); }

// The raw baseline's connection: one kept connection to the fake's `port` on an io_context of its
// own, the request written and the reply read whole.
class BeastLoop {
 public:
  BeastLoop(unsigned short port, SentRequest request) : stream_(io_), request_(std::move(request)) {
    stream_.connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.socket().set_option(asio::ip::tcp::no_delay(true));
  }

  asio::awaitable<void> round_trip() {
    auto message = request_.build();
    co_await bhttp::async_write(stream_, message, asio::use_awaitable);
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream_, buffer_, response, asio::use_awaitable);
    benchmark::DoNotOptimize(response.body().data());
  }

  // Runs `loop` (a coroutine of round trips) on this connection's io_context to its end.
  template <class Loop>
  void run_loop(Loop loop) {
    paired_kit::run_to_end(io_, std::move(loop));
  }

  // `count` round trips one after another.
  void run(int count) {
    run_loop([this, count]() -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        auto trip = round_trip();
        co_await std::move(trip);
      }
    });
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  SentRequest request_;
};

inline void raw_beast_loop(benchmark::State& state, unsigned short port, const SentRequest& request) {
  BeastLoop loop(port, request);
  loop.run_loop([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto trip = loop.round_trip();
      co_await std::move(trip);
    }
  });
}
template <class Server>
void raw_beast_loop(benchmark::State& state, const Server& server, const SentRequest& request) {
  raw_beast_loop(state, server.port(), request);
}

// Invokes of `prompt` one after another on one loop through the invoker `make` builds with a
// persistent client configuration and no HTTP client of the caller's: the provider client the
// invoker keeps keeps its own connection. Each answer is checked; the connections `server`
// accepted while measuring are reported as "connects" (0: none was made in the measured loop).
using MakeInvoker = std::function<std::shared_ptr<zintra_ridizirad::lm_invoker::BaseLMInvoker>(
    zintra_ridizirad::schema::ClientConfigPtr)>;

template <class Server>
void persistent_invokes(benchmark::State& state, const MakeInvoker& make, const std::string& prompt,
                        const std::string& expected_text, const Server& server) {
  using zintra_core::Task;
  int before = 0;
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    auto invoker = make(zintra_ridizirad::schema::ClientConfig::create(
        {.lifecycle = zintra_ridizirad::schema::ClientLifecycle::PERSISTENT}));
    // The first invoke opens the connection, outside the measured loop.
    auto first = invoker->invoke(prompt);
    co_await std::move(first);
    before = server.connections_accepted();
    for (auto _ : state) {
      auto pending = invoker->invoke(prompt);
      auto output = co_await std::move(pending);
      if (output.text() != expected_text) state.SkipWithError("wrong output");
    }
  }());
  state.counters["connects"] = static_cast<double>(server.connections_accepted() - before);
}

// Invokes of `invoker` (its connection made already) measured in pairs with the raw floor
// (paired_kit.hpp): the last request `server` received, written again by a BeastLoop, as the
// floor named "raw". Each answer is checked.
template <class Server>
zintra_core::Task<void> paired_invokes(benchmark::State& state, zintra_ridizirad::lm_invoker::BaseLMInvoker& invoker,
                                       std::string prompt, std::string expected_text, const Server& server) {
  auto loop = std::make_shared<BeastLoop>(server.port(), last_request(server));
  paired_kit::Calls calls = [&](int count) -> zintra_core::Task<void> {
    for (int i = 0; i < count; ++i) {
      auto pending = invoker.invoke(prompt);
      auto output = co_await std::move(pending);
      if (output.text() != expected_text) state.SkipWithError("wrong output");
    }
  };
  auto measuring = paired_kit::measure(state, std::move(calls), {{"raw", [loop](int count) { loop->run(count); }}});
  co_await std::move(measuring);
}

}  // namespace persistent_invoke_kit
