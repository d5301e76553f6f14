// Construction and configuration of LM invokers, the setters, and the structured-output helpers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/client_management/fakes.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/persistent_client_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using exceptions::RidiziradTypeError;
using exceptions::RidiziradValueError;
using schema::ModelId;
using schema::ModelProvider;
using schema::NativeToolType;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_core::Tool;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

// Warnings and translated errors quote this name, and the tests compare it with their texts.
const std::string CLASS_NAME = "ConfigLMInvoker";

// A file namespace that tells which invoker holds it.
class ProbeFileOperations final : public operations::file_operations::FileOperations {
 public:
  using FileOperations::FileOperations;
  // The address tells an invoker's own namespace from one taken over from another invoker, which
  // is what the copy test checks.
  const BaseLMInvoker* holder() const { return &invoker(); }
};

// A provider whose build_config() writes down what it sees: the function tool names, the native
// tool types, the strict form of a JSON response schema (rewritten from a copy at each build, as
// providers do) and the thinking flag. It can be told to fail its next builds.
class ConfigLMInvoker final : public BaseLMInvoker {
 public:
  // The model id has a default, so a test names just the common options it is about.
  struct Options {
    ModelId model_id{ModelProvider::OPENAI, "gpt-test", std::nullopt};
    LMInvokerOptions common;
  };
  // The step log is borrowed, not owned: the vector must outlive the invoker. With null, nothing
  // is logged.
  static std::shared_ptr<ConfigLMInvoker> create(Options options, std::vector<std::string>* steps = nullptr) {
    return make<ConfigLMInvoker>(std::move(options), steps);
  }
  // steps_ is set after the base constructor is done, and a base constructor cannot reach the
  // overrides below. Their entries in the log therefore show that the base runs them on the
  // finished object.
  ConfigLMInvoker(Passkey key, Options options, std::vector<std::string>* steps)
      : BaseLMInvoker(key, options.model_id, std::move(options.common)), steps_(steps) {}

  static const LMInvokerClassInfo& info() {
    static const LMInvokerClassInfo record = [] {
      // Starting from the base record keeps the base's values for the fields that are not set
      // here.
      LMInvokerClassInfo i = base_class_info();
      i.class_name = CLASS_NAME;
      // A native tool outside this list is refused when tools are set; the tests use
      // code_interpreter and mcp_server for that.
      i.supported_native_tools = {NativeToolType::WEB_SEARCH, NativeToolType::IMAGE_GENERATION};
      i.default_config = Kwargs{{"temperature", 0.5}};
      return i;
    }();
    // The record is built once, on first use, and shared by the instances. They must not change
    // it, and a test checks that its default configuration stays as written here.
    return record;
  }
  // The base reaches the record of the concrete class through this override, for instance for the
  // class name in its warnings.
  const LMInvokerClassInfo& class_info() const override { return info(); }

  using BaseLMInvoker::create_response_schema_tool;
  using BaseLMInvoker::extract_structured_output;
  using BaseLMInvoker::handle_json_schema_optional_field;
  using BaseLMInvoker::has_native_tool;

  // Read at each build, so a test can make a setter fail on a working invoker and then let it
  // succeed again.
  bool fail_build = false;
  // Counts attempts, failed ones included. A copy takes over the number, which lets the copy test
  // show that copying runs no build.
  int builds = 0;

 protected:
  // The configuration is put together in a local value and handed over in one step at the end. A
  // build that throws leaves the earlier built-in configuration in place, but the tools and the
  // schema are the base's to restore.
  void build_config() override {
    ++builds;
    if (steps_) {
      steps_->push_back("build_config: tools " + std::to_string(tools().size()) + ", native " +
                        std::to_string(native_tools().size()) + ", translators " +
                        std::to_string(retry_config().error_translators.size()) + ", inputs " +
                        std::to_string(input_transformers().size()) + ", thinking " +
                        (thinking().enabled ? "on" : "off"));
    }
    if (fail_build) throw zintra_core::RuntimeError("build failed");
    // Explicit arrays make an invoker without tools give empty lists; a default Json value would
    // be null.
    Json names = Json::array();
    for (const auto& tool : tools()) names.push_back(tool.name());
    Json natives = Json::array();
    for (const auto& tool : native_tools()) natives.push_back(zintra_core::enums::value(tool.type));
    Kwargs config{{"tools", names}, {"native", natives}};
    // A schema given as a model class adds no key here; this step handles the JSON form alone.
    if (response_schema() && std::holds_alternative<Json>(*response_schema()))
      config.set("schema", handle_json_schema_optional_field(std::get<Json>(*response_schema())));
    // This replaces the whole configuration, so a schema that was cleared leaves no old "schema"
    // key behind.
    set_builtin_config(std::move(config));
  }
  void initialize_provider() override {
    if (steps_) steps_->push_back("initialize_provider");
  }
  // The namespace keeps a reference to the invoker it is made for. A copy therefore needs one of
  // its own, or its file operations would run on the original.
  std::unique_ptr<operations::file_operations::FileOperations> make_file_operations() override {
    return std::make_unique<ProbeFileOperations>(*this);
  }
  Json format_messages(const std::vector<schema::Message>&) const override { return Json::array(); }
  // The co_return makes this function a coroutine, which is how it yields the Task without
  // building one by hand.
  Task<schema::LMOutput> do_invoke(Json, const Kwargs&, output_transformer::OutputTransformerChain*, bool) override {
    co_return schema::LMOutput();
  }

 private:
  // A copy shares this pointer, so the vector has to outlive the copies as well. It may be null.
  std::vector<std::string>* steps_;
};

std::shared_ptr<ConfigLMInvoker> make_invoker(LMInvokerOptions common = {}) {
  return ConfigLMInvoker::create({.common = std::move(common)});
}

// No callable is given, so such a tool can be listed and sent to a model but has nothing to run.
Tool function_tool(std::string name, std::string description = "") {
  return Tool(std::move(name), std::move(description), Json{{"type", "object"}});
}

