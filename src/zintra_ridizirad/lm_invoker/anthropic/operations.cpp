// The batch and file namespaces of AnthropicLMInvoker: message batches and the Files API through
// the invoker's client (one client scope per operation), requests prepared and results read by
// the invoker itself.
#include "../json_members.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/anthropic_file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/schema/anthropic.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_clients::anthropic::AsyncAnthropic;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace ant = anthropic_schema;
namespace pyfmt = zintra_core::pyfmt;

// The returned object works through this invoker for preparing requests and reaching the client,
// so the invoker has to stay alive while it is in use.
std::unique_ptr<operations::batch_operations::BatchOperations> AnthropicLMInvoker::make_batch_operations() {
  return std::make_unique<operations::batch_operations::AnthropicBatchOperations>(*this);
}

std::unique_ptr<operations::file_operations::FileOperations> AnthropicLMInvoker::make_file_operations() {
  return std::make_unique<operations::file_operations::AnthropicFileOperations>(*this);
}

namespace {

using lm_invoker::detail::member_or_null;
using lm_invoker::detail::required_member;
using lm_invoker::detail::text_or_str;

}  // namespace

// =============================================================================================
// Batches

namespace operations::batch_operations {

// Divides a prepared configuration in two: these keys belong to the call that creates the batch,
// the remaining ones to the parameters of a single request. do_create tests the set in both
// directions, so a key lands on exactly one side.
const std::set<std::string, std::less<>>& CREATE_BATCH_KEYS() {
  static const std::set<std::string, std::less<>> keys = {ant::Key::BETAS, ant::Key::EXTRA_HEADERS, ant::Key::EXTRA_QUERY,
                                                          ant::Key::EXTRA_BODY, ant::Key::TIMEOUT};
  return keys;
}

// Shared by do_status and do_list so both report alike. FINISHED means that processing ended, not
// that the requests succeeded; the outcome of a single request shows only in do_retrieve.
const BatchStatusMap& ANTHROPIC_BATCH_STATUS_MAP() {
  static const BatchStatusMap map = {
      {ant::OutputType::IN_PROGRESS, schema::BatchStatus::IN_PROGRESS},
      {ant::OutputType::CANCELING, schema::BatchStatus::CANCELING},
      {ant::OutputType::ENDED, schema::BatchStatus::FINISHED},
  };
  return map;
}

AnthropicBatchOperations::AnthropicBatchOperations(AnthropicLMInvoker& invoker)
    : BatchOperations(invoker), anthropic_(invoker) {}

const MethodSet& AnthropicBatchOperations::supported_methods() const {
  static const MethodSet methods = {"create", "status", "retrieve", "list", "cancel", "invoke"};
  return methods;
}

// Works in three stages: options for the whole batch, an entry per request, then one create call
// in a client scope. The id it returns is what the status, retrieve and cancel operations take.
Task<std::string> AnthropicBatchOperations::do_create(BatchRequests requests, std::optional<Kwargs> hyperparameters) {
  // The first request is read right below, so an empty list has to be stopped here.
  if (requests.empty())
    throw exceptions::RidiziradValueError("Requests cannot be empty. Provide at least one request and retry.");
  // The batch-wide options, from the first request's configuration: every request is processed
  // with the same hyperparameters, and these options depend on no request's own content.
  Kwargs call;
  {
    // The first request is processed here for its options only and again in the loop for its
    // entry. With a configuration of max_tokens, betas and timeout, the last two go to the call
    // and max_tokens goes into the entry's params.
    auto first = anthropic_.process_input(requests.front().second, hyperparameters).second;
    for (const auto& key : first.keys())
      if (CREATE_BATCH_KEYS().contains(key))
        if (auto value = first.find(key)) call.set(key, std::move(*value));
  }
  // Every request is prepared before anything is sent: one that fails creates no batch.
  Json entries = Json::array();
  for (const auto& [custom_id, input] : requests) {
    // The hyperparameters are passed on unmoved, since the next request needs them too.
    auto [messages, config] = anthropic_.process_input(input, hyperparameters);
    Json params = Json::object();
    params["model"] = anthropic_.model_name();
    params["messages"] = anthropic_.format_messages(messages);
    for (const auto& key : config.keys()) {
      if (CREATE_BATCH_KEYS().contains(key)) continue;
      // Both names were filled in above from the invoker and the input. Letting the configuration
      // through would silently replace them, so the clash is an error, as with a repeated keyword
      // in Python.
      if (key == "model" || key == "messages")
        throw zintra_core::TypeError("MessageCreateParamsNonStreaming() got multiple values for keyword argument " +
                                     pyfmt::repr(key));
      if (auto value = config.find(key)) params[key] = std::move(*value);
    }
    entries.push_back(Json{{"custom_id", custom_id}, {"params", std::move(params)}});
  }
  // Counted now because the entries are moved into the call on the next line, and the log message
  // comes later.
  const std::size_t count = entries.size();
  call.set(ant::Key::REQUESTS, std::move(entries));
  Json batch;
  // The lambda moves `call` out, so it is good for a single run. It and `batch` are captured by
  // reference, which holds because this coroutine's frame waits for the scope to end.
  auto creating = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().messages().batches().create(std::move(call));
    batch = co_await std::move(pending);
  });
  co_await std::move(creating);
  std::string batch_id = text_or_str(required_member(batch, ant::Key::ID));
  anthropic_.logger().info("Created batch job with ID " + pyfmt::repr(batch_id) + " with " + std::to_string(count) +
                           " requests.");
  co_return batch_id;
}

