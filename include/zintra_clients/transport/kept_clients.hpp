#pragma once
// The keep-alive pool of an object that outlives its calls (a provider client an invoker keeps for
// its life, a persistent client, a session): one `HttpClient` per event loop the object is used
// on, made at its first call there and kept, so calls one after another ride the same
// connections instead of paying a connect (and a TLS handshake) each.
//
//   KeptHttpClients kept(options);
//   std::shared_ptr<HttpClient> http = kept.on(co_await boost::asio::this_coro::executor);
//
// A loop's client lives until the loop is destroyed (its idle connections are closed first, while
// the loop's services still stand), `close()` is called, or this object is destroyed, whichever
// comes first. Bounded as any client is (`max_connections_per_host`, `max_idle_per_host`,
// `idle_timeout`). Thread-safe: loops on several threads each get their own client.
#include <memory>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/async.hpp"

namespace zintra_clients::transport {

class KeptHttpClients {
 public:
  explicit KeptHttpClients(ClientOptions options = {});
  ~KeptHttpClients();
  KeptHttpClients(const KeptHttpClients&) = delete;
  KeptHttpClients& operator=(const KeptHttpClients&) = delete;

  // The client of the loop `executor` runs on (made on the loop's own executor, without the
  // calling task's context).
  std::shared_ptr<HttpClient> on(const zintra_core::concurrency::Executor& executor);
  // Drops every loop's client; later `on` calls make new ones.
  void close() noexcept;
  // The loops that have a client now.
  std::size_t loops() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zintra_clients::transport
