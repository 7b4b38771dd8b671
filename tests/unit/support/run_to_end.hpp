// Runs a handler coroutine to its end on a private io_context.
#pragma once

#include <exception>
#include <stdexcept>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test {

// T needs a default constructor, because Asio calls the handler with an empty T when the coroutine
// throws.
template <class T>
T runToEnd(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  std::optional<T> value;
  boost::asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    value = std::move(v);
  });
  ctx.run();
  // Comes before value is used, which holds only that empty T after an exception.
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void runToEnd(boost::asio::awaitable<void> work) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  // A null failure does not prove that the handler ran, since it starts out null; finished does.
  if (!finished) throw std::logic_error("the coroutine did not finish");
}

}  // namespace test