// Makes one request and does not poll, so a caller waiting for the end has to ask again.
Task<schema::BatchStatus> AnthropicBatchOperations::do_status(std::string batch_id) {
  Json batch;
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().messages().batches().retrieve(batch_id);
    batch = co_await std::move(pending);
  });
  co_await std::move(reading);
  schema::BatchStatus status =
      map_batch_status(text_or_str(required_member(batch, "processing_status")), ANTHROPIC_BATCH_STATUS_MAP());
  anthropic_.logger().info("Batch job " + pyfmt::repr(batch_id) + " status: " +
                           pyfmt::repr(std::string(zintra_core::enums::value(status))));
  co_return status;
}

// Reads the results line by line and returns them keyed by custom_id, so callers match on the id
// and not on position. The second argument is ignored, as the hyperparameters were fixed when the
// batch was created.
Task<BatchResults> AnthropicBatchOperations::do_retrieve(std::string batch_id, Kwargs) {
  BatchResults results;
  // The scope stays open while the results are read and parsed.
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto opening = client.beta().messages().batches().results(batch_id);
    auto lines = co_await std::move(opening);
    anthropic_.logger().info("Retrieved results for batch job with ID: " + pyfmt::repr(batch_id) + ".");
    // Limits and unreadable lines as for every provider (batch_result_lines.hpp).
    BatchResultLines reader(batch_id);
    while (true) {
      // An empty optional marks the end of the results; a line for which the reader gives nothing
      // is passed over without ending the loop.
      auto next = lines->next_line(BatchResultLines::line_read_limit());
      std::optional<std::string> text = co_await std::move(next);
      if (!text) break;
      std::optional<BatchResultLine> line = reader.read(*text);
      if (!line) continue;
      // An unreadable line is logged and stored under a key of its own, so it stays visible to the
      // caller and the lines after it are still read.
      if (line->error) {
        anthropic_.logger().warning(reader.unreadable_message(*line));
        results.insert_or_assign(BatchResultLines::unreadable_key(*line), reader.unreadable_output(*line));
        continue;
      }
      // Both references point into `line`, which lives until the end of this pass. A result
      // without a type compares as null, so it takes the last branch and is kept whole.
      const Json& result = required_member(line->data, "result");
      const Json& type = member_or_null(result, ant::Key::TYPE);
      schema::LMOutput output;
      // A success goes through the same parser as a direct call, so its output has the same form.
      // It is awaited before the next line is read, which means messages are parsed one at a time.
      if (type == ant::OutputType::SUCCEEDED) {
        auto processing = anthropic_.process_standard_output(required_member(result, "message"));
        output = co_await std::move(processing);
      } else if (type == ant::OutputType::ERRORED) {
        output.finish_details = required_member(result, "error");
      } else {
        // Canceled and expired requests: the whole result, its type included.
        output.finish_details = result;
      }
      // Should a custom_id appear twice, the later line replaces the earlier one.
      results.insert_or_assign(text_or_str(required_member(line->data, "custom_id")), std::move(output));
    }
  });
  co_await std::move(reading);
  co_return results;
}

// Cuts each batch record down to its id and a mapped status, the same status values do_status
// gives. The other fields of the record are dropped.
Task<std::vector<Json>> AnthropicBatchOperations::do_list() {
  Json page;
  auto listing = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().messages().batches().list();
    page = co_await std::move(pending);
  });
  co_await std::move(listing);
  // Only the first page, as it comes.
  const Json& batches = required_member(page, "data");
  anthropic_.logger().info("Found " + std::to_string(batches.size()) + " batch jobs.");
  std::vector<Json> out;
  for (const Json& batch : batches) {
    schema::BatchStatus status =
        map_batch_status(text_or_str(required_member(batch, "processing_status")), ANTHROPIC_BATCH_STATUS_MAP());
    out.push_back(Json{{ant::Key::ID, required_member(batch, ant::Key::ID)},
                       {ant::Key::STATUS, std::string(zintra_core::enums::value(status))}});
  }
  co_return out;
}

