// TwelveLabsEMInvoker: the key, the client, content_metadata of each item, and one request per
// item (a multi-input request per mixed tuple), all in flight together within the client's
// connection limit.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zintra_clients/twelvelabs/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/concurrency/semaphore.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/em_invoker/twelvelabs_em_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "../provider_names.hpp"

namespace zintra_ridizirad::em_invoker {

using twelvelabs_schema::InputType;
using twelvelabs_schema::Key;
using twelvelabs_schema::OutputType;
namespace tl = zintra_clients::twelvelabs;

namespace {

constexpr const char* CLASS_NAME = "TwelveLabsEMInvoker";
constexpr const char* API_KEY_ENV_VAR = "TWELVELABS_API_KEY";
// These names appear in the text of argument errors, for example "EmbedClient.create() got
// multiple values for keyword argument 'model_name'". They have no part in choosing the endpoint.
constexpr const char* EMBED_FUNCTION = "EmbedClient.create";
constexpr const char* MULTI_INPUT_FUNCTION = "V2Client.create";

// A MIME type's two halves; anything but exactly one "/" fails as Python's unpacking does.
std::pair<std::string, std::string> split_mime_type(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string_view::npos) throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  // Counts the parts, one more than the slashes: "a/b/c" has two slashes, so the message says 3.
  if (const auto count = 1 + std::count(mime_type.begin(), mime_type.end(), '/'); count > 2)
    throw zintra_core::ValueError("too many values to unpack (expected 2, got " + std::to_string(count) + ")");
  return {std::string(mime_type.substr(0, slash)), std::string(mime_type.substr(slash + 1))};
}

// The record that ties a request to its reply: the field the input is sent under, the input, and
// the field of the reply that holds its embedding. invoke_single_content reads all three, so a new
// kind of input needs a matching pair of keys.
Json content_metadata(std::string input_key, Json value, std::string output_key) {
  Json metadata = Json::object();
  metadata[Key::INPUT_KEY] = std::move(input_key);
  metadata[Key::VALUE] = std::move(value);
  metadata[Key::OUTPUT_KEY] = std::move(output_key);
  return metadata;
}

// Reads the key without checking for it, so metadata must have the shape content_metadata builds.
bool is_video_url(const Json& metadata) { return metadata[Key::INPUT_KEY] == InputType::VIDEO_URL; }

// The names in VIDEO_EMBEDDING_PARAMS are kept out of the plain and multi-input requests; the
// video path reads its groups through group_of instead.
bool is_forwarded(const std::string& key) {
  return std::find(VIDEO_EMBEDDING_PARAMS.begin(), VIDEO_EMBEDDING_PARAMS.end(), key) == VIDEO_EMBEDDING_PARAMS.end();
}

// The call's arguments: the fixed ones already in `arguments`, then the forwarded hyperparameters,
// in their order. A hyperparameter that repeats a fixed argument is the duplicate-keyword
// TypeError of `function`, before anything is sent.
void forward_hyperparameters(Kwargs& arguments, const Kwargs& hyperparameters, std::initializer_list<const char*> also_fixed) {
  // also_fixed names arguments that `arguments` doesn't hold under that name, such as the model
  // handed to create separately. A look into `arguments` alone would miss these clashes.
  for (const char* fixed : also_fixed)
    if (hyperparameters.contains(fixed))
      throw zintra_core::TypeError(arguments.function_name() + "() got multiple values for keyword argument '" + fixed + "'");
  for (const auto& key : hyperparameters.keys()) {
    if (!is_forwarded(key)) continue;
    // A key can be present without a JSON value, when it was stored as a handle. The second branch
    // still catches such a key if it repeats a fixed argument.
    if (auto value = hyperparameters.find(key)) {
      arguments.set(key, std::move(*value));
    } else if (arguments.contains(key)) {
      throw zintra_core::TypeError(arguments.function_name() + "() got multiple values for keyword argument '" + key + "'");
    }
  }
}

// Texts "a" and "b" become "a\nb", with no trailing newline; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += '\n';
    out += texts[i];
  }
  return out;
}

}  // namespace

const EMInvokerClassInfo& TwelveLabsEMInvoker::info() {
  static const EMInvokerClassInfo record{
      .class_name = CLASS_NAME,
      .supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE,
                                schema::AttachmentType::VIDEO}};
  return record;
}

