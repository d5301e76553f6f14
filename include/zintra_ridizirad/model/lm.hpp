/*
 * Gathers model name strings into one struct per provider, so a misspelt constant stops the build
 * instead of travelling on as text. The members are static and read through the struct's name
 * without an object; being constexpr they are implicitly inline, so many source files can include
 * them without a separate definition. Ordinary entries are views of string literals and stay valid
 * for the whole run. Deprecated entries go through ZINTRA_DEPRECATED_MODEL, which takes the
 * struct, the constant's name and a Deprecated value holding the model string plus either a day or
 * a replacement text.
 */
#pragma once
// Named constants for the language model names of the supported providers. A constant's value is
// the provider's own model string, never a model id with a provider prefix; deprecated constants
// still read as their model string and warn once (see deprecated.hpp).
#include <chrono>
#include <string>
#include <string_view>

#include "zintra_ridizirad/model/deprecated.hpp"

namespace zintra_ridizirad::model::lm {

// Model names of Anthropic (language models), e.g.
//   AnthropicLMInvoker invoker(AnthropicLM::CLAUDE_SONNET_4_6); invoker.invoke("Hello, world!");
struct AnthropicLM {
  // Has the same type as the model constants beside it, so the compiler accepts it wherever a
  // model name is expected; code that walks or copies this list has to leave it out.
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.lm.anthropic_lm";
  // Anthropic strings put a hyphen between version digits too: CLAUDE_OPUS_4_8 reads
  // "claude-opus-4-8", where the Google and OpenAI structs write a dot.
  static constexpr std::string_view CLAUDE_OPUS_5 = "claude-opus-5";
  static constexpr std::string_view CLAUDE_SONNET_5 = "claude-sonnet-5";
  static constexpr std::string_view CLAUDE_MYTHOS_5 = "claude-mythos-5";
  static constexpr std::string_view CLAUDE_FABLE_5 = "claude-fable-5";
  static constexpr std::string_view CLAUDE_OPUS_4_8 = "claude-opus-4-8";
  static constexpr std::string_view CLAUDE_OPUS_4_7 = "claude-opus-4-7";
  static constexpr std::string_view CLAUDE_OPUS_4_6 = "claude-opus-4-6";
  static constexpr std::string_view CLAUDE_SONNET_4_6 = "claude-sonnet-4-6";
  static constexpr std::string_view CLAUDE_OPUS_4_5 = "claude-opus-4-5";
  static constexpr std::string_view CLAUDE_SONNET_4_5 = "claude-sonnet-4-5";
  static constexpr std::string_view CLAUDE_HAIKU_4_5 = "claude-haiku-4-5";
  // The day is built by chrono's slash operators as year, month, day, so 8 is the month. The first
  // operand must stay a std::chrono::year: with plain integers, 2026 / 8 / 1 is a division that
  // yields 253.
  ZINTRA_DEPRECATED_MODEL(AnthropicLM, CLAUDE_OPUS_4_1, Deprecated::retired("claude-opus-4-1", std::chrono::year{2026} / 8 / 1));
  // The string ends in "-4-0" although the identifier stops at 4, so it cannot be derived from the
  // constant's name. The same holds for CLAUDE_SONNET_4.
  ZINTRA_DEPRECATED_MODEL(AnthropicLM, CLAUDE_OPUS_4, Deprecated::retired("claude-opus-4-0", std::chrono::year{2026} / 6 / 15));
  ZINTRA_DEPRECATED_MODEL(AnthropicLM, CLAUDE_SONNET_4, Deprecated::retired("claude-sonnet-4-0", std::chrono::year{2026} / 6 / 15));
};

// Model names of DeepSeek (language models), e.g.
//   DeepSeekLMInvoker invoker(DeepSeekLM::DEEPSEEK_V4_FLASH); invoker.invoke("Hello, world!");
struct DeepSeekLM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.lm.deepseek_lm";
  static constexpr std::string_view DEEPSEEK_V4_FLASH = "deepseek-v4-flash";
  static constexpr std::string_view DEEPSEEK_V4_PRO = "deepseek-v4-pro";
};

