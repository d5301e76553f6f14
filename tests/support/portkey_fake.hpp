#pragma once
// FakeServer dressed as the Portkey AI gateway: its universal API is the OpenAI chat-completions
// wire (the OpenAI fake's chat models answer below `prefix` too), plus the reasoning shape the
// gateway sends with strict OpenAI compliance off. tests/sdk_check has the official `portkey-ai`
// SDK parse every reply shape here (scripts/sdk-check.sh).
//
// Routes below `prefix` ("/portkey/v1"): chat/completions.
//   kReasoningModel  a completion whose message carries `content_blocks` (a "thinking" block with
//                    its signature, then a "text" block) beside "content"; streamed, the thinking
//                    arrives in `delta.content_blocks[0].delta.thinking` pieces, then a signature
//                    block, then the text as plain content pieces
//   any other model  the OpenAI fake's chat reply for it (no model at all: the default text)
// Every stream ends with a usage chunk, asked for or not, so that a streamed and a standard call
// of the same content read the same usage.
#include <string>

#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"

namespace zintra_test_support::portkey_fake {

inline constexpr const char* kReasoningModel = "portkey-reasoning";
inline constexpr const char* kReasoning = "The user greets me. A short greeting back fits.";
inline constexpr const char* kReasoningSignature = "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds";
inline constexpr const char* kReasoningText = "Hello! How can I help you today?";

// The completion of kReasoningModel.
Json reasoning_completion();

void add_routes(FakeServer& server, const std::string& prefix = "/portkey/v1", const openai_fake::Wrap& wrap = {});

}  // namespace zintra_test_support::portkey_fake