// The class name and message of what `f` raises ("" and "" when nothing).
template <class F>
std::pair<std::string, std::string> failure_of(F&& f) {
  try {
    // An exception from outside the library's hierarchy is not caught below and fails the test,
    // instead of passing as an empty result.
    f();
  } catch (const zintra_core::exceptions::Exception& e) {
    // Caught by reference, so class_name() is that of the type thrown and not of the base.
    return {e.class_name(), e.message()};
  }
  return {"", ""};
}

// ---- Construction ----------------------------------------------------------------------------

TEST(LMInvokerConfigConstruction, BuildConfigSeesEveryEarlierStepAndTheProviderStepsComeLast) {
  // Declared before the invoker, so the log is still there for as long as the invoker can write to
  // it.
  std::vector<std::string> steps;
  LMInvokerOptions common;
  // One function tool and one native tool given by name, so the log has to show them apart, as
  // "tools 1, native 1".
  common.tools = {function_tool("a"), std::string("web_search")};
  common.input_transformers = {"identity"};
  common.thinking = true;
  auto invoker = ConfigLMInvoker::create({.common = std::move(common)}, &steps);
  // One entry for each step means one build for the whole construction. The single translator is
  // the invoker's own, since no retry configuration was given, so it must be in place before the
  // build.
  const std::vector<std::string> expected = {
      "build_config: tools 1, native 1, translators 1, inputs 1, thinking on", "initialize_provider"};
  EXPECT_EQ(steps, expected);
}

TEST(LMInvokerConfigConstruction, DefaultsOfAnInvokerBuiltWithNothing) {
  // Opened before construction, so that the last check covers warnings raised while the invoker is
  // built.
  LogCapture capture;
  auto invoker = make_invoker();
  EXPECT_FALSE(invoker->thinking().enabled);
  EXPECT_EQ(invoker->thinking().effort, std::nullopt);
  // An invoker given no client configuration still has one, so later code can read the lifecycle
  // without a null check.
  ASSERT_TRUE(invoker->client_config());
  EXPECT_EQ(invoker->client_config()->lifecycle(), schema::ClientLifecycle::EPHEMERAL);
  EXPECT_EQ(invoker->content_policy(), nullptr);
  EXPECT_EQ(invoker->default_config().values(), (Json{{"temperature", 0.5}}));
  // With no retry configuration given, a call has 30 seconds and no second attempt.
  EXPECT_EQ(invoker->retry_config().timeout, 30.0);
  EXPECT_EQ(invoker->retry_config().max_retries, 0);
  EXPECT_EQ(invoker->retry_config().error_translators.size(), 1u);
  EXPECT_TRUE(invoker->input_transformers().empty());
  EXPECT_TRUE(invoker->output_transformers().empty());
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_TRUE(invoker->native_tools().empty());
  // Both lists are present and empty, and there is no "schema" key.
  EXPECT_EQ(invoker->builtin_config().values(), (Json{{"tools", Json::array()}, {"native", Json::array()}}));
  EXPECT_TRUE(capture.texts(Level::warning).empty());
}

TEST(LMInvokerConfigConstruction, DefaultHyperparametersAreTheCallersOrACopyOfTheClasss) {
  LMInvokerOptions empty;
  // An empty mapping is a choice of its own: it switches the class defaults off, where leaving the
  // option unset would bring in temperature 0.5.
  empty.default_hyperparameters = Kwargs();
  EXPECT_TRUE(make_invoker(std::move(empty))->default_config().empty());

  LMInvokerOptions given;
  given.default_hyperparameters = Kwargs{{"top_p", 0.1}};
  EXPECT_EQ(make_invoker(std::move(given))->default_config().values(), (Json{{"top_p", 0.1}}));

  // The shared class record still has its own values after two invokers were built with others.
  EXPECT_EQ(ConfigLMInvoker::info().default_config.values(), (Json{{"temperature", 0.5}}));
}

