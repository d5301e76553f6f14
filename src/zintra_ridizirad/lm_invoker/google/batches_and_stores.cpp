// GoogleBatchOperations (batch jobs with inlined requests) and GoogleDataStoreOperations
// (file-search stores) of the Gemini API. Each operation makes a client of its own from the
// invoker's client parameters, as the client library's namespaces do.
#include <array>
#include <boost/asio/this_coro.hpp>

#include "../json_members.hpp"
#include "zintra_clients/google/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/google_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/google_data_store_operations.hpp"
#include "zintra_ridizirad/lm_invoker/schema/google.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_clients::google::Client;
using GoogleKey = google::Key;
namespace pyfmt = zintra_core::pyfmt;

namespace {

using lm_invoker::detail::member_or_null;

// Anything that is not text, a missing member's null included, becomes the empty string instead of
// an exception, so the callers below can read optional reply members without checking first.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A client of the operation's own. Batches and file-search stores exist only on the Gemini API:
// on Vertex AI the client library's refusal comes first, before a client is even made.
std::unique_ptr<Client> fresh_client(const GoogleLMInvoker& invoker) {
  // The check sits before the client is made, and each operation below calls this function first,
  // so a Vertex AI invoker fails before requests are prepared or anything is sent.
  if (invoker.is_vertex()) throw zintra_core::ValueError(zintra_clients::google::kGeminiOnlyMessage);
  return Client::from_kwargs(invoker.client_params());
}

// The state of a batch job as the service writes it (in the operation's metadata).
std::string job_state(const Json& job) {
  // The state under metadata wins; the job's top-level state is read only when that one is not
  // text. With neither, the result is empty, which do_retrieve treats as a job that did not
  // succeed.
  const Json& state = member_or_null(member_or_null(job, "metadata"), "state");
  return state.is_string() ? state.get<std::string>() : text_of(member_or_null(job, "state"));
}

// The inlined responses of a finished job.
const Json& inlined_responses(const Json& job) {
  // The responses sit two levels deep under the same member name: the outer inlinedResponses is an
  // object, the inner one the array. The caller gets a reference, so the job must stay alive for
  // as long as the responses are read.
  const Json& output = member_or_null(member_or_null(job, "metadata"), "output");
  const Json& responses = member_or_null(member_or_null(output, "inlinedResponses"), "inlinedResponses");
  // Only the first place is checked for being an array. What the second place holds is returned as
  // it is, possibly null, so the caller has to test it.
  if (responses.is_array()) return responses;
  return member_or_null(member_or_null(member_or_null(job, "response"), "inlinedResponses"), "inlinedResponses");
}

}  // namespace

// The operations object works on this very invoker: its methods go back to it for client
// parameters, request preparation, output parsing and logging.
std::unique_ptr<operations::batch_operations::BatchOperations> GoogleLMInvoker::make_batch_operations() {
  return std::make_unique<operations::batch_operations::GoogleBatchOperations>(*this);
}

std::unique_ptr<operations::data_store_operations::DataStoreOperations> GoogleLMInvoker::make_data_store_operations() {
  return std::make_unique<operations::data_store_operations::GoogleDataStoreOperations>(*this);
}

// ---------------------------------------------------------------------------------------------
// Batches

