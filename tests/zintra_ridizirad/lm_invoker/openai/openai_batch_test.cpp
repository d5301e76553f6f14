// OpenAI batches against the loopback fake: the input file byte for byte, MCP authorizations that
// a batch cannot carry, the status table, every case of the output and error files, and invoke()
// polling through its wait seam.
#include <gtest/gtest.h>

#include <tuple>

#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using operations::batch_operations::BatchRequests;
using operations::batch_operations::OpenAIBatchOperations;
using schema::BatchStatus;
using schema::MessageRole;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
namespace fake = zintra_test_support::openai_fake;

// Each test gets its own fixture and so its own server, which starts with no routes and no
// recorded requests. A test scripts its special routes, calls finish_routes() for the ordinary
// ones and then builds an invoker. The request counts below rely on nothing being carried over
// from another test.
class OpenAIBatch : public ::testing::Test {
 protected:
  // Routes a test scripts come first: the first route of a path answers.
  void finish_routes() { fake::add_routes(server_); }

  // Takes the options by value so that a test can set tools first; the base URL is then
  // overwritten to point at server_. The "/v1" suffix has to match the route paths, which are
  // registered with that prefix.
  std::shared_ptr<OpenAILMInvoker> invoker(OpenAILMInvoker::Options options = options_for()) const {
    options.base_url = server_.base_url() + "/v1";
    return OpenAILMInvoker::create(std::move(options));
  }
  // The cast is to a reference, so an invoker with some other batch namespace throws std::bad_cast
  // here and fails the test.
  static OpenAIBatchOperations& batch(OpenAILMInvoker& invoker) {
    return dynamic_cast<OpenAIBatchOperations&>(invoker.batch());
  }
  // A completed job whose output file holds `content`.
  void serve_job_with_output(const std::string& batch_id, std::string content, Json error_file_id = nullptr) {
    // Deriving the file ID from the batch ID keeps several jobs apart on one server: batch "b1"
    // points at "file-out-b1", whose content route is registered below under the same name.
    const std::string output_file_id = "file-out-" + batch_id;
    server_.on("GET", "/v1/batches/" + batch_id,
               {Reply::json(fake::batch_object({.id = batch_id, .output_file_id = output_file_id, .error_file_id = error_file_id}))});
    server_.on("GET", "/v1/files/" + output_file_id + "/content",
               {Reply::text(std::move(content), 200, "application/octet-stream")});
  }

  FakeServer server_;
};

// Compares the uploaded file as one string rather than as parsed JSON, so key order, the spaces
// after colons and commas, escaping and the line separator are all fixed by the test.
TEST_F(OpenAIBatch, CreateUploadsOneLinePerRequestAsJsonDumpsWritesIt) {
  finish_routes();
  auto openai = invoker();
  LogCapture logs;
  BatchRequests requests = {
      {"first", std::vector<schema::Message>{message(MessageRole::SYSTEM, {std::string("Be brief.")}),
                                             message(MessageRole::USER, {std::string("Grüße")})}},
      {"second", std::vector<schema::Message>{message(MessageRole::SYSTEM, {std::string("Be kind.")}),
                                              message(MessageRole::USER, {std::string("Hi")})}},
  };
  // The options given here apply to the whole batch: both expected lines carry model gpt-5 and
  // temperature 0.5, while the instructions differ because they come from each request's own
  // SYSTEM message.
  const std::string id = syncify(batch(*openai).create(requests, Kwargs{{"model", "gpt-5"}, {"temperature", 0.5}}));
  EXPECT_EQ(id, fake::kBatchId);

  const auto uploads = server_.requests_to("POST", "/v1/files");
  ASSERT_EQ(uploads.size(), 1u);
  // An ASSERT, because the checks below index parts[0] and parts[1] and would read past the end if
  // a part were missing.
  ASSERT_EQ(uploads[0].parts.size(), 2u);
  // "model" keeps its place; each body its own system message; non-ASCII escaped; no final "\n".
  EXPECT_EQ(uploads[0].parts[0].data,
            "{\"custom_id\": \"first\", \"method\": \"POST\", \"url\": \"/v1/responses\", \"body\": {\"model\": \"gpt-5\", "
            "\"input\": [{\"role\": \"user\", \"content\": [{\"type\": \"input_text\", \"text\": \"Gr\\u00fc\\u00dfe\"}]}], "
            "\"instructions\": \"Be brief.\", \"temperature\": 0.5}}\n"
            "{\"custom_id\": \"second\", \"method\": \"POST\", \"url\": \"/v1/responses\", \"body\": {\"model\": \"gpt-5\", "
            "\"input\": [{\"role\": \"user\", \"content\": [{\"type\": \"input_text\", \"text\": \"Hi\"}]}], "
            "\"instructions\": \"Be kind.\", \"temperature\": 0.5}}");
  EXPECT_EQ(uploads[0].parts[0].filename, "batch_input.jsonl");
  EXPECT_EQ(uploads[0].parts[1].name, "purpose");
  EXPECT_EQ(uploads[0].parts[1].data, "batch");
  const auto jobs = server_.requests_to("POST", "/v1/batches");
  ASSERT_EQ(jobs.size(), 1u);
  const Json& job = *jobs[0].json;
  // Exactly three keys, so the model and temperature passed to create() must stay in the file's
  // lines and not leak into the job request.
  EXPECT_EQ(job.size(), 3u);
  EXPECT_EQ(job["input_file_id"], fake::kFileId);
  EXPECT_EQ(job["endpoint"], "/v1/responses");
  EXPECT_EQ(job["completion_window"], "24h");
  EXPECT_TRUE(logs.contains("Created batch job with ID 'batch_abc123' with 2 requests."));

  // No requests: an empty file, and the job request all the same.
  syncify(batch(*openai).create({}));
  // back() picks the upload made by the second create(), since the first one is still recorded.
  // The same holds for the count of two jobs on the next line.
  EXPECT_EQ(server_.requests_to("POST", "/v1/files").back().parts[0].data, "");
  EXPECT_EQ(server_.requests_to("POST", "/v1/batches").size(), 2u);
}

