// A tiny program that uses the library the way another project would: an error caught across the
// library boundary, and a request driven by the application's own io_context (Asio's state is
// shared between the application and a shared library).
#include <iostream>

#include <boost/asio/io_context.hpp>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/version.hpp"

namespace transport = zintra_clients::transport;

zintra_core::Task<void> refused_request(transport::HttpClient& client) {
  try {
    transport::Request request{.url = "http://127.0.0.1:1/"};
    auto sent = client.send(std::move(request));
    co_await std::move(sent);
    std::cout << "unexpected answer\n";
  } catch (const zintra_core::exceptions::ExternalError& e) {
    std::cout << "refused port: " << e.qualified_name() << "\n";
  }
}

int main() {
  try {
    throw zintra_core::ValueError("caught across the library boundary");
  } catch (const zintra_core::Exception& e) {
    std::cout << "zintra_ridizirad " << zintra_ridizirad::version() << ": " << e.class_name() << ": "
              << e.what() << "\n";
  }
  boost::asio::io_context io;
  transport::HttpClient client(io.get_executor());
  zintra_core::concurrency::spawn(io.get_executor(), refused_request(client));
  io.run();
  return 0;
}