namespace operations::batch_operations {

namespace {

using google::JobState;

// Job states and what they mean; a cancelled job reads as failed.
constexpr std::array<std::pair<const char*, schema::BatchStatus>, 6> kJobStates = {{
    {JobState::PENDING, schema::BatchStatus::IN_PROGRESS},
    {JobState::RUNNING, schema::BatchStatus::IN_PROGRESS},
    {JobState::SUCCEEDED, schema::BatchStatus::FINISHED},
    {JobState::FAILED, schema::BatchStatus::FAILED},
    {JobState::CANCELLED, schema::BatchStatus::FAILED},
    {JobState::EXPIRED, schema::BatchStatus::EXPIRED},
}};

// Exact comparison against the fixed list of job settings; do_create uses it to decide which side
// of its split a hyperparameter falls on.
bool is_job_key(const std::string& key) {
  for (const char* k : GOOGLE_BATCH_JOB_CONFIG_KEYS)
    if (key == k) return true;
  return false;
}

}  // namespace

// Maps the full state names the service may send to the common statuses. Each of the six states is
// entered under both prefixes, so do_status and do_list can look up the raw text without stripping
// anything. The map is built on the first call and shared afterwards, which keeps the returned
// reference valid.
const BatchStatusMap& GOOGLE_BATCH_STATUS_MAP() {
  static const BatchStatusMap map = [] {
    BatchStatusMap m;
    for (const char* prefix : {"JOB_STATE_", "BATCH_STATE_"})
      for (const auto& [state, status] : kJobStates) m.emplace(std::string(prefix) + state, status);
    return m;
  }();
  return map;
}

// The base class and google_ get the same invoker; google_ keeps its concrete type, which gives
// access to the Google-specific steps such as process_input and format_messages.
GoogleBatchOperations::GoogleBatchOperations(GoogleLMInvoker& invoker) : BatchOperations(invoker), google_(invoker) {}

const MethodSet& GoogleBatchOperations::supported_methods() const {
  static const MethodSet methods = {"create", "status", "retrieve", "list", "cancel", "invoke"};
  return methods;
}

// Splits the hyperparameters into job and request settings, prepares the requests one after
// another, then sends them all in a single create call. The returned job name is the id that
// do_status, do_retrieve and do_cancel take.
Task<std::string> GoogleBatchOperations::do_create(BatchRequests requests, std::optional<Kwargs> hyperparameters) {
  auto client = fresh_client(google_);
  // The job's own settings go to the job; every other one configures each request.
  Kwargs job_config;
  // Without hyperparameters this stays nullopt, and process_input receives no configuration at
  // all.
  std::optional<Kwargs> request_config = hyperparameters;
  if (hyperparameters) {
    Kwargs rest;
    for (const std::string& key : hyperparameters->keys()) {
      Json value = hyperparameters->find(key).value_or(Json(nullptr));
      if (is_job_key(key)) {
        job_config.set(key, std::move(value));
      } else {
        rest.set(key, std::move(value));
      }
    }
    // If every hyperparameter was a job setting, the requests are configured as though none had
    // been given: one job key alone yields nullopt. An empty mapping passed by the caller stays an
    // empty mapping, since job_config is then empty too.
    request_config = rest.empty() && !job_config.empty() ? std::nullopt : std::optional<Kwargs>(std::move(rest));
  }
  // Every request is prepared as a standard call prepares it, before anything is sent: one that
  // fails creates no job.
  std::vector<zintra_clients::google::InlinedRequest> src;
  src.reserve(requests.size());
  for (auto& [key, input] : requests) {
    auto [messages, config] = google_.process_input(input, request_config);
    auto preparing = google_.prepare_messages(std::move(messages));
    std::vector<schema::Message> prepared = co_await std::move(preparing);
    // The request's key travels in its metadata; do_retrieve reads it back from each response to
    // name the result, so both sides must use the same member name.
    src.push_back({.contents = google_.format_messages(prepared), .config = std::move(config), .metadata = Json{{"key", key}}});
  }
  // src is moved away by this call, so the log line below counts requests instead.
  auto creating = client->aio().batches().create(google_.model_name(), std::move(src), std::move(job_config));
  Json job = co_await std::move(creating);
  const std::string name = text_of(member_or_null(job, GoogleKey::NAME));
  google_.logger().info("Created batch job with ID " + pyfmt::repr(name) + " with " + std::to_string(requests.size()) +
                        " requests.");
  co_return name;
}

// Reads the job once and maps its current state; it does not wait for the job to finish, so a
// caller who wants the end has to call again.
Task<schema::BatchStatus> GoogleBatchOperations::do_status(std::string batch_id) {
  auto client = fresh_client(google_);
  auto reading = client->aio().batches().get(batch_id);
  Json job = co_await std::move(reading);
  schema::BatchStatus status = map_batch_status(job_state(job), GOOGLE_BATCH_STATUS_MAP());
  google_.logger().info("Batch job " + pyfmt::repr(batch_id) + " status: " +
                        pyfmt::repr(std::string(zintra_core::enums::value(status))) + ".");
  co_return status;
}

// Reads the job, then turns each inlined response into an output under a key. A job that has not
// succeeded, or has no responses, gives an empty result and a log line, not an exception.
Task<BatchResults> GoogleBatchOperations::do_retrieve(std::string batch_id, Kwargs kwargs) {
  auto client = fresh_client(google_);
  auto reading = client->aio().batches().get(batch_id);
  Json job = co_await std::move(reading);
  google_.logger().info("Retrieved results for batch job with ID: " + pyfmt::repr(batch_id) + ".");
  BatchResults results;
  const std::string state = job_state(job);
  // Compared by suffix because the state may carry either prefix, JOB_STATE_ or BATCH_STATE_. An
  // empty state fails the test as well.
  if (!state.ends_with(JobState::SUCCEEDED)) {
    google_.logger().info("Batch job " + pyfmt::repr(batch_id) + " did not succeed with state " + pyfmt::repr(state) + ".");
    if (const Json& error = member_or_null(job, "error"); !error.is_null())
      google_.logger().info("Error: " + pyfmt::repr(error) + ".");
    co_return results;
  }
  // This refers to data owned by job, which therefore has to live until the loop below has
  // finished, across its suspensions.
  const Json& responses = inlined_responses(job);
  if (!responses.is_array() || responses.empty()) {
    google_.logger().info("No results found.");
    co_return results;
  }
  // Ids that are not text are converted to text. A value that is not an array is ignored, and an
  // empty array counts as no ids given, so neither triggers the length check.
  std::vector<std::string> custom_ids;
  if (auto ids = kwargs.find(GoogleKey::CUSTOM_REQUEST_IDS); ids && ids->is_array())
    for (const Json& id : *ids) custom_ids.push_back(id.is_string() ? id.get<std::string>() : pyfmt::str(id));
  // Ids are matched to responses by position, so the counts must agree: two ids for three
  // responses throw here, before any output is built.
  if (!custom_ids.empty() && custom_ids.size() != responses.size())
    throw exceptions::RidiziradValueError(
        "The length of custom_request_ids must match the number of responses. Provide one custom request ID per "
        "response and retry.");
  // The count limit every provider's results have (batch_result_lines.hpp), checked before any
  // output is built.
  BatchResultLines limits(batch_id);
  for (std::size_t i = 0; i < responses.size(); ++i) limits.count_result();
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const Json& entry = responses[i];
    // Each entry gets an output, even a failed one, whose error goes into finish_details. An entry
    // with neither response nor error keeps the default output, so positions still match the
    // caller's ids.
    schema::LMOutput output;
    if (const Json& response = member_or_null(entry, "response"); !response.is_null()) {
      auto processing = google_.process_standard_output(response, output);
      co_await std::move(processing);
    } else if (const Json& error = member_or_null(entry, "error"); !error.is_null()) {
      output.finish_details = error;
    }
    // The caller's ids first, then the key the request carried, then the position.
    std::string key = std::to_string(i + 1);
    // Positions count from 1: the first response, with i = 0, falls back to the key "1".
    if (!custom_ids.empty()) {
      key = custom_ids[i];
    } else if (const Json& carried = member_or_null(member_or_null(entry, "metadata"), "key"); carried.is_string()) {
      key = carried.get<std::string>();
    }
    // A repeated key keeps the later output: custom ids "a" and "a" for two responses leave one
    // result, the second.
    results.insert_or_assign(std::move(key), std::move(output));
  }
  co_return results;
}