// Covers both kinds of authorization that are worked out per request, a token function and OAuth
// credentials, and then the fixed string that a batch can carry.
TEST_F(OpenAIBatch, CreateRefusesConnectorsAuthorizedPerRequestBeforeUploading) {
  finish_routes();
  const schema::McpAuthFunction token_function = [](const Kwargs&) -> Task<std::string> { co_return "token"; };
  const std::vector<schema::McpAuth> per_request = {
      token_function, std::make_shared<schema::OAuthCredentials>(zintra_core::SecretStr("id"), zintra_core::SecretStr("secret"),
                                                                  zintra_core::SecretStr("refresh"))};
  for (const auto& authorization : per_request) {
    // The tool is part of the invoker's options, so each authorization needs an invoker of its
    // own; the server is shared.
    auto options = options_for();
    options.common.tools = {schema::NativeTool::mcp_connector("connector_gmail", "gmail", authorization)};
    auto openai = invoker(std::move(options));
    EXPECT_THROW(syncify(batch(*openai).create({{"a", schema::LMInput("Hi")}})), exceptions::RidiziradValueError);
  }
  // Checked once after the loop because server_ has recorded the calls of both rounds. An upload
  // made before the refusal would show up here even though create() still threw.
  EXPECT_TRUE(server_.requests().empty());

  // A fixed authorization travels as configured; the token functions' arguments never do.
  auto options = options_for();
  options.common.tools = {schema::NativeTool::mcp_connector("connector_gmail", "gmail", std::string("fixed-token"))};
  auto openai = invoker(std::move(options));
  syncify(batch(*openai).create({{"a", schema::LMInput("Hi")}}, Kwargs{{"mcp_connector_auth_kwargs", {{"user", "ann"}}}}));
  // With one request the file is a single line with no final newline, so the whole content parses
  // as one JSON document.
  const Json line = zintra_core::text::json_loads(server_.requests_to("POST", "/v1/files").back().parts[0].data);
  EXPECT_FALSE(line["body"].contains("mcp_connector_auth_kwargs"));
  EXPECT_EQ(line["body"]["tools"][0]["authorization"], "fixed-token");
}

