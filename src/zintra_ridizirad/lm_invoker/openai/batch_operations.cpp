// OpenAIBatchOperations: Responses requests as one job of the OpenAI Batch API, through the
// invoker's client (Files and Batches), requests prepared and results read by the invoker.
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"

#include <utility>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

namespace pyfmt = zintra_core::pyfmt;
namespace oai = openai_schema;
using client_management::ManagedClient;
using zintra_clients::openai::AsyncOpenAI;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// Three service states (validating, in progress, finalizing) fold into IN_PROGRESS, and a
// cancelled job counts as FAILED. do_status and do_list translate through this table; do_retrieve
// compares the service's own state instead, because only a completed job has results to read.
const BatchStatusMap& OPENAI_BATCH_STATUS_MAP() {
  static const BatchStatusMap map = {
      {oai::OpenAIBatchStatus::VALIDATING, schema::BatchStatus::IN_PROGRESS},
      {oai::OpenAIBatchStatus::IN_PROGRESS, schema::BatchStatus::IN_PROGRESS},
      {oai::OpenAIBatchStatus::FINALIZING, schema::BatchStatus::IN_PROGRESS},
      {oai::OpenAIBatchStatus::COMPLETED, schema::BatchStatus::FINISHED},
      {oai::OpenAIBatchStatus::CANCELLING, schema::BatchStatus::CANCELING},
      {oai::OpenAIBatchStatus::CANCELLED, schema::BatchStatus::FAILED},
      {oai::OpenAIBatchStatus::FAILED, schema::BatchStatus::FAILED},
      {oai::OpenAIBatchStatus::EXPIRED, schema::BatchStatus::EXPIRED},
  };
  return map;
}

// The same invoker goes to the base and is kept under its concrete type, since the operations
// below need members that only OpenAILMInvoker has.
OpenAIBatchOperations::OpenAIBatchOperations(OpenAILMInvoker& invoker) : BatchOperations(invoker), openai_(invoker) {}

const MethodSet& OpenAIBatchOperations::supported_methods() const {
  static const MethodSet methods = {"create", "status", "retrieve", "list", "cancel", "invoke"};
  return methods;
}

namespace {

// The member `key` of a mapping; null when absent or when `value` is not a mapping.
const Json& field(const Json& value, const char* key) {
  // One shared null, so a reference can be returned even when nothing is found, and calls can be
  // nested: a missing outer member makes the inner lookup null too. A reference to a found member
  // points into the given value, which must therefore outlive it.
  static const Json none;
  if (!value.is_object()) return none;
  auto it = value.find(key);
  return it == value.end() ? none : *it;
}

// Anything but a string becomes empty text. do_retrieve relies on this to treat a null or absent
// file id as no file.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string status_value(schema::BatchStatus status) { return std::string(zintra_core::enums::value(status)); }

// The members a Responses API response must have, in their types, for its parsing to stand.
bool is_response(const Json& body) {
  // Absent members read as null through field(), so these type tests reject missing members as
  // well as mistyped ones.
  if (!body.is_object() || !field(body, oai::Key::ID).is_string() || !field(body, "created_at").is_number() ||
      !field(body, oai::Key::MODEL).is_string() || field(body, "object") != "response" ||
      !field(body, oai::Key::OUTPUT).is_array() || !field(body, "parallel_tool_calls").is_boolean() ||
      !field(body, oai::Key::TOOLS).is_array())
    return false;
  const Json& tool_choice = field(body, "tool_choice");
  if (!tool_choice.is_string() && !tool_choice.is_object()) return false;
  // An empty output array passes; each item that is there must be an object with a textual type.
  for (const Json& item : body[oai::Key::OUTPUT])
    if (!item.is_object() || !field(item, oai::Key::TYPE).is_string()) return false;
  // These members are optional: absent or null is accepted. When given, the status must be a
  // string and the other three must be objects, so a null error passes and an error that is bare
  // text fails.
  for (const char* key : {oai::Key::STATUS, oai::Key::ERROR, oai::Key::USAGE, oai::Key::INCOMPLETE_DETAILS}) {
    const Json& value = field(body, key);
    if (!value.is_null() && !(key == oai::Key::STATUS ? value.is_string() : value.is_object())) return false;
  }
  return true;
}

schema::LMOutput with_finish_details(Json details) {
  schema::LMOutput output;
  output.finish_details = std::move(details);
  return output;
}

// Failures found on this side are wrapped as a type and a message under the ERROR key, whereas an
// error payload from the service is used as finish details just as it came.
Json failure_details(const char* type, const std::string& message) {
  Json details = Json::object();
  details[oai::Key::ERROR] = Json{{oai::Key::TYPE, type}, {oai::Key::MESSAGE, message}};
  return details;
}

// The "tools" of a batch body: every entry as configured. A connector whose authorization is
// resolved per request (credentials, a token function) cannot go into a file that the service
// keeps and runs later.
Json batch_tools(const ResponsesTools& tools) {
  Json entries = Json::array();
  for (const auto& tool : tools) {
    // The monostate alternative means nothing has to be resolved per request, so the entry can be
    // written as it stands. For the others the throw comes while the input text is being built,
    // before the upload.
    if (!std::holds_alternative<std::monostate>(tool.authorization)) {
      throw exceptions::RidiziradValueError(
          "The MCP connector " + pyfmt::repr(field(tool.entry, oai::Key::SERVER_LABEL)) +
          " is authorized by OAuth credentials or a token function, which a batch cannot carry: its token would be "
          "written into the uploaded input file and outlive its validity. Give the connector a fixed authorization "
          "or invoke the requests directly and retry.");
    }
    entries.push_back(tool.entry);
  }
  return entries;
}

}  // namespace

