#pragma once
// Applies output transformers in order. It is also the streamer that provider invokers write to:
// they call `mark_first_chunk` on every chunk and await `emit` for every event; each event passes
// every transformer before the results go to the caller's emitter, in order, one at a time.
//
//   auto chain = OutputTransformerChain::from_configs(configs, emitter, timer.first_chunk_callback());
//   chain.mark_first_chunk();
//   co_await chain.emit(ResponseEvent::content(id, "Hel"));
//   chain.transform(output);
//
// The events of a long stream take a faster road: the provider loop keeps one event per block
// kind and refills it for each delta (ContentEventSlot); `emit_reused` hands it over at once
// where the chain and the emitter allow, else returns the emission to await:
//
//   auto pending = chain.emit_reused(text_events.next(buffer.id, delta));
//   if (pending) co_await std::move(*pending);
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

  // For an event the caller keeps and refills (ContentEventSlot). When nothing can keep or delay
  // it (no transformer, and an emitter whose handlers are all synchronous, see
  // EventEmitter::synchronous), the handlers run before this returns and the result is empty.
  // Otherwise the result is the emission to await, as `emit(E(event))` would be; without
  // transformers it reads the caller's object, which must stay as it is until then.
  template <class E>
    requires std::derived_from<E, zintra_core::schema::Event>
  [[nodiscard]] std::optional<zintra_core::Task<void>> emit_reused(const E& event) {
    if (!transformers.empty() || !event_emitter) return emit(E(event));
    delivered_ = true;
    if (event_emitter->synchronous()) {
      event_emitter->emit_now(event);
      return std::nullopt;
    }
    return event_emitter->emit(event);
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

// One content event of a block class (ResponseEvent, ThinkingEvent, CodeEvent) that a provider
// loop refills for each delta it streams, so that a streamed token allocates nothing on the
// chain's fast road. `next(id, text)` returns the event with every field as `E::content(id, text)`
// sets it (a fresh timestamp, no metadata); the reference is good until the next call. Safe to
// reuse because the chain lets nothing keep it: without transformers the emitter only reads it
// while it is awaited, with transformers `emit_reused` sends a copy.
template <class E>
  requires std::derived_from<E, zintra_core::schema::Event>
class ContentEventSlot {
 public:
  const E& next(const std::string& id, std::string_view text) {
    if (event_.value.is_string()) {
      event_.value.template get_ref<std::string&>().assign(text);
    } else {
      event_.value = std::string(text);
    }
    return refilled(id);
  }
  // The same with a text the caller gives up: one longer than the event's own buffer is moved in,
  // not copied (a delta of many megabytes is copied once, when it is decoded).
  const E& next_taking(const std::string& id, std::string&& text) {
    if (event_.value.is_string()) {
      auto& value = event_.value.template get_ref<std::string&>();
      if (text.size() > value.capacity()) {
        value = std::move(text);
      } else {
        value.assign(text);
      }
    } else {
      event_.value = std::move(text);
    }
    return refilled(id);
  }
  // The text of the last event, given up (the slot's event is left with an empty text): for a
  // caller that needs the same text again once the emission of that event has completed.
  std::string take_text() {
    if (!event_.value.is_string()) return std::string();
    std::string text = std::move(event_.value.template get_ref<std::string&>());
    event_.value.template get_ref<std::string&>().clear();
    return text;
  }

 private:
  const E& refilled(const std::string& id) {
    if (!event_.id || *event_.id != id) event_.id = id;
    event_.level = zintra_core::schema::EventLevel::INFO;
    if (event_.type != type_) event_.type = type_;
    event_.timestamp = std::chrono::system_clock::now();
    if (!event_.metadata.is_object() || !event_.metadata.empty()) event_.metadata = zintra_core::json_object();
    event_.value_type.reset();
    return event_;
  }

  E event_ = E::content();
  const std::string type_ = event_.type;
};

}  // namespace zintra_ridizirad::output_transformer
