#pragma once
// Test seam of the chat-completions invokers whose endpoint is fixed
// (lm_invoker/openai_chat_completions_lm_invoker.hpp). Tests only.
#include <string>

namespace zintra_ridizirad::lm_invoker {

// For the invokers whose endpoint is fixed (DeepSeek, SEA-LION, OpenRouter): while an
// instance lives (process-wide, any thread), an invoker built with the fixed URL `fixed` gets
// `replacement` instead, so tests reach the loopback fake. Nothing else reads it.
class FixedEndpointOverrideForTests {
 public:
  FixedEndpointOverrideForTests(std::string fixed, std::string replacement);
  ~FixedEndpointOverrideForTests();
  FixedEndpointOverrideForTests(const FixedEndpointOverrideForTests&) = delete;
  FixedEndpointOverrideForTests& operator=(const FixedEndpointOverrideForTests&) = delete;

 private:
  std::string fixed_;
};

}  // namespace zintra_ridizirad::lm_invoker
