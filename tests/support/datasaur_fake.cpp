/*
 * Builds canned chat-completion replies and serves them over POST routes on a FakeServer, one
 * route per scenario name. A request first passes the authorization check, which answers 401 on
 * refusal. Its "stream" flag then picks either a single JSON body or a scripted list of
 * server-sent events. The routes of one registration share a mutex-guarded record of accepted
 * tokens and their claims, which the caller also receives.
 */
#include "support/datasaur_fake.hpp"

#include <chrono>

#include "zintra_core/text/base64.hpp"

namespace zintra_test_support::datasaur_fake {

namespace {

constexpr Ms kGap{2};
// Each name is both a URL segment and the key that stream_of compares against. A name added only
// here gets a route whose stream has no events at all.
const char* const kScenarios[] = {"cited", "choices", "usage-only", "delta-less", "error-chunk", "cut", "empty",
                                  "contexts-every-100"};

Json usage() { return {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}; }

// Null `contexts` leaves the key out of the body altogether, rather than sending it as null.
Json completion(Json choices, Json contexts) {
  Json body = {{"id", "chatcmpl-ds-0001"}, {"object", "chat.completion"}, {"created", 1741570283}, {"model", "datasaur-deployment"},
               {"choices", std::move(choices)}, {"usage", usage()}};
  if (!contexts.is_null()) body["contexts"] = std::move(contexts);
  return body;
}

Json choice(int index, const char* text) {
  return {{"index", index}, {"message", {{"role", "assistant"}, {"content", text}}}, {"logprobs", nullptr}, {"finish_reason", "stop"}};
}

Json chunk(Json choices) {
  return {{"id", "chatcmpl-ds-0001"}, {"object", "chat.completion.chunk"}, {"created", 1741570283},
          {"model", "datasaur-deployment"}, {"choices", std::move(choices)}};
}

// With `finish` left at its default, the choice carries "finish_reason": null, which marks it as
// still running. The closing chunk passes an empty delta and "stop".
Json delta(int index, Json d, Json finish = nullptr) {
  return Json::array({{{"index", index}, {"delta", std::move(d)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish)}}});
}

SseScriptEvent event(const Json& data) { return {.data = data.dump(), .delay = kGap}; }
SseScriptEvent done() { return {.data = "[DONE]", .delay = kGap}; }

std::vector<SseScriptEvent> stream_of(const std::string& scenario) {
  std::vector<SseScriptEvent> e;
  if (scenario == "cited") {
    e.push_back(event(chunk(delta(0, {{"role", "assistant"}, {"content", "Hel"}}))));
    Json second = chunk(delta(0, {{"content", "lo"}}));
    // The contexts sit at the top level of the chunk, beside "choices", so they are added after
    // the delta has been wrapped.
    second["contexts"] = Json::array({context(1), context(2)});
    e.push_back(event(second));
    e.push_back(event(chunk(delta(0, {{"content", " again."}}))));
    e.push_back(event(chunk(delta(0, Json::object(), "stop"))));
    e.push_back(done());
  } else if (scenario == "choices") {
    e.push_back(event(chunk(delta(0, {{"content", "First."}}))));
    e.push_back(event(chunk(delta(0, Json::object(), "stop"))));
    e.push_back(event(chunk(delta(1, {{"content", "Second."}}))));
    Json last = chunk(delta(1, Json::object(), "stop"));
    last["contexts"] = Json::array({context(1)});
    e.push_back(event(last));
    e.push_back(done());
  } else if (scenario == "usage-only") {
    e.push_back(event(chunk(delta(0, {{"content", "Hello again."}}))));
    e.push_back(event(chunk(delta(0, Json::object(), "stop"))));
    Json last = chunk(Json::array());
    last["usage"] = usage();
    e.push_back(event(last));
    e.push_back(done());
  } else if (scenario == "delta-less") {
    e.push_back(event(chunk(delta(0, {{"content", "Hello again."}}))));
    // Written out by hand because this choice has a null delta and no "logprobs" key, unlike what
    // the other closing chunks send.
    e.push_back(event(chunk(Json::array({{{"index", 0}, {"delta", nullptr}, {"finish_reason", "stop"}}}))));
    e.push_back(done());
  } else if (scenario == "error-chunk") {
    e.push_back(event(chunk(delta(0, {{"content", "Hel"}}))));
    e.push_back(event(Json{{"error", {{"code", 500}, {"message", "The retriever failed."}}}}));
  } else if (scenario == "cut") {
    e.push_back(event(chunk(delta(0, {{"content", "Hel"}}))));
  } else if (scenario == "empty") {
    e.push_back(done());
  } else if (scenario == "contexts-every-100") {
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
    for (int i = 0; i < kManyDeltas; ++i) {
      Json c = chunk(delta(0, {{"content", words[i % 10]}}));
      // Contexts ride on the last text chunk of each hundred: i = 99, 199, up to 9999, so 100 of
      // the 10,000 chunks carry them.
      if (i % 100 == 99) c["contexts"] = Json::array({context(1)});
      // No kGap here: 2 ms before each of 10,000 events would add about 20 seconds to the stream.
      e.push_back({.data = c.dump()});
    }
    e.push_back({.data = chunk(delta(0, Json::object(), "stop")).dump()});
    e.push_back({.data = "[DONE]"});
  }
  return e;
}

// Scenarios without a branch of their own, "error-chunk" and "cut" included, get the plain
// completion, so their failures show only when streaming.
Json standard_of(const std::string& scenario) {
  if (scenario == "choices") return completion(Json::array({choice(0, "First."), choice(1, "Second.")}), Json::array({context(1)}));
  if (scenario == "cited") return completion(Json::array({choice(0, "Hello again.")}), Json::array({context(1), context(2)}));
  return completion(Json::array({choice(0, "Hello again.")}), nullptr);
}

Reply unauthorized(const std::string& why) {
  return Reply::json({{"error", {{"message", "Unauthorized: " + why}, {"type", "invalid_request_error"}, {"param", nullptr},
                                 {"code", "invalid_api_key"}}}},
                     401);
}

// nullopt when the request may pass, else the refusal.
std::optional<Reply> check_auth(const RecordedRequest& req, const Options& options, Seen& seen) {
  const std::string authorization = req.header("authorization").value_or("");
  // A missing header has become an empty string and fails this prefix test too. The match is
  // case-sensitive, and the 7 below is the length of "Bearer ".
  if (authorization.rfind("Bearer ", 0) != 0) return unauthorized("no bearer token");
  const std::string token = authorization.substr(7);
  if (options.decrypt) {
    Json claims;
    try {
      // A decrypter that throws and a plaintext that is not JSON end in the same refusal.
      claims = Json::parse(options.decrypt(token));
    } catch (const std::exception&) {
      return unauthorized("the token does not decrypt");
    }
    auto header = zintra_core::text::base64url_decode(token.substr(0, token.find('.')));
    // The decoded text is compared character for character, so the same header with other spacing
    // or key order is refused.
    if (!header || *header != R"({"alg": "dir", "enc": "A256GCM"})") return unauthorized("unexpected protected header");
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The order matters: "iat" is read as an integer only once the claims are known to be an
    // object holding one. A missing "exp" or "iss" becomes null and fails its comparison.
    if (!claims.is_object() || !claims.value("iat", Json()).is_number_integer() || claims["iat"].get<std::int64_t>() > now ||
        claims.value("exp", Json()) != claims["iat"].get<std::int64_t>() + options.expires_in ||
        claims.value("iss", Json()) != options.issuer)
      return unauthorized("unexpected claims");
    std::lock_guard lock(seen.mutex);
    // Reached only after the other checks, so a refused token is not recorded. One lock covers
    // both the insert and the append, keeping `tokens` and `claims` in step.
    if (!seen.tokens.insert(token).second) return unauthorized("a token came twice");
    seen.claims.push_back(claims);
  } else if (options.api_key && token != *options.api_key) {
    return unauthorized("wrong key");
  }
  return std::nullopt;
}

}  // namespace

