// Canary scenarios of the foundation: the invoker builder's configuration line, record errors,
// OAuth token endpoints, model ids, the URL splitter and redaction, transport errors, attachments'
// printed forms and the secret types.
#include <memory>

#include "canary.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "zintra_ridizirad/utils/build_invoker.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;
namespace transport = zintra_clients::transport;
namespace schema = zintra_ridizirad::schema;
namespace utils = zintra_ridizirad::utils;

// Passwords that a standards-conforming splitter cuts apart: the canary lands in the port, the
// path, the query or the fragment, or stands in brackets.
std::vector<std::string> awkward_passwords() {
  return {canary(),          canary("", "/x"), canary("x/"),  canary("", "?x"), canary("x?"),
          canary("", "#x"),  canary("x#"),     canary("[", "]"), canary("1/"),  canary("", ":1")};
}

// URLs (and a proxy written without its scheme) with the canary in every part that may carry a
// credential.
std::vector<std::string> urls_with_credentials() {
  // Ten passwords in two forms each and seven single URLs give 27 entries, and three scenarios
  // below run over the whole list.
  std::vector<std::string> out;
  for (const auto& password : awkward_passwords()) {
    out.push_back("https://user:" + password + "@api.example.com:8443/v1/x");
    // Without "//" a splitter can take "user" for the scheme and the rest for a path, so the
    // password is not in the place where user information is looked for.
    out.push_back("user:" + password + "@proxy.example.com:3128");
  }
  out.push_back(canary("https://", "@api.example.com/v1"));  // a key as the user name
  // The colon with nothing behind it makes the password empty, so masking the password alone would
  // leave the key standing as the user name.
  out.push_back(canary("https://", ":@api.example.com/v1"));
  out.push_back(canary("https://api.example.com/v1?key="));
  out.push_back(canary("https://api.example.com/v1?x=1&sig=", "&y=2"));
  out.push_back(canary("https://api.example.com/v1#access_token="));
  out.push_back(canary("https://api.example.com/v1;jsessionid="));
  // The colons inside the brackets belong to the host; only the one after "]" starts the port,
  // 8443.
  out.push_back(canary("https://[::1]:8443/v1?token="));
  return out;
}

// A record that mixes a required secret, an optional one and plain fields, so that an error about
// one field can be checked for the values of its neighbours.
struct SecretRecord {
  SecretStr api_key;
  std::optional<SecretStr> client_id;
  int count = 0;
  std::string endpoint;

  static SecretRecord from_json(const Json& data) {
    zintra_core::RecordReader reader(data, "SecretRecord");
    SecretRecord r;
    r.api_key = reader.required<SecretStr>("api_key");
    r.client_id = reader.optional<std::optional<SecretStr>>("client_id", std::nullopt);
    r.count = reader.required<int>("count");
    r.endpoint = reader.required<std::string>("endpoint");
    // Unknown keys can only be refused once all known fields have been asked for, so this call has
    // to stay last. The third input below is complete apart from "extra", and its expected error
    // hangs on this line.
    reader.finish();
    return r;
  }
};

// Puts a canary into all three secrets and into the query of the token address, so an error that
// quotes the address shows one as well. A fresh object for each call means that no token or
// failure carries over from one endpoint to the next.
std::shared_ptr<schema::OAuthCredentials> oauth(const FakeServer& server, std::string_view path) {
  return std::make_shared<schema::OAuthCredentials>(
      SecretStr(canary("id-")), SecretStr(canary("secret-")), SecretStr(canary("refresh-")),
      schema::OAuthCredentials::Options{.token_url = server.url(path) + canary("?key=")});
}

