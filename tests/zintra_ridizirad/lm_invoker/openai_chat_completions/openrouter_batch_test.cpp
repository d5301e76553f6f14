// OpenRouter batches against scripted replies of the batch endpoints: the job body, the status
// read with its own retry, the result cases of retrieve, and paging that never loops.
#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openrouter_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openrouter_batch_operations.hpp"
#include "zintra_ridizirad/testing/fixed_endpoint_override.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using operations::batch_operations::OpenRouterBatchOperations;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// Each test gets its own loopback server, and `endpoint` redirects OPENROUTER_URL to it while the
// test runs. `invoker` builds the client and `batch` hands out its batch operations with the retry
// delay removed.
class OpenRouterBatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<OpenRouterLMInvoker> invoker(Json provider = nullptr) {
    return OpenRouterLMInvoker::create({.model_name = "openai/gpt-4o", .api_key = SecretStr("sk-or"), .provider = provider});
  }
  // The static_cast is unchecked, so the invoker must be an OpenRouter one, as the parameter type
  // ensures. In `batch(*invoker())` the temporary shared_ptr lives to the end of the full
  // expression, so `syncify` finishes before the invoker goes.
  OpenRouterBatchOperations& batch(OpenRouterLMInvoker& invoker) {
    auto& ops = static_cast<OpenRouterBatchOperations&>(invoker.batch());
    // The replacement sleep ignores the delay and completes at once. Without it the 404 retries in
    // the status test would wait in real time.
    ops.status_retry_hooks.sleep = [](double) -> zintra_core::Task<void> { co_return; };
    return ops;
  }

  FakeServer server;
  // Must stay below `server`: members are built in declaration order, and this initializer needs
  // the server's URL.
  FixedEndpointOverrideForTests endpoint{OPENROUTER_URL, server.url("/api/v1")};
};

TEST_F(OpenRouterBatchTest, CreatePostsOneJobWithTheRoutingOnceAndEachRequestPrepared) {
  server.on("POST", "/api/v1/batches", {Reply::json({{"id", "b1"}, {"status", "validating"}})});
  // A plain text provider is shorthand for an order of one: "x" is expected on the wire as
  // {"order": ["x"]}.
  auto routed = invoker("x");
  operations::batch_operations::BatchRequests requests = {{"a", schema::LMInput("Hello")}, {"b", schema::LMInput("Bye")}};
  // The overrides land in different places: `top_k` is lifted out of `extra_body` into each
  // request body, `provider` inside `extra_body` is dropped because routing belongs to the job,
  // and `model` changes the bodies but not the job's own model.
  const std::string id = syncify(batch(*routed).create(
      requests, Kwargs{{"extra_body", {{"top_k", 2}, {"provider", {{"ignored", true}}}}}, {"model", "other/model"}}));
  EXPECT_EQ(id, "b1");
  const Json job = *server.requests().back().json;
  EXPECT_EQ(job["endpoint"], "/v1/chat/completions");
  EXPECT_EQ(job["model"], "openai/gpt-4o");
  EXPECT_EQ(job["provider"], (Json{{"order", {"x"}}}));
  EXPECT_EQ(job["completion_window"], "24h");
  ASSERT_EQ(job["requests"].size(), 2u);
  EXPECT_EQ(job["requests"][0]["custom_id"], "a");
  const Json& body = job["requests"][0]["body"];
  EXPECT_EQ(body["model"], "other/model");
  // The bare text "Hello" goes out as a user message whose content is a list with one text part,
  // not as a string.
  EXPECT_EQ(body["messages"], (Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "Hello"}}})}}})));
  EXPECT_EQ(body["top_k"], 2);
  EXPECT_FALSE(body.contains("extra_body"));
  EXPECT_FALSE(body.contains("provider"));
  EXPECT_EQ(job["requests"][1]["custom_id"], "b");

  // Without routing no "provider"; with an empty mapping an empty one.
  syncify(batch(*invoker()).create(requests, std::nullopt));
  // A null provider and an empty object differ: null leaves the key out of the job, {} is sent as
  // {}.
  EXPECT_FALSE(server.requests().back().json->contains("provider"));
  syncify(batch(*invoker(Json::object())).create(requests, std::nullopt));
  EXPECT_EQ(server.requests().back().json->at("provider"), Json::object());
}