// ---- create -------------------------------------------------------------------------------------

std::string OpenAIBatchOperations::build_input_file(const BatchRequests& requests,
                                                    const std::optional<Kwargs>& hyperparameters) const {
  // One JSON object per request, joined by line breaks with none at the end: three requests give
  // two breaks, and no requests give an empty text.
  std::string text;
  bool first = true;
  // The custom id is written into the request's line and comes back with its result, where
  // do_retrieve uses it as the key.
  for (const auto& [custom_id, input] : requests) {
    auto [messages, config] = openai_.process_input(input, hyperparameters);
    Json body = Json::object();
    body[oai::Key::MODEL] = openai_.model_name();
    body[oai::Key::INPUT] = openai_.format_messages(messages);
    // The configuration is written after the model and the input, so a configuration key with the
    // same name as either would replace it.
    for (const auto& key : config.keys()) {
      // These arguments serve only the token functions of a direct call, so they stay out of the
      // uploaded file.
      if (key == oai::Key::MCP_CONNECTOR_AUTH_KWARGS) continue;
      // Tools are held as a handle rather than as JSON, so they are looked for first. A key that
      // is neither tools nor a JSON value ends in the TypeError below, and the whole batch is
      // given up.
      if (const auto* tools = config.handle<ResponsesTools>(key)) {
        body[key] = batch_tools(*tools);
      } else if (auto value = config.find(key)) {
        body[key] = std::move(*value);
      } else {
        throw zintra_core::TypeError("The request parameter '" + key + "' is not JSON serializable");
      }
    }
    Json line = Json::object();
    line[oai::Key::CUSTOM_ID] = custom_id;
    line[oai::Key::METHOD] = oai::Key::METHOD_POST;
    // Must be the endpoint that do_create names for the job, because the Batch API runs one
    // endpoint per job.
    line[oai::Key::URL] = OPENAI_RESPONSES_API_ENDPOINT;
    line[oai::Key::BODY] = std::move(body);
    if (!first) text += '\n';
    first = false;
    // JSON escapes line breaks inside strings, so a prompt of several lines still takes up one
    // line of the file.
    text += pyfmt::json_dumps(line);
  }
  return text;
}

Task<std::string> OpenAIBatchOperations::do_create(BatchRequests requests, std::optional<Kwargs> hyperparameters) {
  // Every request is prepared before the client is opened: one that fails uploads nothing.
  std::string text = build_input_file(requests, hyperparameters);
  // Captures the text by reference. That holds because do_create awaits the call to its end, which
  // keeps the text alive in its own frame.
  auto call = [&text](std::shared_ptr<ManagedClient> managed) -> Task<std::string> {
    AsyncOpenAI& client = OpenAILMInvoker::openai_client(managed);
    auto uploading = client.files().create({.filename = "batch_input.jsonl", .data = std::move(text), .content_type = "application/jsonl"}, "batch");
    Json uploaded = co_await std::move(uploading);
    // The upload has to be finished first, as the job is created from the uploaded file's id.
    auto creating = client.batches().create(uploaded.at(oai::Key::ID).get<std::string>(), OPENAI_RESPONSES_API_ENDPOINT,
                                            OPENAI_DEFAULT_BATCH_COMPLETION_WINDOW);
    Json job = co_await std::move(creating);
    co_return job.at(oai::Key::ID).get<std::string>();
  };
  auto creating = openai_.get_client(std::move(call));
  std::string batch_id = co_await std::move(creating);
  openai_.logger().info("Created batch job with ID " + pyfmt::repr(batch_id) + " with " +
                        std::to_string(requests.size()) + " requests.");
  co_return batch_id;
}

