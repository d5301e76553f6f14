#pragma once
// GoogleLMInvoker: Gemini models through the Gemini API (an API key) or Vertex AI (service-account
// credentials), over our client layer zintra_clients/google/client.hpp (fake routes in
// tests/support/google_fake.hpp).
//
//   auto invoker = GoogleLMInvoker::create({.model_name = "gemini-2.5-flash", .api_key = SecretStr("AIza...")});
//   LMOutput out = syncify(invoker->invoke("Hello"));
//
// Construction: thinking is required for "-pro" models (on by default for them, off for others);
// a "-image" model generates images; the deprecated `data_stores` become a data-store native tool.
// The client parameters hold the caller's `model_kwargs`, "http_options" with the retry
// configuration's timeout in milliseconds, and the authentication entries; one client is made on
// first use and kept. The built-in request configuration holds one tool record (function
// declarations and native tools), the response schema and the thinking settings.
//
// Parsing (src/zintra_ridizirad/lm_invoker/google/response.cpp): every part of every candidate in
// order (text or structured output, tool call with its thought signature, thought, executable code
// and its result, inline images when image generation is on), then grounding citations, then
// usage and finish details. A streamed call gives the same output as a standard call of the same
// content: text parts join into one item per response block, and a block closes before a tool
// call, a thought or executable code.
//
// Before each attempt's formatting, adjacent tool-result messages are merged, and when automatic
// upload is on and the messages measure MAX_INLINE_ATTACHMENT_SIZE_MB or more (attachments by
// their raw bytes), every inline attachment is uploaded through `file()` (files.cpp), at
// most `max_concurrency` at a time; the request then names the uploaded files. The first failed
// upload cancels and joins the others and is raised. Batches (`batch()`), files (`file()`) and
// file-search stores (`data_store()`) are the namespaces of operations/*/google_*.hpp.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"

namespace zintra_clients::google {
class Client;
}

namespace zintra_ridizirad::lm_invoker::operations {
namespace batch_operations {
class GoogleBatchOperations;
}
namespace data_store_operations {
class GoogleDataStoreOperations;
}
namespace file_operations {
class GoogleFileOperations;
}
}  // namespace zintra_ridizirad::lm_invoker::operations

namespace zintra_ridizirad::lm_invoker {

// A model whose name contains it requires thinking.
inline constexpr const char* REQUIRE_THINKING_MODEL_SUBSTRING = "-pro";
// A model whose name contains it generates images.
inline constexpr const char* IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
// Input size, in megabytes, from which attachments are uploaded instead of inlined.
inline constexpr int MAX_INLINE_ATTACHMENT_SIZE_MB = 100;

// MAX_INLINE_ATTACHMENT_SIZE_MB, or its test replacement while one is installed.
double inline_attachment_threshold_mb() noexcept;
// The MIME type sent for YouTube links.
inline constexpr const char* YOUTUBE_DEFAULT_MIME_TYPE = "video/mp4";

// Google URL patterns.
struct URLPattern {
  // A YouTube video or short link, matched whole and without regard to case: an optional
  // "http://" or "https://", an optional "www." or "m.", "youtube.com" or "youtu.be", and an
  // optional path.
  static bool is_youtube(std::string_view url);
};

class GoogleLMInvoker : public BaseLMInvoker {
 public:
  using ThinkingOption = std::variant<bool, schema::ThinkingConfig, zintra_core::Json>;

  struct Options {
    std::string model_name;
    std::optional<zintra_core::SecretStr> api_key;       // the Gemini API
    std::optional<std::string> credentials_path;         // Vertex AI: a service-account key file
    std::optional<zintra_core::Json> credentials_info;   // Vertex AI: its contents
    std::optional<std::string> project_id;               // Vertex AI; else the credentials' project
    std::string location = "us-central1";                // Vertex AI
    zintra_core::Kwargs model_kwargs;                    // further keyword arguments of the client
    // Unset: on exactly for "-pro" models. Replaces `common.thinking`.
    std::optional<ThinkingOption> thinking;
    // Deprecated: pass NativeTool::data_store(...) in the tools instead.
    schema::AttachmentStoreList data_stores;
    // Unset: on for the Gemini API, off for Vertex AI (which refuses it on).
    std::optional<std::variant<bool, schema::AutoUploadConfig>> auto_upload;
    LMInvokerOptions common;
  };

  static std::shared_ptr<GoogleLMInvoker> create(Options options) { return make<GoogleLMInvoker>(std::move(options)); }
  // The constructor's keywords: model_name, api_key, credentials_path, credentials_info,
  // project_id, location, model_kwargs, the common ones (thinking: a null is "not given"),
  // data_stores, auto_upload. Anything else: TypeError "GoogleLMInvoker.__init__() got an
  // unexpected keyword argument 'x'".
  static std::shared_ptr<GoogleLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  // Only stores (the thinking rule is checked here, before anything else is built).
  GoogleLMInvoker(Passkey key, Options options);
  ~GoogleLMInvoker() override;

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // Whether the client parameters select Vertex AI.
  bool is_vertex() const;
  bool image_generation() const noexcept { return image_generation_; }
  const std::vector<schema::AttachmentStore>& data_stores() const noexcept { return data_stores_; }
  const zintra_core::Kwargs& client_params() const noexcept { return client_params_; }
  const schema::AutoUploadConfig& auto_upload() const noexcept { return auto_upload_; }
  // The one client of this invoker, made from the client parameters on first use.
  zintra_clients::google::Client& client() const;
  // Deprecated: replaces the data stores and rebuilds the configuration. All or nothing: when the
  // rebuild is refused, the data stores, the native tools and the configuration stay as they were.
  void set_data_stores(std::vector<schema::AttachmentStore> data_stores);

