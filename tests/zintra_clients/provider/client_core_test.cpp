// The shared provider base through a small layer of its own against the loopback fake: the
// request a call becomes (query, headers, body, the caller's extra_*), the signing seam, the
// status and transport errors of the family with the key blanked, the SDK retry policy, closed
// clients, refused heads, and the pager's stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_clients/google/errors.hpp"
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::provider {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

constexpr const char* kKey = "tl-key-CANARY-51c9a2";

const ErrorFamily& family() {
  static const ErrorFamily table({
      .parents = {{"tl.APIError", "tl.TLError"},
                  {"tl.APIStatusError", "tl.APIError"},
                  {"tl.RateLimitError", "tl.APIStatusError"},
                  {"tl.OverloadedError", "tl.APIStatusError"},
                  {"tl.InternalServerError", "tl.APIStatusError"},
                  {"tl.APIConnectionError", "tl.APIError"},
                  {"tl.APITimeoutError", "tl.APIConnectionError"}},
      .statuses = {{429, 429, "tl.RateLimitError"}, {529, 529, "tl.OverloadedError"}, {500, 599, "tl.InternalServerError"}},
      .other_status = "tl.APIStatusError",
      .status_base = "tl.APIStatusError",
      .connection_error = "tl.APIConnectionError",
      .timeout_error = "tl.APITimeoutError",
  });
  return table;
}

// A layer as a new provider writes it: its key header, its error table, a signer in `finish`.
class TestLayer final : public Layer {
 public:
  TestLayer() : Layer({"tags"}) {}
  const ErrorFamily& errors() const override { return family(); }
  void write_headers(transport::Headers& h, const ApiRequest& api, const CallOptions& call,
                     const ClientOptions& options, CallState&) const override {
    h.set("X-Key", options.api_key->get_secret_value());
    if (call.own.contains("tags")) h.set("X-Tags", param_text(call.own["tags"]));
    for (const auto& [name, value] : options.default_headers) h.set(name, value);
    for (const auto& [name, value] : api.headers) h.set(name, value);
  }
  // What a request signer sees: the final method, URL, headers and body.
  void finish(transport::Request& request, CallState& state) const override {
    if (!sign) return;
    const std::string signature =
        request.method + " " + request.url + " " + request.headers.get("x-extra").value_or("-") + " " + request.body;
    request.headers.set("X-Signature", std::to_string(std::hash<std::string>{}(signature)));
    signed_texts.push_back(signature);
    state.secrets.add(request.headers.get("x-signature").value_or(""));
  }
  ExternalError status_error(const transport::Response& response, const Secrets& secrets) const override {
    // Secrets blanked and texts bounded by the base's readers.
    StatusBody read = read_status_body(response, secrets);
    Json attributes = {{"status_code", response.status_code}, {"body", read.body},
                       {"response", error_response_attribute(response, secrets)}};
    return family().make(family().status_name(response.status_code), read.message, std::move(attributes));
  }

  bool sign = false;
  mutable std::vector<std::string> signed_texts;
};

ClientOptions options_for(const FakeServer& server, ClientOptions o = {}) {
  o.api_key = SecretStr(kKey);
  o.timeout = 5.0;
  o.transport.proxy.from_environment = false;
  (void)server;
  return o;
}

using zintra_test_support::client_layer::cause_name;
using zintra_test_support::client_layer::error_of;

TEST(ProviderClientCore, BuildsTheCallFromItsPartsAndTheCallersOptions) {
  FakeServer server;
  server.on("*", "/v1/things", {Reply::json({{"ok", true}})});
  TestLayer layer;
  ClientCore core(layer,
                  options_for(server, {.default_headers = {{"X-Default", "d"}}, .default_query = {{"tenant", "t1"}}}),
                  server.url("/v1"));
  // A GET: the parameters after the default and endpoint query; extra_query replaces one.
  Json got = syncify(core.send_json({.method = "GET", .path = "things", .query = {{"view", "full"}},
                                     .params = Kwargs::from_json({{"limit", 2},
                                                                  {"flag", true},
                                                                  {"tags", "a,b"},
                                                                  {"extra_query", {{"view", "brief"}}},
                                                                  {"extra_headers", {{"X-Default", nullptr}}}})}));
  EXPECT_EQ(got, (Json{{"ok", true}}));
  // A POST: parameters and extra_body merged over the body; extra_headers last.
  syncify(core.send({.method = "POST", .path = "things", .body = Json{{"model", "m"}},
                     .headers = {{"X-Endpoint", "e"}},
                     .params = Kwargs::from_json({{"temperature", 0.5},
                                                  {"extra_body", {{"model", "m2"}}},
                                                  {"extra_headers", {{"X-Endpoint", "caller"}}}})}));
  const auto gets = server.requests_to("GET", "/v1/things");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query_params, (std::vector<std::pair<std::string, std::string>>{
                                      {"tenant", "t1"}, {"limit", "2"}, {"flag", "true"}, {"view", "brief"}}));
  EXPECT_EQ(gets[0].header("x-key"), kKey);
  EXPECT_EQ(gets[0].header("x-tags"), "a,b");  // the layer's own call option, not a parameter
  EXPECT_FALSE(gets[0].header("x-default"));  // removed by a null extra header
  const auto posts = server.requests_to("POST", "/v1/things");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query_params, (std::vector<std::pair<std::string, std::string>>{{"tenant", "t1"}}));
  EXPECT_EQ(*posts[0].json, (Json{{"model", "m2"}, {"temperature", 0.5}}));
  EXPECT_EQ(posts[0].header("x-endpoint"), "caller");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
}

