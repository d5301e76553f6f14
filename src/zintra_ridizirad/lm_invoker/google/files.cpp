// GoogleFileOperations (the Gemini API's file service) and the Google invoker's automatic upload
// of large attachments through it.
#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cstdio>

#include "zintra_clients/google/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/concurrency/semaphore.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/google_file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/schema/google.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/testing/inline_attachment_threshold.hpp"
#include "zintra_ridizirad/utils/size.hpp"

namespace zintra_ridizirad::lm_invoker {

namespace operations::file_operations {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using GoogleKey = google::Key;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// Together with kFailed, the states that end the polling in await_upload_file_operation; other
// text, and a missing state read as "", keeps it waiting.
constexpr const char* kActive = "ACTIVE";
constexpr const char* kFailed = "FAILED";

// The client library's File record: its fields, and the service's names for them.
constexpr std::array<std::pair<const char*, const char*>, 14> kFileFields = {{
    {"name", "name"},
    {"display_name", "displayName"},
    {"mime_type", "mimeType"},
    {"size_bytes", "sizeBytes"},
    {"create_time", "createTime"},
    {"expiration_time", "expirationTime"},
    {"update_time", "updateTime"},
    {"sha256_hash", "sha256Hash"},
    {"uri", "uri"},
    {"download_uri", "downloadUri"},
    {"state", "state"},
    {"source", "source"},
    {"video_metadata", "videoMetadata"},
    {"error", "error"},
}};

// Gives "" alike for a record that is not an object, a missing key and a value that is not text,
// so callers compare or test for empty without guarding first.
std::string text_of(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

GoogleFileOperations::GoogleFileOperations(GoogleLMInvoker& invoker) : FileOperations(invoker), google_(invoker) {}

// Both sets are static because a reference is returned. The choice is made on every call, from the
// authentication the invoker holds at that moment.
const MethodSet& GoogleFileOperations::supported_methods() const {
  static const MethodSet none;
  static const MethodSet methods = {"upload", "list", "retrieve", "delete"};
  return google_.is_vertex() ? none : methods;
}

// The record's name and uri go to the attachment itself and the other fields to its metadata,
// renamed from the wire spelling. A field the record lacks is still stored, as null: a record of
// name "files/a" and sizeBytes "2048" gives size_bytes 2048 and a null state.
schema::UploadedAttachment GoogleFileOperations::create_uploaded_attachment(const Json& file) {
  Json metadata = Json::object();
  for (const auto& [field, wire] : kFileFields) {
    if (std::string_view(field) == GoogleKey::NAME || std::string_view(field) == GoogleKey::URI) continue;
    // The record is const and cannot gain a key, so a missing one has to be caught before
    // operator[] is reached.
    Json value = file.is_object() && file.contains(wire) ? file[wire] : Json(nullptr);
    // int64 fields travel as decimal text; the record holds numbers.
    if (std::string_view(field) == "size_bytes" && value.is_string())
      if (auto n = pyfmt::parse_int(value.get<std::string>())) value = *n;
    // A size that parse_int cannot read is kept as the text it came in.
    metadata[field] = std::move(value);
  }
  schema::UploadedAttachment out(text_of(file, GoogleKey::NAME), std::string(zintra_core::enums::value(schema::ModelProvider::GOOGLE)),
                                 std::move(metadata));
  // An empty uri leaves url unset rather than "", so GoogleLMInvoker::parse_attachment omits
  // fileUri instead of sending an empty one.
  if (auto uri = text_of(file, GoogleKey::URI); !uri.empty()) out.url = uri;
  return out;
}

// The do_ methods call this before they touch the client, so a Vertex configuration fails without
// a request being made.
void GoogleFileOperations::validate_auth() const {
  if (google_.is_vertex())
    throw exceptions::FileOperationError(exceptions::InvokerErrorArgs{
        .message = "File operations are not supported with Google Vertex AI authentication. Use Google Vev UZ "
                   "authentication with an API key and retry.",
        .class_name = class_name()});
}

// Returns the record in its final state, and FAILED is a normal return: do_upload turns it into an
// error. The loop has no limit of its own and otherwise ends by an exception from the wait or the
// read.
Task<Json> GoogleFileOperations::await_upload_file_operation(zintra_clients::google::Client& client, Json file) {
  while (true) {
    // The state is tested before the first wait, so a file that is already ACTIVE costs neither a
    // pause nor another read.
    const std::string state = text_of(file, "state");
    if (state == kActive || state == kFailed) co_return file;
    // A poll_wait that is set replaces the sleep and receives the same interval.
    if (poll_wait) {
      auto waiting = poll_wait(constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL);
      co_await std::move(waiting);
    } else {
      co_await zintra_core::concurrency::sleep(constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL);
    }
    // The name is taken from the newest record, so each reply has to carry it for the next round
    // to work.
    auto reading = client.aio().files().get(text_of(file, GoogleKey::NAME));
    file = co_await std::move(reading);
  }
}

// Sends the bytes, waits for the service to finish processing them, then converts the final
// record. The retry here covers the waiting and not the sending, so a failed status read does not
// upload the file a second time.
Task<schema::UploadedAttachment> GoogleFileOperations::do_upload(std::shared_ptr<schema::Attachment> file) {
  validate_auth();
  auto& client = google_.client();
  auto uploading = client.aio().files().upload(file->data, Kwargs{{"mime_type", file->mime_type}});
  Json uploaded = co_await std::move(uploading);
  // The lambda refers to client and uploaded in this coroutine's frame, which stays alive because
  // the retry is awaited here. The record is passed by value, so every attempt starts from the
  // upload's first record.
  auto waiting = zintra_core::retry::retry(google_.retry_config(),
                                           [&] { return await_upload_file_operation(client, uploaded); });
  Json record = co_await std::move(waiting);
  const std::string name = text_of(record, GoogleKey::NAME);
  // Checked after the retry has returned, so a FAILED file is not polled again by it.
  if (text_of(record, "state") == kFailed) {
    // Stands when the record has no error object or its message is empty. The service's text goes
    // into debug_info, while the main message names the file.
    std::string error_message = "Unknown error";
    if (record.contains("error") && record["error"].is_object()) {
      if (auto message = text_of(record["error"], "message"); !message.empty()) error_message = message;
    }
    throw exceptions::FileOperationError(exceptions::InvokerErrorArgs{
        .message = "Failed to upload file with ID: " + pyfmt::repr(name) +
                   ". Check that the file is valid and supported, then retry.",
        .class_name = class_name(),
        .debug_info = Json{{"file_id", name}, {"error_message", error_message}}});
  }
  google_.logger().info("Uploaded file with ID: " + pyfmt::repr(name) + ".");
  co_return create_uploaded_attachment(record);
}

Task<std::vector<schema::UploadedAttachment>> GoogleFileOperations::do_list() {
  validate_auth();
  auto listing = google_.client().aio().files().list();
  std::vector<Json> files = co_await std::move(listing);
  google_.logger().info("Found " + std::to_string(files.size()) + " files.");
  std::vector<schema::UploadedAttachment> out;
  out.reserve(files.size());
  for (const Json& f : files) out.push_back(create_uploaded_attachment(f));
  co_return out;
}

// The id is held by value, so it outlasts the suspension and can still be logged. There is no
// polling: the attachment's metadata shows whatever state the service reports.
Task<schema::UploadedAttachment> GoogleFileOperations::do_retrieve(std::string file_id) {
  validate_auth();
  auto reading = google_.client().aio().files().get(file_id);
  Json record = co_await std::move(reading);
  google_.logger().info("Retrieved file with ID: " + pyfmt::repr(file_id) + ".");
  co_return create_uploaded_attachment(record);
}

// Only the attachment's id is used. The log line follows the await, so a deletion that throws is
// not reported as done.
Task<void> GoogleFileOperations::do_delete(schema::UploadedAttachment file) {
  validate_auth();
  auto deleting = google_.client().aio().files().delete_(file.id);
  co_await std::move(deleting);
  google_.logger().info("Deleted file with ID: " + pyfmt::repr(file.id) + ".");
}

}  // namespace operations::file_operations

// ---------------------------------------------------------------------------------------------
// Automatic upload

std::unique_ptr<operations::file_operations::FileOperations> GoogleLMInvoker::make_file_operations() {
  return std::make_unique<operations::file_operations::GoogleFileOperations>(*this);
}

namespace {

bool is_empty_object(const zintra_core::Json& value) { return value.is_object() && value.empty(); }

// The size of the messages in megabytes as their serialized form counts it, attachments by their
// raw bytes (not their base64 text) and without copying them.
double input_size_mb(const std::vector<schema::Message>& messages) {
  // For example, a message with empty metadata and one text of 10 bytes counts 2 + 32 + 10 + 2 =
  // 46 bytes.
  double bytes = 0;
  for (const schema::Message& message : messages) {
    // The role and the record's keys; metadata, mostly none, as its JSON text.
    bytes += (is_empty_object(message.metadata) ? 2 : utils::get_size(message.metadata)) + 32;
    for (const schema::MessageContent& content : message.contents) {
      // A null pointer must not enter this branch, which dereferences it; it falls through to
      // content_to_json.
      if (const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&content); attachment && *attachment) {
        const schema::Attachment& a = **attachment;
        bytes += static_cast<double>(a.data.size() + a.filename.size() + a.mime_type.size() + a.extension.size() +
                                     a.url.value_or("").size());
      } else if (const auto* text = std::get_if<std::string>(&content)) {
        bytes += static_cast<double>(text->size() + 2);  // a JSON text, without copying it
      } else {
        bytes += utils::get_size(schema::content_to_json(content));
      }
    }
  }
  return bytes / (1024.0 * 1024.0);
}

// snprintf cuts an overlong number to the buffer instead of writing past it. 12.5 gives "12.50".
std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// One value for the whole process, created at first use. It is atomic because a test may swap it
// while invokers read it.
std::atomic<double>& threshold_mb() {
  static std::atomic<double> value{static_cast<double>(MAX_INLINE_ATTACHMENT_SIZE_MB)};
  return value;
}

}  // namespace

// The exchange sets the new value and remembers the old one in one step. Nested instances must end
// in reverse order, or the destructor puts back the wrong value.
InlineAttachmentThresholdForTests::InlineAttachmentThresholdForTests(double megabytes)
    : previous_(threshold_mb().exchange(megabytes)) {}

InlineAttachmentThresholdForTests::~InlineAttachmentThresholdForTests() { threshold_mb().store(previous_); }

double inline_attachment_threshold_mb() noexcept { return threshold_mb().load(); }

std::vector<GoogleLMInvoker::UploadItem> GoogleLMInvoker::get_upload_items(
    const std::vector<schema::Message>& messages) const {
  std::vector<UploadItem> items;
  if (!auto_upload_.enabled) return items;
  const double threshold = inline_attachment_threshold_mb();
  const double size = input_size_mb(messages);
  if (size < threshold) return items;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& contents = messages[m].contents;
    for (std::size_t c = 0; c < contents.size(); ++c) {
      const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&contents[c]);
      // The two indexes let auto_upload put the result back in the same place. An attachment
      // without bytes has nothing to send and stays as it is.
      if (attachment && *attachment && !(*attachment)->data.empty()) items.push_back({m, c, *attachment});
    }
  }
  if (!items.empty())
    logger().info("Inputs size (" + two_decimals(size) + " MB) exceeds the threshold (" + two_decimals(threshold) +
                  " MB) for inline attachments usage. Auto uploading attachments to Google's files API.");
  return items;
}

