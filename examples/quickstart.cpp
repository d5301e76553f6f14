// Quickstart: what the library does today, end to end without a network.
//
//   scripts/run-example.sh
//
// It parses model ids, builds a conversation and an output the way an invoker returns one, and
// shows the typed error a caller catches when a model id is wrong.
#include <iostream>

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"
#include "zintra_ridizirad/version.hpp"

namespace schema = zintra_ridizirad::schema;
namespace exceptions = zintra_ridizirad::exceptions;

int main() {
  std::cout << "zintra_ridizirad " << zintra_ridizirad::version() << "\n\n";

  for (const char* text : {"openai/gpt-5-nano", "azure-openai/https://example.openai.azure.com:gpt-4o",
                           "anthropic/claude-sonnet-4-5"}) {
    auto id = schema::ModelId::from_string(text);
    std::cout << text << "\n  -> " << id.repr() << "\n";
  }

  auto question = schema::Message::user("What is the capital of France?");
  std::cout << "\n" << question.repr() << "\n";

  schema::LMOutput output;
  output.add_text("Paris.");
  output.add_tool_call(schema::ToolCall{.id = "call_1", .name = "lookup", .args = {{"city", "Paris"}}});
  std::cout << "\n" << output.repr() << "\n";

  try {
    schema::ModelId::from_string("no-such-provider/model");
  } catch (const zintra_core::ValueError& e) {
    std::cout << "\n" << e.class_name() << ": " << e.what() << "\n";
  }

  // Library errors carry a stable code and, for transient failures, a retryable hint.
  exceptions::ProviderRateLimitError limited(exceptions::InvokerErrorArgs{.class_name = "OpenAILMInvoker"});
  std::cout << limited.class_name() << " [" << limited.code().value_or("") << "] retryable="
            << (limited.retryable() ? "true" : "false") << ": " << limited.what() << "\n";
  return 0;
}
