// OpenRouterBatchOperations: batch jobs on OpenRouter's batch endpoints through the invoker's
// OpenAI client (its generic JSON calls), requests prepared and results read by the invoker.
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openrouter_batch_operations.hpp"

#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"
#include "zintra_ridizirad/lm_invoker/openrouter_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openrouter.hpp"

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

namespace pyfmt = zintra_core::pyfmt;
namespace orr = openrouter;
using zintra_clients::openai::AsyncOpenAI;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// Shared by do_status and do_list. Three provider states count as in progress, and a cancelled job
// is reported as FAILED, so callers cannot tell it from a job that failed by itself.
const BatchStatusMap& OPENROUTER_BATCH_STATUS_MAP() {
  static const BatchStatusMap map = {
      {orr::OpenRouterBatchStatus::VALIDATING, schema::BatchStatus::IN_PROGRESS},
      {orr::OpenRouterBatchStatus::IN_PROGRESS, schema::BatchStatus::IN_PROGRESS},
      {orr::OpenRouterBatchStatus::FINALIZING, schema::BatchStatus::IN_PROGRESS},
      {orr::OpenRouterBatchStatus::CANCELLING, schema::BatchStatus::CANCELING},
      {orr::OpenRouterBatchStatus::COMPLETED, schema::BatchStatus::FINISHED},
      {orr::OpenRouterBatchStatus::FAILED, schema::BatchStatus::FAILED},
      {orr::OpenRouterBatchStatus::EXPIRED, schema::BatchStatus::EXPIRED},
      {orr::OpenRouterBatchStatus::CANCELLED, schema::BatchStatus::FAILED},
  };
  return map;
}

OpenRouterBatchOperations::OpenRouterBatchOperations(OpenRouterLMInvoker& invoker)
    : BatchOperations(invoker), openrouter_(invoker) {}

// Cancel is not among the names, although the status map does read the cancelling and cancelled
// states.
const MethodSet& OpenRouterBatchOperations::supported_methods() const {
  static const MethodSet methods = {"create", "status", "retrieve", "list", "invoke"};
  return methods;
}

namespace {

// The ID is quoted as one path segment, so that a slash inside it does not turn the request into
// one for a deeper path.
std::string job_path(const std::string& batch_id) {
  return std::string(OPENROUTER_BATCHES_ENDPOINT) + "/" + zintra_clients::transport::quote_path_segment(batch_id);
}

// Gives a shared null for a non-object or a missing key, so lookups can be chained without checks:
// the body of an absent response is simply null. Otherwise the reference points into `value`,
// which must outlive it.
const Json& field(const Json& value, const char* key) {
  static const Json none;
  if (!value.is_object()) return none;
  auto it = value.find(key);
  return it == value.end() ? none : *it;
}

// A body that has the members of a chat completion that the standard output reads, in their types.
bool is_chat_completion(const Json& body) {
  if (!body.is_object() || !field(body, "id").is_string() || !field(body, "model").is_string() ||
      !field(body, "created").is_number() || !field(body, "choices").is_array())
    return false;
  // Reached only once choices is known to be an array, so the lookup finds it. An empty array
  // passes, giving an output without content.
  for (const Json& choice : body["choices"])
    if (!choice.is_object() || !field(choice, "message").is_object() || !field(choice, "index").is_number_integer())
      return false;
  return true;
}

// Carries an item's failure as finish details on an output without content, so one bad item does
// not stop the others from being read.
schema::LMOutput with_finish_details(Json details) {
  schema::LMOutput output;
  output.finish_details = std::move(details);
  return output;
}

}  // namespace

