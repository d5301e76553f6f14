// Canary scenarios of the catalogs: a pasted key in a credentials cell (alone or as a mapping's
// "private_key") that names no variable (keys have characters no variable name has; a secret
// shaped like a variable name would be named as one), a key-bearing configuration cell that is not JSON, and
// the Sheets loader's failures with the private key and the access token in play.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "canary.hpp"
#include "support/fake_server.hpp"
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

const RegisterCanaryScenarios kCatalog({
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
