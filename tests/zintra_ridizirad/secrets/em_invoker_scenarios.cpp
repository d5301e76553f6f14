// Canary scenarios of the EM invoker builder: secrets inside configuration mappings that the
// builder logs (a Snowflake connection's password, a LangChain model's key) never reach a log
// record or an error text.
#include "canary.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
namespace em_invoker = zintra_ridizirad::em_invoker;
namespace schema = zintra_ridizirad::schema;

const RegisterCanaryScenarios kEMInvokerBuilder({
    {"EM invoker builder: a Snowflake connection's password",
     [](TextCollector& out) {
       // The class refuses the build as a constructor refuses a keyword it lacks.
       em_invoker::ScopedEMInvokerClass refusing(
           schema::ModelProvider::SNOWFLAKE, "SnowflakeEMInvoker",
           [](const Kwargs&) -> std::shared_ptr<em_invoker::BaseEMInvoker> {
             throw zintra_core::TypeError("SnowflakeEMInvoker.__init__() got an unexpected keyword argument 'api_key'");
           });
       const Kwargs config{
           {"connection_config", {{"account", "acme"}, {"user", "svc"}, {"password", canary()}, {"warehouse", "wh"}}}};
       out.expect_error("build", [&] { em_invoker::build_em_invoker("snowflake/e5-base-v2", "not-a-secret", config); });
     }},
    {"EM invoker builder: a LangChain model's key",
     [](TextCollector& out) {
       // Not part of this build: the log line is written before the class is reached.
       em_invoker::ScopedEMInvokerClass unbuilt(schema::ModelProvider::LANGCHAIN, "LangChainEMInvoker", nullptr);
       const Kwargs config{{"model_kwargs", {{"api_key", canary()}, {"base_url", canary("https://u:", "@proxy.example/v1")}}}};
       out.expect_error("build", [&] {
         em_invoker::build_em_invoker("langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small", nullptr,
                                      config);
       });
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