TwelveLabsEMInvoker::TwelveLabsEMInvoker(Passkey key, Options options)
    : BaseEMInvoker(key, schema::ModelId{schema::ModelProvider::TWELVELABS, options.model_name, std::nullopt},
                    std::move(options.common)),
      api_key_(utils::resolve_api_key(options.api_key, API_KEY_ENV_VAR)),
      model_kwargs_(std::move(options.model_kwargs)) {}

TwelveLabsEMInvoker::~TwelveLabsEMInvoker() = default;

// Has to run before the first batch: it sets the mixed-input flag that invoke_single_content
// tests, and creates client_, which the request methods and max_concurrent_requests dereference
// without a check. The flag follows from the model name alone, by exact match against
// MIX_MODALITY_MODELS.
void TwelveLabsEMInvoker::initialize_provider() {
  const std::string name = model_name();
  set_mix_modalities(std::find(MIX_MODALITY_MODELS.begin(), MIX_MODALITY_MODELS.end(), name) != MIX_MODALITY_MODELS.end());
  zintra_core::utils::check_optional_packages("twelvelabs", "twelvelabs");
  // A copy: the caller's mapping never receives the timeout.
  client_kwargs_ = utils::overlaid(model_kwargs_, {{Key::TIMEOUT, utils::timeout_json(retry_config())}});
  client_ = tl::TwelveLabs::from_kwargs(api_key_, client_kwargs_);
}

std::shared_ptr<TwelveLabsEMInvoker> TwelveLabsEMInvoker::create(Options options) {
  return make<TwelveLabsEMInvoker>(std::move(options));
}

std::shared_ptr<TwelveLabsEMInvoker> TwelveLabsEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, CLASS_NAME, {"model_name", "api_key", "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name");
  options.api_key = read.secret("api_key");
  if (auto mapping = read.mapping("model_kwargs")) options.model_kwargs = std::move(*mapping);
  options.common = read.common();
  return create(std::move(options));
}

Json TwelveLabsEMInvoker::parse_text(const std::string& content) const {
  return content_metadata(InputType::TEXT, content, OutputType::TEXT_EMBEDDING);
}

// The major half of the MIME type selects both keys: for "image/png" they are "image" plus the
// file suffix and "image" plus the embedding suffix. The bytes are copied into the Json here, a
// cost invoke_single_content avoids by building the metadata of file attachments itself.
Json TwelveLabsEMInvoker::parse_attachment(const schema::Attachment& content) const {
  auto [major, minor] = split_mime_type(content.mime_type);
  return content_metadata(major + InputType::FILE_SUFFIX, Json::binary({content.data.begin(), content.data.end()}),
                          major + OutputType::EMBEDDING_SUFFIX);
}

// Differs from parse_attachment in the input key's suffix and in sending the address instead of
// bytes; the reply is read under the same output key either way.
Json TwelveLabsEMInvoker::parse_url_attachment(const schema::URLAttachment& content) const {
  auto [major, minor] = split_mime_type(content.mime_type);
  return content_metadata(major + InputType::URL_SUFFIX, content.url.value_or(""), major + OutputType::EMBEDDING_SUFFIX);
}

Task<std::vector<Vector>> TwelveLabsEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  if (batch.empty()) co_return std::vector<Vector>{};
  // The rest wait here rather than in a connection pool, whose wait limit a large batch would meet.
  auto limit = std::make_shared<zintra_core::concurrency::AsyncSemaphore>(
      std::max<std::size_t>(1, std::min(batch.size(), max_concurrent_requests())));
  // A coroutine lambda without captures: what it needs comes in as parameters, which live in its
  // own frame. hyperparameters is the exception, a reference to do_invoke's parameter, valid
  // because do_invoke stays suspended on the gather until the requests are done. The limit passed
  // in is the smaller of batch size and connection limit, so 500 items over 100 connections get
  // 100 permits; the floor of 1 keeps a connection limit of 0 from blocking the batch forever.
  auto one = [](TwelveLabsEMInvoker* self, std::shared_ptr<zintra_core::concurrency::AsyncSemaphore> limit,
                EMContent content, const Kwargs& hyperparameters, std::size_t index) -> Task<Vector> {
    auto acquiring = limit->acquire();
    // The permit stays in scope until the vector is there, so a video item occupies its place
    // through task creation, waiting, retrieval and fusing.
    auto permit = co_await std::move(acquiring);
    auto embedding = self->invoke_single_content(std::move(content), hyperparameters, index);
    Vector vector = co_await std::move(embedding);
    co_return vector;
  };
  std::vector<Task<Vector>> requests;
  requests.reserve(batch.size());
  // The content is moved out, so batch[i] must not be read after this. The index travels along so
  // that to_vector knows which item a vector belongs to.
  for (std::size_t i = 0; i < batch.size(); ++i)
    requests.push_back(one(this, limit, std::move(std::get<EMContent>(batch[i])), hyperparameters, i));
  auto gathering = zintra_core::concurrency::parallel_gather(std::move(requests));
  std::vector<Vector> vectors = co_await std::move(gathering);
  co_return vectors;
}

