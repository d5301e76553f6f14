// The xAI file namespace moving a 100 MiB file, against grpc++ itself on the same loopback
// server: an upload through XAILMInvoker::file().upload beside a raw grpc++ client-streaming
// loop of 3 MiB chunks, and a download through file().download beside a raw server-streaming
// reader loop appending the chunks. Both sides pay for a channel per call, as the namespace opens
// a client per operation.
//
// The server runs in a child process forked before anything touches gRPC, so the memory figures
// are the client's alone: "peak_added_mib" is the peak resident size during one call above the
// resident size before it (the kernel's high-water mark, reset through /proc/self/clear_refs,
// with large allocations mapped and returned at once), the worst of the iterations. The file
// uploaded is resident before the call, so the upload's goal is at most two chunks added; the
// download's goal is at most twice the file. "throughput" ratios are ours over the raw loop's
// bytes per second (goal >= 0.7).
#include <benchmark/benchmark.h>

#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI && !defined(ZINTRA_BENCH_SHARED)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xai/api/v1/files.grpc.pb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <grpcpp/grpcpp.h>
#include <string>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace {

using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::XAILMInvoker;

constexpr std::size_t kFileBytes = std::size_t(100) << 20;
constexpr std::size_t kChunkBytes = std::size_t(3) << 20;

// The file: a PDF header, then a pattern.
const std::string& file_bytes() {
  static const std::string bytes = [] {
    std::string out(kFileBytes, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
    std::memcpy(out.data(), "%PDF-1.4\n", 9);
    return out;
  }();
  return bytes;
}

// ---- The server (child process) ---------------------------------------------------------------

class FilesService final : public xai_api::Files::CallbackService {
  grpc::ServerReadReactor<xai_api::UploadFileChunk>* UploadFile(grpc::CallbackServerContext*,
                                                                xai_api::File* reply) override {
    class Reader : public grpc::ServerReadReactor<xai_api::UploadFileChunk> {
     public:
      explicit Reader(xai_api::File* reply) : reply_(reply) { StartRead(&chunk_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          reply_->set_id("file-1");
          reply_->set_filename(name_);
          reply_->set_size(static_cast<std::int64_t>(bytes_));
          return Finish(grpc::Status::OK);
        }
        if (chunk_.has_init()) name_ = chunk_.init().name();
        bytes_ += chunk_.data().size();
        StartRead(&chunk_);
      }
      void OnDone() override { delete this; }

     private:
      xai_api::File* reply_;
      xai_api::UploadFileChunk chunk_;
      std::string name_;
      std::size_t bytes_ = 0;
    };
    return new Reader(reply);
  }

  grpc::ServerWriteReactor<xai_api::FileContentChunk>* RetrieveFileContent(
      grpc::CallbackServerContext*, const xai_api::RetrieveFileContentRequest*) override {
    class Writer : public grpc::ServerWriteReactor<xai_api::FileContentChunk> {
     public:
      Writer() { next(); }
      void OnWriteDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::CANCELLED);
        next();
      }
      void OnDone() override { delete this; }

     private:
      void next() {
        const std::string& file = file_bytes();
        if (offset_ >= file.size()) return Finish(grpc::Status::OK);
        const std::size_t n = std::min(kChunkBytes, file.size() - offset_);
        chunk_.set_data(file.data() + offset_, n);
        offset_ += n;
        StartWrite(&chunk_);
      }
      xai_api::FileContentChunk chunk_;
      std::size_t offset_ = 0;
    };
    return new Writer;
  }
};

// Serves until `parent` (the read end of a pipe the parent holds open) reaches its end.
[[noreturn]] void serve(int port_out, int parent) {
  FilesService files;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(32 << 20);
  builder.RegisterService(&files);
  auto server = builder.BuildAndStart();
  (void)file_bytes();
  if (::write(port_out, &port, sizeof port) != sizeof port) std::_Exit(1);
  char byte;
  while (::read(parent, &byte, 1) > 0) {
  }
  server->Shutdown();
  std::_Exit(0);
}

int g_port = 0;
std::string target() { return "127.0.0.1:" + std::to_string(g_port); }

// ---- Memory: the resident high-water mark around one call ------------------------------------

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  return 0;
}

class PeakResident {
 public:
  PeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
    start_ = status_kib("VmRSS");
  }
  double added_mib() const { return static_cast<double>(std::max(0L, status_kib("VmHWM") - start_)) / 1024.0; }

 private:
  long start_ = 0;
};

