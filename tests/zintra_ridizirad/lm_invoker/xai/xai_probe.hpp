#pragma once
// What the xAI tests reach of XAILMInvoker beyond its public face.
#include <vector>

#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::lm_invoker {

class XAILMInvokerProbe {
 public:
  static zintra_core::Json format(const XAILMInvoker& invoker, const std::vector<schema::Message>& messages) {
    return invoker.format_messages(messages);
  }
};

}  // namespace zintra_ridizirad::lm_invoker
