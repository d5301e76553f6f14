#pragma once
// Output transformers rework what a model call produced: each item of the complete output, and
// each stream event on its way to the caller's event emitter. A transformer supplies two hooks,
// `do_transform_output_item` and `do_transform_event`, each mapping one item or event to zero or
// more, in order; a hook may keep state between calls (one transformer serves one attempt).
//
// Events travel as shared pointers, so a hook that keeps an event passes on the very object.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/schema/event.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"

namespace zintra_ridizirad::output_transformer {

using schema::LMOutput;
using schema::LMOutputItem;
using EventPtr = std::shared_ptr<zintra_core::schema::Event>;
using EventEmitterPtr = std::shared_ptr<zintra_core::EventEmitter>;

// The error text of an emit without an event emitter.
inline constexpr const char* NO_EVENT_EMITTER_MESSAGE =
    "No event emitter is set, so events cannot be emitted. Set an event emitter on the transformer and retry.";

class BaseOutputTransformer {
 public:
  virtual ~BaseOutputTransformer() = default;

  // Replaces `output.outputs` with the items the hook makes of each item, in order, and returns
  // `output`. When the hook raises, the output keeps the items it had.
  virtual LMOutput& transform(LMOutput& output);
  std::vector<EventPtr> transform_event(const EventPtr& event) { return do_transform_event(event); }
  // Sends each event the hook makes of `event` to the transformer's own emitter, one at a time.
  // RidiziradValueError (NO_EVENT_EMITTER_MESSAGE) when there is none; the hook is not called.
  zintra_core::Task<void> emit(EventPtr event);

  const EventEmitterPtr& event_emitter() const noexcept { return event_emitter_; }
  // The concrete class's name; the logger is named after it.
  const std::string& class_name() const noexcept { return class_name_; }
  const zintra_core::Logger& logger() const noexcept { return logger_; }

 protected:
  BaseOutputTransformer(std::string_view class_name, EventEmitterPtr event_emitter);

  virtual std::vector<LMOutputItem> do_transform_output_item(const LMOutputItem& output_item) = 0;
  virtual std::vector<EventPtr> do_transform_event(const EventPtr& event) = 0;

 private:
  std::string class_name_;
  EventEmitterPtr event_emitter_;
  zintra_core::Logger logger_;
};

}  // namespace zintra_ridizirad::output_transformer
