// The Bedrock LM invoker beside its raw floors, measured in the same run:
// - formatting a 20-message history that holds a 5 MiB PDF, beside one memcpy of the PDF's bytes;
//   the goal is within 2x (the bytes are copied once into the request, never base64-encoded here);
// - a standard invoke on the loopback Bedrock fake (a client opened per call), beside the AWS
//   layer's bare `converse` round trip on the same fake; the goal is within 1.2x;
// - the stream loop over 10,000 in-memory contentBlockDelta frames (frame decoding, each payload's
//   JSON, the text block, emission to a no-op emitter), beside frame decoding alone; the goal is at
//   least 0.3 M events/s;
// - kept connections (the fake in a process of its own, so the CPU column, the process's, is the
//   client's alone): standard invokes whose calls ride one HTTP client given in model_kwargs, and
//   the layer's converse on a kept runtime client, beside the raw floor of the same run, a bare
//   Beast keep-alive loop that writes the invoker's signed request again and reads each reply
//   whole; the goal is within 1.3x, wall and CPU.
#include <benchmark/benchmark.h>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "persistent_invoke_kit.hpp"
#include "support/bedrock_fake.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/aws/event_stream.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace {

namespace aws = zintra_clients::aws;
namespace fake = zintra_test_support::bedrock_fake;
namespace schema = zintra_ridizirad::schema;
using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::BedrockLMInvoker;
using zintra_ridizirad::output_transformer::OutputTransformerChain;

constexpr int kDeltas = 10000;

// The invoker with its protected steps within reach of the benchmark.
class BenchInvoker final : public BedrockLMInvoker {
 public:
  using BedrockLMInvoker::BedrockLMInvoker;
  static std::shared_ptr<BenchInvoker> create(Options options) { return make<BenchInvoker>(std::move(options)); }
  Json format(const std::vector<schema::Message>& messages) const { return format_messages(messages); }
  schema::LMOutput read(zintra_clients::transport::AsyncStream<Json>& events, OutputTransformerChain& chain) const {
    return syncify(process_stream(events, chain));
  }
};

BedrockLMInvoker::Options options_on(const zintra_test_support::FakeServer* server) {
  BedrockLMInvoker::Options o;
  o.model_name = fake::kModel;
  o.access_key_id = fake::kKeyId;
  o.secret_access_key = zintra_core::SecretStr(fake::kSecret);
  if (server) o.model_kwargs.set("endpoint_url", server->base_url());
  return o;
}

// ---- Formatting ----------------------------------------------------------------------------------