TEST(ProviderClientCore, TheSignerSeesTheFinalRequestOfEveryAttempt) {
  FakeServer server;
  server.on("POST", "/v1/sign",
            {Reply::json({{"error", "busy"}}, 503), Reply::json({{"ok", true}})});
  TestLayer layer;
  layer.sign = true;
  std::vector<double> waits;
  ClientCore core(layer, options_for(server), server.url("/v1"),
                  RetryPolicy{.max_retries = 1, .sleep = [&](double s) -> Task<void> {
                                waits.push_back(s);
                                co_return;
                              }});
  syncify(core.send({.method = "POST", .path = "sign", .body = Json{{"a", 1}},
                     .params = Kwargs::from_json({{"extra_headers", {{"X-Extra", "late"}}}})}));
  const auto sent = server.requests_to("POST", "/v1/sign");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(layer.signed_texts.size(), 2u);
  // Signed after the caller's extra headers and the body merge, once per attempt.
  EXPECT_EQ(layer.signed_texts[0], "POST " + server.url("/v1/sign") + " late {\"a\":1}");
  for (const auto& request : sent)
    EXPECT_EQ(request.header("x-signature"), std::to_string(std::hash<std::string>{}(layer.signed_texts[0])));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GT(waits[0], 0.0);
}

// A body with long strings (sent from where they lie, not copied into one text) arrives as its
// JSON text on every attempt, merged with the call's parameters or not.
TEST(ProviderClientCore, ALargeBodyArrivesAsItsJsonTextOnEveryAttempt) {
  std::string base64;
  for (int i = 0; base64.size() < 200 * 1024; ++i) base64 += "QUJD+/" + std::to_string(i % 10);
  const Json body = {{"model", "m"},
                     {"image", {{"url", "data:image/png;base64," + base64}}},
                     {"quoted", "say \"hi\"\n" + base64},
                     {"again", base64}};
  struct Case {
    const char* label;
    Json params;
    Json sent;
  };
  const Json merged = {{"model", "m2"},
                       {"image", body["image"]},
                       {"quoted", body["quoted"]},
                       {"again", body["again"]},
                       {"temperature", 0.5},
                       {"extra", base64}};
  const std::vector<Case> cases = {
      {"the body alone", Json::object(), body},
      {"parameters merged", {{"temperature", 0.5}, {"extra_body", {{"model", "m2"}, {"extra", base64}}}}, merged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer server;
    server.on("POST", "/v1/big", {Reply::json({{"error", "busy"}}, 503), Reply::json({{"ok", true}})});
    TestLayer layer;
    ClientCore core(layer, options_for(server), server.url("/v1"),
                    RetryPolicy{.max_retries = 1, .sleep = [](double) -> Task<void> { co_return; }});
    syncify(core.send({.method = "POST", .path = "big", .body = body, .params = Kwargs::from_json(c.params)}));
    const auto sent = server.requests_to("POST", "/v1/big");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& request : sent) {
      EXPECT_TRUE(request.body == c.sent.dump());
      EXPECT_EQ(request.header("content-length"), std::to_string(c.sent.dump().size()));
    }
  }
}

