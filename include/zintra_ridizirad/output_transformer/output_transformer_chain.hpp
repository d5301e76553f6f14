#pragma once
// Applies output transformers in order. It is also the streamer that provider invokers write to:
// they call `mark_first_chunk` on every chunk and await `emit` for every event; each event passes
// every transformer before the results go to the caller's emitter, in order, one at a time.
//
//   auto chain = OutputTransformerChain::from_configs(configs, emitter, timer.first_chunk_callback());
//   chain.mark_first_chunk();
//   co_await chain.emit(ResponseEvent::content(id, "Hel"));
//   chain.transform(output);
#include <concepts>
#include <functional>
#include <memory>
#include <vector>

#include "zintra_ridizirad/output_transformer/output_transformer.hpp"

namespace zintra_ridizirad::output_transformer {

struct OutputTransformerConfig;

class OutputTransformerChain {
 public:
  explicit OutputTransformerChain(std::vector<std::shared_ptr<BaseOutputTransformer>> transformers,
                                  EventEmitterPtr event_emitter = nullptr,
                                  std::function<void()> first_chunk_callback = nullptr);

  // New transformers built from the records in order (with their kwargs alone: the chain, not
  // the transformers, holds the emitter).
  static OutputTransformerChain from_configs(const std::vector<OutputTransformerConfig>& configs,
                                             EventEmitterPtr event_emitter = nullptr,
                                             std::function<void()> first_chunk_callback = nullptr);

  // Each transformer's `transform` in order; returns `output`.
  LMOutput& transform(LMOutput& output) const;

  // RidiziradValueError (NO_EVENT_EMITTER_MESSAGE) without an emitter, before any transformer
  // runs. The events reach the emitter only after every transformer has run; when the emitter
  // fails for one, the later ones are not sent.
  zintra_core::Task<void> emit(EventPtr event);
  template <class E>
    requires std::derived_from<E, zintra_core::schema::Event>
  zintra_core::Task<void> emit(E event) {
    return emit(EventPtr(std::make_shared<E>(std::move(event))));
  }

  // Runs the first-chunk callback on the first call only (cleared before it runs, so a callback
  // that throws is not run again).
  void mark_first_chunk();
  // Whether an event has been handed to the emitter (the caller may have seen it).
  bool delivered() const noexcept { return delivered_; }

  std::vector<std::shared_ptr<BaseOutputTransformer>> transformers;
  EventEmitterPtr event_emitter;

 private:
  std::function<void()> first_chunk_callback_;
  bool delivered_ = false;
};

}  // namespace zintra_ridizirad::output_transformer