// Model names of Google (language models), e.g.
//   GoogleLMInvoker invoker(GoogleLM::GEMINI_3_6_FLASH); invoker.invoke("Hello, world!");
struct GoogleLM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.lm.google_lm";
  // Version digits are joined by a dot in the string, which an identifier cannot contain, hence
  // GEMINI_3_7 for "gemini-3.7".
  static constexpr std::string_view GEMINI_3_7_FLASH = "gemini-3.7-flash";
  static constexpr std::string_view GEMINI_3_6_FLASH = "gemini-3.6-flash";
  static constexpr std::string_view GEMINI_3_5_FLASH_CYBER = "gemini-3.5-flash-cyber";
  static constexpr std::string_view GEMINI_3_5_FLASH = "gemini-3.5-flash";
  static constexpr std::string_view GEMINI_3_5_FLASH_LITE = "gemini-3.5-flash-lite";
  // The string carries a "-preview" suffix that the identifier leaves out, as do both image
  // constants below. A change of suffix therefore touches the string alone, and callers keep
  // compiling.
  static constexpr std::string_view GEMINI_3_1_PRO = "gemini-3.1-pro-preview";
  static constexpr std::string_view GEMINI_3_1_FLASH_IMAGE = "gemini-3.1-flash-image-preview";
  // The second argument is the replacement as plain text. It matches the value of
  // GEMINI_3_5_FLASH_LITE, but nothing ties the two together, so a change to that constant must be
  // repeated here.
  ZINTRA_DEPRECATED_MODEL(GoogleLM, GEMINI_3_1_FLASH_LITE, Deprecated::superseded("gemini-3.1-flash-lite-preview", "gemini-3.5-flash-lite"));
  static constexpr std::string_view GEMINI_3_PRO_IMAGE = "gemini-3-pro-image-preview";
  ZINTRA_DEPRECATED_MODEL(GoogleLM, GEMINI_3_FLASH, Deprecated::superseded("gemini-3-flash-preview", "gemini-3.5-flash"));
};

// Model names of OpenAI (language models), e.g.
//   OpenAILMInvoker invoker(OpenAILM::GPT_5_6); invoker.invoke("Hello, world!");
struct OpenAILM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.lm.openai_lm";
  static constexpr std::string_view GPT_5_6_SOL = "gpt-5.6-sol";
  static constexpr std::string_view GPT_5_6_TERRA = "gpt-5.6-terra";
  static constexpr std::string_view GPT_5_6_LUNA = "gpt-5.6-luna";
  static constexpr std::string_view GPT_5_6_CYBER = "gpt-5.6-cyber";
  // This string is a prefix of the four suffixed 5.6 names above, so code that matches models by
  // prefix has to test the longer names first.
  static constexpr std::string_view GPT_5_6 = "gpt-5.6";
  static constexpr std::string_view GPT_5_5_PRO = "gpt-5.5-pro";
  static constexpr std::string_view GPT_5_5 = "gpt-5.5";
  static constexpr std::string_view GPT_5_4 = "gpt-5.4";
  static constexpr std::string_view GPT_5_4_PRO = "gpt-5.4-pro";
  // CHAT constants end in "-chat-latest" in the string, here and for 5.2, 5.1 and 5, while the
  // identifier stops at CHAT.
  static constexpr std::string_view GPT_5_3_CHAT = "gpt-5.3-chat-latest";
  static constexpr std::string_view GPT_5_3_CODEX = "gpt-5.3-codex";
  static constexpr std::string_view GPT_5_2 = "gpt-5.2";
  static constexpr std::string_view GPT_5_2_PRO = "gpt-5.2-pro";
  static constexpr std::string_view GPT_5_2_CHAT = "gpt-5.2-chat-latest";
  static constexpr std::string_view GPT_5_2_CODEX = "gpt-5.2-codex";
  static constexpr std::string_view GPT_5_1 = "gpt-5.1";
  static constexpr std::string_view GPT_5_1_CHAT = "gpt-5.1-chat-latest";
  static constexpr std::string_view GPT_5_1_CODEX = "gpt-5.1-codex";
  static constexpr std::string_view GPT_5_1_CODEX_MAX = "gpt-5.1-codex-max";
  static constexpr std::string_view GPT_5_1_CODEX_MINI = "gpt-5.1-codex-mini";
  // With no minor version, "gpt-5" is a prefix of "gpt-5-mini" and also of "gpt-5.6", so compare
  // whole strings to recognise this model.
  static constexpr std::string_view GPT_5 = "gpt-5";
  static constexpr std::string_view GPT_5_PRO = "gpt-5-pro";
  static constexpr std::string_view GPT_5_MINI = "gpt-5-mini";
  static constexpr std::string_view GPT_5_NANO = "gpt-5-nano";
  static constexpr std::string_view GPT_5_CHAT = "gpt-5-chat-latest";
  static constexpr std::string_view GPT_5_CODEX = "gpt-5-codex";
  static constexpr std::string_view GPT_4_1 = "gpt-4.1";
  static constexpr std::string_view GPT_4_1_MINI = "gpt-4.1-mini";
  static constexpr std::string_view GPT_4_1_NANO = "gpt-4.1-nano";
  // The character after the 4 is the letter O, lower case in the string, not a zero.
  static constexpr std::string_view GPT_4O = "gpt-4o";
  static constexpr std::string_view GPT_4O_MINI = "gpt-4o-mini";
  // These names start with the letter O; a leading digit would not be a valid identifier.
  static constexpr std::string_view O4_MINI = "o4-mini";
  static constexpr std::string_view O4_MINI_DEEP_RESEARCH = "o4-mini-deep-research";
  static constexpr std::string_view O3 = "o3";
  static constexpr std::string_view O3_PRO = "o3-pro";
  static constexpr std::string_view O3_MINI = "o3-mini";
  static constexpr std::string_view O3_DEEP_RESEARCH = "o3-deep-research";
  static constexpr std::string_view O1 = "o1";
  static constexpr std::string_view O1_PRO = "o1-pro";
  static constexpr std::string_view O1_MINI = "o1-mini";
};

