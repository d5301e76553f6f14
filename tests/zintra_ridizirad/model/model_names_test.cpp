/*
 * Pins the model name constants to the exact strings the providers expect, and checks the log
 * output of the deprecated ones. Plain constants are only compared, while reading a deprecated
 * constant also logs through the library's logger, where LogCapture picks it up. Which constants
 * have already warned is process-wide state, so the warn-once test clears it with reset_warnings
 * before counting.
 */
#include <gtest/gtest.h>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/model/model.hpp"

namespace zintra_ridizirad::model {
namespace {

using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

TEST(ModelNames, CurrentConstantsAreTheProviderStrings) {
  EXPECT_EQ(OpenAIEM::TEXT_EMBEDDING_3_SMALL, "text-embedding-3-small");
  EXPECT_EQ(TwelveLabsEM::MARENGO_3_0, "marengo3.0");
  EXPECT_EQ(SeaLionLM::QWEN_SEA_LION_V4_5_27B_IT, "aisingapore/Qwen-SEA-LION-v4.5-27B-IT");
  EXPECT_EQ(OpenAILM::GPT_5_6, "gpt-5.6");
  EXPECT_EQ(XAILM::GROK_IMAGINE_IMAGE_PRO_IMAGE.value(), "grok-imagine-image-pro");
}

// Reading the constant converts it to a string, and that conversion triggers the warning. The
// second read returns the same string but logs nothing.
TEST(ModelNames, DeprecatedConstantWarnsOncePerConstant) {
  Deprecated::reset_warnings();
  LogCapture capture;
  std::string first = AnthropicLM::CLAUDE_OPUS_4_1;
  std::string again = AnthropicLM::CLAUDE_OPUS_4_1;
  EXPECT_EQ(first, "claude-opus-4-1");
  EXPECT_EQ(again, "claude-opus-4-1");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "zintra_ridizirad.model.lm.anthropic_lm");
  EXPECT_EQ(records[0].level, Level::warning);
  EXPECT_EQ(records[0].text,
            "Model constant 'AnthropicLM.CLAUDE_OPUS_4_1' (claude-opus-4-1) is deprecated. Retired August 01, 2026.");

  // Same model string, separate constants: each warns once.
  std::string_view a = em::GoogleEM::GEMINI_EMBEDDING_2;
  std::string_view b = em::GoogleEM::GEMINI_EMBEDDING_2_PREVIEW;
  EXPECT_EQ(a, b);
  auto texts = capture.texts(Level::warning);
  // One warning from the two CLAUDE_OPUS_4_1 reads plus one for each embedding constant gives
  // three, and the preview constant, read last, is at index 2.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2],
            "Model constant 'GoogleEM.GEMINI_EMBEDDING_2_PREVIEW' (gemini-embedding-2-preview) is deprecated. Superseded "
            "by gemini-embedding-001.");

  // Forgetting past warnings lets the same constant warn again, here through an explicit get().
  Deprecated::reset_warnings();
  capture.clear();
  (void)AnthropicLM::CLAUDE_OPUS_4_1.get();
  EXPECT_EQ(capture.texts(Level::warning).size(), 1u);
  // reason() is checked after the count, and shows the sentence that ends the warning.
  EXPECT_EQ(AnthropicLM::CLAUDE_SONNET_4.reason(), "Retired June 15, 2026.");
  EXPECT_EQ(JinaEM::JINA_EMBEDDINGS_V3.reason(), "Superseded by jina-embeddings-v5-text-small.");
  EXPECT_EQ(XAILM::GROK_4_0709.reason(), "Superseded by grok-4.5 / grok-4.6.");
  EXPECT_EQ(Deprecated::preview("x", "y").reason(), Deprecated::superseded("x", "y").reason());
}

// A descriptor made without a constant name logs on both reads, with empty quotes where the name
// would stand.
TEST(ModelNames, UnboundDescriptorWarnsEveryTime) {
  LogCapture capture;
  Deprecated unbound = Deprecated::retired("m", std::chrono::year{2026} / 1 / 2);
  EXPECT_EQ(unbound.get(), "m");
  EXPECT_EQ(unbound.get(), "m");
  auto texts = capture.texts(Level::warning);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Model constant '' (m) is deprecated. Retired January 02, 2026.");
}

}  // namespace
}  // namespace zintra_ridizirad::model
