// EM calls of a kept invoker beside their raw floor, with the loopback fake in a child process:
// the CPU counted is the client's alone (the process's: the fake is not in it).
//
// OpenAI, 100 texts x 1,536 dimensions (base64): OpenAIEMInvoker::invoke beside the raw floor,
// a bare keep-alive loop (blocking reads on one socket into one kept buffer) that writes the same
// request, reads the reply whole and decodes every "embedding" text it finds with
// decode_float32_base64 (no JSON reader). Goal: <= 1.5x.
//
// OpenAI, 10,000 texts: the same pair. The counters "peak_rss_x" and "peak_heap_x" are the peak
// added during one call (resident memory through VmHWM, reset before each call; bytes live
// through operator new) over the bytes of the vectors it hands back (10,000 x 1,536 doubles),
// from the heap as the last call left it; BM_OpenAIEmbed10kInvokeFreshHeap measures from a
// trimmed heap (malloc_trim before each call). Goal: <= 1.3.
//
// One text, a kept client (OpenAI, Cohere, Voyage): invoke beside the raw floor of the same
// exchange (the same blocking loop; the reply's vector read: decode_float32_base64 for OpenAI,
// std::from_chars over the list of numbers for the others). Goal: <= 1.5x. BM_RoundTrip1 is the
// bare round trip alone. Beside each blocking floor stands an asynchronous one (the RawAsync
// rows), the kind of loop the invoker's transport is: an Asio coroutine writing the same request
// bytes with async_write and reading each reply with Beast's async_read on one kept connection,
// then the same read of the vector.
//
// Run the pairs alternated: --benchmark_enable_random_interleaving=true --benchmark_repetitions=N.
//
// The Paired rows run each one-text call (and the 100-text one) and both its floors in one
// benchmark, block by block (paired_kit.hpp): their counters cpu_x_raw and cpu_x_raw_async are the
// medians of the blocks' ratios, steadier on a shared machine than two benchmarks' figures.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "child_fake.hpp"
#include "em_http_bench_kit.hpp"
#include "paired_kit.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_clients/provider/packed_vectors.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/vector_fuser.hpp"
#include "zintra_ridizirad/em_invoker/cohere_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/voyage_em_invoker.hpp"
#include "zintra_ridizirad/schema/config.hpp"

// Bytes live through operator new and their peak are counted only while a call's memory is
// measured, so that the timed calls pay nothing for the counting.
const bool kHeapCountedOnlyWhenMeasured = [] {
  bench_heap::counting.store(false);
  return true;
}();

namespace {

namespace asio = boost::asio;
using zintra_core::Json;
using zintra_core::Task;
using zintra_ridizirad::schema::EMContent;
using zintra_ridizirad::schema::Vector;

constexpr std::size_t kOpenAIDimensions = 1536;
constexpr std::size_t kCohereDimensions = 1536;
constexpr std::size_t kVoyageDimensions = 1024;
constexpr const char* kOpenAIModel = "text-embedding-3-small";

struct QuietProviderLogs {
  QuietProviderLogs() { zintra_core::LoggerManager::set_level(zintra_core::logging::Level::warning); }
};
const QuietProviderLogs kQuietProviderLogs;

// ---- The fake (child process) ----------------------------------------------------------------

// The JSON replies carry the kit's patterned vectors.
using em_http_bench::patterned_vector;

std::string float32_base64(std::size_t seed, std::size_t dimensions) {
  std::string bytes(dimensions * 4, '\0');
  for (std::size_t i = 0; i < dimensions; ++i) {
    const float value = static_cast<float>((seed * 31 + i) % 997) / 997.0f - 0.5f;
    std::memcpy(bytes.data() + i * 4, &value, 4);
  }
  return zintra_core::text::base64_encode(bytes);
}

std::size_t count_of(const Json& input) { return input.is_array() ? input.size() : 1; }

// OpenAI: one base64 vector per input; each count's reply made once.
zintra_test_support::Reply openai_reply(const zintra_test_support::RecordedRequest& request) {
  static std::mutex mutex;
  static std::map<std::size_t, std::string> replies;
  const std::size_t count = request.json ? count_of((*request.json)["input"]) : 1;
  std::lock_guard lock(mutex);
  auto& text = replies[count];
  if (text.empty()) {
    Json data = Json::array();
    for (std::size_t i = 0; i < count; ++i)
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", float32_base64(i, kOpenAIDimensions)}});
    text = Json({{"object", "list"}, {"data", std::move(data)}, {"model", kOpenAIModel},
                 {"usage", {{"prompt_tokens", count}, {"total_tokens", count}}}})
               .dump();
  }
  return zintra_test_support::Reply::text(text, 200, "application/json");
}

zintra_test_support::Reply cohere_reply(const zintra_test_support::RecordedRequest& request) {
  const Json texts = request.json ? (*request.json)["texts"] : Json::array();
  Json vectors = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) vectors.push_back(patterned_vector(i, kCohereDimensions));
  return zintra_test_support::Reply::json({{"id", "emb-bench"},
                                           {"embeddings", {{"float", std::move(vectors)}}},
                                           {"texts", texts},
                                           {"meta", {{"api_version", {{"version", "2"}}}}},
                                           {"response_type", "embeddings_by_type"}});
}