  // Thinking for `model_name`: unset gives enabled exactly for "-pro" models; a disabled thinking
  // for such a model raises RidiziradValueError.
  static schema::ThinkingConfig build_thinking_config(const std::string& model_name,
                                                      const std::optional<ThinkingOption>& thinking);

 protected:
  friend class GoogleLMInvokerProbe;  // the formatting tests
  friend class operations::batch_operations::GoogleBatchOperations;  // prepares requests as a call does

  std::unique_ptr<operations::batch_operations::BatchOperations> make_batch_operations() override;
  std::unique_ptr<operations::data_store_operations::DataStoreOperations> make_data_store_operations() override;
  std::unique_ptr<operations::file_operations::FileOperations> make_file_operations() override;

  std::string get_otel_provider_name() const override;
  void build_config() override;
  void initialize_provider() override;

  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> handle_system_message(
      std::vector<schema::Message> messages) const override;
  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
  zintra_core::Task<std::vector<schema::Message>> prepare_messages(std::vector<schema::Message> messages) override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  zintra_core::Json parse_tool_result(const schema::ToolResult& content) const override;
  zintra_core::Json parse_thinking(const schema::Thinking& content) const override;
  zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const override;

  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;
  zintra_core::Task<std::int64_t> do_count_input_tokens(zintra_core::Json messages,
                                                        const zintra_core::Kwargs& config) override;
  zintra_core::Task<schema::ContextWindow> do_get_context_window() override;

 public:
  // ---- Automatic upload (files.cpp) ----
  // Where an inline attachment stands: message index, content index, and the attachment.
  struct UploadItem {
    std::size_t message_index = 0;
    std::size_t content_index = 0;
    std::shared_ptr<schema::Attachment> attachment;
  };
  // The inline attachments (non-empty data) of `messages` in message and content order, when
  // automatic upload is on and the messages measure inline_attachment_threshold_mb() or more
  // (logged at info); else none, and the size is not measured when the upload is off.
  std::vector<UploadItem> get_upload_items(const std::vector<schema::Message>& messages) const;
  // Copies of `messages` in which each item's attachment is replaced by its upload.
  zintra_core::Task<std::vector<schema::Message>> auto_upload(std::vector<schema::Message> messages,
                                                              std::vector<UploadItem> upload_items);

  // ---- Reply parsing (response.cpp); public so tests can drive replies without a server ----
  // A whole reply: every part, then citations, then usage and finish details.
  zintra_core::Task<void> process_standard_output(const zintra_core::Json& response, schema::LMOutput& output) const;
  // The same for a reply of the common shape (plain text parts, finish, usage; no response
  // schema), read from its text without a tree. False, with nothing added, for any other reply:
  // that one goes to process_standard_output.
  bool read_plain_reply(std::string_view body, schema::LMOutput& output) const;
  // One streamed chunk: the parts (events through `streamer`), citations into the buffer, usage.
  zintra_core::Task<void> process_stream_chunk(const zintra_core::Json& chunk, schema::LMOutput& output,
                                               schema::StreamBuffer& buffer,
                                               output_transformer::OutputTransformerChain& streamer) const;
  // The end of a stream: the open response block closed, the buffered citations added.
  zintra_core::Task<void> finish_stream(schema::LMOutput& output, schema::StreamBuffer& buffer,
                                        output_transformer::OutputTransformerChain& streamer) const;
  // Grounding citations of the first candidate: into `buffer` when given, else the output.
  void process_citation(const zintra_core::Json& response, schema::LMOutput& output,
                        schema::StreamBuffer* buffer = nullptr) const;
  // Usage and finish details.
  void process_analytics(const zintra_core::Json& response, schema::LMOutput& output) const;

 private:
  void handle_deprecated_features();
  void validate_config() const;
  zintra_core::Task<void> process_part(const zintra_core::Json& part, schema::LMOutput& output,
                                       schema::StreamBuffer* buffer,
                                       output_transformer::OutputTransformerChain* streamer) const;
  zintra_core::Task<void> flush_text_buffer(schema::StreamBuffer* buffer, schema::LMOutput& output,
                                            output_transformer::OutputTransformerChain* streamer) const;
  // A streamed piece of text into the open response block (started on its first piece).
  zintra_core::Task<void> stream_text(const std::string& text, schema::StreamBuffer& buffer,
                                      output_transformer::OutputTransformerChain& streamer) const;

  schema::ThinkingConfig thinking_config_;
  bool image_generation_ = false;
  bool image_generation_tool_ = false;  // an image-generation tool is configured
  std::vector<schema::AttachmentStore> data_stores_;
  std::optional<zintra_core::SecretStr> api_key_;
  std::optional<std::string> credentials_path_;
  std::optional<zintra_core::Json> credentials_info_;
  std::optional<std::string> project_id_;
  std::string location_;
  zintra_core::Kwargs model_kwargs_;
  std::optional<std::variant<bool, schema::AutoUploadConfig>> auto_upload_option_;
  zintra_core::Kwargs client_params_;
  schema::AutoUploadConfig auto_upload_;
  // Made on first use; copies of the invoker share it.
  std::shared_ptr<detail::OwnedOnce<zintra_clients::google::Client>> client_;
};

}  // namespace zintra_ridizirad::lm_invoker
