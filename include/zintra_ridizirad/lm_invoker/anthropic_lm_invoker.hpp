#pragma once
// AnthropicLMInvoker: the LM invoker over Anthropic's Messages API (beta namespace).
//
//   auto invoker = AnthropicLMInvoker::create({.model_name = "claude-sonnet-4-6"});
//   LMOutput out = co_await invoker->invoke("Hi there!");
//
// One invoke, from input to LMOutput:
//   - construction, request configuration (betas, tools, skills container, the response schema
//     as a forced tool, thinking and effort) and the client: anthropic/invoker.cpp;
//   - the system text apart and messages to content blocks: anthropic/formatting.cpp;
//   - the call (standard or streamed), token counting, the context window, a reply to LMOutput
//     and stream events to block events: anthropic/output.cpp, over
//     zintra_clients/anthropic/client.hpp (which accumulates the stream as the SDK does).
// The namespaces batch() and file() are in anthropic/operations.cpp, skill() (with
// skill().version()) in anthropic/skill_operations.cpp.
// The loopback fake that speaks the wire format is tests/support/anthropic_fake.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/lm_invoker/persistent_client_lm_invoker.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"

namespace zintra_clients::anthropic {
class AsyncAnthropic;
class MessageStream;
}

namespace zintra_ridizirad::lm_invoker::operations {
namespace batch_operations {
class AnthropicBatchOperations;
}
namespace file_operations {
class AnthropicFileOperations;
}
namespace skill_operations {
class AnthropicSkillOperations;
namespace version_operations {
class AnthropicVersionOperations;
}
}  // namespace skill_operations
}  // namespace zintra_ridizirad::lm_invoker::operations

