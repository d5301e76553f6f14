/*
 * Offers the coroutine HTTP client to callers without coroutines: each send runs the request on a
 * private io_context in the calling thread until it ends.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zintra_clients/transport/http.hpp"

namespace zintra_clients::transport {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// BlockingHttpClient

struct BlockingHttpClient::Impl {
  explicit Impl(ClientOptions options) : client(io.get_executor(), std::move(options)) {}
  asio::io_context io;
  HttpClient client;
};

BlockingHttpClient::BlockingHttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
BlockingHttpClient::~BlockingHttpClient() = default;

Response BlockingHttpClient::send(Request request) {
  // A context whose run() has finished stays stopped; without this, a second send would wait
  // forever on its future.
  impl_->io.restart();
  auto future = asio::co_spawn(impl_->io, impl_->client.send(std::move(request)), asio::use_future);
  impl_->io.run();
  // Rethrows whatever the request threw.
  return future.get();
}

}  // namespace zintra_clients::transport
