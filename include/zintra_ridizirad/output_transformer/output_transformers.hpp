#pragma once
// The concrete output transformers.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_ridizirad/output_transformer/output_transformer.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

namespace zintra_ridizirad::output_transformer {

using schema::ValidationOutputMode;

// Passes items and events through untouched; the base of the filter, JSON and validation
// transformers, which override only what they change.
class IdentityOutputTransformer : public BaseOutputTransformer {
 public:
  explicit IdentityOutputTransformer(EventEmitterPtr event_emitter = nullptr)
      : IdentityOutputTransformer("IdentityOutputTransformer", std::move(event_emitter)) {}

 protected:
  IdentityOutputTransformer(std::string_view class_name, EventEmitterPtr event_emitter)
      : BaseOutputTransformer(class_name, std::move(event_emitter)) {}
  std::vector<LMOutputItem> do_transform_output_item(const LMOutputItem& output_item) override {
    return {output_item};
  }
  std::vector<EventPtr> do_transform_event(const EventPtr& event) override { return {event}; }
};

// Keeps only the stream events of the given base types and their "_start"/"_end" forms; complete
// outputs pass untouched. One trailing suffix is removed from each given type ("_start" tested
// first). RidiziradValueError for a type that is empty or blank once reduced.
class EventFilterOutputTransformer : public IdentityOutputTransformer {
 public:
  explicit EventFilterOutputTransformer(const std::vector<std::string>& event_types);

  const std::set<std::string, std::less<>>& allowed_event_types() const noexcept { return allowed_event_types_; }
  static std::string extract_base_event_type(std::string_view event_type);

 protected:
  std::vector<EventPtr> do_transform_event(const EventPtr& event) override;

 private:
  static std::set<std::string, std::less<>> build_allowed_event_types(const std::vector<std::string>& event_types);
  std::set<std::string, std::less<>> allowed_event_types_;
};

// Gives models without native structured output a structured result: a text item whose text
// holds one JSON object (from its first "{" to its last "}") becomes a structured item with that
// object. A text that does not parse is kept, with a warning; stream events pass untouched.
// The text is read as Python's json.loads reads it (NaN and Infinity, numbers of any size: 1e400
// is an infinity); every refusal of the reader, a document nested too deep included, takes the
// fallback.
class JSONOutputTransformer : public IdentityOutputTransformer {
 public:
  explicit JSONOutputTransformer(EventEmitterPtr event_emitter = nullptr)
      : IdentityOutputTransformer("JSONOutputTransformer", std::move(event_emitter)) {}

 protected:
  std::vector<LMOutputItem> do_transform_output_item(const LMOutputItem& output_item) override;

 private:
  // The value of one JSON text; nullopt for any text the reader refuses.
  static std::optional<zintra_core::Json> parse_model_json(std::string_view text);
};

// Checks that a complete output holds all (ALL) or at least one (ANY) of the required item types;
// raises MissingOutputItemError otherwise. It changes nothing; stream events pass untouched.
class ValidationOutputTransformer : public IdentityOutputTransformer {
 public:
  // RidiziradValueError for an empty set.
  explicit ValidationOutputTransformer(std::set<std::string> output_types,
                                       ValidationOutputMode mode = ValidationOutputMode::ALL);
  // The mode by value: "all" or "any" exactly; ValueError otherwise.
  ValidationOutputTransformer(std::set<std::string> output_types, std::string_view mode);

  LMOutput& transform(LMOutput& output) override;

  const std::set<std::string>& output_types() const noexcept { return output_types_; }
  ValidationOutputMode mode() const noexcept { return mode_; }

 private:
  std::set<std::string> output_types_;
  ValidationOutputMode mode_;
};

// Tags the think tags mark.
struct ThinkTag {
  static constexpr std::string_view PREFIX = "<think>";
  static constexpr std::string_view SUFFIX = "</think>";
};

// Splits reasoning written between "<think>" and "</think>" from the answer: text items become
// thinking and text items; response events become thinking and response blocks, each with a
// fresh id. A tag may arrive split over consecutive response events (tokenisers rarely emit it
// as one token): an event's text that ends with the start of the tag sought is held back, at
// most seven bytes, until the next event shows whether the tag follows, so the stream splits as
// the complete output does. Any other event, or the response end, releases the held text first.
class ThinkTagOutputTransformer : public BaseOutputTransformer {
 public:
  explicit ThinkTagOutputTransformer(EventEmitterPtr event_emitter = nullptr)
      : BaseOutputTransformer("ThinkTagOutputTransformer", std::move(event_emitter)) {}

  bool thinking() const noexcept { return thinking_; }
  const std::string& response_id() const noexcept { return response_id_; }
  const std::string& thinking_id() const noexcept { return thinking_id_; }

 protected:
  std::vector<LMOutputItem> do_transform_output_item(const LMOutputItem& output_item) override;
  std::vector<EventPtr> do_transform_event(const EventPtr& event) override;

 private:
  template <class Add, class Toggle>
  void split(std::string_view text, Add add, Toggle toggle, std::string* held = nullptr);
  void add_output_item(std::vector<LMOutputItem>& items, std::string_view text) const;
  void add_event(std::vector<EventPtr>& events, std::string_view text);
  void toggle_event_state(std::vector<EventPtr>& events);
  void start_response(std::vector<EventPtr>& events);
  void start_thinking(std::vector<EventPtr>& events);
  void close_response(std::vector<EventPtr>& events);
  void close_thinking(std::vector<EventPtr>& events);

  bool thinking_ = false;
  std::string response_id_;
  std::string thinking_id_;
  std::string held_;  // the end of the last response text that may begin a tag
};

}  // namespace zintra_ridizirad::output_transformer