zintra_test_support::Reply voyage_reply(const zintra_test_support::RecordedRequest& request) {
  const std::size_t count = request.json ? count_of((*request.json)["input"]) : 1;
  Json data = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    data.push_back({{"object", "embedding"}, {"embedding", patterned_vector(i, kVoyageDimensions)}, {"index", i}});
  return zintra_test_support::Reply::json(
      {{"object", "list"}, {"data", std::move(data)}, {"model", "voyage-4-lite"}, {"usage", {{"total_tokens", 2 * count}}}});
}

// The fake in a process of its own, forked by main before any thread exists.
child_fake::ChildFake* fake = nullptr;
std::string fake_url(std::string_view path = "") { return fake->base_url() + std::string(path); }

void serve_embeddings(zintra_test_support::FakeServer& server) {
  server.on("POST", "/v1/embeddings", openai_reply);
  server.on("POST", "/v2/embed", cohere_reply);
  server.on("POST", "/embeddings", voyage_reply);
}

// ---- The raw floor: a bare Beast keep-alive loop ---------------------------------------------

struct RawExchange {
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};


// The request's bytes as a client writes them.
std::string request_bytes(const RawExchange& exchange) {
  std::string request = "POST " + exchange.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fake->port()) + "\r\n";
  for (const auto& [name, value] : exchange.fields) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(exchange.body.size()) + "\r\n\r\n" + exchange.body;
  return request;
}

asio::ip::tcp::socket connected_socket(asio::io_context& io) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), fake->port()});
  socket.set_option(asio::ip::tcp::no_delay(true));
  return socket;
}

// The blocking floor: each round trip writes the request (its bytes made once) and reads the reply
// whole on one kept connection, by blocking reads into one buffer kept across round trips (the
// head scanned for its Content-Length, the fake's framing of a whole reply).
class RawConnection {
 public:
  explicit RawConnection(const RawExchange& exchange)
      : socket_(connected_socket(io_)), request_(request_bytes(exchange)), buffer_(1 << 16, '\0') {}

