#pragma once
// The plain JSON HTTP client of the EM providers that speak to an endpoint directly (no client
// layer): a base URL, ordered default headers and one timeout applied to all four transport waits
// (connect, read, write, pool), as httpx applies its one value. Executor-free: each do_invoke
// opens a Session, whose HttpClient lives on the call's executor and serves that call's requests.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::em_invoker::json_http {

struct ClientOptions {
  std::string base_url;
  // Sent with every request, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Seconds; unset: no limit.
  std::optional<double> timeout;
  // Settings of the HTTP client each call makes.
  zintra_clients::transport::ClientOptions transport;
};

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  const ClientOptions& options() const noexcept { return options_; }

  // One call's connection pool.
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
};

}  // namespace zintra_ridizirad::em_invoker::json_http
