// The construction kit of the invoker families: the keyword form's Python texts, the key rule, and
// both as every EM and DM provider applies them through its builder.
#include "zintra_ridizirad/utils/invoker_kit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_test_support::ScopedEnv;

// Keywords accepted besides the names a class lists itself. Rows below pass retry_config without
// it being reported as unexpected.
constexpr std::array<std::string_view, 1> kCommon = {"retry_config"};

// "<class>: <message>" of the error `fn` raises; "" when it raises none.
std::string failure_text(const std::function<void()>& fn) {
  // Handlers are tried in order, so the std::exception one has to stay last; placed first, it
  // would swallow the two specific types and lose their prefixes.
  try {
    fn();
  } catch (const zintra_core::TypeError& error) {
    return std::string("TypeError: ") + error.what();
  } catch (const exceptions::RidiziradValueError& error) {
    return std::string("RidiziradValueError: ") + error.what();
  } catch (const std::exception& error) {
    // An unforeseen exception becomes text too, so its row fails on the comparison and the rows
    // after it still run.
    return std::string("another error: ") + error.what();
  }
  return "";
}

// ---- The keyword form ---------------------------------------------------------------------------

TEST(InvokerKitKeywords, EachMisuseGetsPythonsTypeErrorNamingTheClassAndTheKeyword) {
  // Each row builds a reader over its keywords and makes one call on it; the error text must match
  // in full. Together the rows fix how one, two and three missing names are joined, and that a
  // wrong type is reported by its JSON type name.
  struct Row {
    const char* name;
    Kwargs kwargs;
    // The call under test. It does nothing in the unknown-keyword row, so there the error has to
    // come from the reader's constructor.
    std::function<void(const KeywordReader&)> read;
    std::string expected;
  };
  // Null is a wrong type by default and counts as missing only under NullIs::MISSING.
  // required_texts looks for missing names before it checks types: with model_name = 1 and
  // base_url absent, only base_url is reported.
  const std::vector<Row> rows = {
      {"unknown keyword", Kwargs{{"model_name", "m"}, {"colour", "red"}}, [](const KeywordReader&) {},
       "TypeError: AcmeInvoker.__init__() got an unexpected keyword argument 'colour'"},
      {"required text absent", Kwargs{}, [](const KeywordReader& r) { r.required_text("model_name"); },
       "TypeError: AcmeInvoker.__init__() missing 1 required positional argument: 'model_name'"},
      {"required text null", Kwargs{{"model_name", nullptr}},
       [](const KeywordReader& r) { r.required_text("model_name"); },
       "TypeError: AcmeInvoker.__init__() argument 'model_name' has the wrong type: null"},
      {"required text null counted missing", Kwargs{{"model_name", nullptr}},
       [](const KeywordReader& r) { r.required_text("model_name", NullIs::MISSING); },
       "TypeError: AcmeInvoker.__init__() missing 1 required positional argument: 'model_name'"},
      {"required text a number", Kwargs{{"model_name", 7}}, [](const KeywordReader& r) { r.required_text("model_name"); },
       "TypeError: AcmeInvoker.__init__() argument 'model_name' has the wrong type: number"},
      {"two required missing", Kwargs{},
       [](const KeywordReader& r) { r.required_texts({"model_name", "base_url"}); },
       "TypeError: AcmeInvoker.__init__() missing 2 required positional arguments: 'model_name' and 'base_url'"},
      {"three required missing", Kwargs{{"retry_config", nullptr}},
       [](const KeywordReader& r) { r.required_texts({"model_name", "base_url", "api_key"}); },
       "TypeError: AcmeInvoker.__init__() missing 3 required positional arguments: 'model_name', 'base_url', and "
       "'api_key'"},
      {"missing named before a wrong type", Kwargs{{"model_name", 1}},
       [](const KeywordReader& r) { r.required_texts({"model_name", "base_url"}); },
       "TypeError: AcmeInvoker.__init__() missing 1 required positional argument: 'base_url'"},
      {"secret a list", Kwargs{{"api_key", Json::array()}}, [](const KeywordReader& r) { r.secret("api_key"); },
       "TypeError: AcmeInvoker.__init__() argument 'api_key' has the wrong type: array"},
      {"mapping a text", Kwargs{{"model_kwargs", "x"}}, [](const KeywordReader& r) { r.mapping("model_kwargs"); },
       "TypeError: AcmeInvoker.__init__() argument 'model_kwargs' has the wrong type: string"},
      {"object a bool", Kwargs{{"model_kwargs", true}}, [](const KeywordReader& r) { r.object("model_kwargs"); },
       "TypeError: AcmeInvoker.__init__() argument 'model_kwargs' has the wrong type: boolean"},
      {"optional text an object", Kwargs{{"base_url", Json::object()}},
       [](const KeywordReader& r) { r.optional_text("base_url"); },
       "TypeError: AcmeInvoker.__init__() argument 'base_url' has the wrong type: object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reader is constructed inside the callback so that errors from its constructor are
    // captured as well as those from the read.
    EXPECT_EQ(failure_text([&] {
                const KeywordReader read(row.kwargs, "AcmeInvoker",
                                         {"model_name", "base_url", "api_key", "model_kwargs"}, kCommon);
                row.read(read);
              }),
              row.expected);
  }
}

// Keywords can hold JSON values or typed handles, and the same accessors read both. Null reads as
// absent through optional_text, while value still tells the two apart.
TEST(InvokerKitKeywords, HandlesAndNullsReadAsGivenAndAbsent) {
  // retry_config is never read here; its presence shows that a null common keyword passes the
  // constructor's name check.
  Kwargs kwargs{{"model_name", "m"}, {"base_url", nullptr}, {"retry_config", nullptr}};
  // A handle carries the C++ object itself rather than JSON, yet secret and mapping return it just
  // as they would a keyword given as JSON.
  kwargs.set_handle("api_key", SecretStr("sk-handle"));
  kwargs.set_handle("model_kwargs", Kwargs{{"timeout", 3}});
  const KeywordReader read(kwargs, "AcmeInvoker", {"model_name", "base_url", "api_key", "model_kwargs"}, kCommon);
  EXPECT_EQ(read.required_text("model_name"), "m");
  EXPECT_EQ(read.optional_text("base_url"), std::nullopt);
  EXPECT_EQ(read.secret("api_key")->get_secret_value(), "sk-handle");
  EXPECT_EQ(read.mapping("model_kwargs")->values(), Json({{"timeout", 3}}));
  // A given null comes back as a JSON null inside the optional, whereas a keyword that was not
  // given yields an empty optional.
  const auto null = read.value("base_url");
  EXPECT_TRUE(null && null->is_null());
  // Asking for a name outside the accepted list is no error; only the keywords passed in are
  // checked against that list.
  EXPECT_FALSE(read.value("absent").has_value());
}

// ---- The key rule -------------------------------------------------------------------------------

TEST(InvokerKitKey, TheArgumentElseTheVariableElseTheMissingKeyText) {
  // A row sets the argument and the environment variable independently, and expected holds
  // whichever outcome applies, key or error text.
  struct Row {
    const char* name;
    std::optional<SecretStr> given;
    const char* env;  // null: unset
    std::string expected;  // the key, or the failure
  };
  // Spelled out in full, so this test fixes the wording; the provider test below builds its
  // expectation with missing_api_key_message instead.
  const std::string missing =
      "RidiziradValueError: The API key is missing. Provide `api_key` or set the 'ACME_API_KEY' environment variable "
      "and retry.";
  const std::vector<Row> rows = {
      {"argument", SecretStr("sk-arg"), "sk-env", "sk-arg"},
      {"empty argument, variable", SecretStr(""), "sk-env", "sk-env"},
      {"no argument, variable", std::nullopt, "sk-env", "sk-env"},
      {"no argument, empty variable", std::nullopt, "", missing},
      {"empty argument, no variable", SecretStr(""), nullptr, missing},
      {"neither", std::nullopt, nullptr, missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set anew for each row, so neither an earlier row nor a variable already in the environment
    // decides the result.
    ScopedEnv env("ACME_API_KEY", row.env);
    std::string got;
    // got is assigned only if resolve_api_key returns; after an exception it stays empty and
    // failure holds the text.
    const std::string failure = failure_text([&] { got = resolve_api_key(row.given, "ACME_API_KEY").get_secret_value(); });
    // failure_text returns an empty text only on success, so one comparison covers both kinds of
    // row.
    EXPECT_EQ(failure.empty() ? got : failure, row.expected);
  }
}

// Every EM and DM provider that reads its key from the environment says so when it finds none,
// before anything is built or sent: built through its family's builder with no credentials.
TEST(InvokerKitKey, EveryProviderThatReadsAKeySaysSoWhenThereIsNone) {
  struct Row {
    const char* model_id;
    const char* env_var;
    // Selects the builder: true for the decision family, false for the embedding one.
    bool decision;
  };
  // The provider is named before the first slash; what follows may itself contain slashes or a
  // whole URL. A new provider that reads its key from the environment needs a row here with its
  // variable.
  const Row rows[] = {
      {"azure-openai/https://acme.openai.azure.com/openai/v1:embed", "AZURE_OPENAI_API_KEY", false},
      {"huggingface/BAAI/bge-small-en-v1.5", "HF_TOKEN", false},
      {"jina/jina-embeddings-v3", "JINA_API_KEY", false},
      {"twelvelabs/marengo3.0", "TWELVELABS_API_KEY", false},
      {"voyage/voyage-3.5", "VOYAGE_API_KEY", false},
      {"perplexity/pplx-decider", "PERPLEXITY_API_KEY", true},
      {"vozaduru/jev-latest", "VOZADURU_API_KEY", true},
      {"openrouter/vozaduru/jev-1.13", "OPENROUTER_API_KEY", true},
      {"vodizo/http://127.0.0.1:9/v1:decider-7b", "VODIZO_API_KEY", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model_id);
    // Unsets the row's variable; otherwise a real key on the machine running the test would let
    // the builder succeed.
    ScopedEnv env(row.env_var, nullptr);
    const std::string failure = failure_text([&] {
      if (row.decision) {
        dm_invoker::build_dm_invoker(row.model_id);
      } else {
        em_invoker::build_em_invoker(row.model_id);
      }
    });
    // Since the message names the variable, this also catches a provider that looks up the wrong
    // one. A build that succeeds gives an empty text and fails here.
    EXPECT_EQ(failure, "RidiziradValueError: " + missing_api_key_message(row.env_var));
  }
}

// A decision invoker's keyword of the wrong type is refused naming it, never dropped unread (a
// key given as a number used to end as "The API key is missing").
TEST(InvokerKitKeywords, DecisionInvokersRefuseAKeywordOfTheWrongType) {
  // class_name is the class the error must name, which shows that the builder chose the right
  // invoker for the id; type is the JSON type name of value.
  struct Row {
    const char* model_id;
    const char* class_name;
    const char* keyword;
    Json value;
    const char* type;
  };
  // Integers and fractions are both reported as "number", so 12345 and 1.5 share one type name.
  const Row rows[] = {
      {"perplexity/pplx-decider", "PerplexityDMInvoker", "api_key", 12345, "number"},
      {"perplexity/pplx-decider", "PerplexityDMInvoker", "model_kwargs", Json::array({"verify"}), "array"},
      {"vozaduru/jev-latest", "VozaDuruDMInvoker", "api_key", true, "boolean"},
      {"vozaduru/jev-latest", "VozaDuruDMInvoker", "model_kwargs", "timeout=3", "string"},
      {"openrouter/vozaduru/jev-1.13", "OpenRouterDMInvoker", "api_key", Json::object(), "object"},
      {"vodizo/http://127.0.0.1:9/v1:decider-7b", "VodIzoDMInvoker", "decider_kwargs", 1.5, "number"},
  };
  for (const auto& row : rows) {
    // Several rows share a model id, so the trace names the class and the keyword instead.
    SCOPED_TRACE(std::string(row.class_name) + " " + row.keyword);
    // A credential would take the place of a given api_key.
    const Json credentials = std::string_view(row.keyword) == "api_key" ? Json(nullptr) : Json("sk-test");
    // For keywords other than api_key a credential is supplied, so a missing key cannot be the
    // error that surfaces first.
    const std::string failure = failure_text([&] {
      dm_invoker::build_dm_invoker(row.model_id, credentials, Kwargs{{row.keyword, row.value}});
    });
    // The first row, for example, must give "TypeError: PerplexityDMInvoker.__init__() argument
    // 'api_key' has the wrong type: number".
    EXPECT_EQ(failure, std::string("TypeError: ") + row.class_name + ".__init__() argument '" + row.keyword +
                           "' has the wrong type: " + row.type);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::utils
