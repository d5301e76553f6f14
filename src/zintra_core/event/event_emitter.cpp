#include "zintra_core/event/event_emitter.hpp"

#include <iostream>
#include <string>

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_core::event {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void print_event(std::ostream& out, const schema::Event& event) {
  if (ends_with(event.type, constants::EventTypeSuffix::START)) out << '\n';
  const Json& value = event.value;
  if (value.is_string()) {
    out << value.get_ref<const std::string&>();
  } else if (value.is_binary()) {
    out << '<' << value.get_binary().size() << " bytes>\n";
  } else if (!value.is_null()) {
    out << pyfmt::json_dumps(value, {.ensure_ascii = false}) << '\n';
  }
  if (ends_with(event.type, constants::EventTypeSuffix::END)) out << '\n';
  out.flush();
}

}  // namespace

namespace {

Task<void> emit_each(const std::vector<EventEmitter::Handler>& handlers, const schema::Event& event) {
  // Handlers run strictly one after the other: a consumer that prints or forwards events relies
  // on seeing them in emission order.
  for (const auto& handler : handlers) co_await handler(event);
}

}  // namespace

Task<void> EventEmitter::emit(const schema::Event& event) {
  // One handler, the usual case, once per streamed token: its own task is the emission, with no
  // frame of ours around it.
  if (handlers_.size() == 1) return handlers_.front()(event);
  return emit_each(handlers_, event);
}

EventEmitter::Handler EventEmitter::print_handler() { return print_handler(std::cout); }

EventEmitter::Handler EventEmitter::print_handler(std::ostream& out) {
  return [&out](const schema::Event& event) -> Task<void> {
    print_event(out, event);
    co_return;
  };
}

EventEmitter EventEmitter::with_print_handler() { return EventEmitter({print_handler()}); }

}  // namespace zintra_core::event