// Builds one job that holds all requests inline, posts it in a single call and returns the ID the
// provider gave it. The same hyperparameters go into the preparation of each request.
Task<std::string> OpenRouterBatchOperations::do_create(BatchRequests requests, std::optional<Kwargs> hyperparameters) {
  // Every request is prepared before anything is sent: one that fails creates no job.
  Json entries = Json::array();
  for (auto& [custom_id, input] : requests) {
    auto [messages, config] = openrouter_.process_input(input, hyperparameters);
    Json body = Json::object();
    body[orr::Key::MODEL] = openrouter_.model_name();
    body[orr::Key::MESSAGES] = openrouter_.format_messages(messages);
    // A copy is split because this JSON is posted as it stands: left in place, extra_body would be
    // sent as a literal member. For example, {"temperature": 0.2, "extra_body": {"provider":
    // {...}, "x": 1}} adds temperature and x to the body and leaves provider out.
    Json values = config.values();
    Json extra_body = values.contains(orr::Key::EXTRA_BODY) ? values[orr::Key::EXTRA_BODY] : Json::object();
    values.erase(orr::Key::EXTRA_BODY);
    // Later writes win: a configuration entry replaces a model or messages member of the same
    // name, and an extra_body entry replaces either.
    for (auto it = values.begin(); it != values.end(); ++it) body[it.key()] = it.value();
    // The routing goes once, on the job; the other extra_body entries are members of each body.
    if (extra_body.is_object())
      for (auto it = extra_body.begin(); it != extra_body.end(); ++it)
        if (it.key() != orr::Key::PROVIDER) body[it.key()] = it.value();
    entries.push_back(Json{{orr::Key::CUSTOM_ID, custom_id}, {orr::Key::BODY, std::move(body)}});
  }
  Json job = Json::object();
  job[orr::Key::ENDPOINT] = OPENROUTER_CHAT_COMPLETIONS_ENDPOINT;
  job[orr::Key::MODEL] = openrouter_.model_name();
  if (!openrouter_.provider_config().is_null()) job[orr::Key::PROVIDER] = openrouter_.provider_config();
  job[orr::Key::COMPLETION_WINDOW] = DEFAULT_BATCH_COMPLETION_WINDOW;
  // Taken before the entries are moved into the job, since the log line below still needs the
  // number.
  const std::size_t count = entries.size();
  job[orr::Key::REQUESTS] = std::move(entries);
  // The lambda holds `job` by reference, which works because `job` stays in this coroutine's frame
  // until the post has been awaited.
  auto posting = openrouter_.with_client([&job](AsyncOpenAI& client) { return client.post(OPENROUTER_BATCHES_ENDPOINT, job); });
  Json reply = co_await std::move(posting);
  // A reply without a string ID throws here, so the caller never gets an empty batch ID.
  std::string batch_id = reply.at(orr::Key::ID).get<std::string>();
  openrouter_.logger().info("Created batch job with ID " + pyfmt::repr(batch_id) + " with " + std::to_string(count) +
                            " requests.");
  co_return batch_id;
}

// Reads the job's status and lists the not-found error for retry, which gives a newly created job
// time to become visible before the lookup fails.
Task<schema::BatchStatus> OpenRouterBatchOperations::do_status(std::string batch_id) {
  zintra_core::RetryConfig config;
  config.max_retries = STATUS_RETRY_MAX_RETRIES;
  config.base_delay = STATUS_RETRY_BASE_DELAY;
  config.max_delay = STATUS_RETRY_MAX_DELAY;
  config.retry_on_exceptions = std::vector<std::string>{"openai.NotFoundError"};
  const std::string path = job_path(batch_id);
  // The retry runs inside one with_client call, so all attempts use the same client. `config` and
  // `path` are captured by reference and live in the outer frame until the read is awaited.
  auto reading = openrouter_.with_client([&](AsyncOpenAI& client) -> Task<Json> {
    auto attempts = zintra_core::retry::retry(config, [&] { return client.get(path); }, status_retry_hooks);
    Json job = co_await std::move(attempts);
    co_return job;
  });
  Json job = co_await std::move(reading);
  schema::BatchStatus status = map_batch_status(job.at(orr::Key::STATUS).get<std::string>(), OPENROUTER_BATCH_STATUS_MAP());
  openrouter_.logger().info("Batch job " + pyfmt::repr(batch_id) + " status: " +
                            std::string(zintra_core::enums::value(status)));
  co_return status;
}

