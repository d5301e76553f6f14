// The xAI layer's bridge from grpc++'s callback API to our tasks, against grpc++ itself on the
// same loopback channel: unary calls (our bridge vs grpc++'s callback call waited on a condition
// variable) and a 100,000-message server stream (our read-ahead stream vs grpc++'s blocking reader
// loop). The server is a plain grpc++ callback service in this process. bench/run.sh prints the
// figures; the ratios are our time over grpc++'s.
#include <benchmark/benchmark.h>

#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI && !defined(ZINTRA_BENCH_SHARED)
#include <xai/api/v1/files.grpc.pb.h>
#include <xai/api/v1/models.grpc.pb.h>

#include <condition_variable>
#include <mutex>

#include "../src/zintra_clients/xai/grpc_bridge.hpp"

namespace {

namespace detail = zintra_clients::xai::detail;
using zintra_core::Task;
using zintra_core::concurrency::syncify;

constexpr int kStreamMessages = 100000;
// Calls per iteration in both unary benchmarks. In the bridge's case it spreads the cost of one
// syncify over 200 calls.
constexpr int kUnaryBatch = 200;

// Replies inside the handler itself, so the unary figures are mostly call overhead. The default
// reactor belongs to the call's context and must not be deleted here.
class ModelsService final : public xai_api::Models::CallbackService {
  grpc::ServerUnaryReactor* GetLanguageModel(grpc::CallbackServerContext* context, const xai_api::GetModelRequest* request,
                                             xai_api::LanguageModel* reply) override {
    reply->set_name(request->name());
    reply->set_max_prompt_length(131072);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

class FilesService final : public xai_api::Files::CallbackService {
  grpc::ServerWriteReactor<xai_api::FileContentChunk>* RetrieveFileContent(
      grpc::CallbackServerContext*, const xai_api::RetrieveFileContentRequest*) override {
    // Drives itself through its callbacks: next() starts one write, and OnWriteDone calls next()
    // again, so there is at most one write in flight, as gRPC requires.
    class Writer : public grpc::ServerWriteReactor<xai_api::FileContentChunk> {
     public:
      Writer() {
        chunk_.set_data(std::string(64, 'x'));
        next();
      }
      void OnWriteDone(bool ok) override {
        // A false ok means the write did not go through, so the call is finished here instead of
        // starting another write.
        if (!ok) return Finish(grpc::Status::CANCELLED);
        next();
      }
      // This is gRPC's last callback on the reactor, so it is the point where the object made with
      // new can free itself.
      void OnDone() override { delete this; }

     private:
      void next() {
        // The count is compared before it is raised: values 0 to 99,999 each start a write, and
        // the next call finds 100,000 and finishes, giving exactly kStreamMessages messages.
        if (sent_++ < kStreamMessages) return StartWrite(&chunk_);
        Finish(grpc::Status::OK);
      }
      // StartWrite keeps a pointer to the message, so it has to outlive the write; a member filled
      // once serves the whole stream.
      xai_api::FileContentChunk chunk_;
      int sent_ = 0;
    };
    return new Writer;
  }
};

// The services are declared before the server and so are destroyed after it, which matters because
// the server holds pointers to them.
struct Loopback {
  ModelsService models;
  FilesService files;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<xai_api::Models::Stub> models_stub;
  std::unique_ptr<xai_api::Files::Stub> files_stub;
  // The bridge's methods on the same channel.
  std::unique_ptr<detail::Method> get_language_model;
  std::unique_ptr<detail::Method> retrieve_file_content;

  Loopback() {
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The number is filled in by BuildAndStart, so it
    // can be read only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&models);
    builder.RegisterService(&files);
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    models_stub = xai_api::Models::NewStub(channel);
    files_stub = xai_api::Files::NewStub(channel);
    // The path must match the package, service and method names the server registered, or the call
    // ends as unimplemented.
    get_language_model = std::make_unique<detail::Method>("/xai_api.Models/GetLanguageModel",
                                                          detail::Method::NORMAL_RPC, channel);
    retrieve_file_content = std::make_unique<detail::Method>("/xai_api.Files/RetrieveFileContent",
                                                             detail::Method::SERVER_STREAMING, channel);
  }
  // Runs before any member is destroyed, so the server stops taking calls while the services still
  // exist.
  ~Loopback() { server->Shutdown(); }
};

// Built on first use and then shared. The benchmarks call it ahead of their timed loops, so server
// startup is not measured.
Loopback& loopback() {
  static Loopback instance;
  return instance;
}

void BM_UnaryGrpcCallback(benchmark::State& state) {
  auto& lb = loopback();
  for (auto _ : state) {
    for (int i = 0; i < kUnaryBatch; ++i) {
      grpc::ClientContext context;
      xai_api::GetModelRequest request;
      request.set_name("grok-4");
      xai_api::LanguageModel reply;
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      lb.models_stub->async()->GetLanguageModel(&context, &request, &reply, [&](grpc::Status) {
        // Notifying under the lock keeps the waiter from returning, and destroying cv, while
        // notify_one is still using it.
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
      });
      std::unique_lock lock(mutex);
      // The predicate covers a reply that arrives before the wait begins; without it that
      // notification would be lost and the wait could hang.
      cv.wait(lock, [&] { return done; });
      benchmark::DoNotOptimize(reply.max_prompt_length());
    }
  }
  state.SetItemsProcessed(state.iterations() * kUnaryBatch);
}
// Much of a call's work happens on gRPC's threads while this one waits, so wall time is the basis,
// not this thread's CPU time.
BENCHMARK(BM_UnaryGrpcCallback)->UseRealTime();

void BM_UnaryBridge(benchmark::State& state) {
  auto& lb = loopback();
  auto start = detail::unary_start<xai_api::GetModelRequest>(lb.channel.get(), lb.get_language_model.get());
  for (auto _ : state) {
    // The coroutine reads start from the closure, not from its own frame, so batch has to stay
    // alive until syncify returns.
    auto batch = [start]() -> Task<void> {
      for (int i = 0; i < kUnaryBatch; ++i) {
        // A fresh object per call holds both request and response; this reference keeps the
        // response readable after the await.
        auto call = std::make_shared<detail::UnaryCall<xai_api::GetModelRequest, xai_api::LanguageModel>>();
        call->request.set_name("grok-4");
        auto rpc = detail::grpc_unary(call, start);
        co_await std::move(rpc);
        benchmark::DoNotOptimize(call->response.max_prompt_length());
      }
    };
    syncify(batch());
  }
  state.SetItemsProcessed(state.iterations() * kUnaryBatch);
}
BENCHMARK(BM_UnaryBridge)->UseRealTime();

void BM_StreamBlockingReader(benchmark::State& state) {
  auto& lb = loopback();
  for (auto _ : state) {
    grpc::ClientContext context;
    xai_api::RetrieveFileContentRequest request;
    auto reader = lb.files_stub->RetrieveFileContent(&context, request);
    xai_api::FileContentChunk chunk;
    std::size_t bytes = 0;
    while (reader->Read(&chunk)) bytes += chunk.data().size();
    // Read returns false at a normal end and on failure alike, so Finish supplies the status. The
    // byte total must be 64 * 100,000 = 6,400,000.
    if (!reader->Finish().ok() || bytes != 64u * kStreamMessages) state.SkipWithError("stream failed");
  }
  state.SetItemsProcessed(state.iterations() * kStreamMessages);
}
BENCHMARK(BM_StreamBlockingReader)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamBridge(benchmark::State& state) {
  auto& lb = loopback();
  auto start = detail::stream_start<xai_api::RetrieveFileContentRequest>(lb.channel.get(), lb.retrieve_file_content.get());
  using Reactor = detail::ReadReactor<xai_api::RetrieveFileContentRequest, xai_api::FileContentChunk>;
  for (auto _ : state) {
    auto read_all = [start]() -> Task<std::size_t> {
      auto reactor = std::make_shared<Reactor>();
      // The first callable turns a chunk into its byte count, so the loop below receives sizes
      // instead of messages.
      auto stream = detail::grpc_server_stream<xai_api::RetrieveFileContentRequest, xai_api::FileContentChunk, std::size_t>(
          reactor, start,
          [](xai_api::FileContentChunk& chunk) { return chunk.data().size(); },
          [](const grpc::Status&, grpc::ClientContext&) { throw std::runtime_error("stream failed"); });
      std::size_t bytes = 0;
      for (;;) {
        auto read = stream->next();
        auto piece = co_await std::move(read);
        // An empty result marks the end of the stream; a chunk of zero bytes would still hold a
        // value and not stop the loop.
        if (!piece) break;
        bytes += *piece;
      }
      co_return bytes;
    };
    if (syncify(read_all()) != 64u * kStreamMessages) state.SkipWithError("stream failed");
  }
  state.SetItemsProcessed(state.iterations() * kStreamMessages);
}
BENCHMARK(BM_StreamBridge)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif

BENCHMARK_MAIN();
