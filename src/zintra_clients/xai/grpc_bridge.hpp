#pragma once
// From grpc++'s callback API to our coroutines. Private to the xAI layer's units (and the
// benchmark of the bridge): it includes grpc++ and Asio's machinery.
//
// gRPC completes calls on its own threads; a completion is posted to the executor of the task
// that waits for it, with outstanding work kept on that executor meanwhile. A cancelled wait (the
// retry's timeout, a sibling's failure) asks gRPC to cancel the call (`TryCancel`) and goes on
// waiting for gRPC's final callback: the context, the messages and the reactor belong to a
// shared state that gRPC writes into until then, so the coroutine resumes only once gRPC is done
// with them, and then raises CancelledError.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::xai::detail {

// Suspends until `wake` (handed to `arm`, callable once from any thread) is called. A
// cancellation of the waiting task calls `on_cancel` on the task's thread and keeps waiting.
template <class Arm, class OnCancel>
zintra_core::Task<void> await_wake(Arm arm, OnCancel on_cancel) {
  auto initiated = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [arm = std::move(arm), on_cancel = std::move(on_cancel)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([on_cancel = std::move(on_cancel)](boost::asio::cancellation_type) mutable { on_cancel(); });
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        auto held = std::make_shared<Handler>(std::move(handler));
        arm(std::function<void()>([held, executor]() {
          boost::asio::post(executor, [held]() {
            Handler h = std::move(*held);
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)();
          });
        }));
      },
      boost::asio::use_awaitable);
  co_await std::move(initiated);
}

// Drops `last` on a thread of the layer's own, never on the gRPC thread that calls it. What a
// completion holds may be the last reference to the call's context and, through it, to the
// channel; a channel destroyed on one of gRPC's callback threads shuts down and joins the threads
// that serve callbacks, that thread among them, and gRPC then frees the completion queue the
// thread still polls.
void release_off_grpc_thread(std::shared_ptr<const void> last) noexcept;

// The context of a call: set up (metadata, deadline) before the call starts.
struct CallBase {
  grpc::ClientContext context;
  grpc::Status status;
  std::atomic<bool> cancelled{false};
  // What gRPC may read until the call is over when it is not a member (a request shared by the
  // calls that send it).
  std::shared_ptr<const void> keep_alive;
  void cancel() {
    cancelled.store(true);
    context.TryCancel();
  }
};

template <class Request, class Response>
struct UnaryCall : CallBase {
  Request request;
  Response response;
};

// One unary call: `start(context*, request*, response*, std::function<void(grpc::Status)>)` starts
// it (`stub->async()->Method`). Returns once gRPC has called back; CancelledError when cancelled.
template <class Request, class Response, class Start>
zintra_core::Task<void> grpc_unary(std::shared_ptr<UnaryCall<Request, Response>> call, Start start) {
  auto arm = [call, start = std::move(start)](std::function<void()> wake) mutable {
    start(&call->context, &call->request, &call->response,
          std::function<void(grpc::Status)>([call, wake = std::move(wake)](grpc::Status status) mutable {
            call->status = std::move(status);
            wake();
            release_off_grpc_thread(std::move(call));
          }));
  };
  auto wait = await_wake(std::move(arm), [call] { call->cancel(); });
  co_await std::move(wait);
  if (call->cancelled.load()) throw zintra_core::CancelledError();
}

// A server stream read ahead into a small buffer. The reactor owns itself from the start of the
// call to gRPC's OnDone; the stream object that reads it cancels the call when dropped early.
template <class Request, class Response>
class ReadReactor : public grpc::ClientReadReactor<Response>, public CallBase {
 public:
  Request request;

  // `start(context*, request*, reactor*)`: `stub->async()->Method`.
  template <class Start>
  void begin(std::shared_ptr<ReadReactor> self, Start start) {
    self_ = std::move(self);
    start(&context, &request, this);
    this->AddHold();  // OnDone only after the end of the messages was read, so none is lost
    reading_ = true;
    this->StartRead(&incoming_);
    this->StartCall();
  }

