// The AWS layer's hot paths beside their raw floors, measured in the same run:
// - signing a 10 MiB body (SigV4 hashes the body once) beside one OpenSSL SHA-256 pass over it;
//   the goal is within 1.2x;
// - decoding 10,000 contentBlockDelta event frames (~100-byte payloads) beside one zlib crc32 pass
//   over the same bytes; the goal is at least 2 M frames/s;
// - one 128 KiB frame of 32,000 headers (two-byte names, the most a frame may hold) beside a
//   frame of the same size with one header and the rest payload, and beside a frame of half as
//   many headers: the repeated-name check keeps the cost of a header constant, so twice the
//   headers cost twice the time.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <string>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/aws/event_stream.hpp"

namespace aws = zintra_clients::aws;

namespace {

const std::string& big_body() {
  static const std::string body(10 << 20, 'x');
  return body;
}

void BM_Sha256Pass10MiB(benchmark::State& state) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(big_body().data()), big_body().size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(big_body().size()));
}
BENCHMARK(BM_Sha256Pass10MiB)->Unit(benchmark::kMillisecond);

void BM_SignV4_10MiB(benchmark::State& state) {
  aws::Credentials credentials{.access_key_id = "AKIDEXAMPLE",
                               .secret_access_key = zintra_core::types::SecretStr("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")};
  zintra_clients::transport::Request request;
  request.method = "POST";
  request.url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/invoke";
  request.headers.set("Content-Type", "application/json");
  request.body = big_body();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    aws::sign_v4(request, credentials, "us-east-1", "bedrock", now);
    benchmark::DoNotOptimize(request.headers);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(big_body().size()));
}
BENCHMARK(BM_SignV4_10MiB)->Unit(benchmark::kMillisecond);

const std::string& delta_frames() {
  static const std::string frames = [] {
    using V = aws::EventHeaderValue;
    std::string out;
    for (int i = 0; i < 10000; ++i) {
      aws::EventMessage m;
      m.headers = {{":event-type", V{.type = V::Type::string, .bytes = "contentBlockDelta"}},
                   {":content-type", V{.type = V::Type::string, .bytes = "application/json"}},
                   {":message-type", V{.type = V::Type::string, .bytes = "event"}}};
      m.payload = R"({"contentBlockIndex":0,"delta":{"text":"Hello there, "},"p":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL"})";
      out += aws::encode_event_message(m);
    }
    return out;
  }();
  return frames;
}

void BM_Crc32Pass10kFrames(benchmark::State& state) {
  const std::string& bytes = delta_frames();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  }
  state.counters["frames/s"] = benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Crc32Pass10kFrames)->Unit(benchmark::kMicrosecond);

void BM_Decode10kFrames(benchmark::State& state) {
  const std::string& bytes = delta_frames();
  for (auto _ : state) {
    aws::EventStreamDecoder decoder;
    std::size_t count = 0;
    // As a body arrives: 16 KiB pieces.
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
      decoder.feed(std::string_view(bytes).substr(at, 16384));
      while (auto m = decoder.next()) {
        benchmark::DoNotOptimize(m->payload.data());
        ++count;
      }
    }
    if (count != 10000) state.SkipWithError("lost frames");
  }
  state.counters["frames/s"] = benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode10kFrames)->Unit(benchmark::kMicrosecond);

// One frame of `headers` boolean headers with two-byte names, padded by its payload to `size` bytes.
std::string frame_of_headers(std::size_t headers, std::size_t size) {
  using V = aws::EventHeaderValue;
  aws::EventMessage m;
  for (std::size_t i = 0; i < headers; ++i)
    m.headers.emplace_back(std::string{static_cast<char>('A' + i / 256), static_cast<char>(i % 256)},
                           V{.type = V::Type::bool_true, .integer = 1});
  const std::size_t used = 16 + 4 * headers;
  m.payload.assign(size > used ? size - used : 0, 'p');
  return aws::encode_event_message(m);
}

constexpr std::size_t kFrameSize = 16 + 4 * 32000;

void decode_one_frame(benchmark::State& state, const std::string& frame, std::size_t headers) {
  for (auto _ : state) {
    aws::EventStreamDecoder decoder;
    decoder.feed(frame);
    auto m = decoder.next();
    if (!m || m->headers.size() != headers) state.SkipWithError("frame not decoded");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
  state.counters["headers/s"] =
      benchmark::Counter(static_cast<double>(headers) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeFrameOf1Header128KiB(benchmark::State& state) {
  static const std::string frame = frame_of_headers(1, kFrameSize);
  decode_one_frame(state, frame, 1);
}
BENCHMARK(BM_DecodeFrameOf1Header128KiB)->Unit(benchmark::kMicrosecond);

void BM_DecodeFrameOf16000Headers(benchmark::State& state) {
  static const std::string frame = frame_of_headers(16000, kFrameSize);
  decode_one_frame(state, frame, 16000);
}
BENCHMARK(BM_DecodeFrameOf16000Headers)->Unit(benchmark::kMicrosecond);

void BM_DecodeFrameOf32000Headers128KiB(benchmark::State& state) {
  static const std::string frame = frame_of_headers(32000, kFrameSize);
  decode_one_frame(state, frame, 32000);
}
BENCHMARK(BM_DecodeFrameOf32000Headers128KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