  // One round trip; the reply's body, valid until the next.
  std::string_view round_trip() {
    asio::write(socket_, asio::buffer(request_));
    std::size_t have = 0;
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      have += socket_.read_some(asio::buffer(buffer_.data() + have, buffer_.size() - have));
      head_end = std::string_view(buffer_.data(), have).find("\r\n\r\n");
      if (head_end == std::string::npos && have == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
    head_end += 4;
    std::string_view head(buffer_.data(), head_end);
    const std::size_t field = head.find("Content-Length: ");
    const std::size_t length = std::stoul(std::string(head.substr(field + 16, head.find('\r', field) - field - 16)));
    if (buffer_.size() < head_end + length) buffer_.resize(head_end + length);
    while (have < head_end + length)
      have += socket_.read_some(asio::buffer(buffer_.data() + have, head_end + length - have));
    return {buffer_.data() + head_end, length};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  const std::string request_;
  std::string buffer_;
};

// The blocking floor's loop, each reply's body handed to `read`.
template <class Read>
void raw_loop(benchmark::State& state, const RawExchange& exchange, Read read) {
  RawConnection connection(exchange);
  for (auto _ : state) read(connection.round_trip());
}

// The asynchronous floor of the same exchange: an Asio coroutine on one kept connection writes the
// request bytes (made once) with async_write and reads each reply with Beast's async_read, into a
// buffer and a message kept across iterations (the body keeps its room; the head's fields are
// dropped before each read), then hands the body to `read`. The buffer starts with the blocking
// loop's room: Beast reads at most the room a buffer has free (512 bytes at the least), so a
// buffer left to grow from nothing would read a reply in many small pieces. The connection has an
// io_context of its own, which `run_loop` runs.
class RawAsyncConnection {
 public:
  explicit RawAsyncConnection(const RawExchange& exchange)
      : socket_(connected_socket(io_)), request_(request_bytes(exchange)) {
    buffer_.reserve(1 << 16);
  }

  // One round trip; the reply's body, valid until the next.
  asio::awaitable<std::string_view> round_trip() {
    co_await asio::async_write(socket_, asio::buffer(request_), asio::use_awaitable);
    response_.clear();
    response_.body().clear();
    co_await boost::beast::http::async_read(socket_, buffer_, response_, asio::use_awaitable);
    co_return std::string_view(response_.body());
  }

  // Runs `loop` (a coroutine of round trips) on this connection's io_context to its end.
  template <class Loop>
  void run_loop(Loop loop) {
    paired_kit::run_to_end(io_, std::move(loop));
  }

  // `count` round trips one after another, each reply's body handed to `read`.
  template <class Read>
  void run(int count, Read read) {
    run_loop([this, count, read]() -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        auto trip = round_trip();
        read(co_await std::move(trip));
      }
    });
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  const std::string request_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
};

template <class Read>
void raw_async_loop(benchmark::State& state, const RawExchange& exchange, Read read) {
  RawAsyncConnection connection(exchange);
  connection.run_loop([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto trip = connection.round_trip();
      read(co_await std::move(trip));
    }
  });
}

// A kept invoker's calls of `inputs` in pairs with both raw floors of `exchange` (paired_kit.hpp):
// the blocking one ("raw") and the asynchronous one ("raw_async"), each reply's body handed to
// `read`; `check` looks at each call's vectors. The invoker's first call, unmeasured, makes its
// connection.
template <class Invoker, class Check, class Read>
void paired_calls(benchmark::State& state, Invoker& invoker, std::vector<EMContent> inputs, Check check,
                  const RawExchange& exchange, Read read, int block) {
  auto blocking = std::make_shared<RawConnection>(exchange);
  auto async = std::make_shared<RawAsyncConnection>(exchange);
  std::vector<paired_kit::Floor> floors{
      {"raw", [blocking, read](int count) {
         for (int i = 0; i < count; ++i) read(blocking->round_trip());
       }},
      {"raw_async", [async, read](int count) { async->run(count, read); }}};
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    auto warming = invoker.invoke(inputs);
    co_await std::move(warming);
    paired_kit::Calls calls = [&](int count) -> Task<void> {
      for (int i = 0; i < count; ++i) {
        auto batch = inputs;
        auto invoking = invoker.invoke(std::move(batch));
        auto vectors = co_await std::move(invoking);
        if (!check(vectors)) state.SkipWithError("wrong vectors");
        benchmark::DoNotOptimize(vectors);
      }
    };
    auto measuring = paired_kit::measure(state, std::move(calls), floors, block);
    co_await std::move(measuring);
  }());
}

// Every base64 "embedding" text of an OpenAI reply, decoded.
std::vector<Vector> decode_openai(std::string_view body) {
  static constexpr std::string_view kMember = "\"embedding\":\"";
  std::vector<Vector> out;
  for (std::size_t at = body.find(kMember); at != std::string::npos; at = body.find(kMember, at)) {
    at += kMember.size();
    const std::size_t end = body.find('"', at);
    out.push_back(zintra_core::text::decode_float32_base64(body.substr(at, end - at)));
    at = end;
  }
  return out;
}

Json texts_of(std::size_t count) {
  Json input = Json::array();
  for (std::size_t i = 0; i < count; ++i) input.push_back("input text number " + std::to_string(i));
  return input;
}