// Takes the limit from the HTTP client in use: one supplied through the options brings its own,
// otherwise the transport settings apply. Requires client_ to be set.
std::size_t TwelveLabsEMInvoker::max_concurrent_requests() const {
  const tl::ClientOptions& options = client_->options();
  return options.http_client ? options.http_client->options().max_connections_per_host
                             : options.transport.max_connections_per_host;
}

// Reduces the content to a single item, builds its metadata, then picks the request. A tuple with
// any non-text member goes to embed_mix_modality, a video file or video URL to embed_video, and
// the rest to one plain embed call whose first segment is the result.
Task<Vector> TwelveLabsEMInvoker::invoke_single_content(EMContent content, Kwargs hyperparameters,
                                                        std::size_t index) {
  EMContentItem item;
  if (auto* members = std::get_if<std::vector<EMContentItem>>(&content)) {
    if (!mix_modalities()) {
      // Only a mixed-input model gets tuples here; any other sends a tuple's members as one text
      // each only through a fuser, which flattens them before this call.
      throw exceptions::RidiziradValueError("Unsupported item type in mix modality input. Pass text or image items and retry.");
    }
    // True for an empty tuple as well, which then continues as an empty text.
    const bool all_text = std::all_of(members->begin(), members->end(),
                                      [](const EMContentItem& m) { return std::holds_alternative<std::string>(m); });
    if (!all_text) {
      auto mixing = embed_mix_modality(std::move(*members), std::move(hyperparameters), index);
      Vector vector = co_await std::move(mixing);
      co_return vector;
    }
    // An all-text tuple becomes one newline-joined text and yields one vector, not one per member.
    logger().warning("Tuple of text content provided, embedding as single modality.");
    std::vector<std::string> texts;
    for (const auto& member : *members) texts.push_back(std::get<std::string>(member));
    item = joined(texts);
  } else if (const auto* text = std::get_if<std::string>(&content)) {
    item = *text;
  } else {
    item = std::get<std::shared_ptr<schema::Attachment>>(content);
  }

  // content_metadata without the attachment's bytes: the request views them in the attachment
  // itself (which the batch keeps alive), so an upload is held once, in the form.
  Json metadata;
  // attachment points into item, so item must not be reassigned from here on.
  const auto* attachment = std::get_if<std::shared_ptr<schema::Attachment>>(&item);
  // A URLAttachment is an Attachment too, so the dynamic type tells them apart: one with a URL is
  // sent as a field value, one with bytes as a file. A null pointer counts as no file and goes to
  // parse_content.
  const bool file = attachment && *attachment && !dynamic_cast<const schema::URLAttachment*>(attachment->get());
  if (file) {
    auto [major, minor] = split_mime_type((*attachment)->mime_type);
    metadata = content_metadata(major + InputType::FILE_SUFFIX, nullptr, major + OutputType::EMBEDDING_SUFFIX);
  } else {
    metadata = parse_content(item);
  }
  const std::string input_key = metadata[Key::INPUT_KEY].get<std::string>();
  Kwargs embed_param;
  embed_param.set_function_name(EMBED_FUNCTION);
  if (file) {
    // The File carries the shared pointer next to its view of the bytes, so the attachment lives
    // as long as the upload needs it. An attachment without a filename is sent as "upload".
    const auto& owner = *attachment;
    embed_param.set_handle(input_key, tl::File{.name = owner->filename.empty() ? "upload" : owner->filename,
                                               .content_type = owner->mime_type,
                                               .bytes = owner->data,
                                               .owner = owner});
  } else {
    embed_param.set(input_key, metadata[Key::VALUE]);
  }

  // Tested before the plain request because video needs the task endpoints: the vectors come from
  // a task that has to be created and waited for, not from a single reply.
  const bool video = (attachment && *attachment && (*attachment)->mime_type.starts_with("video")) || is_video_url(metadata);
  if (video) {
    auto embedding = embed_video(std::move(embed_param), std::move(hyperparameters), index);
    Vector vector = co_await std::move(embedding);
    co_return vector;
  }

  // The model is passed to create as an argument of its own and isn't in embed_param, so it is
  // named here to make a "model_name" hyperparameter fail.
  forward_hyperparameters(embed_param, hyperparameters, {Key::MODEL_NAME});
  auto call = client_->embed().create(model_name(), std::move(embed_param));
  Json reply = co_await std::move(call);
  const std::string output_key = metadata[Key::OUTPUT_KEY].get<std::string>();
  // Walks reply, then output_key, then the segments, testing the type at each level; any mismatch
  // leaves the pointer null and ends in the same error as an empty list. The pointer refers into
  // reply, which has to outlive its use.
  const Json* segments = nullptr;
  if (reply.is_object())
    if (auto embedding = reply.find(output_key); embedding != reply.end() && embedding->is_object())
      if (auto found = embedding->find(Key::SEGMENTS); found != embedding->end() && found->is_array()) segments = &*found;
  if (!segments || segments->empty())
    throw exceptions::RidiziradRuntimeError("The video embedding request failed. Check the video input and retry.");
  // Later segments are ignored. A first segment without "float" reaches to_vector as null, with
  // the item's index.
  const Json& first = segments->front();
  const Json vector = first.is_object() ? first.value("float", Json(nullptr)) : Json(nullptr);
  co_return to_vector(vector, index);
}

