// The xAI fake: a grpc++ callback server with a generic service, its messages dynamic ones of a
// descriptor pool read from proto/ at run time.
#include "support/xai_fake.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>

#include "support/test_ca.hpp"

namespace zintra_test_support {

// protoc's descriptor set of proto/xai/api/v1 with its imports (tests/CMakeLists.txt).
extern const unsigned char kXaiDescriptorSet[];
// Answers gRPC calls on a loopback port from a table of scripted replies and keeps a record of
// what was asked. The server makes a CallReactor for each call; it reads every request message
// into JSON, gets a reply from Impl::reply_for, then writes the messages one by one and ends with
// the status. Delays go through a Scheduler thread. Impl's mutex guards the routes and recorded
// calls, schema_mutex() the descriptor pool, and each reactor's own mutex its write state.
// Tear-down stops the server first and the scheduler after it.
extern const std::size_t kXaiDescriptorSet_size;

namespace pb = google::protobuf;
using zintra_core::Json;

// Parses afresh on each call and throws std::out_of_range when the client sent fewer messages than
// asked for.
Json XaiCall::request(std::size_t i) const { return Json::parse(requests.at(i)); }

namespace {

// The API's definitions in a pool of their own, loaded once per process.
struct Schema {
  // The pool must stay declared before the factory, which keeps a pointer to it: members are
  // destroyed in reverse order, so the factory goes first.
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory{&pool};

  Schema() {
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(kXaiDescriptorSet, static_cast<int>(kXaiDescriptorSet_size)))
      throw std::runtime_error("xai_fake: unreadable descriptor set");
    // protoc lists the imports before the files that import them.
    for (const auto& file : set.file())
      if (!pool.BuildFile(file)) throw std::runtime_error("xai_fake: cannot load " + file.name());
  }
  // "/xai_api.Chat/GetCompletion" → its method.
  const pb::MethodDescriptor* method(const std::string& path) const {
    // For "/xai_api.Chat/GetCompletion" the last slash is at 13, so the service is the 12
    // characters from 1 and the method starts at 14.
    auto slash = path.rfind('/');
    // A path whose only slash is the first one has no service part; without this test, slash - 1
    // would wrap round.
    if (path.size() < 2 || slash == 0 || slash == std::string::npos) return nullptr;
    std::string service = path.substr(1, slash - 1);
    const auto* s = pool.FindServiceByName(service);
    return s ? s->FindMethodByName(path.substr(slash + 1)) : nullptr;
  }
};

// Built on first use. If the constructor throws, the static stays unbuilt and the next call tries
// again.
Schema& schema() {
  static Schema instance;
  return instance;
}
// Held around each use of the schema here. write_next() takes it while holding a reactor's mutex_,
// so code that holds this one must not then lock a reactor.
std::mutex& schema_mutex() {
  static std::mutex m;
  return m;
}

// Delayed work of the server's reactors, on one thread of its own.
class Scheduler {
 public:
  // thread_ is the last member, so the mutex, queue and flags that run() uses exist before the
  // thread starts.
  Scheduler() : thread_([this] { run(); }) {}
  ~Scheduler() { stop(); }
  // Times are on the steady clock, so a change of the system time does not move them. Work handed
  // in after stop() is queued but never runs.
  void after(double seconds, std::function<void()> work) {
    auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    std::lock_guard lock(mutex_);
    queue_.push(Item{at, sequence_++, std::move(work)});
    wake_.notify_one();
  }
  // Only the first call does anything, so the destructor may follow an explicit stop(). It must
  // not be called from scheduled work, because the thread would then join itself.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      wake_.notify_one();
    }
    // Joined without the lock, which run() needs to wake up and see stopped_.
    thread_.join();
    // Work still waiting is dropped unrun. Its closures own reactors, which own the Impl, which
    // owns this scheduler; emptying the queue breaks that cycle.
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) queue_.pop();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point at;
    std::uint64_t sequence;
    std::function<void()> work;
    // With std::greater this puts the earliest item on top. Items due at the same moment run in
    // the order they were added: sequence 3 comes before 4.
    bool operator>(const Item& other) const { return at != other.at ? at > other.at : sequence > other.sequence; }
  };
  void run() {
    std::unique_lock lock(mutex_);
    // Each wake-up starts the checks again, which covers spurious wake-ups, a stop, and a new item
    // that is due before the one being waited for.
    while (!stopped_) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      if (queue_.top().at > std::chrono::steady_clock::now()) {
        wake_.wait_until(lock, queue_.top().at);
        continue;
      }
      auto work = queue_.top().work;
      queue_.pop();
      // The work runs unlocked, because it may lead to after(), which locks the same mutex.
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::uint64_t sequence_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

// A handler, when set, takes precedence over the replies; next counts the calls answered from the
// list.
struct Route {
  std::vector<XaiReply> replies;
  std::size_t next = 0;
  XaiHandler handler;
};

}  // namespace

