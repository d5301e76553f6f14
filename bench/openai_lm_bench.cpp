// The OpenAI Responses invoker: a streamed invoke of 10,000 text deltas and a small non-streamed
// invoke, each beside its raw baseline in the same run (SSE parsing and a memchr scan of the same
// bytes; a bare HttpClient::send of the same request), plus the stream processing over events
// already in memory, which separates the invoker's share from the transport's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <unistd.h>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/fake_server.hpp"
#include "persistent_invoke_kit.hpp"
#include "support/openai_fake.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/sse.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace {

using namespace zintra_clients::transport;
using zintra_core::Json;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_ridizirad::lm_invoker::OpenAILMInvoker;
using zintra_ridizirad::output_transformer::OutputTransformerChain;
using zintra_ridizirad::schema::LMOutput;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::openai_fake;

constexpr int kTextDeltas = 10000;

std::string sse_event(const Json& data) { return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n"; }

// A Responses stream as the API writes it: created, the message's part, 10,000 text deltas (each
// ~230 bytes of event), the done events and the completed response.
const std::string& responses_stream() {
  static const std::string stream = [] {
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    int seq = 0;
    auto event = [&](const std::string& type, Json fields) {
      Json data = {{"type", type}, {"sequence_number", seq++}};
      data.update(fields);
      return sse_event(data);
    };
    Json ids = {{"item_id", "msg_67c9fdcecf488190bdd9a0409de3a1ec07b8b0ad4e5eb654"}, {"output_index", 0}, {"content_index", 0}};
    std::string s = event("response.created", {{"response", fake::response_object("gpt-4.1-mini", "in_progress", Json::array(), nullptr)}});
    Json added = ids;
    added["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
    s += event("response.content_part.added", added);
    std::string text;
    for (int i = 0; i < kTextDeltas; ++i) {
      Json delta = ids;
      delta["delta"] = words[i % 10];
      delta["logprobs"] = Json::array();
      text += words[i % 10];
      s += event("response.output_text.delta", delta);
    }
    Json done = ids;
    done["text"] = text;
    s += event("response.output_text.done", done);
    Json item = {{"id", ids["item_id"]}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
                 {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}}}};
    s += event("response.completed",
               {{"response", fake::response_object("gpt-4.1-mini", "completed", Json::array({item}), fake::responses_usage())}});
    return s;
  }();
  return stream;
}
constexpr int kStreamEvents = kTextDeltas + 4;

std::vector<std::string> pieces_of(const std::string& stream) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < stream.size(); i += 16384) pieces.push_back(stream.substr(i, 16384));
  return pieces;
}

// A chain without transformers whose emitter does nothing.
// A coroutine handler that does nothing, or (`synchronous`) a synchronous one.
std::shared_ptr<zintra_core::EventEmitter> noop_emitter(bool synchronous = false) {
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  if (synchronous) {
    emitter->add_sync_handler([](const zintra_core::schema::Event&) {});
  } else {
    emitter->add_handler([](const zintra_core::schema::Event&) -> Task<void> { co_return; });
  }
  return emitter;
}

FakeServer& loopback_server() {
  static FakeServer server;
  return server;
}

OpenAILMInvoker::Options options_for(const std::string& base_url) {
  OpenAILMInvoker::Options options;
  options.model_name = "gpt-4.1-mini";
  options.api_key = zintra_core::SecretStr("sk-bench");
  options.base_url = base_url;
  return options;
}

// ---- Baselines ------------------------------------------------------------------------------

