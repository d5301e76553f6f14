#pragma once
// Test seam of the Google LM invoker's automatic upload (lm_invoker/google_lm_invoker.hpp). Tests
// only.

namespace zintra_ridizirad::lm_invoker {

// While an instance lives (process-wide, any thread), inputs
// are measured against `megabytes` instead of MAX_INLINE_ATTACHMENT_SIZE_MB, so that tests take
// the same road with inputs of a megabyte instead of a hundred. Nothing else reads it; instances
// nest, the innermost winning.
class InlineAttachmentThresholdForTests {
 public:
  explicit InlineAttachmentThresholdForTests(double megabytes);
  ~InlineAttachmentThresholdForTests();
  InlineAttachmentThresholdForTests(const InlineAttachmentThresholdForTests&) = delete;
  InlineAttachmentThresholdForTests& operator=(const InlineAttachmentThresholdForTests&) = delete;

 private:
  double previous_;
};

}  // namespace zintra_ridizirad::lm_invoker