std::vector<EMContent> contents_of(std::size_t count) {
  std::vector<EMContent> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back("input text number " + std::to_string(i));
  return out;
}

RawExchange openai_exchange(std::size_t count) {
  return {"/v1/embeddings",
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}, {"Accept", "application/json"}},
          Json({{"input", texts_of(count)}, {"model", kOpenAIModel}, {"encoding_format", "base64"}}).dump()};
}

// ---- Memory of one call -----------------------------------------------------------------------

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::stol(line.substr(length + 1));
  return 0;
}

// Resident memory now, with the peak mark moved down to it; with `trim`, the heap's free memory
// is given back first (a call that then needs it faults it in again).
long reset_resident_peak(bool trim) {
  if (trim) malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

struct PeakOfCall {
  long rss_before_kib = 0;
  double worst_rss_x = 0;
  double worst_heap_x = 0;

  bool trim = false;

  void before() {
    rss_before_kib = reset_resident_peak(trim);
    bench_heap::live.store(0);
    bench_heap::peak.store(0);
    bench_heap::counting.store(true);
  }
  void after(double vector_bytes) {
    bench_heap::counting.store(false);
    const double rss = static_cast<double>(status_kib("VmHWM:") - rss_before_kib) * 1024.0;
    worst_rss_x = std::max(worst_rss_x, rss / vector_bytes);
    worst_heap_x = std::max(worst_heap_x, static_cast<double>(bench_heap::peak.load()) / vector_bytes);
  }
  void report(benchmark::State& state, double vector_bytes) const {
    state.counters["peak_rss_x"] = worst_rss_x;
    state.counters["peak_heap_x"] = worst_heap_x;
    state.counters["vectors_MiB"] = vector_bytes / (1024.0 * 1024.0);
  }
};

// ---- OpenAI -----------------------------------------------------------------------------------

void openai_raw(benchmark::State& state, std::size_t count) {
  raw_loop(state, openai_exchange(count), [&](std::string_view body) {
    std::vector<Vector> vectors = decode_openai(body);
    if (vectors.size() != count) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(vectors);
  });
}

void openai_raw_async(benchmark::State& state, std::size_t count) {
  raw_async_loop(state, openai_exchange(count), [&](std::string_view body) {
    std::vector<Vector> vectors = decode_openai(body);
    if (vectors.size() != count) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(vectors);
  });
}

// A persistent client: the invoker keeps it, and with it its connection, across calls.
std::shared_ptr<zintra_ridizirad::em_invoker::OpenAIEMInvoker> openai_invoker() {
  zintra_ridizirad::em_invoker::EMInvokerOptions common;
  common.client_config =
      zintra_ridizirad::schema::ClientConfig::create({.lifecycle = zintra_ridizirad::schema::ClientLifecycle::PERSISTENT});
  return zintra_ridizirad::em_invoker::OpenAIEMInvoker::create({.model_name = kOpenAIModel,
                                                               .api_key = zintra_core::SecretStr("sk-bench"),
                                                               .base_url = fake_url("/v1"),
                                                               .common = std::move(common)});
}

// `memory`: the peak counters, measured from a heap kept as the last call left it (the steady
// state of a process that makes such calls), or with `fresh_heap` from a trimmed one.
void openai_invoke(benchmark::State& state, std::size_t count, bool memory, bool fresh_heap = false) {
  auto invoker = openai_invoker();
  const auto inputs = contents_of(count);
  const double vector_bytes = static_cast<double>(count * kOpenAIDimensions * sizeof(double));
  PeakOfCall peak;
  peak.trim = fresh_heap;
  int before = 0;
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    // The first call makes the connection.
    auto warming = invoker->invoke(inputs);
    co_await std::move(warming);
    before = fake->connections_accepted();
    for (auto _ : state) {
      auto batch = inputs;
      if (memory) {
        state.PauseTiming();
        peak.before();
        state.ResumeTiming();
      }
      auto invoking = invoker->invoke(std::move(batch));
      auto vectors = co_await std::move(invoking);
      if (vectors.size() != count) state.SkipWithError("wrong count");
      if (memory) peak.after(vector_bytes);
      benchmark::DoNotOptimize(vectors);
    }
  }());
  state.counters["connects"] = static_cast<double>(fake->connections_accepted() - before);
  if (memory) peak.report(state, vector_bytes);
}

