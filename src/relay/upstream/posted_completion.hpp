// The awaiting side of an asynchronous call, type-erased so a loop, a pool or
// another thread can hold it; its result is posted to the awaiting
// coroutine's executor, so no coroutine resumes inside a library's callback.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace relay {

template <typename Result>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result result) = 0;
};

template <typename Result, typename Handler, typename Executor>
class PostedCompletion final : public Completion<Result> {
 public:
  PostedCompletion(Handler handler, Executor executor)
      : handler_(std::move(handler)), work_(std::move(executor)) {}

  void complete(Result result) override {
    boost::asio::post(work_.get_executor(), [h = std::move(handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<Executor> work_;
};

template <typename Result, typename Handler>
std::unique_ptr<Completion<Result>> postedCompletion(Handler handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  return std::make_unique<PostedCompletion<Result, Handler, decltype(executor)>>(std::move(handler),
                                                                                std::move(executor));
}

}  // namespace relay