// ---- status, list, cancel -----------------------------------------------------------------------

Task<schema::BatchStatus> OpenAIBatchOperations::do_status(std::string batch_id) {
  // The reference is to this coroutine's own copy of the id, which lives until the awaited call is
  // done.
  auto call = [&batch_id](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    auto reading = OpenAILMInvoker::openai_client(managed).batches().retrieve(batch_id);
    co_return co_await std::move(reading);
  };
  auto reading = openai_.get_client(std::move(call));
  Json job = co_await std::move(reading);
  // A status that is missing or not text goes in as an empty string, and map_batch_status decides
  // what it becomes.
  const schema::BatchStatus status = map_batch_status(text_of(field(job, oai::Key::STATUS)), OPENAI_BATCH_STATUS_MAP());
  openai_.logger().info("Batch job " + pyfmt::repr(batch_id) + " status: " + pyfmt::repr(status_value(status)));
  co_return status;
}

Task<std::vector<Json>> OpenAIBatchOperations::do_list() {
  auto call = [](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    auto reading = OpenAILMInvoker::openai_client(managed).batches().list();
    zintra_clients::openai::Page page = co_await std::move(reading);
    co_return page.data();
  };
  auto reading = openai_.get_client(std::move(call));
  const Json jobs = co_await std::move(reading);
  openai_.logger().info("Found " + std::to_string(jobs.size()) + " batch jobs.");
  std::vector<Json> out;
  out.reserve(jobs.size());
  for (const Json& job : jobs) {
    const schema::BatchStatus status = map_batch_status(text_of(field(job, oai::Key::STATUS)), OPENAI_BATCH_STATUS_MAP());
    Json entry = Json::object();
    // Read leniently: a job without an id gives an entry with a null id instead of ending the
    // whole listing.
    entry[oai::Key::ID] = field(job, oai::Key::ID);
    entry[oai::Key::STATUS] = status_value(status);
    out.push_back(std::move(entry));
  }
  co_return out;
}

// The service's reply is awaited but not read. Cancelling can take the service a while, so the job
// may still be in its cancelling state when this returns; do_status tells where it stands.
Task<void> OpenAIBatchOperations::do_cancel(std::string batch_id) {
  auto call = [&batch_id](std::shared_ptr<ManagedClient> managed) -> Task<void> {
    auto cancelling = OpenAILMInvoker::openai_client(managed).batches().cancel(batch_id);
    co_await std::move(cancelling);
  };
  auto cancelling = openai_.get_client(std::move(call));
  co_await std::move(cancelling);
  openai_.logger().info("Cancelled batch job with ID: " + pyfmt::repr(batch_id) + ".");
}

// ---- retrieve -----------------------------------------------------------------------------------

Task<BatchResults> OpenAIBatchOperations::do_retrieve(std::string batch_id, Kwargs) {
  // Kept outside the callable because the callable already returns the job, whose state and errors
  // are needed for the messages after the client's scope has ended.
  BatchResults results;
  // The files are read line by line inside the client's scope: neither is ever held whole.
  auto call = [this, &batch_id, &results](std::shared_ptr<ManagedClient> managed) -> Task<Json> {
    AsyncOpenAI& client = OpenAILMInvoker::openai_client(managed);
    // Each run of the callable starts from nothing, so lines read by an earlier run could not mix
    // with those of a later one.
    results.clear();
    auto reading = client.batches().retrieve(batch_id);
    Json job = co_await std::move(reading);
    // For any other state no file is opened. The job is still returned, so that the code after the
    // call can log its state and errors.
    if (field(job, oai::Key::STATUS) != oai::OpenAIBatchStatus::COMPLETED) co_return job;
    // Results first, then the requests the service wrote only to the error file; a later line
    // with the same custom id replaces the earlier one. A job whose requests all failed has no
    // output file; one without failures no error file.
    // Limits and unreadable lines as for every provider (batch_result_lines.hpp); the lines of the
    // error file count on from those of the output file.
    BatchResultLines lines(batch_id);
    static constexpr const char* kFiles[] = {"output_file_id", "error_file_id"};
    // The order of the two names decides which line wins: if id "a" stands in both files, its
    // entry ends up being the one from the error file.
    for (const char* file : kFiles) {
      const std::string id = text_of(field(job, file));
      if (id.empty()) continue;
      auto opening = client.files().content_lines(id);
      std::unique_ptr<zintra_clients::provider::JsonLinesReader> reader = co_await std::move(opening);
      while (true) {
        // The read limit applies to each line separately. An empty optional marks the end of this
        // file, and the loop then moves on to the next one.
        auto next = reader->next_line(BatchResultLines::line_read_limit());
        std::optional<std::string> text = co_await std::move(next);
        if (!text) break;
        std::optional<BatchResultLine> line = lines.read(*text);
        // Nothing to record for this line, so it leaves no entry.
        if (!line) continue;
        if (line->error) {
          openai_.logger().warning(lines.unreadable_message(*line));
          // An unreadable line still gets an entry, under a key made from the line itself, because
          // its custom id cannot be read. Reading then goes on, so one bad line does not cost the
          // others.
          results.insert_or_assign(BatchResultLines::unreadable_key(*line), lines.unreadable_output(*line));
          continue;
        }
        const Json& data = line->data;
        const Json& custom_id = field(data, oai::Key::CUSTOM_ID);
        std::string key;
        // Text is used as it is; other values are keyed by their printed form, so the number 7
        // becomes "7".
        if (custom_id.is_string()) {
          key = custom_id.get<std::string>();
        } else {
          // A line without a custom id is keyed by the printed form of what it holds ("None").
          key = custom_id.is_null() ? "None" : pyfmt::str(custom_id);
        }
        results.insert_or_assign(std::move(key), process_batch_result(data));
      }
    }
    co_return job;
  };
  auto reading = openai_.get_client(std::move(call));
  const Json job = co_await std::move(reading);

  // The same test as inside the callable, repeated because the job comes back in both cases. The
  // message shows the service's own state, not the mapped one.
  const Json& state = field(job, oai::Key::STATUS);
  if (state != oai::OpenAIBatchStatus::COMPLETED) {
    openai_.logger().info("Batch job " + pyfmt::repr(batch_id) + " did not succeed with state " + pyfmt::repr(state) + ".");
    if (const Json& errors = field(job, "errors"); pyfmt::truthy(errors))
      openai_.logger().info("Error: " + pyfmt::repr(errors) + ".");
    co_return BatchResults{};
  }
  openai_.logger().info("Retrieved results for batch job with ID: " + pyfmt::repr(batch_id) + ".");
  co_return results;
}

