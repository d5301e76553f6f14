// Canary scenarios of the Anthropic client layer and invoker: the key echoed back by a server in
// status errors, stream error events, batch records and results reads, file and skill uploads;
// user information in the base URL; a batch's results URL carrying credentials, on the base URL's
// origin and elsewhere; and the invoker's calls and namespaces (invoke, count, context window,
// batch, file and skill operations) answered and refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "canary.hpp"
#include "support/anthropic_fake.hpp"
#include "support/fake_server.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_secrets_test {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace anthropic = zintra_clients::anthropic;
namespace lm = zintra_ridizirad::lm_invoker;
namespace schema = zintra_ridizirad::schema;

// Every credential a request carried: the key header and an Authorization header (user
// information of a URL would travel there).
std::string anthropic_secrets_sent(const RecordedRequest& r) {
  return r.header("x-api-key").value_or("") + " " + r.header("authorization").value_or("");
}

// A refusal repeating the credentials in the body's message and type and in a header.
Reply echo_anthropic_secrets(const RecordedRequest& r) {
  const std::string seen = anthropic_secrets_sent(r);
  return Reply::json({{"type", "error"},
                      {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key: " + seen}}},
                      {"request_id", seen}},
                     401)
      .with_header("x-echo", seen);
}

// A stream that starts, then fails with an error event repeating the credentials.
Reply echo_anthropic_secrets_in_stream(const RecordedRequest& r) {
  const Json error = {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", anthropic_secrets_sent(r)}}}};
  const Json start = {{"type", "message_start"}, {"message", zintra_test_support::anthropic_fake::message_for("m")}};
  return Reply::sse({{.data = start.dump(), .event = "message_start"}, {.data = error.dump(), .event = "error"}});
}

std::string with_user_information(const FakeServer& server, const std::string& path = "") {
  return "http://user:" + canary() + "@127.0.0.1:" + std::to_string(server.port()) + path;
}

anthropic::ClientOptions anthropic_options(std::string base_url) {
  anthropic::ClientOptions o;
  o.api_key = SecretStr(canary("sk-ant-", "-key"));
  o.base_url = std::move(base_url);
  o.timeout = 5.0;
  o.max_retries = 0;
  o.transport.proxy.from_environment = false;
  return o;
}

Json user_turn() { return Json::array({{{"role", "user"}, {"content", "Hi"}}}); }

void drain_message_stream(anthropic::AsyncAnthropic& client) {
  syncify([&]() -> Task<void> {
    auto opening = client.beta().messages().stream(Json("m"), user_turn(), Kwargs{{"max_tokens", 16}});
    auto events = co_await std::move(opening);
    while (true) {
      auto pending = events->next();
      auto event = co_await std::move(pending);
      if (!event) break;
    }
  }());
}

void drain_results(anthropic::AsyncAnthropic& client, const std::string& batch_id) {
  syncify([&]() -> Task<void> {
    auto opening = client.beta().messages().batches().results(batch_id);
    auto lines = co_await std::move(opening);
    while (true) {
      auto pending = lines->next();
      auto line = co_await std::move(pending);
      if (!line) break;
    }
  }());
}

std::shared_ptr<schema::Attachment> canary_file(std::string data, std::string filename, std::string mime_type) {
  auto file = std::make_shared<schema::Attachment>();
  file->data = std::move(data);
  file->filename = std::move(filename);
  file->mime_type = std::move(mime_type);
  return file;
}

const std::string kCanarySkill = "---\nname: pdf-tools\ndescription: Reads PDF files.\n---\nUse the tools.\n";

const RegisterCanaryScenarios kAnthropic({
    {"anthropic layer: a server echoing the key in status, stream, batch, file and skill errors",
     [](TextCollector& out) {
       FakeServer server;
       for (const char* path : {"/v1/messages", "/v1/messages/count_tokens", "/v1/messages/batches",
                                "/v1/messages/batches/b1", "/v1/files", "/v1/skills", "/v1/models/m"})
         server.on("*", path, echo_anthropic_secrets);
       server.on("POST", "/events/v1/messages", echo_anthropic_secrets_in_stream);
       // A batch whose record repeats the key where its status stands, with no results yet.
       server.on("GET", "/v1/messages/batches/b2", [](const RecordedRequest& r) {
         return Reply::json({{"id", "b2"}, {"type", "message_batch"}, {"processing_status", anthropic_secrets_sent(r)},
                             {"results_url", nullptr}});
       });
       anthropic::AsyncAnthropic client(anthropic_options(server.base_url()));
       auto& messages = client.beta().messages();
       out.expect_error("messages.create", [&] { syncify(messages.create(Json("m"), user_turn(), Kwargs{{"max_tokens", 16}})); });
       out.expect_error("messages.stream open", [&] { drain_message_stream(client); });
       out.expect_error("count_tokens", [&] { syncify(messages.count_tokens(Json("m"), user_turn())); });
       out.expect_error("batches.create", [&] { syncify(messages.batches().create(Kwargs{{"requests", Json::array()}})); });
       out.expect_error("batches.retrieve", [&] { syncify(messages.batches().retrieve("b1")); });
       out.expect_error("batches.results of a failing batch", [&] { drain_results(client, "b1"); });
       out.expect_error("batches.results before the results exist", [&] { drain_results(client, "b2"); });
       out.expect_error("files.upload", [&] {
         syncify(client.beta().files().upload({.filename = "notes.txt", .data = "notes", .content_type = "text/plain"}));
       });
       out.expect_error("skills.create", [&] {
         syncify(client.beta().skills().create({{.filename = "SKILL.md", .data = kCanarySkill, .content_type = "text/markdown"}},
                                               Kwargs{{"display_title", "PDF tools"}}));
       });
       anthropic::AsyncAnthropic streaming(anthropic_options(server.url("/events")));
       out.expect_error("stream error event", [&] { drain_message_stream(streaming); });
       // The calls really carried the key: the check reads texts that could have held it.
       int keyed = 0;
       for (const auto& request : server.requests())
         if (request.header("x-api-key").value_or("").find(CANARY) != std::string::npos) ++keyed;
       EXPECT_GE(keyed, 9) << "the calls did not carry the key";
     }},
    {"anthropic layer: user information in the base URL, refused and unreachable",
     [](TextCollector& out) {
       FakeServer server;
       server.on("POST", "/v1/messages", echo_anthropic_secrets);
       anthropic::AsyncAnthropic refused(anthropic_options(with_user_information(server)));
       out.expect_error("refused", [&] { syncify(refused.beta().messages().create(Json("m"), user_turn())); });
       out.expect_error("refused stream", [&] { drain_message_stream(refused); });
       // Nothing listens on port 9: a connection error naming the URL.
       anthropic::AsyncAnthropic unreachable(anthropic_options("http://user:" + canary() + "@127.0.0.1:9"));
       out.expect_error("unreachable", [&] { syncify(unreachable.beta().messages().create(Json("m"), user_turn())); });
     }},
    {"anthropic layer: a batch's results URL carrying credentials, on the base URL's origin and elsewhere",
     [](TextCollector& out) {
       FakeServer server;
       // Results URLs handed out by the server: with a signature in the query on this origin (followed,
       // then refused with an echo), and with user information on another host (not followed).
       server.on("GET", "/v1/messages/batches/signed", [&server](const RecordedRequest&) {
         return Reply::json({{"id", "signed"}, {"type", "message_batch"}, {"processing_status", "ended"},
                             {"results_url", server.url("/results/signed?sig=" + canary())}});
       });
       server.on("GET", "/results/signed", echo_anthropic_secrets);
       server.on("GET", "/v1/messages/batches/foreign", [](const RecordedRequest&) {
         return Reply::json({{"id", "foreign"}, {"type", "message_batch"}, {"processing_status", "ended"},
                             {"results_url", "https://user:" + canary() + "@results.example.invalid/foreign?sig=" + canary()}});
       });
       server.on("GET", "/v1/messages/batches/foreign/results", echo_anthropic_secrets);
       anthropic::AsyncAnthropic client(anthropic_options(server.base_url()));
       out.expect_error("signed results URL", [&] { drain_results(client, "signed"); });
       out.expect_error("foreign results URL", [&] { drain_results(client, "foreign"); });
       const auto foreign = server.requests_to("/v1/messages/batches/foreign/results");
       EXPECT_EQ(foreign.size(), 1u) << "the foreign results URL was not replaced by the batch's results path";
     }},
    {"anthropic invoker: key and base URL through invokes, counts, batches, files and skills, answered and refused",
     [](TextCollector& out) {
       FakeServer answering;
       zintra_test_support::anthropic_fake::add_routes(answering);
       FakeServer refusing;
       for (const char* path : {"/v1/messages", "/v1/messages/count_tokens", "/v1/messages/batches", "/v1/files",
                                "/v1/skills", "/v1/models/claude-sonnet-4-5"})
         refusing.on("*", path, echo_anthropic_secrets);
       auto emitter = std::make_shared<zintra_core::EventEmitter>();
       emitter->add_handler([&out](const zintra_core::Event& event) -> Task<void> {
         out.json("event", event.value);
         co_return;
       });
       auto invoker_on = [](const FakeServer& server) {
         lm::AnthropicLMInvoker::Options options;
         options.model_name = zintra_test_support::anthropic_fake::kModel;
         options.api_key = SecretStr(canary("sk-ant-", "-key"));
         options.model_kwargs.set("base_url", with_user_information(server));
         return lm::AnthropicLMInvoker::create(std::move(options));
       };
       for (const auto& entry : {std::pair<std::string, FakeServer*>{"answered", &answering},
                                 std::pair<std::string, FakeServer*>{"refused", &refusing}}) {
         const std::string& label = entry.first;  // not a structured binding: the lambdas below use it
         auto invoker = invoker_on(*entry.second);
         out.call(label + " standard", [&] { out.text(label + " standard.text", syncify(invoker->invoke("Hi")).text()); });
         out.call(label + " streamed",
                  [&] { out.text(label + " streamed.text", syncify(invoker->invoke("Hi", {.event_emitter = emitter})).text()); });
         out.call(label + " count", [&] { out.text(label + " count", std::to_string(syncify(invoker->count_input_tokens("Hi")))); });
         out.call(label + " context window", [&] { syncify(invoker->get_context_window()); });
         out.call(label + " batch", [&] {
           for (const auto& [id, output] : syncify(invoker->batch().invoke({{"q1", schema::LMInput("Hello")}}, std::nullopt, 0.0)))
             out.text(label + " batch " + id, output.text());
         });
         out.call(label + " file upload", [&] {
           out.text(label + " file.id", syncify(invoker->file().upload(canary_file("notes", "notes.txt", "text/plain"))).id);
         });
         out.call(label + " skill create", [&] {
           out.text(label + " skill.id",
                    syncify(invoker->skill().create(canary_file(kCanarySkill, "SKILL.md", "text/markdown"), "PDF tools")).id);
         });
       }
       int keyed = 0;
       for (const FakeServer* server : {&answering, &refusing})
         for (const auto& request : server->requests())
           if (request.header("x-api-key").value_or("").find(CANARY) != std::string::npos) ++keyed;
       EXPECT_GE(keyed, 12) << "the invoker's calls did not carry the key";
     }},
});

}  // namespace
}  // namespace zintra_secrets_test