// Embeds a tuple of texts and images as one input with one vector. The members are checked and
// formatted before anything is sent, so an unsupported member costs no request.
Task<Vector> TwelveLabsEMInvoker::embed_mix_modality(std::vector<EMContentItem> content, Kwargs hyperparameters,
                                                     std::size_t index) {
  Json formatted = parse_multimodal_input(content);
  Kwargs arguments;
  arguments.set_function_name(MULTI_INPUT_FUNCTION);
  // The client's keyword is `model`; the wire's field, which the layer takes, is "model_name".
  // Either as a hyperparameter repeats the model.
  arguments.set(Key::MODEL_NAME, model_name());
  arguments.set(Key::INPUT_TYPE, InputType::MULTI_INPUT);
  arguments.set(Key::MULTI_INPUT, std::move(formatted));
  forward_hyperparameters(arguments, hyperparameters, {"model"});
  auto call = client_->embed().v_2().create(std::move(arguments));
  Json reply = co_await std::move(call);
  // Unlike the plain request, this reply holds its results in a "data" array, and the vector is
  // the "embedding" of the first entry.
  const Json* data = nullptr;
  if (reply.is_object())
    if (auto found = reply.find("data"); found != reply.end() && found->is_array()) data = &*found;
  if (!data || data->empty()) throw exceptions::RidiziradRuntimeError("The embedding request failed. Check the input and retry.");
  const Json& first = data->front();
  co_return to_vector(first.is_object() ? first.value("embedding", Json(nullptr)) : Json(nullptr), index);
}

// Collects the texts into one field and the images into a list: "a", image, "b" gives input_text
// "a\nb" and one media source. Images keep their order among themselves, but where they stood
// between the texts is lost.
Json TwelveLabsEMInvoker::parse_multimodal_input(const std::vector<EMContentItem>& content) const {
  std::vector<std::string> texts;
  Json media_sources = Json::array();
  for (const auto& member : content) {
    if (const auto* text = std::get_if<std::string>(&member)) {
      texts.push_back(*text);
      continue;
    }
    const auto& attachment = std::get<std::shared_ptr<schema::Attachment>>(member);
    if (!attachment)
      throw exceptions::RidiziradValueError("Unsupported item type in mix modality input. Pass text or image items and retry.");
    // Stricter than supported_attachments: audio and video are accepted as items of their own but
    // not inside a tuple.
    if (!attachment->mime_type.starts_with(zintra_core::enums::value(schema::AttachmentType::IMAGE)))
      throw exceptions::RidiziradValueError("Unsupported attachment type in mix modality input: " + attachment->mime_type +
                                            ". Only text and image are supported. Pass text or image content and retry.");
    Json source = Json::object();
    source["media_type"] = "image";
    // An image with a URL is sent by its address; other images are embedded in the request as
    // base64, which makes them about a third larger.
    if (const auto* url = dynamic_cast<const schema::URLAttachment*>(attachment.get())) {
      source["url"] = url->url.value_or("");
    } else {
      source["base64_string"] = zintra_core::text::base64_encode(attachment->data);
    }
    media_sources.push_back(std::move(source));
  }
  Json request = Json::object();
  // The field is left out when the tuple has no text, while media_sources is set in either case.
  if (!texts.empty()) request["input_text"] = joined(texts);
  request["media_sources"] = std::move(media_sources);
  return request;
}

