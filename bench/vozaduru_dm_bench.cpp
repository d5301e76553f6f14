// VozaDuruDMInvoker against the loopback System One fake: invokes per second beside a bare
// HttpClient::send POST of the same body answered with the same reply (goal: ≥ 0.7× the bare
// rate); and the invoker's own CPU time (the benchmark thread: formatting, encoding and sending;
// the fake server's threads are not counted) for a state holding 20 images of 500 KB, beside
// base64-encoding those images (goal: ≤ 1.5×) and beside that encoding plus a raw send of the
// call's body.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <memory>
#include <string>

#include "persistent_invoke_kit.hpp"
#include "raw_http_kit.hpp"
#include "support/fake_server.hpp"
#include "support/systemone_fake.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::dm_invoker::VozaDuruDMInvoker;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
namespace schema = zintra_ridizirad::schema;

struct QuietLogs {
  QuietLogs() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning); }
};
const QuietLogs kQuietLogs;

FakeServer& server() {
  static FakeServer* s = [] {
    auto* fake = new FakeServer();
    zintra_test_support::systemone_fake::add_routes(*fake);
    return fake;
  }();
  return *s;
}

std::shared_ptr<VozaDuruDMInvoker> make_invoker(FakeServer& fake = server(),
                                                std::shared_ptr<zintra_clients::transport::HttpClient> http = nullptr) {
  VozaDuruDMInvoker::Options options{.model_name = "jev-latest",
                                     .api_key = zintra_core::SecretStr("vd-bench-key-0123"),
                                     .model_kwargs = {{"base_url", fake.base_url()}}};
  if (http)
    options.common.client_config =
        schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT, .http_client = std::move(http)});
  return VozaDuruDMInvoker::create(std::move(options));
}

const schema::DMQuestions& questions() {
  static const schema::DMQuestions q = {
      {"refund", schema::DMQuestion::noul("Should we refund?")},
      {"team", schema::DMQuestion::choice("Which team?", schema::DMValue::Mapping{{"billing", nullptr}, {"support", "Login"}})},
      {"urgency", schema::DMQuestion::score("How urgent?", schema::DMValue::Sequence{"Low", "Mid", "High"})}};
  return q;
}
const schema::DMContent kState = schema::DMValue::Mapping{{"ticket", "The customer asks for a refund of order 1234."}, {"tier", "gold"}};

void BM_VozaDuruInvoke(benchmark::State& state) {
  auto invoker = make_invoker();
  for (auto _ : state) benchmark::DoNotOptimize(syncify(invoker->invoke(kState, questions())));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VozaDuruInvoke)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same body (as the invoker sent it) POSTed with HttpClient::send, the reply parsed.
