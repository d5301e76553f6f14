#pragma once
// BedrockLMInvoker: language models hosted on AWS Bedrock, through the Converse API of our AWS
// client layer (zintra_clients/aws/client.hpp).
//
//   auto invoker = BedrockLMInvoker::create({.model_name = "anthropic.claude-3-5-sonnet-20240620-v1:0"});
//
// The invoker keeps no client of the client lifecycle: its calls take a Bedrock runtime client of
// `session()` with `client_kwargs()`, the same for every call, kept across them (the AWS layer's
// `KeptRuntimeClient`: made again when the endpoint or region variables of the environment change)
// and bound to no executor, so a client configuration is ignored (with the base's warning).
// Credentials not given are left to the AWS layer's own lookup, made as for a fresh client at every
// call (the environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY among others). The client gets no retry or
// timeout setting from the invoker: those come from the retry configuration around each call, and
// client settings (an endpoint, ...) only from `model_kwargs`.
//
// Calls: a standard call is one Converse request, a streamed one a ConverseStream request whose
// text deltas are forwarded as ResponseEvent blocks (one fresh id per text block); tool calls,
// usage and the stop reason emit no events. A stream that ends before "messageStop" closes its
// open block and then fails with botocore's ResponseStreamingError, which is retried. Token
// counts the usage record refuses leave the answer without usage, marked "invalid".
//
// Request configuration: tools go out as {"toolConfig": {"tools": [...]}}; a response schema as one
// forced tool named after the schema's title, whose input the reply carries as the structured
// output. Hyperparameters are sent as top-level Converse fields under their Converse names.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_clients::aws {
class Session;
class KeptRuntimeClient;
}
namespace zintra_clients::transport {
template <class T>
class AsyncStream;
}
namespace zintra_ridizirad::schema {
struct StreamBuffer;
}

namespace zintra_ridizirad::utils {
class Regex;
}

namespace zintra_ridizirad::lm_invoker::bedrock {

// Document names as Bedrock takes them (letters, digits, whitespace and single hyphens): applied
// in order, each (pattern, replacement) replacing every match. Letters and digits are the ASCII
// ones; whitespace is Unicode's (as Python's \s, U+001C to U+001F included).
const std::vector<std::pair<utils::Regex, std::string>>& FILENAME_SANITIZATION_REGEX();
// A filename through the three steps of FILENAME_SANITIZATION_REGEX; nothing is trimmed.
std::string sanitize_document_name(std::string_view filename);
// The "format" Bedrock's enums take for an attachment extension: "jpeg" for "jpg" images, "three_gp"
// for "3gp" videos, any other extension unchanged.
std::string wire_format(std::string_view major_type, std::string_view extension);

}  // namespace zintra_ridizirad::lm_invoker::bedrock

namespace zintra_ridizirad::lm_invoker {

class BedrockLMInvoker : public BaseLMInvoker {
 public:
  struct Options {
    std::string model_name;
    std::optional<std::string> access_key_id;
    std::optional<zintra_core::SecretStr> secret_access_key;
    std::string region_name = "us-east-1";
    // Further keyword arguments of every client (endpoint_url, ...); copied, never written to.
    zintra_core::Kwargs model_kwargs;
    // `thinking` is not a constructor option of this class and stays off.
    LMInvokerOptions common;
  };

  static std::shared_ptr<BedrockLMInvoker> create(Options options) { return make<BedrockLMInvoker>(std::move(options)); }
  // The constructor's keywords: model_name, access_key_id, secret_access_key, region_name,
  // model_kwargs and the common ones except thinking (a JSON null is "not given"). Anything else:
  // TypeError "BedrockLMInvoker.__init__() got an unexpected keyword argument 'x'".
  static std::shared_ptr<BedrockLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  // Only stores; the session and client arguments are made by initialize_provider().
  BedrockLMInvoker(Passkey key, Options options);
  ~BedrockLMInvoker() override;

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // The AWS session every call opens its runtime client from; copies of the invoker share it.
  const zintra_clients::aws::Session& session() const;
  // "service_name", "region_name" and the caller's model_kwargs.
  const zintra_core::Kwargs& client_kwargs() const noexcept;

