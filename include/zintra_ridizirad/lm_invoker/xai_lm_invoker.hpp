#pragma once
// XAILMInvoker: xAI's Grok models through our gRPC client layer (zintra_clients/xai/client.hpp).
//
//   auto invoker = XAILMInvoker::create({.model_name = "grok-4", .api_key = SecretStr("xai-...")});
//
// The invoker keeps no client: every operation builds an `xai::AsyncClient` from `client_params()`
// on the executor it runs on, so a client configuration is ignored (with the base's warning) and
// there is nothing to release. The client parameters are the caller's `model_kwargs` (the
// client's own keywords: "api_host", "use_insecure_channel", "metadata", ...), then "timeout" (the
// retry configuration's) and "channel_options": the caller's, in their order, ending with
// ["grpc.enable_retries", 0] in place of any the caller gave, so that retrying is left to the
// retry configuration alone (channel options of another shape raise the client's TypeError here);
// a non-empty `api_key` is kept as a SecretStr handle under "api_key", never in the JSON part.
// Without a key the client reads XAI_API_KEY. Clients of the same parameters share a channel
// (the layer keeps a few), so a client per call costs no connection.
//
// A model whose name contains "-image" (case-sensitive) generates images: it gets the
// image-generation native tool (with a warning when the caller did not pass it) and the built-in
// configuration asks for base64 images. The built-in configuration holds, in this order, "tools"
// (function tools, then the native ones: code execution, web search or X search by the tool's
// "search_type"), "response_format" (a JSON-schema format carrying the schema as JSON text), either
// "image_format" or the thinking keywords and "reasoning_effort", and "include" with the code
// interpreter.
//
// Messages become xAI chat messages in the API's field names, one per message and in place (the
// system message too): texts, images (data URLs or addresses) and files (bytes, addresses or
// uploaded ids) as contents. Where content cannot carry them, the API's own fields do: tool calls
// go into the assistant message's "tool_calls" (client-side calls, arguments as JSON text),
// reasoning into its "reasoning_content" (several joined in order), and each tool result becomes a
// ROLE_TOOL message of its own carrying the call's id, at its place, so parallel results stay
// matched. An uploaded file is a file content of its id. An assistant message without text gets
// one empty text content, as a replayed response has.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/mixin/streaming_buffer_mixin.hpp"

namespace zintra_clients::xai {
struct ChatChunk;
struct ChatResponse;
struct ChatStreamItem;
struct ImageResponse;
struct Usage;
class AsyncClient;
}  // namespace zintra_clients::xai

namespace zintra_ridizirad::lm_invoker::xai {

// A model whose name contains it (case-sensitive) is an image-generation model.
inline constexpr const char* IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
// The image format asked of image generation.
inline constexpr const char* DEFAULT_IMAGE_RESPONSE_FORMAT = "base64";
// The client layer's tool-call type of server-side code execution.
inline constexpr int CODE_EXECUTION_TOOL_CALL_TYPE = 4;

}  // namespace zintra_ridizirad::lm_invoker::xai

namespace zintra_ridizirad::lm_invoker {

class XAILMInvoker : public BaseLMInvoker, public mixin::StreamingBufferMixin {
 public:
  struct Options {
    std::string model_name;
    // Unset or empty: the client reads XAI_API_KEY.
    std::optional<zintra_core::SecretStr> api_key;
    // Further client keywords; copied, never written to.
    zintra_core::Kwargs model_kwargs;
    LMInvokerOptions common;
  };

  static std::shared_ptr<XAILMInvoker> create(Options options) { return make<XAILMInvoker>(std::move(options)); }
  // The constructor's keywords: model_name, api_key, model_kwargs and the common ones (a JSON null
  // is "not given"). Anything else: TypeError "XAILMInvoker.__init__() got an unexpected keyword
  // argument 'x'".
  static std::shared_ptr<XAILMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  // Only stores (and decides image_generation()); the client parameters are made by
  // initialize_provider(), after the configuration was built.
  XAILMInvoker(Passkey key, Options options);
  ~XAILMInvoker() override;

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }
  const schema::ThinkingConfig& thinking() const override { return BaseLMInvoker::thinking(); }

  // Whether the model name contains xai::IMAGE_GENERATION_MODEL_SUBSTRING.
  bool image_generation() const noexcept { return image_generation_; }
  // The keywords of every client this invoker builds (xai::AsyncClient::from_kwargs).
  const zintra_core::Kwargs& client_params() const noexcept { return client_params_; }
  // The names of the function tools; tool calls of other names are not reported.
  const std::set<std::string>& tool_names() const noexcept { return tool_names_; }

