// The LM invoker catalog: credentials, model-id placeholders, the prompt columns, object
// references and the configuration's keywords, and a CSV catalog whose invokers answer through
// the loopback OpenAI fake.
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/client_management/client_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"
#include "catalog_test_util.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"

namespace zintra_ridizirad::catalog {
namespace {

using exceptions::RidiziradTypeError;
using exceptions::RidiziradValueError;
using testing::TempFolder;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::logging::LogCapture;
using zintra_core::logging::Level;
using zintra_test_support::ScopedEnv;

// The credential tests compare this with the complete list of captured warnings, so the loader's
// wording and this text must change together.
const char* const PREFIX_WARNING =
    "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is required.";

// Every OpenAI invoker the catalog builds goes through here: the keywords are kept, then the real
// class is built from them.
class RecordingOpenAI {
 public:
  // The factory registered through seam_ captures `this`, so a recorder must stay where it was
  // built: a copied or moved one would leave the lambda writing into the old object.
  RecordingOpenAI()
      : seam_(schema::ModelProvider::OPENAI, "OpenAILMInvoker",
              [this](const Kwargs& kwargs) -> std::shared_ptr<lm_invoker::BaseLMInvoker> {
                // The keywords are stored before the real class is built, so a build that throws
                // still counts as a call.
                calls.push_back(kwargs);
                return lm_invoker::OpenAILMInvoker::from_kwargs(kwargs);
              }) {}
  // Holds copies in build order. It is declared before seam_, so it exists before the factory can
  // run and is destroyed only after the seam is gone.
  std::vector<Kwargs> calls;