TEST_F(OpenAIBatch, StatusAndListMapOpenAIStatuses) {
  // Several OpenAI states fold into one library status: the first three all count as IN_PROGRESS,
  // and "cancelled" becomes FAILED while "cancelling" is CANCELING. "paused" stands for a state
  // the mapping does not know, which must give UNKNOWN instead of an error.
  const std::vector<std::pair<std::string, BatchStatus>> table = {
      {"validating", BatchStatus::IN_PROGRESS}, {"in_progress", BatchStatus::IN_PROGRESS},
      {"finalizing", BatchStatus::IN_PROGRESS}, {"completed", BatchStatus::FINISHED},
      {"cancelling", BatchStatus::CANCELING},   {"cancelled", BatchStatus::FAILED},
      {"failed", BatchStatus::FAILED},          {"expired", BatchStatus::EXPIRED},
      {"paused", BatchStatus::UNKNOWN},
  };
  // One table feeds two routes: a sequence of replies for status(), one per call, and a single
  // page for list(). The replies are consumed in table order, so the loop that calls status() has
  // to walk the table in that same order.
  std::vector<Reply> replies;
  Json page = Json::array();
  for (const auto& [state, expected] : table) {
    replies.push_back(Reply::json(fake::batch_object({.id = "b1", .status = state})));
    page.push_back(fake::batch_object({.id = "b-" + state, .status = state}));
  }
  server_.on("GET", "/v1/batches/b1", std::move(replies));
  // The page claims has_more, so an implementation that followed the cursor would send a second
  // GET; the request count after list() would then no longer be 1.
  server_.on("GET", "/v1/batches",
             {Reply::json({{"object", "list"}, {"data", page}, {"first_id", "b-validating"}, {"last_id", "b-paused"}, {"has_more", true}})});
  finish_routes();
  auto openai = invoker();
  LogCapture logs;
  for (const auto& [state, expected] : table) EXPECT_EQ(syncify(batch(*openai).status("b1")), expected) << state;
  // The log shows the library's spelling with one "l", although the service sent "cancelling".
  EXPECT_TRUE(logs.contains("Batch job 'b1' status: 'canceling'"));

  // The first page only, with the library's status values.
  const auto jobs = syncify(batch(*openai).list());
  ASSERT_EQ(jobs.size(), table.size());
  // Pairs each listed job with its table row. For example, "b-cancelled" must come back with the
  // value of FAILED, not with the service's own word.
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(jobs[i], (Json{{"id", "b-" + table[i].first}, {"status", zintra_core::enums::value(table[i].second)}}));
  EXPECT_EQ(server_.requests_to("GET", "/v1/batches").size(), 1u);
  EXPECT_TRUE(logs.contains("Found 9 batch jobs."));

  syncify(batch(*openai).cancel(fake::kBatchId));
  EXPECT_EQ(server_.requests_to("POST", std::string("/v1/batches/") + fake::kBatchId + "/cancel").size(), 1u);
  EXPECT_TRUE(logs.contains("Cancelled batch job with ID: 'batch_abc123'."));
  // Pins the advertised set, so adding or dropping a batch method needs a change here too.
  EXPECT_EQ(batch(*openai).supported_methods(),
            (operations::MethodSet{"create", "status", "retrieve", "list", "cancel", "invoke"}));
}