void BM_BareHttpPost(benchmark::State& state) {
  auto invoker = make_invoker();
  syncify(invoker->invoke(kState, questions()));
  const std::string body = server().requests_to("POST", "/v1/systemone").back().body;
  const std::string url = server().url("/v1/systemone");
  for (auto _ : state) {
    auto reply = syncify([&]() -> Task<Json> {
      zintra_clients::transport::HttpClient client(co_await boost::asio::this_coro::executor);
      auto posting = raw_http::raw_post_json(
          client, url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer vd-bench-key-0123"}}, body);
      co_return co_await std::move(posting);
    }());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHttpPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::vector<std::string> images() {
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i) {
    std::string bytes = "\x89PNG\r\n\x1A\n";
    bytes.resize(500 * 1024);
    for (std::size_t j = 8; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 131 + static_cast<std::size_t>(i)) & 0xFF);
    out.push_back(std::move(bytes));
  }
  return out;
}

const std::vector<std::string>& raw_images() {
  static const std::vector<std::string> raw = images();
  return raw;
}

const schema::DMContent& state_with_images() {
  static const schema::DMContent state = [] {
    schema::DMValue::Sequence shots;
    for (const auto& bytes : raw_images()) {
      auto image = std::make_shared<schema::Attachment>();
      image->data = bytes;
      image->filename = "shot.png";
      image->mime_type = "image/png";
      image->extension = "png";
      shots.emplace_back(std::move(image));
    }
    return schema::DMContent(schema::DMValue::Mapping{{"ticket", "See the screenshots."}, {"shots", shots}});
  }();
  return state;
}

// The baseline's work: base64 of each image, as a caller would encode them.
void encode_images() {
  for (const auto& bytes : raw_images()) benchmark::DoNotOptimize(zintra_core::text::base64_encode(bytes));
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The raw floor of a call: the body the invoker sent (its bytes and head fields as the fake
// received them) written with Beast, blocking, and the reply read whole, with nothing else; over a
// kept connection, or over a new one each time as the default lifecycle makes. Whatever client
// sends that body pays this: the kernel's copy into the socket and, on loopback, the peer's TCP
// receive processing and wake-ups, which run on the sending thread (over a network they are the
// server's). On this machine it is 0.4-0.9x the encoding, swinging with the load.
class RawSend {
 public:
  RawSend(FakeServer& fake, bool connection_per_call)
      : socket_(io_),
        request_(persistent_invoke_kit::last_request(fake).build()),
        peer_(boost::asio::ip::make_address("127.0.0.1"), fake.port()),
        connection_per_call_(connection_per_call) {
    if (!connection_per_call) socket_.connect(peer_);
  }
  void operator()() {
    if (!socket_.is_open()) socket_.connect(peer_);
    boost::beast::http::write(socket_, request_);
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(socket_, buffer_, response);
    benchmark::DoNotOptimize(response.body().data());
    if (connection_per_call_) socket_.close();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint peer_;
  bool connection_per_call_;
};

// The calls' CPU beside what they cannot do without, measured on the same thread right after
// each call and outside the timing: base64-encoding the same images ("cpu_per_base64", the goal)
// and that encoding plus the raw send of the call's body ("cpu_per_base64_and_send": 1.0 is a
// call doing nothing beyond them). Ratios of work done under the same load of the machine: the
// benchmarks' own figures, taken minutes apart, swing with it.
class CpuBesideBase64 {
 public:
  CpuBesideBase64(FakeServer& fake, bool connection_per_call) : send_(fake, connection_per_call) {}
  void call_started() { started_ = thread_cpu_seconds(); }
  void call_ended() {
    call_ += thread_cpu_seconds() - started_;
    const double before = thread_cpu_seconds();
    encode_images();
    const double encoded = thread_cpu_seconds();
    send_();
    base64_ += encoded - before;
    send_cpu_ += thread_cpu_seconds() - encoded;
  }
  void report(benchmark::State& state) const {
    if (base64_ > 0) state.counters["cpu_per_base64"] = call_ / base64_;
    if (base64_ + send_cpu_ > 0) state.counters["cpu_per_base64_and_send"] = call_ / (base64_ + send_cpu_);
  }

 private:
  RawSend send_;
  double started_ = 0;
  double call_ = 0;
  double base64_ = 0;
  double send_cpu_ = 0;
};

// The benchmark thread's CPU: formatting, encoding and sending the 10 MB of images. The fake
// keeps every request it was sent (here 27 MB of body and parsed JSON a call), and with
// gigabytes of them kept the client's own CPU per call rose from 7 to 14 ms within 50 calls (the
// kernel's pages for its socket buffers come harder), which measured the fake's log instead of
// the invoker: the log is dropped after each call, outside the timing.
//
// Ephemeral (the default lifecycle): each call builds a client, connects and closes.
void BM_VozaDuruInvoke20Images(benchmark::State& state) {
  FakeServer fake;
  zintra_test_support::systemone_fake::add_routes(fake);
  auto invoker = make_invoker(fake);
  syncify(invoker->invoke(state_with_images(), questions()));
  CpuBesideBase64 ratio(fake, true);
  fake.clear_requests();
  for (auto _ : state) {
    ratio.call_started();
    benchmark::DoNotOptimize(syncify(invoker->invoke(state_with_images(), questions())));
    state.PauseTiming();
    ratio.call_ended();
    fake.clear_requests();
    state.ResumeTiming();
  }
  ratio.report(state);
}
BENCHMARK(BM_VozaDuruInvoke20Images)->Unit(benchmark::kMillisecond);

// Persistent: one client for the invoker's life over an HTTP client of the caller's, and every
// call from the same running loop (as a service would make them), so the connection is kept
// between calls.
void BM_VozaDuruInvoke20ImagesPersistent(benchmark::State& state) {
  FakeServer fake;
  zintra_test_support::systemone_fake::add_routes(fake);
  syncify([&]() -> Task<void> {
    auto http = std::make_shared<zintra_clients::transport::HttpClient>(co_await boost::asio::this_coro::executor);
    auto invoker = make_invoker(fake, http);
    auto first = invoker->invoke(state_with_images(), questions());
    co_await std::move(first);
    CpuBesideBase64 ratio(fake, false);
    fake.clear_requests();
    for (auto _ : state) {
      ratio.call_started();
      auto call = invoker->invoke(state_with_images(), questions());
      benchmark::DoNotOptimize(co_await std::move(call));
      state.PauseTiming();
      ratio.call_ended();
      fake.clear_requests();
      state.ResumeTiming();
    }
    ratio.report(state);
  }());
}
BENCHMARK(BM_VozaDuruInvoke20ImagesPersistent)->Unit(benchmark::kMillisecond);

void BM_Base64Encode20Images(benchmark::State& state) {
  for (auto _ : state) encode_images();
}
BENCHMARK(BM_Base64Encode20Images)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
