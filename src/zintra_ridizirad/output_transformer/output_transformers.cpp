/*
 * Implements the transformers that filter events by type, extract JSON from text, check for
 * required item types and separate tagged reasoning from answers. The think-tag transformer
 * carries state between events: the mode, the id of the open block and a possible piece of a tag.
 * One instance must therefore get the events of a single stream in order. Transforming a finished
 * output resets the mode on the same instance, so it must not happen in the middle of a stream.
 */
#include "zintra_ridizirad/output_transformer/output_transformers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zintra_core/constants/event_type.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/uuid.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/events.hpp"

namespace zintra_ridizirad::output_transformer {

namespace {

using zintra_core::Json;
using zintra_core::constants::EventType;
using zintra_core::constants::EventTypeSuffix;
using schema::LMOutputType;

// The size test must come first, because the unsigned subtraction would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join_sorted(const std::set<std::string>& types) {
  std::string out;
  for (const auto& type : types) {  // std::set orders UTF-8 texts by code point
    if (!out.empty()) out += ", ";
    out += type;
  }
  return out;
}

}  // namespace

// Unreadable JSON gives nullopt, so the caller can fall back without catching anything. Exceptions
// of other types pass through.
std::optional<Json> JSONOutputTransformer::parse_model_json(std::string_view text) {
  try {
    return zintra_core::text::json_loads(text);
  } catch (const zintra_core::exceptions::ValueError&) {
    // JSONDecodeError, bytes that are no text (UnicodeError), an integer too long to convert
  } catch (const zintra_core::exceptions::RuntimeError&) {
    // nested too deep: the reader's only RuntimeError
  }
  return std::nullopt;
}

// --- event filter ------------------------------------------------------------------------------

EventFilterOutputTransformer::EventFilterOutputTransformer(const std::vector<std::string>& event_types)
    : IdentityOutputTransformer("EventFilterOutputTransformer", nullptr),
      allowed_event_types_(build_allowed_event_types(event_types)) {}

// At most one suffix is removed, with START tried first. A name without either suffix comes back
// unchanged.
std::string EventFilterOutputTransformer::extract_base_event_type(std::string_view event_type) {
  if (ends_with(event_type, EventTypeSuffix::START))
    return std::string(event_type.substr(0, event_type.size() - std::string_view(EventTypeSuffix::START).size()));
  if (ends_with(event_type, EventTypeSuffix::END))
    return std::string(event_type.substr(0, event_type.size() - std::string_view(EventTypeSuffix::END).size()));
  return std::string(event_type);
}

std::set<std::string, std::less<>> EventFilterOutputTransformer::build_allowed_event_types(
    const std::vector<std::string>& event_types) {
  std::set<std::string, std::less<>> allowed;
  for (const auto& event_type : event_types) {
    // Naming any one form allows all three: both "a" and "a" plus the END suffix allow "a" with
    // START, "a" with END and "a" alone.
    std::string base = extract_base_event_type(event_type);
    // This also catches a name that is nothing but a suffix, as its base is empty. Stripping
    // serves the test alone; spaces around a usable name stay in it.
    if (zintra_core::pyfmt::strip(base).empty())
      throw exceptions::RidiziradValueError("Event type cannot be empty. Provide a non-empty event type and retry.");
    allowed.insert(base + EventTypeSuffix::START);
    allowed.insert(base + EventTypeSuffix::END);
    // The move comes last because the two insertions above still read base.
    allowed.insert(std::move(base));
  }
  return allowed;
}

std::vector<EventPtr> EventFilterOutputTransformer::do_transform_event(const EventPtr& event) {
  if (allowed_event_types_.contains(event->type)) return {event};
  return {};
}

// --- JSON ----------------------------------------------------------------------------------------

std::vector<LMOutputItem> JSONOutputTransformer::do_transform_output_item(const LMOutputItem& output_item) {
  const auto* text = std::get_if<std::string>(&output_item.output);
  if (output_item.type != zintra_core::enums::value(LMOutputType::TEXT) || !text) return {output_item};
  // Slicing from the first opening to the last closing brace cuts off surrounding prose. In 'Sure:
  // {"a":1} ok' the braces are at 6 and 12, so 7 characters are parsed. Two objects side by side
  // are taken as one slice.
  std::size_t first = text->find('{');
  std::size_t last = text->rfind('}');
  // In "} {" the last closing brace is at 0 and the first opening one at 2; without the order test
  // the length would be computed from a negative span.
  if (first == std::string::npos || last == std::string::npos || last < first) return {output_item};
  std::optional<Json> parsed = parse_model_json(std::string_view(*text).substr(first, last - first + 1));
  if (!parsed) {
    logger().warning("Failed to parse JSON string from LM output. Fallback to original output.");
    return {output_item};
  }
  // The structured item replaces the whole text item, so any prose around the braces is not kept.
  return {LMOutputItem(LMOutputType::STRUCTURED, std::move(*parsed))};
}