// The indexes in upload_items must come from these very messages. An attachment that appears in
// two places has two items and so two tasks. A max_concurrency of zero or less counts as 1, since
// no upload could start without a permit.
zintra_core::Task<std::vector<schema::Message>> GoogleLMInvoker::auto_upload(std::vector<schema::Message> messages,
                                                                             std::vector<UploadItem> upload_items) {
  // One semaphore per call: the limit holds for this call's uploads.
  auto semaphore = std::make_shared<zintra_core::concurrency::AsyncSemaphore>(
      static_cast<std::size_t>(std::max<std::int64_t>(1, auto_upload_.max_concurrency)));
  // Captures nothing: the semaphore and attachment are parameters, so the coroutine's own frame
  // keeps them alive while it is suspended.
  auto upload_one = [](GoogleLMInvoker& self, std::shared_ptr<zintra_core::concurrency::AsyncSemaphore> limit,
                       std::shared_ptr<schema::Attachment> attachment) -> zintra_core::Task<schema::UploadedAttachment> {
    auto acquiring = limit->acquire();
    // The permit lives until the coroutine ends, so it spans the whole upload and not just its
    // start.
    auto permit = co_await std::move(acquiring);
    auto uploading = self.file().upload(std::move(attachment));
    schema::UploadedAttachment uploaded = co_await std::move(uploading);
    co_return uploaded;
  };
  std::vector<zintra_core::Task<schema::UploadedAttachment>> tasks;
  tasks.reserve(upload_items.size());
  // Results are matched to items by position below, so the tasks must be added in item order.
  for (const UploadItem& item : upload_items) tasks.push_back(upload_one(*this, semaphore, item.attachment));
  // The first failure cancels and joins the other uploads, then is raised as it is.
  auto gathering = zintra_core::concurrency::parallel_gather(std::move(tasks));
  std::vector<schema::UploadedAttachment> uploaded = co_await std::move(gathering);
  // The slot gets a new pointer; the old attachment object is not changed, as the caller may still
  // share it.
  for (std::size_t i = 0; i < upload_items.size(); ++i)
    messages[upload_items[i].message_index].contents[upload_items[i].content_index] =
        std::make_shared<schema::UploadedAttachment>(std::move(uploaded[i]));
  co_return messages;
}

zintra_core::Task<std::vector<schema::Message>> GoogleLMInvoker::prepare_messages(std::vector<schema::Message> messages) {
  // A single message has nothing to merge with: it is taken as it is, not copied.
  std::vector<schema::Message> merged =
      messages.size() < 2 ? std::move(messages) : merge_adjacent_tool_result_messages(messages);
  // Must follow the merge, because the items hold message and content positions that merging would
  // shift.
  std::vector<UploadItem> items = get_upload_items(merged);
  if (items.empty()) co_return merged;
  auto uploading = auto_upload(std::move(merged), std::move(items));
  co_return co_await std::move(uploading);
}

}  // namespace zintra_ridizirad::lm_invoker