void BM_RawSseParse(benchmark::State& state) {
  const std::string& stream = responses_stream();
  std::size_t events = 0;
  for (auto _ : state) {
    SseParser parser;
    for (std::size_t i = 0; i < stream.size(); i += 16384) {
      parser.feed(std::string_view(stream).substr(i, 16384));
      while (auto e = parser.next()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_RawSseParse)->Unit(benchmark::kMillisecond);

// The same parsing as the streams read: events parsed when asked for and handed out as views into
// the parser's buffer, no copy per event.
void BM_RawSseParseViews(benchmark::State& state) {
  const std::string& stream = responses_stream();
  std::size_t events = 0;
  for (auto _ : state) {
    SseParser parser;
    for (std::size_t i = 0; i < stream.size(); i += 16384) {
      parser.append(std::string_view(stream).substr(i, 16384));
      while (auto e = parser.next_view()) {
        benchmark::DoNotOptimize(e->data.data());
        ++events;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_RawSseParseViews)->Unit(benchmark::kMillisecond);

// The floor of any SSE parser: finding every line end of the same bytes with memchr.
void BM_MemchrLineScan(benchmark::State& state) {
  const std::string& stream = responses_stream();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = stream.data();
    const char* end = p + stream.size();
    while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      p = static_cast<const char*>(found) + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_MemchrLineScan)->Unit(benchmark::kMillisecond);

// ---- The invoker's stream processing over events in memory ----------------------------------

class Events : public zintra_clients::transport::AsyncStream<Json> {
 public:
  explicit Events(const std::vector<Json>& events) : events_(events) {}
  Task<std::optional<Json>> next() override {
    if (index_ == events_.size()) co_return std::nullopt;
    co_return events_[index_++];
  }

 private:
  const std::vector<Json>& events_;
  std::size_t index_ = 0;
};

class BenchInvoker : public OpenAILMInvoker {
 public:
  using OpenAILMInvoker::OpenAILMInvoker;
  static std::shared_ptr<BenchInvoker> create(Options options) { return make<BenchInvoker>(std::move(options)); }
  using OpenAILMInvoker::process_streaming_output;
  using OpenAILMInvoker::process_standard_output;
  using OpenAILMInvoker::process_standard_reply;
};

void stream_processing_from_parsed_events(benchmark::State& state, bool synchronous) {
  std::vector<Json> events;
  SseParser parser;
  parser.feed(responses_stream());
  while (auto e = parser.next()) events.push_back(zintra_core::parse_json(e->data));
  auto invoker = BenchInvoker::create(options_for("http://127.0.0.1:1/v1"));
  OutputTransformerChain chain({}, noop_emitter(synchronous));
  for (auto _ : state) {
    Events stream(events);
    auto output = syncify(invoker->process_streaming_output(stream, chain));
    benchmark::DoNotOptimize(output);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(events.size() * state.iterations()));
}
void BM_StreamProcessingFromParsedEvents(benchmark::State& state) { stream_processing_from_parsed_events(state, false); }
BENCHMARK(BM_StreamProcessingFromParsedEvents)->Unit(benchmark::kMillisecond);
void BM_StreamProcessingFromParsedEventsSyncHandler(benchmark::State& state) {
  stream_processing_from_parsed_events(state, true);
}
BENCHMARK(BM_StreamProcessingFromParsedEventsSyncHandler)->Unit(benchmark::kMillisecond);

// ---- A streamed invoke from the loopback fake -------------------------------------------------

void streamed_invoke_from_loopback(benchmark::State& state, bool synchronous) {
  FakeServer& server = loopback_server();
  const auto pieces = pieces_of(responses_stream());
  auto invoker = OpenAILMInvoker::create(options_for(server.base_url() + "/stream/v1"));
  auto emitter = noop_emitter(synchronous);
  for (auto _ : state) {
    state.PauseTiming();
    server.on("POST", "/stream/v1/responses", {Reply::chunks(pieces, "text/event-stream")});
    state.ResumeTiming();
    auto output = syncify(invoker->invoke("Tell me a story.", {.event_emitter = emitter}));
    if (output.text().size() < static_cast<std::size_t>(kTextDeltas)) state.SkipWithError("wrong output");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kStreamEvents) * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(responses_stream().size() * state.iterations()));
}
void BM_StreamedInvokeFromLoopback(benchmark::State& state) { streamed_invoke_from_loopback(state, false); }
BENCHMARK(BM_StreamedInvokeFromLoopback)->Unit(benchmark::kMillisecond);
void BM_StreamedInvokeFromLoopbackSyncHandler(benchmark::State& state) { streamed_invoke_from_loopback(state, true); }
BENCHMARK(BM_StreamedInvokeFromLoopbackSyncHandler)->Unit(benchmark::kMillisecond);

// ---- One event holding a long text -----------------------------------------------------------

// A Responses stream whose one text delta holds range(0) MiB, the completed response carrying the
// same text, as a hostile or merely verbose server may send it. A stream read must stay linear in
// its bytes: the streamed invoke is measured beside the raw SSE read of the same bytes over the
// same loopback (BM_RawSseReadOfOneLongEvent), and the 64 MiB case beside the 16 MiB one.
const std::string& long_event_stream(std::size_t mib) {
  static std::map<std::size_t, std::string> streams;
  std::string& s = streams[mib];
  if (!s.empty()) return s;
  const std::string text(mib << 20, 'a');
  Json ids = {{"item_id", "msg_long"}, {"output_index", 0}, {"content_index", 0}};
  s = sse_event({{"type", "response.created"}, {"sequence_number", 0},
                 {"response", fake::response_object("gpt-4.1-mini", "in_progress", Json::array(), nullptr)}});
  Json delta = ids;
  delta.update({{"type", "response.output_text.delta"}, {"sequence_number", 1}, {"delta", text}, {"logprobs", Json::array()}});
  s += sse_event(delta);
  Json item = {{"id", "msg_long"}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
               {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}}}};
  s += sse_event({{"type", "response.completed"}, {"sequence_number", 2},
                  {"response", fake::response_object("gpt-4.1-mini", "completed", Json::array({item}), fake::responses_usage())}});
  return s;
}

// The route of the stream of `mib` MiB ("/long16/v1"), set up once: the fake answers every request
// to it with the same stream. (The fake takes the first route that matches a path, so a route
// added per iteration, or one path for both sizes, would answer every request with the first
// reply set up: the 64 MiB case run after the 16 MiB one would read the 16 MiB stream.)
std::string long_event_route(std::size_t mib) {
  static std::map<std::size_t, std::string> routes;
  std::string& prefix = routes[mib];
  if (prefix.empty()) {
    prefix = "/long" + std::to_string(mib) + "/v1";
    loopback_server().on("POST", prefix + "/responses", {Reply::chunks(pieces_of(long_event_stream(mib)), "text/event-stream")});
  }
  return prefix;
}

// The text of the output's first text item, without a copy.
std::size_t text_size(const LMOutput& output) {
  for (const auto& item : output.outputs)
    if (const auto* text = std::get_if<std::string>(&item.output)) return text->size();
  return 0;
}

void BM_StreamedInvokeOfOneLongEvent(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  FakeServer& server = loopback_server();
  auto invoker = OpenAILMInvoker::create(options_for(server.base_url() + long_event_route(mib)));
  auto emitter = noop_emitter(true);
  for (auto _ : state) {
    auto output = syncify(invoker->invoke("Tell me a long story.", {.event_emitter = emitter}));
    if (text_size(output) != (mib << 20)) state.SkipWithError("wrong output");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(long_event_stream(mib).size() * state.iterations()));
}
BENCHMARK(BM_StreamedInvokeOfOneLongEvent)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The baseline: the same bytes from the same route, read as SSE events (views) by a bare
// HttpClient, nothing parsed as JSON.
void BM_RawSseReadOfOneLongEvent(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  FakeServer& server = loopback_server();
  const std::string url = server.base_url() + long_event_route(mib) + "/responses";
  for (auto _ : state) {
    const std::size_t bytes = syncify([&]() -> Task<std::size_t> {
      HttpClient client(co_await boost::asio::this_coro::executor, ClientOptions{.proxy = {.from_environment = false}});
      Request request{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
      auto opening = client.stream_sse(std::move(request));
      auto events = co_await std::move(opening);
      std::size_t total = 0;
      while (true) {
        auto reading = events->next_view();
        auto event = co_await std::move(reading);
        if (!event) break;
        total += event->data.size();
      }
      co_return total;
    }());
    if (bytes < 2 * (mib << 20)) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(long_event_stream(mib).size() * state.iterations()));
}
BENCHMARK(BM_RawSseReadOfOneLongEvent)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// ---- A small non-streamed invoke --------------------------------------------------------------

const std::string& small_reply() {
  static const std::string body = [] {
    Json item = {{"id", "msg_1"}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
                 {"content", {{{"type", "output_text"}, {"text", "Paris."}, {"annotations", Json::array()}}}}};
    return fake::response_object("gpt-4.1-mini", "completed", Json::array({item}), fake::responses_usage()).dump();
  }();
  return body;
}

void answer_always(FakeServer& server, const std::string& path) {
  server.on("POST", path, [](const zintra_test_support::RecordedRequest&) { return Reply::text(small_reply(), 200, "application/json"); });
}

// The small reply's body into LMOutput, in memory: the invoker's read (the members the output is
// built from, the rest scanned) beside the whole tree the standard road used to read.
void BM_StandardReplyFields(benchmark::State& state) {
  auto invoker = BenchInvoker::create(options_for("http://127.0.0.1:1/v1"));
  for (auto _ : state) {
    auto output = invoker->process_standard_reply(small_reply());
    if (output.text() != "Paris.") state.SkipWithError("wrong output");
  }
}
BENCHMARK(BM_StandardReplyFields)->Unit(benchmark::kMicrosecond);

void BM_StandardReplyWholeTree(benchmark::State& state) {
  auto invoker = BenchInvoker::create(options_for("http://127.0.0.1:1/v1"));
  for (auto _ : state) {
    auto output = invoker->process_standard_output(zintra_core::text::json_loads(small_reply()));
    if (output.text() != "Paris.") state.SkipWithError("wrong output");
  }
}
BENCHMARK(BM_StandardReplyWholeTree)->Unit(benchmark::kMicrosecond);

// Small invokes one after another, each answer checked.
Task<void> small_invokes(benchmark::State& state, OpenAILMInvoker& invoker) {
  for (auto _ : state) {
    auto pending = invoker.invoke("What is the capital of France?");
    auto output = co_await std::move(pending);
    if (output.text() != "Paris.") state.SkipWithError("wrong output");
  }
}

// ---- Kept connections, the fake in a process of its own ------------------------------------------
//
// The invoke road beside its raw floors over a kept connection. The fake answers from a child
// process (started first in main), so the CPU column (the process's) is the client's alone.

child_fake::ChildFake* small_fake = nullptr;

// The small reply, and under /stream/v1 the 10,000-delta stream (cut into 16 KiB pieces) to every call.
void serve_small(FakeServer& server) {
  answer_always(server, "/small/v1/responses");
  server.on("POST", "/stream/v1/responses", [pieces = pieces_of(responses_stream())](const zintra_test_support::RecordedRequest&) {
    return Reply::chunks(pieces, "text/event-stream");
  });
}

// The invoke road, formatting, request body, send over a kept connection, and parsing into LMOutput:
// the persistent client keeps its own connection (no HTTP client of the caller's), made by a first
// invoke before the measured ones ("connects": those made while measuring).
void BM_InvokePersistent(benchmark::State& state) {
  const child_fake::ChildFake& server = *small_fake;
  persistent_invoke_kit::persistent_invokes(
      state,
      [&](zintra_ridizirad::schema::ClientConfigPtr config) {
        auto options = options_for(server.base_url() + "/small/v1");
        options.common.client_config = std::move(config);
        return OpenAILMInvoker::create(std::move(options));
      },
      "What is the capital of France?", "Paris.", server);
}
BENCHMARK(BM_InvokePersistent)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same invokes and the raw floor (BM_RawBeastLoop's) in pairs, in one run: blocks of each side
// in turn, their CPU compared block by block (paired_kit.hpp; the figures are the counters).
void BM_PairedInvokePersistent(benchmark::State& state) {
  const child_fake::ChildFake& server = *small_fake;
  syncify([&]() -> Task<void> {
    auto options = options_for(server.base_url() + "/small/v1");
    options.common.client_config = zintra_ridizirad::schema::ClientConfig::create(
        {.lifecycle = zintra_ridizirad::schema::ClientLifecycle::PERSISTENT});
    auto invoker = OpenAILMInvoker::create(std::move(options));
    auto first = invoker->invoke("What is the capital of France?");
    co_await std::move(first);
    auto measuring = persistent_invoke_kit::paired_invokes(state, *invoker, "What is the capital of France?", "Paris.", server);
    co_await std::move(measuring);
  }());
}
BENCHMARK(BM_PairedInvokePersistent)->Unit(benchmark::kMillisecond);

// The streamed invoke of the 10,000 deltas over a persistent client's kept connection, every event
// handed to a coroutine handler that does nothing; the process's CPU is the client's alone. The
// peer of openai-node's `responses.create({stream: true})` (scripts/peer-bench.sh).
void BM_StreamedInvokeKeptFromChildFake(benchmark::State& state) {
  auto options = options_for(small_fake->base_url() + "/stream/v1");
  options.common.client_config = zintra_ridizirad::schema::ClientConfig::create(
      {.lifecycle = zintra_ridizirad::schema::ClientLifecycle::PERSISTENT});
  auto invoker = OpenAILMInvoker::create(std::move(options));
  auto emitter = noop_emitter();
  syncify([&]() -> Task<void> {
    // The first invoke opens the connection, outside the measured loop.
    auto first = invoker->invoke("Tell me a story.", {.event_emitter = emitter});
    co_await std::move(first);
    for (auto _ : state) {
      auto pending = invoker->invoke("Tell me a story.", {.event_emitter = emitter});
      auto output = co_await std::move(pending);
      if (output.text().size() < static_cast<std::size_t>(kTextDeltas)) state.SkipWithError("wrong output");
    }
  }());
  state.SetItemsProcessed(static_cast<std::int64_t>(kStreamEvents) * state.iterations());
}
BENCHMARK(BM_StreamedInvokeKeptFromChildFake)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The raw baseline: HttpClient::send of the same request bytes over a kept connection, the reply
// read whole and not parsed.
void BM_RawHttpSend(benchmark::State& state) {
  const std::string body =
      R"({"model":"gpt-4.1-mini","input":[{"role":"user","content":[{"type":"input_text","text":"What is the capital of France?"}]}],"stream":false})";
  const std::string url = small_fake->base_url() + "/small/v1/responses";
  syncify([&]() -> Task<void> {
    HttpClient client(co_await boost::asio::this_coro::executor, ClientOptions{.proxy = {.from_environment = false}});
    for (auto _ : state) {
      Request request{.method = "POST",
                      .url = url,
                      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}},
                      .body = body};
      auto pending = client.send(std::move(request));
      auto response = co_await std::move(pending);
      benchmark::DoNotOptimize(response.body.data());
    }
  }());
}
BENCHMARK(BM_RawHttpSend)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// One kept connection, the invoker's request (as the fake received it) written and the reply read
// whole, nothing else: no pool, no timeouts, no parsing of the JSON.
void BM_RawBeastLoop(benchmark::State& state) {
  const child_fake::ChildFake& server = *small_fake;
  {
    auto invoker = OpenAILMInvoker::create(options_for(server.base_url() + "/small/v1"));
    syncify(invoker->invoke("What is the capital of France?"));
  }
  persistent_invoke_kit::raw_beast_loop(state, server, persistent_invoke_kit::last_request(server));
}
BENCHMARK(BM_RawBeastLoop)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same with the default (ephemeral) lifecycle: a client and a connection per call.
void BM_InvokeEphemeral(benchmark::State& state) {
  FakeServer& server = loopback_server();
  answer_always(server, "/small/v1/responses");
  auto invoker = OpenAILMInvoker::create(options_for(server.base_url() + "/small/v1"));
  syncify(small_invokes(state, *invoker));
}
BENCHMARK(BM_InvokeEphemeral)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Raw Beast loops of the invoker's own request ---------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The request a small invoke sends, as the fake received it: the raw loops write the same head
// fields and body, building the request each time as a client does.
using persistent_invoke_kit::SentRequest;

SentRequest invoker_request(FakeServer& server, const std::string& prefix) {
  answer_always(server, prefix + "/v1/responses");
  auto invoker = OpenAILMInvoker::create(options_for(server.base_url() + prefix + "/v1"));
  syncify(invoker->invoke("What is the capital of France?"));
  return persistent_invoke_kit::last_request(server);
}

asio::ip::tcp::endpoint endpoint_of(const FakeServer& server) {
  return {asio::ip::make_address("127.0.0.1"), server.port()};
}

// A connection per request: connect, write, read whole, close.
void BM_RawBeastEphemeral(benchmark::State& state) {
  FakeServer& server = loopback_server();
  const auto request = invoker_request(server, "/small");
  asio::io_context io;
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      beast::tcp_stream stream(io);
      co_await stream.async_connect(endpoint_of(server), asio::use_awaitable);
      stream.socket().set_option(asio::ip::tcp::no_delay(true));
      beast::flat_buffer buffer;
      auto message = request.build();
      co_await bhttp::async_write(stream, message, asio::use_awaitable);
      bhttp::response<bhttp::string_body> response;
      co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
      benchmark::DoNotOptimize(response.body().data());
      beast::error_code ec;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }, asio::use_future);
  io.run();
  done.get();
}
BENCHMARK(BM_RawBeastEphemeral)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- TLS: a client and a connection per call ----------------------------------------------------

FakeServer& tls_server() {
  static FakeServer server({.tls = true});
  return server;
}

// The default lifecycle over TLS: the invoker's fresh client verifies the fake's certificate
// against the test CA, which SSL_CERT_FILE names.
void BM_InvokeEphemeralTls(benchmark::State& state) {
  FakeServer& server = tls_server();
  answer_always(server, "/small/v1/responses");
  static const std::string ca_file = [] {
    std::string path = "/tmp/openai_lm_bench_ca_" + std::to_string(::getpid()) + ".pem";
    std::ofstream(path) << FakeServer::ca_pem();
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    return path;
  }();
  auto invoker = OpenAILMInvoker::create(options_for(server.base_url() + "/small/v1"));
  syncify(small_invokes(state, *invoker));
}
BENCHMARK(BM_InvokeEphemeralTls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The raw baseline over TLS: connect, handshake (peer verified), write, read whole, close.
void BM_RawBeastEphemeralTls(benchmark::State& state) {
  FakeServer& server = tls_server();
  const auto request = invoker_request(server, "/small");
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(FakeServer::ca_pem()));
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::io_context io;
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      beast::ssl_stream<beast::tcp_stream> stream(io, tls);
      stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      co_await beast::get_lowest_layer(stream).async_connect(endpoint_of(server), asio::use_awaitable);
      beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true));
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      beast::flat_buffer buffer;
      auto message = request.build();
      co_await bhttp::async_write(stream, message, asio::use_awaitable);
      bhttp::response<bhttp::string_body> response;
      co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
      benchmark::DoNotOptimize(response.body().data());
      beast::error_code ec;
      beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }, asio::use_future);
  io.run();
  done.get();
}
BENCHMARK(BM_RawBeastEphemeralTls)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return child_fake::run_benchmarks(argc, argv, serve_small, small_fake); }