void BM_OpenAIEmbed100Raw(benchmark::State& state) { openai_raw(state, 100); }
void BM_OpenAIEmbed100Invoke(benchmark::State& state) { openai_invoke(state, 100, false); }
void BM_OpenAIEmbed10kRaw(benchmark::State& state) { openai_raw(state, 10'000); }
void BM_OpenAIEmbed10kInvoke(benchmark::State& state) { openai_invoke(state, 10'000, true); }
void BM_OpenAIEmbed10kInvokeFreshHeap(benchmark::State& state) { openai_invoke(state, 10'000, true, true); }
void BM_OpenAIEmbed1Raw(benchmark::State& state) { openai_raw(state, 1); }
void BM_OpenAIEmbed1Invoke(benchmark::State& state) { openai_invoke(state, 1, false); }
void BM_OpenAIEmbed1RawAsync(benchmark::State& state) { openai_raw_async(state, 1); }

BENCHMARK(BM_OpenAIEmbed100Raw)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OpenAIEmbed100Invoke)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OpenAIEmbed10kRaw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpenAIEmbed10kInvoke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpenAIEmbed10kInvokeFreshHeap)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpenAIEmbed1Raw)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OpenAIEmbed1Invoke)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OpenAIEmbed1RawAsync)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// ---- Cohere and Voyage: one text ----------------------------------------------------------------

template <class Invoker>
void invoke_one(benchmark::State& state, Invoker& invoker, std::size_t dimensions) {
  const std::vector<EMContent> inputs = contents_of(1);
  int before = 0;
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    auto warming = invoker.invoke(inputs);
    co_await std::move(warming);
    before = fake->connections_accepted();
    for (auto _ : state) {
      auto invoking = invoker.invoke(inputs);
      auto vectors = co_await std::move(invoking);
      if (vectors.size() != 1 || vectors.front().size() != dimensions) state.SkipWithError("wrong vectors");
      benchmark::DoNotOptimize(vectors);
    }
  }());
  state.counters["connects"] = static_cast<double>(fake->connections_accepted() - before);
}

// The numbers of the list that stands after `opening` in `body`, read with from_chars (no JSON
// reader); `dimensions` of them are expected.
Vector numbers_after(std::string_view body, std::string_view opening, std::size_t dimensions) {
  Vector vector;
  vector.reserve(dimensions);
  const char* at = body.data() + body.find(opening) + opening.size();
  const char* end = body.data() + body.size();
  while (at < end && *at != ']') {
    double value = 0;
    at = std::from_chars(at, end, value).ptr;
    vector.push_back(value);
    if (at < end && *at == ',') ++at;
  }
  return vector;
}

// The raw floor of a JSON reply: its one vector's numbers read with from_chars where the list
// after `opening` stands (no JSON reader).
// With `async`, through the asynchronous floor.
void raw_json_one(benchmark::State& state, const RawExchange& exchange, std::string_view opening, std::size_t dimensions,
                  bool async = false) {
  const auto read = [&](std::string_view body) {
    Vector vector = numbers_after(body, opening, dimensions);
    if (vector.size() != dimensions) state.SkipWithError("wrong vector");
    benchmark::DoNotOptimize(vector);
  };
  if (async) raw_async_loop(state, exchange, read);
  else raw_loop(state, exchange, read);
}

RawExchange cohere_exchange() {
  return {"/v2/embed",
          {{"Authorization", "Bearer co-bench"}, {"Accept", "application/json"}, {"Content-Type", "application/json"}},
          Json({{"texts", texts_of(1)}, {"images", Json::array()}, {"model", "embed-v4.0"},
                {"input_type", "search_document"}, {"truncate", "END"}})
              .dump()};
}

RawExchange voyage_exchange() {
  return {"/embeddings",
          {{"Authorization", "Bearer pa-bench"}, {"Accept", "application/json"}, {"Content-Type", "application/json"}},
          Json({{"input", texts_of(1)}, {"model", "voyage-4-lite"}, {"input_type", "query"}}).dump()};
}

