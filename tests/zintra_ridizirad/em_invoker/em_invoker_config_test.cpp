// Construction and configuration of EM invokers: the retry configuration and its translators,
// the fuser, truncation and content-policy options in their record and mapping forms, the client
// configuration warning, identity, OpenTelemetry names and per-instance capabilities.
#include <gtest/gtest.h>

#include "em_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/em_invoker/vector_fuser/package.hpp"
#include "zintra_ridizirad/exceptions/error_translator.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/content_policy.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

using schema::AttachmentType;
using schema::ModelId;
using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::RetryConfig;
using zintra_core::concurrency::syncify;

// The class names of the translators of a retry configuration, in order ("?" for a translator
// that is not an invoker's).
std::vector<std::string> translator_names(const RetryConfig& config) {
  std::vector<std::string> names;
  for (const auto& translator : config.error_translators) {
    // target() returns a pointer only when the stored callable has exactly this type, so a lambda
    // or any other callable yields null and is listed as "?".
    const auto* invoker = translator.target<exceptions::InvokerErrorTranslator>();
    names.push_back(invoker ? invoker->class_name() : "?");
  }
  return names;
}

// Builds the invoker through the same create() for each case, varying only the common options, the
// reported class name and the model. Renaming lets two invokers of one C++ type be told apart in a
// translator list.
std::shared_ptr<ScriptedEMInvoker> scripted(EMInvokerOptions common, std::string class_name = "ScriptedEMInvoker",
                                            ModelId model_id = {ModelProvider::OPENAI, "embed-test", std::nullopt}) {
  ScriptedEMInvoker::Options options{.model_id = std::move(model_id), .common = std::move(common)};
  // Replaces the name that scripted_info() put in the default info. The provider hands this record
  // out from class_info(), and translators and warnings are expected to carry the name.
  options.info.class_name = std::move(class_name);
  return ScriptedEMInvoker::create(std::move(options));
}

TEST(EMInvokerConfig, RetryConfigurationIsTheInvokersOwnCopy) {
  // No configuration: 30 seconds, no retry, the invoker's translator alone.
  auto plain = scripted({});
  EXPECT_EQ(plain->retry_config().timeout, std::optional<double>(30.0));
  EXPECT_EQ(plain->retry_config().max_retries, 0);
  EXPECT_EQ(translator_names(plain->retry_config()), std::vector<std::string>{"ScriptedEMInvoker"});
  EXPECT_EQ(plain->translator().class_name(), "ScriptedEMInvoker");

  // The caller's record: same settings, its translators first, the caller's list untouched.
  RetryConfig caller;
  caller.max_retries = 2;
  caller.timeout = 5.0;
  // Returns the error unchanged; only its type matters here, since a lambda is not an
  // InvokerErrorTranslator and so shows up as "?".
  caller.error_translators.push_back([](std::exception_ptr error) { return error; });
  auto first = scripted({.retry_config = caller}, "FirstEMInvoker");
  EXPECT_EQ(first->retry_config().max_retries, 2);
  EXPECT_EQ(first->retry_config().timeout, std::optional<double>(5.0));
  EXPECT_EQ(translator_names(first->retry_config()), (std::vector<std::string>{"?", "FirstEMInvoker"}));
  // The one lambda is still alone in the caller's list, so the invoker's translator went into a
  // copy and not into the record passed in.
  EXPECT_EQ(caller.error_translators.size(), 1u);

  // A second invoker fed the first one's configuration: the first one's translators, then its own.
  auto second = scripted({.retry_config = first->retry_config()}, "SecondEMInvoker");
  EXPECT_EQ(translator_names(second->retry_config()),
            (std::vector<std::string>{"?", "FirstEMInvoker", "SecondEMInvoker"}));
  // Read again after the second invoker exists: the list grew from two entries to three for the
  // second only, so the two invokers share no translator storage.
  EXPECT_EQ(translator_names(first->retry_config()), (std::vector<std::string>{"?", "FirstEMInvoker"}));

  // A mapping without a timeout is the retry library's record: no limit, not 30 seconds.
  auto mapped = scripted(EMInvokerOptions::from_kwargs(Kwargs{{"retry_config", {{"max_retries", 1}}}}, "X"));
  EXPECT_EQ(mapped->retry_config().timeout, std::nullopt);
  EXPECT_EQ(mapped->retry_config().max_retries, 1);
}