TEST(ProviderClientCore, RetriesAsTheSdksDoAndRaisesTheLastFailure) {
  struct Case {
    const char* label;
    std::vector<Reply> replies;
    int max_retries;
    std::size_t attempts;
    const char* raised;  // "none" when the call succeeds
    std::vector<double> waits;
  };
  std::vector<Case> cases = {
      {"429 with retry-after, then success", {Reply::json(Json::object(), 429).with_header("retry-after", "3"), Reply::json(Json::object())},
       2, 2, "none", {3.0}},
      {"x-should-retry false stops a 500", {Reply::json(Json::object(), 500).with_header("x-should-retry", "false")}, 2, 1,
       "tl.InternalServerError", {}},
      {"x-should-retry true retries a 400", {Reply::json(Json::object(), 400).with_header("x-should-retry", "true"), Reply::json(Json::object())},
       2, 2, "none", {}},
      {"a 404 is not retried", {Reply::json(Json::object(), 404)}, 2, 1, "tl.APIStatusError", {}},
      {"the last of three 529s is raised", {Reply::json(Json::object(), 529), Reply::json(Json::object(), 529), Reply::json(Json::object(), 529)}, 2, 3,
       "tl.OverloadedError", {}},
      {"no policy: one attempt", {Reply::json(Json::object(), 429), Reply::json(Json::object())}, 0, 1, "tl.RateLimitError", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer server;
    server.on("GET", "/v1/r", c.replies);
    TestLayer layer;
    std::vector<double> waits;
    ClientCore core(layer, options_for(server), server.url("/v1"),
                    RetryPolicy{.max_retries = c.max_retries, .sleep = [&](double s) -> Task<void> {
                                  waits.push_back(s);
                                  co_return;
                                }});
    std::string raised = "none";
    try {
      syncify(core.send({.method = "GET", .path = "r"}));
    } catch (const ExternalError& e) {
      raised = e.qualified_name();
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(server.request_count(), c.attempts);
    ASSERT_EQ(waits.size(), c.attempts - 1);
    for (std::size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(waits[i], c.waits[i]);
    // Back-off without a hint: 0.5 s doubling, shortened by at most a quarter.
    if (c.waits.empty())
      for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_LE(waits[i], 0.5 * (1 << i));
        EXPECT_GE(waits[i], 0.375 * (1 << i));
      }
  }
}

// A reply's JSON is read from its bytes, as the SDKs read it: a UTF-8 byte-order mark opening
// them is skipped, so a whole answer and an error object (at a failed status, and in place of a
// stream) read as without it, in every layer on the base. A second mark is a stray character:
// the answer fails as json_loads fails at its first byte, the error body is kept as its text.
TEST(ProviderClientCore, AReplysJsonIsReadPastAByteOrderMarkOpeningItsBytes) {
  const std::string bom = "\xEF\xBB\xBF";
  const Json answer = {{"id", "r1"}, {"text", "Gr\u00fc\u00dfe"}, {"n", 2}};
  const Json error = {{"error", {{"message", "Overloaded."}, {"type", "overloaded_error"}}}};
  struct Case {
    const char* name;
    std::string opening;  // the bytes before the JSON text
    std::string answer;   // what send_json gives: the value's dump or "<class>: <message>"
    std::string error;    // what a 529 of the error object raises: "<class>: <message>"
    std::string refused;  // the error object in place of a stream: the body the refusal keeps
  };
  const std::string parsed_error = "tl.OverloadedError: Error code: 529 - " + zintra_core::pyfmt::str(error);
  const std::vector<Case> cases = {
      {"no mark", "", answer.dump(), parsed_error, error.dump()},
      {"a mark", bom, answer.dump(), parsed_error, error.dump()},
      {"a mark and whitespace", bom + " \r\n", answer.dump(), parsed_error, error.dump()},
      {"two marks", bom + bom, "JSONDecodeError: Expecting value: line 1 column 1 (char 0)",
       "tl.OverloadedError: " + bom + error.dump(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("GET", "/v1/answer", {Reply::text(c.opening + answer.dump(), 200, "application/json")});
    server.on("GET", "/v1/error", {Reply::text(c.opening + error.dump(), 529, "application/json")});
    TestLayer layer;
    ClientCore core(layer, options_for(server), server.url("/v1"));
    auto outcome = [](const std::function<std::string()>& call) {
      try {
        return call();
      } catch (const ExternalError& e) {
        return e.qualified_name() + ": " + e.what();
      } catch (const zintra_core::Exception& e) {
        return std::string(e.class_name()) + ": " + e.what();
      }
    };
    EXPECT_EQ(outcome([&] { return syncify(core.send_json({.method = "GET", .path = "answer"})).dump(); }), c.answer);
    EXPECT_EQ(outcome([&] {
                syncify(core.send({.method = "GET", .path = "error"}));
                return std::string("none");
              }),
              c.error);
    // A 200 labelled JSON whose body is the error object, in place of a stream asked for.
    transport::Response head{.status_code = 200, .body = c.opening + error.dump()};
    const std::optional<Json> object = json_error_object(head);
    EXPECT_EQ(object ? object->dump() : std::string(), c.refused);
  }
}

TEST(ProviderClientCore, ErrorsCarryTheFamilysNamesWithoutTheKey) {
  FakeServer server;
  server.on("GET", "/v1/echo",
            {Reply::json({{"error", {{"message", std::string("bad key ") + kKey}}}}, 401)
                 .with_header("x-echo", std::string("key=") + kKey)});
  TestLayer layer;
  ClientCore core(layer, options_for(server), server.url("/v1"));
  ExternalError status = error_of([&] { syncify(core.send({.method = "GET", .path = "echo"})); });
  EXPECT_EQ(status.qualified_name(), "tl.APIStatusError");
  EXPECT_EQ(status.bases(), (std::vector<std::string>{"tl.APIError", "tl.TLError"}));
  EXPECT_EQ(status.message().find(kKey), std::string::npos);
  EXPECT_EQ(status.attributes().dump().find(kKey), std::string::npos);
  EXPECT_NE(status.message().find("**********"), std::string::npos);

  // A refused connection and a caller's header that would inject a line: the family's connection
  // error, the transport's error as cause, nothing sent, no key in any text.
  ClientCore nowhere(layer, options_for(server), "http://127.0.0.1:9/v1");
  ExternalError refused = error_of([&] { syncify(nowhere.send({.method = "GET", .path = "x"})); });
  EXPECT_EQ(refused.qualified_name(), "tl.APIConnectionError");
  EXPECT_EQ(cause_name(refused), transport::error_names::kConnectError);
  const std::size_t before = server.request_count();
  ExternalError injected = error_of([&] {
    syncify(core.send({.method = "GET", .path = "echo",
                       .params = Kwargs::from_json({{"extra_headers", {{"X-Note", std::string("a\r\nX-Key: ") + kKey}}}})}));
  });
  EXPECT_EQ(injected.qualified_name(), "tl.APIConnectionError");
  EXPECT_EQ(cause_name(injected), transport::error_names::kLocalProtocolError);
  EXPECT_EQ((injected.message() + injected.attributes().dump()).find(kKey), std::string::npos);
  EXPECT_EQ(server.request_count(), before);

  // A closed client refuses as httpx does.
  core.close();
  EXPECT_THROW(syncify(core.send({.method = "GET", .path = "echo"})), zintra_core::RuntimeError);
}

// An error body of megabytes becomes an error of a few dozen kilobytes in every layer: the
// message and the body cut and marked, the response text cut, and the key blanked before any cut,
// so neither a key across the 64 KiB cut nor one echoed as a member name leaves a trace.
TEST(ProviderErrorTexts, HugeErrorBodiesAreCutAfterTheKeyIsBlanked) {
  const std::string key = "sk-CANARY-0123456789abcdefghijklmnopqrstuv";
  const std::size_t cut = 64 * 1024;
  // The key starts 10 bytes before the cut of each text that holds it there.
  const std::string straddling_text = std::string(cut - 10, 'x') + key + std::string(std::size_t(8) << 20, 'y');
  std::string big_message(std::size_t(2) << 20, 'm');
  big_message.replace(cut - 10 - std::string("Error code: 400 - {'error': {'message': '").size(), key.size(), key);
  const Json member_named = {{"error", {{"message", big_message}, {key, "x"}, {"type", "invalid_request_error"}}}};
  const std::string over_parse_cap = Json{{"error", {{"message", std::string(std::size_t(6) << 20, 'z') + key}}}}.dump();
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"text with the key across the cut", straddling_text},
      {"JSON with a long message and the key as a member name", member_named.dump()},
      {"JSON over the parse cap", over_parse_cap},
  };
  using Make = std::function<ExternalError(const transport::Response&, const Secrets&)>;
  const std::pair<const char*, Make> layers[] = {
      {"openai", [](const transport::Response& r, const Secrets& s) { return openai::make_status_error(r, s); }},
      {"anthropic", [](const transport::Response& r, const Secrets& s) { return anthropic::make_status_error(r, s); }},
      {"google", [](const transport::Response& r, const Secrets& s) { return google::make_status_error(r, s); }},
      {"base", [](const transport::Response& r, const Secrets& s) { return TestLayer().status_error(r, s); }},
  };
  for (const Case& c : cases) {
    transport::Response response;
    response.status_code = 400;
    response.reason_phrase = "Bad Request";
    response.url = "https://api.example.com/v1/x";
    response.body = c.body;
    for (const auto& [layer, make] : layers) {
      SCOPED_TRACE(std::string(c.name) + " / " + layer);
      const ExternalError e = make(response, Secrets{key});
      const std::string message = e.what();
      const std::string attributes = e.attributes().dump();
      EXPECT_LE(message.size(), cut + 100);
      EXPECT_NE(message.find("bytes in all]"), std::string::npos) << message.substr(message.size() - 80);
      EXPECT_LE(attributes.size(), 4 * cut);
      for (const std::string& text : {message, attributes}) {
        EXPECT_EQ(text.find("sk-CANARY"), std::string::npos);
        EXPECT_EQ(text.find("sk-CAN"), std::string::npos);
      }
    }
  }
  // The error type the Anthropic extractor reads stays in the cut body.
  transport::Response typed;
  typed.status_code = 400;
  typed.body = member_named.dump();
  EXPECT_EQ(anthropic::make_status_error(typed, Secrets{key}).attribute("body")["error"]["type"], "invalid_request_error");
}

// Reads `pager` to its end into `items`: the ExternalError that ended the listing, if one did.
std::optional<ExternalError> read_listing(Pager& pager, std::vector<Json>& items) {
  std::optional<ExternalError> raised;
  syncify([&]() -> Task<void> {
    try {
      while (true) {
        auto reading = pager.next();
        auto item = co_await std::move(reading);
        if (!item) break;
        items.push_back(*item);
      }
    } catch (const ExternalError& e) {
      raised = e;
    }
  }());
  return raised;
}

// A page's items are read on the thread whose HTTP read completed. Whatever the read step throws
// there, an allocation failure included, reaches the task awaiting the listing as a typed error;
// the process does not end in std::terminate.
TEST(ProviderPager, AFailureWhileReadingAFetchedPageReachesTheAwaitingTask) {
  TestLayer layer;
  struct Case {
    const char* name;
    std::function<void()> thrown;
    const char* expected;
  };
  const Case cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "zintra_clients.OutOfMemoryError"},
      {"library error", [] { throw zintra_core::ValueError("bad page"); }, "ValueError: bad page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("GET", "/v1/pages",
              {Reply::json({{"items", {1, 2}}, {"next", "c1"}}), Reply::json({{"items", {3}}, {"next", "c2"}})});
    ClientCore core(layer, options_for(server), server.url("/v1"));
    Pager pager([&](const std::optional<std::string>&) { return core.send_json({.method = "GET", .path = "pages"}); },
                [&](Json& page) -> Pager::PageItems {
                  if (page["next"] == "c2") c.thrown();
                  return {.items = page["items"], .next = page["next"].get<std::string>()};
                },
                Pager::OnRepeat::KeepPage);
    std::vector<Json> items;
    std::string raised = "none";
    try {
      if (auto e = read_listing(pager, items)) {
        raised = e->qualified_name();
        EXPECT_TRUE(e->is_instance("MemoryError"));
      }
    } catch (const zintra_core::ValueError& e) {
      raised = std::string("ValueError: ") + e.what();
    }
    EXPECT_EQ(raised, c.expected);
    EXPECT_EQ(items, (std::vector<Json>{1, 2}));
  }
}

