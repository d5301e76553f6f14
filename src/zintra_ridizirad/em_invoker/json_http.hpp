#pragma once
// The plain JSON HTTP client of the EM providers that speak to an endpoint directly (no client
// layer): a base URL, ordered default headers and one timeout applied to all four transport waits
// (connect, read, write, pool), as httpx applies its one value. Executor-free: each do_invoke
// opens a Session on the call's executor, whose HttpClient is the client's keep-alive pool for
// that loop (kept as long as the client lives, as an httpx AsyncClient keeps its connections).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/kept_clients.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"

namespace zintra_ridizirad::em_invoker::json_http {

struct ClientOptions {
  std::string base_url;
  // Sent with every request, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Seconds; unset: no limit.
  std::optional<double> timeout;
  // Added to the query of every request, in this order.
  std::vector<std::pair<std::string, std::string>> params;
  bool follow_redirects = false;
  // Settings of the HTTP client each call makes.
  zintra_clients::transport::ClientOptions transport;
};

// The keyword arguments a caller hands to an httpx AsyncClient, read onto `options`: "limits"
// {max_connections, max_keepalive_connections, keepalive_expiry} (null: no limit),
// "follow_redirects", "params" (a mapping), "proxy" (one URL for both schemes) and "verify" (true,
// or the path of a CA bundle). `verify` false raises ValueError: TLS peers are always verified.
// A name in `fixed` (the arguments the caller of AsyncClient passes itself) raises TypeError
// "httpx.AsyncClient() got multiple values for keyword argument 'x'", any other name
// "httpx.AsyncClient() got an unexpected keyword argument 'x'".
void apply_httpx_kwargs(ClientOptions& options, const zintra_core::Kwargs& kwargs,
                        const std::vector<std::string>& fixed);

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  const ClientOptions& options() const noexcept { return options_; }

  // One call's requests, through the client's pool on the call's loop.
  class Session {
   public:
    // POST join_url(base, path) with `body` as JSON; a status outside 2xx raises
    // httpx.HTTPStatusError (with `response`); the decoded JSON answer.
    zintra_core::Task<zintra_core::Json> post_json(std::string path, const zintra_core::Json& body);

   private:
    friend class Client;
    Session(const Client& client, std::shared_ptr<zintra_clients::transport::HttpClient> http)
        : client_(client), http_(std::move(http)) {}
    const Client& client_;
    std::shared_ptr<zintra_clients::transport::HttpClient> http_;
  };

  // A session on the current executor.
  zintra_core::Task<Session> session() const;

 private:
  ClientOptions options_;
  std::unique_ptr<zintra_clients::transport::KeptHttpClients> kept_;
};

}  // namespace zintra_ridizirad::em_invoker::json_http