struct XaiFake::Impl : grpc::CallbackGenericService {
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<XaiCall> calls;
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> completed{0};
  Scheduler scheduler;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // Weak, since a shared pointer to itself would keep the Impl alive for ever. CreateReactor turns
  // it into a strong one for each call.
  std::weak_ptr<Impl> self;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // Records the call first, so one without a route still shows up in calls(). The reply or handler
  // is then picked under the lock.
  XaiReply reply_for(const XaiCall& call) {
    XaiHandler handler;
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      auto it = routes.find(call.method);
      if (it == routes.end()) return XaiReply::status(12, "Method not found: " + call.method);
      auto& route = it->second;
      if (!route.handler) {
        if (route.replies.empty()) return XaiReply::status(12, "no reply scripted");
        // The index stops at the last reply: with two replies, calls one to four get 0, 1, 1, 1.
        auto& reply = route.replies[std::min(route.next, route.replies.size() - 1)];
        ++route.next;
        return reply;
      }
      handler = route.handler;
    }
    // Called on a copy and without the lock, so a handler may use the fake itself. Calls that
    // overlap can run it at the same time, so any state it keeps must allow for that.
    return handler(call);
  }
};

namespace {

// Keeps itself alive through self_ from begin() to OnDone(). At most one read or write is out at a
// time, but a cancellation or a delayed write can come in between, so the flags are only touched
// under mutex_.
class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(std::shared_ptr<XaiFake::Impl> fake, grpc::GenericCallbackServerContext* context)
      : fake_(std::move(fake)), context_(context) {
    int now = ++fake_->in_flight;
    int peak = fake_->peak.load();
    // A failed exchange reloads peak, so the loop ends once another call has stored a value at
    // least as high. With now at 3 and a reloaded peak of 4 nothing is written.
    while (now > peak && !fake_->peak.compare_exchange_weak(peak, now)) {
    }
    call_.method = context->method();
    call_.peer = context->peer();
    for (const auto& [name, value] : context->client_metadata())
      call_.metadata.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    std::lock_guard lock(schema_mutex());
    method_ = schema().method(call_.method);
  }

  void begin(std::shared_ptr<CallReactor> self) {
    // Set before the first read, so that the callbacks find it.
    self_ = self;
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      record(incoming_);
      incoming_.Clear();
      StartRead(&incoming_);
      return;
    }
    // The client has sent everything: answer.
    if (!method_) {
      // This path never reaches reply_for(), so a method the schema lacks is not in calls().
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Method not found: " + call_.method));
      return;
    }
    reply_ = fake_->reply_for(call_);
    if (reply_.delay > 0) {
      // The closure's own reference keeps the reactor alive until the work has run, even if the
      // call is cancelled and done by then.
      auto self = self_;
      fake_->scheduler.after(reply_.delay, [self] { self->write_next(); });
    } else {
      write_next();
    }
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    // The pause also follows the last message: with two messages, the status comes one
    // message_delay after the second.
    if (reply_.message_delay > 0) {
      auto self = self_;
      fake_->scheduler.after(reply_.message_delay, [self] { self->write_next(); });
    } else {
      write_next();
    }
  }

  void OnCancel() override {
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      // With a write out, its completion does the finishing: OnWriteDone either fails and
      // finishes, or goes on to write_next(), which sees cancelled_.
      now = !writing_;
    }
    if (now) finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Raised before in_flight drops, so whoever sees no call in flight also finds them all counted
    // as completed.
    ++fake_->completed;
    --fake_->in_flight;
    auto self = std::move(self_);  // the last owner frees the reactor
  }

 private:
  void record(const grpc::ByteBuffer& buffer) {
    std::string json;
    {
      std::lock_guard lock(schema_mutex());
      if (!method_) return;
      std::unique_ptr<pb::Message> message(schema().factory.GetPrototype(method_->input_type())->New());
      std::vector<grpc::Slice> slices;
      std::string bytes;
      // A message may arrive in several slices, which have to be joined before parsing.
      if (buffer.Dump(&slices).ok())
        for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      message->ParseFromString(bytes);
      pb::util::JsonPrintOptions options;
      // Keeps names such as "max_tokens" instead of "maxTokens". Plain fields at their default
      // value are not printed, so handlers should read them with a fallback.
      options.preserve_proto_field_names = true;
      (void)pb::util::MessageToJsonString(*message, &json, options);
    }
    call_.requests.push_back(std::move(json));
  }

  void write_next() {
    std::string bytes;
    bool write = false;
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      // Delayed work can arrive after the call has already ended; it must not write then.
      if (finished_) return;
      // Cancelled while a write was out (OnCancel left the finish to its completion, which may
      // have succeeded) or while a delay ran: the reactor still has to finish.
      cancelled = cancelled_;
      if (cancelled) {
        // finished below, outside the lock
      } else if (auto raw = reply_.raw.find(sent_); raw != reply_.raw.end()) {
        // Raw bytes win over the JSON at the same place. bytes_at() grows the message list to
        // match, so sent_ counts both kinds together.
        bytes = raw->second;
        ++sent_;
        writing_ = true;
        write = true;
      } else if (sent_ < reply_.messages.size()) {
        std::lock_guard schema_lock(schema_mutex());
        std::unique_ptr<pb::Message> message(schema().factory.GetPrototype(method_->output_type())->New());
        // Scripted JSON is first checked here, when the reply goes out: an unknown field name
        // passes script() and throws at this point.
        auto status = pb::util::JsonStringToMessage(reply_.messages[sent_], message.get());
        if (!status.ok()) throw std::runtime_error("xai_fake: bad scripted reply: " + status.ToString());
        bytes = message->SerializeAsString();
        ++sent_;
        // Set under the lock before StartWrite, so a cancellation arriving between the two leaves
        // the finish to the write's completion.
        writing_ = true;
        write = true;
      }
    }
    if (cancelled) {
      finish(grpc::Status::CANCELLED);
      return;
    }
    if (write) {
      grpc::Slice slice(bytes);
      // A member and not a local, because gRPC reads the buffer until OnWriteDone.
      outgoing_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&outgoing_);
      return;
    }
    // Nothing is pending after this return; only OnCancel can end the call.
    if (reply_.stall) return;
    if (reply_.cut) {
      context_->TryCancel();  // OnCancel finishes the reactor
      return;
    }
    finish(grpc::Status(static_cast<grpc::StatusCode>(reply_.code), reply_.details));
  }

  // gRPC allows one Finish per call, while a cancellation, a failed write and the normal end may
  // compete for it. The first to set the flag wins, and Finish runs outside the lock so its
  // callbacks never meet it held.
  void finish(const grpc::Status& status) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  std::shared_ptr<XaiFake::Impl> fake_;
  grpc::GenericCallbackServerContext* context_;
  const pb::MethodDescriptor* method_ = nullptr;
  std::shared_ptr<CallReactor> self_;
  XaiCall call_;
  XaiReply reply_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer outgoing_;
  std::mutex mutex_;
  std::size_t sent_ = 0;
  bool writing_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace

grpc::ServerGenericBidiReactor* XaiFake::Impl::CreateReactor(grpc::GenericCallbackServerContext* context) {
  // The service lives as long as the server; the reactors hold the fake's state through it.
  auto reactor = std::make_shared<CallReactor>(self.lock(), context);
  // Must come before the return: begin() stores the reference that keeps the reactor alive once
  // the local one is gone.
  reactor->begin(reactor);
  return reactor.get();
}

XaiFake::XaiFake() : XaiFake(Options{}) {}

XaiFake::XaiFake(Options options) : impl_(std::make_shared<Impl>()) {
  // Set before the server starts, since a call may come in at once and CreateReactor needs it. The
  // schema is loaded early too, so that a bad descriptor set throws here and not in a callback.
  impl_->self = impl_;
  {
    std::lock_guard lock(schema_mutex());
    (void)schema();
  }
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options.tls) {
    // The normal certificate covers both the name and the address a client may dial. wrong_host
    // matters only together with tls.
    auto leaf = options.wrong_host ? test_ca().issue({"wrong.example"}, {}) : test_ca().issue({"localhost"}, {"127.0.0.1"});
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({leaf.private_key_pem, leaf.certificate_pem});
    credentials = grpc::SslServerCredentials(tls);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one; BuildAndStart stores the choice in impl_->port.
  builder.AddListeningPort("127.0.0.1:0", credentials, &impl_->port);
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("xai_fake: the server did not start");
}

XaiFake::~XaiFake() {
  // Stalled calls are cancelled at the deadline; their reactors finish on that.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  impl_->server->Wait();
  // Stopped only after the server is done, because delayed replies may still be needed for calls
  // that end within the grace period.
  impl_->scheduler.stop();
  impl_->self.reset();
}

int XaiFake::port() const { return impl_->port; }
std::string XaiFake::target() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void XaiFake::script(const std::string& method, std::vector<XaiReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole route, so counting starts again at the first reply and an earlier handler
  // is gone. An empty list makes the method answer code 12.
  impl_->routes[method] = Route{.replies = std::move(replies)};
}

void XaiFake::handle(const std::string& method, XaiHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[method] = Route{.handler = std::move(handler)};
}

void XaiFake::fail_every_other(const std::string& method, XaiReply error, XaiHandler handler) {
  // Shared, because reply_for() copies the handler for each call and the copies must count
  // together. fetch_add returns the old value: 0 gives the error, 1 the handler, 2 the error
  // again.
  auto count = std::make_shared<std::atomic<int>>(0);
  handle(method, [error = std::move(error), handler = std::move(handler), count](const XaiCall& call) {
    return count->fetch_add(1) % 2 == 0 ? error : handler(call);
  });
}

std::vector<XaiCall> XaiFake::calls() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock; calls that arrive later do not appear in it.
  return impl_->calls;
}
int XaiFake::in_flight() const { return impl_->in_flight.load(); }
int XaiFake::peak_in_flight() const { return impl_->peak.load(); }
int XaiFake::completed() const { return impl_->completed.load(); }

}  // namespace zintra_test_support
