// Portkey: authentication and client arguments, the gateway's thinking form, the model in the
// configuration, reasoning read from content blocks, and the gateway headers on the wire, against
// the loopback Portkey fake and the requests the official portkey-ai SDK sends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/portkey_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/portkey/client.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/portkey_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using testing::comparable;
using testing::EventCollector;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::portkey_fake;
using AsyncPortkey = zintra_clients::portkey::AsyncPortkey;

// Path under which the fake's routes are mounted and to which the fixture's base URL points; both
// uses must agree or the calls find no route.
constexpr const char* kPrefix = "/portkey/v1";

// The error text of a call, or "" when it succeeded.
template <class Error>
std::string error_text(const std::function<void()>& call) {
  // Only `Error` and types derived from it are turned into text. An exception of another type
  // escapes and fails the test, so the template argument also checks the kind of error.
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Collects only the entries that decide authentication and copies only those present, so that an
// entry which should be absent shows up as a difference. The gateway's `api_key` is left out on
// purpose.
Json auth_of(const PortkeyLMInvoker& invoker) {
  Json out = Json::object();
  for (const char* key : {"config", "custom_host", "provider", "Authorization"})
    if (invoker.client_kwargs().contains(key)) out[key] = invoker.client_kwargs()[key];
  return out;
}

// ---- Construction: authentication ---------------------------------------------------------------

TEST(PortkeyAuthentication, TheFirstRuleThatAppliesDecides) {
  // One construction and its full outcome: either `auth` and `infos` describe a working invoker,
  // or `error` holds the refusal. An empty `error` means that construction must succeed.
  struct Case {
    std::string name;
    PortkeyLMInvoker::Options options;
    Json auth;                       // the authentication entries of client_kwargs
    std::vector<std::string> infos;  // the info lines
    std::string error;               // a RidiziradValueError instead
  };
  // Built from the library's own list of methods, so a change to that list does not break these
  // cases; the end of the list is checked separately below.
  const std::string no_method =
      "No authentication method provided. Valid authentication methods:\n" + VALID_AUTH_METHODS +
      ". Provide one of the valid authentication methods and retry.";
  const std::string provider_line = "Using Portkey Provider authentication with parameters: ";
  // The order of the rules shows in the cases: a non-empty config beats the rest, then the "@"
  // catalog forms, then a direct provider with its key. A direct provider logs twice, before and
  // after the key is added, which is why the case without a key has one info line and then the
  // error.
  std::vector<Case> cases = {
      {"config wins over everything",
       {.model_name = "@openai-custom/gpt-4o", .provider = "openai", .config = "pc-1",
        .provider_api_key = SecretStr("sk-p"), .custom_host = "https://h.example/v1"},
       {{"config", "pc-1"}},
       {"Using Portkey Config ID authentication with parameters: ['config']"}},
      {"an empty config is absent",
       {.model_name = "gpt-4o", .provider = "openai", .config = "", .provider_api_key = SecretStr("sk-p")},
       {{"provider", "openai"}, {"Authorization", "sk-p"}},
       {provider_line + "['provider']", provider_line + "['provider', 'Authorization']"}},
      {"catalog, combined form, with a custom host",
       {.model_name = "@openai-custom/gpt-4o", .custom_host = "https://h.example/v1"},
       {{"custom_host", "https://h.example/v1"}},
       {"Using Portkey Model Catalog authentication with parameters: ['custom_host']"}},
      {"catalog, separate form: the provider key is not used",
       {.model_name = "gpt-4o", .provider = "@openai-custom", .provider_api_key = SecretStr("sk-p")},
       {{"provider", "@openai-custom"}},
       {provider_line + "['provider']"}},
      {"direct provider with a custom host: the key unchanged",
       {.model_name = "gpt-4o", .provider = "openai", .provider_api_key = SecretStr("sk-p"),
        .custom_host = "https://h.example/v1"},
       {{"custom_host", "https://h.example/v1"}, {"provider", "openai"}, {"Authorization", "sk-p"}},
       {provider_line + "['custom_host', 'provider']", provider_line + "['custom_host', 'provider', 'Authorization']"}},
      {"provider without a key", {.model_name = "gpt-4o", .provider = "openai"}, nullptr, {provider_line + "['provider']"},
       "`provider_api_key` is required when using provider authentication. Provide `provider_api_key` and retry."},
      {"\"@openai\" without a slash", {.model_name = "@openai"}, nullptr, {}, no_method},
      {"only a custom host", {.model_name = "gpt-4o", .custom_host = "https://h.example/v1"}, nullptr, {}, no_method},
      {"nothing at all", {}, nullptr, {}, no_method},
  };
  // Not const, because the gateway key is written into each case's options inside the loop.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The same gateway key everywhere: it is not one of the authentication methods, as the
    // "nothing at all" case shows by still being refused.
    c.options.api_key = SecretStr("pk-gateway");
    std::shared_ptr<PortkeyLMInvoker> invoker;
    const std::string error = error_text<exceptions::RidiziradValueError>([&] { invoker = PortkeyLMInvoker::create(c.options); });
    EXPECT_EQ(error, c.error);
    // The whole list is compared, so an extra info line, or one in another order, fails the case
    // too.
    EXPECT_EQ(logs.texts(Level::info), c.infos);
    // A refused case leaves the pointer null and has nothing further to inspect.
    if (!invoker) continue;
    EXPECT_EQ(auth_of(*invoker), c.auth);
    // The log lines name the parameters, never their values.
    EXPECT_FALSE(logs.contains("sk-p"));
  }
  EXPECT_TRUE(VALID_AUTH_METHODS.ends_with(
      "See more details in the documentation: https://portkey.ai/docs/product/ai-gateway/universal-api"));

  // Config-id authentication leaves the custom host out of the client, never out of the model id.
  auto routed = PortkeyLMInvoker::create({.model_name = "@openai-custom/gpt-4o", .api_key = SecretStr("pk"),
                                          .config = "pc-1", .custom_host = "https://h.example/v1"});
  // The two forms of the ID differ: `model_id` includes the custom host, while the log form leaves
  // it out.
  EXPECT_EQ(routed->model_id(), "portkey/https://h.example/v1:@openai-custom/gpt-4o");
  EXPECT_EQ(routed->parsed_model_id().to_log_string(), "portkey/@openai-custom/gpt-4o");
  EXPECT_EQ(routed->builtin_config().values()["model"], "@openai-custom/gpt-4o");
}