// The table is handed over while this constant is constructed, so nothing has to refer to it by
// name. The scenarios capture nothing and share no state; what they show goes to the collector
// they are given.
const RegisterCanaryScenarios kFoundation({
    {"invoker builder: the configuration line",
     [](TextCollector& out) {
       Kwargs config;
       for (const char* key : {"api_key", "Cookie", "X-Auth", "auth", "pwd", "passphrase", "session", "bearer",
                               "signature", "jwt", "sig", "client_secret", "accessToken", "x-api-key",
                               "refresh_token", "db_password", "Proxy-Authorization"})
         config.set(key, canary());
       // The inner name "sid" does not tell of a secret, so the outer name has to be enough to
       // hide the value.
       config.set("cookies", Json{{"sid", canary()}});
       // The reverse case: the outer name is harmless and the header names inside give the secret
       // away.
       config.set("default_headers", Json{{"Authorization", canary("Bearer ")}, {"X-Goog-Api-Key", canary()}});
       // Here the secrets lie more than one level down, "nested" to "deeper" to "token", and
       // inside a list, so a check of the top-level names alone would miss them.
       config.set("nested", Json{{"deeper", {{"token", canary()}, {"list", {Json{{"password", canary()}}}}}}});
       // From here on the names are harmless and only the shape of the value tells that it holds a
       // credential.
       config.set("proxy", canary("user:", "@proxy.example.com:3128"));
       config.set("proxies", Json::array({canary("user:x/", "@proxy.example.com:3128"),
                                          canary("http://user:", "@proxy.example.com:3128")}));
       config.set("webhook", canary("https://hooks.example.com/in?token="));
       // No secret, although the name contains "token" just as "refresh_token" does.
       config.set("max_tokens", 100);
       // The key stands in the middle of the id, between the address and ":gpt-4o", so cutting off
       // either end does not remove it. The result of the next call is dropped: what it writes on
       // the way is what matters.
       const auto model_id = schema::ModelId::from_string(canary("openai/https://api.example.com/v1?key=", ":gpt-4o"));
       (void)utils::prepare_invoker_config(model_id, Json(canary()), config, {schema::ModelProvider::OPENAI},
                                           {"OpenAILMInvoker"});
       out.text("safe_config_text", utils::safe_config_text(config));
       out.text("model_id.to_log_string", model_id.to_log_string());
     }},

    {"records: secret fields and URLs in validation errors",
     [](TextCollector& out) {
       // Each input fails for another reason. The second lacks the endpoint, the fourth has a
       // number as its key and the canary only in the endpoint, and the fifth puts a URL with a
       // password where an integer belongs, so the refused value itself is secret. The last one
       // carries its extra secrets under names the record does not know.
       const std::vector<Json> inputs = {
           {{"api_key", canary()}, {"count", "not a number"}, {"endpoint", "https://example.com"}},
           {{"api_key", canary()}, {"client_id", canary()}, {"count", 1}},  // endpoint missing
           {{"api_key", canary()}, {"count", 1}, {"endpoint", canary("https://u:", "@example.com/v1")}, {"extra", 1}},
           {{"api_key", 12345}, {"count", 1}, {"endpoint", canary("https://example.com/v1?sig=")}},
           {{"count", canary("https://u:", "@example.com/")}, {"endpoint", canary("see u:", "@db.example.com")}},
           {{"api_key", canary()}, {"count", 1}, {"endpoint", "e"}, {"password", canary()},
            {"headers", {{"Authorization", canary("Bearer ")}}}},
       };
       for (const auto& input : inputs)
         out.expect_error("SecretRecord::from_json", [&] { (void)SecretRecord::from_json(input); });
       // The constructor runs under call and not expect_error, because the scenario makes no claim
       // about which of these URLs are refused.
       for (const auto& url : urls_with_credentials())
         out.call("URLAttachment", [&] { (void)schema::URLAttachment({.url = url, .mime_type = "image/png"}); });
       // Raises the error directly, for a field whose name does not sound secret; only the URL in
       // the refused value can tell that something must be masked.
       out.expect_error("raise_validation_error", [] {
         zintra_core::types::raise_validation_error("Config", "base_url", "value_error", "Value error, refused",
                                                    canary("https://u:", "@example.com/"));
       });
     }},

    {"OAuth: token endpoints that fail",
     [](TextCollector& out) {
       FakeServer server;
       // A reply cut short right after the token, a refusal that echoes what was sent, a reply
       // with a session cookie, and a token of the wrong type.
       server.on("POST", "/cut", {Reply::text("{\"access_token\": \"" + canary() + "\", \"expires_in\": ", 200,
                                              "application/json")});
       server.on("POST", "/refused",
                 {Reply::text("{\"error\": \"invalid_client\", \"client_secret\": \"" + canary() + "\"}", 401,
                              "application/json")
                      .with_header("Set-Cookie", canary("sid="))});
       // Both fields have the wrong type, so the canary is in a value that the error may want to
       // quote.
       server.on("POST", "/typed", {Reply::json({{"access_token", 1}, {"expires_in", canary()}})});
       // The token is well formed here, which leaves the text in "expires_in" as the reason to
       // fail, with a good token next to it.
       server.on("POST", "/expiry", {Reply::json({{"access_token", canary()}, {"expires_in", canary()}})});
       for (const char* path : {"/cut", "/refused", "/typed", "/expiry"}) {
         auto credentials = oauth(server, path);
         out.expect_error(std::string("get_access_token ") + path,
                          [&] { (void)zintra_core::concurrency::syncify(credentials->get_access_token()); });
         // The printed forms are taken after the failed exchange, so they also cover whatever the
         // failure left in the object.
         out.text("repr", credentials->repr());
         out.text("str", credentials->str());
         out.json("to_json", credentials->to_json());
       }
     }},

    {"model ids with credentials in their URL",
     [](TextCollector& out) {
       // The ids vary in provider and in whether a model name follows the address. The last one
       // has no provider and no "/" at all. Since some may be refused, parsing and printing both
       // run inside call.
       for (const std::string& id :
            {canary("openai/https://u:", "@api.example.com/v1:gpt-4o"), canary("openai/https://u:", "@api.example.com/v1"),
             canary("azure-openai/https://u:", "@x.openai.azure.com:deployment"),
             canary("vodizo/https://u:", "@api.example.com:model"), canary("anthropic/https://u:", "@h.example.com:m"),
             canary("langchain/https://u:", "@h.example.com"), canary("datasaur/https://u:", "@h.example.com/x"),
             canary("u:", "@h.example.com")}) {
         out.call("ModelId::from_string " + std::to_string(out.texts().size()), [&] {
           const auto model_id = schema::ModelId::from_string(id);
           out.text("to_log_string", model_id.to_log_string());
         });
       }
     }},

    {"URL splitter and redaction",
     [](TextCollector& out) {
       for (const auto& url : urls_with_credentials()) {
         out.text("transport::redact_url", transport::redact_url(url));
         out.text("utils::redact_url", utils::redact_url(url));
         out.text("utils::redact_url long", utils::redact_url(url, 1000));
         // In the middle of a sentence the function has to find the end of the URL by itself; with
         // a password such as "x/" and the canary, stopping too early would leave the rest in the
         // text.
         out.text("text::redact_urls_in", zintra_core::text::redact_urls_in("see " + url + " now"));
         // Reading the port is part of the check: where the canary was split off as the port it is
         // not a number, and the complaint about it could quote it.
         out.call("urlsplit", [&] {
           const auto parts = transport::urlsplit(url);
           (void)parts.port();
           (void)transport::urlparse(url).port();
         });
       }
     }},

    {"transport: errors of requests and proxies with credentials",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/fail", {Reply::json({{"error", "boom"}}, 500)});
       const std::string port = std::to_string(server.port());
       // Proxy settings of the machine are ignored, since they could lead the requests away from
       // the local fake server.
       transport::BlockingHttpClient client({.proxy = {.from_environment = false}});
       // Each request carries the canary in two headers and in the body, in addition to whatever
       // the given URL holds.
       auto send = [&](std::string url) {
         transport::Request request;
         request.method = "POST";
         request.url = std::move(url);
         request.headers.add("Authorization", canary("Bearer "));
         request.headers.add("X-Api-Key", canary());
         request.body = Json{{"api_key", canary()}}.dump();
         return client.send(std::move(request));
       };
       // The URL holds three canaries, as password, "key" and "sig". The route answers 500, so
       // raise_for_status has an error to build from that request.
       out.expect_error("status", [&] {
         send(canary("http://user:", "@127.0.0.1:" + port + "/fail?key=") + canary("&sig=")).raise_for_status();
       });
       for (const auto& password : awkward_passwords()) {
         // "user:1/..." would make "user" the host, to be looked up: not on a test machine.
         if (password[0] >= '0' && password[0] <= '9') continue;
         // A plain password leaves the host intact, while one with "/" cuts the address short, so
         // success and failure are both possible here.
         out.call("send " + password, [&] { send("http://user:" + password + "@127.0.0.1:" + port + "/fail"); });
       }
       for (const auto& password : {canary("x/"), canary("", "/x"), canary("x?"), canary("x#")}) {
         // Four passwords in two notations give eight proxies, with and without a scheme.
         for (const std::string& proxy : {"http://user:" + password + "@127.0.0.1:9", "user:" + password + "@127.0.0.1:9"}) {
           transport::BlockingHttpClient proxied({.proxy = {.from_environment = false, .http_proxy = proxy}});
           // No raise_for_status follows, so the expected error has to come from the proxy and not
           // from a status of the fake server, whose own address is valid.
           out.expect_error("proxy " + proxy, [&] {
             transport::Request request;
             request.url = server.url("/fail");
             (void)proxied.send(std::move(request));
           });
         }
       }
     }},

    {"attachments: printed forms",
     [](TextCollector& out) {
       for (const auto& url : urls_with_credentials()) {
         // This runs outside call, so from_json has to accept every URL of the list, even those
         // without a scheme; a throw would end the scenario.
         auto attachment = schema::URLAttachment::from_json({{"url", url}, {"mime_type", "image/png"}, {"extension", "png"}});
         out.text("URLAttachment::repr", attachment.repr());
         out.text("URLAttachment::str", attachment.str());
         schema::Attachment base = schema::Attachment::from_bytes("x", "a.txt");
         // The address is set after construction, so no check at creation has seen it and the
         // printed form alone has to hide the password.
         base.url = url;
         out.text("Attachment::repr", base.repr());
         schema::UploadedAttachment uploaded("file-1", "openai");
         uploaded.url = url;
         out.text("UploadedAttachment::repr", uploaded.repr());
       }
     }},

    {"secret types",
     [](TextCollector& out) {
       SecretStr secret(canary());
       out.text("SecretStr::repr", secret.repr());
       out.text("SecretStr::str", secret.str());
       // Conversion to JSON is a road of its own beside the two printed forms, so it is collected
       // separately.
       out.json("SecretStr json", Json(secret));
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
