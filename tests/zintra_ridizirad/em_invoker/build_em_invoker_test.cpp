// build_em_invoker: the entries each provider's model id and credentials give, the caller's
// configuration left alone, and the refusals. Classes are put in place through the registry's
// test seam, so these tests do not depend on which provider invokers are built.
#include <gtest/gtest.h>

#include "em_invoker_test_kit.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
#include "zintra_ridizirad/em_invoker/package.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

using schema::ModelId;
using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

// Puts a recording class in place for `provider`: every build notes its constructor keywords.
// With `required`, a build without that keyword is refused as a constructor refuses it.
class RecordingEMClass {
 public:
  // The factory captures this, so a recorder has to stay at the address where it was constructed
  // for as long as its seam is in place. Each build copies the keywords into calls_ as plain Json,
  // which keeps a record of what was passed after the Kwargs object itself is gone.
  RecordingEMClass(ModelProvider provider, std::string class_name, std::optional<std::string> required = std::nullopt)
      : seam_(provider, class_name, [this, class_name, required](const Kwargs& kwargs) -> std::shared_ptr<BaseEMInvoker> {
          // The check comes before the recording, so a refused build adds nothing to calls().
          // Without a required keyword the test is skipped and every build succeeds. repr puts the
          // quotes around the name, which is where 'base_url' in the expected message gets them.
          if (required && !kwargs.contains(*required))
            throw zintra_core::TypeError(class_name + ".__init__() missing 1 required positional argument: " +
                                         zintra_core::pyfmt::repr(*required));
          calls_.push_back(kwargs.values());
          // An invoker with an empty script is enough here, because the tests only check that the
          // result is not null.
          return ScriptedEMInvoker::create({});
        }) {}
  const std::vector<Json>& calls() const { return calls_; }

 private:
  // Declared before seam_ on purpose: members are destroyed in reverse order, so the seam holding
  // the factory goes first and the vector that factory writes to is still alive until then.
  std::vector<Json> calls_;
  ScopedEMInvokerClass seam_;
};