// Covers how `portkey_api_key` shifts the meaning of the other two keys: it takes the gateway
// role, and whichever other key is given becomes the provider key.
TEST(PortkeyAuthentication, TheDeprecatedKeyWarnsFirstAndMovesTheKeys) {
  struct Case {
    std::string name;
    // Optional because absent and empty are different inputs here: SecretStr("") still counts as
    // given and leads to the conflict.
    std::optional<SecretStr> api_key, provider_api_key;
    // Expected `api_key` and `Authorization` entries of `client_kwargs`; null for the conflict
    // cases, where they are not read.
    Json gateway_key, authorization;
    bool conflict = false;
  };
  const std::vector<Case> cases = {
      {"alone: the gateway key", std::nullopt, SecretStr("sk-p"), "pk-old", "sk-p"},
      {"with api_key: api_key is the provider key", SecretStr("sk-from-api-key"), std::nullopt, "pk-old", "sk-from-api-key"},
      {"with both: the conflict", SecretStr("pk-new"), SecretStr("sk-p"), nullptr, nullptr, true},
      {"an empty api_key counts as a value", SecretStr(""), SecretStr("sk-p"), nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::shared_ptr<PortkeyLMInvoker> invoker;
    const std::string error = error_text<exceptions::RidiziradValueError>([&] {
      invoker = PortkeyLMInvoker::create({.model_name = "gpt-4o", .portkey_api_key = SecretStr("pk-old"), .provider = "openai",
                                          .api_key = c.api_key, .provider_api_key = c.provider_api_key});
    });
    // Checked before the conflict branch, so the deprecation warning is required even when
    // construction then throws.
    EXPECT_EQ(logs.texts(Level::warning),
              std::vector<std::string>{"`portkey_api_key` is deprecated and will be removed in v0.7. Use `api_key` instead "
                                       "and pass the provider API key as the `provider_api_key` parameter."});
    if (c.conflict) {
      EXPECT_EQ(error,
                "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use `api_key` for Portkey "
                "API key and `provider_api_key` for provider API key.");
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below dereference the pointer.
    ASSERT_TRUE(invoker) << error;
    // With `portkey_api_key` "pk-old" and `api_key` "sk-from-api-key", the gateway key is "pk-old"
    // and the value of `api_key` moves to Authorization.
    EXPECT_EQ(invoker->client_kwargs()["api_key"], c.gateway_key);
    EXPECT_EQ(invoker->client_kwargs()["Authorization"], c.authorization);
  }
  // No gateway key at all: none, and the client reads PORTKEY_API_KEY.
  auto keyless = PortkeyLMInvoker::create({.config = "pc-1"});
  // The entry is null rather than an empty text, so that the client can tell "not given" from a
  // key and fall back to the environment.
  EXPECT_EQ(keyless->client_kwargs()["api_key"], nullptr);
}

// ---- Construction: thinking and client arguments ------------------------------------------------

TEST(PortkeyConfiguration, TheGatewaysThinkingForm) {
  // `thinking` takes the forms callers may pass, a bool, a config or JSON. `entry` is the expected
  // built-in "thinking", and null means that the configuration must not contain one.
  struct Case {
    std::string name;
    std::variant<bool, schema::ThinkingConfig, Json> thinking;
    Json entry;         // the built-in "thinking", null: none
    std::string error;  // a RidiziradValueError
  };
  const std::string budget_error =
      "The thinking `budget_tokens` must be greater than or equal to 1024. Increase `budget_tokens` to at least 1024 "
      "and retry.";
  const std::string effort_error =
      "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific `thinking.kwargs`.";
  // The limit is strict on one side: 1023 is refused and 1024 passes. Effort is refused with or
  // without a budget, and `enabled: false` skips both checks, so even a budget of 1 is accepted
  // there.
  const std::vector<Case> cases = {
      {"enabled, no kwargs: the default budget", true, {{"type", "enabled"}, {"budget_tokens", 1024}}},
      {"1024 is accepted", Json{{"kwargs", {{"budget_tokens", 1024}}}}, {{"type", "enabled"}, {"budget_tokens", 1024}}},
      {"1023 is refused", Json{{"kwargs", {{"budget_tokens", 1023}}}}, nullptr, budget_error},
      {"a float budget compares as a number", Json{{"kwargs", {{"budget_tokens", 2048.5}}}},
       {{"type", "enabled"}, {"budget_tokens", 2048.5}}},
      {"a type in kwargs replaces enabled", Json{{"kwargs", {{"type", "adaptive"}, {"budget_tokens", 4096}}}},
       {{"type", "adaptive"}, {"budget_tokens", 4096}}},
      {"effort with a budget", Json{{"effort", "high"}, {"kwargs", {{"budget_tokens", 4096}}}}, nullptr, effort_error},
      {"effort without a budget", Json{{"effort", "low"}}, nullptr, effort_error},
      {"disabled: effort and kwargs not looked at", Json{{"enabled", false}, {"effort", "high"}, {"kwargs", {{"budget_tokens", 1}}}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<PortkeyLMInvoker> invoker;
    // Thinking errors come from the base's construction: before authentication (none given here).
    const std::string error = error_text<exceptions::RidiziradValueError>(
        [&] { invoker = PortkeyLMInvoker::create({.model_name = "claude", .config = "pc-1", .common = {.thinking = c.thinking}}); });
    EXPECT_EQ(error, c.error);
    if (!invoker) continue;
    const Json config = invoker->builtin_config().values();
    // The null default makes a missing "thinking" equal to a null `entry`, so one comparison
    // serves both the enabled and the disabled cases.
    EXPECT_EQ(config.value("thinking", Json()), c.entry);
    // Thinking switches strict compliance off explicitly with false; without thinking the value
    // stays null, which later means that no header is sent.
    EXPECT_EQ(invoker->client_kwargs()["strict_open_ai_compliance"], c.entry.is_null() ? Json(nullptr) : Json(false));
    EXPECT_FALSE(config.contains("reasoning_effort"));
  }
  // The thinking error wins over an authentication error.
  EXPECT_EQ(error_text<exceptions::RidiziradValueError>(
                [] { PortkeyLMInvoker::create({.common = {.thinking = Json{{"kwargs", {{"budget_tokens", 5}}}}}}); }),
            budget_error);
  // The default budget is written back into the invoker's record, which its copies share.
  auto invoker = PortkeyLMInvoker::create({.model_name = "claude", .config = "pc-1", .common = {.thinking = true}});
  EXPECT_EQ(invoker->thinking().kwargs, (Json{{"budget_tokens", 1024}}));
  // Changing the tools rebuilds the configuration. The budget filled in by default has to survive
  // that, which works because it was stored in the invoker's thinking record.
  invoker->set_tools({schema::LMTool(zintra_core::Tool("t", "T.", Json{{"type", "object"}}))});
  Json rebuilt = invoker->builtin_config().values();
  EXPECT_EQ(rebuilt["thinking"], (Json{{"type", "enabled"}, {"budget_tokens", 1024}}));
  std::vector<std::string> keys;
  for (auto it = rebuilt.begin(); it != rebuilt.end(); ++it) keys.push_back(it.key());
  // The order is part of the check: tools, thinking, then model, in the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"tools", "thinking", "model"}));
  // Python's comparison of a text with a number.
  try {
    // The text "2048" is not converted to a number. It fails as a TypeError, not as the value
    // error of a budget that is too small.
    PortkeyLMInvoker::create({.config = "pc-1", .common = {.thinking = Json{{"kwargs", {{"budget_tokens", "2048"}}}}}});
    ADD_FAILURE() << "a text budget was taken";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "'<' not supported between instances of 'str' and 'int'");
  }
  // No model name: no model entry.
  EXPECT_FALSE(PortkeyLMInvoker::create({.config = "pc-1"})->builtin_config().values().contains("model"));
}

TEST(PortkeyConfiguration, ClientArgumentsAndTheClient) {
  struct Case {
    // `retry` is given in seconds and `request_timeout` is expected in milliseconds: 10.0 becomes
    // 10000.0. With no retry config the client gets 0 retries and 30000.0, and a config without a
    // timeout yields no `request_timeout` entry.
    std::optional<zintra_core::RetryConfig> retry;
    Json max_retries, request_timeout;
  };
  zintra_core::RetryConfig three;
  three.max_retries = 3;
  three.timeout = 10.0;
  zintra_core::RetryConfig untimed;
  untimed.timeout = std::nullopt;
  for (const auto& c : std::vector<Case>{{std::nullopt, 0, 30000.0}, {three, 3, 10000.0}, {untimed, 0, nullptr}}) {
    auto invoker = PortkeyLMInvoker::create(
        {.model_name = "gpt-4o", .api_key = SecretStr("pk"), .config = "pc-1", .common = {.retry_config = c.retry}});
    const Json& kwargs = invoker->client_kwargs();
    EXPECT_EQ(kwargs["max_retries"], c.max_retries);
    EXPECT_EQ(kwargs.value("request_timeout", Json()), c.request_timeout);
    if (c.request_timeout.is_number()) {
      // Needed besides the equality above, because JSON numbers compare by value: an integer 30000
      // would equal 30000.0 and hide a change of type.
      EXPECT_TRUE(kwargs["request_timeout"].is_number_float());
    }
    std::vector<std::string> keys;
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected = {"api_key", "max_retries", "request_timeout", "strict_open_ai_compliance", "config"};
    // Index 2 is "request_timeout". Without a timeout the key must be gone altogether, not present
    // with null.
    if (c.request_timeout.is_null()) expected.erase(expected.begin() + 2);
    EXPECT_EQ(keys, expected);
  }

  // The caller's HTTP client reaches the gateway client, never client_kwargs.
  boost::asio::io_context io;
  auto http = std::make_shared<zintra_clients::transport::HttpClient>(io.get_executor());
  auto persistent = PortkeyLMInvoker::create(
      {.model_name = "gpt-4o", .api_key = SecretStr("pk"), .config = "pc-1",
       .common = {.client_config = schema::ClientConfig::create(
                      {.lifecycle = schema::ClientLifecycle::PERSISTENT, .http_client = http})}});
  EXPECT_FALSE(persistent->client_kwargs().contains("http_client"));
  ASSERT_TRUE(persistent->client());
  // Compares the pointers: the gateway client must use the caller's own HTTP client, not a new one
  // with the same settings.
  EXPECT_EQ(persistent->client()->options().http_client, http);
  EXPECT_EQ(persistent->client()->options().config, "pc-1");

  // The ephemeral lifecycle keeps no client.
  auto ephemeral = PortkeyLMInvoker::create({.model_name = "gpt-4o", .api_key = SecretStr("pk"), .config = "pc-1"});
  // No client config was given, so this also shows that ephemeral is the default lifecycle.
  EXPECT_EQ(error_text<exceptions::RidiziradRuntimeError>([&] { ephemeral->client(); }),
            "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
            "lifecycle and retry.");

  // model_kwargs is kept and sent nowhere.
  auto with_kwargs = PortkeyLMInvoker::create(
      {.model_name = "gpt-4o", .config = "pc-1", .model_kwargs = Kwargs{{"temperature", 0.5}}});
  EXPECT_EQ(with_kwargs->model_kwargs().values(), (Json{{"temperature", 0.5}}));
  EXPECT_FALSE(with_kwargs->client_kwargs().contains("temperature"));
  EXPECT_FALSE(with_kwargs->builtin_config().contains("temperature"));

  // The keyword form, and the builder.
  auto from_kwargs = PortkeyLMInvoker::from_kwargs(
      Kwargs{{"model_name", "gpt-4o"}, {"provider", "openai"}, {"provider_api_key", "sk-p"}, {"api_key", "pk"}});
  // The keyword form takes secrets as plain texts and still runs the same authentication rules, so
  // the provider key ends up in Authorization.
  EXPECT_EQ(from_kwargs->client_kwargs()["Authorization"], "sk-p");
  EXPECT_EQ(PortkeyLMInvoker::from_kwargs(Kwargs{{"config", "pc-1"}})->model_name(), "");
  // An unknown keyword is refused instead of ignored; `base_url` belongs to the client's options,
  // not to the invoker's arguments.
  EXPECT_THROW(PortkeyLMInvoker::from_kwargs(Kwargs{{"config", "pc-1"}, {"base_url", "x"}}), zintra_core::TypeError);
  EXPECT_EQ(build_lm_invoker("portkey/gpt-4o", Json{{"config", "pc-1"}})->class_name(), "PortkeyLMInvoker");
}

TEST(PortkeyClient, BaseUrlKeyAndHeaders) {
  // Both variables are cleared first, as the client falls back to them and settings of the machine
  // running the tests would change the defaults checked below.
  ScopedEnv no_key("PORTKEY_API_KEY", nullptr);
  ScopedEnv no_base("PORTKEY_BASE_URL", nullptr);
  // The base URL depends on the key: with none the client goes to the local gateway, with one to
  // the hosted gateway, and an explicit URL wins over both.
  EXPECT_EQ(AsyncPortkey(zintra_clients::portkey::ClientOptions{}).base_url(), zintra_clients::portkey::kLocalBaseUrl);
  EXPECT_EQ(AsyncPortkey(zintra_clients::portkey::ClientOptions{.api_key = SecretStr("pk")}).base_url(), zintra_clients::portkey::kPortkeyBaseUrl);
  EXPECT_EQ(AsyncPortkey(zintra_clients::portkey::ClientOptions{.api_key = SecretStr("pk"), .base_url = "http://gw.internal/v1"}).base_url(), "http://gw.internal/v1");
  // Asking for the hosted gateway by URL without a key is an error at construction, not at the
  // first request.
  EXPECT_EQ(error_text<zintra_core::ValueError>(
                [] { AsyncPortkey(zintra_clients::portkey::ClientOptions{.base_url = zintra_clients::portkey::kPortkeyBaseUrl}); }),
            zintra_clients::portkey::kMissingApiKeyErrorMessage);
  {
    // Limited to this block: the two values go out of scope with it, and the client built inside
    // has to be checked before that.
    ScopedEnv key("PORTKEY_API_KEY", "pk-env");
    ScopedEnv base("PORTKEY_BASE_URL", "http://gw.env/v1");
    AsyncPortkey from_env(zintra_clients::portkey::ClientOptions{});
    EXPECT_EQ(from_env.base_url(), "http://gw.env/v1");
    EXPECT_EQ(from_env.options().api_key->get_secret_value(), "pk-env");
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  zintra_clients::portkey::ClientOptions all{.config = "pc-1", .provider = "@slug", .custom_host = "http://h/v1",
                                             .authorization = SecretStr("sk-p"), .request_timeout = 1500.5,
                                             .strict_open_ai_compliance = true};
  // The pairs are compared in order. The provider key goes into "authorization" as it is, with no
  // "Bearer" prefix, the timeout keeps its fraction, and the flag becomes the text "true".
  EXPECT_EQ(zintra_clients::portkey::portkey_headers(all, SecretStr("pk")),
            (Pairs{{"x-portkey-api-key", "pk"}, {"x-portkey-config", "pc-1"}, {"x-portkey-provider", "@slug"},
                   {"authorization", "sk-p"}, {"x-portkey-custom-host", "http://h/v1"},
                   {"x-portkey-request-timeout", "1500.5"}, {"x-portkey-strict-open-ai-compliance", "true"}}));
  // Blank values are left out, as the SDK leaves them.
  EXPECT_EQ(zintra_clients::portkey::portkey_headers({.config = " ", .provider = ""}, std::nullopt), Pairs{});
  // "timeout" is not a client option, as the name used here is `request_timeout`, so the keyword
  // form refuses it.
  EXPECT_THROW(AsyncPortkey::from_kwargs(Kwargs{{"timeout", 1}}), zintra_core::TypeError);
}

TEST(PortkeyReasoning, DeltaAndMessageForms) {
  // The using-declarations make the two reading methods nameable from the test. No Probe is ever
  // created.
  struct Probe : PortkeyLMInvoker {
    using PortkeyLMInvoker::extract_message_thinking_content;
    using PortkeyLMInvoker::extract_thinking_content;
  };
  auto invoker = PortkeyLMInvoker::create({.config = "pc-1"});
  // A member named through a using-declaration keeps the type of the base it comes from, so this
  // pointer belongs to the invoker class and can be applied to a plain PortkeyLMInvoker.
  const auto from_delta = &Probe::extract_thinking_content;
  const auto from_message = &Probe::extract_message_thinking_content;
  auto block = [](Json delta) { return Json{{"index", 0}, {"delta", std::move(delta)}}; };
  // In a delta only the first content block counts: when a signature comes first, the thinking
  // "later" in the second block is not returned. Missing, null and empty lists give no value
  // rather than an empty text.
  const std::vector<std::pair<Json, std::optional<std::string>>> deltas = {
      {{{"content_blocks", Json::array({block({{"thinking", "Hm."}})})}}, "Hm."},
      {{{"content_blocks", Json::array({block({{"signature", "sig"}}), block({{"thinking", "later"}})})}}, std::nullopt},
      {{{"content_blocks", Json::array({Json{{"index", 0}}})}}, std::nullopt},
      {{{"content_blocks", Json::array()}}, std::nullopt},
      {{{"content_blocks", nullptr}}, std::nullopt},
      {{{"reasoning_content", "not read in a delta"}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [delta, expected] : deltas) EXPECT_EQ(((*invoker).*from_delta)(delta), expected) << delta.dump();
  // A complete message is read differently: `reasoning_content` wins when present, otherwise the
  // thinking blocks are joined and text blocks skipped, so "a", "t", "b" gives "ab".
  const std::vector<std::pair<Json, std::optional<std::string>>> messages = {
      {fake::reasoning_completion()["choices"][0]["message"], fake::kReasoning},
      {{{"reasoning_content", "Field first."}, {"content_blocks", Json::array({{{"type", "thinking"}, {"thinking", "x"}}})}},
       "Field first."},
      {{{"content_blocks", Json::array({{{"type", "thinking"}, {"thinking", "a"}}, {{"type", "text"}, {"text", "t"}},
                                        {{"type", "thinking"}, {"thinking", "b"}}})}},
       "ab"},
      {{{"content", "plain"}}, std::nullopt},
  };
  for (const auto& [message, expected] : messages)
    EXPECT_EQ(((*invoker).*from_message)(message), expected) << message.dump();
}

// ---- Calls against the fake ---------------------------------------------------------------------

class PortkeyInvokerTest : public ::testing::Test {
 protected:
  // The routes have to be mounted before a test makes its first call.
  void SetUp() override { fake::add_routes(server, kPrefix); }

  // Direct provider authentication with fixed keys; a test varies only the model and the common
  // options. The distinct keys let the header checks tell the gateway's from the provider's.
  std::shared_ptr<PortkeyLMInvoker> provider_invoker(const std::string& model, LMInvokerOptions common = {}) {
    return PortkeyLMInvoker::create({.model_name = model, .provider = "openai", .api_key = SecretStr("pk-fake"),
                                     .provider_api_key = SecretStr("sk-provider"), .common = std::move(common)});
  }

  testing::RecordingTracer tracer;
  FakeServer server;
  // Needs `server` to be declared above, since its URL is read here. Members are destroyed in
  // reverse, so the variable is released before the server stops.
  ScopedEnv base{"PORTKEY_BASE_URL", server.url(kPrefix)};
  // Clears the key from the environment, so a key that reaches the fake can only have come from
  // the options.
  ScopedEnv key{"PORTKEY_API_KEY", nullptr};
};

// Returns the first request stored under `label`. A missing file leaves the text empty and the
// parse throws, and an unknown label throws in `at`, so a broken fixture cannot pass as a match.
Json sdk_request(const std::string& label) {
  std::ifstream in(zintra_test_support::test_data_path("portkey_client/sdk_requests.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str()).at(label).at(0);
}

// The gateway headers of a request as the fixture lists them (null: absent).
Json portkey_headers_of(const zintra_test_support::RecordedRequest& request, const Json& names) {
  // Only the header names listed in the fixture are looked at; other headers are not compared. An
  // absent header becomes null, so a null in the fixture demands that the header is not sent.
  Json out = Json::object();
  for (auto it = names.begin(); it != names.end(); ++it) {
    auto value = request.header(it.key());
    out[it.key()] = value ? Json(*value) : Json(nullptr);
  }
  return out;
}

TEST_F(PortkeyInvokerTest, RequestsAreWhatTheOfficialSdkSends) {
  // Provider authentication with a custom host and thinking.
  const LMInvokerOptions common{.tools = {schema::LMTool(zintra_core::Tool(
                                    "get_weather", "The get_weather tool.",
                                    Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}))},
                                .thinking = true};
  auto invoker = PortkeyLMInvoker::create({.model_name = "gpt-4o-mini", .provider = "openai", .api_key = SecretStr("pk-fake"),
                                           .provider_api_key = SecretStr("sk-provider"),
                                           .custom_host = "https://llm.internal/v1", .common = common});
  syncify(invoker->invoke("Hi"));
  Json sdk = sdk_request("chat.completions.create (provider, thinking)");
  const auto sent = server.requests().back();
  EXPECT_EQ(Json(sent.path), sdk["path"]);
  // The whole body is compared, so an added field fails as well as a missing one.
  EXPECT_EQ(*sent.json, sdk["json"]);
  EXPECT_EQ(portkey_headers_of(sent, sdk["headers"]), sdk["headers"]);
  // Retries are the client's own business: `max_retries` is an argument of the client and must not
  // leak out as a gateway header.
  EXPECT_FALSE(sent.header("x-portkey-max-retries"));

  // Config routing without a model, streamed, under a 10-second timeout; the Node SDK always
  // sends the compliance header, this client only when it has a value.
  zintra_core::RetryConfig retry;
  retry.timeout = 10.0;
  auto routed = PortkeyLMInvoker::create({.api_key = SecretStr("pk-fake"), .config = "pc-fake-config",
                                          .common = {.retry_config = retry}});
  EventCollector events;
  // Passing an event emitter is what turns the call into a streamed one.
  syncify(routed->invoke("Hi", {.event_emitter = events.emitter()}));
  sdk = sdk_request("chat.completions.create (config, stream)");
  const auto streamed = server.requests().back();
  EXPECT_EQ(*streamed.json, sdk["json"]);
  Json expected_headers = sdk["headers"];
  // Pins the fixture's value before it is replaced, so that a changed fixture is noticed here
  // instead of being covered up by the next line.
  EXPECT_EQ(expected_headers["x-portkey-strict-open-ai-compliance"], "false");
  // Null means absent in the comparison: this call has no thinking, so the compliance value is
  // unset and the header must not be there.
  expected_headers["x-portkey-strict-open-ai-compliance"] = nullptr;
  EXPECT_EQ(portkey_headers_of(streamed, sdk["headers"]), expected_headers);
}

TEST_F(PortkeyInvokerTest, StandardAndStreamedAgreeReasoningIncluded) {
  // The loop variable is a std::string, so the comparison with kReasoningModel further down
  // compares the characters and not the pointers.
  for (const std::string model : {"gpt-4o-mini", fake::kReasoningModel}) {
    SCOPED_TRACE(model);
    auto invoker = provider_invoker(model, {.thinking = true});
    auto standard = syncify(invoker->invoke("Hi"));
    EventCollector events;
    auto streamed = syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}));
    EXPECT_EQ(comparable(streamed), comparable(standard));
    testing::check_stream_contract(events.events());
    if (model == fake::kReasoningModel) {
      // ASSERT, because the next line indexes the first element.
      ASSERT_EQ(standard.thinkings().size(), 1u);
      EXPECT_EQ(standard.thinkings()[0].thinking, fake::kReasoning);
      EXPECT_EQ(standard.text(), fake::kReasoningText);
    }
  }
  // Without thinking, no reasoning is read.
  auto plain = syncify(provider_invoker(fake::kReasoningModel)->invoke("Hi"));
  // The same reasoning model as above; only the `thinking` option differs, so it is the option and
  // not the model that decides whether reasoning is kept.
  EXPECT_TRUE(plain.thinkings().empty());
  // The gateway key and the provider key as the gateway takes them; no bearer token of our own.
  const auto request = server.requests().back();
  EXPECT_EQ(request.header("x-portkey-api-key"), "pk-fake");
  EXPECT_EQ(request.header("authorization"), "sk-provider");
  EXPECT_EQ(request.header("x-portkey-provider"), "openai");
  // The default of 30 seconds in milliseconds. The argument is the float 30000.0, but a whole
  // number is written without a fraction, unlike 1500.5 in the header test.
  EXPECT_EQ(request.header("x-portkey-request-timeout"), "30000");
  EXPECT_FALSE(request.header("x-portkey-strict-open-ai-compliance"));
  // The last recorded request is the plain, unstreamed call above, so the header and body checks
  // here apply to that form.
  EXPECT_FALSE(request.json->contains("stream_options"));
}

TEST_F(PortkeyInvokerTest, RefusalsAndCutStreams) {
  // A configuration key that repeats a fixed argument: Python's TypeError, nothing sent.
  const std::size_t sent = server.request_count();
  for (const char* key : {"messages", "stream"}) {
    try {
      syncify(provider_invoker("gpt-4o-mini")->invoke("Hi", {.hyperparameters = Kwargs{{key, "x"}}}));
      ADD_FAILURE() << key << " was sent";
    } catch (const exceptions::BaseRidiziradError& e) {
      // The TypeError does not reach the caller as such: it is wrapped in the library's error, and
      // the original type and text have to be read from `debug_info`.
      EXPECT_EQ(e.debug_info().value("error_type", ""), "TypeError");
      EXPECT_EQ(e.debug_info().value("original_message", ""),
                std::string("create() got multiple values for keyword argument '") + key + "'");
    }
  }
  // Inline video is refused; audio, documents and images go; a video URL goes too.
  struct Part {
    std::string mime_type;
    bool url;
    bool refused;
  };
  for (const auto& p : std::vector<Part>{{"video/mp4", false, true}, {"audio/wav", false, false},
                                         {"application/pdf", false, false}, {"image/png", false, false},
                                         {"video/mp4", true, false}}) {
    SCOPED_TRACE(p.mime_type + (p.url ? " url" : ""));
    schema::MessageContent part;
    if (p.url) {
      auto url = std::make_shared<schema::URLAttachment>();
      url->url = "https://example.com/clip.mp4";
      url->mime_type = p.mime_type;
      part = url;
    } else {
      auto file = std::make_shared<schema::Attachment>();
      file->data = "DATA";
      file->mime_type = p.mime_type;
      // The extension is whatever follows the slash: "audio/wav" gives "wav" and the name "f.wav".
      file->filename = "f." + p.mime_type.substr(p.mime_type.find('/') + 1);
      file->extension = p.mime_type.substr(p.mime_type.find('/') + 1);
      part = file;
    }
    auto call = [&] { syncify(provider_invoker("gpt-4o-mini")->invoke(std::vector<schema::MessageContent>{"Look", part})); };
    if (p.refused) {
      EXPECT_THROW(call(), exceptions::RidiziradValueError);
    } else {
      EXPECT_NO_THROW(call());
    }
  }
  // Four of the five parts are sent: audio, PDF, image and the video URL. The inline video and the
  // two repeated keys add nothing, which proves that they were refused before a request went out.
  EXPECT_EQ(server.request_count(), sent + 4);

  // A stream cut before a finish reason and "[DONE]" is a connection error, not partial success.
  EventCollector events;
  try {
    syncify(provider_invoker("chat-cut")->invoke("Hi", {.event_emitter = events.emitter()}));
    // Reached when the call returned normally, which would mean that a truncated answer was passed
    // off as a complete one.
    ADD_FAILURE() << "the cut stream was taken";
  } catch (const exceptions::BaseRidiziradError& e) {
    EXPECT_EQ(e.class_name(), "APIConnectionError");
  }
}

TEST_F(PortkeyInvokerTest, KeepTheProviderContract) {
  const Reply limited =
      Reply::json({{"error", {{"message", "Slow down."}, {"type", "requests"}, {"param", nullptr}, {"code", "rate_limit_exceeded"}}}},
                  429)
          .with_header("retry-after", "0");
  // Mounted under its own prefix, so the routes from SetUp keep answering normally while each
  // handler here is wrapped with the 429 reply.
  fake::add_routes(server, "/contract/v1", [&](zintra_test_support::Handler handler) {
    return testing::failing_every_other(limited, std::move(handler));
  });
  // Takes the place of the fixture's base URL for this test. It is a local, so it is destroyed
  // before the fixture's own entry and the two unwind in the right order.
  ScopedEnv contract_base("PORTKEY_BASE_URL", server.url("/contract/v1"));
  // Both ways of calling are checked, since the rate limit has to surface as the same provider
  // error with and without streaming.
  for (const bool stream : {false, true})
    testing::check_provider_contract<PortkeyLMInvoker>(
        {.model_name = "chat-structured", .provider = "openai", .api_key = SecretStr("pk"),
         .provider_api_key = SecretStr("sk-p")},
        "openai.RateLimitError", stream);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