// The results are members of the job itself, so one read brings both state and outputs. The
// keyword arguments are not used, and unlike do_status this read is not wrapped in a retry.
Task<BatchResults> OpenRouterBatchOperations::do_retrieve(std::string batch_id, Kwargs) {
  const std::string path = job_path(batch_id);
  auto reading = openrouter_.with_client([&path](AsyncOpenAI& client) { return client.get(path); });
  Json job = co_await std::move(reading);
  const Json& state = field(job, orr::Key::STATUS);
  // Any state but completed, a job still running or a missing status included, gives an empty map
  // and a log line instead of an exception. Callers need do_status to tell these cases apart.
  if (state != orr::OpenRouterBatchStatus::COMPLETED) {
    std::string message = "Batch job " + pyfmt::repr(batch_id) + " did not succeed with state " + pyfmt::repr(state) + ".";
    if (const Json& error = field(job, orr::Key::ERROR); pyfmt::truthy(error)) message += " Error: " + pyfmt::repr(error) + ".";
    openrouter_.logger().info(message);
    co_return BatchResults{};
  }
  BatchResults results;
  // A completed job whose results are absent or not an array also ends as an empty map.
  const Json& items = field(job, orr::Key::RESULTS);
  if (items.is_array()) {
    // The count limit every provider's results have (batch_result_lines.hpp), checked before any
    // output is built.
    BatchResultLines limits(batch_id);
    for (std::size_t i = 0; i < items.size(); ++i) limits.count_result();
    for (const Json& item : items) {
      const Json& custom_id = field(item, orr::Key::CUSTOM_ID);
      std::string key;
      if (custom_id.is_string()) {
        key = custom_id.get<std::string>();
      } else {
        // Python keys such an item as None; its printed form keeps it reachable.
        key = custom_id.is_null() ? "None" : pyfmt::str(custom_id);
        openrouter_.logger().warning("Batch result without a custom ID is keyed as " + pyfmt::repr(key) + ".");
      }
      // On a repeated key the later item replaces the earlier one; two items without an ID both
      // land on "None" and only the second stays.
      results.insert_or_assign(key, process_batch_result(item));
    }
  }
  openrouter_.logger().info("Retrieved results for batch job with ID: " + pyfmt::repr(batch_id) + ".");
  co_return results;
}

// The checks go from the outside in: provider error, HTTP status, missing body, wrong shape. The
// first that applies decides the finish details, and only a body that passes them all is read as a
// completion.
schema::LMOutput OpenRouterBatchOperations::process_batch_result(const Json& data) const {
  const Json& custom_id = field(data, orr::Key::CUSTOM_ID);
  const std::string shown = pyfmt::repr(custom_id);
  const Json& error = field(data, orr::Key::ERROR);
  if (pyfmt::truthy(error)) {
    openrouter_.logger().warning("Batch result for custom ID " + shown + " has a provider error: " + pyfmt::repr(error) + ".");
    // An error object becomes the finish details unchanged; any other value, such as a plain
    // string, is wrapped under the error key so that the details are an object.
    return with_finish_details(error.is_object() ? error : Json{{orr::Key::ERROR, error}});
  }
  const Json& response = field(data, orr::Key::RESPONSE);
  const Json& status_code = field(response, orr::Key::STATUS_CODE);
  const Json& body = field(response, orr::Key::BODY);
  // The limit is inclusive: 400 is a failure, 399 is not. A status that is absent or not a number
  // is passed over, and the body alone then decides.
  if (status_code.is_number() && status_code.get<double>() >= 400) {
    openrouter_.logger().warning("Batch result for custom ID " + shown + " returned HTTP status " + pyfmt::str(status_code) + ".");
    return with_finish_details(
        Json{{orr::Key::HTTP_ERROR, {{orr::Key::STATUS_CODE, status_code}, {orr::Key::BODY, body}}}});
  }
  // Null, an empty object and an empty string all count as missing, and so does an item without
  // any response, since its chained lookups gave null.
  if (!pyfmt::truthy(body)) {
    std::string message = "OpenRouter batch result for custom ID " + shown + " has no response body.";
    openrouter_.logger().warning(message);
    return with_finish_details(Json{{orr::Key::RESPONSE_BODY_MISSING, message}});
  }
  if (!is_chat_completion(body)) {
    std::string message = "Failed to parse the OpenRouter batch response body for custom ID " + shown + ".";
    openrouter_.logger().warning(message);
    return with_finish_details(Json{{orr::Key::RESPONSE_PARSE_ERROR, message}});
  }
  // The same reading as for a direct reply, so citations, usage and tool-call repair apply to
  // batch results too.
  return openrouter_.process_standard_output(body);
}

