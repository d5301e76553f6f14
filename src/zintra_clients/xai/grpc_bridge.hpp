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
//
// Replies arrive as bytes and are parsed here, not by grpc++: grpc++ reports a call whose reply
// fails to parse (or that ended without one) with the server's status, OK, and the message left
// empty, and ends a server stream at an unparsable message as if it were the last, waiting for
// the server to finish. A reply that does not parse is the call's failure here, StatusCode.INTERNAL
// with grpcio's text "Exception deserializing response!", and a stream is cancelled at once at
// such a message.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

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

// Wakes a task waiting in await_wake; called once, from any thread. `last` (may be null) is dropped
// on the task's executor once the task has resumed: a completion on one of gRPC's threads hands
// its share of the call there, so that no reference to the call is dropped on gRPC's thread
// (release_off_grpc_thread says why) and no other thread is woken for it.
using Wake = std::function<void(std::shared_ptr<const void> last)>;

// Suspends until the `Wake` handed to `arm` is called. A cancellation of the waiting task calls
// `on_cancel` on the task's thread and keeps waiting.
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
        arm(Wake([held, executor](std::shared_ptr<const void> last) {
          boost::asio::post(executor, [held, last = std::move(last)]() mutable {
            Handler h = std::move(*held);
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)();
            last.reset();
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

// A method of the API (its path and kind), registered on the channel that calls it.
using Method = grpc::internal::RpcMethod;

inline constexpr const char* kUndecodableReply = "Exception deserializing response!";
inline constexpr const char* kMissingReply = "No message returned for unary request";

// Parses a reply's bytes into `out`: INTERNAL when there are none or they are no `Message`.
template <class Message>
grpc::Status parse_reply(grpc::ByteBuffer& bytes, Message& out) {
  if (!bytes.Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, kMissingReply);
  if (!grpc::SerializationTraits<Message>::Deserialize(&bytes, &out).ok())
    return grpc::Status(grpc::StatusCode::INTERNAL, kUndecodableReply);
  return grpc::Status::OK;
}

template <class Request, class Response>
struct UnaryCall : CallBase {
  Request request;
  Response response;
  grpc::ByteBuffer reply;  // the reply as it came, parsed into `response` when the call is over
};

// The `start` of a unary call of `method`: (context*, request*, reply bytes*, done).
template <class Request>
auto unary_start(grpc::ChannelInterface* channel, const Method* method) {
  return [channel, method](grpc::ClientContext* context, const Request* request, grpc::ByteBuffer* reply,
                           std::function<void(grpc::Status)> done) {
    grpc::internal::CallbackUnaryCall<Request, grpc::ByteBuffer, grpc::protobuf::MessageLite, grpc::ByteBuffer>(
        channel, *method, context, request, reply, std::move(done));
  };
}

// One unary call: `start(context*, request*, reply*, std::function<void(grpc::Status)>)` starts it
// (`unary_start`). Returns once gRPC has called back, the reply parsed (a failed parse is the
// call's status); CancelledError when cancelled.
template <class Request, class Response, class Start>
zintra_core::Task<void> grpc_unary(std::shared_ptr<UnaryCall<Request, Response>> call, Start start) {
  auto arm = [call, start = std::move(start)](Wake wake) mutable {
    start(&call->context, &call->request, &call->reply,
          std::function<void(grpc::Status)>([call, wake = std::move(wake)](grpc::Status status) mutable {
            // Parsed here, on gRPC's thread, as grpc++ would have.
            if (status.ok()) status = parse_reply(call->reply, call->response);
            call->status = std::move(status);
            wake(std::move(call));
          }));
  };
  auto wait = await_wake(std::move(arm), [call] { call->cancel(); });
  co_await std::move(wait);
  if (call->cancelled.load()) throw zintra_core::CancelledError();
}

// The `start` of a server stream of `method`: (context*, request*, reactor*).
template <class Request>
auto stream_start(grpc::ChannelInterface* channel, const Method* method) {
  return [channel, method](grpc::ClientContext* context, const Request* request,
                           grpc::ClientReadReactor<grpc::ByteBuffer>* reactor) {
    grpc::internal::ClientCallbackReaderFactory<grpc::ByteBuffer>::Create(channel, *method, context, request, reactor);
  };
}

// A server stream read ahead into a small buffer. The reactor owns itself from the start of the
// call to gRPC's OnDone; the stream object that reads it cancels the call when dropped early. A
// message that does not parse ends the stream there: the messages before it are read, then the
// call's status is INTERNAL; the call is cancelled at once rather than left to the server.
template <class Request, class Response>
class ReadReactor : public grpc::ClientReadReactor<grpc::ByteBuffer>, public CallBase {
 public:
  Request request;

  // `start(context*, request*, reactor*)`: `stream_start`.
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
    Wake wake;
    bool read_more = false;
    bool release = false;
    bool spoiled = false;
    std::optional<Response> message;
    if (ok) {
      message.emplace();
      spoiled = !parse_reply(incoming_, *message).ok();
      incoming_.Clear();
    }
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      if (ok && !spoiled) {
        buffered_.push_back(std::move(*message));
        read_more = buffered_.size() < kReadAhead && !cancelled.load();
        reading_ = read_more;
      } else {
        if (spoiled) spoiled_ = true;
        release = take_hold_locked();
      }
      if (!cancelled.load()) wake = std::exchange(wake_, nullptr);
    }
    if (read_more) this->StartRead(&incoming_);
    // What follows an unparsable message is not read: the call ends now, not when the server
    // ends it (it may never).
    if (spoiled) context.TryCancel();
    if (release) this->RemoveHold();
    if (wake) wake(nullptr);
  }

  void OnDone(const grpc::Status& status) override {
    Wake wake;
    std::shared_ptr<ReadReactor> self;
    {
      std::lock_guard lock(mutex_);
      this->status = spoiled_ ? grpc::Status(grpc::StatusCode::INTERNAL, kUndecodableReply) : status;
      done_ = true;
      wake = std::exchange(wake_, nullptr);
      self = std::move(self_);  // gRPC is done with the reactor: the last owner may free it
    }
    if (wake) {
      wake(std::move(self));
    } else {
      release_off_grpc_thread(std::move(self));
    }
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
      auto arm = [this](Wake wake) {
        bool now = false;
        {
          std::lock_guard lock(mutex_);
          if (!buffered_.empty() || done_) now = true;
          else wake_ = wake;
        }
        if (now) wake(nullptr);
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
  grpc::ByteBuffer incoming_;
  std::deque<Response> buffered_;
  Wake wake_;
  bool reading_ = false;
  bool ended_reading_ = false;
  bool done_ = false;
  bool spoiled_ = false;  // a message did not parse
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