// Lists the jobs with the same state mapping as do_status, reduced to id and status.
Task<std::vector<Json>> GoogleBatchOperations::do_list() {
  auto client = fresh_client(google_);
  auto listing = client->aio().batches().list();
  std::vector<Json> jobs = co_await std::move(listing);
  std::vector<Json> out;
  out.reserve(jobs.size());
  for (const Json& job : jobs) {
    schema::BatchStatus status = map_batch_status(job_state(job), GOOGLE_BATCH_STATUS_MAP());
    // The name is passed on as it came, so a job without one is listed with a null id, not an
    // empty text.
    out.push_back(Json{{GoogleKey::ID, member_or_null(job, GoogleKey::NAME)},
                       {GoogleKey::STATUS, std::string(zintra_core::enums::value(status))}});
  }
  google_.logger().info("Found " + std::to_string(out.size()) + " batch jobs.");
  co_return out;
}

// Returns once the service has accepted the call, without reading the job again. A job that
// reaches the cancelled state is later reported as failed by do_status.
Task<void> GoogleBatchOperations::do_cancel(std::string batch_id) {
  auto client = fresh_client(google_);
  auto cancelling = client->aio().batches().cancel(batch_id);
  co_await std::move(cancelling);
  google_.logger().info("Cancelled batch job with ID: " + pyfmt::repr(batch_id) + ".");
}

}  // namespace operations::batch_operations

