/*
 * Runs transformers in sequence, each taking the messages the one before it returned; from_configs
 * builds them in the order of their configs.
 */
#include "zintra_ridizirad/input_transformer/input_transformer_chain.hpp"

#include "zintra_ridizirad/input_transformer/input_transformer_config.hpp"

namespace zintra_ridizirad::input_transformer {

InputTransformerChain InputTransformerChain::from_configs(const std::vector<InputTransformerConfig>& configs) {
  std::vector<std::shared_ptr<BaseInputTransformer>> transformers;
  transformers.reserve(configs.size());
  for (const auto& config : configs) transformers.push_back(config.build());
  return InputTransformerChain(std::move(transformers));
}

std::vector<Message> InputTransformerChain::transform(std::vector<Message> messages) const {
  // With no transformers the messages come back unchanged, and an exception from one keeps the
  // rest from running.
  for (const auto& transformer : transformers) messages = transformer->transform(std::move(messages));
  return messages;
}

}  // namespace zintra_ridizirad::input_transformer