// Model names of SeaLion (language models), e.g.
//   SeaLionLMInvoker invoker(SeaLionLM::QWEN_SEA_LION_V4_5_27B_IT); invoker.invoke("Hello, world!");
struct SeaLionLM {
  // The last part splits the name as "sea_lion", whereas DeepSeekLM's module has "deepseek" in one
  // piece, so the path cannot be computed from the struct's name by one simple rule.
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.lm.sea_lion_lm";
  // The part before the slash belongs to the model string and must not be stripped as a provider
  // prefix. Unlike the other structs' models, these strings mix upper and lower case, and a
  // string_view comparison is case-sensitive.
  static constexpr std::string_view QWEN_SEA_LION_V4_5_27B_IT = "aisingapore/Qwen-SEA-LION-v4.5-27B-IT";
  static constexpr std::string_view GEMMA_SEA_LION_V4_5_E2B_IT = "aisingapore/Gemma-SEA-LION-v4.5-E2B-IT";
  static constexpr std::string_view GEMMA_SEA_LION_V4_27B_IT = "aisingapore/Gemma-SEA-LION-v4-27B-IT";
  static constexpr std::string_view LLAMA_SEA_LION_V3_5_70B_R = "aisingapore/Llama-SEA-LION-v3.5-70B-R";
  static constexpr std::string_view LLAMA_SEA_LION_V3_70B_IT = "aisingapore/Llama-SEA-LION-v3-70B-IT";
  static constexpr std::string_view QWEN_SEA_LION_V4_32B_IT = "aisingapore/Qwen-SEA-LION-v4-32B-IT";
};

// Model names of XAI (language models), e.g.
//   XAILMInvoker invoker(XAILM::GROK_4_6); invoker.invoke("Hello, world!");
struct XAILM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.lm.xai_lm";
  static constexpr std::string_view GROK_4_6 = "grok-4.6";
  static constexpr std::string_view GROK_4_5 = "grok-4.5";
  static constexpr std::string_view GROK_4_3 = "grok-4.3";
  static constexpr std::string_view GROK_BUILD_0_1 = "grok-build-0.1";
  // The identifier ends in a second IMAGE that the string "grok-imagine-image-pro" lacks. The
  // replacement text equals GROK_IMAGINE_IMAGE, declared next; the order does not matter because
  // it is a literal, not a reference to that constant.
  ZINTRA_DEPRECATED_MODEL(XAILM, GROK_IMAGINE_IMAGE_PRO_IMAGE, Deprecated::superseded("grok-imagine-image-pro", "grok-imagine-image"));
  static constexpr std::string_view GROK_IMAGINE_IMAGE = "grok-imagine-image";
  static constexpr std::string_view GROK_IMAGINE_VIDEO = "grok-imagine-video";
  // The string contains "0309", which the identifier omits. It stands before the variant here and
  // in the non-reasoning name, but after it in "grok-4.20-multi-agent-0309".
  static constexpr std::string_view GROK_4_20_REASONING = "grok-4.20-0309-reasoning";
  static constexpr std::string_view GROK_4_20_NON_REASONING = "grok-4.20-0309-non-reasoning";
  static constexpr std::string_view GROK_4_20_MULTI_AGENT = "grok-4.20-multi-agent-0309";
  // The replacement text offers two models separated by a slash, so it is wording for a reader and
  // not a name to pass on as a model. The old string writes 4-1 with a hyphen, unlike "grok-4.3".
  ZINTRA_DEPRECATED_MODEL(XAILM, GROK_4_1_FAST_REASONING, Deprecated::superseded("grok-4-1-fast-reasoning", "grok-4.5 / grok-4.6"));
  ZINTRA_DEPRECATED_MODEL(XAILM, GROK_4_1_FAST_NON_REASONING, Deprecated::superseded("grok-4-1-fast-non-reasoning", "grok-4.5 / grok-4.6"));
  ZINTRA_DEPRECATED_MODEL(XAILM, GROK_4_FAST_REASONING, Deprecated::superseded("grok-4-fast-reasoning", "grok-4.5 / grok-4.6"));
  ZINTRA_DEPRECATED_MODEL(XAILM, GROK_4_FAST_NON_REASONING, Deprecated::superseded("grok-4-fast-non-reasoning", "grok-4.5 / grok-4.6"));
  ZINTRA_DEPRECATED_MODEL(XAILM, GROK_4_0709, Deprecated::superseded("grok-4-0709", "grok-4.5 / grok-4.6"));
};

}  // namespace zintra_ridizirad::model::lm
