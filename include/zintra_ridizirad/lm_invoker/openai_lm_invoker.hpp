#pragma once
// OpenAILMInvoker: the LM invoker over the OpenAI Responses API and any endpoint that speaks it
// (another `base_url`); AzureOpenAILMInvoker (azure_openai_lm_invoker.hpp) derives from it.
//
//   auto invoker = OpenAILMInvoker::create({.model_name = "gpt-4.1-mini", .api_key = SecretStr("sk-...")});
//   LMOutput out = co_await invoker->invoke("Hello!");
//   auto same = build_lm_invoker("openai/gpt-4.1-mini", "sk-...");
//
// One invoke, from input to LMOutput:
//   - request configuration (tools, native tools, response format, reasoning): openai/config.cpp;
//   - messages to Responses input items, the system message to "instructions": openai/formatting.cpp;
//   - the call (MCP authorizations resolved per attempt, standard or streamed), input-token
//     counting and the client: openai/call.cpp, over zintra_clients/openai/client.hpp;
//   - a complete response (of a call, the end of a stream or a batch line) to LMOutput:
//     openai/response.cpp; stream events to block and activity events: openai/stream.cpp.
// The namespaces `batch()`, `file()` and `data_store()` (Batch, Files and Vector Stores APIs) are in
// openai/batch_operations.cpp, openai/file_operations.cpp and openai/data_store_operations.cpp.
// The loopback fake that speaks the wire format is tests/support/openai_fake.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/out_of_line.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/lm_invoker/persistent_client_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment_store.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"

namespace zintra_clients::openai {
class AsyncOpenAI;
}

namespace zintra_ridizirad::lm_invoker::operations {
namespace batch_operations {
class OpenAIBatchOperations;
}
namespace data_store_operations {
class OpenAIDataStoreOperations;
}
namespace file_operations {
class OpenAIFileOperations;
}
}  // namespace zintra_ridizirad::lm_invoker::operations