// --- validation --------------------------------------------------------------------------------

ValidationOutputTransformer::ValidationOutputTransformer(std::set<std::string> output_types, ValidationOutputMode mode)
    : IdentityOutputTransformer("ValidationOutputTransformer", nullptr), mode_(mode) {
  if (output_types.empty())
    throw exceptions::RidiziradValueError(
        "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.");
  output_types_ = std::move(output_types);
}

// ALL is a placeholder until the text is converted. An empty set is therefore reported before an
// invalid mode.
ValidationOutputTransformer::ValidationOutputTransformer(std::set<std::string> output_types, std::string_view mode)
    : ValidationOutputTransformer(std::move(output_types), ValidationOutputMode::ALL) {
  mode_ = zintra_core::enums::from_value<ValidationOutputMode>(mode);
}

// The whole output is examined here instead of item by item, since a missing type can be seen only
// across all items. The output is returned unchanged when the check passes.
LMOutput& ValidationOutputTransformer::transform(LMOutput& output) {
  std::set<std::string> present;
  for (const auto& item : output.outputs) present.insert(item.type);
  if (mode_ == ValidationOutputMode::ALL) {
    // With required types a and b and an output holding just a, this mode reports b, while ANY
    // would accept the output. Extra types in the output are ignored.
    std::set<std::string> missing;
    for (const auto& type : output_types_)
      if (!present.contains(type)) missing.insert(type);
    if (!missing.empty())
      throw exceptions::MissingOutputItemError(
          {.message = "The model output is missing required item types: " + join_sorted(missing) +
                      ". Retry the request, or adjust the prompt so the model returns them."});
  }
  bool matched = false;
  for (const auto& type : output_types_) matched = matched || present.contains(type);
  if (mode_ == ValidationOutputMode::ANY && !matched)
    throw exceptions::MissingOutputItemError(
        {.message = "The model output has none of the required item types: " + join_sorted(output_types_) +
                    ". Retry the request, or adjust the prompt so the model returns at least one of them."});
  return output;
}

// --- think tags ----------------------------------------------------------------------------------

namespace {

// The length of the longest end of `text` that is the beginning of `tag` (the whole tag excluded).
std::size_t partial_tag_length(std::string_view text, std::string_view tag) {
  // Lengths are tried from the longest down, so the start of a tag is not cut short. For a tag
  // "<t>", the text "ab<t" gives 2 and "ab<" gives 1. The tag must not be empty, or its size minus
  // one would wrap.
  for (std::size_t length = std::min(text.size(), tag.size() - 1); length > 0; --length)
    if (text.substr(text.size() - length) == tag.substr(0, length)) return length;
  return 0;
}

}  // namespace

// Answer text is searched for the open tag only and reasoning for the close tag only, so a stray
// close tag in the answer (or open tag in the reasoning) stays ordinary text. With `held` given,
// an end of the text that may be the first part of the tag sought is not added but kept there.
template <class Add, class Toggle>
void ThinkTagOutputTransformer::split(std::string_view text, Add add, Toggle toggle, std::string* held) {
  while (!text.empty()) {
    // The tag is chosen afresh each round, so toggle must flip thinking_ or the same tag would be
    // sought again. With P as open and S as close tag, "aPbSc" read in answer mode adds a, b and
    // c, with a toggle after a and after b.
    std::string_view tag = thinking_ ? ThinkTag::SUFFIX : ThinkTag::PREFIX;
    std::size_t position = text.find(tag);
    if (position == std::string_view::npos) {
      // Without held there is no later text to complete a tag, so a partial one at the end is
      // added as ordinary text.
      const std::size_t kept = held ? partial_tag_length(text, tag) : 0;
      add(text.substr(0, text.size() - kept));
      if (held) held->assign(text.substr(text.size() - kept));
      return;
    }
    // The piece is added before the toggle, so it is labelled with the mode it was read in. It may
    // be empty, which the add functions ignore.
    add(text.substr(0, position));
    text.remove_prefix(position + tag.size());
    toggle();
  }
}