void report(benchmark::State& state, double worst_added_mib) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_added_mib"] = worst_added_mib;
}

std::shared_ptr<XAILMInvoker> bench_invoker() {
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  options.api_key = zintra_core::SecretStr("xai-bench");
  options.model_kwargs.set("api_host", target());
  options.model_kwargs.set("use_insecure_channel", true);
  return XAILMInvoker::create(std::move(options));
}

// ---- Upload -----------------------------------------------------------------------------------

void BM_UploadRawGrpc(benchmark::State& state) {
  const std::string& file = file_bytes();
  double worst = 0;
  for (auto _ : state) {
    PeakResident peak;
    auto channel = grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
    auto stub = xai_api::Files::NewStub(channel);
    grpc::ClientContext context;
    xai_api::File reply;
    auto writer = stub->UploadFile(&context, &reply);
    xai_api::UploadFileChunk chunk;
    chunk.mutable_init()->set_name("report.pdf");
    writer->Write(chunk);
    for (std::size_t offset = 0; offset < file.size(); offset += kChunkBytes) {
      chunk.set_data(file.data() + offset, std::min(kChunkBytes, file.size() - offset));
      if (!writer->Write(chunk)) break;
    }
    writer->WritesDone();
    if (!writer->Finish().ok() || reply.size() != static_cast<std::int64_t>(kFileBytes))
      state.SkipWithError("upload failed");
    worst = std::max(worst, peak.added_mib());
  }
  report(state, worst);
}
BENCHMARK(BM_UploadRawGrpc)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UploadFileOperations(benchmark::State& state) {
  auto invoker = bench_invoker();
  auto attachment = std::make_shared<zintra_ridizirad::schema::Attachment>();
  attachment->data = file_bytes();
  attachment->filename = "report.pdf";
  attachment->mime_type = "application/pdf";
  double worst = 0;
  for (auto _ : state) {
    PeakResident peak;
    auto uploaded = syncify(invoker->file().upload(attachment));
    if (uploaded.metadata["size"] != kFileBytes) state.SkipWithError("upload failed");
    worst = std::max(worst, peak.added_mib());
  }
  report(state, worst);
}
BENCHMARK(BM_UploadFileOperations)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- Download ---------------------------------------------------------------------------------

void BM_DownloadRawGrpc(benchmark::State& state) {
  double worst = 0;
  for (auto _ : state) {
    std::size_t size = 0;
    {
      PeakResident peak;
      auto channel = grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
      auto stub = xai_api::Files::NewStub(channel);
      grpc::ClientContext context;
      xai_api::RetrieveFileContentRequest request;
      request.set_file_id("file-1");
      auto reader = stub->RetrieveFileContent(&context, request);
      xai_api::FileContentChunk chunk;
      std::string content;
      while (reader->Read(&chunk)) content += chunk.data();
      if (!reader->Finish().ok()) state.SkipWithError("download failed");
      size = content.size();
      benchmark::DoNotOptimize(content.data());
      worst = std::max(worst, peak.added_mib());
    }
    if (size != kFileBytes) state.SkipWithError("download incomplete");
  }
  report(state, worst);
}
BENCHMARK(BM_DownloadRawGrpc)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DownloadFileOperations(benchmark::State& state) {
  auto invoker = bench_invoker();
  double worst = 0;
  for (auto _ : state) {
    std::size_t size = 0;
    {
      PeakResident peak;
      auto content = syncify(invoker->file().download("file-1"));
      size = content->data.size();
      if (content->mime_type != "application/pdf") state.SkipWithError("type not detected");
      worst = std::max(worst, peak.added_mib());
    }
    if (size != kFileBytes) state.SkipWithError("download incomplete");
  }
  report(state, worst);
}
BENCHMARK(BM_DownloadFileOperations)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  int port_pipe[2], life_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    serve(port_pipe[1], life_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  if (::read(port_pipe[0], &g_port, sizeof g_port) != sizeof g_port) return 1;
  // Allocations from 1 MiB up are mapped and returned at once, so the resident size follows them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  zintra_core::logging::LoggerManager::set_level(zintra_core::logging::Level::warning);
  (void)file_bytes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(life_pipe[1]);  // the server ends with the pipe
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

#else

int main() { return 0; }

#endif
