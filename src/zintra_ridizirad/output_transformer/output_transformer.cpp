/*
 * Runs model output through transformers, either as a finished output or as a stream of events.
 * The base class hands single items or events to hooks that may return several results or none,
 * and the chain passes the result of one transformer to the next in list order. On the event path,
 * nothing reaches the chain's emitter until the event has been through the whole list.
 */
#include "zintra_ridizirad/output_transformer/output_transformer.hpp"

#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_config.hpp"

namespace zintra_ridizirad::output_transformer {

BaseOutputTransformer::BaseOutputTransformer(std::string_view class_name, EventEmitterPtr event_emitter)
    : class_name_(class_name),
      event_emitter_(std::move(event_emitter)),
      logger_(zintra_core::LoggerManager().get_logger(class_name)) {}

LMOutput& BaseOutputTransformer::transform(LMOutput& output) {
  std::vector<LMOutputItem> items;
  items.reserve(output.outputs.size());
  for (const auto& item : output.outputs)
    for (auto& produced : do_transform_output_item(item)) items.push_back(std::move(produced));
  output.outputs = std::move(items);  // only once every item went through
  return output;
}

// The event is taken by value, so the coroutine frame keeps it alive while the emitter is awaited.
zintra_core::Task<void> BaseOutputTransformer::emit(EventPtr event) {
  if (!event_emitter_) throw exceptions::RidiziradValueError(NO_EVENT_EMITTER_MESSAGE);
  for (const auto& produced : do_transform_event(event)) co_await event_emitter_->emit(*produced);
}

OutputTransformerChain::OutputTransformerChain(std::vector<std::shared_ptr<BaseOutputTransformer>> transformers,
                                               EventEmitterPtr event_emitter,
                                               std::function<void()> first_chunk_callback)
    : transformers(std::move(transformers)),
      event_emitter(std::move(event_emitter)),
      first_chunk_callback_(std::move(first_chunk_callback)) {}

OutputTransformerChain OutputTransformerChain::from_configs(const std::vector<OutputTransformerConfig>& configs,
                                                            EventEmitterPtr event_emitter,
                                                            std::function<void()> first_chunk_callback) {
  std::vector<std::shared_ptr<BaseOutputTransformer>> transformers;
  transformers.reserve(configs.size());
  for (const auto& config : configs) transformers.push_back(config.build());
  return OutputTransformerChain(std::move(transformers), std::move(event_emitter), std::move(first_chunk_callback));
}

LMOutput& OutputTransformerChain::transform(LMOutput& output) const {
  LMOutput* current = &output;
  // A transformer may return a reference to another object than the one it was given, so callers
  // must go on with the returned reference. An empty chain returns the output it received.
  for (const auto& transformer : transformers) current = &transformer->transform(*current);
  return *current;
}

zintra_core::Task<void> OutputTransformerChain::emit(EventPtr event) {
  if (!event_emitter) throw exceptions::RidiziradValueError(NO_EVENT_EMITTER_MESSAGE);
  // Most chains hold no transformer: every provider event passes here, so spare it the list.
  if (transformers.empty()) {
    // Set before the await, so it already reads true while the emitter is suspended, and stays
    // true if the emitter throws.
    delivered_ = true;
    co_await event_emitter->emit(*event);
    co_return;
  }
  std::vector<EventPtr> current{std::move(event)};
  for (const auto& transformer : transformers) {
    std::vector<EventPtr> next;
    // If one event becomes two here, the next transformer gets both in that order. If all are
    // dropped, the later rounds have nothing to do and nothing is emitted.
    for (const auto& item : current)
      for (auto& produced : transformer->transform_event(item)) next.push_back(std::move(produced));
    current = std::move(next);
  }
  // Delivery waits for the emitter each time, so the caller's order and back-pressure hold.
  for (const auto& produced : current) {
    delivered_ = true;
    co_await event_emitter->emit(*produced);
  }
}

void OutputTransformerChain::mark_first_chunk() {
  if (!first_chunk_callback_) return;
  // The member is emptied before the call, so a nested or later call finds no callback, even if
  // this one throws. The explicit reset is needed because a moved-from std::function has an
  // unspecified state.
  auto callback = std::move(first_chunk_callback_);
  first_chunk_callback_ = nullptr;
  callback();
}

}  // namespace zintra_ridizirad::output_transformer