// Mixes good, blank, broken and duplicate lines in one output file to show that a bad result
// affects its own entry and leaves the others readable.
TEST_F(OpenAIBatch, RetrieveGivesEveryLineItsOwnOutput) {
  const Json answer = fake::batch_response_body("An answer.");
  Json failed = fake::response_object("gpt-4.1-mini", "failed", Json::array(), nullptr);
  failed["error"] = {{"code", "server_error"}, {"message", "The model failed."}};
  // The body stays valid apart from the missing "output" key, so this line reaches response
  // parsing and fails there, unlike the lines whose response is null.
  Json no_output = answer;
  no_output.erase("output");
  // Ten lines give seven outputs: the two blank ones are skipped, and the two "twice" lines share
  // a key. The first ends in a carriage return, which must not upset parsing, and the last has no
  // custom_id.
  const std::vector<std::string> lines = {
      fake::batch_result_line("ok", answer).dump() + "\r",
      "",
      "   ",
      Json{{"custom_id", "provider-error"}, {"response", nullptr}, {"error", {{"code", "rate_limited"}, {"message", "Slow down."}}}}.dump(),
      Json{{"custom_id", "null-everything"}, {"response", nullptr}, {"error", nullptr}}.dump(),
      fake::batch_result_line("bad-body", no_output).dump(),
      fake::batch_result_line("failed", failed).dump(),
      fake::batch_result_line("twice", fake::batch_response_body("Earlier.")).dump(),
      fake::batch_result_line("twice", fake::batch_response_body("Later.")).dump(),
      Json{{"response", {{"status_code", 200}, {"body", answer}}}}.dump(),
  };
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  serve_job_with_output("b1", content, fake::kBatchErrorFileId);
  finish_routes();
  auto openai = invoker();
  LogCapture logs;
  // The unknown option must be accepted without an error.
  auto outputs = syncify(batch(*openai).retrieve("b1", Kwargs{{"ignored", true}}));

  // Seven IDs from the output file plus request-3 and request-4 from the error file make nine.
  EXPECT_EQ(outputs.size(), 9u);
  EXPECT_EQ(outputs["ok"].text(), "An answer.");
  // A line without custom_id is filed under the literal key "None" rather than dropped.
  EXPECT_EQ(outputs["None"].text(), "An answer.");
  // For a repeated ID the later line replaces the earlier one.
  EXPECT_EQ(outputs["twice"].text(), "Later.");
  // The provider's error object becomes finish_details as it stands. Errors the library makes
  // itself, checked next, are nested under "error" and carry a type, so the two can be told apart.
  EXPECT_EQ(outputs["provider-error"].finish_details, (Json{{"code", "rate_limited"}, {"message", "Slow down."}}));
  EXPECT_TRUE(outputs["provider-error"].outputs.empty());
  EXPECT_EQ(outputs["null-everything"].finish_details,
            (Json{{"error", {{"type", "response_body_missing"},
                             {"message", "OpenAI batch result for custom ID 'null-everything' has no response body."}}}}));
  EXPECT_EQ(outputs["bad-body"].finish_details,
            (Json{{"error", {{"type", "response_parse_error"},
                             {"message", "Failed to parse the OpenAI batch response body for custom ID 'bad-body'."}}}}));
  // A failed response ends only its own line.
  EXPECT_EQ(outputs["failed"].finish_details, (Json{{"code", "server_error"}, {"message", "The model failed."}}));
  EXPECT_TRUE(outputs["failed"].outputs.empty());
  EXPECT_FALSE(outputs["failed"].token_usage.has_value());
  // The error file: a refused request and an expired one.
  EXPECT_EQ(outputs["request-3"].finish_details["type"], "invalid_request_error");
  EXPECT_EQ(outputs["request-4"].finish_details["code"], "batch_expired");

  const auto warnings = logs.texts(Level::warning);
  // Pins the total over both files, so a result that starts or stops warning breaks the test even
  // when its output is unchanged.
  EXPECT_EQ(warnings.size(), 6u);
  // The error is printed in Python's dict style with single quotes, not as JSON.
  EXPECT_TRUE(logs.contains("Batch result for custom ID 'provider-error' has a provider error: {'code': 'rate_limited', 'message': 'Slow down.'}."));
  EXPECT_TRUE(logs.contains("Retrieved results for batch job with ID: 'b1'."));
}

TEST_F(OpenAIBatch, RetrieveReadsOnlyTheFilesAJobHas) {
  // Every request failed: no output file, and no download of one.
  server_.on("GET", "/v1/batches/all-failed",
             {Reply::json(fake::batch_object({.id = "all-failed", .error_file_id = fake::kBatchErrorFileId}))});
  server_.on("GET", "/v1/batches/running", {Reply::json(fake::batch_object({.id = "running", .status = "in_progress"}))});
  // The object is never closed, so parsing this line fails; the job itself counts as completed.
  serve_job_with_output("broken", "{\"custom_id\": \"a\"\n");
  finish_routes();
  auto openai = invoker();
  LogCapture logs;
  auto outputs = syncify(batch(*openai).retrieve("all-failed"));
  // Both outputs come from the error file, the same one that supplied request-3 and request-4 in
  // the previous test.
  EXPECT_EQ(outputs.size(), 2u);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path.find(fake::kBatchOutputFileId), std::string::npos) << r.path;

  // A job that is still running gives an empty result and a log message, not an exception. The
  // failed job below behaves the same way and also logs the service's error list.
  EXPECT_TRUE(syncify(batch(*openai).retrieve("running")).empty());
  EXPECT_TRUE(logs.contains("Batch job 'running' did not succeed with state 'in_progress'."));
  EXPECT_TRUE(syncify(batch(*openai).retrieve(fake::kFailedBatchId)).empty());
  EXPECT_TRUE(logs.contains("Batch job 'batch_failed1' did not succeed with state 'failed'."));
  EXPECT_TRUE(logs.contains("Error: {'object': 'list', 'data': [{'code': 'invalid_json_line', "
                            "'message': 'This line is not parseable as valid JSON.', 'param': None, 'line': 1}]}."));
  // A line that is not JSON ends retrieve.
  EXPECT_THROW(syncify(batch(*openai).retrieve("broken")), zintra_core::text::JSONDecodeError);
}