TEST_F(OpenRouterBatchTest, StatusRetriesANotFoundJobThenMapsItsState) {
  const Json not_found = {{"error", {{"message", "Batch not found"}, {"code", 404}}}};
  // The job ID "b/1" has to be percent-encoded to b%2F1, since a raw slash would split it into two
  // path segments and miss this route.
  server.on("GET", "/api/v1/batches/b%2F1",
            {Reply::json(not_found, 404), Reply::json(not_found, 404), Reply::json({{"id", "b/1"}, {"status", "finalizing"}})});
  auto chat = invoker();
  EXPECT_EQ(syncify(batch(*chat).status("b/1")), schema::BatchStatus::IN_PROGRESS);
  // Two 404 replies and then the job make three requests: a 404 is retried as a job that may not
  // be visible yet.
  EXPECT_EQ(server.requests().size(), 3u);

  FakeServer missing;
  missing.on("GET", "/api/v1/batches/b2", {Reply::json(not_found, 404)});
  // This override is made after the fixture's and before `other`, so the new invoker talks to
  // `missing` instead of `server`.
  FixedEndpointOverrideForTests to_missing{OPENROUTER_URL, missing.url("/api/v1")};
  auto other = invoker();
  EXPECT_THROW(syncify(batch(*other).status("b2")), zintra_core::ExternalError);
  // The first attempt and three retries make four requests; after that the 404 surfaces as an
  // ExternalError.
  EXPECT_EQ(missing.requests().size(), 4u);

  // "paused" stands for a state the mapping does not know: it must give UNKNOWN rather than throw.
  // A new server per state keeps the scripted replies apart.
  for (const auto& [state, expected] : std::vector<std::pair<std::string, schema::BatchStatus>>{
           {"cancelled", schema::BatchStatus::FAILED}, {"cancelling", schema::BatchStatus::CANCELING},
           {"completed", schema::BatchStatus::FINISHED}, {"paused", schema::BatchStatus::UNKNOWN}}) {
    FakeServer states;
    states.on("GET", "/api/v1/batches/b3", {Reply::json({{"id", "b3"}, {"status", state}})});
    FixedEndpointOverrideForTests to_states{OPENROUTER_URL, states.url("/api/v1")};
    auto reader = invoker();
    EXPECT_EQ(syncify(batch(*reader).status("b3")), expected) << state;
  }
}

TEST_F(OpenRouterBatchTest, RetrieveTurnsEveryResultCaseIntoAnOutput) {
  const Json completion = zintra_test_support::openai_fake::chat_completion("gpt-4o-mini");
  // One entry per case: a success, two error shapes, an HTTP failure, three unusable bodies, a
  // missing status and a missing custom ID.
  const Json results = Json::array({
      {{"custom_id", "ok"}, {"response", {{"status_code", 200}, {"body", completion}}}},
      {{"custom_id", "provider-error"}, {"error", {{"code", "rate_limited"}, {"message", "Slow down."}}}},
      {{"custom_id", "text-error"}, {"error", "upstream failed"}},
      {{"custom_id", "http"}, {"response", {{"status_code", 500}, {"body", {{"error", "boom"}}}}}},
      {{"custom_id", "no-body"}, {"response", {{"status_code", 200}}}},
      {{"custom_id", "empty-body"}, {"response", {{"status_code", 200}, {"body", Json::object()}}}},
      {{"custom_id", "bad-body"}, {"response", {{"status_code", 200}, {"body", {{"unexpected", true}}}}}},
      {{"custom_id", "no-status"}, {"response", {{"body", completion}}}},
      {{"response", {{"status_code", 200}, {"body", completion}}}},
  });
  server.on("GET", "/api/v1/batches/b1", {Reply::json({{"id", "b1"}, {"status", "completed"}, {"results", results}})});
  server.on("GET", "/api/v1/batches/b2",
            {Reply::json({{"id", "b2"}, {"status", "failed"}, {"error", {{"message", "Invalid file"}}}})});
  auto chat = invoker();
  zintra_core::logging::LogCapture logs;
  auto outputs = syncify(batch(*chat).retrieve("b1"));
  // Nine results in, nine outputs out: a failed request keeps its key and carries the reason in
  // `finish_details` instead of being dropped.
  ASSERT_EQ(outputs.size(), 9u);
  EXPECT_EQ(outputs["ok"].text(), "Chat chunks arrive in order.");
  // A response without `status_code` is read as a success as long as its body parses.
  EXPECT_EQ(outputs["no-status"].text(), "Chat chunks arrive in order.");
  EXPECT_EQ(outputs["None"].text(), "Chat chunks arrive in order.");
  EXPECT_TRUE(logs.contains("Batch result without a custom ID is keyed as 'None'."));
  EXPECT_EQ(outputs["provider-error"].finish_details, (Json{{"code", "rate_limited"}, {"message", "Slow down."}}));
  // An error object becomes `finish_details` as it is, but a bare text is first wrapped under
  // "error" so that the details stay an object.
  EXPECT_EQ(outputs["text-error"].finish_details, (Json{{"error", "upstream failed"}}));
  EXPECT_EQ(outputs["http"].finish_details, (Json{{"http_error", {{"status_code", 500}, {"body", {{"error", "boom"}}}}}}));
  // An absent body and an empty object count as the same case, unlike "bad-body", which has
  // content that is not a completion.
  EXPECT_TRUE(outputs["no-body"].finish_details.contains("response_body_missing"));
  EXPECT_TRUE(outputs["empty-body"].finish_details.contains("response_body_missing"));
  EXPECT_EQ(outputs["bad-body"].finish_details,
            (Json{{"response_parse_error", "Failed to parse the OpenRouter batch response body for custom ID 'bad-body'."}}));

  // A failed job gives an empty result and a log line, not an exception, so callers cannot tell it
  // from an empty job by the return value alone.
  EXPECT_TRUE(syncify(batch(*chat).retrieve("b2")).empty());
  EXPECT_TRUE(logs.contains("Batch job 'b2' did not succeed with state 'failed'. Error: {'message': 'Invalid file'}."));
}

