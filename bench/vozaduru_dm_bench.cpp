// VozaDuruDMInvoker against the loopback System One fake: invokes per second beside a bare
// HttpClient::send POST of the same body answered with the same reply (goal: ≥ 0.7× the bare
// rate); and the invoker's own CPU time (the benchmark thread: formatting, encoding and sending;
// the fake server's threads are not counted) for a state holding 20 images of 500 KB, beside
// base64-encoding those images (goal: ≤ 1.5×).
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "support/fake_server.hpp"
#include "support/systemone_fake.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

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

std::shared_ptr<VozaDuruDMInvoker> make_invoker(FakeServer& fake = server()) {
  return VozaDuruDMInvoker::create({.model_name = "jev-latest",
                                    .api_key = zintra_core::SecretStr("vd-bench-key-0123"),
                                    .model_kwargs = {{"base_url", fake.base_url()}}});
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
      zintra_clients::transport::Request request;
      request.method = "POST";
      request.url = url;
      request.headers.set("Content-Type", "application/json");
      request.headers.set("Authorization", "Bearer vd-bench-key-0123");
      request.body = body;
      auto sending = client.send(std::move(request));
      auto response = co_await std::move(sending);
      co_return zintra_core::parse_json(response.text());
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

// The benchmark thread's CPU: formatting, encoding and sending the 10 MB of images. Each call
// goes to a fake of its own, made and dropped outside the timing: a fake keeps every request it
// was sent (here 27 MB of body and parsed JSON a call), and with gigabytes of them kept the
// client's own CPU per call rose from 7 to 14 ms within 50 calls (the kernel's pages for its
// socket buffers come harder), which measured the fake's log instead of the invoker.
void BM_VozaDuruInvoke20Images(benchmark::State& state) {
  schema::DMValue::Sequence shots;
  for (auto& bytes : images()) {
    auto image = std::make_shared<schema::Attachment>();
    image->data = std::move(bytes);
    image->filename = "shot.png";
    image->mime_type = "image/png";
    image->extension = "png";
    shots.emplace_back(std::move(image));
  }
  const schema::DMContent state_with_images = schema::DMValue::Mapping{{"ticket", "See the screenshots."}, {"shots", shots}};
  for (auto _ : state) {
    state.PauseTiming();
    auto fake = std::make_unique<FakeServer>();
    zintra_test_support::systemone_fake::add_routes(*fake);
    auto invoker = make_invoker(*fake);
    state.ResumeTiming();
    benchmark::DoNotOptimize(syncify(invoker->invoke(state_with_images, questions())));
    state.PauseTiming();
    invoker.reset();
    fake.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VozaDuruInvoke20Images)->Unit(benchmark::kMillisecond);

void BM_Base64Encode20Images(benchmark::State& state) {
  const auto raw = images();
  for (auto _ : state)
    for (const auto& bytes : raw) benchmark::DoNotOptimize(zintra_core::text::base64_encode(bytes));
}
BENCHMARK(BM_Base64Encode20Images)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
