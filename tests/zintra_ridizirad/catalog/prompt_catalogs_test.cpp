// The prompt builder catalog, prompt selection on an LM invoker catalog, and the LM request
// processor catalog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/catalog/package.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "catalog_test_util.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"

namespace zintra_ridizirad::catalog {
namespace {

using exceptions::RidiziradValueError;
using testing::TempFolder;
using zintra_core::Json;
using zintra_core::logging::LogCapture;
using zintra_core::logging::Level;
using zintra_test_support::ScopedEnv;

// Errors of a type other than E pass through and fail the test, so a call checks the type as well
// as the text.
template <class E>
std::string prompt_catalog_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// Templates are Values and not strings so that a NaN cell can be given as well as text. The four
// columns are filled in each time, which leaves an added column as the only source of an
// extra-column warning.
Record builder_record(std::string name, Value system, Value user, Value kwargs = "") {
  return Record{{"name", std::move(name)}, {"system", std::move(system)}, {"user", std::move(user)}, {"kwargs", std::move(kwargs)}};
}

// --- Prompt builder records ------------------------------------------------------------------------

TEST(PromptBuilderCatalog, Records) {
  LogCapture capture;
  Record fifth = builder_record("fifth", "S", "");
  fifth.set("note", "ignored");
  // The text `nan`, a real NaN and an empty cell all mean that a template is absent; one of the
  // two templates is enough. Keywords may be NaN, empty, an empty object or a mapping.
  auto catalog = PromptBuilderCatalog::from_records({
      builder_record("system_only", "You are {role}.", "nan"),
      builder_record("user_only", Value::nan(), "Q: {q}"),
      builder_record("nan_kwargs", "S", "", Value::nan()),
      builder_record("empty_object", "S", "", "{}"),
      builder_record("mapping", "Be {role}.", "", Mapping{{"key_defaults", Mapping{{"role", "tutor"}}}}),
      fifth,
  });
  EXPECT_EQ(catalog.get("system_only")->system_template, "You are {role}.");
  EXPECT_EQ(catalog.get("system_only")->user_template, "");
  EXPECT_EQ(catalog.get("user_only")->system_template, "");
  EXPECT_EQ(catalog.get("user_only")->user_template, "Q: {q}");
  EXPECT_EQ(catalog.get("nan_kwargs")->class_name(), "PromptBuilder");
  // No value is passed for `{role}`, so it has to come from key_defaults. The single message is
  // the system one, because the user template is empty.
  auto formatted = catalog.get("mapping")->format();
  ASSERT_EQ(formatted.size(), 1u);
  // Comparing the full list also shows that the NaN and empty cells were accepted without a
  // warning.
  EXPECT_EQ(capture.texts(Level::warning), (std::vector<std::string>{"Ignoring extra columns: note"}));

  // The text is valid JSON but no mapping, so it cannot be spread into the builder's keywords.
  EXPECT_EQ(prompt_catalog_error<zintra_core::TypeError>(
                [] { PromptBuilderCatalog::from_records({builder_record("list", "S", "", "[1, 2]")}); }),
            "PromptBuilder() argument after ** must be a mapping, not list");
  EXPECT_EQ(prompt_catalog_error<RidiziradValueError>([] { PromptBuilderCatalog::from_records({builder_record("none", "", "")}); }),
            "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.");
  // Keywords reach the builder's own argument check: an unknown one is refused here, and below one
  // that repeats a template column is refused too.
  EXPECT_THROW(PromptBuilderCatalog::from_records({builder_record("bad", "S", "", R"({"nope": 1})")}), zintra_core::TypeError);
  EXPECT_THROW(PromptBuilderCatalog::from_records({builder_record("repeat", "S", "", R"({"system_template": "x"})")}),
               zintra_core::TypeError);
}

// --- Prompt selection ------------------------------------------------------------------------------

Record selection_record(std::string name, std::string model_id, std::initializer_list<MappingEntry> extra = {}) {
  Record record{{"name", std::move(name)}, {"model_id", std::move(model_id)}, {"credentials", "raw:sk-test"}, {"config", ""}};
  for (const auto& entry : extra) record.set(entry.key, entry.value);
  return record;
}

// The builders differ only in their system template, so that text alone tells which one an invoker
// received.
PromptBuilderCatalog selection_builders() {
  return PromptBuilderCatalog::from_records({builder_record("a", "A", "{q}"), builder_record("b", "B", "{q}"),
                                             builder_record("c", "C", "{q}"), builder_record("d", "D", "{q}")});
}

// The marker keeps an invoker without a builder apart from one whose system template is empty.
std::string system_of(const LMInvokerCatalog& catalog, const std::string& name) {
  auto builder = catalog.get(name)->prompt().prompt_builder();
  return builder ? builder->system_template : "<none>";
}

TEST(PromptSelection, SourcesInOrderAndSharedBuilders) {
  auto builders = selection_builders();
  auto catalog = LMInvokerCatalog::from_records({
      selection_record("named", "openai/gpt-5-nano", {{"prompt_builder_name", "a"}}),
      selection_record("by_model", "openai/gpt-5-nano"),
      selection_record("by_provider", "openai/gpt-4o"),
      selection_record("inline", "openai/gpt-4o", {{"system_template", "own"}}),
      selection_record("other", "anthropic/claude-sonnet-4-5"),
      selection_record("case", "openai/GPT-5-NANO"),
  });
  // `by_model` fits both the model entry and the provider entry and gets `b`, so the model id goes
  // first. `by_provider` falls through to `c`, since the blank in ` openai/gpt-4o` spoils the
  // match, and the anthropic invoker, which neither map covers, gets the default `d`.
  schema::PromptSelectionConfig selection(schema::PromptSelectionConfig::Fields{
      .model_id_prompt_names = {{"openai/gpt-5-nano", "b"}, {" openai/gpt-4o", "a"}},
      .provider_prompt_names = {{schema::ModelProvider::OPENAI, "c"}},
      .default_prompt_name = "d"});
  LMInvokerCatalog& same = catalog.apply_prompt_selection(builders, selection);
  EXPECT_EQ(&same, &catalog);
  EXPECT_EQ(system_of(catalog, "named"), "A");
  EXPECT_EQ(system_of(catalog, "by_model"), "B");
  EXPECT_EQ(system_of(catalog, "by_provider"), "C");  // a key with a blank does not match
  EXPECT_EQ(system_of(catalog, "inline"), "own");
  EXPECT_EQ(system_of(catalog, "other"), "D");
  EXPECT_EQ(system_of(catalog, "case"), "C");  // model ids match exactly
  // The pointers are equal, so both invokers share the catalog's one builder object, and a change
  // made to it would show in each of them.
  EXPECT_EQ(catalog.get("by_provider")->prompt().prompt_builder(), builders.get("c"));
  EXPECT_EQ(catalog.get("case")->prompt().prompt_builder(), builders.get("c"));

  // A second call serves nobody the first one served.
  catalog.apply_prompt_selection(builders, Json{{"default_prompt_name", "a"}});
  EXPECT_EQ(system_of(catalog, "other"), "D");
}

TEST(PromptSelection, NamesAreCheckedFirst) {
  auto builders = selection_builders();
  auto fresh = [] {
    return LMInvokerCatalog::from_records({selection_record("named", "openai/gpt-4o", {{"prompt_builder_name", "zz"}}),
                                           selection_record("plain", "openai/gpt-4o")});
  };
  auto catalog = fresh();
  // `aa` is reported although no invoker has the model id `x`, and `zz`, used by both the record
  // and the default, is listed once.
  EXPECT_EQ(prompt_catalog_error<RidiziradValueError>([&] {
              catalog.apply_prompt_selection(builders, Json{{"model_id_prompt_names", {{"x", "aa"}}},
                                                            {"provider_prompt_names", {{"openai", "c"}}},
                                                            {"default_prompt_name", "zz"}});
            }),
            "Missing prompt builder names: ['aa', 'zz']. Define the prompt builders in the catalog and retry.");
  // This invoker would have received `c` through its provider. Having none shows that the names
  // are checked before anything is attached.
  EXPECT_EQ(system_of(catalog, "plain"), "<none>");

  // A default missing from the builders fails even when every invoker has another source.
  auto served = LMInvokerCatalog::from_records({selection_record("named", "openai/gpt-4o", {{"prompt_builder_name", "a"}})});
  EXPECT_THROW(served.apply_prompt_selection(builders, Json{{"default_prompt_name", "missing"}}), RidiziradValueError);
  // Even the valid name `a` was not attached, so a failed call leaves the catalog as it was.
  EXPECT_EQ(system_of(served, "named"), "<none>");

  // No selection and no record names: nothing checked, nothing attached.
  auto plain = LMInvokerCatalog::from_records({selection_record("plain", "openai/gpt-4o")});
  plain.apply_prompt_selection(PromptBuilderCatalog::from_records({}));
  EXPECT_EQ(system_of(plain, "plain"), "<none>");

  // The provider given as text in a mapping.
  plain.apply_prompt_selection(builders, Json{{"provider_prompt_names", {{"openai", "b"}}}});
  // This is the second call on the same catalog. It can still serve the invoker because the first
  // one attached nothing.
  EXPECT_EQ(system_of(plain, "plain"), "B");
}

// --- Request processor records ---------------------------------------------------------------------

Record processor_record(std::string name, std::initializer_list<MappingEntry> changes = {}) {
  // The seven columns start out filled or empty but present. A change may replace one of them or
  // add another, as the `prompt_builder_name` tests do.
  Record record{{"name", std::move(name)},
                {"model_id", "openai/gpt-4.1-mini"},
                {"credentials", "raw:sk-test"},
                {"config", ""},
                {"system_template", ""},
                {"user_template", "Q: {query}"},
                {"prompt_builder_kwargs", ""}};
  for (const auto& entry : changes) record.set(entry.key, entry.value);
  return record;
}

TEST(LMRequestProcessorCatalog, Records) {
  LogCapture capture;
  Record with_name = processor_record("named", {{"prompt_builder_name", "p"}});
  // Prompts are inline in this catalog, so a builder name is an extra column: it is ignored with a
  // warning, and the record is still built.
  auto catalog = LMRequestProcessorCatalog::from_records({with_name, processor_record("plain")});
  EXPECT_EQ(catalog.components().names(), (std::vector<std::string>{"named", "plain"}));
  EXPECT_EQ(capture.texts(Level::warning), (std::vector<std::string>{"Ignoring extra columns: prompt_builder_name"}));

  // A required column must exist even when its cell would be empty, which is why leaving it out
  // differs from the empty default in processor_record.
  Record without_kwargs{{"name", "x"},           {"model_id", "openai/gpt-4.1-mini"}, {"credentials", ""},
                        {"config", ""},          {"system_template", ""},             {"user_template", "u"}};
  EXPECT_EQ(prompt_catalog_error<RidiziradValueError>([&] { LMRequestProcessorCatalog::from_records({without_kwargs}); }),
            "Missing required columns: prompt_builder_kwargs. Add the missing columns to the data and retry.");
  // A configuration fault comes before the prompt's.
  EXPECT_EQ(prompt_catalog_error<RidiziradValueError>([] {
              LMRequestProcessorCatalog::from_records(
                  {processor_record("x", {{"config", R"({"tools": ["obj:gone"]})"}, {"user_template", ""}})});
            }),
            "Missing object reference(s): gone. Define the missing objects in the catalog and retry.");
  EXPECT_EQ(prompt_catalog_error<RidiziradValueError>(
                [] { LMRequestProcessorCatalog::from_records({processor_record("x", {{"user_template", ""}})}); }),
            "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.");
  EXPECT_EQ(prompt_catalog_error<zintra_core::TypeError>([] {
              LMRequestProcessorCatalog::from_records({processor_record("x", {{"prompt_builder_kwargs", "[1]"}})});
            }),
            "PromptBuilder() argument after ** must be a mapping, not list");
}

// --- End to end ------------------------------------------------------------------------------------

TEST(PromptCatalogsEndToEnd, ProcessorAndSelectedPromptAgainstTheFake) {
  zintra_test_support::FakeServer server;
  zintra_test_support::openai_fake::add_routes(server);
  ScopedEnv key("CATALOG_OPENAI_KEY", "sk-catalog-test");
  ScopedEnv base("CATALOG_BASE", server.base_url());
  TempFolder folder;
  // The config cell is empty, and the doubled quotes reduce the last cell to `{"key_defaults":
  // {"tone": "brief"}}`. The system template thus gets its tone from the defaults and the user
  // template its query from the call.
  auto csv = folder.write(
      "processors.csv",
      "name,model_id,credentials,config,system_template,user_template,prompt_builder_kwargs\n"
      "qa,openai/${CATALOG_BASE}/v1:gpt-4.1-mini,env:CATALOG_OPENAI_KEY,,Be {tone}.,Q: {query},"
      "\"{\"\"key_defaults\"\": {\"\"tone\"\": \"\"brief\"\"}}\"\n");
  auto processors = LMRequestProcessorCatalog::from_csv(csv);
  auto output = zintra_core::concurrency::syncify(processors.get("qa")->process({{"query", "2+2?"}}));
  EXPECT_EQ(output.text(), zintra_test_support::openai_fake::kText);
  auto first = server.requests_to("/v1/responses");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].body.find("Be brief."), std::string::npos);
  EXPECT_NE(first[0].body.find("Q: 2+2?"), std::string::npos);

  // The address is put into the model id directly here, without a placeholder, while the key still
  // comes from the environment.
  auto invokers = LMInvokerCatalog::from_records(
      {Record{{"name", "selected"},
              {"model_id", "openai/" + server.base_url() + "/v1:gpt-4.1-mini"},
              {"credentials", "env:CATALOG_OPENAI_KEY"},
              {"config", ""},
              {"prompt_builder_name", "tutor"}}});
  auto builders = PromptBuilderCatalog::from_records({builder_record("tutor", "You teach.", "Explain {topic}.")});
  // Building the catalog only records the name `tutor`; this call attaches the builder and must
  // come before the invoker is used. No selection is passed, so the record's own name is the only
  // source.
  invokers.apply_prompt_selection(builders);
  auto answer = zintra_core::concurrency::syncify(invokers.get("selected")->prompt().invoke(Json{{"topic", "rain"}}));
  EXPECT_EQ(answer.text(), zintra_test_support::openai_fake::kText);
  auto second = server.requests_to("/v1/responses");
  // The server keeps its earlier requests, so the list now holds the processor's at index 0 and
  // this invoker's at index 1.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1].body.find("Explain rain."), std::string::npos);
}

}  // namespace
}  // namespace zintra_ridizirad::catalog
