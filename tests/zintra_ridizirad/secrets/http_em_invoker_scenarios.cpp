// Canary scenarios of the EM invokers that speak JSON over HTTP themselves (Jina, vLLM): a server
// that repeats the key in its status line's reason phrase, and as an element of an embedding.
// A provider is one row; each row runs through every channel.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/jina_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/vllm_em_invoker.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace em = zintra_ridizirad::em_invoker;

// Returns the whole Authorization header, with its scheme as well as the key, or an empty text
// when the request has none.
std::string seen(const RecordedRequest& request) { return request.header("authorization").value_or(""); }

// The channels a server repeats the key through.
const std::vector<std::pair<std::string, std::function<Reply(const RecordedRequest&)>>> kChannels = {
    {"reason phrase", [](const RecordedRequest& r) {
       // The body says nothing of the key, so a key found in the error can only have come through
       // the reason phrase.
       Reply reply = Reply::json({{"detail", "unauthorized"}}, 401);
       reply.reason = "Unauthorized " + seen(r);
       return reply;
     }},
    {"embedding element", [](const RecordedRequest& r) {
       // The reply has the shape of a normal embeddings answer, with a text where the second
       // number belongs. The failure thus comes from reading the vector and not from the status.
       return Reply::json({{"object", "list"},
                           {"data", {{{"object", "embedding"}, {"index", 0}, {"embedding", {0.5, seen(r)}}}}},
                           {"model", "m"},
                           {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}});
     }},
    {"embedding element inside a list", [](const RecordedRequest& r) {
       // Here the wrong element is a list holding the key, so an error that describes the
       // element's value meets the key one level deeper.
       return Reply::json({{"object", "list"},
                           {"data", {{{"object", "embedding"}, {"index", 0}, {"embedding", {0.5, Json::array({seen(r)})}}}}},
                           {"model", "m"},
                           {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}});
     }},
};

struct Provider {
  std::string name;
  // Returns the base type, so the loop below can treat every provider alike.
  std::function<std::shared_ptr<em::BaseEMInvoker>(const std::string& base_url)> make;
};

// A new provider needs only a row here; the loop then runs it through each channel.
const std::vector<Provider> kProviders = {
    {"jina", [](const std::string& base_url) -> std::shared_ptr<em::BaseEMInvoker> {
       // Designated initialisers must follow the order in which the options type declares its
       // fields, which is why the base URL and the key are swapped between the two providers.
       return em::JinaEMInvoker::create(
           {.model_name = "jina-embeddings-v3", .api_key = SecretStr(canary("jina_", "_key")), .base_url = base_url});
     }},
    {"vllm", [](const std::string& base_url) -> std::shared_ptr<em::BaseEMInvoker> {
       return em::VLLMEMInvoker::create(
           {.model_name = "e5", .base_url = base_url, .api_key = SecretStr(canary("vllm-", "-key"))});
     }},
};

// The scenario reads the two tables above. Objects of one source file are initialised in the order
// of their definitions, so both are ready before this one registers.
const RegisterCanaryScenarios kHttpEMInvokers({
    {"JSON-over-HTTP EM invokers: the key repeated in the reason phrase and in an embedding",
     [](TextCollector& out) {
       FakeServer server;
       // The channel's index becomes part of the path: the reason phrase is served at
       // "/c0/embeddings", the element at "/c1/embeddings" and the nested one at "/c2/embeddings".
       for (std::size_t i = 0; i < kChannels.size(); ++i)
         server.on("POST", "/c" + std::to_string(i) + "/embeddings", kChannels[i].second);
       for (const auto& provider : kProviders)
         for (std::size_t i = 0; i < kChannels.size(); ++i) {
           // The base URL stops before "/embeddings", because the invoker adds that part itself.
           // Two providers and three channels make six calls, each with a fresh invoker.
           auto invoker = provider.make(server.base_url() + "/c" + std::to_string(i));
           // The label joins both names, as in "jina reason phrase", so a finding points at one
           // provider and one channel.
           out.expect_error(provider.name + " " + kChannels[i].first, [&] { syncify(invoker->invoke({"a", "b"})); });
         }
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
