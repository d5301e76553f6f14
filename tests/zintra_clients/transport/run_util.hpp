#pragma once
// Runs coroutines of the tests on a private io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::transport::testing {

template <class T>
T run(boost::asio::io_context& io, zintra_core::Task<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Client options for a loopback fake server: no proxy from the environment, short timeouts.
inline ClientOptions loopback_options() {
  using namespace std::chrono_literals;
  ClientOptions o;
  o.proxy.from_environment = false;
  o.timeouts.connect = 2s;
  o.timeouts.read = 2s;
  o.timeouts.write = 2s;
  o.timeouts.pool = 2s;
  return o;
}

// The qualified name of the ExternalError that `fn` raises ("none" when it returns, the C++ type
// description for other errors).
template <class F>
std::string error_name_of(F&& fn) {
  try {
    fn();
  } catch (const zintra_core::ExternalError& e) {
    return e.qualified_name();
  } catch (const zintra_core::CancelledError&) {
    return "CancelledError";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

}  // namespace zintra_clients::transport::testing