TEST(BuildEMInvoker, EntriesPerProvider) {
  struct Row {
    const char* model_id;
    // The kind of value decides its use: a string becomes api_key for most providers, an object is
    // spread or nested where the provider takes one, and null adds no entry. For openai an object,
    // the number 42 and an array are dropped without an error.
    Json credentials;
    // Entries from the model id and the credentials win over these. With model_name "other" here,
    // openai still receives text-embedding-3-small, while an api_key given here survives only when
    // the credentials supply none.
    Kwargs config;
    // Compared as a whole object, so a surplus keyword fails just as a missing one does. That is
    // how the rows with null credentials show that no api_key is passed, not even a null one.
    Json expected;  // the keywords the class receives
  };
  const std::vector<Row> rows = {
      {"azure-openai/https://res.openai.azure.com/:my-deployment", "az-key", {},
       {{"azure_endpoint", "https://res.openai.azure.com/"}, {"azure_deployment", "my-deployment"}, {"api_key", "az-key"}}},
      {"bedrock/cohere.embed-english-v3", {{"access_key_id", "AKIA"}}, {},
       {{"model_name", "cohere.embed-english-v3"}, {"access_key_id", "AKIA"}, {"secret_access_key", nullptr}}},
      {"cohere/embed-v4.0", nullptr, {}, {{"model_name", "embed-v4.0"}}},
      {"cohere/https://proxy.example/v2:embed-v4.0", "co-key", {},
       {{"base_url", "https://proxy.example/v2"}, {"model_name", "embed-v4.0"}, {"api_key", "co-key"}}},
      {"google/text-embedding-004", "/keys/sa.json", {},
       {{"model_name", "text-embedding-004"}, {"credentials_path", "/keys/sa.json"}}},
      {"google/text-embedding-004", "/keys/SA.JSON", {}, {{"model_name", "text-embedding-004"}, {"api_key", "/keys/SA.JSON"}}},
      {"google/text-embedding-004", {{"type", "service_account"}}, {},
       {{"model_name", "text-embedding-004"}, {"credentials_info", {{"type", "service_account"}}}}},
      {"huggingface/BAAI/bge-m3", "hf-key", {}, {{"model_name", "BAAI/bge-m3"}, {"api_key", "hf-key"}}},
      {"jina/jina-embeddings-v3", nullptr, {}, {{"model_name", "jina-embeddings-v3"}}},
      {"langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small", {{"api_key", "lc-key"}},
       Kwargs{{"model_kwargs", {{"dimensions", 256}}}},
       {{"model_kwargs", {{"dimensions", 256}, {"api_key", "lc-key"}}},
        {"model_class_path", "langchain_openai.OpenAIEmbeddings"},
        {"model_name", "text-embedding-3-small"}}},
      {"openai/text-embedding-3-small", {{"api_key", "ignored"}}, {}, {{"model_name", "text-embedding-3-small"}}},
      {"openai/text-embedding-3-small", nullptr, Kwargs{{"api_key", "from-config"}, {"model_name", "other"}},
       {{"api_key", "from-config"}, {"model_name", "text-embedding-3-small"}}},
      {"openai/text-embedding-3-small", "from-credentials", Kwargs{{"api_key", "from-config"}},
       {{"api_key", "from-credentials"}, {"model_name", "text-embedding-3-small"}}},
      {"openai/text-embedding-3-small", 42, {}, {{"model_name", "text-embedding-3-small"}}},
      {"openai/text-embedding-3-small", Json::array({"a"}), {}, {{"model_name", "text-embedding-3-small"}}},
      {"snowflake/e5-base-v2", nullptr, Kwargs{{"connection_config", {{"account", "acme"}}}},
       {{"connection_config", {{"account", "acme"}}}, {"model_name", "e5-base-v2"}}},
      {"twelvelabs/marengo3.0", "tl-key", {}, {{"model_name", "marengo3.0"}, {"api_key", "tl-key"}}},
      {"vllm/http://gpu.example:8000/v1:bge-m3", nullptr, {},
       {{"base_url", "http://gpu.example:8000/v1"}, {"model_name", "bge-m3"}}},
      {"voyage/voyage-3", "vo-key", {}, {{"model_name", "voyage-3"}, {"api_key", "vo-key"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model_id);
    const ModelId model_id = ModelId::from_string(row.model_id);
    std::string class_name;
    for (const auto& [provider, name] : EM_INVOKER_CLASS_NAMES)
      if (provider == model_id.provider) class_name = name;
    // A new recorder for each row starts with no calls, so the count of two below covers just this
    // row's two builds.
    RecordingEMClass recorded(model_id.provider, class_name);
    // The langchain row needs this snapshot: its credentials are merged into a nested mapping, and
    // a shallow copy would let api_key leak into the caller's model_kwargs.
    const Json config_before = row.config.values();
    ASSERT_NE(build_em_invoker(row.model_id, row.credentials, row.config), nullptr);
    // A parsed model id builds what its text builds.
    ASSERT_NE(build_em_invoker(model_id, row.credentials, row.config), nullptr);
    // An assertion that stops the test, because the next lines index both records.
    ASSERT_EQ(recorded.calls().size(), 2u);
    EXPECT_EQ(recorded.calls()[0], row.expected);
    EXPECT_EQ(recorded.calls()[1], row.expected);
    EXPECT_EQ(row.config.values(), config_before);
  }
}

// The id "vllm/bge-m3" carries no URL, so base_url can come only from the configuration. The error
// is raised by the recorder's factory, which shows that build_em_invoker passes a constructor's
// TypeError on with its type and text unchanged.
TEST(BuildEMInvoker, VllmNeedsABaseUrl) {
  RecordingEMClass vllm(ModelProvider::VLLM, "VLLMEMInvoker", "base_url");
  ASSERT_NE(build_em_invoker("vllm/bge-m3", nullptr, {{"base_url", "http://gpu.example:8000/v1"}}), nullptr);
  EXPECT_EQ(vllm.calls().at(0), Json({{"base_url", "http://gpu.example:8000/v1"}, {"model_name", "bge-m3"}}));
  try {
    build_em_invoker("vllm/bge-m3");
    FAIL() << "no error";
  } catch (const zintra_core::TypeError& error) {
    EXPECT_EQ(std::string(error.what()), "VLLMEMInvoker.__init__() missing 1 required positional argument: 'base_url'");
  }
}

// Two different refusals: a provider with no EM invoker at all is a value error listing the valid
// ones, while a known provider whose class is absent from the build is an ImportError.
TEST(BuildEMInvoker, RefusesProvidersWithoutAnEMInvokerAndClassesNotBuilt) {
  const Kwargs config{{"model_kwargs", {{"dimensions", 8}}}};
  zintra_core::logging::LogCapture log;
  try {
    build_em_invoker("anthropic/claude-x", "key", config);
    FAIL() << "no error";
  } catch (const exceptions::RidiziradValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'azure-openai'\n- 'bedrock'\n"
              "- 'cohere'\n- 'google'\n- 'huggingface'\n- 'jina'\n- 'langchain'\n- 'openai'\n- 'snowflake'\n"
              "- 'twelvelabs'\n- 'vllm'\n- 'voyage'. Use one of the valid providers and retry.");
  }
  // The provider is refused before the "Building ..." line is logged, so a failed lookup leaves no
  // trace of the configuration or key in the log.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(config.values(), Json({{"model_kwargs", {{"dimensions", 8}}}}));

  // A class put out of the build by the seam (as the commented lines of the class list do).
  ScopedEMInvokerClass unbuilt(ModelProvider::VOYAGE, "VoyageEMInvoker", nullptr);
  try {
    build_em_invoker("voyage/voyage-3");
    FAIL() << "no error";
  } catch (const zintra_core::ImportError& error) {
    EXPECT_EQ(std::string(error.what()),
              "VoyageEMInvoker is not part of this build of zintra_ridizirad, so 'voyage' models cannot be used. "
              "Build the library with that provider's invoker and retry.");
  }
  // The table itself: twelve providers in order.
  const auto map = PROVIDER_TO_EM_INVOKER_MAP();
  // The seam that takes Voyage's class out is still in scope, so the table keeps a provider's
  // entry even when its class is not built. The size is asserted first because front() and back()
  // need a non-empty table.
  ASSERT_EQ(map.size(), 12u);
  EXPECT_EQ(map.front().first, ModelProvider::AZURE_OPENAI);
  EXPECT_EQ(map.front().second.name, "AzureOpenAIEMInvoker");
  EXPECT_EQ(map.back().first, ModelProvider::VOYAGE);
}

// Both secrets sit inside the nested model_kwargs, one under a key name and one as the password
// part of a URL, so masking only top-level keywords would not pass.
TEST(BuildEMInvoker, LogLineLeavesCredentialsOut) {
  RecordingEMClass langchain(ModelProvider::LANGCHAIN, "LangChainEMInvoker");
  zintra_core::logging::LogCapture log;
  build_em_invoker("langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small", nullptr,
                   {{"model_kwargs", {{"api_key", "sk-secret"}, {"base_url", "https://u:pw@proxy.example/v1"}}}});
  // Exactly one info line is expected, and the assertion guards the index below it.
  ASSERT_EQ(log.texts(zintra_core::logging::Level::info).size(), 1u);
  const std::string line = log.texts(zintra_core::logging::Level::info)[0];
  EXPECT_TRUE(line.starts_with("Building 'LangChainEMInvoker' with the following config:\n")) << line;
  EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
