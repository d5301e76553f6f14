/*
 * Answers each provider call with one stored text, so what a benchmark measures is the work around
 * the provider. The constructor fills the answer, and the provider hook hands it out whatever the
 * messages or config. Two public forwarders open the protected formatting and provider hooks,
 * letting a baseline call them directly.
 */
#pragma once
// A provider that answers at once, for the benchmarks of the invoker road and what runs above it.
#include <memory>
#include <optional>
#include <vector>

#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_bench {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_ridizirad::lm_invoker::BaseLMInvoker;
using zintra_ridizirad::lm_invoker::LMInvokerClassInfo;
using zintra_ridizirad::lm_invoker::LMInvokerOptions;
using zintra_ridizirad::output_transformer::OutputTransformerChain;
using zintra_ridizirad::schema::LMOutput;
using zintra_ridizirad::schema::Message;

class InstantLMInvoker final : public BaseLMInvoker {
 public:
  static std::shared_ptr<InstantLMInvoker> create(std::optional<zintra_core::RetryConfig> retry = std::nullopt) {
    LMInvokerOptions options;
    options.retry_config = std::move(retry);
    return make<InstantLMInvoker>(std::move(options));
  }
  // Public so that make can construct it, while the Passkey parameter keeps creation going through
  // create.
  InstantLMInvoker(Passkey key, LMInvokerOptions options)
      : BaseLMInvoker(key, {zintra_ridizirad::schema::ModelProvider::OPENAI, "bench", std::nullopt}, std::move(options)) {
    answer_.add_text("The answer.");
  }
  static const LMInvokerClassInfo& info() {
    static const LMInvokerClassInfo record = [] {
      // Starts from the base record and changes the name alone; the static is built once, on the
      // first call.
      LMInvokerClassInfo r = base_class_info();
      r.class_name = "InstantLMInvoker";
      return r;
    }();
    return record;
  }
  const LMInvokerClassInfo& class_info() const override { return info(); }
  // The raw provider call, as the baseline makes it.
  Task<LMOutput> raw(Json messages, const Kwargs& config) { return do_invoke(std::move(messages), config, nullptr, false); }
  Json format(const std::vector<Message>& messages) const { return format_messages(messages); }

 protected:
  // Only the message count is kept, so three messages become the JSON number 3 and formatting
  // costs next to nothing.
  Json format_messages(const std::vector<Message>& messages) const override { return Json(messages.size()); }
  // Returning a member copies it, so the stored answer stays whole for the next call; that copy is
  // part of the measured baseline.
  Task<LMOutput> do_invoke(Json, const Kwargs&, OutputTransformerChain*, bool) override { co_return answer_; }

 private:
  LMOutput answer_;
};

}  // namespace zintra_bench