TEST(ProviderPager, StopsAtTheLastPageAndAtARepeatedCursor) {
  struct Case {
    const char* label;
    std::vector<Json> pages;  // {"items": [...], "next": cursor or null, "more": bool}
    Pager::OnRepeat on_repeat;
    std::vector<int> items;
    std::size_t pages_read;
  };
  auto page = [](std::vector<int> items, Json next, bool more = true) {
    return Json{{"items", items}, {"next", next}, {"more", more}};
  };
  std::vector<Case> cases = {
      {"follows cursors to a page without one", {page({1, 2}, "c1"), page({3}, "c2"), page({4}, nullptr)},
       Pager::OnRepeat::KeepPage, {1, 2, 3, 4}, 3},
      {"a page that says it is the last", {page({1}, "c1", false), page({9}, nullptr)}, Pager::OnRepeat::KeepPage, {1}, 1},
      {"a repeated token keeps the page that names it", {page({1}, "t1"), page({2}, "t1"), page({9}, nullptr)},
       Pager::OnRepeat::KeepPage, {1, 2}, 2},
      {"a repeated last id drops the repeated page", {page({1}, "a"), page({1}, "a"), page({9}, nullptr)},
       Pager::OnRepeat::DropPage, {1}, 2},
      {"a cursor from two pages back ends it too", {page({1}, "a"), page({2}, "b"), page({3}, "a"), page({9}, nullptr)},
       Pager::OnRepeat::DropPage, {1, 2}, 3},
      {"an empty first page", {page({}, nullptr)}, Pager::OnRepeat::DropPage, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::optional<std::string>> asked;
    Pager pager(
        [&](const std::optional<std::string>& cursor) -> Task<Json> {
          asked.push_back(cursor);
          return [](Json p) -> Task<Json> { co_return p; }(c.pages.at(asked.size() - 1));
        },
        [](Json& p) {
          Pager::PageItems out{.items = p["items"], .has_more = p["more"].get<bool>()};
          if (p["next"].is_string()) out.next = p["next"].get<std::string>();
          return out;
        },
        c.on_repeat);
    std::vector<Json> items;
    EXPECT_FALSE(read_listing(pager, items).has_value());
    EXPECT_EQ(items, std::vector<Json>(c.items.begin(), c.items.end()));
    EXPECT_EQ(pager.pages_read(), c.pages_read);
    ASSERT_FALSE(asked.empty());
    EXPECT_FALSE(asked[0]);
  }
}

TEST(ProviderPager, EverNewCursorsStopAtThePageLimitWithATypedError) {
  // A server that names a new cursor on every page, for ever: the listing ends at its page limit
  // (10,000), raising an error that names the limit, and nothing more is fetched after it.
  std::size_t fetched = 0;
  Pager pager(
      [&](const std::optional<std::string>&) -> Task<Json> {
        ++fetched;
        return [](Json p) -> Task<Json> { co_return p; }(Json{{"items", {1}}, {"next", "c" + std::to_string(fetched)}});
      },
      [](Json& p) { return Pager::PageItems{.items = p["items"], .next = p["next"].get<std::string>()}; },
      Pager::OnRepeat::KeepPage);
  std::vector<Json> items;
  const auto raised = read_listing(pager, items);
  ASSERT_TRUE(raised.has_value()) << "the listing never ended";
  EXPECT_EQ(raised->qualified_name(), "zintra_clients.ListingLimitError");
  EXPECT_TRUE(raised->is_instance("RuntimeError"));
  EXPECT_NE(std::string(raised->what()).find("10000 pages"), std::string::npos) << raised->what();
  EXPECT_EQ(raised->attributes()["limit"], 10000);
  EXPECT_EQ(fetched, 10000u);
  EXPECT_EQ(items.size(), 10000u);
  EXPECT_EQ(pager.pages_read(), 10000u);
  // Ended: a further read neither fetches nor raises again.
  EXPECT_FALSE(syncify(pager.next()).has_value());
  EXPECT_EQ(fetched, 10000u);
}

TEST(ProviderPager, ItemLimitEndsAListingWithATypedErrorOnlyWhenMoreWouldCome) {
  // Pages of three items under cursors "c1", "c2", ...; `last` pages in all (0: for ever).
  struct Case {
    const char* name;
    std::size_t last;
    std::size_t max_items;
    std::size_t items;   // handed out
    bool raised;
  };
  const Case cases[] = {
      {"ever-new cursors", 0, 7, 7, true},
      {"the cap inside the last page", 3, 7, 7, true},
      {"a listing exactly at the cap", 3, 9, 9, false},
      {"a listing under the cap", 2, 9, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t fetched = 0;
    Pager pager(
        [&](const std::optional<std::string>&) -> Task<Json> {
          ++fetched;
          Json page{{"items", {1, 2, 3}}, {"next", "c" + std::to_string(fetched)}};
          if (c.last && fetched >= c.last) page["next"] = "";
          return [](Json p) -> Task<Json> { co_return p; }(std::move(page));
        },
        [](Json& p) {
          Pager::PageItems out{.items = p["items"]};
          if (!p["next"].get<std::string>().empty()) out.next = p["next"].get<std::string>();
          return out;
        },
        Pager::OnRepeat::KeepPage, {.max_items = c.max_items});
    std::vector<Json> items;
    const auto raised = read_listing(pager, items);
    EXPECT_EQ(items.size(), c.items);
    ASSERT_EQ(raised.has_value(), c.raised);
    if (raised) {
      EXPECT_EQ(raised->qualified_name(), "zintra_clients.ListingLimitError");
      EXPECT_EQ(raised->attributes()["limit"], c.max_items);
      EXPECT_EQ(raised->attributes()["unit"], "items");
      EXPECT_NE(std::string(raised->what()).find(std::to_string(c.max_items) + " items"), std::string::npos);
    }
    // Ended: a further read neither fetches nor raises.
    const std::size_t fetched_before = fetched;
    EXPECT_FALSE(syncify(pager.next()).has_value());
    EXPECT_EQ(fetched, fetched_before);
  }
}

TEST(ProviderInvalidResponse, NamesTheFieldAndTypeNeverTheValueInTheLayersClass) {
  const auto& family = zintra_clients::openai::error_family();
  struct Case {
    const char* field;
    Json value;
    const char* expected_message;
  };
  const std::vector<Case> cases = {
      {"", Json("sk-secret-echo"), "Data returned by API invalid for expected schema: the reply must be an object, not str."},
      {"", Json(nullptr), "Data returned by API invalid for expected schema: the reply must be an object, not NoneType."},
      {"output", Json{{"text", "sk-secret-echo"}},
       "Data returned by API invalid for expected schema: `output` must be a list, not dict."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_message);
    auto e = zintra_clients::provider::invalid_response(family, zintra_clients::provider::kOpenAIInvalidResponse, c.field,
                                                        *c.field ? "a list" : "an object", c.value);
    EXPECT_EQ(std::string(e.what()), c.expected_message);
    EXPECT_EQ(e.qualified_name(), "openai.APIResponseValidationError");
    EXPECT_TRUE(e.is_instance("openai.APIError"));
    EXPECT_FALSE(e.is_instance("openai.APIConnectionError"));
    EXPECT_EQ(e.attributes().dump().find("sk-secret-echo"), std::string::npos);
  }
}

TEST(ProviderEventStream, ContentTypesThatCannotBeAStreamAreTold) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/event-stream", true},         {"text/event-stream; charset=utf-8", true},
      {" Text/Event-Stream ;charset=UTF-8", true}, {"", true},
      {"text/plain", true},                {"application/octet-stream", true},
      {"text/html", false},                {"text/html; charset=utf-8", false},
      {"application/json", false},         {"application/json; charset=utf-8", false},
      {"application/problem+json", false}, {"application/x-ndjson", false},
      {"text/xml", false},                 {"application/soap+xml", false},
      {"image/png", false},                {"application/pdf", false},
  };
  for (const auto& [type, stream] : cases) EXPECT_EQ(may_be_event_stream(type), stream) << "'" << type << "'";
}