 private:
  lm_invoker::ScopedLMInvokerClass seam_;
};

// The type E is part of the check: an exception of an unrelated type is not caught here and fails
// the running test. When nothing is thrown, the failure is recorded and an empty string goes back,
// which also breaks the caller's comparison with the expected message.
template <class E>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// The defaults need nothing from the environment, because the key carries the `raw:` prefix and
// the model id has no placeholder. The prompt columns are left out on purpose; tests that need
// them add them with set().
Record invoker_record(std::string name, Value credentials = "raw:sk-test", Value config = "") {
  return Record{{"name", std::move(name)}, {"model_id", "openai/gpt-4.1-mini"}, {"credentials", std::move(credentials)},
                {"config", std::move(config)}};
}

// --- Credentials ---------------------------------------------------------------------------------

TEST(LMInvokerCatalogCredentials, PrefixesAndForms) {
  ScopedEnv key("CATALOG_TEST_KEY", "k1");
  ScopedEnv unset("CATALOG_TEST_UNSET", nullptr);
  struct Case {
    const char* label;
    Value cell;
    // An empty cell gives JSON null, whereas `raw:` with nothing after it gives an empty text. The
    // two must stay distinct.
    Json expected;  // the credentials handed on
    // How many times PREFIX_WARNING must appear. Cases that leave it out expect no warning at all.
    int warnings = 0;
  };
  // Only the first prefix is taken off, so `raw:env:X` becomes `env:X` and no variable is read. In
  // a mapping each value is resolved by itself: of the three in the JSON case only `legacy` lacks
  // a prefix, hence one warning while the other two pass silently.
  const std::vector<Case> cases = {
      {"raw text", "raw:abc", "abc"},
      {"raw alone", "raw:", ""},
      {"raw env taken literally", "raw:env:X", "env:X"},
      {"env variable", "env:CATALOG_TEST_KEY", "k1"},
      {"unprefixed variable name", "CATALOG_TEST_KEY", "k1", 1},
      {"raw digits", "raw:12345", "12345"},
      {"JSON mapping mixing prefixes",
       R"({"api_key": "env:CATALOG_TEST_KEY", "org": "raw:x", "legacy": "CATALOG_TEST_KEY"})",
       {{"api_key", "k1"}, {"org", "x"}, {"legacy", "k1"}},
       1},
      {"mapping cell", Value(Mapping{{"api_key", "raw:y"}}), {{"api_key", "y"}}},
      {"empty mapping cell", Value(Mapping{}), Json::object()},
      {"empty cell", "", nullptr},
      {"NaN cell", Value::nan(), nullptr},
      {"nan text", "nan", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case keeps the warnings of earlier cases out of the comparison below.
    LogCapture capture;
    EXPECT_EQ(LMInvokerCatalog::load_credentials(Record{{"name", "qa"}, {"credentials", c.cell}}), c.expected);
    // The vector repeats the warning c.warnings times, so 0 gives an empty list and 1 a single
    // entry. Comparing whole lists also fails a case that logs some other warning.
    EXPECT_EQ(capture.texts(Level::warning), std::vector<std::string>(c.warnings, PREFIX_WARNING));
  }
}

TEST(LMInvokerCatalogCredentials, Refusals) {
  // Without this guard, a variable of the same name in the developer's own environment would let
  // the lookups below succeed.
  ScopedEnv unset("CATALOG_TEST_UNSET", nullptr);
  // The returned closure runs later, inside error_text, when the parameter is gone. It therefore
  // has to hold the cell by value.
  auto load = [](Value cell) {
    return [cell] { LMInvokerCatalog::load_credentials(Record{{"name", "qa"}, {"credentials", cell}}); };
  };
  // With nothing after the prefix the variable's name is empty, which is why the message has
  // nothing between the colon's blank and the full stop.
  EXPECT_EQ(error_text<RidiziradValueError>(load("env:")),
            "Missing environment variable(s): . Set them in the environment and retry.");
  EXPECT_EQ(error_text<RidiziradValueError>(load("env:CATALOG_TEST_UNSET")),
            "Missing environment variable(s): CATALOG_TEST_UNSET. Set them in the environment and retry.");
  // A blank before the prefix makes the value unprefixed; what it names is no variable's name.
  EXPECT_EQ(error_text<RidiziradValueError>(load(" env:CATALOG_TEST_UNSET")),
            "Missing environment variable(s): <credential value>. Set them in the environment and retry.");
  // Both this text and the next are valid JSON, a number and an array, yet neither is a text or a
  // mapping credential. They are refused for their format instead of being looked up as variable
  // names. Digits meant as a key need the prefix, as in the `raw:12345` case above.
  EXPECT_EQ(error_text<RidiziradValueError>(load("12345")),
            "Invalid credentials format. Provide credentials as a string or a dictionary and retry.");
  EXPECT_EQ(error_text<RidiziradValueError>(load("[\"a\"]")),
            "Invalid credentials format. Provide credentials as a string or a dictionary and retry.");
  // The message names the key and the type of its value but leaves out the value 5 itself.
  EXPECT_EQ(error_text<RidiziradTypeError>(load(Mapping{{"api_key", 5}})),
            "The credential 'api_key' must be text, not int. Write it as text and retry.");

  // A CSV column of digits reads as numbers: the column and the record are named, not the value.
  TempFolder folder;
  RecordingOpenAI openai;
  auto csv = folder.write("digits.csv", "name,model_id,credentials,config\nqa,openai/gpt-4.1-mini,987654321,\n");
  EXPECT_EQ(error_text<RidiziradTypeError>([&] { LMInvokerCatalog::from_csv(csv); }),
            "Column 'credentials' of record 'qa' must hold text or a mapping, not int. Write the cell as text and retry.");
}

// A key pasted without a prefix is taken for the name of a variable, and that lookup fails. An
// error that quoted the name would then print the key, so each place where the exception carries
// text is searched for it.
TEST(LMInvokerCatalogCredentials, PastedKeyNeverReachesTheError) {
  // The bare text and the value inside a mapping are both tried, since a leak could occur in
  // either form.
  for (Value cell : {Value("sk-live-CANARY123456"), Value(Mapping{{"private_key", "sk-live-CANARY123456"}})}) {
    try {
      LMInvokerCatalog::load_credentials(Record{{"name", "qa"}, {"credentials", cell}});
      ADD_FAILURE() << "no error";
    } catch (const RidiziradValueError& e) {
      // Searching for a piece from the middle of the key also catches a message that shows the key
      // only in part.
      EXPECT_EQ(std::string(e.what()).find("CANARY"), std::string::npos);
      EXPECT_EQ(e.str().find("CANARY"), std::string::npos);
      EXPECT_EQ(e.debug_info().dump().find("CANARY"), std::string::npos);
      // A chained cause would bring its own message along, and the searches above would not see
      // it.
      EXPECT_FALSE(e.cause());
    }
  }
}

// --- Model ids -------------------------------------------------------------------------------------

TEST(LMInvokerCatalogModelId, Placeholders) {
  ScopedEnv model("CATALOG_M", "gpt");
  // Set to empty and not set are different cases: the first expands to nothing, giving `openai/`,
  // and the second is an error.
  ScopedEnv empty("CATALOG_EMPTY", "");
  ScopedEnv unset("CATALOG_UNSET", nullptr);
  ScopedEnv unset2("CATALOG_UNSET2", nullptr);
  struct Case {
    const char* label;
    std::string model_id;
    std::string expected;  // or the missing names
    // The pointer, not the text, selects the branch below. Null means the id must expand to
    // `expected`; an empty string is still a refusal, one whose reported name is empty, as for
    // `${}`.
    const char* missing = nullptr;
  };
  // Unset names are reported once each, in order of first appearance: UNSET2, M, UNSET, UNSET2
  // yields `CATALOG_UNSET2, CATALOG_UNSET`. A placeholder ends at the first closing brace, so
  // `${A${B}}` asks for `A${B`; that cannot be a variable's name, and the message shows
  // `<credential value>` in its place.
  const std::vector<Case> cases = {
      {"set", "openai/${CATALOG_M}", "openai/gpt"},
      {"set to empty", "openai/${CATALOG_EMPTY}", "openai/"},
      {"used twice", "${CATALOG_M}:${CATALOG_M}", "gpt:gpt"},
      {"no braces", "openai/$CATALOG_M", "openai/$CATALOG_M"},
      {"no closing brace", "openai/${CATALOG_M", "openai/${CATALOG_M"},
      {"line break inside", "openai/${CATALOG\nM}", "openai/${CATALOG\nM}"},
      {"unset", "openai/${CATALOG_UNSET}", "", "CATALOG_UNSET"},
      {"two unset in order", "${CATALOG_UNSET2}/${CATALOG_M}/${CATALOG_UNSET}/${CATALOG_UNSET2}", "",
       "CATALOG_UNSET2, CATALOG_UNSET"},
      {"empty placeholder", "openai/${}", "", ""},
      {"nested names A${B", "openai/${A${B}}", "", "<credential value>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Record record{{"name", "qa"}, {"model_id", c.model_id}};
    if (!c.missing) {
      EXPECT_EQ(LMInvokerCatalog::load_model_id(record), c.expected);
    } else {
      EXPECT_EQ(error_text<RidiziradValueError>([&] { LMInvokerCatalog::load_model_id(record); }),
                std::string("Missing environment variable(s): ") + c.missing +
                    ". Set them in the environment and retry.");
    }
  }
  EXPECT_EQ(error_text<RidiziradTypeError>([] { LMInvokerCatalog::load_model_id(Record{{"name", "qa"}, {"model_id", 5}}); }),
            "Column 'model_id' of record 'qa' must hold text, not int. Write the cell as text and retry.");
}

// --- Records and prompts ---------------------------------------------------------------------------

TEST(LMInvokerCatalogRecords, PromptColumns) {
  RecordingOpenAI openai;
  // The record is taken by value, so the columns are added to a copy and the caller's record stays
  // as it was.
  auto with = [](Record record, std::initializer_list<MappingEntry> extra) {
    for (const auto& entry : extra) record.set(entry.key, entry.value);
    return record;
  };
  const std::string combine =
      "Invoker record 'qa' cannot combine prompt_builder_name with inline prompt input. Use only one of them and retry.";
  // Builder keywords alone count as inline prompt input, so this record conflicts with its builder
  // name although it has no template.
  EXPECT_EQ(error_text<RidiziradValueError>([&] {
              LMInvokerCatalog::from_records(
                  {with(invoker_record("qa"), {{"prompt_builder_name", "p"}, {"prompt_builder_kwargs", R"({"use_jinja": true})"}})});
            }),
            combine);
  // Non-empty keywords ask for an inline builder, and without a template that builder cannot be
  // made.
  EXPECT_EQ(error_text<RidiziradValueError>([&] {
              LMInvokerCatalog::from_records({with(invoker_record("qa"), {{"prompt_builder_kwargs", R"({"use_jinja": true})"}})});
            }),
            "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.");

  LogCapture capture;
  // The prompt columns are checked after the invoker is built, so each of the two refusals above
  // has already left one entry. Later counts are taken as a difference from this number.
  const std::size_t built_before = openai.calls.size();  // the refused records were built first
  EXPECT_EQ(built_before, 2u);
  // An empty JSON object does not count as inline input, which is why `empty_kwargs` may also name
  // a builder. Keywords that are no JSON are dropped with a warning, and `not_json` ends up
  // without a prompt instead of failing.
  auto catalog = LMInvokerCatalog::from_records({
      with(invoker_record("inline"), {{"user_template", "Q: {query}"}}),
      with(invoker_record("empty_kwargs"), {{"prompt_builder_kwargs", "{}"}, {"prompt_builder_name", "p1"}}),
      with(invoker_record("not_json"), {{"prompt_builder_kwargs", "not json"}}),
      with(invoker_record("dup"), {{"prompt_builder_name", "first"}}),
      with(invoker_record("dup"), {{"extra", 1}}),
  });
  EXPECT_EQ(catalog.components().names(), (std::vector<std::string>{"inline", "empty_kwargs", "not_json", "dup"}));
  // Five builds for four names: both `dup` records are built, and the name appears once in the
  // catalog.
  EXPECT_EQ(openai.calls.size() - built_before, 5u);
  ASSERT_NE(catalog.get("inline")->prompt().prompt_builder(), nullptr);
  EXPECT_EQ(catalog.get("inline")->prompt().prompt_builder()->user_template, "Q: {query}");
  EXPECT_EQ(catalog.get("empty_kwargs")->prompt().prompt_builder(), nullptr);
  EXPECT_EQ(catalog.get("not_json")->prompt().prompt_builder(), nullptr);
  // The later "dup" names no builder, so the earlier record's name stays.
  std::vector<std::pair<std::string, std::string>> names(catalog.prompt_builder_names().begin(),
                                                         catalog.prompt_builder_names().end());
  // `inline` and `not_json` are absent because their records name no builder.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"empty_kwargs", "p1"}, {"dup", "first"}}));
  EXPECT_TRUE(capture.contains("Ignoring invalid JSON in column 'prompt_builder_kwargs' of record 'not_json'"));
  EXPECT_TRUE(capture.contains("Ignoring extra columns: extra"));
}

// --- Configuration ---------------------------------------------------------------------------------

TEST(LMInvokerCatalogConfig, ObjectReferences) {
  // The entries mix objects held as handles with plain data. A name that begins with a blank and
  // an entry holding null are both legal, and null counts as defined, not as missing.
  ObjectRegistry objects{{"retry", Value::handle(zintra_core::RetryConfig{.max_retries = 4}, "RetryConfig")},
                         {" spaced", "blank key"},
                         {"nothing", nullptr},
                         {"thinking", Value::handle(schema::ThinkingConfig(schema::ThinkingConfig::Fields{.effort = "low"}),
                                                    "ThinkingConfig")}};
  // A null registry stands for a caller that supplies no objects.
  auto config_of = [&](Value cell, const ObjectRegistry* registry) {
    return LMInvokerCatalog::load_config(Record{{"name", "qa"}, {"config", std::move(cell)}}, registry);
  };
  // Plain JSON, other letter case, a reference as a key, a null entry, a blank after the colon.
  Kwargs plain = config_of(R"({"default_hyperparameters": {"a": "OBJ:x", "b": "obj:nothing", "c": "obj: spaced"},
                               "obj:retry": 1, "thinking": "no prefix"})",
                           &objects);
  // The prefix is matched in lower case only, references are replaced in values but not in keys,
  // and the text after the colon is not trimmed, so `obj: spaced` finds the entry ` spaced`. With
  // data alone the result is still plain JSON, so values() shows all of it.
  EXPECT_EQ(plain.values(), (Json{{"default_hyperparameters", {{"a", "OBJ:x"}, {"b", nullptr}, {"c", "blank key"}}},
                                  {"obj:retry", 1},
                                  {"thinking", "no prefix"}}));
  // Whole sections given as references keep the registry's records.
  Kwargs sections = config_of(R"({"retry_config": "obj:retry", "thinking": "obj:thinking"})", &objects);
  // The null check has to come first, since handle() gives back a pointer that the next line
  // dereferences.
  ASSERT_NE(sections.handle<zintra_core::RetryConfig>("retry_config"), nullptr);
  EXPECT_EQ(sections.handle<zintra_core::RetryConfig>("retry_config")->max_retries, 4);
  EXPECT_EQ(sections.handle<schema::ThinkingConfig>("thinking")->effort, "low");
  // Empty cells need no registry.
  for (Value empty : {Value(""), Value::nan(), Value("{}")}) EXPECT_TRUE(config_of(empty, nullptr).empty());

  struct Refusal {
    const char* label;
    Value cell;
    const ObjectRegistry* registry;
    // The names as the message joins them. The case with a leading blank therefore shows two
    // blanks after the colon.
    const char* missing;
  };
  // Unlike the variables of a model id, repeated references are not merged: `gone` at `a`, `t1`
  // inside the nested list and `gone` again under `b` give `gone, t1, gone`. With no registry each
  // reference counts as missing, and a bare `obj:` is shown as `<empty>`.
  const std::vector<Refusal> refusals = {
      {"prefix alone", R"({"a": "obj:"})", &objects, "<empty>"},
      {"no registry", R"({"a": "obj:retry", "b": "obj:thinking"})", nullptr, "retry, thinking"},
      {"repeats and depths in document order",
       R"({"a": "obj:gone", "retry_config": {"error_translators": ["obj:t1"]}, "b": ["x", {"c": "obj:gone"}]})", &objects,
       "gone, t1, gone"},
      {"blank kept", R"({"a": "obj: gone"})", &objects, " gone"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(error_text<RidiziradValueError>([&] { config_of(r.cell, r.registry); }),
              std::string("Missing object reference(s): ") + r.missing +
                  ". Define the missing objects in the catalog and retry.");
  }
  EXPECT_EQ(error_text<RidiziradValueError>([&] { config_of("[1, 2]", &objects); }),
            "Invalid config format. Provide config as a JSON object or a dictionary and retry.");
}

TEST(LMInvokerCatalogConfig, SectionsAndObjectsBindToTheInvokersKeywords) {
  int translated = 0;
  // The function counts its own calls, so calling the one found in the built keywords shows that
  // the registered function itself arrived there. It refers to the counter above, which must
  // outlive it.
  zintra_core::retry::ErrorTranslator translator = [&translated](std::exception_ptr error) {
    ++translated;
    return error;
  };
  auto manager = std::make_shared<client_management::ClientManager>();
  zintra_core::Tool tool("lookup", "Looks a word up.", Json{{"type", "object"}});
  ObjectRegistry objects{{"translator", Value::handle(translator, "function")},
                         {"manager", Value::handle(manager, "ClientManager")},
                         {"lookup", Value::handle(tool, "Tool")}};
  Mapping thinking{{"enabled", true}, {"kwargs", Mapping{{"budget", 100}}}};
  // References sit at several depths beside plain values: in a list within a section, directly in
  // a section, and in a tool list next to an ordinary name.
  Record record = invoker_record(
      "qa", "raw:sk-test",
      Mapping{{"retry_config", Mapping{{"max_retries", 2}, {"error_translators", List{"obj:translator"}}}},
              {"thinking", thinking},
              {"client_config", Mapping{{"lifecycle", "persistent"}, {"manager", "obj:manager"}}},
              {"content_policy", Mapping{{"text", List{}}}},
              {"tools", List{"obj:lookup", "web_search"}}});
  const Record before = record;

  RecordingOpenAI openai;
  auto catalog = LMInvokerCatalog::from_records({record}, &objects);
  EXPECT_EQ(record, before);  // the caller's record and what it holds are untouched
  ASSERT_EQ(openai.calls.size(), 1u);
  // This reference and the pointers read from it below lead into openai.calls. Use them before
  // building another catalog, because a further push_back may move the entries.
  const Kwargs& kwargs = openai.calls[0];
  const auto* retry = kwargs.handle<zintra_core::RetryConfig>("retry_config");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->max_retries, 2);
  ASSERT_EQ(retry->error_translators.size(), 1u);
  // A null exception is enough here, as the translator merely hands back what it is given.
  retry->error_translators[0](nullptr);
  EXPECT_EQ(translated, 1);
  const auto* thinking_config = kwargs.handle<schema::ThinkingConfig>("thinking");
  ASSERT_NE(thinking_config, nullptr);
  EXPECT_TRUE(thinking_config->enabled);
  EXPECT_EQ(thinking_config->kwargs, (Json{{"budget", 100}}));
  // The keyword holds a pointer to the configuration, so handle() yields a pointer to that pointer
  // and the value is dereferenced twice.
  const auto* client = kwargs.handle<schema::ClientConfigPtr>("client_config");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ((*client)->manager(), manager);
  EXPECT_NE(kwargs.handle<std::shared_ptr<const schema::content_policy::ContentPolicy>>("content_policy"), nullptr);
  // The list keeps its order and its kinds: the reference became a Tool, while the plain name
  // stayed a string. The size is asserted first because both places are indexed.
  const auto* tools = kwargs.handle<std::vector<schema::LMTool>>("tools");
  ASSERT_NE(tools, nullptr);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ(std::get<zintra_core::Tool>((*tools)[0]).name(), "lookup");
  EXPECT_EQ(std::get<std::string>((*tools)[1]), "web_search");

  // An object where only JSON fits is refused by its path, never printed.
  auto refused = [&](Value config) {
    return error_text<RidiziradTypeError>(
        [&] { LMInvokerCatalog::from_records({invoker_record("qa", "raw:sk-test", config)}, &objects); });
  };
  // The reference itself resolves, since `lookup` is registered and is accepted as a tool above.
  // It is the place that refuses it, because a Tool has no JSON form for these keywords.
  EXPECT_EQ(refused(Mapping{{"thinking", Mapping{{"kwargs", Mapping{{"x", "obj:lookup"}}}}}}),
            "The object at 'thinking.kwargs.x' cannot be used there: only JSON values are accepted at that place. Move "
            "the object or its reference and retry.");
  // Paths join keys with dots and count list items from zero, so the second item of `t` is `t[1]`.
  // The 1 before it is plain data and raises no complaint.
  EXPECT_EQ(refused(Mapping{{"default_hyperparameters", Mapping{{"t", List{1, "obj:manager"}}}}}),
            "The object at 'default_hyperparameters.t[1]' cannot be used there: only JSON values are accepted at that "
            "place. Move the object or its reference and retry.");
  // Here an object is allowed, but it has to be a tool. The path starts at `config` because the
  // list sits directly under it.
  EXPECT_EQ(refused(Mapping{{"tools", List{"obj:manager"}}}),
            "The object at 'config.tools[0]' is not a tool. Reference a Tool object and retry.");
}

TEST(LMInvokerCatalogConfig, ReferencesToDataResolveInsideJsonSectionsTable) {
  auto manager = std::make_shared<client_management::ClientManager>();
  // These handles hold numbers, a list and a dictionary, which have a JSON form; `manager` is the
  // one entry without it. The two integers use different C++ types, and both must come out as
  // ordinary JSON numbers.
  ObjectRegistry objects{{"budget", Value::handle(std::int64_t{2048}, "int")},
                         {"effort_words", Value::handle(Json{{"summary", "auto"}}, "dict")},
                         {"pixels", Value::handle(1024, "int")},
                         {"temperature", Value::handle(0.25, "float")},
                         {"stop", Value::handle(List{"END", "STOP"}, "list")},
                         {"manager", Value::handle(manager, "ClientManager")}};
  struct Case {
    const char* name;
    Mapping config;
    // One of the checks refers to the local `manager`, so the cases must not outlive this test's
    // body.
    std::function<void(const Kwargs&)> check;
  };
  const std::vector<Case> cases = {
      {"thinking kwargs",
       Mapping{{"thinking", Mapping{{"enabled", true}, {"kwargs", Mapping{{"budget_tokens", "obj:budget"},
                                                                            {"reasoning", "obj:effort_words"}}}}}},
       [](const Kwargs& kwargs) {
         const auto* thinking = kwargs.handle<schema::ThinkingConfig>("thinking");
         ASSERT_NE(thinking, nullptr);
         EXPECT_EQ(thinking->kwargs, (Json{{"budget_tokens", 2048}, {"reasoning", {{"summary", "auto"}}}}));
       }},
      {"a content policy's constraint",
       Mapping{{"content_policy", Mapping{{"image", List{Mapping{{"unit", "pixels"}, {"max_size", "obj:pixels"}}}}}}},
       [](const Kwargs& kwargs) {
         const auto* policy = kwargs.handle<std::shared_ptr<const schema::content_policy::ContentPolicy>>("content_policy");
         ASSERT_NE(policy, nullptr);
         ASSERT_TRUE((*policy)->image.has_value());
         // Reading the limit back through to_json() shows that the policy took 1024 as a number
         // and not the reference's text.
         EXPECT_EQ((*policy)->to_json()["image"][0]["max_size"], Json(1024));
       }},
      {"default hyperparameters: data as JSON, an object whole as a handle",
       Mapping{{"default_hyperparameters",
                Mapping{{"temperature", "obj:temperature"}, {"stop", "obj:stop"}, {"callbacks", "obj:manager"}}}},
       [&manager](const Kwargs& kwargs) {
         // One entry that is not data changes the form of the whole section: it becomes a nested
         // Kwargs, with the data in values() and the object behind its own handle. `callbacks` is
         // therefore missing from the JSON compared next.
         const auto* hyperparameters = kwargs.handle<Kwargs>("default_hyperparameters");
         ASSERT_NE(hyperparameters, nullptr);
         EXPECT_EQ(hyperparameters->values(), (Json{{"temperature", 0.25}, {"stop", {"END", "STOP"}}}));
         const auto* held = hyperparameters->handle<std::shared_ptr<client_management::ClientManager>>("callbacks");
         ASSERT_NE(held, nullptr);
         EXPECT_EQ(*held, manager);
       }},
      {"default hyperparameters of data only stay JSON",
       Mapping{{"default_hyperparameters", Mapping{{"max_tokens", "obj:budget"}}}},
       [](const Kwargs& kwargs) {
         // Without such an object the section stays a plain JSON value, found by find() and not by
         // handle(). Code that reads this keyword has to expect both forms.
         EXPECT_EQ(kwargs.handle<Kwargs>("default_hyperparameters"), nullptr);
         EXPECT_EQ(kwargs.find("default_hyperparameters"), (Json{{"max_tokens", 2048}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Kwargs is a temporary that lives until the check returns, so the pointers a check takes
    // from it must not be kept. A failed ASSERT leaves only that check, and the loop goes on with
    // the next case.
    c.check(LMInvokerCatalog::load_config(Record{{"name", "qa"}, {"config", c.config}}, &objects));
  }
}

TEST(LMInvokerCatalogConfig, ClientConfigTakesTheCallersHttpClient) {
  // The context is never run, as the client needs only its executor to be constructed. It is
  // declared first so that it outlives the client.
  boost::asio::io_context io;
  auto http = std::make_shared<zintra_clients::transport::HttpClient>(io.get_executor());
  ObjectRegistry objects{{"http", Value::handle(http, "HttpClient")}};
  Kwargs kwargs = LMInvokerCatalog::load_config(
      Record{{"name", "qa"}, {"config", R"({"client_config": {"lifecycle": "persistent", "http_client": "obj:http"}})"}},
      &objects);
  const auto* client = kwargs.handle<schema::ClientConfigPtr>("client_config");
  ASSERT_NE(client, nullptr);
  // Comparing the pointers shows that the caller's own client is used and not a new one with equal
  // settings.
  EXPECT_EQ((*client)->http_client(), http);
}

// --- End to end ------------------------------------------------------------------------------------

TEST(LMInvokerCatalogEndToEnd, CsvCatalogInvokesTheFake) {
  zintra_test_support::FakeServer server;
  zintra_test_support::openai_fake::add_routes(server);
  ScopedEnv key("CATALOG_OPENAI_KEY", "sk-catalog-test");
  // The server's address is known only at run time, so the fixed CSV text takes it in through a
  // placeholder in the model id.
  ScopedEnv base("CATALOG_BASE", server.base_url());
  TempFolder folder;
  // Doubled quotes inside a quoted cell stand for single ones, so the first config reads
  // `{"retry_config": {"max_retries": 1}}`. The second row ends in two commas, which leaves its
  // config and its template empty.
  auto csv = folder.write("invokers.csv",
                          "name,model_id,credentials,config,user_template\n"
                          "qa,openai/${CATALOG_BASE}/v1:gpt-4.1-mini,env:CATALOG_OPENAI_KEY,"
                          "\"{\"\"retry_config\"\": {\"\"max_retries\"\": 1}}\",Q: {query}\n"
                          "plain,openai/${CATALOG_BASE}/v1:gpt-4.1-mini,env:CATALOG_OPENAI_KEY,,\n");
  auto catalog = LMInvokerCatalog::from_csv(csv);
  ASSERT_EQ(catalog.components().size(), 2u);
  // syncify blocks until the asynchronous call has finished, so the server's list of requests can
  // be read straight afterwards.
  auto output = zintra_core::concurrency::syncify(catalog.get("qa")->prompt().invoke(Json{{"query", "2+2?"}}));
  EXPECT_EQ(output.text(), zintra_test_support::openai_fake::kText);
  auto requests = server.requests_to("/v1/responses");
  // One request means that `qa` was sent without a retry and that building `plain` contacted
  // nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-catalog-test");
  // The body must hold the filled-in template, with `{query}` replaced by `2+2?`.
  EXPECT_NE(requests[0].body.find("Q: 2+2?"), std::string::npos);
  // An empty template cell counts as no prompt input, so the column's presence alone creates no
  // builder.
  EXPECT_EQ(catalog.get("plain")->prompt().prompt_builder(), nullptr);
}

}  // namespace
}  // namespace zintra_ridizirad::catalog
