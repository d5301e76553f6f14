#pragma once
// The async runtime: public coroutines are boost::asio::awaitable<T>. This header is the light one
// (only the awaitable type); the helpers that need Asio's machinery are in runtime.hpp, which only
// the .cpp files that run coroutines include.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zintra_core::concurrency {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

}  // namespace zintra_core::concurrency

namespace zintra_core {
using concurrency::Task;
}