 protected:
  friend class XAILMInvokerProbe;  // the formatting tests

  void build_config() override;
  void initialize_provider() override;

  // xai::chat::tool(name, description, input schema).
  static zintra_core::Json format_tool(const zintra_core::Tool& tool);
  // The layer's server-side tool, or nullopt for a type that is no chat tool (image generation).
  static std::optional<zintra_core::Json> format_native_tool(const schema::NativeTool& native_tool);
  // {"format_type": "FORMAT_TYPE_JSON_SCHEMA", "schema": <the schema as Python's json.dumps
  // writes it>}; a model class gives its JSON schema.
  static zintra_core::Json format_response_schema(const schema::ResponseSchema& response_schema);

  zintra_core::Task<schema::ContextWindow> do_get_context_window() override;

  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
  zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const override;
  // The reasoning text, for the message's "reasoning_content".
  zintra_core::Json parse_thinking(const schema::Thinking& content) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  // An entry of the message's "tool_calls".
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  // A ROLE_TOOL message answering the call's id.
  zintra_core::Json parse_tool_result(const schema::ToolResult& content) const override;

  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;

  // ---- The calls and their output (calls.cpp) ----
  // Each attempt builds its own client: the image call when the image-generation tool is set
  // (streaming is never asked then), else a chat sampled or streamed.
  zintra_core::Task<schema::LMOutput> invoke_image_generation(zintra_clients::xai::AsyncClient& client,
                                                              const zintra_core::Json& messages,
                                                              const zintra_core::Kwargs& config);
  // In the order thinking, text or structured output, tool calls, code execution, attachments,
  // citations, then finish details and usage.
  schema::LMOutput process_standard_output(const zintra_clients::xai::ChatResponse& result) const;
  // The image reply: its one attachment and its usage.
  schema::LMOutput process_standard_output(const zintra_clients::xai::ImageResponse& result) const;
  // Reads the chat stream to its end. The stream's reply stays readable after the last item.
  zintra_core::Task<schema::LMOutput> process_streaming_output(
      zintra_clients::transport::AsyncStream<zintra_clients::xai::ChatStreamItem>& stream,
      output_transformer::OutputTransformerChain& streamer);
  zintra_core::Task<void> process_thinking_delta(const zintra_clients::xai::ChatChunk& chunk, schema::StreamBuffer& buffer,
                                                 schema::LMOutput& output,
                                                 output_transformer::OutputTransformerChain& streamer);
  zintra_core::Task<void> process_text_delta(const zintra_clients::xai::ChatChunk& chunk, schema::StreamBuffer& buffer,
                                             schema::LMOutput& output,
                                             output_transformer::OutputTransformerChain& streamer);
  zintra_core::Task<void> process_tool_call_delta(const zintra_clients::xai::ChatChunk& chunk,
                                                  schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                  output_transformer::OutputTransformerChain& streamer);
  void process_text(const zintra_clients::xai::ChatResponse& result, schema::LMOutput& output) const;
  void process_tool_calls(const zintra_clients::xai::ChatResponse& item, schema::LMOutput& output) const;
  void process_code_exec_results(const zintra_clients::xai::ChatResponse& item, schema::LMOutput& output) const;
  void process_thinkings(const zintra_clients::xai::ChatResponse& item, schema::LMOutput& output) const;
  void process_attachments(const zintra_clients::xai::ImageResponse& result, schema::LMOutput& output) const;
  void process_analytics(const zintra_clients::xai::ChatResponse& response, schema::LMOutput& output) const;
  void process_citations(const zintra_clients::xai::ChatResponse& response, schema::LMOutput& output) const;
  // The token usage of a reply's counts (every reply has them; zero when it sent none).
  void process_usage(const zintra_clients::xai::Usage& usage, schema::LMOutput& output) const;

  // XAIFileOperations (xai/file_operations.cpp).
  std::unique_ptr<operations::file_operations::FileOperations> make_file_operations() override;

 private:
  bool image_generation_;
  std::optional<zintra_core::SecretStr> api_key_;
  zintra_core::Kwargs model_kwargs_;
  zintra_core::Kwargs client_params_;
  std::set<std::string> tool_names_;
};

}  // namespace zintra_ridizirad::lm_invoker
