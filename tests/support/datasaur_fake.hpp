#pragma once
// FakeServer dressed as a Datasaur deployment: the OpenAI chat-completions wire, whose replies
// carry the retrieved contexts in a top-level "contexts" list (the entries are the deployment's:
// here "id", "content", "metadata" and "score", which the invoker passes through). The official
// `openai` SDK parses every reply shape here in tests/sdk_check.
//
// One scenario per base-URL path: POST /datasaur/<scenario>/chat/completions.
//   "cited"       text "Hello again." with contexts c1 and c2; streamed: the three-chunk stream
//                 below (text, text with contexts, text), finish reason, "[DONE]"
//   "choices"     two choices ("First.", "Second.") and contexts c1; streamed: their deltas
//   "usage-only"  the default text; streamed: its chunks, then a chunk of usage without choices
//   "delta-less"  streamed: a text chunk, a choice with a null delta and a finish reason, "[DONE]"
//   "error-chunk" streamed: a text chunk, then an error chunk
//   "cut"         streamed: one text chunk, then the body ends (no finish reason, no "[DONE]")
//   "empty"       streamed: nothing but "[DONE]"
//   "contexts-every-100"  streamed: kManyDeltas text chunks with a contexts chunk every 100
// The three-chunk stream: {"content": "Hel"}; {"content": "lo"} with contexts c1, c2;
// {"content": " again"}.
//
// Authentication: with a decrypter set (`Options::decrypt`, jwe_decrypt_compact with the derived
// key: the JWE code is the library's, which this support library does not link), every
// request's bearer token must decrypt with it, its protected header must read exactly
// {"alg": "dir", "enc": "A256GCM"}, its claims carry "iat" (not in the future), "exp" = "iat" +
// `expires_in`, "iss" = `issuer`, and no token may come twice; otherwise 401. Without one, the
// bearer token must equal `api_key` when that is set.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::datasaur_fake {

inline constexpr int kManyDeltas = 10000;

// The contexts c1 and c2.
Json context(int n);

struct Options {
  // A token's plaintext; throws when the token does not decrypt.
  std::function<std::string(const std::string& token)> decrypt;
  std::optional<std::string> api_key;
  std::int64_t expires_in = 3600;
  std::string issuer = "vudureve";
};

// The claims of every token the fake accepted, in arrival order.
struct Seen {
  std::mutex mutex;
  std::set<std::string> tokens;
  std::vector<Json> claims;
};

// Registers POST <prefix>/<scenario>/chat/completions for every scenario; returns what it saw.
std::shared_ptr<Seen> add_routes(FakeServer& server, Options options = {}, const std::string& prefix = "/datasaur");

}  // namespace zintra_test_support::datasaur_fake