TEST(LMInvokerConfigConstruction, ThinkingIsNormalised) {
  using Thinking = std::variant<bool, schema::ThinkingConfig, Json>;
  // Just the effort is set here; the record itself starts out enabled, as the expected form shows.
  schema::ThinkingConfig high;
  high.effort = "high";
  const std::string type_message =
      "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]. Pass one of these types and retry.";
  struct Case {
    const char* what;
    Thinking thinking;
    std::string error;  // class name of the error; "" when it is accepted
    Json expected;      // the normalised record's mapping form
  };
  // A mapping that does not say "enabled" turns thinking on, and a JSON boolean works like a plain
  // one. The integer 1 is not taken as true. A mapping with an unknown key is of an accepted type,
  // so it fails later, in the record's validation, with another error class.
  const std::vector<Case> cases = {
      {"false", false, "", Json{{"enabled", false}, {"effort", nullptr}, {"kwargs", Json::object()}}},
      {"true", true, "", Json{{"enabled", true}, {"effort", nullptr}, {"kwargs", Json::object()}}},
      {"record", high, "", Json{{"enabled", true}, {"effort", "high"}, {"kwargs", Json::object()}}},
      {"mapping", Json{{"effort", "low"}, {"kwargs", {{"budget", 5}}}}, "",
       Json{{"enabled", true}, {"effort", "low"}, {"kwargs", {{"budget", 5}}}}},
      {"JSON flag", Json(false), "", Json{{"enabled", false}, {"effort", nullptr}, {"kwargs", Json::object()}}},
      {"null", Json(nullptr), "RidiziradTypeError", {}},
      {"integer", Json(1), "RidiziradTypeError", {}},
      {"list", Json::array({true}), "RidiziradTypeError", {}},
      {"unknown key", Json{{"budget", 1}}, "ValidationError", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LMInvokerOptions common;
    common.thinking = c.thinking;
    if (c.error.empty()) {
      EXPECT_EQ(make_invoker(std::move(common))->thinking().to_json(), c.expected);
    } else {
      auto [kind, message] = failure_of([&] { make_invoker(std::move(common)); });
      EXPECT_EQ(kind, c.error);
      // The fixed text belongs to the type error; for a validation error just the class is
      // compared.
      if (c.error == "RidiziradTypeError") {
        EXPECT_EQ(message, type_message);
      }
    }
  }
}

TEST(LMInvokerConfigConstruction, DeprecatedAndIgnoredOptionsWarn) {
  const std::string client_warning = "client_config is not supported by 'ConfigLMInvoker'. Ignoring client_config.";
  const std::string analytics_warning =
      "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM invocation output metadata "
      "is always included.";
  {
    LogCapture capture;
    LMInvokerOptions common;
    // The warning depends on the option being given, not on its value: false warns too.
    common.output_analytics = false;
    common.client_config = schema::ClientConfig::from_kwargs(Kwargs());
    // Kept here because the options are moved into the invoker; the pointer is compared again
    // after the warnings.
    auto given = common.client_config;
    auto invoker = make_invoker(std::move(common));
    // The order is part of the check: the client configuration is handled before the analytics
    // option.
    EXPECT_EQ(capture.texts(Level::warning), (std::vector<std::string>{client_warning, analytics_warning}));
    // Ignored by this class, but still the configuration it holds.
    EXPECT_EQ(invoker->client_config(), given);
  }
  {
    // A new capture in its own scope, so that the warnings of the first block cannot show up here.
    LogCapture capture;
    make_invoker();
    EXPECT_FALSE(capture.contains("client_config")) << "no configuration given, no warning";
  }
}

TEST(LMInvokerConfigConstruction, RetryConfigurationIsACopyEndingWithTheInvokersTranslator) {
  zintra_core::RetryConfig callers;
  callers.max_retries = 2;
  callers.timeout = 5.0;
  int seen = 0;
  // Counts its calls and passes the error on unchanged, so it leaves the work to the translator
  // that follows.
  callers.error_translators.push_back([&seen](std::exception_ptr e) {
    ++seen;
    return e;
  });
  LMInvokerOptions common;
  common.retry_config = callers;
  auto invoker = make_invoker(std::move(common));

  // The invoker adds its translator to its own copy. In the caller's record the list would grow
  // with each invoker built from it.
  EXPECT_EQ(callers.error_translators.size(), 1u);
  const auto& own = invoker->retry_config();
  EXPECT_EQ(own.max_retries, 2);
  EXPECT_EQ(own.timeout, 5.0);
  ASSERT_EQ(own.error_translators.size(), 2u);
  // Null will do here, because this translator hands its argument back without looking at it.
  own.error_translators[0](nullptr);
  EXPECT_EQ(seen, 1) << "the caller's translator runs first";

  // The invoker's translator types a raw provider error and names the class.
  auto translated = own.error_translators[1](std::make_exception_ptr(std::runtime_error("boom")));
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; the handlers below sort the
    // right type from others.
    std::rethrow_exception(translated);
  } catch (const exceptions::InvokerRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find(CLASS_NAME), std::string::npos) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not translated into an invoker error";
  }
}