TEST(ProviderEventStream, AReplyThatIsNoStreamIsRefusedOnceWithItsHeadQuotedApart) {
  // A page far larger than the error ever reads, echoing the key.
  const std::string page = "<html><title>Sign in</title>" + std::string(kKey) + std::string(8 << 20, 'x') + "</html>";
  struct Case {
    const char* label;
    Reply reply;
    bool opened;
  };
  std::vector<Case> cases;
  cases.push_back({"an HTML page", Reply::text(page, 200, "text/html; charset=utf-8"), false});
  cases.push_back({"a JSON body", Reply::json(Json{{"id", "x"}}), false});
  cases.push_back({"an event stream", Reply::sse({{.data = "{}"}}), true});
  Reply untyped = Reply::sse({{.data = "{}"}});
  std::erase_if(untyped.headers, [](const auto& field) { return field.first == "Content-Type"; });
  cases.push_back({"a stream without a content type", untyped, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer server;
    server.on("POST", "/v1/s", std::vector<Reply>{c.reply});
    TestLayer layer;
    ClientCore core(layer, options_for(server), server.url("/v1"),
                    RetryPolicy{.max_retries = 2, .sleep = [](double) -> Task<void> { co_return; }});
    // The body is dropped on the loop it was read on.
    auto opens = [](ClientCore& core) -> Task<bool> {
      auto opening = core.open({.method = "POST", .path = "s", .body = Json::object(), .stream_format = provider::StreamFormat::server_sent_events});
      OpenedBody opened = co_await std::move(opening);
      co_return opened.body != nullptr;
    };
    try {
      EXPECT_TRUE(syncify(opens(core)));
      EXPECT_TRUE(c.opened);
    } catch (const ExternalError& e) {
      EXPECT_FALSE(c.opened) << e.what();
      // The default class of a family that names none, the type that came and the request.
      EXPECT_EQ(e.qualified_name(), "zintra_clients.NotAnEventStream");
      const std::string message = e.what();
      EXPECT_NE(message.find("Content-Type is " + c.reply.headers.front().second), std::string::npos) << message;
      EXPECT_NE(message.find("text/event-stream (POST " + server.url("/v1/s") + ", status 200)"), std::string::npos)
          << message;
      const std::string excerpt = e.attribute("reply_excerpt").get<std::string>();
      EXPECT_LE(excerpt.size(), kReplyExcerptBytes + 4);
      EXPECT_EQ(e.attributes().dump().find(kKey), std::string::npos) << "the key leaked";
      EXPECT_EQ(message.find("Sign in"), std::string::npos) << "the page is quoted in the message";
    }
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(ProviderErrorFamily, NamesStatusesByTheFirstRowAndWalksTheBases) {
  EXPECT_EQ(family().status_name(529), "tl.OverloadedError");
  EXPECT_EQ(family().status_name(503), "tl.InternalServerError");
  EXPECT_EQ(family().status_name(418), "tl.APIStatusError");
  EXPECT_EQ(family().bases("tl.APITimeoutError"),
            (std::vector<std::string>{"tl.APIConnectionError", "tl.APIError", "tl.TLError"}));
  EXPECT_TRUE(family().bases("tl.TLError").empty());
  Secrets secrets{kKey, "short"};
  std::string text = std::string("a ") + kKey + " short";
  secrets.blank(text);
  EXPECT_EQ(text, "a ********** short");  // placeholders under 8 characters are left alone
}

// A set that refers to a shared list blanks the list's secrets and its own, lists each once (the
// shared ones first) and cuts no head of either; a set that already holds secrets takes a shared
// list in one by one.
TEST(ProviderSecrets, ASharedListCountsAsTheSetsOwnSecrets) {
  const auto shared = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"shared-key-0001", "shared-header-02"});
  struct Case {
    const char* name;
    std::vector<std::string> before;  // added before the list is shared
    std::vector<std::string> after;   // added after
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"shared alone", {}, {}, {"shared-key-0001", "shared-header-02"}},
      {"own after", {}, {"own-credential-3", "shared-key-0001", "tiny"},
       {"shared-key-0001", "shared-header-02", "own-credential-3"}},
      {"own before", {"own-credential-3"}, {"shared-header-02"},
       {"own-credential-3", "shared-key-0001", "shared-header-02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Secrets secrets;
    for (const auto& secret : c.before) secrets.add(secret);
    secrets.share(shared);
    for (const auto& secret : c.after) secrets.add(secret);
    EXPECT_EQ(secrets.values(), c.listed);
    std::string text;
    for (const auto& secret : c.listed) text += secret + " ";
    secrets.blank(text);
    std::string blanked;
    for (std::size_t i = 0; i < c.listed.size(); ++i) blanked += "********** ";
    EXPECT_EQ(text, blanked);
    Json value = {{"shared-key-0001", c.listed.back()}};
    secrets.blank(value);
    EXPECT_EQ(value.dump(), R"({"**********":"**********"})");
    // A cut inside any of them leaves no head of it.
    for (const auto& secret : c.listed) {
      const std::string head = secrets.blanked_head("a " + secret, 6);
      EXPECT_EQ(head.find(secret.substr(0, 4)), std::string::npos) << head;
    }
  }
}

}  // namespace
}  // namespace zintra_clients::provider