std::vector<LMOutputItem> ThinkTagOutputTransformer::do_transform_output_item(const LMOutputItem& output_item) {
  const auto* text = std::get_if<std::string>(&output_item.output);
  if (output_item.type != zintra_core::enums::value(LMOutputType::TEXT) || !text) return {output_item};
  thinking_ = false;  // every item is read from answer mode
  std::vector<LMOutputItem> items;
  // An empty text, or one made up of tags alone, yields no item. If a tag is never closed,
  // everything after it becomes one thinking item.
  split(*text, [&](std::string_view piece) { add_output_item(items, piece); }, [&] { thinking_ = !thinking_; });
  return items;
}

void ThinkTagOutputTransformer::add_output_item(std::vector<LMOutputItem>& items, std::string_view text) const {
  if (text.empty()) return;
  if (thinking_)
    items.emplace_back(LMOutputType::THINKING, schema::Thinking{.thinking = std::string(text)});
  else
    items.emplace_back(LMOutputType::TEXT, std::string(text));
}

std::vector<EventPtr> ThinkTagOutputTransformer::do_transform_event(const EventPtr& event) {
  const std::string response = EventType::RESPONSE;
  std::vector<EventPtr> events;
  if (event->type == response && event->value.is_string()) {
    // A tag may arrive in pieces: the text held back from the last event goes first.
    std::string text = std::exchange(held_, std::string()) + event->value.get_ref<const std::string&>();
    // The text being split is a local string and not held_, because split() overwrites held_ while
    // its view is still in use.
    split(text, [&](std::string_view piece) { add_event(events, piece); }, [&] { toggle_event_state(events); },
          &held_);
    return events;
  }
  // Any other event ends the run of text, so what was held back is text after all; it goes out
  // first, which keeps the order of the stream.
  add_event(events, std::exchange(held_, std::string()));
  // The stream's own start and end are replaced by events for the blocks opened here, so a
  // response without text produces no block. At most one block is open at this point, and the
  // other close call does nothing.
  if (event->type == response + EventTypeSuffix::END) {
    close_thinking(events);
    close_response(events);
  } else if (event->type != response + EventTypeSuffix::START) {  // response blocks are opened here instead
    events.push_back(event);
  }
  return events;
}

// Reasoning needs no start call, since the toggle has already opened its block. An answer block
// opens with its first non-empty text, so tags with no answer between them leave no empty response
// block.
void ThinkTagOutputTransformer::add_event(std::vector<EventPtr>& events, std::string_view text) {
  if (text.empty()) return;
  if (thinking_) {
    events.push_back(std::make_shared<schema::ThinkingEvent>(schema::ThinkingEvent::content(thinking_id_, std::string(text))));
  } else {
    start_response(events);
    events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::content(response_id_, std::string(text))));
  }
}

// With P and S as the tags, "aPbS" gives response start, a, response end, thinking start, b,
// thinking end. Unlike an answer, an empty reasoning section still gets its start and end events.
void ThinkTagOutputTransformer::toggle_event_state(std::vector<EventPtr>& events) {
  if (thinking_) {
    close_thinking(events);  // the next response block opens with the next answer text
  } else {
    close_response(events);
    start_thinking(events);
  }
}

// An empty id means that no block is open. The id made here is shared by the start, content and
// end events of one block, and the next block gets a new one.
void ThinkTagOutputTransformer::start_response(std::vector<EventPtr>& events) {
  if (!response_id_.empty()) return;
  response_id_ = zintra_core::utils::uuid4();
  events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::start(response_id_)));
}

void ThinkTagOutputTransformer::start_thinking(std::vector<EventPtr>& events) {
  if (!thinking_id_.empty()) return;
  thinking_id_ = zintra_core::utils::uuid4();
  thinking_ = true;
  events.push_back(std::make_shared<schema::ThinkingEvent>(schema::ThinkingEvent::start(thinking_id_)));
}

void ThinkTagOutputTransformer::close_response(std::vector<EventPtr>& events) {
  if (response_id_.empty()) return;
  events.push_back(std::make_shared<schema::ResponseEvent>(schema::ResponseEvent::end(response_id_)));
  response_id_.clear();
}

// While streaming, the id and thinking_ change together. The end event needs the id, so it is
// built before the id is cleared.
void ThinkTagOutputTransformer::close_thinking(std::vector<EventPtr>& events) {
  if (thinking_id_.empty()) return;
  events.push_back(std::make_shared<schema::ThinkingEvent>(schema::ThinkingEvent::end(thinking_id_)));
  thinking_id_.clear();
  thinking_ = false;
}

}  // namespace zintra_ridizirad::output_transformer