TEST_F(OpenAIBatch, RetrieveRefusesAResultsFileOverItsLineOrCountLimit) {
  // A hostile results file: more results than a job can hold, or one line too long to be a
  // result. Each is refused naming the limit, not read on without bound.
  std::string many;
  // One line more than the limit of 100000. An empty object is enough, because each line counts as
  // a result even without an ID or a response.
  for (int i = 0; i < 100'001; ++i) many += "{}\n";
  // The 15 characters before the padding and the closing quote and brace bring the line to
  // 67108871 bytes, 7 over the limit of 67108864, with the newline not counted.
  std::string long_line = "{\"custom_id\": \"" + std::string((std::size_t(64) << 20) - 10, 'x') + "\"}\n";
  // Guards the arithmetic above, and has to run before the string is moved into the table.
  ASSERT_GT(long_line.size(), (std::size_t(64) << 20) + 1);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"too-many", std::move(many), "exceed the limit of 100000 results per job."},
      {"too-long", std::move(long_line), "exceeds the limit of 67108864 bytes per result."},
  };
  for (const auto& [id, content, message] : cases) serve_job_with_output(id, content);
  finish_routes();
  auto openai = invoker();
  LogCapture logs;  // the results before the limit warn that they hold no response
  for (const auto& [id, content, message] : cases) {
    SCOPED_TRACE(id);
    // Catches by hand because the message is checked as well as the type. It must name both the
    // limit and the job, so that a reader of the error knows which file was refused.
    try {
      syncify(batch(*openai).retrieve(id));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("'" + id + "'"), std::string::npos) << e.what();
    }
  }
}

// invoke() with its pauses recorded instead of slept.
class RecordedWaitBatch : public OpenAIBatchOperations {
 public:
  using OpenAIBatchOperations::OpenAIBatchOperations;
  // Public so that a test can read the number and length of the pauses after invoke() returns.
  std::vector<double> waits;

 protected:
  // Returns at once, so polling runs at full speed. The co_return makes the body a coroutine, as
  // the Task return type needs.
  Task<void> wait(double seconds) override {
    waits.push_back(seconds);
    co_return;
  }
};

TEST_F(OpenAIBatch, InvokePollsUntilTheJobCompletesThenRetrievesIt) {
  // Three replies for three polls: two unfinished states, then the default object, which counts as
  // completed.
  server_.on("GET", std::string("/v1/batches/") + fake::kBatchId,
             {Reply::json(fake::batch_object({.status = "validating"})), Reply::json(fake::batch_object({.status = "in_progress"})),
              Reply::json(fake::batch_object({}))});
  finish_routes();
  auto openai = invoker();
  // Built directly on the invoker, because invoker.batch() would hand out the ordinary operations,
  // whose waits are not recorded.
  RecordedWaitBatch operations(*openai);
  auto outputs = syncify(operations.invoke({{"request-1", schema::LMInput("One")}, {"request-2", schema::LMInput("Two")}},
                                           std::nullopt, 5.0));
  // Two pauses for three polls: the first poll comes before any wait, and none follows the
  // completed reply. Both use the interval of 5.0 passed to invoke().
  EXPECT_EQ(operations.waits, (std::vector<double>{5.0, 5.0}));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs["request-1"].text(), "First answer.");
  EXPECT_EQ(outputs["request-2"].text(), "Second answer.");

  // A job that fails ends invoke with its status.
  FakeServer failing;
  failing.on("GET", std::string("/v1/batches/") + fake::kBatchId,
             {Reply::json(fake::batch_object({.status = "in_progress"})), Reply::json(fake::batch_object({.status = "expired"}))});
  fake::add_routes(failing);
  auto options = options_for();
  options.base_url = failing.base_url() + "/v1";
  auto other = OpenAILMInvoker::create(std::move(options));
  RecordedWaitBatch expiring(*other);
  EXPECT_THROW(syncify(expiring.invoke({{"a", schema::LMInput("One")}})), exceptions::InvokerRuntimeError);
  // One pause, after the in_progress reply. The expired reply must end the loop without another
  // wait.
  EXPECT_EQ(expiring.waits.size(), 1u);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
