#pragma once
// Small standard invokes one after another over a kept connection (a persistent client keeps its
// connection across calls), beside the raw baseline of the same run: a bare Beast keep-alive loop
// that writes the very head fields and body the invoker sent (captured from the loopback fake) and
// reads each reply whole, with no pool, timeout or JSON. Both are measured with real time and the
// process's CPU, against a ChildFake (child_fake.hpp): the fake in a process of its own, so that
// the CPU column is the client's alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <string>

#include "child_fake.hpp"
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

// The raw baseline: one kept connection to the fake's `port`, the request written and the reply
// read whole.
inline void raw_beast_loop(benchmark::State& state, unsigned short port, const SentRequest& request) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({asio::ip::make_address("127.0.0.1"), port});
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto message = request.build();
      co_await bhttp::async_write(stream, message, asio::use_awaitable);
      bhttp::response<bhttp::string_body> response;
      co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
      benchmark::DoNotOptimize(response.body().data());
    }
  }, asio::use_future);
  io.run();
  done.get();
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

}  // namespace persistent_invoke_kit