namespace {

constexpr const char* TASKS_CREATE_FUNCTION = "EmbedTasksClient.create";
constexpr const char* TASKS_WAIT_FUNCTION = "EmbedTasksClient.wait_for_done";
constexpr const char* TASKS_RETRIEVE_FUNCTION = "EmbedTasksClient.retrieve";

// One hyperparameter group of the video path as the keywords of its request: a mapping (or a
// Kwargs handle); missing or null, none.
Kwargs group_of(const Kwargs& hyperparameters, const char* key, const char* function) {
  Kwargs group;
  // The handle form is looked for first. It is a full Kwargs and can therefore carry callbacks and
  // files, which JSON can't hold; add_group passes those on. The group is copied, leaving
  // hyperparameters intact for the groups read later.
  if (const auto* given = hyperparameters.handle<Kwargs>(key)) {
    group = *given;
  } else if (auto value = hyperparameters.find(key); value && !value->is_null()) {
    if (!value->is_object())
      throw zintra_core::TypeError(std::string(function) + "() argument after ** must be a mapping, not " + value->type_name());
    group = Kwargs::from_json(*value);
  }
  return group;
}

// The request's keywords: its fixed ones, then the group's; a group naming a fixed one is the
// duplicate-keyword TypeError, before the request is sent.
void add_group(Kwargs& arguments, const Kwargs& group, std::initializer_list<const char*> also_fixed) {
  for (const char* fixed : also_fixed)
    if (group.contains(fixed))
      throw zintra_core::TypeError(arguments.function_name() + "() got multiple values for keyword argument '" + fixed + "'");
  // Tries the JSON value first, then a clash with a fixed argument, then the two handle types it
  // can pass on. The clash has to be tested before the handles, or a group's callback could
  // replace the one set by retrieve_video_embedding.
  for (const auto& key : group.keys()) {
    if (auto value = group.find(key)) {
      arguments.set(key, std::move(*value));
    } else if (arguments.contains(key)) {
      throw zintra_core::TypeError(arguments.function_name() + "() got multiple values for keyword argument '" + key + "'");
    } else if (const auto* callback = group.handle<tl::TaskCallback>(key)) {
      arguments.set_handle(key, *callback);
    } else if (const auto* file = group.handle<tl::File>(key)) {
      arguments.set_handle(key, *file);
    }
  }
}

// A reply's text member as Python prints it ("None" when absent).
std::string text_of(const Json& object, const char* key) {
  // Strings come back without quotes and other values as JSON text, so "ready" gives ready and 3
  // gives 3. The absent case yields a word rather than an error, which lets log lines and the
  // status comparison use the result directly.
  if (!object.is_object()) return "None";
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return "None";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

// Runs the video path in order: create the task, wait for it and fetch its result, then reduce the
// segments to one vector. embed_param arrives with the video already in it, as a file or a URL.
Task<Vector> TwelveLabsEMInvoker::embed_video(Kwargs embed_param, Kwargs hyperparameters, std::size_t index) {
  // Checked before the task is created, because the number of segments to combine is known only
  // once the task has finished and been paid for.
  if (!vector_fuser())
    throw exceptions::RidiziradValueError("Vector fuser is required to process video embedding. Provide a vector fuser and retry.");
  Kwargs arguments = std::move(embed_param);
  // embed_param was named for the plain embed call; renaming it makes argument errors mention the
  // call that is really made.
  arguments.set_function_name(TASKS_CREATE_FUNCTION);
  // Clip segments are requested along with the whole-video ones, though parse_video_embedding
  // keeps those of VIDEO scope alone.
  arguments.set("video_embedding_scope",
                Json::array({twelvelabs_schema::VideoEmbeddingScope::VIDEO, twelvelabs_schema::VideoEmbeddingScope::CLIP}));
  add_group(arguments,
            group_of(hyperparameters, twelvelabs_schema::VideoEmbeddingParams::VIDEO_EMBED_CREATE_PARAMS, TASKS_CREATE_FUNCTION),
            {Key::MODEL_NAME});
  auto creating = client_->embed().tasks().create(model_name(), std::move(arguments));
  const Json task = co_await std::move(creating);
  // The task exists and is billed: a failure from here on is not retried, which would leave
  // this task running and create another.
  mark_attempt_unrepeatable();
  const std::string task_id = task.is_object() && task.contains("_id") && task["_id"].is_string() ? task["_id"].get<std::string>() : "";
  logger().info("Video embedding task created with ID: " + task_id);
  // The wait and retrieve groups are still in hyperparameters, so it is handed over whole; this is
  // its last use here.
  auto retrieving = retrieve_video_embedding(task_id, std::move(hyperparameters));
  Json embeddings = co_await std::move(retrieving);
  auto parsing = parse_video_embedding(std::move(embeddings), index);
  Vector vector = co_await std::move(parsing);
  co_return vector;
}

// Waits for the task, accepts no final status but READY, then fetches the embeddings with a
// separate call, since the result of the wait is used just for its status.
Task<Json> TwelveLabsEMInvoker::retrieve_video_embedding(std::string task_id, Kwargs hyperparameters) {
  Kwargs wait;
  wait.set_function_name(TASKS_WAIT_FUNCTION);
  // The callback captures a copy of the logger, so it doesn't reach back into this invoker or this
  // coroutine's frame while the task is polled.
  const zintra_core::Logger log = logger();
  wait.set_handle("callback", tl::TaskCallback([log](const Json& progress) {
                    log.info("Video embedding task status: " + text_of(progress, "status") + " for task: " + text_of(progress, "_id"));
                  }));
  add_group(wait, group_of(hyperparameters, twelvelabs_schema::VideoEmbeddingParams::WAIT_FOR_DONE_PARAMS, TASKS_WAIT_FUNCTION),
            {"task_id"});
  auto waiting = client_->embed().tasks().wait_for_done(task_id, std::move(wait));
  const Json result = co_await std::move(waiting);
  // A result without a status reads as "None" here and so counts as failed.
  if (text_of(result, "status") != twelvelabs_schema::TaskStatus::READY)
    throw exceptions::RidiziradRuntimeError("Video embedding task failed with ID: " + task_id +
                                            ". Submit the video embedding again and retry.");
  logger().info("Video embedding task completed with ID: " + task_id);
  Kwargs retrieve;
  retrieve.set_function_name(TASKS_RETRIEVE_FUNCTION);
  add_group(retrieve,
            group_of(hyperparameters, twelvelabs_schema::VideoEmbeddingParams::VIDEO_EMBED_RETRIEVE_PARAMS, TASKS_RETRIEVE_FUNCTION),
            {"task_id"});
  auto retrieving = client_->embed().tasks().retrieve(task_id, std::move(retrieve));
  Json embeddings = co_await std::move(retrieving);
  co_return embeddings;
}

// Turns the segments of one video into one vector. The index is the same for all of them, as they
// belong to the same batch item.
Task<Vector> TwelveLabsEMInvoker::parse_video_embedding(Json embeddings, std::size_t index) {
  std::vector<Vector> matched;
  const Json* segments = nullptr;
  if (embeddings.is_object())
    if (auto embedding = embeddings.find("video_embedding"); embedding != embeddings.end() && embedding->is_object())
      if (auto found = embedding->find(Key::SEGMENTS); found != embedding->end() && found->is_array()) segments = &*found;
  if (segments) {
    for (const Json& segment : *segments) {
      // Clip segments are dropped here: a reply with one VIDEO segment and ten clips leaves a
      // single match. A segment lacking its scope is skipped too, and so is one whose "float" is
      // absent or null.
      if (!segment.is_object() || segment.value("embedding_scope", Json(nullptr)) != twelvelabs_schema::VideoEmbeddingScope::VIDEO)
        continue;
      auto vector = segment.find("float");
      if (vector == segment.end() || vector->is_null()) continue;
      matched.push_back(to_vector(*vector, index));
    }
  }
  // Reached both when the reply has no usable segment list and when the filter left nothing, so
  // the code below can rely on at least one vector.
  if (matched.empty())
    throw exceptions::RidiziradValueError(
        "No video segments found in video embedding response. Check that the video is valid, then retry.");
  // A single match is returned as it is, without the fuser; two or more are fused into one, so the
  // item yields one vector in either case. embed_video has already made sure that a fuser is set.
  if (matched.size() == 1) co_return std::move(matched.front());
  auto fusing = vector_fuser()->fuse(std::move(matched));
  Vector fused = co_await std::move(fusing);
  co_return fused;
}

}  // namespace zintra_ridizirad::em_invoker

#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
ZINTRA_REGISTER_EM_INVOKER(TwelveLabsEMInvoker)