// Gathers the pages into `jobs` through one client, then reduces each job to its ID and mapped
// status. An error while paging leaves no partial list, as it passes out through the await.
Task<std::vector<Json>> OpenRouterBatchOperations::do_list() {
  std::vector<Json> jobs;
  auto paging = openrouter_.with_client([&jobs](AsyncOpenAI& client) -> Task<Json> {
    std::optional<std::string> cursor;
    // A server whose cursors alternate or keep changing ends at the listing limits.
    const zintra_clients::provider::ListingLimits limits;
    for (std::size_t pages = 0;; ++pages) {
      // Checked before the request is sent: with a limit of 3, three pages are read and the need
      // for a fourth throws.
      if (pages >= limits.max_pages) throw zintra_clients::provider::listing_limit_error(limits.max_pages, "pages");
      Kwargs params;
      if (cursor) params.set("after", *cursor);
      auto reading = client.get(OPENROUTER_BATCHES_ENDPOINT, params);
      Json page = co_await std::move(reading);
      // A page without its data member throws, so an unexpected reply is not taken for an empty
      // list.
      for (const Json& job : page.at(orr::Key::DATA)) {
        // Exactly max_items jobs are accepted; the error comes only when one more arrives.
        if (jobs.size() >= limits.max_items) throw zintra_clients::provider::listing_limit_error(limits.max_items, "items");
        jobs.push_back(job);
      }
      // Paging goes on only if has_more is the boolean true and last_id is a non-empty string that
      // differs from the cursor just used. Both references point into `page`, so the cursor takes
      // a copy before the next turn.
      const Json& has_more = field(page, orr::Key::HAS_MORE);
      const Json& last_id = field(page, orr::Key::LAST_ID);
      // A server that repeats its cursor cannot make the listing loop.
      if (!(has_more.is_boolean() && has_more.get<bool>()) || !last_id.is_string() ||
          last_id.get_ref<const std::string&>().empty() || (cursor && *cursor == last_id.get<std::string>()))
        break;
      cursor = last_id.get<std::string>();
    }
    // with_client expects a JSON result, so null is returned as a filler; the jobs themselves
    // arrive through the captured vector.
    co_return Json(nullptr);
  });
  co_await std::move(paging);
  openrouter_.logger().info("Found " + std::to_string(jobs.size()) + " batch jobs.");
  std::vector<Json> out;
  for (const Json& job : jobs) {
    // One job without a string status makes the whole listing throw, as the loop does not skip
    // entries.
    schema::BatchStatus status = map_batch_status(job.at(orr::Key::STATUS).get<std::string>(), OPENROUTER_BATCH_STATUS_MAP());
    out.push_back(Json{{orr::Key::ID, job.at(orr::Key::ID)}, {orr::Key::STATUS, std::string(zintra_core::enums::value(status))}});
  }
  co_return out;
}

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