void BM_CohereEmbed1Raw(benchmark::State& state) {
  raw_json_one(state, cohere_exchange(), "\"float\":[[", kCohereDimensions);
}

void BM_CohereEmbed1RawAsync(benchmark::State& state) {
  raw_json_one(state, cohere_exchange(), "\"float\":[[", kCohereDimensions, true);
}

auto cohere_invoker() {
  zintra_ridizirad::em_invoker::CohereEMInvoker::Options options;
  options.model_name = "embed-v4.0";
  options.api_key = zintra_core::SecretStr("co-bench");
  options.base_url = fake_url();
  zintra_core::Kwargs defaults;
  defaults.set("truncate", "END");  // no deprecation line per call
  options.common.default_hyperparameters = defaults;
  return zintra_ridizirad::em_invoker::CohereEMInvoker::create(std::move(options));
}

void BM_CohereEmbed1Invoke(benchmark::State& state) {
  auto invoker = cohere_invoker();
  invoke_one(state, *invoker, kCohereDimensions);
}

void BM_VoyageEmbed1Raw(benchmark::State& state) {
  raw_json_one(state, voyage_exchange(), "\"embedding\":[", kVoyageDimensions);
}

void BM_VoyageEmbed1RawAsync(benchmark::State& state) {
  raw_json_one(state, voyage_exchange(), "\"embedding\":[", kVoyageDimensions, true);
}

auto voyage_invoker() {
  zintra_ridizirad::em_invoker::VoyageEMInvoker::Options options;
  options.model_name = "voyage-4-lite";
  options.api_key = zintra_core::SecretStr("pa-bench");
  options.model_kwargs = zintra_core::Kwargs{{"base_url", fake_url()}};
  return zintra_ridizirad::em_invoker::VoyageEMInvoker::create(std::move(options));
}

void BM_VoyageEmbed1Invoke(benchmark::State& state) {
  auto invoker = voyage_invoker();
  invoke_one(state, *invoker, kVoyageDimensions);
}

// The bare round trip of the one-text OpenAI call: nothing read out of the reply.
void BM_RoundTrip1(benchmark::State& state) {
  raw_loop(state, openai_exchange(1), [](std::string_view body) { benchmark::DoNotOptimize(body.data()); });
}

BENCHMARK(BM_CohereEmbed1Raw)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CohereEmbed1RawAsync)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CohereEmbed1Invoke)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_VoyageEmbed1Raw)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_VoyageEmbed1RawAsync)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_VoyageEmbed1Invoke)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RoundTrip1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// ---- Each call and its floors in pairs ----------------------------------------------------------

// The invokes above and both their floors in pairs, in one run: blocks of each side in turn, their
// CPU compared block by block (paired_kit.hpp; the figures are the counters cpu_x_raw and
// cpu_x_raw_async).
void paired_openai(benchmark::State& state, std::size_t count, int block) {
  auto invoker = openai_invoker();
  const auto read = [&state, count](std::string_view body) {
    std::vector<Vector> vectors = decode_openai(body);
    if (vectors.size() != count) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(vectors);
  };
  paired_calls(
      state, *invoker, contents_of(count), [count](const std::vector<Vector>& vectors) { return vectors.size() == count; },
      openai_exchange(count), read, block);
}

void paired_json_one(benchmark::State& state, auto& invoker, const RawExchange& exchange, std::string_view opening,
                     std::size_t dimensions) {
  const auto read = [&state, opening, dimensions](std::string_view body) {
    Vector vector = numbers_after(body, opening, dimensions);
    if (vector.size() != dimensions) state.SkipWithError("wrong vector");
    benchmark::DoNotOptimize(vector);
  };
  paired_calls(
      state, invoker, contents_of(1),
      [dimensions](const std::vector<Vector>& vectors) { return vectors.size() == 1 && vectors.front().size() == dimensions; },
      exchange, read, 16);
}

void BM_PairedOpenAIEmbed1(benchmark::State& state) { paired_openai(state, 1, 16); }
void BM_PairedOpenAIEmbed100(benchmark::State& state) { paired_openai(state, 100, 4); }
void BM_PairedCohereEmbed1(benchmark::State& state) {
  auto invoker = cohere_invoker();
  paired_json_one(state, *invoker, cohere_exchange(), "\"float\":[[", kCohereDimensions);
}
void BM_PairedVoyageEmbed1(benchmark::State& state) {
  auto invoker = voyage_invoker();
  paired_json_one(state, *invoker, voyage_exchange(), "\"embedding\":[", kVoyageDimensions);
}

