// The AWS layer's hot paths beside their raw floors, measured in the same run:
// - signing one Converse call's request through a session's memo beside the hashing alone that a
//   signature needs (SHA-256 of the body and of the canonical request, the HMAC);
// - signing a 10 MiB body (SigV4 hashes the body once) beside one OpenSSL SHA-256 pass over it;
//   the goal is within 1.2x;
// - decoding 10,000 contentBlockDelta event frames (~100-byte payloads) beside one zlib crc32 pass
//   over the same bytes; the goal is at least 2 M frames/s;
// - one 128 KiB frame of 32,000 headers (two-byte names, the most a frame may hold) beside a
//   frame of the same size with one header and the rest payload, and beside a frame of half as
//   many headers: the repeated-name check keeps the cost of a header constant, so twice the
//   headers cost twice the time.
#include <benchmark/benchmark.h>
// The low-level SHA-256 functions, which the signer runs (deprecated by OpenSSL 3, kept).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <zlib.h>

#include <string>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/aws/event_stream.hpp"

namespace aws = zintra_clients::aws;
using zintra_core::types::SecretStr;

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

// One Converse call's request as the layer signs it (its body, its one field), signed through a
// session's memo (the scope's key and the call's canonical request kept from the calls before),
// beside its raw floor: the hashing of a signature made afresh, OpenSSL's SHA-256 blocks over the
// body and over a canonical request of the same size and the string to sign's HMAC from a kept
// key's states (the memo's template hashes two blocks of the canonical request fewer).
constexpr const char* kConverseUrl =
    "http://127.0.0.1:40000/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse";
constexpr const char* kConverseBody = R"({"messages":[{"role":"user","content":[{"text":"Hi"}]}]})";

void BM_SignV4ConverseCall(benchmark::State& state) {
  const aws::Credentials credentials{.access_key_id = "AKIDEXAMPLE",
                                     .secret_access_key = SecretStr("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")};
  aws::SigningMemo memo;
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    zintra_clients::transport::Request request{.method = "POST", .url = kConverseUrl};
    request.headers.reserve(4);
    request.headers.add("Content-Type", "application/json");
    request.body = kConverseBody;
    aws::sign_v4(request, credentials, "us-east-1", "bedrock", now, memo);
    benchmark::DoNotOptimize(request.headers);
  }
}
BENCHMARK(BM_SignV4ConverseCall)->Unit(benchmark::kNanosecond);

void BM_HashingOfAConverseSignature(benchmark::State& state) {
  const std::string body = kConverseBody;
  // A canonical request's and a string to sign's sizes for this call.
  const std::string canonical(345, 'c');
  const std::string to_sign(138, 's');
  // The kept key's inner and outer states, as a signature's MAC goes on from them.
  SHA256_CTX inner_key, outer_key;
  SHA256_Init(&inner_key);
  SHA256_Update(&inner_key, std::string(64, '\x36').data(), 64);
  SHA256_Init(&outer_key);
  SHA256_Update(&outer_key, std::string(64, '\x5c').data(), 64);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  auto hash = [&](std::string_view text) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, text.data(), text.size());
    SHA256_Final(digest, &ctx);
  };
  for (auto _ : state) {
    zintra_clients::transport::Request request{.method = "POST", .url = kConverseUrl};
    request.headers.reserve(4);
    request.headers.add("Content-Type", "application/json");
    request.body = body;
    hash(request.body);
    hash(canonical);
    SHA256_CTX mac = inner_key;
    SHA256_Update(&mac, to_sign.data(), to_sign.size());
    SHA256_Final(digest, &mac);
    mac = outer_key;
    SHA256_Update(&mac, digest, sizeof digest);
    SHA256_Final(digest, &mac);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(request.headers);
  }
}
BENCHMARK(BM_HashingOfAConverseSignature)->Unit(benchmark::kNanosecond);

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