// ---------------------------------------------------------------------------------------------
// File-search stores

namespace operations::data_store_operations {

namespace {

// The client library's FileSearchStore record: its fields, and the service's names for them.
constexpr std::array<std::pair<const char*, const char*>, 8> kStoreFields = {{
    {"name", "name"},
    {"display_name", "displayName"},
    {"create_time", "createTime"},
    {"update_time", "updateTime"},
    {"active_documents_count", "activeDocumentsCount"},
    {"pending_documents_count", "pendingDocumentsCount"},
    {"failed_documents_count", "failedDocumentsCount"},
    {"size_bytes", "sizeBytes"},
}};

}  // namespace

GoogleDataStoreOperations::GoogleDataStoreOperations(GoogleLMInvoker& invoker)
    : DataStoreOperations(invoker), google_(invoker) {}

const MethodSet& GoogleDataStoreOperations::supported_methods() const {
  static const MethodSet methods = {"create", "list", "delete", "add_file"};
  return methods;
}

// Turns a store as the service writes it into the common record: the name becomes the id, the
// other fields go into metadata under the client library's snake_case names. do_create and do_list
// both build their results here.
schema::AttachmentStore GoogleDataStoreOperations::create_attachment_store(const Json& file_search_store) {
  schema::AttachmentStore store;
  store.id = text_of(member_or_null(file_search_store, GoogleKey::NAME));
  store.provider = std::string(zintra_core::enums::value(schema::ModelProvider::GOOGLE));
  for (const auto& [field, wire] : kStoreFields) {
    // The name is already held in store.id, so it is not repeated in the metadata.
    if (std::string_view(field) == GoogleKey::NAME) continue;
    // A copy, so that it can be replaced by a number: "5" in activeDocumentsCount becomes 5.
    // Display names and times are left out of the conversion, so a store called "2024" keeps its
    // name as text; other text that does not parse as an integer is kept too.
    Json value = member_or_null(file_search_store, wire);
    // int64 fields travel as decimal text; the record holds numbers.
    if (value.is_string() && std::string_view(field) != "display_name" && !std::string_view(field).ends_with("_time"))
      if (auto n = pyfmt::parse_int(value.get<std::string>())) value = *n;
    // A field absent from the reply is still set, to null, so the metadata has the same keys for
    // every store.
    store.metadata[field] = std::move(value);
  }
  return store;
}

// The caller's settings go to the client unchanged; the record is built from the service's reply,
// not from those settings.
Task<schema::AttachmentStore> GoogleDataStoreOperations::do_create(Kwargs kwargs) {
  auto client = fresh_client(google_);
  auto creating = client->aio().file_search_stores().create(std::move(kwargs));
  Json store = co_await std::move(creating);
  google_.logger().info("Created data store with ID: " + pyfmt::repr(text_of(member_or_null(store, GoogleKey::NAME))) + ".");
  co_return create_attachment_store(store);
}

Task<std::vector<schema::AttachmentStore>> GoogleDataStoreOperations::do_list() {
  auto client = fresh_client(google_);
  auto listing = client->aio().file_search_stores().list();
  std::vector<Json> stores = co_await std::move(listing);
  google_.logger().info("Found " + std::to_string(stores.size()) + " data stores.");
  std::vector<schema::AttachmentStore> out;
  out.reserve(stores.size());
  for (const Json& store : stores) out.push_back(create_attachment_store(store));
  co_return out;
}

Task<void> GoogleDataStoreOperations::do_delete(schema::AttachmentStore data_store) {
  auto client = fresh_client(google_);
  // With force, the Gemini API deletes the documents in the store along with it; without it, a
  // store that still holds documents is refused.
  auto deleting = client->aio().file_search_stores().delete_(data_store.id, Kwargs{{"force", true}});
  co_await std::move(deleting);
  google_.logger().info("Deleted data store with ID: " + pyfmt::repr(data_store.id) + ".");
}

// Polls until the operation reports done and returns its last state. One that is already done
// comes back without a wait or a read. Done may also mean ended with an error, which the caller
// has to check. The client is only borrowed, so the caller must keep it alive until the task ends.
Task<Json> GoogleDataStoreOperations::await_add_file_operation(Client& client, Json operation) {
  while (!pyfmt::truthy(member_or_null(operation, "done"))) {
    // When poll_wait is set it replaces the sleep, with the same interval; either way the wait
    // comes before each read.
    if (poll_wait) {
      auto waiting = poll_wait(constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL);
      co_await std::move(waiting);
    } else {
      co_await zintra_core::concurrency::sleep(constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL);
    }
    // The next read takes its name from the latest reply, since operation is overwritten each
    // round.
    auto reading = client.aio().operations().get(text_of(member_or_null(operation, GoogleKey::NAME)));
    operation = co_await std::move(reading);
  }
  co_return operation;
}

// Uploads the file, waits until the service has finished indexing it, and returns normally only if
// that ended without an error.
Task<void> GoogleDataStoreOperations::do_add_file(schema::AttachmentStore data_store,
                                                  std::shared_ptr<schema::Attachment> file, Kwargs kwargs) {
  // The type is taken from the attachment, so a second one from the caller is refused before
  // anything is uploaded. This also means the loop below cannot overwrite the entry set from the
  // file.
  if (kwargs.contains("mime_type"))
    throw zintra_core::TypeError("UploadToFileSearchStoreConfig() got multiple values for keyword argument 'mime_type'");
  auto client = fresh_client(google_);
  Kwargs config{{"mime_type", file->mime_type}};
  for (const std::string& key : kwargs.keys()) config.set(key, kwargs.find(key).value_or(Json(nullptr)));
  auto uploading = client->aio().file_search_stores().upload_to_file_search_store(data_store.id, file->data, std::move(config));
  Json operation = co_await std::move(uploading);
  // Only the polling is retried, not the upload, so a failed read does not add the file twice.
  // Each attempt gets a fresh copy of the operation as the upload returned it, whose name is
  // enough to resume. The lambda captures by reference, which holds because client and operation
  // stay in this coroutine while it awaits the retry.
  auto waiting = zintra_core::retry::retry(google_.retry_config(),
                                           [&] { return await_add_file_operation(*client, operation); });
  Json finished = co_await std::move(waiting);
  // An indexing that ended with an error added nothing: that is no success.
  if (const Json& error = member_or_null(finished, "error"); !error.is_null())
    throw exceptions::RidiziradRuntimeError(
        "Failed to add file to data store with ID: " + pyfmt::repr(data_store.id) + ": " +
            pyfmt::repr(text_of(member_or_null(error, "message"))) + ". Check that the file is valid and supported, then retry.",
        {.debug_info = Json{{"data_store_id", data_store.id},
                            {"operation", member_or_null(finished, GoogleKey::NAME)},
                            {"operation_error", error}}});
  google_.logger().info("Added file to data store with ID: " + pyfmt::repr(data_store.id) + ".");
}

}  // namespace operations::data_store_operations

}  // namespace zintra_ridizirad::lm_invoker