// Turns one line into one output. The checks go from the outside in: an error on the line, a
// refused request, a missing body, a malformed body, a failed response. Each of these logs a
// warning and returns an output carrying only finish details instead of throwing, so the remaining
// lines are still read.
schema::LMOutput OpenAIBatchOperations::process_batch_result(const Json& data) const {
  const std::string shown = pyfmt::repr(field(data, oai::Key::CUSTOM_ID));
  const auto provider_error = [&](const Json& error) {
    openai_.logger().warning("Batch result for custom ID " + shown + " has a provider error: " + pyfmt::repr(error) + ".");
    return with_finish_details(error);
  };
  if (const Json& error = field(data, oai::Key::ERROR); pyfmt::truthy(error)) return provider_error(error);

  const Json& response = field(data, oai::Key::RESPONSE);
  // Without a response this is null as well, so a line with neither error nor response passes the
  // status check and ends as a missing body.
  const Json& body = field(response, oai::Key::BODY);
  // A request the service refused (a line of the error file): its error payload, else the reply.
  if (const Json& code = field(response, oai::Key::STATUS_CODE); code.is_number() && code.get<double>() >= 400) {
    // A reply with status 400 whose body holds an error object yields that object; one with status
    // 429 and no body yields the whole response, so the status code is not lost.
    const Json& error = field(body, oai::Key::ERROR);
    return provider_error(pyfmt::truthy(error) ? error : response);
  }
  if (!pyfmt::truthy(body)) {
    std::string message = "OpenAI batch result for custom ID " + shown + " has no response body.";
    openai_.logger().warning(message);
    return with_finish_details(failure_details("response_body_missing", message));
  }
  // Checked before anything reads the body further, so that the parser at the end is given only
  // bodies with the required members in the expected types.
  if (!is_response(body)) {
    std::string message = "Failed to parse the OpenAI batch response body for custom ID " + shown + ".";
    openai_.logger().warning(message);
    return with_finish_details(failure_details("response_parse_error", message));
  }
  // A failed response ends only its own line: its error is that request's finish details.
  if (field(body, oai::Key::STATUS) == oai::ResponseStatus::FAILED) {
    // A failed response may carry a null error. The finish details are then built from the message
    // under the type response_failed, so the failure never comes back without details.
    const Json& error = field(body, oai::Key::ERROR);
    std::string message = "OpenAI batch response for custom ID " + shown + " failed: " + pyfmt::repr(error) + ".";
    openai_.logger().warning(message);
    return with_finish_details(pyfmt::truthy(error) ? error : failure_details("response_failed", message));
  }
  // Every status but the failed one arrives here, as does a body without a status, and the
  // invoker's own parser builds the output.
  return openai_.process_standard_output(body);
}

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