namespace zintra_clients::provider {
namespace {

// A failed connection keeps its reason, in the family's error text and as its cause; the SDK
// policy tries it again, except a certificate that failed verification, which the same server
// would present again.
TEST(ProviderClientCore, ConnectionFailuresKeepTheirReasonAndAnUntrustedCertificateIsNotRetried) {
  FakeServer untrusted({.tls = true, .untrusted_ca = true});
  untrusted.on("GET", "/v1/x", {Reply::text("never")});
  FakeServer wrong_host({.tls = true, .wrong_host = true});
  wrong_host.on("GET", "/v1/x", {Reply::text("never")});
  struct Case {
    const char* name;
    std::string base_url;
    const char* reason;
    int waits;  // retries the policy made (max_retries = 2)
    const FakeServer* server;
  };
  const std::vector<Case> cases = {
      {"refused port", zintra_test_support::refused_url("/v1"), "Connection refused", 2, nullptr},
      {"certificate of an unknown authority", untrusted.url("/v1"), "CERTIFICATE_VERIFY_FAILED", 0, &untrusted},
      {"certificate for another host", "https://localhost:" + std::to_string(wrong_host.port()) + "/v1",
       "CERTIFICATE_VERIFY_FAILED", 0, &wrong_host},
  };
  TestLayer layer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int waits = 0;
    ClientOptions options = options_for(untrusted);
    options.transport.tls.ca_pem = FakeServer::ca_pem();
    ClientCore core(layer, options, c.base_url, RetryPolicy{.max_retries = 2, .sleep = [&](double) -> Task<void> {
                                                             ++waits;
                                                             co_return;
                                                           }});
    ExternalError e = error_of([&] { syncify(core.send({.method = "GET", .path = "x"})); });
    EXPECT_EQ(e.qualified_name(), "tl.APIConnectionError");
    EXPECT_EQ(cause_name(e), transport::error_names::kConnectError);
    EXPECT_TRUE(e.message().starts_with("Connection error.")) << e.message();
    EXPECT_NE(e.message().find(c.reason), std::string::npos) << e.message();
    EXPECT_EQ(e.attribute("message"), Json(e.message()));
    EXPECT_EQ(e.message().find(kKey), std::string::npos);
    EXPECT_EQ(waits, c.waits);
    if (c.server) {
      EXPECT_EQ(c.server->connections_accepted(), 1);
    }
  }
}

// Descriptors run out under load: the failure to open a socket is the family's connection error
// with its reason, tried again under the policy, and the retry that finds a descriptor succeeds.
int call_while_descriptors_run_out() {
  FakeServer server;
  server.on("GET", "/v1/x", {Reply::json({{"ok", true}})});
  TestLayer layer;
  std::vector<int> held;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  auto release = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  };
  int waits = 0;
  ClientCore core(layer, options_for(server), server.url("/v1"),
                  RetryPolicy{.max_retries = 2, .sleep = [&](double) -> Task<void> {
                                ++waits;
                                release();
                                co_return;
                              }});
  ClientCore warm(layer, options_for(server), server.url("/v1"));
  return zintra_core::concurrency::syncify([&]() -> Task<int> {
    // The loop's own descriptors exist, as in a busy program, before the rest are taken.
    auto warming = warm.send_json({.method = "GET", .path = "x"});
    co_await std::move(warming);
    rlimit low = saved;
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    if (held.empty()) co_return 10;
    try {
      auto calling = core.send_json({.method = "GET", .path = "x"});
      Json reply = co_await std::move(calling);
      if (reply != Json{{"ok", true}}) co_return 11;
    } catch (...) {
      release();
      std::fprintf(stderr, "%s\n", zintra_core::exceptions::describe(std::current_exception()).message.c_str());
      co_return 12;
    }
    co_return waits == 1 ? 0 : 13;
  }());
}