// Any `n` other than 1 takes the second text and score: context(2) has id "c2", source
// "doc-2.pdf", page 2 and score 0.78.
Json context(int n) {
  return {{"id", "c" + std::to_string(n)},
          {"content", n == 1 ? "Datasaur labels data." : "Projects hold documents."},
          {"metadata", {{"source", "doc-" + std::to_string(n) + ".pdf"}, {"page", n}}},
          {"score", n == 1 ? 0.91 : 0.78}};
}

std::shared_ptr<Seen> add_routes(FakeServer& server, Options options, const std::string& prefix) {
  // One record serves all the routes, so a token accepted under one scenario is refused under
  // another. The handlers share its ownership and hold their own copies of the options and the
  // scenario name, so they stay valid after this function returns.
  auto seen = std::make_shared<Seen>();
  for (const char* scenario : kScenarios) {
    server.on("POST", prefix + "/" + scenario + "/chat/completions",
              [options, seen, scenario = std::string(scenario)](const RecordedRequest& req) {
                if (auto refused = check_auth(req, options, *seen)) return *refused;
                const bool stream = req.json && req.json->value("stream", false);
                if (!stream) return Reply::json(standard_of(scenario));
                return Reply::sse(stream_of(scenario));
              });
  }
  return seen;
}

}  // namespace zintra_test_support::datasaur_fake
