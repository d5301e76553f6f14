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

using provider::path_segment;

// A POST of `files` as "files[]" parts with the parameters as form fields.
ApiRequest skill_upload(std::string path, std::vector<FileUpload>& files, Kwargs params) {
  if (params.contains("files"))
    throw zintra_core::TypeError("create() got multiple values for keyword argument 'files'");
  transport::MultipartEncoder form;
  provider::move_params_into_form(params, form, {"betas"});
  for (const auto& file : files) form.add_file("files[]", file.filename, file.content_type, file.data);
  return ApiRequest{.method = "POST", .path = std::move(path), .raw_body = std::pair{form.content_type(), std::move(form).body()},
                    .params = std::move(params)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paging

// Each further page is asked for with "page" = the previous page's "next_page": a token that
// names the page after, so a repeated token ends the listing after the page that gave it.
PagedItems::PagedItems(AsyncAnthropic& client, std::string path, Kwargs params, std::vector<std::string> extra_betas)
    : provider::Pager(
          [&client, path = std::move(path), params = std::move(params),
           betas = std::move(extra_betas)](const std::optional<std::string>& token) -> Task<Json> {
            Kwargs page_params = params;
            if (token) page_params.update("page", *token);
            return client.send_json(ApiRequest{.method = "GET", .path = path, .params = std::move(page_params)}, betas);
          },
          [](Json& body) {
            PageItems page;
            const bool object = body.is_object();
            if (object && body.contains("data") && body["data"].is_array()) page.items = std::move(body["data"]);
            const Json next_page = object && body.contains("next_page") ? body["next_page"] : Json(nullptr);
            const Json has_more = object && body.contains("has_more") ? body["has_more"] : Json(nullptr);
            if (next_page.is_string() && !next_page.get_ref<const std::string&>().empty())
              page.next = next_page.get<std::string>();
            page.has_more = !(has_more.is_boolean() && !has_more.get<bool>());
            return page;
          },
          OnRepeat::KeepPage) {}

// ---------------------------------------------------------------------------------------------
// Message Batches

Task<Json> BetaMessageBatches::create(Kwargs params) {
  ApiRequest api{.method = "POST", .path = "v1/messages/batches", .body = Json::object(), .params = std::move(params)};
  return client_.send_json(std::move(api), {kMessageBatchesBeta});
}

Task<Json> BetaMessageBatches::retrieve(std::string batch_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/messages/batches/" + path_segment("message_batch_id", batch_id),
                 .params = std::move(params)};
  return client_.send_json(std::move(api), {kMessageBatchesBeta});
}

Task<Json> BetaMessageBatches::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/messages/batches", .params = std::move(params)};
  return client_.send_json(std::move(api), {kMessageBatchesBeta});
}

Task<Json> BetaMessageBatches::cancel(std::string batch_id, Kwargs params) {
  // A POST without a body, as the SDKs send it.
  ApiRequest api{.method = "POST", .path = "v1/messages/batches/" + path_segment("message_batch_id", batch_id) + "/cancel",
                 .params = std::move(params)};
  return client_.send_json(std::move(api), {kMessageBatchesBeta});
}

Task<std::unique_ptr<BatchResultsStream>> BetaMessageBatches::results(std::string batch_id, Kwargs params) {
  const std::string path = "v1/messages/batches/" + path_segment("message_batch_id", batch_id);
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
  ApiRequest api = client_.core().as_download({.method = "GET", .path = path + "/results", .params = std::move(params)});
  // The key goes with the request: a results URL elsewhere than the configured origin is not
  // followed, the batch's results path on the base URL is asked instead.
  const std::string& url = results_url.get_ref<const std::string&>();
  if (client_.core().same_origin(url)) api.url = url;
  auto opening = client_.send_body_stream(std::move(api), {kMessageBatchesBeta});
  AsyncAnthropic::OpenBody opened = co_await std::move(opening);
  // Redirects are not followed (the key would go with them), so a results URL answering one has
  // no results here: that is a failure of the call, not an empty batch.
  if (const int status = opened.body->status_code(); status < 200 || status >= 300) {
    auto reading = opened.body->read_all();
    transport::Response response = co_await std::move(reading);
    throw make_status_error(response, opened.secrets);
  }
  co_return std::make_unique<BatchResultsStream>(std::move(opened.client), std::move(opened.body));
}