BENCHMARK(BM_PairedOpenAIEmbed1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedOpenAIEmbed100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedCohereEmbed1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedVoyageEmbed1)->Unit(benchmark::kMillisecond);

// The reading of one Voyage reply alone (no exchange): json_loads and to_vector, the packed read of
// the whole reply, the read the invoker makes (a client's kept reader: room for the last reply's
// count, the members it never reads left out), and from_chars over its numbers. The Cohere pair
// reads the bench's Cohere reply both packed ways.
std::string voyage_reply_text() {
  zintra_test_support::RecordedRequest request;
  request.json = Json({{"input", texts_of(1)}});
  return voyage_reply(request).pieces.front().bytes;
}

void BM_VoyageReplyRead(benchmark::State& state) {
  const std::string text = voyage_reply_text();
  for (auto _ : state) {
    const Json reply = zintra_core::text::json_loads(text);
    Vector vector = zintra_ridizirad::em_invoker::to_vector(reply["data"][0]["embedding"], 0);
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_VoyageReplyRead)->Unit(benchmark::kMicrosecond);

void BM_VoyageReplyReadPacked(benchmark::State& state) {
  const std::string text = voyage_reply_text();
  for (auto _ : state) {
    zintra_clients::provider::PackedReply read = zintra_clients::provider::read_with_packed_numbers(
        text, {{"data"}, zintra_core::text::kAnyItem, {"embedding"}});
    Vector vector = zintra_ridizirad::em_invoker::provider_vector(read.reply["data"][0]["embedding"], 0, read);
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_VoyageReplyReadPacked)->Unit(benchmark::kMicrosecond);

void BM_VoyageReplyReadKept(benchmark::State& state) {
  const std::string text = voyage_reply_text();
  const zintra_clients::provider::PackedReader reader({{"data"}, zintra_core::text::kAnyItem, {"embedding"}}, {"index"});
  for (auto _ : state) {
    zintra_clients::provider::PackedReply read = reader.read(text);
    Vector vector = zintra_ridizirad::em_invoker::provider_vector(read.reply["data"][0]["embedding"], 0, read);
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_VoyageReplyReadKept)->Unit(benchmark::kMicrosecond);

std::string cohere_reply_text() {
  zintra_test_support::RecordedRequest request;
  request.json = Json({{"texts", texts_of(1)}});
  return cohere_reply(request).pieces.front().bytes;
}

void BM_CohereReplyReadPacked(benchmark::State& state) {
  const std::string text = cohere_reply_text();
  for (auto _ : state) {
    zintra_clients::provider::PackedReply read = zintra_clients::provider::read_with_packed_numbers(
        text, {{"embeddings"}, {"float"}, zintra_core::text::kAnyItem});
    Vector vector = zintra_ridizirad::em_invoker::provider_vector(read.reply["embeddings"]["float"][0], 0, read);
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_CohereReplyReadPacked)->Unit(benchmark::kMicrosecond);

void BM_CohereReplyReadKept(benchmark::State& state) {
  const std::string text = cohere_reply_text();
  const zintra_clients::provider::PackedReader reader({{"embeddings"}, {"float"}, zintra_core::text::kAnyItem}, {});
  for (auto _ : state) {
    zintra_clients::provider::PackedReply read = reader.read(text);
    Vector vector = zintra_ridizirad::em_invoker::provider_vector(read.reply["embeddings"]["float"][0], 0, read);
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_CohereReplyReadKept)->Unit(benchmark::kMicrosecond);

void BM_VoyageReplyFromChars(benchmark::State& state) {
  const std::string text = voyage_reply_text();
  static constexpr std::string_view opening = "\"embedding\":[";
  for (auto _ : state) {
    Vector vector = numbers_after(text, opening, kVoyageDimensions);
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_VoyageReplyFromChars)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return child_fake::run_benchmarks(argc, argv, serve_embeddings, fake); }