  // {"toolSpec": {"name", "description", "inputSchema": {"json": input schema}}}.
  static zintra_core::Json format_tool(const zintra_core::Tool& tool);

 protected:
  friend class BedrockLMInvokerProbe;  // the formatting tests

  void build_config() override;
  void initialize_provider() override;

  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> handle_system_message(
      std::vector<schema::Message> messages) const override;
  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  zintra_core::Json parse_tool_result(const schema::ToolResult& content) const override;
  zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const override;

  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;

  // A standard call whose every content is a text (valid UTF-8), made by this class itself rather
  // than a subclass that may format messages its own way: its messages written as the body's text,
  // as the dump of format_messages' tree reads. Any other call as the base makes it.
  zintra_core::Task<schema::LMOutput> invoke_prepared(const std::vector<schema::Message>& messages,
                                                      const zintra_core::Kwargs& config,
                                                      output_transformer::OutputTransformerChain* streamer,
                                                      bool stream) override;
  // False for this class itself, which keeps the base's prepare_messages(); a subclass may not.
  bool prepares_messages() const noexcept override;

  // One Converse call, and the reply read into an output; `config` is do_invoke's and outlives
  // the task.
  zintra_core::Task<schema::LMOutput> invoke_standard(zintra_core::Json messages, const zintra_core::Kwargs& config);
  // The same call from the body's text up to and with its messages (the AWS layer's
  // `converse_text_opening` and the messages written after it).
  zintra_core::Task<schema::LMOutput> invoke_text(std::string body_text, const zintra_core::Kwargs& config);
  // The model name as the calls send it (model_name()'s text, not copied).
  std::string_view model_id_text() const noexcept;
  // A Converse reply's body into an output.
  schema::LMOutput read_reply(const std::string& body) const;
  // A Converse reply body of the common shape (text blocks, integer counts, a text stop reason)
  // read straight into `output` (a fresh one); false for any other, which is read as a tree of
  // its members (`output` may then hold some of its texts).
  bool read_plain_reply(std::string_view body, schema::LMOutput& output) const;
  // One ConverseStream call, read to its last event.
  zintra_core::Task<schema::LMOutput> invoke_streaming(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                       output_transformer::OutputTransformerChain& streamer);
  // The events of a ConverseStream reply ({"<event type>": payload} each) into an output.
  zintra_core::Task<schema::LMOutput> process_stream(zintra_clients::transport::AsyncStream<zintra_core::Json>& events,
                                                     output_transformer::OutputTransformerChain& streamer) const;

  // One content block of a Converse reply.
  void process_text(const zintra_core::Json& content, schema::LMOutput& output) const;
  void process_tool_call(const zintra_core::Json& content, schema::LMOutput& output) const;
  // The stream's block events; the block index they carry is not read.
  static void process_content_block_start(const zintra_core::Json& event, schema::StreamBuffer& buffer);
  zintra_core::Task<void> process_content_block_delta(const zintra_core::Json& event, schema::StreamBuffer& buffer,
                                                      output_transformer::OutputTransformerChain& streamer) const;
  zintra_core::Task<void> process_content_block_stop(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                     output_transformer::OutputTransformerChain& streamer) const;
  zintra_core::Task<void> process_text_delta(const zintra_core::Json& delta, schema::StreamBuffer& buffer,
                                             output_transformer::OutputTransformerChain& streamer) const;
  static void process_tool_call_delta(const zintra_core::Json& delta, schema::StreamBuffer& buffer);
  // `result` holds "usage" (a Converse reply or a "metadata" payload) / "stopReason" (a reply or a
  // "messageStop" payload).
  void process_token_usage(const zintra_core::Json& result, schema::LMOutput& output) const;
  static void process_finish_details(const zintra_core::Json& result, schema::LMOutput& output);

 private:
  std::optional<std::string> access_key_id_;
  std::optional<zintra_core::SecretStr> secret_access_key_;
  std::string region_name_;
  zintra_core::Kwargs model_kwargs_;
  // The runtime client of every call, with its session and keywords; copies of the invoker share it.
  std::shared_ptr<const zintra_clients::aws::KeptRuntimeClient> client_;
};

}  // namespace zintra_ridizirad::lm_invoker