TEST(ProviderClientCore, RunningOutOfDescriptorsIsAConnectionErrorTriedAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own: its check of an object's dynamic type
  // probes memory through a pipe, and with no descriptor left it reports every polymorphic object
  // as invalid. The release build runs this test.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(call_while_descriptors_run_out()), ::testing::ExitedWithCode(0), "");
}

// A client kept across calls connects once; a client made per call connects per call.
TEST(ProviderClientCore, AKeptClientCallsOverOneConnection) {
  FakeServer server;
  server.on("POST", "/v1/embed", {Reply::json({{"ok", true}})});
  TestLayer layer;
  ClientCore kept(layer, options_for(server), server.url("/v1"));
  zintra_core::concurrency::syncify([&]() -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto calling = kept.send_json({.method = "POST", .path = "embed", .body = Json{{"i", i}}});
      co_await std::move(calling);
    }
    for (int i = 0; i < 3; ++i) {
      ClientCore per_call(layer, options_for(server), server.url("/v1"));
      auto calling = per_call.send_json({.method = "POST", .path = "embed", .body = Json{{"i", i}}});
      co_await std::move(calling);
    }
  }());
  const auto sent = server.requests_to("POST", "/v1/embed");
  ASSERT_EQ(sent.size(), 53u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sent[i].connection, 1);
  EXPECT_EQ(server.connections_accepted(), 4);
  // Closed, the client lets its connections go and refuses calls.
  kept.close();
  EXPECT_THROW(syncify(kept.send({.method = "POST", .path = "embed", .body = Json::object()})), zintra_core::RuntimeError);
}

}  // namespace
}  // namespace zintra_clients::provider