const std::string& pdf_bytes() {
  static const std::string bytes = [] {
    std::string b(5 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

const std::vector<schema::Message>& history() {
  static const std::vector<schema::Message> messages = [] {
    auto pdf = std::make_shared<schema::Attachment>();
    pdf->data = pdf_bytes();
    pdf->mime_type = "application/pdf";
    pdf->extension = "pdf";
    pdf->filename = "Annual report 2024.pdf";
    std::vector<schema::Message> out;
    out.push_back(schema::Message::user(std::vector<schema::MessageContent>{std::string("Summarise this."), pdf}));
    for (int i = 1; i < 20; ++i)
      out.push_back(i % 2 ? schema::Message::assistant("Turn " + std::to_string(i) + " of the summary, in a few lines.")
                          : schema::Message::user("And then, turn " + std::to_string(i) + "?"));
    return out;
  }();
  return messages;
}

// One copy of the bytes into a buffer of its own, as formatting must make one: the allocation
// (whose pages the first write faults in) and one memcpy.
void BM_MemcpyPdf5MiB(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint8_t> target(reinterpret_cast<const std::uint8_t*>(pdf_bytes().data()),
                                     reinterpret_cast<const std::uint8_t*>(pdf_bytes().data()) + pdf_bytes().size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pdf_bytes().size()));
}
BENCHMARK(BM_MemcpyPdf5MiB)->Unit(benchmark::kMillisecond);

void BM_FormatMessages20With5MiBPdf(benchmark::State& state) {
  auto invoker = BenchInvoker::create(options_on(nullptr));
  for (auto _ : state) {
    Json formatted = invoker->format(history());
    benchmark::DoNotOptimize(formatted);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pdf_bytes().size()));
}
BENCHMARK(BM_FormatMessages20With5MiBPdf)->Unit(benchmark::kMillisecond);

// ---- A call on the loopback fake -----------------------------------------------------------------

zintra_test_support::FakeServer& converse_fake() {
  // Lives for the whole run: the benchmarks share one fake.
  static zintra_test_support::FakeServer* server = [] {
    auto* s = new zintra_test_support::FakeServer;
    fake::add_routes(*s);
    return s;
  }();
  return *server;
}

void BM_LayerConverseRoundTrip(benchmark::State& state) {
  aws::Session session(fake::kKeyId, zintra_core::SecretStr(fake::kSecret));
  const Json messages = Json::array({{{"role", "user"}, {"content", Json::array({{{"text", "Hi"}}})}}});
  for (auto _ : state) {
    // A client per call, as the invoker makes them.
    auto client = session.runtime_client(
        zintra_core::Kwargs{{"region_name", "us-east-1"}, {"endpoint_url", converse_fake().base_url()}});
    Json reply = syncify(client->converse(fake::kModel, messages));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_LayerConverseRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_InvokeOnFake(benchmark::State& state) {
  auto invoker = BedrockLMInvoker::create(options_on(&converse_fake()));
  for (auto _ : state) {
    auto output = syncify(invoker->invoke(std::string("Hi")));
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_InvokeOnFake)->Unit(benchmark::kMicrosecond);

// ---- Kept connections, the fake in a process of its own ------------------------------------------

child_fake::ChildFake* kept_fake = nullptr;

void serve_converse(zintra_test_support::FakeServer& server) { fake::add_routes(server); }

// An invoker whose calls' runtime clients ride one HTTP client given in model_kwargs, its connection
// made by a first invoke.
Task<std::shared_ptr<BedrockLMInvoker>> kept_client_invoker(const child_fake::ChildFake& server) {
  auto http = std::make_shared<zintra_clients::transport::HttpClient>(
      co_await boost::asio::this_coro::executor,
      zintra_clients::transport::ClientOptions{.proxy = {.from_environment = false}});
  auto options = options_on(nullptr);
  options.model_kwargs.set("endpoint_url", server.base_url());
  options.model_kwargs.set_handle("http_client", http);
  auto invoker = BedrockLMInvoker::create(std::move(options));
  auto first = invoker->invoke(std::string("Hi"));
  co_await std::move(first);
  co_return invoker;
}

// Invokes one after another on one loop, each call's runtime client riding the HTTP client of
// model_kwargs (kept across the calls: its connection is made by a first invoke, outside the
// measured loop); "connects" counts the connections made while measuring.
void BM_InvokeKeptClient(benchmark::State& state) {
  const child_fake::ChildFake& server = *kept_fake;
  int before = 0;
  syncify([&]() -> Task<void> {
    auto making = kept_client_invoker(server);
    auto invoker = co_await std::move(making);
    before = server.connections_accepted();
    for (auto _ : state) {
      auto pending = invoker->invoke(std::string("Hi"));
      auto output = co_await std::move(pending);
      if (output.text() != fake::kText) state.SkipWithError("wrong output");
    }
  }());
  state.counters["connects"] = static_cast<double>(server.connections_accepted() - before);
}
BENCHMARK(BM_InvokeKeptClient)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same invokes and the raw floor (BM_RawBeastLoopConverse's: the invoker's signed request
// written again) in pairs, in one run: blocks of each side in turn, their CPU compared block by
// block (paired_kit.hpp; the figures are the counters).
void BM_PairedInvokeKeptClient(benchmark::State& state) {
  const child_fake::ChildFake& server = *kept_fake;
  syncify([&]() -> Task<void> {
    auto making = kept_client_invoker(server);
    auto invoker = co_await std::move(making);
    auto measuring = persistent_invoke_kit::paired_invokes(state, *invoker, "Hi", fake::kText, server);
    co_await std::move(measuring);
  }());
}
BENCHMARK(BM_PairedInvokeKeptClient)->Unit(benchmark::kMillisecond);

// The layer alone: converse on one runtime client that keeps its HTTP client.
void BM_LayerConverseKeptClient(benchmark::State& state) {
  const child_fake::ChildFake& server = *kept_fake;
  aws::Session session(fake::kKeyId, zintra_core::SecretStr(fake::kSecret));
  const Json messages = Json::array({{{"role", "user"}, {"content", Json::array({{{"text", "Hi"}}})}}});
  syncify([&]() -> Task<void> {
    auto http = std::make_shared<zintra_clients::transport::HttpClient>(
        co_await boost::asio::this_coro::executor,
        zintra_clients::transport::ClientOptions{.proxy = {.from_environment = false}});
    zintra_core::Kwargs kwargs{{"region_name", "us-east-1"}, {"endpoint_url", server.base_url()}};
    kwargs.set_handle("http_client", http);
    auto client = session.runtime_client(kwargs);
    for (auto _ : state) {
      auto calling = client->converse(fake::kModel, messages);
      Json reply = co_await std::move(calling);
      benchmark::DoNotOptimize(reply);
    }
  }());
}
BENCHMARK(BM_LayerConverseKeptClient)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The raw floor: the invoker's signed Converse request (as the fake received it) written again and
// again on one kept connection, each reply read whole, nothing parsed.
void BM_RawBeastLoopConverse(benchmark::State& state) {
  const child_fake::ChildFake& server = *kept_fake;
  {
    auto options = options_on(nullptr);
    options.model_kwargs.set("endpoint_url", server.base_url());
    auto invoker = BedrockLMInvoker::create(std::move(options));
    syncify(invoker->invoke(std::string("Hi")));
  }
  persistent_invoke_kit::raw_beast_loop(state, server, persistent_invoke_kit::last_request(server));
}
BENCHMARK(BM_RawBeastLoopConverse)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// ---- The stream loop -----------------------------------------------------------------------------

const std::string& delta_frames() {
  static const std::string frames = [] {
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    std::string out = fake::event_frame("messageStart", {{"role", "assistant"}});
    for (int i = 0; i < kDeltas; ++i)
      out += fake::event_frame("contentBlockDelta",
                               {{"contentBlockIndex", 0}, {"delta", {{"text", words[i % 10]}}}, {"p", "abcdefghijklmnop"}});
    out += fake::event_frame("contentBlockStop", {{"contentBlockIndex", 0}});
    out += fake::event_frame("messageStop", {{"stopReason", "end_turn"}});
    out += fake::event_frame("metadata", {{"usage", {{"inputTokens", 25}, {"outputTokens", kDeltas}, {"totalTokens", 25 + kDeltas}}}});
    return out;
  }();
  return frames;
}

// Events decoded from the frames in memory, {"<event type>": payload} each, as the layer's
// ConverseStream hands them out.
class MemoryEvents final : public zintra_clients::transport::AsyncStream<Json> {
 public:
  MemoryEvents() { decoder_.feed(delta_frames()); }
  Task<std::optional<Json>> next() override {
    auto message = decoder_.next();
    if (!message) co_return std::nullopt;
    Json event = Json::object();
    event[std::string(message->text(":event-type").value_or(""))] = zintra_core::text::json_loads(message->payload);
    co_return event;
  }

 private:
  aws::EventStreamDecoder decoder_;
};

void BM_FrameDecodingOnly(benchmark::State& state) {
  std::size_t events = 0;
  for (auto _ : state) {
    aws::EventStreamDecoder decoder;
    decoder.feed(delta_frames());
    while (auto message = decoder.next()) {
      benchmark::DoNotOptimize(message->payload.data());
      ++events;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_FrameDecodingOnly)->Unit(benchmark::kMillisecond);

void BM_StreamLoopFromMemory(benchmark::State& state) {
  auto invoker = BenchInvoker::create(options_on(nullptr));
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  emitter->add_sync_handler([](const zintra_core::schema::Event&) {});
  std::size_t events = 0;
  for (auto _ : state) {
    OutputTransformerChain chain({}, emitter);
    MemoryEvents stream;
    auto output = invoker->read(stream, chain);
    benchmark::DoNotOptimize(output);
    events += kDeltas + 4;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_StreamLoopFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return child_fake::run_benchmarks(argc, argv, serve_converse, kept_fake); }
