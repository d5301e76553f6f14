// Canary scenarios of the catalogs: values expanded from the environment (`${VAR}` in a model id,
// `env:VAR` credentials), in the build's log and its errors; a pasted key in a credentials cell (alone or as a mapping's
// "private_key") that names no variable (keys have characters no variable name has; a secret
// shaped like a variable name would be named as one), a key-bearing configuration cell that is not JSON, and
// the Sheets loader's failures with the private key and the access token in play.
#include <cctype>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/sheets_fake.hpp"
#include "zintra_ridizirad/catalog/gsheets.hpp"
#include "zintra_ridizirad/catalog/lm_invoker_catalog.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
namespace catalog = zintra_ridizirad::catalog;
namespace sheets_fake = zintra_test_support::sheets_fake;

// A PEM text whose body is the canary: the key does not parse, and the refusal must not quote it.
std::string canary_pem() { return "-----BEGIN PRIVATE KEY-----\n" + canary("MIIE", "AAAA") + "\n-----END PRIVATE KEY-----\n"; }

// Upper-case letters and digits: the canary shaped as a variable's name would be.
std::string upper_canary(std::string_view before, std::string_view after) {
  std::string out = canary(before, after);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const RegisterCanaryScenarios kCatalog({
    {"catalog: a pasted key shaped like a variable's name",
     [](TextCollector& out) {
       for (const std::string& pasted : {canary("gsk_", "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"),
                                         upper_canary("", "ABCDEFGHIJ0123456789ABCDEFGHIJKL"),
                                         upper_canary("SK_LIVE_", "0A1B2C3D4E5F6A7B8C9D")}) {
         out.expect_error("credentials env:", [&] {
           catalog::LMInvokerCatalog::load_credentials({{"name", "qa"}, {"credentials", "env:" + pasted}});
         });
         out.expect_error("model id placeholder", [&] {
           catalog::LMInvokerCatalog::load_model_id({{"name", "qa"}, {"model_id", "openai/${" + pasted + "}"}});
         });
       }
     }},
    {"catalog: values expanded from the environment, in the build's log and errors",
     [](TextCollector& out) {
       zintra_test_support::ScopedEnv key("CATALOG_CANARY_KEY", canary("sk-env-", "-key").c_str());
       zintra_test_support::ScopedEnv model("CATALOG_CANARY_MODEL", canary("model-", "-name").c_str());
       zintra_test_support::ScopedEnv bad("CATALOG_CANARY_BAD", canary("noprovider-", "/m").c_str());
       out.call("built", [] {
         catalog::LMInvokerCatalog::from_records({{{"name", "qa"},
                                                   {"model_id", "openai/${CATALOG_CANARY_MODEL}"},
                                                   {"credentials", "env:CATALOG_CANARY_KEY"},
                                                   {"config", ""},
                                                   {"user_template", "Q: {query}"}}});
       });
       out.expect_error("refused", [] {
         catalog::LMInvokerCatalog::from_records({{{"name", "qa"},
                                                   {"model_id", "${CATALOG_CANARY_BAD}"},
                                                   {"credentials", "env:CATALOG_CANARY_KEY"},
                                                   {"config", ""},
                                                   {"user_template", "Q: {query}"}}});
       });
     }},
    {"catalog: a pasted key as an unprefixed credential",
     [](TextCollector& out) {
       out.expect_error("credentials text", [] {
         catalog::LMInvokerCatalog::load_credentials({{"name", "qa"}, {"credentials", canary("sk-live-")}});
       });
       out.expect_error("credentials mapping", [] {
         catalog::LMInvokerCatalog::load_credentials(
             {{"name", "qa"}, {"credentials", catalog::Mapping{{"private_key", canary("-----BEGIN ")}}}});
       });
       out.expect_error("credentials JSON", [] {
         catalog::LMInvokerCatalog::load_credentials(
             {{"name", "qa"}, {"credentials", R"({"private_key": "sk-)" + canary() + R"("})"}});
       });
     }},
    {"catalog: a configuration cell that is not JSON",
     [](TextCollector& out) {
       out.call("config", [] {
         catalog::LMInvokerCatalog::load_config({{"name", "qa"}, {"config", "{\"api_key\": " + canary() + "}"}});
       });
     }},
    {"catalog: the Sheets loader's failures",
     [](TextCollector& out) {
       for (int status : {401, 403}) {
         zintra_test_support::FakeServer server;
         sheets_fake::add_routes(server, "s", {{.gid = 0, .title = "T"}}, {.sheets_status = status});
         catalog::GsheetsOptions options{.token_uri = server.url("/token"), .base_url = server.base_url()};
         out.expect_error("bad key", [&] { catalog::load_gsheets("svc@example.com", canary_pem(), "s", "0", options); });
       }
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