  // gRPC's calls (StartRead, RemoveHold) are made outside the lock: a reaction may run inline.
  void OnReadDone(bool ok) override {
    std::function<void()> wake;
    bool read_more = false;
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      if (ok) {
        buffered_.push_back(std::move(incoming_));
        incoming_ = Response();
        read_more = buffered_.size() < kReadAhead && !cancelled.load();
        reading_ = read_more;
      } else {
        release = take_hold_locked();
      }
      if (!cancelled.load()) wake = std::exchange(wake_, nullptr);
    }
    if (read_more) this->StartRead(&incoming_);
    if (release) this->RemoveHold();
    if (wake) wake();
  }

  void OnDone(const grpc::Status& status) override {
    std::function<void()> wake;
    std::shared_ptr<ReadReactor> self;
    {
      std::lock_guard lock(mutex_);
      this->status = status;
      done_ = true;
      wake = std::exchange(wake_, nullptr);
      self = std::move(self_);  // gRPC is done with the reactor: the last owner may free it
    }
    if (wake) wake();
    release_off_grpc_thread(std::move(self));
  }

  // The next message; nullopt at the end (the status is then in `status`). Read on the executor
  // of the task that opened the stream.
  zintra_core::Task<std::optional<Response>> next() {
    for (;;) {
      std::optional<Response> message;
      bool read_more = false;
      {
        std::lock_guard lock(mutex_);
        if (cancelled.load() && done_) throw zintra_core::CancelledError();
        if (!buffered_.empty()) {
          message.emplace(std::move(buffered_.front()));
          buffered_.pop_front();
          read_more = !reading_ && !ended_reading_ && !done_;
          reading_ = reading_ || read_more;
        } else if (done_) {
          co_return std::nullopt;
        }
      }
      if (message) {
        if (read_more) this->StartRead(&incoming_);
        co_return message;
      }
      auto arm = [this](std::function<void()> wake) {
        bool now = false;
        {
          std::lock_guard lock(mutex_);
          if (!buffered_.empty() || done_) now = true;
          else wake_ = wake;
        }
        if (now) wake();
      };
      // The stream that reads holds the reactor for the whole wait.
      auto wait = await_wake(std::move(arm), [this] { cancel_call(); });
      co_await std::move(wait);
    }
  }

  // Asks gRPC to end the call (a dropped stream, a cancelled read); OnDone follows.
  void cancel_call() {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      release = take_hold_locked();
    }
    cancel();
    if (release) this->RemoveHold();
  }

 private:
  static constexpr std::size_t kReadAhead = 64;

  // True once, for the one caller that removes the hold.
  bool take_hold_locked() {
    if (ended_reading_) return false;
    ended_reading_ = true;
    return true;
  }

  std::mutex mutex_;
  std::shared_ptr<ReadReactor> self_;
  Response incoming_;
  std::deque<Response> buffered_;
  std::function<void()> wake_;
  bool reading_ = false;
  bool ended_reading_ = false;
  bool done_ = false;
};

// The stream a caller reads: each message converted by `convert`, a final status other than OK
// raised by `fail(status, context)`.
template <class Request, class Response, class T>
class ServerStream final : public transport::AsyncStream<T> {
 public:
  using Reactor = ReadReactor<Request, Response>;
  ServerStream(std::shared_ptr<Reactor> reactor, std::function<T(Response&)> convert,
               std::function<void(const grpc::Status&, grpc::ClientContext&)> fail)
      : reactor_(std::move(reactor)), convert_(std::move(convert)), fail_(std::move(fail)) {}
  ~ServerStream() override { reactor_->cancel_call(); }

  zintra_core::Task<std::optional<T>> next() override {
    auto read = reactor_->next();
    std::optional<Response> message = co_await std::move(read);
    if (message) co_return std::optional<T>(convert_(*message));
    if (!reactor_->status.ok()) fail_(reactor_->status, reactor_->context);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Reactor> reactor_;
  std::function<T(Response&)> convert_;
  std::function<void(const grpc::Status&, grpc::ClientContext&)> fail_;
};

// Opens a server stream: the call starts at once, its messages are read ahead.
template <class Request, class Response, class T, class Start>
transport::AsyncStreamPtr<T> grpc_server_stream(std::shared_ptr<ReadReactor<Request, Response>> reactor, Start start,
                                                std::function<T(Response&)> convert,
                                                std::function<void(const grpc::Status&, grpc::ClientContext&)> fail) {
  reactor->begin(reactor, std::move(start));
  return std::make_unique<ServerStream<Request, Response, T>>(std::move(reactor), std::move(convert), std::move(fail));
}

}  // namespace zintra_clients::xai::detail