TEST_F(OpenRouterBatchTest, RetrieveRefusesResultsPastTheCountLimit) {
  using operations::batch_operations::MAX_BATCH_RESULTS;
  Json results = Json::array();
  // The `<=` is deliberate: it pushes MAX_BATCH_RESULTS + 1 entries, the smallest count over the
  // limit.
  for (std::size_t i = 0; i <= MAX_BATCH_RESULTS; ++i) results.push_back(Json::object());
  server.on("GET", "/api/v1/batches/many", {Reply::json({{"id", "many"}, {"status", "completed"}, {"results", std::move(results)}})});
  auto chat = invoker();
  try {
    syncify(batch(*chat).retrieve("many"));
    // Reached only when nothing was thrown. The try block is used instead of EXPECT_THROW because
    // the message is checked too.
    ADD_FAILURE() << "the results were read whole";
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The results of batch job 'many' exceed the limit of " + std::to_string(MAX_BATCH_RESULTS) + " results per job.");
  }
}

TEST_F(OpenRouterBatchTest, ListFollowsTheCursorAndStopsWhenItRepeats) {
  // The handler ignores the query and answers with the same page, `has_more` still true, so only
  // the check for a repeated cursor can end the paging.
  server.on("GET", "/api/v1/batches", [](const zintra_test_support::RecordedRequest&) {
    return Reply::json({{"data", Json::array({{{"id", "b1"}, {"status", "completed"}}, {{"id", "b2"}, {"status", "in_progress"}}})},
                        {"has_more", true},
                        {"last_id", "b2"}});
  });
  auto chat = invoker();
  auto jobs = syncify(batch(*chat).list());
  // The second page repeated the cursor: two pages read, four jobs.
  ASSERT_EQ(jobs.size(), 4u);
  // Listed states go through the status mapping as well: "completed" on the wire becomes
  // "finished".
  EXPECT_EQ(jobs[0], (Json{{"id", "b1"}, {"status", "finished"}}));
  EXPECT_EQ(jobs[1], (Json{{"id", "b2"}, {"status", "in_progress"}}));
  ASSERT_EQ(server.requests().size(), 2u);
  // The first page gives the cursor "b2", the second request sends it as `after`, and its reply
  // names "b2" again, which ends the loop.
  EXPECT_EQ(server.requests()[1].query_params, (std::vector<std::pair<std::string, std::string>>{{"after", "b2"}}));

  EXPECT_EQ(batch(*chat).supported_methods(), (operations::MethodSet{"create", "status", "retrieve", "list", "invoke"}));
  // `cancel` is missing from the supported set above, and calling it anyway must throw rather than
  // fail quietly.
  EXPECT_THROW(syncify(batch(*chat).cancel("b1")), exceptions::OperationUnsupportedError);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