TEST(EMInvokerConfig, OptionsInTheirMappingForms) {
  struct Row {
    const char* name;
    Kwargs kwargs;
    // Returns void because the ASSERT_ macros used in the checks expand to a plain return. A
    // failed ASSERT_ leaves only that row's check; the loop goes on with the mapping comparison
    // and the next row.
    std::function<void(const ScriptedEMInvoker&)> check;
  };
  const std::vector<Row> rows = {
      {"nothing given", {},
       [](const ScriptedEMInvoker& invoker) {
         EXPECT_TRUE(invoker.default_hyperparameters().empty());
         EXPECT_FALSE(invoker.truncation_config());
         EXPECT_EQ(invoker.vector_fuser(), nullptr);
         EXPECT_EQ(invoker.content_policy(), nullptr);
         // A configuration exists even when none was given, so this guards the dereference on the
         // next line.
         ASSERT_NE(invoker.client_config(), nullptr);
         EXPECT_EQ(invoker.client_config()->lifecycle(), schema::ClientLifecycle::EPHEMERAL);
       }},
      {"sum fuser from a mapping", {{"vector_fuser", {{"type", "sum"}}}},
       [](const ScriptedEMInvoker& invoker) {
         // dynamic_cast of a null pointer gives null, so this fails both for a missing fuser and
         // for one of another class.
         EXPECT_NE(dynamic_cast<const SumVectorFuser*>(invoker.vector_fuser().get()), nullptr);
       }},
      {"weighted fuser from a mapping", {{"vector_fuser", {{"type", "average"}, {"weights", {0.7, 0.3}}}}},
       [](const ScriptedEMInvoker& invoker) {
         const auto* average = dynamic_cast<const AverageVectorFuser*>(invoker.vector_fuser().get());
         ASSERT_NE(average, nullptr);
         // Exact comparison of doubles works because both sides come from the same literals and
         // the weights are expected back unchanged.
         EXPECT_EQ(average->weights(), (std::vector<double>{0.7, 0.3}));
       }},
      {"fuser from its type's text", {{"vector_fuser", "average"}},
       [](const ScriptedEMInvoker& invoker) {
         EXPECT_NE(dynamic_cast<const AverageVectorFuser*>(invoker.vector_fuser().get()), nullptr);
       }},
      {"truncation and content policy mappings",
       {{"truncation_config", {{"max_length", 5}, {"truncate_side", "LEFT"}}},
        {"content_policy", {{"text", Json::array({{{"max_size", 10}}})}}}},
       [](const ScriptedEMInvoker& invoker) {
         // Stops before the optional is dereferenced; reading through an empty one would be
         // undefined behaviour instead of a test failure.
         ASSERT_TRUE(invoker.truncation_config());
         EXPECT_EQ(invoker.truncation_config()->max_length, 5);
         EXPECT_EQ(invoker.truncation_config()->truncate_side, schema::TruncateSide::LEFT);
         ASSERT_NE(invoker.content_policy(), nullptr);
         EXPECT_EQ(invoker.content_policy()->text->size(), 1u);
       }},
      {"default hyperparameters", {{"default_hyperparameters", {{"dimensions", 256}}}},
       [](const ScriptedEMInvoker& invoker) {
         EXPECT_EQ(invoker.default_hyperparameters().values(), Json({{"dimensions", 256}}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before from_kwargs() runs, so that a parser which removed or rewrote keys in place
    // would show up in the comparison after the check.
    const Kwargs before = row.kwargs;
    auto invoker = scripted(EMInvokerOptions::from_kwargs(row.kwargs, "ScriptedEMInvoker"));
    row.check(*invoker);
    // The caller's mappings stay as they were ("type" included).
    EXPECT_EQ(row.kwargs.values(), before.values());
  }
}

TEST(EMInvokerConfig, RefusedOptionsLeaveNoInvoker) {
  struct Row {
    const char* name;
    Kwargs kwargs;
    const char* error_class;
    std::string message;
  };
  // Error texts are compared in full, so rewording a message means changing its row. "SUM" is
  // refused although "sum" is accepted elsewhere, which fixes the type's text as case-sensitive.
  const std::vector<Row> rows = {
      {"fuser mapping without type", {{"vector_fuser", {{"weights", {1.0}}}}}, "RidiziradValueError",
       "Missing the 'type' key in the vector fuser configuration. Add the 'type' key and retry."},
      {"unknown fuser type", {{"vector_fuser", "SUM"}}, "RidiziradValueError",
       "Invalid vector fuser type: 'SUM'. Valid options: {<VectorFuserType.AVERAGE: 'average'>, "
       "<VectorFuserType.SUM: 'sum'>}. Use one of the valid options and retry."},
      {"fuser keyword its class lacks", {{"vector_fuser", {{"type", "sum"}, {"weights", {1.0}}}}}, "TypeError",
       "SumVectorFuser.__init__() got an unexpected keyword argument 'weights'"},
      {"retry configuration of the wrong type", {{"retry_config", 3}}, "TypeError",
       "ScriptedEMInvoker.__init__() got a value of the wrong type for 'retry_config'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared outside the try block so it can be inspected afterwards. When the right-hand side
    // throws, the assignment never happens and the pointer stays null.
    std::shared_ptr<ScriptedEMInvoker> invoker;
    try {
      // Parsing the mapping and creating the invoker both sit inside the try block, so a row
      // passes whichever of the two steps refuses the option.
      invoker = scripted(EMInvokerOptions::from_kwargs(row.kwargs, "ScriptedEMInvoker"));
      ADD_FAILURE() << "expected " << row.error_class;
    } catch (...) {
      // current_exception() is only meaningful inside the handler. Catching everything and
      // comparing the described class name turns an unexpected error type into a readable mismatch
      // for that row.
      const auto described = zintra_core::exceptions::describe(std::current_exception());
      EXPECT_EQ(described.class_name, row.error_class);
      EXPECT_EQ(described.message, row.message);
    }
    EXPECT_EQ(invoker, nullptr);
  }
  // A truncation mapping its record refuses raises the record's validation error.
  EXPECT_THROW(scripted(EMInvokerOptions::from_kwargs(Kwargs{{"truncation_config", {{"max_length", 0}}}}, "X")),
               zintra_core::ValueError);
}

TEST(EMInvokerConfig, DefaultHyperparametersAreCopied) {
  Kwargs defaults{{"dimensions", 256}};
  auto invoker = scripted({.default_hyperparameters = defaults});
  // One change to an existing key and one new key: with shared storage the invoker would show 8
  // for "dimensions", or an extra "user" entry.
  defaults.update("dimensions", 8);
  defaults.set("user", "someone");
  EXPECT_EQ(invoker->default_hyperparameters().values(), Json({{"dimensions", 256}}));
}

TEST(EMInvokerConfig, ClientConfigWarningOnlyWithoutAPersistentClient) {
  const std::string warning = "client_config is not supported by 'ScriptedEMInvoker'. Ignoring client_config.";
  {
    // The capture has to exist before the invoker, because the warning is expected during
    // construction. Each block has its own capture, so no case sees another's messages.
    zintra_core::logging::LogCapture log;
    auto invoker = scripted({.client_config = schema::ClientConfig::create()});
    EXPECT_EQ(log.texts(zintra_core::logging::Level::warning), std::vector<std::string>{warning});
    // Despite the wording of the warning, client_config() still returns a configuration and not
    // null.
    EXPECT_NE(invoker->client_config(), nullptr);
  }
  {
    zintra_core::logging::LogCapture log;
    scripted({});
    EXPECT_TRUE(log.texts(zintra_core::logging::Level::warning).empty());
  }
  {
    zintra_core::logging::LogCapture log;
    auto config = schema::ClientConfig::create();
    // make_client is left empty, so a call to create_client() would throw std::bad_function_call.
    // Building the invoker and reading its configuration must therefore work without creating a
    // client.
    auto invoker = ScriptedClientEMInvoker::create({.common = {.client_config = config}});
    EXPECT_TRUE(log.texts(zintra_core::logging::Level::warning).empty());
    // Compares shared pointers, so the invoker must hold the very object the caller passed; an
    // equal copy would fail.
    EXPECT_EQ(invoker->client_config(), config);
  }
}

TEST(EMInvokerConfig, IdentityOtelNamesAndCapabilities) {
  auto bedrock = scripted({}, "ScriptedEMInvoker", {ModelProvider::BEDROCK, "cohere.embed", std::nullopt});
  EXPECT_EQ(bedrock->get_otel_provider_name(), "aws.bedrock");
  auto openai = scripted({});
  EXPECT_EQ(openai->get_otel_provider_name(), "openai");

  auto azure = scripted({}, "ScriptedEMInvoker", {ModelProvider::AZURE_OPENAI, "deployment", "https://x.example/"});
  EXPECT_EQ(azure->model_provider(), "azure-openai");
  // The id is the provider, a slash, the third field of the ModelId, a colon and the name. The
  // third field is kept verbatim, so its own trailing slash stands right before the colon.
  EXPECT_EQ(azure->model_id(), "azure-openai/https://x.example/:deployment");
  EXPECT_EQ(azure->model_name(), "deployment");
  // An absent model name reads as an empty string and does not throw.
  EXPECT_EQ(scripted({}, "ScriptedEMInvoker", {ModelProvider::OPENAI, std::nullopt, std::nullopt})->model_name(), "");

  // Capabilities decided in initialize_provider() are the instance's; the class keeps its own.
  ScriptedEMInvoker::Options options{.instance_attachments = std::set<AttachmentType>{AttachmentType::IMAGE},
                                     .instance_mix_modalities = true};
  // create() is expected to run initialize_provider(), which passes the two optional values to the
  // setters; when they are unset, the setters are not called.
  auto decided = ScriptedEMInvoker::create(std::move(options));
  EXPECT_EQ(decided->supported_attachments(), std::set<AttachmentType>{AttachmentType::IMAGE});
  EXPECT_TRUE(decided->mix_modalities());
  // The record from class_info() stays empty although the instance now reports IMAGE, so code that
  // needs the effective capabilities must ask the instance.
  EXPECT_TRUE(decided->class_info().supported_attachments.empty());
  // An invoker built without the option still reports false, so the other instance's setting did
  // not spread to it.
  EXPECT_FALSE(openai->mix_modalities());

  // Nothing to release on an invoker without a persistent client.
  syncify(openai->release_resources());
  // The repeat checks that releasing a second time is accepted as well.
  syncify(openai->release_resources());
}

TEST(EMInvokerConfig, AFusersTypeNameMayBeALiteral) {
  // A literal converts to the text and to the JSON alike; it is the type's text.
  static_assert(requires(EMInvokerOptions options) { options.vector_fuser = "sum"; });
  EMInvokerOptions sum{.vector_fuser = "sum"};
  // get_if() gives null when the variant holds another alternative, so this proves the literal was
  // stored as text. It has to run before the options are moved from on the next line.
  ASSERT_NE(std::get_if<std::string>(&sum.vector_fuser), nullptr);
  EXPECT_NE(dynamic_cast<const SumVectorFuser*>(scripted(std::move(sum))->vector_fuser().get()), nullptr);
  EMInvokerOptions average;
  // Assignment picks the variant's alternative separately from the initialization above, so both
  // ways of setting the field are covered.
  average.vector_fuser = "average";
  EXPECT_NE(dynamic_cast<const AverageVectorFuser*>(scripted(std::move(average))->vector_fuser().get()), nullptr);
  // Storing an unknown name is accepted; the refusal comes only when the invoker is built, which
  // is why just that call is inside EXPECT_THROW.
  EMInvokerOptions unknown{.vector_fuser = "median"};
  EXPECT_THROW(scripted(std::move(unknown)), zintra_core::ValueError);
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