namespace zintra_ridizirad::lm_invoker {

// The "max_tokens" every request carries unless the call sets it.
inline constexpr int ANTHROPIC_DEFAULT_MAX_TOKENS = 2048;
// The default, and least accepted, "budget_tokens" of extended thinking.
inline constexpr int ANTHROPIC_DEFAULT_THINKING_BUDGET = 1024;

class AnthropicLMInvoker : public PersistentClientLMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Unset: the client's own default, the ANTHROPIC_API_KEY environment variable.
    std::optional<zintra_core::SecretStr> api_key;
    // Further keyword arguments of the client (base_url, default_headers, max_retries, timeout;
    // "http_client" as a handle); they replace the invoker's own of the same name.
    zintra_core::Kwargs model_kwargs;
    LMInvokerOptions common;
  };

  // A message's usage counts as process_analytics reads them: each 0 when absent or not an integer.
  struct UsageCounts {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::int64_t thinking = 0;
  };
  static std::shared_ptr<AnthropicLMInvoker> create(Options options);
  // The keyword form (build_lm_invoker): model_name, api_key (text or SecretStr handle),
  // model_kwargs (mapping or Kwargs handle) and the common keywords. Unknown keywords raise
  // TypeError "AnthropicLMInvoker.__init__() got an unexpected keyword argument 'x'".
  static std::shared_ptr<AnthropicLMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);
  AnthropicLMInvoker(Passkey key, Options options);

  static const LMInvokerClassInfo& info();
  const LMInvokerClassInfo& class_info() const override { return info(); }

  // The retained client (PERSISTENT lifecycle). RidiziradRuntimeError in the EPHEMERAL
  // lifecycle, where no client is retained.
  std::shared_ptr<zintra_clients::anthropic::AsyncAnthropic> client() const;

  // The thinking settings as the first build completed them ("type" decided once, the default
  // budget or display added); nullopt while thinking is off.
  const std::optional<zintra_core::Json>& resolved_thinking() const noexcept { return resolved_thinking_; }

 protected:
  // ---- Construction and configuration (invoker.cpp) ----
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  // Built into a local and assigned at the end: a refused skill, a budget under the minimum or
  // the schema conflict leaves the previous configuration (and native tools) in place.
  void build_config() override;
  // Completes `kwargs` (a copy of the thinking record's): asks the provider once whether the
  // model thinks adaptively when no "type" is given, adds the default budget or display, refuses
  // a budget under the minimum.
  zintra_core::Json build_thinking_config(zintra_core::Json kwargs) const;
  // Whether the model's record says adaptive thinking is supported; false (with a warning) when
  // that cannot be found out. Blocks for one lookup, bounded by the client timeout, also when
  // called on a thread that runs a task.
  bool supports_adaptive_thinking() const;
  zintra_core::Json format_tool(const zintra_core::Tool& tool) const;
  // The tool's definition, or the skill's container entry; null for types the class does not
  // support. RidiziradValueError for an invalid skill.
  zintra_core::Json format_native_tool(const schema::NativeTool& tool) const;

  // ---- Messages (formatting.cpp) ----
  std::pair<std::vector<schema::Message>, zintra_core::Kwargs> handle_system_message(
      std::vector<schema::Message> messages) const override;
  // One formatted message per message; contents that have no block here (another provider's
  // thinking) are left out, and a message left without blocks with them.
  zintra_core::Json format_messages(const std::vector<schema::Message>& messages) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  zintra_core::Json parse_tool_call(const schema::ToolCall& content) const override;
  zintra_core::Json parse_tool_result(const schema::ToolResult& content) const override;
  // Null for a thinking of another provider's type.
  zintra_core::Json parse_thinking(const schema::Thinking& content) const override;
  zintra_core::Json parse_text(const std::string& content, const zintra_core::Kwargs& kwargs) const override;

  // ---- The calls (output.cpp) ----
  zintra_core::Task<schema::LMOutput> do_invoke(zintra_core::Json messages, const zintra_core::Kwargs& config,
                                                output_transformer::OutputTransformerChain* streamer,
                                                bool stream) override;
  // Sends what the counting endpoint accepts of the configuration; the rest is dropped with a
  // debug line.
  zintra_core::Task<std::int64_t> do_count_input_tokens(zintra_core::Json messages,
                                                        const zintra_core::Kwargs& config) override;
  zintra_core::Task<schema::ContextWindow> do_get_context_window() override;

  // ---- Replies (output.cpp) ----
  // A complete message: its blocks through the processors in their fixed order, then usage and
  // finish details, then the regrouping of texts and citations.
  zintra_core::Task<schema::LMOutput> process_standard_output(zintra_core::Json message) const;
  // Reads the accumulated stream to its end: block events per delta, each completed block
  // through the processors, usage from the complete message.
  zintra_core::Task<schema::LMOutput> invoke_streaming(zintra_clients::anthropic::MessageStream& events,
                                                       output_transformer::OutputTransformerChain& streamer) const;
  // The block processors; each acts on its own block type only. With a streamer, a processor
  // also ends its block's event sequence (under `block_id`).
  zintra_core::Task<void> process_text(const zintra_core::Json& block, schema::LMOutput& output,
                                       output_transformer::OutputTransformerChain* streamer = nullptr,
                                       const std::string& block_id = "") const;
  void process_tool_call(const zintra_core::Json& block, schema::LMOutput& output) const;
  zintra_core::Task<void> process_thinking(const zintra_core::Json& block, schema::LMOutput& output,
                                           output_transformer::OutputTransformerChain* streamer = nullptr,
                                           const std::string& block_id = "") const;
  zintra_core::Task<void> process_code_exec(const zintra_core::Json& block, schema::LMOutput& output,
                                            output_transformer::OutputTransformerChain* streamer = nullptr,
                                            const std::string& block_id = "") const;
  void process_code_exec_result(const zintra_core::Json& block, schema::LMOutput& output) const;
  void process_citations(const zintra_core::Json& block, schema::LMOutput& output) const;
  void process_analytics(const zintra_core::Json& message, schema::LMOutput& output) const;
  // The token usage of `counts` (none, marked invalid, when they do not add up) and the stop
  // reason as the finish details.
  void record_analytics(const UsageCounts& counts, zintra_core::Json stop_reason, schema::LMOutput& output) const;
  // The output of a standard message of the common shape (text blocks without citations, integer
  // usage counts, a text or null stop reason) read straight from its text, with no tree built;
  // nullopt for any other message (or text the scan is unsure of), which process_standard_output
  // reads whole. Where both read a message, they give the same output.
  std::optional<schema::LMOutput> read_plain_message(std::string_view body) const;
  // Each run of text and citation items becomes one text item followed by the run's citations.
  schema::LMOutput& postprocess_output(schema::LMOutput& output) const;

  // ---- Operation namespaces ----
  std::unique_ptr<operations::batch_operations::BatchOperations> make_batch_operations() override;
  std::unique_ptr<operations::file_operations::FileOperations> make_file_operations() override;
  // (anthropic/skill_operations.cpp)
  std::unique_ptr<operations::skill_operations::SkillOperations> make_skill_operations() override;

 private:
  friend class operations::batch_operations::AnthropicBatchOperations;
  friend class operations::file_operations::AnthropicFileOperations;
  friend class operations::skill_operations::AnthropicSkillOperations;
  friend class operations::skill_operations::version_operations::AnthropicVersionOperations;
  // Runs `call` with a client of this invoker, inside one client scope of the lifecycle.
  zintra_core::Task<void> with_client(std::function<zintra_core::Task<void>(zintra_clients::anthropic::AsyncAnthropic&)> call);

  AnthropicLMInvoker(Passkey key, zintra_core::Json client_kwargs, Options&& options);
  // "api_key", "timeout" (the retry configuration's), "max_retries" 0, then the model keyword
  // arguments over them.
  static zintra_core::Json client_kwargs_of(const Options& options);

  std::string model_name_;
  zintra_core::Kwargs model_kwargs_;
  // Decided by the first build with thinking on, reused by every later one.
  std::optional<zintra_core::Json> resolved_thinking_;
};

}  // namespace zintra_ridizirad::lm_invoker
