#pragma once
// The typed result of one LM call: the items the model produced, in order, each tagged with its
// kind, with the usage, duration, finish details and metadata of the call.
//
//   LMOutput out;
//   out.add_thinking(Thinking{.thinking = "..."}).add_text("Hello").add_tool_call(call);
//   out.text();        // "Hello"
//   out.tool_calls();  // {call}
//   out.repr();        // the multi-line debug form
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/schema/chunk.hpp"
#include "zintra_ridizirad/schema/code_exec_result.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/mcp_call.hpp"
#include "zintra_ridizirad/schema/thinking.hpp"
#include "zintra_ridizirad/schema/token_usage.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::schema {

// A structured output: a mapping, or an instance of a model class.
using StructuredOutput = std::variant<zintra_core::Json, std::shared_ptr<const ModelInstance>>;

// The payload of one output item. A `Json` payload must be a mapping; attachments and model
// instances are shared with whoever passed them in.
using LMOutputData =
    std::variant<std::string, zintra_core::Json, std::shared_ptr<const ModelInstance>, std::shared_ptr<Attachment>,
                 ToolCall, Thinking, zintra_core::schema::Chunk, CodeExecResult, MCPCall>;

namespace detail {
// LMOutputItem is this template's one specialization (below), defined in lm_output.cpp: a class
// template is laid out only where a unit needs it complete, so a unit that receives an output
// without looking into its items never lays out the payload variant, whose traits over every
// record it holds cost a few megabytes of compiler memory in each unit (see docs/BENCHMARKS.md).
template <class Data>
struct BasicLMOutputItem {
  std::string type;  // an LMOutputType value as text; any text is accepted
  Data output;

  // Refuses a payload that is no valid LMOutputData (a non-mapping Json, a null pointer) with a
  // ValidationError. The payload is not matched against the kind.
  BasicLMOutputItem(std::string type, Data output);
  BasicLMOutputItem(LMOutputType type, Data output);
  BasicLMOutputItem(const BasicLMOutputItem& other);
  BasicLMOutputItem(BasicLMOutputItem&& other) noexcept;
  BasicLMOutputItem& operator=(const BasicLMOutputItem& other);
  BasicLMOutputItem& operator=(BasicLMOutputItem&& other) noexcept;
  ~BasicLMOutputItem();

  // The payload is read by the item's `type`: see docs/ARCHITECTURE.md, "Data model".
  static BasicLMOutputItem from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  // "LMOutputItem(type='text', output='Hi')"; the text form is the same.
  std::string repr() const;
  std::string str() const { return repr(); }
};
}  // namespace detail

// One item of an output: its kind and its payload. (No `extern template` for it: that would lay
// the class out in every unit; its members are defined only in lm_output.cpp, which instantiates it.)
using LMOutputItem = detail::BasicLMOutputItem<LMOutputData>;

class LMOutput {
 public:
  // Defined in lm_output.cpp, so that a program that receives an output compiles none of the
  // destruction of its items and JSON values (the destructor's noexcept written out, so that the
  // declaration is not deduced from the members' destruction).
  LMOutput();
  LMOutput(const LMOutput& other);
  LMOutput(LMOutput&& other) noexcept;
  LMOutput& operator=(const LMOutput& other);
  LMOutput& operator=(LMOutput&& other) noexcept;
  ~LMOutput() noexcept;

  std::vector<LMOutputItem> outputs;
  std::optional<TokenUsage> token_usage;
  std::optional<double> duration;  // seconds
  zintra_core::Json finish_details;  // {} from the constructor
  zintra_core::Json metadata;        // {} from the constructor


  // Accessors select items by `type` and return new lists of payloads, in item order. A payload
  // that does not suit its kind (possible only through add_output) is left out of the typed
  // lists; `outputs_of` returns every payload of a kind as it is.
  std::string text() const;  // the first text item's payload; "" when there is none
  std::optional<StructuredOutput> structured_output() const;
  std::vector<std::string> texts() const;
  std::vector<StructuredOutput> structured_outputs() const;
  std::vector<std::shared_ptr<Attachment>> attachments() const;
  std::vector<ToolCall> tool_calls() const;
  std::vector<Thinking> thinkings() const;
  std::vector<zintra_core::schema::Chunk> citations() const;
  std::vector<CodeExecResult> code_exec_results() const;
  std::vector<MCPCall> mcp_calls() const;
  std::vector<LMOutputData> outputs_of(LMOutputType type) const;

  // Builders append items of their kind and return the record, so calls chain. A list adds its
  // elements in order; if any element is invalid nothing is appended (ValidationError).
  LMOutput& add_text(std::string text);
  LMOutput& add_text(std::vector<std::string> texts);
  LMOutput& add_attachment(std::shared_ptr<Attachment> attachment);
  LMOutput& add_attachment(std::vector<std::shared_ptr<Attachment>> attachments);
  LMOutput& add_tool_call(ToolCall tool_call);
  LMOutput& add_tool_call(std::vector<ToolCall> tool_calls);
  // A JSON array adds each of its elements (each must be a mapping).
  LMOutput& add_structured(zintra_core::Json structured);
  LMOutput& add_structured(std::shared_ptr<const ModelInstance> structured);
  LMOutput& add_structured(std::vector<StructuredOutput> structured);
  LMOutput& add_thinking(Thinking thinking);
  LMOutput& add_thinking(std::vector<Thinking> thinkings);
  LMOutput& add_citation(zintra_core::schema::Chunk citation);
  LMOutput& add_citation(std::vector<zintra_core::schema::Chunk> citations);
  LMOutput& add_code_exec_result(CodeExecResult code_exec_result);
  LMOutput& add_code_exec_result(std::vector<CodeExecResult> code_exec_results);
  LMOutput& add_mcp_call(MCPCall mcp_call);
  LMOutput& add_mcp_call(std::vector<MCPCall> mcp_calls);
  // The untyped builder: any payload under any kind (a JSON array payload adds its elements).
  LMOutput& add_output(LMOutputType type, LMOutputData output);
  LMOutput& add_output(LMOutputType type, std::vector<LMOutputData> outputs);

  static LMOutput from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  // The multi-line debug form ("LMOutput()" when nothing is set); the text form is the same.
  std::string repr() const;
  std::string str() const { return repr(); }
};

}  // namespace zintra_ridizirad::schema