TEST(LMInvokerConfigConstruction, DeprecatedSingleTransformers) {
  using schema::InputTransformerType;
  using schema::OutputTransformerType;
  const std::string input_error =
      "The `input_transformers` parameter cannot be used together with the deprecated `input_transformer` "
      "parameter. Please remove the `input_transformer` parameter.";
  const std::string output_error =
      "The `output_transformers` parameter cannot be used together with the deprecated `output_transformer` "
      "parameter. Please remove the `output_transformer` parameter.";
  const std::string input_warning =
      "The `input_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
      "`input_transformers` parameter instead.";
  const std::string output_warning =
      "The `output_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
      "`output_transformers` parameter instead.";
  // The plural fields are the current lists, and the singular ones are the deprecated options that
  // hold one type each.
  struct Case {
    const char* what;
    std::vector<input_transformer::InputTransformer> inputs;
    std::vector<output_transformer::OutputTransformer> outputs;
    std::optional<InputTransformerType> input;
    std::optional<OutputTransformerType> output;
    std::string error;
    std::vector<std::string> warnings;
    std::vector<std::string> input_types;
    std::vector<std::string> output_types;
  };
  // A deprecated option is accepted while the list of its own side is empty; the other side's list
  // does not matter. The input side is settled first: its clash stops construction without a
  // warning, while a clash on the output side comes after the input's warning has been logged.
  const std::vector<Case> cases = {
      {"lists only", {"filter_empty"}, {"json"}, {}, {}, "", {}, {"filter_empty"}, {"json"}},
      {"single input appended", {}, {"json"}, InputTransformerType::IDENTITY, {}, "", {input_warning},
       {"identity"}, {"json"}},
      {"both singles", {}, {}, InputTransformerType::IDENTITY, OutputTransformerType::THINK_TAG, "",
       {input_warning, output_warning}, {"identity"}, {"think_tag"}},
      {"input beside its list", {"filter_empty"}, {}, InputTransformerType::IDENTITY, {}, input_error, {}, {}, {}},
      {"output beside its list", {}, {"json"}, {}, OutputTransformerType::IDENTITY, output_error, {}, {}, {}},
      {"input side first", {"filter_empty"}, {"json"}, InputTransformerType::IDENTITY,
       OutputTransformerType::IDENTITY, input_error, {}, {}, {}},
      {"output fails after the input warning", {}, {"json"}, InputTransformerType::IDENTITY,
       OutputTransformerType::IDENTITY, output_error, {input_warning}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    LMInvokerOptions common;
    common.input_transformers = c.inputs;
    common.output_transformers = c.outputs;
    common.input_transformer = c.input;
    common.output_transformer = c.output;
    // Compared on failure too, since warnings logged before the error are part of the order being
    // checked.
    if (!c.error.empty()) {
      auto [kind, message] = failure_of([&] { make_invoker(std::move(common)); });
      EXPECT_EQ(kind, "RidiziradValueError");
      EXPECT_EQ(message, c.error);
      EXPECT_EQ(capture.texts(Level::warning), c.warnings);
      // No invoker exists after a refused construction, so the checks below do not apply.
      continue;
    }
    auto invoker = make_invoker(std::move(common));
    EXPECT_EQ(capture.texts(Level::warning), c.warnings);
    std::vector<std::string> inputs, outputs;
    for (const auto& t : invoker->input_transformers()) inputs.emplace_back(zintra_core::enums::value(t.type));
    for (const auto& t : invoker->output_transformers()) outputs.emplace_back(zintra_core::enums::value(t.type));
    EXPECT_EQ(inputs, c.input_types);
    EXPECT_EQ(outputs, c.output_types);
  }
}

TEST(LMInvokerConfigConstruction, ToolsAreSplitAndNativeToolsChecked) {
  LMInvokerOptions common;
  // The list mixes the accepted forms: tool objects, a native type by name, and a mapping whose
  // "type" picks the native tool while its other keys become that tool's keywords.
  common.tools = {function_tool("lookup", "first"), std::string("web_search"), function_tool("sum"),
                  Json{{"type", "image_generation"}, {"size", "1024x1024"}}, function_tool("lookup", "second")};
  auto invoker = make_invoker(std::move(common));
  std::vector<std::string> names;
  for (const auto& tool : invoker->tools()) names.push_back(tool.name());
  // The function tools keep their order and their duplicates; the dictionary checked below has one
  // entry per name.
  EXPECT_EQ(names, (std::vector<std::string>{"lookup", "sum", "lookup"}));
  ASSERT_EQ(invoker->native_tools().size(), 2u);
  EXPECT_EQ(invoker->native_tools()[0].type, NativeToolType::WEB_SEARCH);
  EXPECT_EQ(invoker->native_tools()[1].kwargs.values(), (Json{{"size", "1024x1024"}}));
  ASSERT_EQ(invoker->tool_dict().size(), 2u);
  // Of two tools with the same name the later one wins: three function tools give two entries, and
  // "lookup" leads to the second.
  EXPECT_EQ(invoker->tool_dict().at("lookup").description(), "second");
  EXPECT_TRUE(invoker->has_native_tool(NativeToolType::IMAGE_GENERATION));
  EXPECT_FALSE(invoker->has_native_tool(NativeToolType::CODE_INTERPRETER));
  EXPECT_FALSE(make_invoker()->has_native_tool(NativeToolType::WEB_SEARCH));

  // The check works on the type, so a name and a ready NativeTool are refused with the same
  // wording.
  const std::vector<std::pair<schema::LMTool, std::string>> refused = {
      {std::string("code_interpreter"),
       "Unsupported native tool type: 'code_interpreter'. Remove the native tool or use a model that supports it."},
      {schema::NativeTool(NativeToolType::MCP_SERVER),
       "Unsupported native tool type: 'mcp_server'. Remove the native tool or use a model that supports it."},
  };
  for (const auto& [tool, message] : refused) {
    LMInvokerOptions bad;
    // The refused tool comes after an accepted one, so the whole list has to be checked, not just
    // its front.
    bad.tools = {function_tool("a"), tool};
    EXPECT_EQ(failure_of([&] { make_invoker(std::move(bad)); }), std::make_pair(std::string("RidiziradValueError"), message));
  }
}

// ---- Setters ---------------------------------------------------------------------------------

TEST(LMInvokerConfigSetters, ReplaceAndRebuild) {
  LMInvokerOptions common;
  common.tools = {function_tool("old"), std::string("web_search")};
  auto invoker = make_invoker(std::move(common));
  // Taken after construction, so that the builds of the setters can be counted apart from the
  // first one.
  const int builds = invoker->builds;

  invoker->set_tools({function_tool("new")});
  // Setting tools replaces both kinds: the new list has no native tool, so web_search is gone as
  // well.
  EXPECT_EQ(invoker->builtin_config().values(), (Json{{"tools", {"new"}}, {"native", Json::array()}}));
  EXPECT_EQ(invoker->tool_dict().count("old"), 0u);
  invoker->clear_tools();
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_TRUE(invoker->tool_dict().empty());

  const Json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  invoker->set_response_schema(schema::ResponseSchema(schema));
  // The given schema has no "required". The key comes from the rewrite during the build, which
  // lists each property.
  EXPECT_EQ(invoker->builtin_config().values()["schema"]["required"], Json::array({"a"}));
  invoker->clear_response_schema();
  EXPECT_FALSE(invoker->response_schema().has_value());
  EXPECT_FALSE(invoker->builtin_config().contains("schema"));
  // Four setter calls, four builds: tools set, tools cleared, schema set, schema cleared.
  EXPECT_EQ(invoker->builds, builds + 4);
}

TEST(LMInvokerConfigSetters, AFailedRebuildRestoresEverything) {
  const Json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  LMInvokerOptions common;
  common.tools = {function_tool("kept"), std::string("web_search")};
  common.response_schema = schema::ResponseSchema(schema);
  auto invoker = make_invoker(std::move(common));
  // A copy of the built configuration, which the check below compares in full after each failed
  // setter.
  const Json builtin = invoker->builtin_config().values();

  // Looks at the tools, the native tools, the dictionary, the schema and the built configuration
  // together, because a setter that restored just some of them would leave the invoker at odds
  // with itself. An ASSERT in here leaves the lambda, not the test.
  auto unchanged = [&] {
    ASSERT_EQ(invoker->tools().size(), 1u);
    EXPECT_EQ(invoker->tools()[0].name(), "kept");
    ASSERT_EQ(invoker->native_tools().size(), 1u);
    EXPECT_EQ(invoker->tool_dict().count("kept"), 1u);
    EXPECT_EQ(invoker->tool_dict().count("new"), 0u);
    ASSERT_TRUE(invoker->response_schema().has_value());
    EXPECT_EQ(std::get<Json>(*invoker->response_schema()), schema);
    EXPECT_EQ(invoker->builtin_config().values(), builtin);
  };

  // A tool refused after an accepted one.
  EXPECT_THROW(invoker->set_tools({function_tool("new"), std::string("code_interpreter")}), RidiziradValueError);
  unchanged();
  // An invalid schema is refused before anything runs.
  const int builds = invoker->builds;
  // An array is not a schema. The unchanged build count shows that the refusal comes before the
  // build and not out of it.
  EXPECT_THROW(invoker->set_response_schema(schema::ResponseSchema(Json::array())), RidiziradValueError);
  EXPECT_EQ(invoker->builds, builds);
  unchanged();
  // The provider's rebuild fails.
  invoker->fail_build = true;
  EXPECT_THROW(invoker->set_tools({function_tool("new")}), zintra_core::RuntimeError);
  unchanged();
  // Clearing goes through the same rebuild, so it can fail too, and must then bring the schema
  // back.
  EXPECT_THROW(invoker->clear_response_schema(), zintra_core::RuntimeError);
  unchanged();
  // The last step shows that the failures left nothing behind that blocks a later change.
  invoker->fail_build = false;
  invoker->set_tools({function_tool("new")});
  EXPECT_EQ(invoker->tools()[0].name(), "new");
}

// ---- Structured output -----------------------------------------------------------------------

TEST(LMInvokerStructuredOutput, OptionalFieldRewrite) {
  struct Case {
    const char* what;
    const char* schema;
    const char* expected;
  };
  // The rules in these cases: members of type "null" leave a property's anyOf, and a single member
  // left over is merged into the property. The default goes, each property becomes required and
  // additional ones are forbidden. For "count", [integer, null] becomes {"title": "Count", "type":
  // "integer"}. The filter makes one pass, so an inner anyOf keeps its null, and it compares with
  // the string "null", so the list ["null"] stays.
  const std::vector<Case> cases = {
      {"no properties", R"({"type": "string"})", R"({"type": "string"})"},
      {"single member merged",
       R"({"type": "object", "properties": {"count": {"anyOf": [{"type": "integer"}, {"type": "null"}],
                                                       "default": null, "title": "Count"}}})",
       R"({"type": "object", "properties": {"count": {"title": "Count", "type": "integer"}},
           "required": ["count"], "additionalProperties": false})"},
      {"several members kept",
       R"({"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "integer"}, {"type": "null"}], "default": 1}}})",
       R"({"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "integer"}]}},
           "required": ["v"], "additionalProperties": false})"},
      {"only null", R"({"properties": {"n": {"anyOf": [{"type": "null"}]}}})",
       R"({"properties": {"n": {"anyOf": []}}, "required": ["n"], "additionalProperties": false})"},
      {"inner anyOf brought in unfiltered",
       R"({"properties": {"p": {"anyOf": [{"anyOf": [{"type": "string"}, {"type": "null"}]}, {"type": "null"}]}}})",
       R"({"properties": {"p": {"anyOf": [{"type": "string"}, {"type": "null"}]}},
           "required": ["p"], "additionalProperties": false})"},
      {"single member's own default removed too",
       R"({"properties": {"s": {"anyOf": [{"type": "string", "default": "x"}, {"type": "null"}], "title": "S"}}})",
       R"({"properties": {"s": {"title": "S", "type": "string"}}, "required": ["s"], "additionalProperties": false})"},
      {"default removed; type lists, untyped members and nested objects untouched; required replaced",
       R"({"properties": {"a": {"type": "string", "default": "x"},
                          "b": {"type": ["string", "null"]},
                          "c": {"type": "object", "properties": {"x": {"type": "string", "default": "d"}},
                                "required": []},
                          "d": {"anyOf": [{"title": "untyped"}, {"type": ["null"]}]}},
           "required": ["b"]})",
       R"({"properties": {"a": {"type": "string"},
                          "b": {"type": ["string", "null"]},
                          "c": {"type": "object", "properties": {"x": {"type": "string", "default": "d"}},
                                "required": []},
                          "d": {"anyOf": [{"title": "untyped"}, {"type": ["null"]}]}},
           "required": ["a", "b", "c", "d"], "additionalProperties": false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json given = Json::parse(c.schema);
    EXPECT_EQ(ConfigLMInvoker::handle_json_schema_optional_field(given), Json::parse(c.expected));
    EXPECT_EQ(given, Json::parse(c.schema)) << "the caller's schema is not rewritten";
  }
  // A property, or a member of an anyOf, that is not an object raises a TypeError instead of being
  // passed through.
  EXPECT_THROW(ConfigLMInvoker::handle_json_schema_optional_field(Json::parse(R"({"properties": {"a": 1}})")),
               zintra_core::TypeError);
  EXPECT_THROW(ConfigLMInvoker::handle_json_schema_optional_field(Json::parse(R"({"properties": {"a": {"anyOf": [1]}}})")),
               zintra_core::TypeError);
}