// The log line follows the await, so it appears only if the provider took the request. The batch
// need not have stopped by then: do_status can still report it as canceling.
Task<void> AnthropicBatchOperations::do_cancel(std::string batch_id) {
  auto cancelling = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().messages().batches().cancel(batch_id);
    co_await std::move(pending);  // the batch it answers is not needed
  });
  co_await std::move(cancelling);
  anthropic_.logger().info("Cancelled batch job with ID: " + pyfmt::repr(batch_id) + ".");
}

}  // namespace operations::batch_operations

// =============================================================================================
// Files

namespace operations::file_operations {

AnthropicFileOperations::AnthropicFileOperations(AnthropicLMInvoker& invoker)
    : FileOperations(invoker), anthropic_(invoker) {}

const MethodSet& AnthropicFileOperations::supported_methods() const {
  static const MethodSet methods = {"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

// The common end of upload, list and retrieve. From {"id": "f1", "mime_type": "text/plain",
// "filename": "a.txt"} it makes an attachment with id f1 and that type, and metadata holding only
// the filename.
schema::UploadedAttachment AnthropicFileOperations::create_uploaded_attachment(const Json& file) {
  Json metadata = Json::object();
  if (file.is_object())
    for (auto it = file.begin(); it != file.end(); ++it)
      if (it.key() != ant::Key::ID && it.key() != ant::Key::MIME_TYPE) metadata[it.key()] = it.value();
  schema::UploadedAttachment attachment(text_or_str(required_member(file, ant::Key::ID)), std::string(zintra_core::enums::value(schema::ModelProvider::ANTHROPIC)),
                                        std::move(metadata));
  // The type matters later: when the attachment is put in a message, parse_attachment picks an
  // image or a document block by it.
  attachment.mime_type = text_or_str(required_member(file, ant::Key::MIME_TYPE));
  return attachment;
}

// Sends the attachment's bytes and returns a different object, one that refers to the stored file
// by id. Putting that one in a message sends the id in place of the base64 data.
Task<schema::UploadedAttachment> AnthropicFileOperations::do_upload(std::shared_ptr<schema::Attachment> file) {
  // Name, content and type as the attachment holds them: nothing is checked or filled in here.
  zintra_clients::anthropic::FileUpload upload{file->filename, file->data, file->mime_type};
  Json record;
  auto uploading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().files().upload(std::move(upload));
    record = co_await std::move(pending);
  });
  co_await std::move(uploading);
  // The id is read leniently for the log; the conversion on the next line is where it is required.
  anthropic_.logger().info("Uploaded file with ID: '" + text_or_str(member_or_null(record, ant::Key::ID)) + "'.");
  co_return create_uploaded_attachment(record);
}

// Unlike the batch listing, this keeps asking until no record is left, so the result can span
// several pages. Records are converted inside the client scope as they arrive.
Task<std::vector<schema::UploadedAttachment>> AnthropicFileOperations::do_list() {
  std::vector<schema::UploadedAttachment> files;
  auto listing = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pages = client.beta().files().list();
    while (true) {
      auto next = pages->next();
      std::optional<Json> record = co_await std::move(next);
      if (!record) break;
      files.push_back(create_uploaded_attachment(*record));
    }
  });
  co_await std::move(listing);
  anthropic_.logger().info("Found " + std::to_string(files.size()) + " files.");
  co_return files;
}

// Fetches the file's record only; its content comes from do_download.
Task<schema::UploadedAttachment> AnthropicFileOperations::do_retrieve(std::string file_id) {
  Json record;
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().files().retrieve_metadata(file_id);
    record = co_await std::move(pending);
  });
  co_await std::move(reading);
  anthropic_.logger().info("Retrieved file with ID: '" + file_id + "'.");
  co_return create_uploaded_attachment(record);
}

// Only the bytes are fetched, and the attachment is made from them alone. The name and type in the
// provider's record are not passed along; do_retrieve is the way to those.
Task<std::shared_ptr<schema::Attachment>> AnthropicFileOperations::do_download(std::string file_id) {
  std::string content;
  auto reading = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().files().download(file_id);
    content = co_await std::move(pending);
  });
  co_await std::move(reading);
  anthropic_.logger().info("Downloaded content for file with ID: '" + file_id + "'.");
  co_return std::make_shared<schema::Attachment>(schema::Attachment::from_bytes(std::move(content)));
}

// Only the id is used. The attachment is taken by value, so the id the lambda refers to stays
// valid across the suspension and for the log line after it.
Task<void> AnthropicFileOperations::do_delete(schema::UploadedAttachment file) {
  auto deleting = anthropic_.with_client([&](AsyncAnthropic& client) -> Task<void> {
    auto pending = client.beta().files().del(file.id);
    co_await std::move(pending);
  });
  co_await std::move(deleting);
  anthropic_.logger().info("Deleted file with ID: '" + file.id + "'.");
}

}  // namespace operations::file_operations

}  // namespace zintra_ridizirad::lm_invoker
