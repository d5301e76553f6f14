#pragma once
// Applies input transformers in order, each to what the previous one returned.
#include <memory>
#include <vector>

#include "zintra_ridizirad/input_transformer/input_transformer.hpp"

namespace zintra_ridizirad::input_transformer {

struct InputTransformerConfig;

class InputTransformerChain {
 public:
  explicit InputTransformerChain(std::vector<std::shared_ptr<BaseInputTransformer>> transformers)
      : transformers(std::move(transformers)) {}

  // A chain of new transformers, one built from each record in order. A record's build error
  // passes unchanged and no chain is made.
  static InputTransformerChain from_configs(const std::vector<InputTransformerConfig>& configs);

  // Errors pass unchanged; the transformers after the one that raised are not called.
  std::vector<Message> transform(std::vector<Message> messages) const;

  std::vector<std::shared_ptr<BaseInputTransformer>> transformers;
};

}  // namespace zintra_ridizirad::input_transformer
