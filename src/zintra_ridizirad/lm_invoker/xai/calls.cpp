// XAILMInvoker: the chat and image-generation calls.
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

zintra_core::Task<schema::LMOutput> XAILMInvoker::do_invoke(zintra_core::Json messages,
                                                             const zintra_core::Kwargs& config,
                                                             output_transformer::OutputTransformerChain* streamer,
                                                             bool stream) {
  // The chat calls are not built yet: the base's refusal (RidiziradNotImplementedError).
  return BaseLMInvoker::do_invoke(std::move(messages), config, streamer, stream);
}

}  // namespace zintra_ridizirad::lm_invoker
