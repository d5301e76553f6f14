// The beta resources of the Anthropic client layer beyond Messages: Message Batches (results as
// JSON lines), Files (multipart upload, paged listing, content) and Skills with their versions
// (multipart uploads of "files[]", one page per call). Every call goes through
// AsyncAnthropic::send (client.cpp) with the resource's beta name after the caller's.
#include <algorithm>

#include "zintra_clients/anthropic/client.hpp"
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/transport/multipart.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::anthropic {

namespace pyfmt = zintra_core::pyfmt;

namespace {

Json parse_body(const transport::Response& response) { return zintra_core::text::json_loads(response.body); }

Task<Json> call_json(AsyncAnthropic& client, ApiRequest api) {
  auto pending = client.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return parse_body(response);
}

// An id as one path segment; an empty one would address the listing, so it is refused as the
// SDK refuses it.
std::string segment(std::string_view name, const std::string& id) {
  if (id.empty())
    throw zintra_core::ValueError("Expected a non-empty value for `" + std::string(name) + "` but received " +
                                  pyfmt::repr(id));
  return transport::quote_path_segment(id);
}

// The keywords that are call options, not parameters of the request.
bool is_call_option(std::string_view key) {
  return key == "extra_headers" || key == "extra_query" || key == "extra_body" || key == "timeout" || key == "betas";
}

// Moves the request's own parameters (and the entries of "extra_body") out of `params` into the
// fields of a form; the call options stay.
void move_into_form(Kwargs& params, transport::MultipartEncoder& form) {
  // A form value as the SDKs write it: text as is, booleans in lower case, a list as one field
  // "name[]" per item.
  auto text = [](const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
    return value.dump();
  };
  auto add = [&](const std::string& name, const Json& value) {
    if (value.is_null()) return;  // the SDK's Omit
    if (value.is_array()) {
      for (const auto& item : value) form.add_field(name + "[]", text(item));
    } else {
      form.add_field(name, text(value));
    }
  };
  for (const auto& key : params.keys()) {
    if (is_call_option(key)) continue;
    if (auto value = params.pop(key)) add(key, *value);
  }
  if (auto extra = params.pop("extra_body"); extra && extra->is_object())
    for (auto it = extra->begin(); it != extra->end(); ++it) add(it.key(), it.value());
}

// A POST of `files` as "files[]" parts with the parameters as form fields.
ApiRequest skill_upload(std::string path, std::vector<FileUpload>& files, Kwargs params) {
  if (params.contains("files"))
    throw zintra_core::TypeError("create() got multiple values for keyword argument 'files'");
  transport::MultipartEncoder form;
  move_into_form(params, form);
  for (const auto& file : files) form.add_file("files[]", file.filename, file.content_type, file.data);
  return ApiRequest{.method = "POST", .path = std::move(path), .raw_body = std::pair{form.content_type(), form.body()},
                    .params = std::move(params), .extra_betas = {kSkillsBeta}};
}

// Scheme, host and port of a URL, the default port filled in; nullopt for a URL that has none.
std::optional<std::tuple<std::string, std::string, int>> origin_of(std::string_view url) {
  try {
    auto parts = transport::urlsplit(url);
    auto host = parts.hostname();
    const std::string scheme = parts.scheme;  // lower-cased by the splitter
    if (!host || (scheme != "http" && scheme != "https")) return std::nullopt;
    int port = parts.port().value_or(scheme == "https" ? 443 : 80);
    return std::tuple{scheme, *host, port};
  } catch (const zintra_core::ValueError&) {
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paging

PagedItems::PagedItems(AsyncAnthropic& client, std::string path, Kwargs params, std::vector<std::string> extra_betas)
    : client_(client), path_(std::move(path)), params_(std::move(params)), extra_betas_(std::move(extra_betas)) {}

Task<std::optional<Json>> PagedItems::next() {
  while (index_ >= page_.size()) {
    if (finished_) co_return std::nullopt;
    Kwargs params = params_;
    if (token_) params.update("page", *token_);
    ApiRequest api{.method = "GET", .path = path_, .params = std::move(params), .extra_betas = extra_betas_};
    auto pending = call_json(client_, std::move(api));
    Json body = co_await std::move(pending);
    ++pages_read_;
    const bool object = body.is_object();
    page_ = object && body.contains("data") && body["data"].is_array() ? body["data"] : Json::array();
    index_ = 0;
    const Json next_page = object && body.contains("next_page") ? body["next_page"] : Json(nullptr);
    const Json has_more = object && body.contains("has_more") ? body["has_more"] : Json(nullptr);
    if (!next_page.is_string() || next_page.get_ref<const std::string&>().empty() ||
        (has_more.is_boolean() && !has_more.get<bool>())) {
      finished_ = true;
      continue;
    }
    std::string token = next_page.get<std::string>();
    // A token that comes back would read the same pages forever.
    if (std::find(tokens_seen_.begin(), tokens_seen_.end(), token) != tokens_seen_.end()) {
      finished_ = true;
      continue;
    }
    tokens_seen_.push_back(token);
    token_ = std::move(token);
  }
  co_return page_[index_++];
}

// ---------------------------------------------------------------------------------------------
// Message Batches

BatchResultsStream::BatchResultsStream(std::shared_ptr<transport::HttpClient> client,
                                       std::unique_ptr<transport::ResponseStream> body)
    : client_(std::move(client)), lines_(std::move(body)) {}

BatchResultsStream::~BatchResultsStream() = default;

Task<std::optional<Json>> BatchResultsStream::next() {
  auto reading = lines_.next();
  co_return co_await std::move(reading);
}

Task<Json> BetaMessageBatches::create(Kwargs params) {
  ApiRequest api{.method = "POST", .path = "v1/messages/batches", .body = Json::object(), .params = std::move(params),
                 .extra_betas = {kMessageBatchesBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaMessageBatches::retrieve(const std::string& batch_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/messages/batches/" + segment("message_batch_id", batch_id),
                 .params = std::move(params), .extra_betas = {kMessageBatchesBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaMessageBatches::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/messages/batches", .params = std::move(params),
                 .extra_betas = {kMessageBatchesBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaMessageBatches::cancel(const std::string& batch_id, Kwargs params) {
  // A POST without a body, as the SDKs send it.
  ApiRequest api{.method = "POST", .path = "v1/messages/batches/" + segment("message_batch_id", batch_id) + "/cancel",
                 .params = std::move(params), .extra_betas = {kMessageBatchesBeta}};
  return call_json(client_, std::move(api));
}

Task<std::unique_ptr<BatchResultsStream>> BetaMessageBatches::results(std::string batch_id, Kwargs params) {
  const std::string path = "v1/messages/batches/" + segment("message_batch_id", batch_id);
  auto retrieving = retrieve(batch_id);
  Json batch = co_await std::move(retrieving);
  const Json results_url = batch.is_object() && batch.contains("results_url") ? batch["results_url"] : Json(nullptr);
  if (!results_url.is_string() || results_url.get_ref<const std::string&>().empty()) {
    const Json status = batch.is_object() && batch.contains("processing_status") ? batch["processing_status"] : Json(nullptr);
    std::string message = "No `results_url` for the given batch; Has it finished processing? " + pyfmt::str(status);
    // The status is the server's text: one that repeats the key must not carry it into the error.
    if (const auto& key = client_.options().api_key) zintra_core::text::blank_secret(message, key->get_secret_value());
    throw ExternalError(std::string(errors::anthropic::kAnthropicError), std::move(message), Json::object(),
                        error_bases(errors::anthropic::kAnthropicError));
  }
  ApiRequest api{.method = "GET", .path = path + "/results", .params = std::move(params),
                 .extra_betas = {kMessageBatchesBeta}, .headers = {{"Accept", "application/binary"}},
                 .max_response_bytes = client_.options().max_download_bytes};
  // The key goes with the request: a results URL elsewhere than the configured origin is not
  // followed, the batch's results path on the base URL is asked instead.
  const std::string& url = results_url.get_ref<const std::string&>();
  auto origin = origin_of(url);
  if (origin && origin == origin_of(client_.base_url())) api.url = url;
  auto opening = client_.send_body_stream(std::move(api));
  AsyncAnthropic::OpenBody opened = co_await std::move(opening);
  co_return std::make_unique<BatchResultsStream>(std::move(opened.client), std::move(opened.body));
}

// ---------------------------------------------------------------------------------------------
// Files

Task<Json> BetaFiles::upload(FileUpload file, Kwargs params) {
  if (params.contains("file")) throw zintra_core::TypeError("upload() got multiple values for keyword argument 'file'");
  transport::MultipartEncoder form;
  move_into_form(params, form);
  form.add_file("file", file.filename, file.content_type, file.data);
  ApiRequest api{.method = "POST", .path = "v1/files", .raw_body = std::pair{form.content_type(), form.body()},
                 .params = std::move(params), .extra_betas = {kFilesBeta}};
  return call_json(client_, std::move(api));
}

std::unique_ptr<PagedItems> BetaFiles::list(Kwargs params) {
  return std::make_unique<PagedItems>(client_, "v1/files", std::move(params), std::vector<std::string>{kFilesBeta});
}

Task<Json> BetaFiles::retrieve_metadata(const std::string& file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/files/" + segment("file_id", file_id), .params = std::move(params),
                 .extra_betas = {kFilesBeta}};
  return call_json(client_, std::move(api));
}

Task<std::string> BetaFiles::download(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/files/" + segment("file_id", file_id) + "/content",
                 .params = std::move(params), .extra_betas = {kFilesBeta},
                 .headers = {{"Accept", "application/binary"}},
                 .max_response_bytes = client_.options().max_download_bytes};
  auto pending = client_.send(std::move(api));
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

Task<Json> BetaFiles::del(const std::string& file_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "v1/files/" + segment("file_id", file_id), .params = std::move(params),
                 .extra_betas = {kFilesBeta}};
  return call_json(client_, std::move(api));
}

// ---------------------------------------------------------------------------------------------
// Skills and their versions

Task<Json> BetaSkills::create(std::vector<FileUpload> files, Kwargs params) {
  return call_json(client_, skill_upload("v1/skills", files, std::move(params)));
}

Task<Json> BetaSkills::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/skills", .params = std::move(params), .extra_betas = {kSkillsBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaSkills::retrieve(const std::string& skill_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/skills/" + segment("skill_id", skill_id), .params = std::move(params),
                 .extra_betas = {kSkillsBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaSkills::del(const std::string& skill_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "v1/skills/" + segment("skill_id", skill_id), .params = std::move(params),
                 .extra_betas = {kSkillsBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaSkillVersions::list(const std::string& skill_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/skills/" + segment("skill_id", skill_id) + "/versions",
                 .params = std::move(params), .extra_betas = {kSkillsBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaSkillVersions::create(const std::string& skill_id, std::vector<FileUpload> files, Kwargs params) {
  return call_json(client_, skill_upload("v1/skills/" + segment("skill_id", skill_id) + "/versions", files, std::move(params)));
}

Task<Json> BetaSkillVersions::retrieve(const std::string& version, const std::string& skill_id, Kwargs params) {
  ApiRequest api{.method = "GET",
                 .path = "v1/skills/" + segment("skill_id", skill_id) + "/versions/" + segment("version", version),
                 .params = std::move(params), .extra_betas = {kSkillsBeta}};
  return call_json(client_, std::move(api));
}

Task<Json> BetaSkillVersions::del(const std::string& version, const std::string& skill_id, Kwargs params) {
  ApiRequest api{.method = "DELETE",
                 .path = "v1/skills/" + segment("skill_id", skill_id) + "/versions/" + segment("version", version),
                 .params = std::move(params), .extra_betas = {kSkillsBeta}};
  return call_json(client_, std::move(api));
}

}  // namespace zintra_clients::anthropic