// Each build must start from the schema as given. The first one turns "p" into an anyOf of string
// and null; run on that result, a second one would drop the null and leave a plain string, so the
// schema sent would change with an unrelated set_tools().
TEST(LMInvokerStructuredOutput, RebuildingSendsTheSameSchemaAndKeepsTheInvokersAsGiven) {
  // The inner anyOf would lose its null member if a build rewrote the previous build's result.
  const Json schema = Json::parse(R"({"type": "object", "properties": {
      "p": {"anyOf": [{"anyOf": [{"type": "string"}, {"type": "null"}]}, {"type": "null"}]}}})");
  LMInvokerOptions common;
  common.response_schema = schema::ResponseSchema(schema);
  auto invoker = make_invoker(std::move(common));
  const Json first = invoker->builtin_config().values()["schema"];
  // Two rebuilds that have nothing to do with the schema: one adds a tool and the next removes it
  // again.
  invoker->set_tools({function_tool("a")});
  invoker->set_tools({});
  EXPECT_EQ(invoker->builtin_config().values()["schema"], first);
  // String and null, so the null inside the inner anyOf is still there.
  EXPECT_EQ(first["properties"]["p"]["anyOf"].size(), 2u);
  EXPECT_EQ(std::get<Json>(*invoker->response_schema()), schema);
}

