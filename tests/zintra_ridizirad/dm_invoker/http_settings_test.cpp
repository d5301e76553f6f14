// HTTP-client settings in `model_kwargs` that a decision invoker's own client cannot honour are
// refused when the invoker is built, with a text naming the setting and why.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/dm_invoker/openrouter_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/perplexity_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/vozaduru_dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::dm_invoker {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;

// Pairs a class name with a callable that builds that invoker from a `model_kwargs` object. Both
// tests loop over one table of these, so the same settings run against each provider class, and
// the name doubles as the expected start of the error text. Building is the whole exercise: the
// invoker that from_kwargs returns is dropped and no call is made.
struct Invoker {
  const char* class_name;
  std::function<void(const Json&)> build;
};

// Name and key stay fixed, so `model_kwargs` is the one input that differs between rows.
Kwargs arguments(const Json& model_kwargs) {
  return Kwargs::from_json(Json{{"model_name", "m"}, {"api_key", "test-key"}, {"model_kwargs", model_kwargs}});
}

const Invoker kInvokers[] = {
    {"PerplexityDMInvoker", [](const Json& mk) { PerplexityDMInvoker::from_kwargs(arguments(mk)); }},
    {"VozaDuruDMInvoker", [](const Json& mk) { VozaDuruDMInvoker::from_kwargs(arguments(mk)); }},
    {"OpenRouterDMInvoker", [](const Json& mk) { OpenRouterDMInvoker::from_kwargs(arguments(mk)); }},
};

TEST(DMInvokerHttpSettings, SettingsTheClientCannotHonourAreRefusedAtConstruction) {
  struct Row {
    const char* name;
    Json model_kwargs;
    const char* expected;  // a piece of the error text
  };
  // In the last row http2 is false and still refused: naming the setting is enough, and an
  // accepted one beside it (timeout) does not hide it.
  const Row rows[] = {
      {"verify off", {{"verify", false}}, "verify=False in model_kwargs: TLS peers are always verified"},
      {"CA bundle", {{"verify", "/etc/ssl/ca.pem"}}, "'verify' in model_kwargs"},
      {"proxy", {{"proxy", "http://proxy.invalid:3128"}}, "'proxy' in model_kwargs: this invoker's client takes no proxy"},
      {"proxies", {{"proxies", {{"https://", "http://p.invalid"}}}}, "'proxies' in model_kwargs"},
      {"http2", {{"http2", true}}, "'http2' in model_kwargs: this invoker's client speaks HTTP/1.1 only"},
      {"limits", {{"limits", {{"max_connections", 2}}}}, "'limits' in model_kwargs"},
      {"client certificate", {{"cert", "/tmp/client.pem"}}, "'cert' in model_kwargs"},
      {"after a harmless setting", {{"timeout", 5}, {"http2", false}}, "'http2'"},
  };
  for (const auto& invoker : kInvokers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(invoker.class_name) + ": " + row.name);
      try {
        invoker.build(row.model_kwargs);
        // Reached only when nothing was thrown. The failure is non-fatal, so the remaining rows
        // still run.
        ADD_FAILURE() << "built";
      } catch (const exceptions::RidiziradValueError& error) {
        const std::string text = error.what();
        // The prefix must carry the concrete class name, so a text naming some other class fails
        // here.
        EXPECT_TRUE(text.starts_with(std::string(invoker.class_name) + " cannot honour the HTTP setting")) << text;
        EXPECT_NE(text.find(row.expected), std::string::npos) << text;
      }
    }
  }
}

TEST(DMInvokerHttpSettings, VerifyTrueAsksForWhatAlwaysHappens) {
  for (const auto& invoker : kInvokers) {
    SCOPED_TRACE(invoker.class_name);
    // `verify` is refused for its value, not its presence: true passes here, while false and a
    // path are refused above.
    EXPECT_NO_THROW(invoker.build(Json{{"verify", true}, {"timeout", 5}}));
  }
}

}  // namespace
}  // namespace zintra_ridizirad::dm_invoker