namespace zintra_ridizirad::lm_invoker {

// Custom output processing (beta): called with each raw output item of a complete response, after
// the built-in handling of that item, and the output being built.
using OutputHooks = std::function<void(const zintra_core::Json& item, schema::LMOutput& output)>;
// Custom stream processing (beta): awaited with each raw stream event, after its built-in
// handling, and the request's streamer.
using StreamingHooks =
    std::function<zintra_core::Task<void>(const zintra_core::Json& event, output_transformer::OutputTransformerChain& streamer)>;

// The hook lists of the options: vectors whose construction, copy, move and destruction are in
// openai/invoker.cpp (zintra_core/types/out_of_line.hpp).
using OutputHookList = zintra_core::OutOfLineVector<OutputHooks>;
using StreamingHookList = zintra_core::OutOfLineVector<StreamingHooks>;

// One entry of the "tools" request parameter as the built-in configuration holds it: its JSON
// body and, for an MCP entry whose authorization is OAuth credentials or a token function, that
// authorization. It is resolved into an access token for each request attempt, written into the
// attempt's own copy of the entry, never into the configuration.
struct ResponsesTool {
  zintra_core::Json entry;
  schema::McpAuth authorization;
};
// The built-in "tools" parameter: a typed value (a Kwargs handle), not JSON, because an
// authorization may be credentials or a function.
using ResponsesTools = std::vector<ResponsesTool>;

class OpenAILMInvoker : public PersistentClientLMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Unset: the client's own default, the OPENAI_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    // Also the model id's path unless it names the default endpoint.
    std::string base_url = "https://api.openai.com/v1";
    // Further keyword arguments of the provider client (default_headers, organization, ...;
    // "http_client" as a handle). The invoker's api_key, base_url, timeout and max_retries win.
    zintra_core::Kwargs model_kwargs;
    // Deprecated: pass NativeTool::image_generation() / NativeTool::data_store() among the tools.
    bool image_generation = false;
    schema::AttachmentStoreList data_stores;
    OutputHookList output_hooks;
    StreamingHookList streaming_hooks;
    LMInvokerOptions common;
  };

  static std::shared_ptr<OpenAILMInvoker> create(Options options);
  // The keyword form (build_lm_invoker): model_name, api_key (text or SecretStr handle), base_url,
  // model_kwargs (mapping or Kwargs handle), the common keywords in their order, image_generation,
  // data_stores (handle), output_hooks and streaming_hooks (handles). Unknown keywords raise
  // TypeError "OpenAILMInvoker.__init__() got an unexpected keyword argument 'x'".
  static std::shared_ptr<OpenAILMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  OpenAILMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // The retained client (PERSISTENT lifecycle), as the mixin built or rebuilt it last.
  // RidiziradRuntimeError in the EPHEMERAL lifecycle, where no client is retained.
  std::shared_ptr<zintra_clients::openai::AsyncOpenAI> client() const;

  // The deprecated settings, as given (set_data_stores replaces the stores).
  bool image_generation() const noexcept { return image_generation_; }
  const std::vector<schema::AttachmentStore>& data_stores() const noexcept { return data_stores_; }
  // Deprecated: drops every data-store native tool and rebuilds the configuration with these
  // stores (none: no data-store tool). All or nothing: when the rebuild fails, the stores, the
  // native tools and the built-in configuration are what they were.
  void set_data_stores(std::vector<schema::AttachmentStore> data_stores);

 protected:
  // The shared construction of OpenAI and Azure: stores the model id, the connection settings and
  // the hooks; the client keyword arguments and the client come in initialize_provider().
  struct Connection {
    std::optional<zintra_core::SecretStr> api_key;
    std::string base_url;
    zintra_core::Kwargs model_kwargs;
  };
  OpenAILMInvoker(Passkey key, schema::ModelId model_id, Connection connection, bool image_generation,
                  std::vector<schema::AttachmentStore> data_stores, std::vector<OutputHooks> output_hooks,
                  std::vector<StreamingHooks> streaming_hooks, LMInvokerOptions common);

  // ---- Construction ----
  void initialize_provider() override;
  // "api_key", "base_url", "timeout", "max_retries" over the model keyword arguments, in the
  // class's order.
  virtual zintra_core::Json make_client_kwargs() const;
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  const Connection& connection() const noexcept { return connection_; }

  // ---- Request configuration (config.cpp) ----
  // Built into a local and assigned at the end: a refused data store or a failing format leaves
  // the previous configuration in place.
  void build_config() override;
  // Adds the native tools of the deprecated settings (with their warnings) unless one of the type
  // is there.
  void handle_deprecated_features();
  // Every data store of every data-store tool must be OpenAI's.
  void validate_config() const;
  zintra_core::Json format_tool(const zintra_core::Tool& tool) const;
  ResponsesTool format_native_tool(const schema::NativeTool& tool) const;
  zintra_core::Json format_response_schema(const schema::ResponseSchema& response_schema) const;

  // ---- Messages (formatting.cpp) ----
  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> handle_system_message(
      std::vector<schema::Message> messages) const override;
  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  zintra_core::Json parse_tool_result(const schema::ToolResult& content) const override;
  zintra_core::Json parse_thinking(const schema::Thinking& content) const override;
  zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const override;

  // ---- The call (call.cpp) ----
  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;
  // A standard call of messages holding only texts, made by this class itself (no subclass's
  // formatting hooks), under a configuration of plain values: the input written as its text, with
  // no tree between the messages and the body. Any other call as the base makes it.
  zintra_core::Task<schema::LMOutput> invoke_prepared(const std::vector<schema::Message>& messages,
                                                      const zintra_core::Kwargs& config,
                                                      output_transformer::OutputTransformerChain* streamer,
                                                      bool stream) override;
  zintra_core::Task<schema::LMOutput> invoke_text(std::string input, const zintra_core::Kwargs& config);
  // False for this class itself, which keeps the base's prepare_messages(); a subclass may not.
  bool prepares_messages() const noexcept override;
  zintra_core::Task<std::int64_t> do_count_input_tokens(zintra_core::Json messages,
                                                        const zintra_core::Kwargs& config) override;
  // The request parameters of one attempt: the configuration without "mcp_connector_auth_kwargs"
  // (never sent), its typed "tools" written as JSON with every MCP authorization resolved into an
  // access token (OAuth credentials through their own refresh, token functions called with the
  // configuration's "mcp_connector_auth_kwargs"), one entry at a time in list order. The
  // configuration itself is not changed, so every attempt finds the same keyword arguments.
  zintra_core::Task<zintra_core::Kwargs> transform_mcp_connector_auth(const zintra_core::Kwargs& config) const;

  // ---- A complete response (response.cpp) ----
  schema::LMOutput process_standard_output(const zintra_core::Json& response) const;
  // The standard reply's body as text, read for the members the output is built from (anything
  // the scan is unsure of read whole), then as process_standard_output.
  schema::LMOutput process_standard_reply(std::string_view body) const;
  // A standard reply of the common shape (message items of output_text parts without annotations,
  // usage counts, a status other than "failed") read straight from its text into `output`, a new
  // one; false for any other reply (or a hook to run), which is read as a tree.
  bool read_plain_reply(std::string_view body, schema::LMOutput& output) const;
  void raise_for_embedded_error(const zintra_core::Json& response) const;
  // The error of a failure reported inside a reply (returned, not raised).
  zintra_core::ExternalError build_embedded_error(const zintra_core::Json& error) const;
  // The field of a mapping; null when absent or when `object` is not a mapping.
  static const zintra_core::Json& get_value(const zintra_core::Json& object, const char* key);
  void process_output_components(const zintra_core::Json& response, schema::LMOutput& output) const;
  // The same for a response the caller gives up: message texts are moved into the output instead of
  // copied (a long answer is not held twice), unless a hook will read the items after.
  void take_output_components(zintra_core::Json& response, schema::LMOutput& output) const;
  // `owned_item`: `item` itself, given when its texts may be moved out.
  void process_texts(const zintra_core::Json& item, schema::LMOutput& output, zintra_core::Json* owned_item = nullptr) const;
  void process_attachments(const zintra_core::Json& item, schema::LMOutput& output) const;
  void process_tool_calls(const zintra_core::Json& item, schema::LMOutput& output) const;
  void process_thinkings(const zintra_core::Json& item, schema::LMOutput& output) const;
  void process_mcp_calls(const zintra_core::Json& item, schema::LMOutput& output) const;
  void process_code_exec_results(const zintra_core::Json& item, schema::LMOutput& output) const;
  void process_citations(const zintra_core::Json& item, schema::LMOutput& output) const;
  // Token usage and finish details. Counts the usage record refuses (or no usage at all) keep the
  // output: no token usage, and the usage status "invalid" with its reason in the metadata.
  void process_analytics(const zintra_core::Json& response, schema::LMOutput& output) const;
  // What the analytics are built from, however the reply was read (response.cpp).
  struct ReplyAnalytics;
  void record_analytics(ReplyAnalytics& analytics, schema::LMOutput& output) const;
  // One part's text: as a structured output when a response schema asks for one, else as text.
  void add_part_text(std::string text, bool structured, schema::LMOutput& output) const;
  bool structured_output() const;
  // process_output_components with `owned` the response itself when its texts may be moved out.
  void read_output_components(const zintra_core::Json& response, zintra_core::Json* owned, schema::LMOutput& output) const;

  // ---- Streams (stream.cpp) ----
  // Reads the events to their end: block events for text, reasoning summaries and interpreter
  // code, activity events for finished web searches and MCP items, the streaming hooks after the
  // built-in handling of each event; the output from the terminal response. A stream that ends
  // without a terminal event raises "openai.APIConnectionError". From the client's own stream
  // (and without streaming hooks) delta events are read without a JSON tree.
  zintra_core::Task<schema::LMOutput> process_streaming_output(zintra_clients::transport::AsyncStream<zintra_core::Json>& events,
                                                               output_transformer::OutputTransformerChain& streamer) const;
  // One parsed event (the full path); true for a terminal event.
  zintra_core::Task<bool> process_stream_event(zintra_core::Json& event, std::string& block_id,
                                               schema::LMOutput& output,
                                               output_transformer::OutputTransformerChain& streamer) const;
  zintra_core::Task<void> process_stream_activity(const zintra_core::Json& item,
                                                  output_transformer::OutputTransformerChain& streamer) const;

  const std::vector<OutputHooks>& output_hooks() const noexcept { return output_hooks_; }
  const std::vector<StreamingHooks>& streaming_hooks() const noexcept { return streaming_hooks_; }

  // ---- Operation namespaces ----
  std::unique_ptr<operations::batch_operations::BatchOperations> make_batch_operations() override;
  std::unique_ptr<operations::data_store_operations::DataStoreOperations> make_data_store_operations() override;
  std::unique_ptr<operations::file_operations::FileOperations> make_file_operations() override;
  // The OpenAI client inside a client scope of get_client().
  static zintra_clients::openai::AsyncOpenAI& openai_client(
      const std::shared_ptr<client_management::ManagedClient>& client);

 private:
  friend class operations::batch_operations::OpenAIBatchOperations;
  friend class operations::data_store_operations::OpenAIDataStoreOperations;
  friend class operations::file_operations::OpenAIFileOperations;

  Connection connection_;
  bool image_generation_ = false;
  std::vector<schema::AttachmentStore> data_stores_;
  std::vector<OutputHooks> output_hooks_;
  std::vector<StreamingHooks> streaming_hooks_;
};

}  // namespace zintra_ridizirad::lm_invoker