// ---------------------------------------------------------------------------------------------
// Files

Task<Json> BetaFiles::upload(FileUpload file, Kwargs params) {
  if (params.contains("file")) throw zintra_core::TypeError("upload() got multiple values for keyword argument 'file'");
  transport::MultipartEncoder form;
  provider::move_params_into_form(params, form, {"betas"});
  form.add_file("file", file.filename, file.content_type, file.data);
  ApiRequest api{.method = "POST", .path = "v1/files", .raw_body = std::pair{form.content_type(), std::move(form).body()},
                 .params = std::move(params)};
  return client_.send_json(std::move(api), {kFilesBeta});
}

std::unique_ptr<PagedItems> BetaFiles::list(Kwargs params) {
  return std::make_unique<PagedItems>(client_, "v1/files", std::move(params), std::vector<std::string>{kFilesBeta});
}

Task<Json> BetaFiles::retrieve_metadata(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/files/" + path_segment("file_id", file_id), .params = std::move(params)};
  return client_.send_json(std::move(api), {kFilesBeta});
}

Task<std::string> BetaFiles::download(std::string file_id, Kwargs params) {
  ApiRequest api = client_.core().as_download(
      {.method = "GET", .path = "v1/files/" + path_segment("file_id", file_id) + "/content", .params = std::move(params)});
  auto pending = client_.send(std::move(api), {kFilesBeta});
  transport::Response response = co_await std::move(pending);
  co_return std::move(response.body);
}

Task<Json> BetaFiles::del(std::string file_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "v1/files/" + path_segment("file_id", file_id), .params = std::move(params)};
  return client_.send_json(std::move(api), {kFilesBeta});
}

// ---------------------------------------------------------------------------------------------
// Skills and their versions

Task<Json> BetaSkills::create(std::vector<FileUpload> files, Kwargs params) {
  return client_.send_json(skill_upload("v1/skills", files, std::move(params)), {kSkillsBeta});
}

Task<Json> BetaSkills::list(Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/skills", .params = std::move(params)};
  return client_.send_json(std::move(api), {kSkillsBeta});
}

Task<Json> BetaSkills::retrieve(std::string skill_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/skills/" + path_segment("skill_id", skill_id), .params = std::move(params)};
  return client_.send_json(std::move(api), {kSkillsBeta});
}

Task<Json> BetaSkills::del(std::string skill_id, Kwargs params) {
  ApiRequest api{.method = "DELETE", .path = "v1/skills/" + path_segment("skill_id", skill_id), .params = std::move(params)};
  return client_.send_json(std::move(api), {kSkillsBeta});
}

Task<Json> BetaSkillVersions::list(std::string skill_id, Kwargs params) {
  ApiRequest api{.method = "GET", .path = "v1/skills/" + path_segment("skill_id", skill_id) + "/versions",
                 .params = std::move(params)};
  return client_.send_json(std::move(api), {kSkillsBeta});
}

Task<Json> BetaSkillVersions::create(std::string skill_id, std::vector<FileUpload> files, Kwargs params) {
  return client_.send_json(skill_upload("v1/skills/" + path_segment("skill_id", skill_id) + "/versions", files, std::move(params)),
                           {kSkillsBeta});
}

Task<Json> BetaSkillVersions::retrieve(std::string version, std::string skill_id, Kwargs params) {
  ApiRequest api{.method = "GET",
                 .path = "v1/skills/" + path_segment("skill_id", skill_id) + "/versions/" + path_segment("version", version),
                 .params = std::move(params)};
  return client_.send_json(std::move(api), {kSkillsBeta});
}

Task<Json> BetaSkillVersions::del(std::string version, std::string skill_id, Kwargs params) {
  ApiRequest api{.method = "DELETE",
                 .path = "v1/skills/" + path_segment("skill_id", skill_id) + "/versions/" + path_segment("version", version),
                 .params = std::move(params)};
  return client_.send_json(std::move(api), {kSkillsBeta});
}

}  // namespace zintra_clients::anthropic