// A small model type with the conversions that ModelClass works through: reading from JSON,
// writing to JSON, and the text form that the extraction test compares.
struct Answer {
  std::string text;
  static Answer from_json(const Json& data) {
    // The key is looked for first, because reading a missing key of a const JSON object is not
    // allowed. The ValueError passes through the extraction unchanged.
    if (!data.contains("text") || !data["text"].is_string()) throw zintra_core::ValueError("text is required");
    return Answer{data["text"].get<std::string>()};
  }
  Json to_json() const { return {{"text", text}}; }
  std::string repr() const { return "Answer(text='" + text + "')"; }
};

// The title equals the name given to the model class, so both forms of the schema lead to a tool
// of the same name.
const Json ANSWER_SCHEMA = {{"title", "Answer"}, {"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};

TEST(LMInvokerStructuredOutput, ResponseSchemaTool) {
  struct Case {
    const char* what;
    schema::ResponseSchema schema;
    std::string name;
    Json input_schema;
  };
  const Json untitled = {{"type", "object"}};
  // The tool takes its name from the model class or from the title. A missing title and an empty
  // one both fall back to "response_schema", and the schema itself goes in unaltered.
  const std::vector<Case> cases = {
      {"model class", schema::ModelClass::of<Answer>("Answer", ANSWER_SCHEMA), "Answer", ANSWER_SCHEMA},
      {"titled mapping", ANSWER_SCHEMA, "Answer", ANSWER_SCHEMA},
      {"untitled mapping", untitled, "response_schema", untitled},
      {"empty title", Json{{"title", ""}, {"type", "object"}}, "response_schema", Json{{"title", ""}, {"type", "object"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tool tool = ConfigLMInvoker::create_response_schema_tool(c.schema);
    EXPECT_EQ(tool.name(), c.name);
    EXPECT_EQ(tool.description(), c.name);
    EXPECT_EQ(tool.input_schema(), c.input_schema);
    // The tool only describes the shape of the answer; the model's call of it is the result, so
    // there is nothing to run.
    EXPECT_FALSE(tool.has_function());
  }
}

TEST(LMInvokerStructuredOutput, Extraction) {
  const Json answer = {{"text", "hi"}};
  // Without a response schema the mapping is handed back as it is.
  EXPECT_EQ(std::get<Json>(make_invoker()->extract_structured_output(answer)), answer);

  LMInvokerOptions mapping;
  mapping.response_schema = schema::ResponseSchema(ANSWER_SCHEMA);
  EXPECT_EQ(std::get<Json>(make_invoker(std::move(mapping))->extract_structured_output(answer)), answer);

  LMInvokerOptions model;
  model.response_schema = schema::ModelClass::of<Answer>("Answer", ANSWER_SCHEMA);
  auto invoker = make_invoker(std::move(model));
  // With a model class the same data becomes an instance, so the other alternative of the variant
  // is filled. std::get would throw if the mapping came back instead.
  auto instance = std::get<std::shared_ptr<const schema::ModelInstance>>(invoker->extract_structured_output(answer));
  EXPECT_EQ(instance->repr(), "Answer(text='hi')");
  EXPECT_THROW(invoker->extract_structured_output(Json{{"other", 1}}), zintra_core::ValueError);

  // The messages give the Python name of the JSON type. Null is refused as well, so a missing
  // answer does not pass as an empty one.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json::array({1}), "<class 'list'>"},
      {Json("text"), "<class 'str'>"},
      {Json(nullptr), "<class 'NoneType'>"},
      {Json(1.5), "<class 'float'>"},
  };
  for (const auto& [value, type] : refused) {
    // The value is a structured binding, so it is captured under its own name by an init-capture,
    // which works where a plain capture of such a name is not accepted.
    EXPECT_EQ(failure_of([&, &value = value] { invoker->extract_structured_output(value); }),
              std::make_pair(std::string("RidiziradTypeError"),
                             "Expected structured_output to be a dictionary, got " + type +
                                 ". Return a dictionary as the structured output and retry."));
  }
}

// ---- Keyword form ----------------------------------------------------------------------------

TEST(LMInvokerConfigOptions, KeywordFormReadsJsonAndHandles) {
  Kwargs kwargs{{"default_hyperparameters", {{"temperature", 0}}},
                {"tools", {"web_search", {{"type", "image_generation"}}}},
                {"response_schema", ANSWER_SCHEMA},
                {"output_analytics", true},
                {"retry_config", {{"max_retries", 3}}},
                {"input_transformers", {"identity"}},
                {"output_transformer", "json"},
                {"thinking", {{"effort", "low"}}},
                {"client_config", {{"lifecycle", "persistent"}}},
                {"content_policy", Json::object()}};
  // A C++ value beside the JSON ones, so both ways of giving an option are read in one call. The
  // list is empty and thus does not clash with the deprecated "output_transformer".
  kwargs.set_handle("output_transformers", std::vector<output_transformer::OutputTransformer>{});
  auto options = LMInvokerOptions::from_kwargs(kwargs, CLASS_NAME);
  EXPECT_EQ(options.default_hyperparameters->values(), (Json{{"temperature", 0}}));
  EXPECT_EQ(options.tools.size(), 2u);
  EXPECT_EQ(std::get<Json>(*options.response_schema), ANSWER_SCHEMA);
  EXPECT_EQ(options.output_analytics, true);
  EXPECT_EQ(options.retry_config->max_retries, 3);
  EXPECT_EQ(options.input_transformers.size(), 1u);
  EXPECT_EQ(options.output_transformer, schema::OutputTransformerType::JSON);
  // Reading the keywords leaves thinking as the mapping given; the constructor below turns it into
  // a record.
  EXPECT_EQ(std::get<Json>(options.thinking), (Json{{"effort", "low"}}));
  EXPECT_EQ(options.client_config->lifecycle(), schema::ClientLifecycle::PERSISTENT);
  // An empty object still makes a policy, unlike an option that is left out, which gives null.
  EXPECT_NE(options.content_policy, nullptr);

  // The options read from keywords have to work in a real construction, where native tools are
  // checked and thinking is normalised.
  auto invoker = ConfigLMInvoker::create({.common = std::move(options)});
  EXPECT_EQ(invoker->native_tools().size(), 2u);
  EXPECT_EQ(invoker->thinking().effort, "low");
  // The keyword form brought no translators, so the one found is the invoker's own.
  EXPECT_EQ(invoker->retry_config().error_translators.size(), 1u);

  // JSON null means the same as leaving the option out.
  auto none = LMInvokerOptions::from_kwargs(Kwargs{{"response_schema", nullptr}, {"client_config", nullptr}}, CLASS_NAME);
  EXPECT_FALSE(none.response_schema.has_value());
  EXPECT_EQ(none.client_config, nullptr);

  // The number 7 fits none of these options, which would take a list, a mapping, a type name and a
  // flag.
  for (const char* key : {"tools", "retry_config", "input_transformer", "output_analytics"}) {
    SCOPED_TRACE(key);
    Kwargs wrong;
    wrong.set(key, 7);
    EXPECT_THROW(LMInvokerOptions::from_kwargs(wrong, CLASS_NAME), zintra_core::TypeError);
  }
}

// ---- Client lifecycle pairing ----------------------------------------------------------------

class ClientLMInvoker final : public PersistentClientLMInvoker {
 public:
  static std::shared_ptr<ClientLMInvoker> create(LMInvokerOptions common) {
    return make<ClientLMInvoker>(std::move(common));
  }
  ClientLMInvoker(Passkey key, LMInvokerOptions common)
      : PersistentClientLMInvoker(key, ModelId{ModelProvider::ANTHROPIC, "claude-test", std::nullopt},
                                  std::move(common)) {
    // The keywords are set in the constructor because a persistent client is built during
    // construction. The pairing test finds them in kwargs_seen without any call having been made.
    set_client_kwargs({{"api_key", "k"}});
  }
  static const LMInvokerClassInfo& info() {
    static const LMInvokerClassInfo record = [] {
      LMInvokerClassInfo i = base_class_info();
      i.class_name = "ClientLMInvoker";
      return i;
    }();
    return record;
  }
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // The clients made, by this invoker and its copies.
  std::shared_ptr<std::vector<std::shared_ptr<client_management::testing::FakeClient>>> made_clients =
      std::make_shared<std::vector<std::shared_ptr<client_management::testing::FakeClient>>>();
  // A short name for the shared list. A copy of the invoker copies the shared pointer and binds
  // this reference to the same vector, so both count the clients together, and either keeps the
  // list alive. The pointer must be declared first, since this line reads it.
  std::vector<std::shared_ptr<client_management::testing::FakeClient>>& made = *made_clients;
  // Belongs to one invoker, unlike the list above, and holds the keywords at its latest client
  // creation.
  Json kwargs_seen;

 protected:
  std::shared_ptr<client_management::ManagedClient> create_client() override {
    kwargs_seen = client_kwargs();
    // The name is the number of clients made so far, so the first is "c0" and the next "c1",
    // across an invoker and its copies.
    made.push_back(std::make_shared<client_management::testing::FakeClient>("c" + std::to_string(made.size())));
    return made.back();
  }
  Json format_messages(const std::vector<schema::Message>&) const override { return Json::array(); }
  // Answers with the name of the client the call ran with.
  Task<schema::LMOutput> do_invoke(Json, const Kwargs&, output_transformer::OutputTransformerChain*, bool) override {
    std::string name;
    // The client is lent to the callback for the length of one call. The callback writes to a
    // variable of this coroutine, which stays alive until the task is awaited below.
    auto running = get_client([&name](std::shared_ptr<client_management::ManagedClient> client) -> Task<void> {
      // The cast is valid because create_client() above makes clients of this one type.
      name = std::static_pointer_cast<client_management::testing::FakeClient>(client)->name();
      co_return;
    });
    // The name is filled while this runs, so it must be awaited before the output is built.
    co_await std::move(running);
    schema::LMOutput output;
    output.add_text(name);
    co_return output;
  }
};

TEST(LMInvokerConfigClient, PairingRegistersAndReleasesTheClient) {
  LogCapture capture;
  LMInvokerOptions common;
  common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
  auto invoker = ClientLMInvoker::create(std::move(common));
  EXPECT_FALSE(capture.contains("client_config")) << "an invoker with a client takes the configuration";
  ASSERT_EQ(invoker->made.size(), 1u) << "the first client is built at construction";
  EXPECT_EQ(invoker->kwargs_seen, (Json{{"api_key", "k"}}));
  EXPECT_EQ(invoker->client(), invoker->made[0]);
  // Releasing closes the persistent client, and the invoker's owner has to ask for it.
  zintra_core::concurrency::syncify(invoker->release_resources());
  EXPECT_EQ(invoker->made[0]->close_calls, 1);

  // No client is built in advance here, and the lifecycle is the default one.
  auto ephemeral = ClientLMInvoker::create({});
  EXPECT_TRUE(ephemeral->made.empty()) << "ephemeral clients are made per call";
  EXPECT_EQ(ephemeral->client_config()->lifecycle(), schema::ClientLifecycle::EPHEMERAL);
}

// ---- Copies ----------------------------------------------------------------------------------

const BaseLMInvoker* file_namespace_holder(BaseLMInvoker& invoker) {
  // The cast holds for a ConfigLMInvoker, whose override makes this type of namespace. An invoker
  // of another class must not be passed.
  return static_cast<ProbeFileOperations&>(invoker.file()).holder();
}

TEST(LMInvokerCopies, ACopyIsOfTheSameClassSharesTheFixedConfigurationAndOwnsWhatChanges) {
  LMInvokerOptions common;
  common.tools = {function_tool("a"), std::string("web_search")};
  common.response_schema = schema::ResponseSchema(ANSWER_SCHEMA);
  common.thinking = true;
  auto original = make_invoker(std::move(common));
  // Read before the copy is made, so the original already has its namespace when it is copied, and
  // a copy that took it over would be noticed.
  const BaseLMInvoker* original_files = file_namespace_holder(*original);
  // A pointer to the const base shows that copying needs neither the concrete type nor the right
  // to change the original.
  const std::shared_ptr<const BaseLMInvoker> as_base = original;

  std::shared_ptr<BaseLMInvoker> copied = as_base->copy();
  auto* typed = dynamic_cast<ConfigLMInvoker*>(copied.get());
  ASSERT_NE(typed, nullptr) << "a copy through the base is of the invoker's own class";
  EXPECT_EQ(copied->class_name(), CLASS_NAME);
  EXPECT_EQ(copied->model_id(), original->model_id());
  // Addresses are compared, not values: both invokers must read the same record.
  EXPECT_EQ(&copied->retry_config(), &original->retry_config()) << "the fixed configuration is shared";
  EXPECT_EQ(&copied->default_config(), &original->default_config());
  EXPECT_TRUE(copied->thinking().enabled);
  EXPECT_EQ(copied->tool_dict().size(), 1u);
  EXPECT_TRUE(typed->has_native_tool(NativeToolType::WEB_SEARCH));
  EXPECT_EQ(copied->builtin_config().values(), original->builtin_config().values());
  EXPECT_EQ(typed->builds, original->builds) << "copying rebuilds nothing";

  // Namespaces are the copy's own and hold the copy.
  EXPECT_EQ(original_files, original.get());
  // The copy's namespace must point to the copy, or a file operation called on it would act on the
  // original.
  EXPECT_EQ(file_namespace_holder(*copied), copied.get());

  // What changes afterwards changes only on the invoker it is called on.
  copied->set_tools({function_tool("b")});
  copied->clear_response_schema();
  // The original keeps its tools, its native tool, its schema and its built configuration,
  // although the copy has replaced or dropped each of them.
  EXPECT_EQ(original->tools().front().name(), "a");
  EXPECT_EQ(original->native_tools().size(), 1u);
  ASSERT_TRUE(original->response_schema().has_value());
  EXPECT_TRUE(original->builtin_config().contains("schema"));
  EXPECT_FALSE(copied->builtin_config().contains("schema"));

  // A copy of a copy works the same way.
  auto again = copied->copy();
  // The second copy starts from the changed state of the first one, not from that of the original.
  EXPECT_EQ(again->tools().front().name(), "b");
  EXPECT_NE(dynamic_cast<ConfigLMInvoker*>(again.get()), nullptr);
  // The copy lives on without the invoker it came from.
  original.reset();
  // Reading the shared retry configuration after the original is gone shows that the copies hold a
  // share in it and do not borrow it.
  EXPECT_EQ(again->retry_config().error_translators.size(), 1u);
}

TEST(LMInvokerCopies, ACopySharesThePersistentClientWhichClosesOnce) {
  LMInvokerOptions common;
  common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
  auto original = ClientLMInvoker::create(std::move(common));
  auto copied = std::dynamic_pointer_cast<ClientLMInvoker>(original->copy());
  ASSERT_NE(copied, nullptr);
  // The list of clients is common to both invokers, so one entry covers the copy as well.
  ASSERT_EQ(original->made.size(), 1u) << "copying builds no client";
  EXPECT_EQ(copied->client(), original->client());
  // Held here because client() is null after the release, while the number of closings still has
  // to be read.
  const auto first = original->made[0];

  // do_invoke() answers with the name of the client it ran with, so the text tells which client
  // served the call.
  auto text_of = [](ClientLMInvoker& invoker) {
    return zintra_core::concurrency::syncify(invoker.invoke("hi")).text();
  };
  EXPECT_EQ(text_of(*copied), "c0");

  // The copy releases first, so it is the original's later release that meets a client already
  // closed.
  zintra_core::concurrency::syncify(copied->release_resources());
  zintra_core::concurrency::syncify(original->release_resources());
  EXPECT_EQ(first->close_calls, 1) << "released through both, closed once";
  EXPECT_EQ(original->client(), nullptr);

  // The next call through either rebuilds one client, which both use from then on.
  EXPECT_EQ(text_of(*copied), "c1");
  EXPECT_EQ(text_of(*original), "c1");
  // Two in total, "c0" and "c1": the call through the original found the client that the copy's
  // call had rebuilt.
  EXPECT_EQ(original->made.size(), 2u);
  EXPECT_EQ(original->client(), copied->client());

  // Without a persistent client, each call of either gets its own.
  auto ephemeral = ClientLMInvoker::create({});
  auto ephemeral_copy = std::dynamic_pointer_cast<ClientLMInvoker>(ephemeral->copy());
  // The copy calls first and gets "c0", the original then gets "c1": two clients, numbered in the
  // list they share.
  EXPECT_EQ(text_of(*ephemeral_copy), "c0");
  EXPECT_EQ(text_of(*ephemeral), "c1");
  // A client made for one call is closed when the call ends, without release_resources().
  EXPECT_EQ(ephemeral->made[0]->close_calls, 1);
}

TEST(LMInvokerConfigSetters, AJsonNullSchemaIsNoSchema) {
  LMInvokerOptions common;
  // The option is set and holds a JSON null, which differs from an unset option but must lead to
  // the same state.
  common.response_schema = schema::ResponseSchema(Json(nullptr));
  auto invoker = make_invoker(std::move(common));
  EXPECT_FALSE(invoker->response_schema().has_value());
  EXPECT_FALSE(invoker->builtin_config().contains("schema"));

  invoker->set_response_schema(schema::ResponseSchema(ANSWER_SCHEMA));
  ASSERT_TRUE(invoker->response_schema().has_value());
  // Setting a JSON null drops the schema just as clear_response_schema() does, and the rebuild
  // takes its key out of the configuration.
  invoker->set_response_schema(schema::ResponseSchema(Json(nullptr)));
  EXPECT_FALSE(invoker->response_schema().has_value());
  EXPECT_FALSE(invoker->builtin_config().contains("schema"));
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
